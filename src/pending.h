#pragma once
// Errors for entry points whose implementation has not landed yet. They answer
// an error that says so, never a success.

#include "src/bridge_error.h"

#include <fmt/format.h>

#include <string>

namespace vbd::pending {

inline BridgeError unavailable(const char* name) {
    return BridgeError::operation(fmt::format("{} is not available yet", name));
}

inline std::string unavailable_text(const char* name) { return fmt::format("{} is not available yet", name); }

}  // namespace vbd::pending
