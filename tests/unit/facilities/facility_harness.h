#pragma once
// Driving a facility the way the shell does: a request per call, its answer
// awaited across threads, and an application handle that runs spawned work
// either when the test says so or on real threads.

#include "shell/facility.h"
#include "src/lib.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace facility_test {

using nlohmann::json;
using test_support::Answer;

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vbd-facility-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One answer, delivered from any thread.
class Pending {
public:
    void deliver(bool ok, std::string text) {
        std::lock_guard lock(mutex_);
        answer_ = Answer{ok, std::move(text)};
        cv_.notify_all();
    }
    bool answered() {
        std::lock_guard lock(mutex_);
        return answer_.has_value();
    }
    Answer wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return answer_.has_value(); }))
            return Answer{false, "\"(no answer within the time limit)\""};
        return *answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Answer> answer_;
};

// The real configuration (grants and scopes), work run when the test says so.
class App : public test_support::FakeApp {
public:
    App() : context_(vbd::generate_context()) {}
    const shell::Context& context() const override { return context_; }

    // Sends one operation ("<facility>.<operation>") and keeps its answer.
    std::shared_ptr<Pending> send(shell::Facility& facility, const std::string& command, json payload,
                                  std::string window = "login") {
        auto pending = std::make_shared<Pending>();
        shell::InvokeRequest req;
        req.command = command;
        req.payload = std::move(payload);
        req.window_label = std::move(window);
        req.page_generation = page_generation;
        req.app = this;
        req.responder = std::make_shared<shell::Responder>(
            command, [pending](bool ok, std::string text) { pending->deliver(ok, std::move(text)); });
        const std::string operation = command.substr(command.find('.') + 1);
        if (!facility.handle(operation, req)) req.responder->reject("(operation not handled)");
        return pending;
    }

    // Sends, runs the spawned work, and answers.
    Answer call(shell::Facility& facility, const std::string& command, json payload = json::object()) {
        auto pending = send(facility, command, std::move(payload));
        run_tasks();
        return pending->wait();
    }

    // Which load of the page the requests come from.
    std::uint64_t page_generation = 0;

private:
    shell::Context context_;
};

// Spawned work runs at once on threads of its own.
class ThreadedApp : public App {
public:
    ~ThreadedApp() override { join(); }
    void spawn(std::function<void()> work) override { start(std::move(work)); }
    void spawn_blocking(std::function<void()> work) override { start(std::move(work)); }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

    Answer call(shell::Facility& facility, const std::string& command, json payload = json::object()) {
        return send(facility, command, std::move(payload))->wait();
    }

private:
    void start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
    }
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// The JSON value of a successful answer; fails the test otherwise.
inline json value_of(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? json::parse(answer.json) : json();
}

// The error text of a refused answer; fails the test when it succeeded.
inline std::string error_of(const Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.json;
    if (answer.ok) return {};
    return json::parse(answer.json).get<std::string>();
}

}  // namespace facility_test

#include <QApplication>

namespace facility_test {

// A widget application for the test's duration, on the offscreen platform,
// unless one exists already.
class QtApp {
public:
    QtApp() {
        if (QCoreApplication::instance() != nullptr) return;
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "vbd_unit_tests";
        static char* argv[] = {name, nullptr};
        owned_ = std::make_unique<QApplication>(argc, argv);
    }
    // Runs the event loop until `done` holds or the time is up.
    template <class Done>
    static bool spin_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

private:
    std::unique_ptr<QApplication> owned_;
};

}  // namespace facility_test
