#pragma once
// The operating system's text for an error number, as the program reports it.

#include <string>

namespace platform {

// "No such file or directory (os error 2)".
std::string system_error_text(int error);

}  // namespace platform
