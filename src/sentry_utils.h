#pragma once
// Error reporting to the error-tracking service.

#include <optional>
#include <string>

namespace vbd::sentry_utils {

struct ReporterOptions {
    std::string release;
    std::string environment;
    std::optional<std::string> proxy;
};

// Starts the reporter (off when no endpoint is configured) and installs the
// fatal-error hook behind it.
void start_error_reporter(const ReporterOptions& options);

// Reports an unrecoverable failure, then ends the process with code 101.
[[noreturn]] void fatal(const std::string& message);

}  // namespace vbd::sentry_utils
