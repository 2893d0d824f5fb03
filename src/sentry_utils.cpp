#include "src/sentry_utils.h"

#include <cstdio>
#include <cstdlib>

namespace vbd::sentry_utils {

// No reporter yet: reporting is off.
void start_error_reporter(const ReporterOptions&) {}

void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace vbd::sentry_utils
