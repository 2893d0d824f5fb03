/*
 * Ties the process to the error-tracking client: it binds and closes the client, turns failures
 * into events and times file transfers. Reporting functions look up the bound client on each call
 * and skip the service when there is none, so start_error_reporter has to run before reports can
 * be sent. Fatal failures, whether from fatal() or an uncaught exception, meet in stop_process,
 * which reports once and ends the process. Transfers are kept by task id from start to finish, and
 * become transactions with size and speed.
 */
#include "src/sentry_utils.h"

#include "shell/log.h"
#include "src/sentry/client.h"
#include "src/sentry/dsn.h"
#include "src/sentry/protocol.h"

#include <curl/curl.h>
#include <cxxabi.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <typeinfo>

#ifndef VBD_SENTRY_DSN
#define VBD_SENTRY_DSN ""
#endif

namespace vbd::sentry_utils {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::sentry_utils";
// The exception type of every unrecoverable failure, and the value when the
// failure carries no text.
constexpr const char* kFatalType = "FatalError";
constexpr const char* kFatalPlaceholder = "unrecoverable failure without a message";

// The first flag picks the one thread that reports; the second, held per thread, tells a failure
// inside that report from one on another thread.
std::atomic<bool> g_fatal_started{false};
thread_local bool t_in_fatal = false;

// Control characters escaped, so that the failure stays on one line.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (byte < 0x20 && c != '\t')
            out += fmt::format("\\u{:04x}", byte);
        else
            out += c;
    }
    return out;
}

// Turns "St13runtime_error" into "std::runtime_error"; a name that cannot be decoded comes back as
// it is. The result is allocated with malloc, hence std::free as the deleter.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Meant for the terminate handler, where the exception still counts as current. Rethrowing it is
// the way to reach what(); an exception not derived from std::exception gives its type alone.
// Terminate can also be called with no exception, for example when a joinable std::thread is
// destroyed.
std::string uncaught_exception_message() {
    std::exception_ptr current = std::current_exception();
    if (!current) return "terminate called without an active exception";
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string type_name = type ? demangle(type->name()) : std::string("unknown");
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return fmt::format("uncaught exception of type {}: {}", type_name, e.what());
    } catch (...) {
        return fmt::format("uncaught exception of type {}", type_name);
    }
}

// Reports once for the whole process and ends it; a second failure on another
// thread waits for the first to end the process.
[[noreturn]] void stop_process(const std::string& message) {
    if (t_in_fatal) std::_Exit(kFatalExitCode);  // failed while reporting a failure
    t_in_fatal = true;
    // Sleeping forever keeps a second failing thread from ending the process while the first is
    // still sending its report.
    if (g_fatal_started.exchange(true))
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    try {
        report_fatal_error({message});
    } catch (...) {
    }
    // _Exit runs neither exit handlers nor static destructors and need not flush streams, so
    // buffered output is written here. It also means that shutdown_at_exit does not run on this
    // path.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
}

[[noreturn]] void on_terminate() { stop_process(uncaught_exception_message()); }

void shutdown_at_exit() { shutdown_error_reporter(); }

// Registers the exit handler once, however often the reporter is started again.
void initialise_process_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libcurl (and OpenSSL under it) registers its own exit handlers here;
        // ours, registered after, runs before them, so the last send can finish.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::atexit(shutdown_at_exit);
    });
}

// Shared shape of fatal and bridge events: a level and a list holding one exception.
nlohmann::json exception_event(std::string level, nlohmann::json exception) {
    nlohmann::json event = nlohmann::json::object();
    event["level"] = std::move(level);
    event["exception"] = {{"values", nlohmann::json::array({std::move(exception)})}};
    return event;
}

}  // namespace

std::string configured_dsn() {
    if (const char* value = std::getenv(kDsnVariable)) return value;
    return VBD_SENTRY_DSN;
}

void start_error_reporter(const ReporterOptions& options) {
    initialise_process_once();
    // Comes before the new endpoint is parsed, so an invalid one stops the process with no client
    // bound: the failure then reaches standard error and the log only.
    shutdown_error_reporter();
    const std::string dsn_text = options.dsn.value_or(configured_dsn());
    if (!dsn_text.empty()) {
        auto dsn = sentry::parse_dsn(dsn_text);
        if (!dsn.ok()) fatal(fmt::format("Invalid error-reporting endpoint (DSN): {}", dsn.error()));
        sentry::ClientOptions client_options;
        client_options.dsn = std::move(dsn).value();
        client_options.release = options.release;
        client_options.environment = options.environment;
        client_options.proxy = options.proxy;
        client_options.shutdown_timeout = kShutdownTimeout;
        client_options.before_send = scrub_server_name;
        auto client = std::make_shared<sentry::Client>(std::move(client_options));
        // Bound before the session starts. Transactions begun earlier had no client and stay
        // unsampled.
        sentry::bind_client(client);
        client->start_session();
    }
    // Installed with reporting off as well, so an uncaught exception still leaves its line and
    // exit code 101.
    std::set_terminate(on_terminate);
}

void shutdown_error_reporter() {
    // Unbinds first and closes after, so reports made during the close find no client. A repeated
    // call finds nothing to close, which lets the exit handler follow an explicit shutdown.
    if (auto client = sentry::bind_client(nullptr)) client->close();
}

bool flush_error_reporter(std::chrono::milliseconds timeout) {
    auto client = sentry::bound_client();
    // Without a client nothing can be pending, so the answer is true.
    return !client || client->flush(timeout);
}

std::uint64_t dropped_reports() {
    auto client = sentry::bound_client();
    return client ? client->dropped() : 0;
}

// Works in order of reliability: standard error, the log, then the network. An exception from
// logging is swallowed so that the event is still sent; one from the later steps reaches the
// caller, and stop_process catches it.
void report_fatal_error(const FatalErrorInfo& info) {
    const std::string message = info.message.empty() ? std::string(kFatalPlaceholder) : info.message;
    // The line comes first: it is the trace left when reporting is off or fails.
    const std::string line = fmt::format("Fatal error: {}\n", one_line(message));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    try {
        VBD_ERROR(kTarget, "Fatal error: {}", one_line(message));
    } catch (...) {
    }

    auto client = sentry::bound_client();
    if (!client) return;
    nlohmann::json exception = {{"type", kFatalType},
                                {"value", message},
                                {"mechanism", {{"type", "fatal_error"}, {"handled", false}}},
                                {"stacktrace", sentry::current_stacktrace(1)}};
    client->capture_event(exception_event("fatal", std::move(exception)));
    // Waits here because the caller is about to end the process, which would cut off the sending
    // thread.
    client->flush(kShutdownTimeout);
}

void fatal(const std::string& message) { stop_process(message); }

nlohmann::json scrub_server_name(nlohmann::json event) {
    // The check matters: erasing by key from a JSON value that is not an object throws.
    if (event.is_object()) event.erase("server_name");
    return event;
}

void report_bridge_error(const BridgeError& error, std::string_view operation) {
    auto client = sentry::bound_client();
    if (!client) return;
    const std::string type(bridge_error_type(error));
    const std::string text = bridge_error_text(error);
    nlohmann::json exception = {{"type", std::string(bridge_error_variant(error))}, {"value", text}};
    nlohmann::json event = exception_event("error", std::move(exception));
    // On this event only: a later report of the thread must not inherit them.
    event["tags"] = {{"error_type", type}, {"operation", std::string(operation)}};
    event["contexts"] = {{"bridge_error", {{"error_message", text}, {"error_type", type}}}};
    client->capture_event(std::move(event));
}

// ---- transactions of file transfers ---------------------------------------

std::optional<TransferMeasures> transfer_measures(std::uint64_t size, std::chrono::steady_clock::duration elapsed) {
    const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Milliseconds are cut to whole numbers, so 0.9 ms counts as 0 and gives no measures; this
    // also prevents a division by zero.
    if (size == 0 || duration_ms <= 0) return std::nullopt;
    const double bpms = static_cast<double>(size) / static_cast<double>(duration_ms);
    // 10485760 bytes in 2000 ms are 5242.88 bytes per millisecond, and times 1000 / 1048576 that
    // is 5 MiB per second.
    return TransferMeasures{duration_ms, bpms, bpms * 1000.0 / 1048576.0};
}

TransferTransactions::TransferTransactions(Clock clock) : clock_(std::move(clock)) {}

TransferTransactions& TransferTransactions::global() {
    // Never destroyed: kit threads may still finish transfers while the process exits.
    static auto* transactions = new TransferTransactions();
    return *transactions;
}

// The map and the caller get handles to the same transaction, so data set through either one is
// sent. The clock is read before the lock is taken.
sentry::Transaction TransferTransactions::start(const std::string& task_id, std::uint64_t size, const char* name,
                                                const char* op) {
    auto transaction = sentry::Transaction::start(name, op);
    transaction.set_data("file_size", size);
    Entry entry{transaction, name, size, clock_()};
    std::lock_guard lock(mutex_);
    // A second start for the same task replaces the entry and its start time; finish() then no
    // longer reaches the earlier transaction.
    entries_.insert_or_assign(task_id, std::move(entry));
    return transaction;
}

sentry::Transaction TransferTransactions::start_upload(const std::string& task_id, std::uint64_t size) {
    return start(task_id, size, "File Upload", "file_upload");
}

sentry::Transaction TransferTransactions::start_download(const std::string& task_id, std::uint64_t size) {
    return start(task_id, size, "File Download", "file_download");
}

std::optional<sentry::Transaction> TransferTransactions::lookup(const std::string& task_id) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(task_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.transaction;
}

// Taking the entry out under the lock makes a second or concurrent call for the task find nothing
// and return. Measuring and sending happen after the lock is released, so other transfers do not
// wait.
void TransferTransactions::finish(const std::string& task_id) {
    std::optional<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(task_id);
        if (it == entries_.end()) return;
        entry = std::move(it->second);
        entries_.erase(it);
    }
    // The stored name selects the key prefix, giving for example "file_upload.duration_ms". It
    // must match the names in start_upload and start_download, or the measures are left out.
    const char* op = entry->name == "File Download" ? "file_download"
                     : entry->name == "File Upload" ? "file_upload"
                                                    : nullptr;
    if (op) {
        if (auto measures = transfer_measures(entry->size, clock_() - entry->started)) {
            entry->transaction.set_data(fmt::format("{}.duration_ms", op), measures->duration_ms);
            VBD_DEBUG(kTarget, "calculated upload/download speeds - bpms: {}, mbps: {}", measures->speed_bpms,
                      measures->speed_mbps);
            entry->transaction.set_data(fmt::format("{}.speed_bpms", op), measures->speed_bpms);
            entry->transaction.set_data(fmt::format("{}.speed_mbps", op), measures->speed_mbps);
        }
    }
    // Runs without measures too: an empty or very short transfer is still reported, with its file
    // size alone.
    entry->transaction.finish();
}

sentry::Transaction start_upload_transaction(const std::string& task_id, std::uint64_t size) {
    return TransferTransactions::global().start_upload(task_id, size);
}

sentry::Transaction start_download_transaction(const std::string& task_id, std::uint64_t size) {
    return TransferTransactions::global().start_download(task_id, size);
}

// Hands out the open transaction and computes no speed; that happens in finish(). None for a task
// that is unknown or already finished.
std::optional<sentry::Transaction> upload_speed_closure(const std::string& task_id) {
    return TransferTransactions::global().lookup(task_id);
}

void finish_transfer_transaction(const std::string& task_id) { TransferTransactions::global().finish(task_id); }

}  // namespace vbd::sentry_utils
