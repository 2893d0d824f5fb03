#include "shell/window.h"

#include "shell/application.h"
#include "shell/log.h"
#include "shell/tls_trust.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

namespace shell {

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
    std::lock_guard lock(listened_mutex_);
    listened_.clear();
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
    std::lock_guard lock(listened_mutex_);
    if (on)
        listened_.insert(name.toStdString());
    else
        listened_.erase(name.toStdString());
}

void Bridge::invoke(int callId, const QString& name, const QString& payloadKind, const QString& payload,
                    const QString& headersJson) {
    InvokeRequest request;
    request.command = name.toStdString();
    request.window_label = window_.label();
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
    : app_(app), label_(config.label) {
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
    auto* page = new QWebEnginePage(profile, view_);
    view_->setPage(page);
    layout->addWidget(view_);

    bridge_ = new Bridge(app, *this);
    channel_ = new QWebChannel(this);
    channel_->registerObject(QStringLiteral("bridge"), bridge_);
    page->setWebChannel(channel_);
    // Every new page gets fresh call ids; answers meant for the old one are dropped.
    connect(page, &QWebEnginePage::loadStarted, bridge_, [this] { bridge_->next_generation(); });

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

Window::~Window() = default;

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
