#pragma once
// The application handle: what commands, handlers and facilities may ask of
// the running application. The shell's Application implements it; tests use
// their own.

#include "shell/context.h"
#include "shell/managed_state.h"
#include "shell/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace shell {

class Facility;
class Window;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const Context& context() const = 0;
    virtual ManagedState& state() = 0;

    template <class T>
    bool manage(std::shared_ptr<T> value) { return state().template manage<T>(std::move(value)); }
    template <class T>
    std::shared_ptr<T> try_state() { return state().template try_get<T>(); }

    // A registered facility by name; none when not registered.
    virtual Facility* facility(std::string_view name) const = 0;
    template <class F>
    F* facility_as(std::string_view name) const { return dynamic_cast<F*>(facility(name)); }

    // The folder beside the program that holds icons/ and locales/.
    virtual std::filesystem::path resource_dir() const = 0;

    // Main thread only; none when no window has that label.
    virtual Window* window(std::string_view label) const = 0;

    // Events to every window or to one; safe from any thread.
    virtual Status<> emit(std::string_view event, const nlohmann::json& payload) = 0;
    virtual Status<> emit_to(std::string_view window_label, std::string_view event,
                             const nlohmann::json& payload) = 0;
    // An event whose payload is already JSON text, sent unchanged so that the
    // key order of the text survives; safe from any thread.
    virtual Status<> emit_text(std::string_view event, std::string payload_json) {
        auto payload = nlohmann::json::parse(payload_json, nullptr, false);
        if (payload.is_discarded()) return Err(std::string("event payload is not JSON"));
        return emit(event, payload);
    }

    // Whether a page listens for `event` now: an event nobody receives must
    // not count as delivered. Safe from any thread.
    virtual bool listening(std::string_view event) const {
        (void)event;
        return true;
    }

    // `hook` runs on the main thread whenever a page starts (`on`) or stops
    // listening for an event, also when the page goes away (a reload, a dead
    // renderer). Hooks add up; they are never removed.
    using ListeningHook = std::function<void(std::string_view event, bool on)>;
    virtual void on_listening_changed(ListeningHook hook) { (void)hook; }

    // Work for the worker pool (commands, uploads) or the blocking pool (file reads).
    virtual void spawn(std::function<void()> work) = 0;
    virtual void spawn_blocking(std::function<void()> work) = 0;

    // Asks the event loop to end with `code`; safe from any thread.
    virtual void request_exit(int code) = 0;

    // `hook` runs on the main thread when SIGTERM, SIGHUP or SIGINT arrives,
    // before the exit that the signal asks for (one hook; a later one replaces it).
    using TerminateSignalHook = std::function<void(int signal)>;
    virtual Status<> on_terminate_signal(TerminateSignalHook hook) {
        return Err(std::string("this application receives no termination signals"));
    }
};

}  // namespace shell
