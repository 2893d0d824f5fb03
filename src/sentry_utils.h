#pragma once
// Error reporting to the error-tracking service: the reporter of the run, the
// fatal-error hook, bridge errors and the transactions of file transfers.

#include "src/bridge_error.h"
#include "src/sentry/transaction.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vbd::sentry_utils {

inline constexpr auto kShutdownTimeout = std::chrono::milliseconds(2000);
// The environment variable that holds the endpoint; it overrides the build's.
inline constexpr const char* kDsnVariable = "VAULTBAYS_DRIVE_SENTRY_DSN";
inline constexpr int kFatalExitCode = 101;

struct ReporterOptions {
    std::string release;
    std::string environment;
    std::optional<std::string> proxy;
    // The endpoint; none reads the setting (`configured_dsn`).
    std::optional<std::string> dsn = std::nullopt;
};

// The endpoint setting: the environment variable when it is set (an empty value
// turns reporting off), else the build's VBD_SENTRY_DSN (empty by default).
std::string configured_dsn();

// Starts the reporter with its release-health session (off when the endpoint
// is empty) and installs the fatal-error hook for uncaught exceptions. An
// endpoint that is not a valid DSN is a fatal stop. A reporter already
// running is shut down first.
void start_error_reporter(const ReporterOptions& options);
// Ends the session as exited and sends what is queued, waiting at most the
// shutdown timeout. Runs by itself when the process exits normally.
void shutdown_error_reporter();
bool flush_error_reporter(std::chrono::milliseconds timeout = kShutdownTimeout);
// Reports lost since start: the queue was full or the service asked to wait.
std::uint64_t dropped_reports();

struct FatalErrorInfo {
    std::string message;  // empty: a fixed placeholder is reported
};

// The fatal-error hook: one line on standard error and in the log, then a
// fatal event sent within the shutdown timeout. Returns; the caller ends the process.
void report_fatal_error(const FatalErrorInfo& info);
// A fatal stop: reports through the hook, then ends the process with code 101.
[[noreturn]] void fatal(const std::string& message);

// The before-send hook: the same event without its server name.
nlohmann::json scrub_server_name(nlohmann::json event);

// Sends the error with its kind and operation as tags of this event only.
void report_bridge_error(const BridgeError& error, std::string_view operation);

// ---- transactions of file transfers ---------------------------------------

struct TransferMeasures {
    std::int64_t duration_ms;
    double speed_bpms;  // bytes per millisecond
    double speed_mbps;  // MiB per second
};

// None when the size or the duration in whole milliseconds is zero.
std::optional<TransferMeasures> transfer_measures(std::uint64_t size, std::chrono::steady_clock::duration elapsed);

// Open transfer transactions keyed by task id text, at most one per task.
class TransferTransactions {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit TransferTransactions(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The process-wide map, made on first use.
    static TransferTransactions& global();

    // "File Upload"/"file_upload", resp. "File Download"/"file_download", with
    // data "file_size". An entry already kept for the task is dropped unsent.
    sentry::Transaction start_upload(const std::string& task_id, std::uint64_t size);
    sentry::Transaction start_download(const std::string& task_id, std::uint64_t size);
    // A second handle to the task's open transaction.
    std::optional<sentry::Transaction> lookup(const std::string& task_id) const;
    // Takes the task's entry out, records duration and speeds and sends it.
    void finish(const std::string& task_id);

private:
    struct Entry {
        sentry::Transaction transaction;
        std::string name;
        std::uint64_t size;
        std::chrono::steady_clock::time_point started;
    };
    sentry::Transaction start(const std::string& task_id, std::uint64_t size, const char* name, const char* op);

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

sentry::Transaction start_upload_transaction(const std::string& task_id, std::uint64_t size);
sentry::Transaction start_download_transaction(const std::string& task_id, std::uint64_t size);
std::optional<sentry::Transaction> upload_speed_closure(const std::string& task_id);
void finish_transfer_transaction(const std::string& task_id);

}  // namespace vbd::sentry_utils
