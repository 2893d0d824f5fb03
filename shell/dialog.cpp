/*
 * Turns the page's dialog requests into Qt message boxes and file dialogs, and sends back the
 * button name or the chosen paths. Each request passes two stages. First every argument is read
 * from the JSON payload, and a bad one rejects the request with an error naming the key. Only then
 * is the Qt dialog built, so a rejection leaves no widget behind. From there the request's
 * responder lives on in the handler of the dialog's finished signal, which gives the answer after
 * the call itself has returned.
 */
#include "shell/dialog.h"

#include "shell/app_handle.h"
#include "shell/window.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace shell {
namespace {

using nlohmann::json;

// A missing key, a JSON null and a payload that is no object all give nullptr, so callers treat
// them alike as "not given". The pointer leads into `object` and is valid only as long as that is.
const json* arg(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

const json& payload_of(const InvokeRequest& request) {
    // Static because a reference to it is returned; a request without a JSON payload then reads as
    // one with no arguments.
    static const json kEmpty = json::object();
    return std::holds_alternative<json>(request.payload) ? std::get<json>(request.payload) : kEmpty;
}

std::string invalid(const InvokeRequest& request, const char* key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, request.command, detail);
}

// Three outcomes: an error for a wrong type, an empty optional when not given, or the text. An
// empty string counts as given, so a caller's value_or default does not replace it: kind "" is
// rejected, not taken as "info".
Result<std::optional<std::string>> optional_text(const InvokeRequest& request, const json& object, const char* key) {
    const json* value = arg(object, key);
    if (value == nullptr) return std::optional<std::string>();
    if (!value->is_string())
        return Err(invalid(request, key, fmt::format("invalid type: {}, expected a string", args::unexpected(*value))));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> optional_flag(const InvokeRequest& request, const json& object, const char* key) {
    const json* value = arg(object, key);
    if (value == nullptr) return false;
    if (!value->is_boolean())
        return Err(invalid(request, key, fmt::format("invalid type: {}, expected a boolean", args::unexpected(*value))));
    return value->get<bool>();
}

QWidget* parent_of(const InvokeRequest& request) {
    return request.app ? request.app->window(request.window_label) : nullptr;
}

// Takes over the dialog: it deletes itself once closed, so callers must not delete it or keep the
// pointer. open() returns at once, which is why the finished handler has to be connected before
// this call.
void show_modal(QDialog* dialog, QWidget* parent) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->open();
}

struct ButtonKind {
    // Also the answer the page receives, whatever caption the button shows: an "Ok" button
    // labelled "Delete" still answers "Ok".
    const char* name;
    QMessageBox::StandardButton button;
    // Payload key under which the page may give its own caption for this button.
    const char* label_key;
};

// The buttons of each set, and the one that counts when the box is closed otherwise.
struct ButtonSet {
    const char* name;
    std::vector<ButtonKind> buttons;
    const char* on_close;
};

const std::vector<ButtonSet>& button_sets() {
    // Static, so that the pointer to a set held by the finished handler in message() stays valid
    // after that call has returned.
    static const std::vector<ButtonSet> sets = {
        {"Ok", {{"Ok", QMessageBox::Ok, "okLabel"}}, "Ok"},
        {"OkCancel", {{"Ok", QMessageBox::Ok, "okLabel"}, {"Cancel", QMessageBox::Cancel, "cancelLabel"}}, "Cancel"},
        {"YesNo", {{"Yes", QMessageBox::Yes, "yesLabel"}, {"No", QMessageBox::No, "noLabel"}}, "No"},
        {"YesNoCancel",
         {{"Yes", QMessageBox::Yes, "yesLabel"}, {"No", QMessageBox::No, "noLabel"},
          {"Cancel", QMessageBox::Cancel, "cancelLabel"}},
         "Cancel"},
    };
    return sets;
}

// "Documents (*.txt *.md)" for {name, extensions}.
Result<QStringList> filters(const InvokeRequest& request, const json& options) {
    QStringList out;
    const json* list = arg(options, "filters");
    if (list == nullptr) return out;
    auto bad = [&](const json& v) {
        return Err(invalid(request, "filters",
                           fmt::format("invalid type: {}, expected a list of {{name, extensions}}", args::unexpected(v))));
    };
    if (!list->is_array()) return bad(*list);
    for (const json& f : *list) {
        // An entry that is no object yields nullptr for both keys and is refused by the same check
        // below.
        const json* name = arg(f, "name");
        const json* extensions = arg(f, "extensions");
        if (name == nullptr || !name->is_string() || extensions == nullptr || !extensions->is_array()) return bad(f);
        QStringList patterns;
        for (const json& e : *extensions) {
            if (!e.is_string()) return bad(f);
            const QString ext = QString::fromStdString(e.get<std::string>());
            // Extensions come without the dot: ["txt", "*"] becomes "*.txt *", where the bare star
            // matches names with no extension too.
            patterns << (ext == "*" ? QStringLiteral("*") : QStringLiteral("*.") + ext);
        }
        // Both values go into one arg() call, which replaces them in a single pass; chained calls
        // would also replace a "%2" occurring in the filter's name.
        out << QStringLiteral("%1 (%2)").arg(QString::fromStdString(name->get<std::string>()), patterns.join(' '));
    }
    return out;
}

}  // namespace

bool DialogFacility::handle(std::string_view operation, InvokeRequest& request) {
    if (operation == "message")
        message(request);
    else if (operation == "open")
        file(request, false);
    else if (operation == "save")
        file(request, true);
    else
        return false;
    return true;
}

void DialogFacility::message(InvokeRequest& request) {
    const json& payload = payload_of(request);
    auto text = args::text(request, "message");
    if (!text.ok()) return request.responder->reject(text.error());
    auto title = optional_text(request, payload, "title");
    if (!title.ok()) return request.responder->reject(title.error());
    auto kind = optional_text(request, payload, "kind");
    if (!kind.ok()) return request.responder->reject(kind.error());
    auto buttons = optional_text(request, payload, "buttons");
    if (!buttons.ok()) return request.responder->reject(buttons.error());

    QMessageBox::Icon icon = QMessageBox::Information;
    const std::string kind_name = kind->value_or("info");
    if (kind_name == "warning")
        icon = QMessageBox::Warning;
    else if (kind_name == "error")
        icon = QMessageBox::Critical;
    else if (kind_name != "info")
        return request.responder->reject(
            invalid(request, "kind", fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", kind_name)));

    const std::string set_name = buttons->value_or("Ok");
    const ButtonSet* set = nullptr;
    for (const auto& s : button_sets())
        if (set_name == s.name) set = &s;
    if (set == nullptr)
        return request.responder->reject(invalid(
            request, "buttons",
            fmt::format("unknown variant `{}`, expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`", set_name)));
    // Captions are checked before the box exists. Only the keys of the chosen set are read, so a
    // cancelLabel sent with "YesNo" is ignored.
    std::vector<std::pair<QMessageBox::StandardButton, QString>> labels;
    for (const auto& b : set->buttons) {
        auto label = optional_text(request, payload, b.label_key);
        if (!label.ok()) return request.responder->reject(label.error());
        if (*label) labels.emplace_back(b.button, QString::fromStdString(**label));
    }

    QWidget* parent = parent_of(request);
    auto* box = new QMessageBox(icon, QString::fromStdString(title->value_or("")), QString::fromStdString(*text),
                                QMessageBox::NoButton, parent);
    QMessageBox::StandardButtons standard;
    for (const auto& b : set->buttons) standard |= b.button;
    box->setStandardButtons(standard);
    // The buttons exist only after setStandardButtons, so the captions must follow it.
    for (const auto& [button, label] : labels) box->button(button)->setText(label);
    // The handler holds its own share of the responder, since `request` is only a reference that
    // may be gone by the time the user answers.
    QObject::connect(box, &QMessageBox::finished, box, [box, set, responder = request.responder](int) {
        // Stands unless a click on one of the set's buttons is found: "YesNo" closed without a
        // click answers "No".
        std::string pressed = set->on_close;
        for (const auto& b : set->buttons)
            if (box->clickedButton() != nullptr && box->clickedButton() == box->button(b.button)) pressed = b.name;
        responder->resolve_json(json(pressed).dump());
    });
    show_modal(box, parent);
}

// With `save` set, "multiple" and "directory" are still type-checked but have no effect.
void DialogFacility::file(InvokeRequest& request, bool save) {
    const json& options = payload_of(request);
    auto title = optional_text(request, options, "title");
    if (!title.ok()) return request.responder->reject(title.error());
    auto default_path = optional_text(request, options, "defaultPath");
    if (!default_path.ok()) return request.responder->reject(default_path.error());
    auto multiple = optional_flag(request, options, "multiple");
    if (!multiple.ok()) return request.responder->reject(multiple.error());
    auto directory = optional_flag(request, options, "directory");
    if (!directory.ok()) return request.responder->reject(directory.error());
    auto name_filters = filters(request, options);
    if (!name_filters.ok()) return request.responder->reject(name_filters.error());

    QWidget* parent = parent_of(request);
    auto* dialog = new QFileDialog(parent, QString::fromStdString(title->value_or("")));
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // AnyFile accepts a name that does not exist yet, as saving a new file needs.
    if (save)
        dialog->setFileMode(QFileDialog::AnyFile);
    else if (*directory)
        dialog->setFileMode(QFileDialog::Directory);
    else
        dialog->setFileMode(*multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (!name_filters->isEmpty()) dialog->setNameFilters(*name_filters);
    if (*default_path) {
        const QFileInfo info(QString::fromStdString(**default_path));
        // An existing directory is opened itself. Anything else is split: "/home/u/a.txt" opens
        // "/home/u" with "a.txt" filled in, whether or not that file exists.
        if (info.isDir()) {
            dialog->setDirectory(info.absoluteFilePath());
        } else {
            dialog->setDirectory(info.absolutePath());
            dialog->selectFile(info.fileName());
        }
    }
    // The shape of the answer follows the request, not the number of files: with "multiple" a
    // single choice is still a list of one.
    const bool many = !save && *multiple;
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, many, responder = request.responder](int result) {
        const QStringList chosen = dialog->selectedFiles();
        // The result must be checked as well as the list, because selectedFiles() can name the
        // current path even after the user cancelled.
        if (result != QDialog::Accepted || chosen.isEmpty()) return responder->resolve_json("null");
        json answer;
        if (many) {
            answer = json::array();
            for (const auto& f : chosen) answer.push_back(f.toStdString());
        } else {
            answer = chosen.front().toStdString();
        }
        // By default dump() throws on text that is not valid UTF-8; with `replace` such bytes
        // become replacement characters and the page still gets an answer.
        responder->resolve_json(answer.dump(-1, ' ', false, json::error_handler_t::replace));
    });
    show_modal(dialog, parent);
}

}  // namespace shell
