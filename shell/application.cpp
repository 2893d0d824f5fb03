/*
 * Runs the program around one Qt event loop: the builder collects parts, creates the application
 * and initialises the facilities, and the run then makes the web profile, the windows and the
 * setup step before entering the loop. Page requests arrive with their origin, pass the checks and
 * go to a facility or to the command handler. Events, exit requests and new listening hooks travel
 * through a queued call to the main thread, so the window and hook lists are changed there only.
 * Termination signals take the same exit path by way of a pipe. When the loop ends, facilities are
 * shut down before the two thread pools are waited for.
 */
#include "shell/application.h"

#include "shell/log.h"
#include "shell/scheme_handler.h"
#include "shell/tls_trust.h"
#include "shell/window.h"
#include "platform/known_folders.h"

#include <QApplication>
#include <QIcon>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include <fmt/format.h>

#include <algorithm>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace shell {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::shell";

// SIGTERM, SIGHUP and SIGINT end the run the normal way, through the exit
// request; the handler only writes the signal's number to a pipe that the
// event loop reads.
int g_signal_pipe[2] = {-1, -1};
constexpr int kTerminateSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Runs in signal context, where only async-signal-safe calls such as write are permitted: no
// locks, allocation or logging here. One byte is enough, since the three handled numbers (15, 1
// and 2) all fit in it.
void on_terminate_signal(int signal) {
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        default: return "a signal";
    }
}

// The read end of the signal pipe, or -1 when it cannot be made.
int install_terminate_handler() {
    // A closed pipe (standard output, a peer) is an error to handle, not a reason to die.
    ::signal(SIGPIPE, SIG_IGN);
    // Non-blocking matters at both ends: a full pipe must not stall the signal handler, and the
    // reading loop relies on read failing once the pipe is empty instead of waiting for more.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets many interrupted system calls resume by themselves, so code elsewhere sees
    // fewer EINTR failures when a signal arrives.
    action.sa_flags = SA_RESTART;
    for (int signal : kTerminateSignals) sigaction(signal, &action, nullptr);
    return g_signal_pipe[0];
}

// Takes the part before the first dot: "a.b.c" gives "a". Without a dot, find answers npos and the
// whole name comes back. The result is a view into the argument, so it must not outlive that
// string.
std::string_view operation_facility(std::string_view name) {
    return name.substr(0, name.find('.'));
}

}  // namespace

// Answering true although the operation was refused is deliberate: false would make handle_request
// reject the same request a second time with "not found".
bool UnavailableFacility::handle(std::string_view operation, InvokeRequest& request) {
    request.responder->reject(fmt::format("The {} facility is not available yet", name_));
    return true;
}

void register_app_scheme(const AssetRecord& assets) {
    QWebEngineUrlScheme scheme(QByteArray::fromStdString(assets.scheme));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

// ---- Builder -------------------------------------------------------------

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::facility(std::unique_ptr<Facility> facility) {
    facilities_.push_back(std::move(facility));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
}

// Moves the collected handlers and facilities out of the builder, so one builder makes one
// application. The scheme registration comes first because the web engine accepts it only before
// the Qt application exists.
Result<std::unique_ptr<Application>> Builder::build(Context context, int& argc, char** argv) {
    register_app_scheme(context.assets);
    // The web engine shares GL contexts with the widgets; set before QApplication exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The constructor is private and open to Builder as a friend, which std::make_unique is not,
    // hence the plain new.
    std::unique_ptr<Application> app(new Application(std::move(context), argc, argv));
    app->invoke_handler_ = std::move(invoke_handler_);
    app->setup_ = std::move(setup_);
    app->window_event_ = std::move(window_event_);
    for (auto& facility : facilities_) {
        Facility& f = *facility;
        // The application owns the facility before init runs, so an init step can already find
        // itself and the earlier ones by name, but not those registered later. The reference stays
        // valid because moving the unique_ptr does not move the object. On failure the application
        // is destroyed together with what was initialised so far.
        app->facilities_.push_back(std::move(facility));
        auto status = f.init(*app);
        if (!status.ok()) return Err(fmt::format("facility {} failed to initialise: {}", f.name(), status.error()));
    }
    facilities_.clear();
    return app;
}

// ---- Application ---------------------------------------------------------

Application::Application(Context context, int& argc, char** argv)
    : context_(std::move(context)),
      qt_(std::make_unique<QApplication>(argc, argv)),
      workers_(std::make_unique<QThreadPool>()),
      blocking_(std::make_unique<QThreadPool>()) {
    QCoreApplication::setApplicationName(QString::fromStdString(context_.identity.product_name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(context_.identity.version));
    // Hidden windows keep the program running in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    // At least four workers even on a small machine: 2 cores give 4 threads, 16 cores give 16. The
    // blocking pool has its own fixed limit, so waiting file reads do not use up the command
    // threads.
    workers_->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    blocking_->setMaxThreadCount(16);
    if (const int signal_fd = install_terminate_handler(); signal_fd >= 0) {
        signals_routed_ = true;
        auto* notifier = new QSocketNotifier(signal_fd, QSocketNotifier::Read, qt_.get());
        QObject::connect(notifier, &QSocketNotifier::activated, qt_.get(), [this, signal_fd] {
            unsigned char buffer[16];
            std::vector<int> arrived;
            // Empties the pipe 16 bytes at a time until read answers 0 or -1. Bytes left behind
            // would make the notifier fire again at once.
            for (ssize_t n; (n = ::read(signal_fd, buffer, sizeof buffer)) > 0;)
                arrived.insert(arrived.end(), buffer, buffer + n);
            // A later signal joins the exit already under way (the hook may still be running).
            if (arrived.empty() || terminating_) return;
            // Set before the hook runs, so that a signal handled while the hook is still busy
            // returns above and the hook is called once per run.
            terminating_ = true;
            VBD_DEBUG(kTarget, "Received {}; ending the run", signal_name(arrived.front()));
            if (terminate_hook_) terminate_hook_(arrived.front());
            request_exit(0);
        });
    }
    if (auto ca = tls_trust::extra_ca_file()) {
        const int added = tls_trust::trust_ca_file(*ca);
        VBD_INFO(kTarget, "Trusting {} extra certificate authorities", added);
    }
}

// Jobs may still use windows and facilities, so both pools finish first. Windows go before
// facilities, and both go while the Qt application, a member destroyed later, still exists.
Application::~Application() {
    workers_->waitForDone();
    blocking_->waitForDone();
    windows_.clear();
    facilities_.clear();
}

// Linear search in registration order; with duplicate names the first one registered wins.
Facility* Application::facility(std::string_view name) const {
    for (const auto& f : facilities_)
        if (f->name() == name) return f.get();
    return nullptr;
}

std::filesystem::path Application::resource_dir() const {
    return QCoreApplication::applicationDirPath().toStdString();
}

Window* Application::window(std::string_view label) const {
    for (const auto& w : windows_)
        if (w->label() == label) return w.get();
    return nullptr;
}

std::vector<Window*> Application::windows() const {
    std::vector<Window*> out;
    for (const auto& w : windows_) out.push_back(w.get());
    return out;
}

// The payload is serialised on the calling thread, so the caller's object need not outlive the
// call. Success means the event was queued, not that a page received it.
Status<> Application::emit(std::string_view event, const nlohmann::json& payload) {
    post_to_main([this, name = std::string(event), text = payload.dump()] {
        for (const auto& w : windows_) w->bridge().send_event(name, text);
    });
    return ok();
}

// Replaces the base version, which parses the text first. Here it is passed on unparsed, so the
// caller is responsible for it being valid JSON.
Status<> Application::emit_text(std::string_view event, std::string payload_json) {
    post_to_main([this, name = std::string(event), text = std::move(payload_json)] {
        for (const auto& w : windows_) w->bridge().send_event(name, text);
    });
    return ok();
}

bool Application::listening(std::string_view event) const {
    // The windows are made before anything can emit and live until the end.
    for (const auto& w : windows_)
        if (w->bridge().is_listening(event)) return true;
    return false;
}

void Application::on_listening_changed(ListeningHook hook) {
    // Hooks are added from command threads and called on the main thread.
    post_to_main([this, hook = std::move(hook)]() mutable { listening_hooks_.push_back(std::move(hook)); });
}

// A hook that registers another hook only queues the addition, so it does not itself grow the
// vector under this loop.
void Application::listening_changed(std::string_view event, bool on) {
    for (const auto& hook : listening_hooks_) hook(event, on);
}

Status<> Application::emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload) {
    // The label is copied and looked up at delivery, on the main thread where windows may be
    // touched. An unknown label drops the event without an error.
    post_to_main([this, label = std::string(window_label), name = std::string(event), text = payload.dump()] {
        if (Window* w = window(label)) w->bridge().send_event(name, text);
    });
    return ok();
}

void Application::spawn(std::function<void()> work) { workers_->start(std::move(work)); }
void Application::spawn_blocking(std::function<void()> work) { blocking_->start(std::move(work)); }

// Queued even when called from the main thread, so the work never runs inside the caller. Work
// posted before the event loop starts waits for it; without a Qt application it is dropped.
void Application::post_to_main(std::function<void()> work) {
    QCoreApplication* core = QCoreApplication::instance();
    if (core == nullptr) return;
    QMetaObject::invokeMethod(core, std::move(work), Qt::QueuedConnection);
}

// The handler hears ExitRequested before the loop is told to stop. Queuing also makes a request
// from the setup step count, because QCoreApplication::exit has no effect before the loop is
// running.
void Application::request_exit(int code) {
    post_to_main([this, code] {
        if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::ExitRequested, code});
        QCoreApplication::exit(code);
    });
}

Status<> Application::on_terminate_signal(TerminateSignalHook hook) {
    if (!signals_routed_) return Err(std::string("the termination signals could not be routed to the event loop"));
    terminate_hook_ = std::move(hook);
    return ok();
}

Result<int> Application::run(RunEventHandler on_run_event) {
    on_run_event_ = std::move(on_run_event);

    // The default window icon: the bundle's PNG icons beside the program.
    QIcon icon;
    // Accepts names that end in ".png" with something before it: "icon.png" passes, "icon.ico" and
    // a bare ".png" do not. The length test also keeps the subtraction from wrapping.
    for (const auto& name : context_.identity.bundle_icons)
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
            icon.addFile(QString::fromStdString((resource_dir() / name).string()));
    if (!icon.isNull()) QApplication::setWindowIcon(icon);

    // A named profile keeps its data on disk, unlike an unnamed one. The Qt application owns it,
    // so it outlives the windows, which the destructor clears first; web pages must be gone before
    // their profile.
    auto* profile = new QWebEngineProfile(QStringLiteral("vaultbays-drive"), qt_.get());
    const auto web_dir = platform::known_folders::local_app_data() / "Tavex" / "Vaultbays Drive" / "WebView";
    profile->setPersistentStoragePath(QString::fromStdString(web_dir.string()));
    profile->setCachePath(QString::fromStdString((web_dir / "Cache").string()));
    // Installed before the first window is made, since the windows load their pages through this
    // scheme.
    profile->installUrlSchemeHandler(QByteArray::fromStdString(context_.assets.scheme),
                                     new AppSchemeHandler(context_.assets, profile));

    for (const WindowConfig& config : context_.windows) {
        const std::string url = context_.origin() + "/" + config.url;
        auto window = std::make_unique<Window>(*this, config, profile, url);
        if (config.visible) window->show();
        if (config.focus) window->focus_window();
        windows_.push_back(std::move(window));
    }

    // Setup sees all configured windows. Its failure returns before the loop, so no Ready or Exit
    // event is sent and the facilities' shutdown is not called.
    if (setup_) {
        auto status = setup_(*this);
        if (!status.ok()) return Err(status.error());
    }
    if (on_run_event_) post_to_main([this] { on_run_event_(*this, RunEvent{RunEventKind::Ready, 0}); });

    const int code = QApplication::exec();
    if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::Exit, code});
    // Shutdown runs while pool jobs may still be active, so a facility must cope with its own work
    // finishing afterwards.
    for (const auto& f : facilities_) f->shutdown(*this);
    workers_->waitForDone();
    blocking_->waitForDone();
    return code;
}

void Application::handle_request(InvokeRequest request, const std::string& page_origin) {
    // Only the application's own page may call; anything else it navigated to may not.
    if (page_origin != context_.origin()) {
        request.responder->reject(fmt::format("Command {} not allowed by ACL", request.command));
        return;
    }
    // The first dot separates facility and operation: "a.b.c" asks facility "a" for "b.c". The
    // permission table is consulted for such dotted names, by command and window label; names
    // without a dot go to the command handler.
    if (request.command.find('.') != std::string::npos) {
        if (!context_.permissions.allows(request.command, request.window_label)) {
            request.responder->reject(fmt::format("Command {} not allowed by ACL", request.command));
            return;
        }
        const std::string operation = request.command.substr(request.command.find('.') + 1);
        Facility* f = facility(operation_facility(request.command));
        // False means the facility does not know the operation and has not answered, so the
        // rejection comes from here. Answering true leaves the reply to the facility.
        if (f == nullptr || !f->handle(operation, request))
            request.responder->reject(fmt::format("Command {} not found", request.command));
        return;
    }
    if (!invoke_handler_ || !invoke_handler_(request))
        request.responder->reject(fmt::format("Command {} not found", request.command));
}

// Called directly rather than queued, with the event by reference, so the window can read
// close_prevented() as soon as this returns.
void Application::dispatch_window_event(Window& window, WindowEvent& event) {
    if (window_event_) window_event_(window, event);
}

}  // namespace shell
