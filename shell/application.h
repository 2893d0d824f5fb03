#pragma once
// The application shell: builder, managed state, facilities, windows with the
// web view, the command bridge, events to the page, the worker pools and the
// event loop.

#include "shell/app_handle.h"
#include "shell/context.h"
#include "shell/facility.h"
#include "shell/ipc.h"
#include "shell/managed_state.h"
#include "shell/result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;
class QThreadPool;

namespace shell {

class Application;
class Window;

enum class RunEventKind {
    Ready,          // the event loop is running, windows exist, setup ran
    ExitRequested,  // an exit was asked for (`code` holds its exit code)
    Exit,           // the event loop has ended
};

struct RunEvent {
    RunEventKind kind;
    int code = 0;
};

enum class WindowEventKind {
    CloseRequested,
    RendererTerminated,  // the page's renderer process died; `detail` says how
};

class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    WindowEventKind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    WindowEventKind kind_;
    std::string detail_;
    bool close_prevented_ = false;
};

// Answers false when the command name is not recognised.
using CommandHandler = std::function<bool(InvokeRequest& request)>;
using SetupHandler = std::function<Status<>(Application& app)>;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(Application& app, const RunEvent& event)>;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;

    Builder& facility(std::unique_ptr<Facility> facility);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHandler handler);
    Builder& on_window_event(WindowEventHandler handler);

    // Creates the Qt application and initialises the facilities in their
    // registration order. `argc`/`argv` must outlive the application.
    Result<std::unique_ptr<Application>> build(Context context, int& argc, char** argv);

private:
    std::vector<std::unique_ptr<Facility>> facilities_;
    CommandHandler invoke_handler_;
    SetupHandler setup_;
    WindowEventHandler window_event_;
};

class Application : public AppHandle {
public:
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    const Context& context() const override { return context_; }
    ManagedState& state() override { return state_; }

    Facility* facility(std::string_view name) const override;
    std::filesystem::path resource_dir() const override;

    // Windows are touched on the main thread only.
    Window* window(std::string_view label) const override;
    std::vector<Window*> windows() const;

    // Sends an event to every window, or to one; safe from any thread.
    Status<> emit(std::string_view event, const nlohmann::json& payload) override;
    Status<> emit_to(std::string_view window_label, std::string_view event,
                     const nlohmann::json& payload) override;
    Status<> emit_text(std::string_view event, std::string payload_json) override;
    bool listening(std::string_view event) const override;
    void on_listening_changed(ListeningHook hook) override;
    // Main thread: a page of a window started or stopped listening for `event`.
    void listening_changed(std::string_view event, bool on);

    // Runs work on the worker pool (commands, uploads) or the blocking pool
    // (file reads).
    void spawn(std::function<void()> work) override;
    void spawn_blocking(std::function<void()> work) override;
    // Runs `work` on the main thread, later; safe from any thread.
    static void post_to_main(std::function<void()> work);

    // Asks the event loop to end with `code`; safe from any thread.
    void request_exit(int code) override;
    // Fails when the signals could not be routed to the event loop at start.
    Status<> on_terminate_signal(TerminateSignalHook hook) override;

    // Creates the configured windows, runs the setup step, then the event loop.
    // Answers the exit code. A failing setup step answers its error.
    Result<int> run(RunEventHandler on_run_event);

    // Routes one page request: origin check, permission check, then the
    // facility or the command handler.
    void handle_request(InvokeRequest request, const std::string& page_origin);

    void dispatch_window_event(Window& window, WindowEvent& event);

private:
    friend class Builder;
    Application(Context context, int& argc, char** argv);

    Context context_;
    std::unique_ptr<QApplication> qt_;
    ManagedState state_;
    std::vector<std::unique_ptr<Facility>> facilities_;
    std::vector<std::unique_ptr<Window>> windows_;
    CommandHandler invoke_handler_;
    SetupHandler setup_;
    WindowEventHandler window_event_;
    RunEventHandler on_run_event_;
    std::vector<ListeningHook> listening_hooks_;
    bool signals_routed_ = false;
    TerminateSignalHook terminate_hook_;
    bool terminating_ = false;  // a signal has asked for the exit
    std::unique_ptr<QThreadPool> workers_;
    std::unique_ptr<QThreadPool> blocking_;
};

// Registers the page's URL scheme with the web engine. Must run before the
// Qt application exists; Builder::build calls it.
void register_app_scheme(const AssetRecord& assets);

}  // namespace shell
