/*
 * Carries out the page's requests to open a URL, open a path or show items in their folders.
 * OpenerFacility::handle picks a method, which checks the arguments, calls the backend and answers
 * the responder with null or an error text. The two opening methods also fetch the scope granted
 * to the command in that window and refuse what it does not allow. A `url` entry is one glob over
 * the whole text, while a `path` entry is compared name by name with a path that opener::resolve
 * must have resolved beforehand.
 */
#include "shell/opener.h"

#include "platform/known_folders.h"
#include "shell/app_handle.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

namespace shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DesktopOpener : public OpenerBackend {
public:
    // StrictMode leaves a malformed URL invalid instead of repairing it, and openUrl then fails.
    // Success means that the desktop took the request, not that the program could show the target.
    Status<> open_url(const std::string& url) override {
        if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode)))
            return Err(fmt::format("Failed to open {}", url));
        return ok();
    }

    Status<> reveal(const std::vector<fs::path>& items) override {
        QStringList uris;
        // ShowItems takes URIs, so special characters in names are encoded: `a b` is sent as
        // `a%20b`.
        for (const auto& item : items) uris << QUrl::fromLocalFile(QString::fromStdString(item.string())).toString(QUrl::FullyEncoded);
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                           "org.freedesktop.FileManager1", "ShowItems");
        call << uris << QString();
        // Blocks the calling thread for up to 3000 ms. An error reply and a timeout both lead to
        // the fallback below.
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
        if (reply.type() == QDBusMessage::ReplyMessage) return ok();
        // Without a file manager on the bus, the folders themselves are opened.
        std::set<fs::path> folders;
        // The set opens a shared folder once: /a/x, /a/y and /b/z open /a and /b. The first folder
        // that fails ends the loop, and those opened before it stay open.
        for (const auto& item : items) folders.insert(item.parent_path());
        for (const auto& folder : folders)
            if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string()))))
                return Err(fmt::format("Failed to reveal {}", folder.string()));
        return ok();
    }
};

// Points into the request's own payload, so the result is valid only as long as the request is. A
// JSON null counts as absent, as does any key when the payload is not a JSON object.
const json* arg(const InvokeRequest& request, const char* key) {
    if (!std::holds_alternative<json>(request.payload)) return nullptr;
    const json& payload = std::get<json>(request.payload);
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() || it->is_null() ? nullptr : &*it;
}

// Deny entries are tried first, so one match there outweighs every allow entry, and a scope
// without entries refuses everything. Entries lacking a string `url` are passed over. glob_match
// gives `/` no special meaning, so a `*` here runs across slashes.
bool url_in_scope(const Scope& scope, const std::string& url) {
    auto matches = [&](const json& entry) {
        if (!entry.is_object()) return false;
        auto it = entry.find("url");
        return it != entry.end() && it->is_string() && glob_match(it->get<std::string>(), url);
    };
    for (const auto& deny : scope.deny)
        if (matches(deny)) return false;
    for (const auto& allow : scope.allow)
        if (matches(allow)) return true;
    return false;
}

std::optional<fs::path> variable(std::string_view name) {
    if (name == "LOCALAPPDATA") return platform::known_folders::local_app_data();
    if (name == "APPDATA") return platform::known_folders::app_data();
    if (name == "HOME") return platform::known_folders::user_profile();
    return std::nullopt;
}

// The pattern's base folder (its variable) resolved like the paths it is
// compared with, then the rest of the pattern as names.
struct Name {
    std::string text;
    bool literal;  // from a variable's folder: no wildcards
};

std::optional<std::vector<Name>> pattern_names(const std::string& pattern) {
    std::string_view rest = pattern;
    fs::path base;
    if (rest.starts_with('$')) {
        const auto end = rest.find('/');
        // For "$HOME/docs" the slash is at 5, so 4 characters are taken after the `$`. Without a
        // slash the variable is the whole rest.
        auto folder = variable(rest.substr(1, end == std::string_view::npos ? end : end - 1));
        if (!folder || !folder->is_absolute()) return std::nullopt;
        std::error_code error;
        // The checked path comes from realpath, so a base that is itself a link must be followed
        // too: if /home/u leads to /data/u, the names to compare are `data` and `u`.
        base = fs::weakly_canonical(*folder, error);
        if (error) base = folder->lexically_normal();
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    } else if (!rest.starts_with('/')) {
        return std::nullopt;
    }
    std::vector<Name> names;
    for (const auto& part : base.relative_path())
        if (!part.empty()) names.push_back({part.string(), true});
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        // Empty names are dropped, so doubled and trailing slashes make no difference.
        if (!name.empty()) names.push_back({std::string(name), false});
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return names;
}

bool names_match(const std::vector<Name>& pattern, std::size_t p, const std::vector<std::string>& path,
                 std::size_t i) {
    if (p == pattern.size()) return i == path.size();
    const Name& name = pattern[p];
    if (!name.literal && name.text == "**") {
        for (std::size_t k = i; k <= path.size(); ++k)
            if (names_match(pattern, p + 1, path, k)) return true;
        return false;
    }
    // Must come before path[i] is read. A "**" never gets here, so only it can match at the end of
    // the path.
    if (i == path.size()) return false;
    // Literal names are compared for equality, so a `*` in a real folder name does not turn into a
    // wildcard.
    const bool same = name.literal ? name.text == path[i] : glob_match(name.text, path[i]);
    return same && names_match(pattern, p + 1, path, i + 1);
}

bool path_matches(const std::string& pattern, const fs::path& resolved) {
    auto names = pattern_names(pattern);
    if (!names) return false;
    std::vector<std::string> path;
    for (const auto& part : resolved.relative_path()) {
        const std::string name = part.string();
        if (!name.empty()) path.push_back(name);
    }
    return names_match(*names, 0, path, 0);
}

// Refusing is better than ignoring `with`, which would open the item in another program than the
// page asked for. A null `with` passes.
Status<> refuse_with(const InvokeRequest& request) {
    if (arg(request, "with") != nullptr) return Err(std::string("Opening with a chosen program is not supported"));
    return ok();
}

}  // namespace

std::unique_ptr<OpenerBackend> desktop_opener() { return std::make_unique<DesktopOpener>(); }

namespace opener {

Result<fs::path> resolve(const std::string& path) {
    if (path.empty() || path.front() != '/') return Err(fmt::format("Path {} is not absolute", path));
    char buffer[PATH_MAX];
    // realpath needs every part of the path to exist, so a missing file is reported here, before
    // any scope is consulted.
    if (::realpath(path.c_str(), buffer) == nullptr)
        return Err(fmt::format("Path {} cannot be resolved: {}", path, std::strerror(errno)));
    return fs::path(buffer);
}

// Expects the output of resolve: a `..` or a link left in the path would be compared as an
// ordinary name.
bool path_in_scope(const Scope& scope, const fs::path& resolved) {
    auto matches = [&](const json& entry) {
        if (!entry.is_object()) return false;
        auto it = entry.find("path");
        return it != entry.end() && it->is_string() && path_matches(it->get<std::string>(), resolved);
    };
    for (const auto& deny : scope.deny)
        if (matches(deny)) return false;
    for (const auto& allow : scope.allow)
        if (matches(allow)) return true;
    return false;
}

}  // namespace opener

OpenerFacility::OpenerFacility(std::unique_ptr<OpenerBackend> backend) : backend_(std::move(backend)) {}

// False means that the operation is not one of these and that the responder has not been touched;
// after true the request has been answered.
bool OpenerFacility::handle(std::string_view operation, InvokeRequest& request) {
    if (operation == "open_url")
        open_url(request);
    else if (operation == "open_path")
        open_path(request);
    else if (operation == "reveal_item_in_dir")
        reveal(request);
    else
        return false;
    return true;
}

// The backend comes last: a missing argument, a `with`, a URL out of scope and an invalid URL each
// reject and return before it.
void OpenerFacility::open_url(InvokeRequest& request) {
    auto url = args::text(request, "url");
    if (!url.ok()) return request.responder->reject(url.error());
    if (auto with = refuse_with(request); !with.ok()) return request.responder->reject(with.error());
    const Scope scope = request.app->context().permissions.scope_for(request.command, request.window_label);
    if (!url_in_scope(scope, *url)) return request.responder->reject(fmt::format("Not allowed to open url {}", *url));
    if (!QUrl(QString::fromStdString(*url), QUrl::StrictMode).isValid())
        return request.responder->reject(fmt::format("Invalid url {}", *url));
    auto opened = backend_->open_url(*url);
    if (!opened.ok()) return request.responder->reject(opened.error());
    request.responder->resolve_json("null");
}

// The file URL is fully encoded because the backend parses it again: an unencoded `#` in a file
// name would start a fragment and cut the path short. A refusal quotes the path as the page gave
// it, not the resolved one.
void OpenerFacility::open_path(InvokeRequest& request) {
    auto path = args::text(request, "path");
    if (!path.ok()) return request.responder->reject(path.error());
    if (auto with = refuse_with(request); !with.ok()) return request.responder->reject(with.error());
    auto resolved = opener::resolve(*path);
    if (!resolved.ok()) return request.responder->reject(resolved.error());
    const Scope scope = request.app->context().permissions.scope_for(request.command, request.window_label);
    if (!opener::path_in_scope(scope, *resolved))
        return request.responder->reject(fmt::format("Not allowed to open path {}", *path));
    // The resolved path is what was checked, so it is what gets opened.
    auto opened = backend_->open_url(QUrl::fromLocalFile(QString::fromStdString(resolved->string())).toString(QUrl::FullyEncoded).toStdString());
    if (!opened.ok()) return request.responder->reject(opened.error());
    request.responder->resolve_json("null");
}

// Takes `paths` when present and not null, otherwise the single `path`. All items are resolved
// before the backend is called, so one bad path rejects the whole request and nothing is shown.
void OpenerFacility::reveal(InvokeRequest& request) {
    std::vector<std::string> given;
    if (const json* paths = arg(request, "paths")) {
        if (!paths->is_array() || paths->empty())
            return request.responder->reject(fmt::format("invalid args `paths` for command `{}`: invalid type: {}, "
                                                         "expected a non-empty sequence of paths",
                                                         request.command, args::unexpected(*paths)));
        for (const auto& p : *paths) {
            if (!p.is_string())
                return request.responder->reject(fmt::format(
                    "invalid args `paths` for command `{}`: invalid type: {}, expected a string", request.command,
                    args::unexpected(p)));
            given.push_back(p.get<std::string>());
        }
    } else {
        auto path = args::text(request, "path");
        if (!path.ok()) return request.responder->reject(path.error());
        given.push_back(*path);
    }
    std::vector<fs::path> items;
    for (const auto& p : given) {
        auto resolved = opener::resolve(p);
        if (!resolved.ok()) return request.responder->reject(resolved.error());
        items.push_back(*resolved);
    }
    auto shown = backend_->reveal(items);
    if (!shown.ok()) return request.responder->reject(shown.error());
    request.responder->resolve_json("null");
}

}  // namespace shell
