#pragma once
// A running reporter that sends to a fake ingest on loopback, and captured log records.

#include "sentry/fake_ingest.h"
#include "shell/log.h"
#include "src/sentry_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sentry_test {

inline constexpr const char* kRelease = "VaultbaysDrive@1.2.0";

struct LoggedRecord {
    shell::log::Level level;
    std::string target;
    std::string message;
};

// Sets or clears an environment variable for the life of the guard.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

class ReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::log::set_sink([this](const shell::log::Record& r) {
            std::lock_guard lock(log_mutex_);
            logged_.push_back({r.level, std::string(r.target), std::string(r.message)});
        });
    }
    void TearDown() override {
        vbd::sentry_utils::shutdown_error_reporter();
        shell::log::set_sink(nullptr);
    }

    void start(std::optional<std::string> dsn, std::optional<std::string> proxy = std::nullopt) {
        vbd::sentry_utils::start_error_reporter({kRelease, "production", std::move(proxy), std::move(dsn)});
    }
    void start() { start(ingest_.dsn()); }

    std::vector<LoggedRecord> logged() {
        std::lock_guard lock(log_mutex_);
        return logged_;
    }

    NoProxyEnvironment no_proxy_;
    FakeIngest ingest_;

private:
    std::mutex log_mutex_;
    std::vector<LoggedRecord> logged_;
};

}  // namespace sentry_test
