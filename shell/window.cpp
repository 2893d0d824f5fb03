#include "shell/window.h"

#include "shell/application.h"
#include "shell/log.h"
#include "shell/opener.h"
#include "shell/tls_trust.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWebEngineContextMenuRequest>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace shell {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::shell::window";

// The page is the whole program's window: nothing the user does navigates it
// (the engine keeps running behind it). The program's own loads come as typed ones.
// It never shows anything but the program's own page: an outside web address goes
// to the desktop's browser instead.
class AppPage : public QWebEnginePage {
public:
    AppPage(QWebEngineProfile* profile, QObject* parent, QUrl start)
        : QWebEnginePage(profile, parent), start_(std::move(start)), opener_(desktop_opener()) {
        // Whatever got it there, a page elsewhere would stop the synchronisation behind it.
        connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
            if (url.isEmpty() || is_own(url) || returning_) return;
            VBD_WARN(kTarget, "The window's page was at an outside address ({}); loading the program's page again",
                     where(url));
            returning_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    returning_ = false;
                    setUrl(start_);
                },
                Qt::QueuedConnection);
        });
    }

    bool is_own(const QUrl& url) const {
        return url.scheme() == start_.scheme() && url.host() == start_.host() && url.port() == start_.port();
    }

    // Called for each main-frame navigation let through: the page that made the calls so far goes.
    std::function<void()> on_new_page;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
        if (!is_main_frame) return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
        if (type == NavigationTypeBackForward) {
            VBD_WARN(kTarget, "Refused a history navigation of the window's page");
            return false;
        }
        if (type == NavigationTypeReload) {
            // A reload of whatever screen was shown would skip the start (the sign-in of the
            // session): the page starts again from the start screen instead, as a program's load.
            VBD_INFO(kTarget, "The window's page is reloaded; starting it again from its start screen");
            QMetaObject::invokeMethod(this, [this] { setUrl(start_); }, Qt::QueuedConnection);
            return false;
        }
        if (is_own(url)) {
            // Only a navigation let through replaces the page; the engine starts the load of a
            // refused one too, so the load's start does not say the page goes.
            if (on_new_page) on_new_page();
            return true;
        }
        const QString scheme = url.scheme();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
            VBD_WARN(kTarget, "Refused a navigation of the window's page to {}", where(url));
            return false;
        }
        VBD_INFO(kTarget, "Refused a navigation of the window's page to {}; opening it in the desktop's browser",
                 where(url));
        // Handed over after this answer, so the page's own navigation has ended first.
        const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
        QMetaObject::invokeMethod(
            this,
            [this, address] {
                if (auto opened = opener_->open_url(address); !opened)
                    VBD_ERROR(kTarget, "The desktop's browser could not open the address: {}", opened.error());
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    // Scheme and host only: the rest of an address may carry names or codes.
    static std::string where(const QUrl& url) {
        return (url.scheme() + (url.host().isEmpty() ? QString(":") : "://" + url.host())).toStdString();
    }

    QUrl start_;
    std::unique_ptr<OpenerBackend> opener_;
    // The program's page is already asked for again.
    bool returning_ = false;
};

// Keys a browser would take to reload or go back and forth.
bool is_navigation_key(const QKeyEvent& key) {
    const auto mods = key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
    switch (key.key()) {
        case Qt::Key_F5:
        case Qt::Key_Refresh:
        case Qt::Key_Back:
        case Qt::Key_Forward:
        case Qt::Key_Reload:
            return true;
        case Qt::Key_R:
            return (mods & Qt::ControlModifier) != 0;
        case Qt::Key_Left:
        case Qt::Key_Right:
            return (mods & Qt::AltModifier) != 0;
        case Qt::Key_Backspace:
            // Plain Backspace edits text; with Alt or Shift some browsers go back.
            return (mods & (Qt::AltModifier | Qt::ShiftModifier)) != 0 && (mods & Qt::ControlModifier) == 0;
        default:
            return false;
    }
}

bool within(const QObject* object, const QObject* ancestor) {
    for (; object != nullptr; object = object->parent())
        if (object == ancestor) return true;
    return false;
}

}  // namespace

Bridge::Bridge(Application& app, Window& window) : QObject(&window), app_(app), window_(window) {}

void Bridge::send_answer(std::uint64_t generation, int call_id, bool ok, const std::string& json) {
    // The page that asked is gone (reloaded or navigated): nobody waits for it.
    if (generation != generation_) return;
    Q_EMIT answered(call_id, ok, QString::fromStdString(json));
}

bool Bridge::own_page() const { return window_.page_origin() == app_.context().origin(); }

void Bridge::send_event(const std::string& name, const std::string& payload_json) {
    // Native events carry paths and state: never to a page the window navigated to elsewhere.
    if (!own_page()) return;
    Q_EMIT nativeEvent(QString::fromStdString(name), QString::fromStdString(payload_json));
}

void Bridge::next_generation() {
    ++generation_;
    std::set<std::string, std::less<>> gone;
    {
        std::lock_guard lock(listened_mutex_);
        gone.swap(listened_);
    }
    for (const auto& name : gone) app_.listening_changed(name, false);
}

bool Bridge::is_listening(std::string_view event) const {
    std::lock_guard lock(listened_mutex_);
    return listened_.find(event) != listened_.end();
}

void Bridge::listening(const QString& name, bool on) {
    // As for commands: a page the window navigated to elsewhere does not speak for ours.
    if (!own_page()) {
        VBD_WARN("shell", "Ignored a listener from a page outside the application");
        return;
    }
    const std::string event = name.toStdString();
    {
        std::lock_guard lock(listened_mutex_);
        const bool changed = on ? listened_.insert(event).second : listened_.erase(event) > 0;
        if (!changed) return;
    }
    app_.listening_changed(event, on);
}

void Bridge::invoke(int callId, const QString& name, const QString& payloadKind, const QString& payload,
                    const QString& headersJson) {
    InvokeRequest request;
    request.command = name.toStdString();
    request.window_label = window_.label();
    request.page_generation = generation_;
    request.app = &app_;

    QPointer<Bridge> self(this);
    const std::uint64_t generation = generation_;
    request.responder = std::make_shared<Responder>(
        request.command, [self, generation, callId](bool ok, std::string json) {
            Application::post_to_main([self, generation, callId, ok, json = std::move(json)] {
                if (self) self->send_answer(generation, callId, ok, json);
            });
        });

    if (payloadKind == QLatin1String("bytes")) {
        const QByteArray raw = QByteArray::fromBase64(payload.toLatin1());
        request.payload = std::vector<std::uint8_t>(raw.begin(), raw.end());
        if (!headersJson.isEmpty()) {
            auto headers = nlohmann::json::parse(headersJson.toStdString(), nullptr, false);
            if (!headers.is_object()) {
                request.responder->reject("invalid headers for command " + request.command + ": not a JSON object");
                return;
            }
            request.headers = std::move(headers);
        }
    } else {
        auto parsed = nlohmann::json::parse(payload.toStdString(), nullptr, false);
        if (parsed.is_discarded()) {
            request.responder->reject("invalid args payload for command " + request.command + ": not JSON");
            return;
        }
        request.payload = std::move(parsed);
    }
    app_.handle_request(std::move(request), window_.page_origin());
}

Window::Window(Application& app, const WindowConfig& config, QWebEngineProfile* profile,
               const std::string& start_url)
    : app_(app), label_(config.label), start_url_(start_url) {
    setWindowTitle(QString::fromStdString(config.title));
    Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
    if (config.closable) flags |= Qt::WindowCloseButtonHint;
    if (config.minimizable) flags |= Qt::WindowMinimizeButtonHint;
    if (config.maximizable) flags |= Qt::WindowMaximizeButtonHint;
    if (!config.decorations) flags |= Qt::FramelessWindowHint;
    setWindowFlags(flags);
    if (config.resizable)
        resize(config.width, config.height);
    else
        setFixedSize(config.width, config.height);
    setAcceptDrops(config.drag_drop);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QWebEngineView(this);
    auto* page = new AppPage(profile, view_, QUrl(QString::fromStdString(start_url)));
    view_->setPage(page);
    layout->addWidget(view_);
    // Only what an editable field needs; no navigation, no page source.
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view_, &QWidget::customContextMenuRequested, this, &Window::show_context_menu);
    // Keys reach the view's render widget, which changes with each renderer.
    qApp->installEventFilter(this);

    bridge_ = new Bridge(app, *this);
    channel_ = new QWebChannel(this);
    channel_->registerObject(QStringLiteral("bridge"), bridge_);
    page->setWebChannel(channel_);
    // Every new page gets fresh call ids; answers meant for the old one are dropped.
    page->on_new_page = [this] { bridge_->next_generation(); };
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                on_renderer_terminated(static_cast<int>(status), exit_code);
            });

    // The engine rejects certificates it cannot place; one issued by the
    // user's extra trusted authority is accepted after a full verification.
    connect(page, &QWebEnginePage::certificateError, this, [](QWebEngineCertificateError error) {
        if (tls_trust::extra_ca_file() && tls_trust::chain_verifies(error.certificateChain(), error.url().host()))
            error.acceptCertificate();
        else
            error.rejectCertificate();
    });

    view_->setUrl(QUrl(QString::fromStdString(start_url)));
}

Window::~Window() { qApp->removeEventFilter(this); }

bool Window::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if ((type == QEvent::KeyPress || type == QEvent::ShortcutOverride) && within(watched, this) &&
        is_navigation_key(*static_cast<QKeyEvent*>(event))) {
        // Taken here, so neither the engine nor a shortcut sees it.
        event->accept();
        return true;
    }
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) && within(watched, this)) {
        const auto button = static_cast<QMouseEvent*>(event)->button();
        if (button == Qt::BackButton || button == Qt::ForwardButton) return true;
    }
    return QWidget::eventFilter(watched, event);
}

void Window::show_context_menu(const QPoint& at) {
    QWebEngineContextMenuRequest* request = view_->lastContextMenuRequest();
    if (request == nullptr || !request->isContentEditable()) return;
    QMenu menu(this);
    const auto flags = request->editFlags();
    const std::pair<QWebEnginePage::WebAction, bool> edits[] = {
        {QWebEnginePage::Cut, (flags & QWebEngineContextMenuRequest::CanCut) != 0},
        {QWebEnginePage::Copy, (flags & QWebEngineContextMenuRequest::CanCopy) != 0},
        {QWebEnginePage::Paste, (flags & QWebEngineContextMenuRequest::CanPaste) != 0},
        {QWebEnginePage::SelectAll, (flags & QWebEngineContextMenuRequest::CanSelectAll) != 0},
    };
    for (const auto& [action, enabled] : edits) {
        QAction* item = view_->page()->action(action);
        item->setEnabled(enabled);
        menu.addAction(item);
    }
    menu.exec(view_->mapToGlobal(at));
}

void Window::on_renderer_terminated(int status, int exit_code) {
    // The dead page hears nothing: its listeners end now, not when a new page loads.
    bridge_->next_generation();
    const auto now = std::chrono::steady_clock::now();
    while (!renderer_deaths_.empty() && now - renderer_deaths_.front() > kRendererRestartSpan)
        renderer_deaths_.pop_front();
    renderer_deaths_.push_back(now);
    static constexpr const char* kStatus[] = {"ended", "ended abnormally", "crashed", "was killed"};
    const char* how = status >= 0 && status < 4 ? kStatus[status] : "ended";
    const bool again = renderer_deaths_.size() <= static_cast<std::size_t>(kRendererRestarts);
    const std::string text = fmt::format("The window's renderer process {} (exit code {}); {}", how, exit_code,
                                         again ? "starting the page again" : "it is not started again");
    VBD_ERROR(kTarget, "{}", text);
    WindowEvent report(WindowEventKind::RendererTerminated, text);
    app_.dispatch_window_event(*this, report);
    if (again) {
        view_->setUrl(QUrl(QString::fromStdString(start_url_)));
        return;
    }
    // Said in plain words; the tray still quits.
    auto* label = new QLabel(
        QStringLiteral("This window stopped working and could not be started again.\n\n"
                       "Your files stay in the folder. Quit Vaultbays Drive from its tray icon and start it again."),
        this);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setMargin(24);
    layout()->replaceWidget(view_, label);
    view_->hide();
}

QWebEnginePage* Window::page() const { return view_->page(); }

std::string Window::page_origin() const {
    const QUrl url = view_->page()->url();
    return (url.scheme() + "://" + url.host()).toStdString();
}

void Window::show_window() { show(); }
void Window::hide_window() { hide(); }

void Window::unminimize() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
}

void Window::focus_window() {
    raise();
    activateWindow();
}

void Window::closeEvent(QCloseEvent* event) {
    WindowEvent window_event(WindowEventKind::CloseRequested);
    app_.dispatch_window_event(*this, window_event);
    if (window_event.close_prevented())
        event->ignore();
    else
        event->accept();
}

}  // namespace shell
