#pragma once
// The logging facility ("log") and the redaction of paths and names in log
// lines.
//
// Every accepted record becomes one line "[time] LEVEL [source] message\n",
// written to standard output and to `logs.log` in the log folder
// (<local app data>/Tavex/Vaultbays Drive/Logs). The file rotates at 20 MiB,
// keeping two dated files named "logs_<UTC %Y-%m-%d_%H-%M-%S>.log".
//
// The page's operation "log.log" takes one record as a JSON object:
//   level     number, required: 1 error, 2 warn, 3 info, 4 debug, 5 trace
//   message   string, required
//   location  string, optional: the caller location the page computed,
//             "<function>@<script address>:<line>:<column>", or "console" (or
//             text starting with it) for forwarded console output. The
//             record's target is "webview:<location>"; absent, null or ""
//             gives the bare target "webview".
//   file      string, optional: the source file of the call
//   line      number >= 0, optional
// It answers null, also when the record is filtered out. Control characters
// in the page's texts are written escaped (\n, \r, \t, \u00XX), so a record
// always stays one line.

#include "shell/facility.h"
#include "shell/log.h"
#include "shell/result.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vbd::logging_plugin {

inline constexpr std::uint64_t kMaxLogFileBytes = 20'971'520;

struct LoggingOptions {
    // DEBUG when none is given.
    std::optional<shell::log::Level> level;
    // The log folder; none: composed from the local application-data folder.
    std::optional<std::filesystem::path> log_dir;
    std::uint64_t max_file_bytes = kMaxLogFileBytes;
    // Where the standard-output copy of each line goes.
    std::FILE* console = stdout;
    // The clock for page records and rotated file names; none: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // The hub the facility starts; none: the process's.
    shell::log::Hub* hub = nullptr;
};

class LoggingFacility : public shell::Facility {
public:
    explicit LoggingFacility(LoggingOptions options);
    ~LoggingFacility() override;

    std::string name() const override { return "log"; }
    shell::Status<> init(shell::Application& app) override { return start(); }
    bool handle(std::string_view operation, shell::InvokeRequest& request) override;

    // Opens the log folder and file and starts the hub's sink with this
    // facility's outputs; what `init` does.
    shell::Status<> start();
    // Filters one record and writes its line to both outputs; thread-safe.
    void write(const shell::log::Record& record);

    struct Outputs;

private:
    LoggingOptions options_;
    std::shared_ptr<Outputs> outputs_;
};

std::unique_ptr<shell::Facility> build_logging_plugin(std::optional<shell::log::Level> level = std::nullopt);

// <local app data>/Tavex/Vaultbays Drive/Logs; fails when neither
// $XDG_DATA_HOME nor $HOME gives a base.
shell::Result<std::filesystem::path> log_folder();

// "path#<FNV-1a 64, 16 hex digits>(depth=<parts>)" over the path with '\' read
// as '/' and '/' trimmed from both ends; "<empty>" when nothing remains.
// Bytes that are not UTF-8 count as U+FFFD.
std::string redact_path(const std::filesystem::path& path);
std::string redact_path_lossy(std::filesystem::path path);
// "name#<FNV-1a 64, 16 hex digits>" over the name's bytes as given; "<empty>"
// for an empty name. Bytes that are not UTF-8 count as U+FFFD.
std::string redact_name(std::string_view name);
std::string redact_name_slice(std::span<const std::uint8_t> name);

}  // namespace vbd::logging_plugin
