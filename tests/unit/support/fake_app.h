#pragma once
// An application handle for unit tests: no windows, work runs when the test
// says so, answers are recorded.

#include "shell/app_handle.h"
#include "shell/facility.h"
#include "shell/ipc.h"

#include <deque>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct Answer {
    bool ok;
    std::string json;
};

class FakeApp : public shell::AppHandle {
public:
    const shell::Context& context() const override { return context_; }
    shell::ManagedState& state() override { return state_; }
    std::filesystem::path resource_dir() const override { return resource_dir_; }
    shell::Facility* facility(std::string_view name) const override {
        for (const auto& f : facilities)
            if (f->name() == name) return f.get();
        return nullptr;
    }
    shell::Window* window(std::string_view) const override { return nullptr; }
    shell::Status<> emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(emit_mutex);
        if (emit_error) return shell::Err(*emit_error);
        emitted.emplace_back(std::string(event), payload);
        return shell::ok();
    }
    // Records the text as sent, and its parsed value in `emitted`.
    shell::Status<> emit_text(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(emit_mutex);
        if (emit_error) return shell::Err(*emit_error);
        emitted.emplace_back(std::string(event), nlohmann::json::parse(payload_json));
        emitted_text.emplace_back(std::string(event), std::move(payload_json));
        return shell::ok();
    }
    shell::Status<> emit_to(std::string_view, std::string_view, const nlohmann::json&) override { return shell::ok(); }
    bool listening(std::string_view) const override { return page_listening.load(); }
    std::atomic<bool> page_listening{true};  // false: as if no page had a handler
    void on_listening_changed(ListeningHook hook) override {
        std::lock_guard lock(hook_mutex);
        listening_hooks.push_back(std::move(hook));
    }
    // As a page that starts or stops listening for `file_system_events` (a reload, a dead renderer).
    void set_page_listening(bool on) {
        page_listening = on;
        std::vector<ListeningHook> hooks;
        {
            std::lock_guard lock(hook_mutex);
            hooks = listening_hooks;
        }
        for (const auto& hook : hooks) hook("file_system_events", on);
    }
    std::mutex hook_mutex;
    std::vector<ListeningHook> listening_hooks;
    void spawn(std::function<void()> work) override { tasks.push_back(std::move(work)); }
    void spawn_blocking(std::function<void()> work) override { tasks.push_back(std::move(work)); }
    void request_exit(int code) override { exit_code = code; }
    // Kept for the test to call; `signals_fail_with` set: refused with it.
    shell::Status<> on_terminate_signal(TerminateSignalHook hook) override {
        if (signals_fail_with) return shell::Err(*signals_fail_with);
        terminate_hook = std::move(hook);
        return shell::ok();
    }

    // Runs every spawned task in order.
    void run_tasks() {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }

    // A request whose answer lands in `answer`.
    shell::InvokeRequest request(std::string command, nlohmann::json payload, std::optional<Answer>& answer) {
        shell::InvokeRequest req;
        req.command = command;
        req.payload = std::move(payload);
        req.window_label = "login";
        req.app = this;
        req.responder = std::make_shared<shell::Responder>(command, [&answer](bool ok, std::string json) {
            answer = Answer{ok, std::move(json)};
        });
        return req;
    }

    std::vector<std::unique_ptr<shell::Facility>> facilities;
    std::vector<std::pair<std::string, nlohmann::json>> emitted;
    std::vector<std::pair<std::string, std::string>> emitted_text;  // emit_text only, as sent
    std::optional<std::string> emit_error;                           // set: every emission fails with it
    // Held while recording; copy under it when other threads emit.
    std::mutex emit_mutex;
    std::vector<std::pair<std::string, std::string>> emitted_text_copy() {
        std::lock_guard lock(emit_mutex);
        return emitted_text;
    }
    std::deque<std::function<void()>> tasks;
    std::optional<int> exit_code;
    TerminateSignalHook terminate_hook;
    std::optional<std::string> signals_fail_with;
    std::filesystem::path resource_dir_;

private:
    shell::Context context_;
    shell::ManagedState state_;
};

}  // namespace test_support
