#include "platform/system_error.h"

#include <fmt/format.h>

#include <system_error>

namespace platform {

// The category's message is strerror's text without its shared buffer.
std::string system_error_text(int error) {
    return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

}  // namespace platform
