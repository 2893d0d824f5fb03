#pragma once
// The page's operating-system information facility.

#include "shell/facility.h"

#include <optional>
#include <string>
#include <string_view>

namespace shell {

class OsInfoFacility : public Facility {
public:
    std::string name() const override { return "os"; }
    bool handle(std::string_view operation, InvokeRequest& request) override;
};

namespace os_info {

// The processor architecture the program was built for ("x86_64", "aarch64", ...).
std::string arch();
// The kernel release, as uname reports it.
std::string version();
// A POSIX locale name ("de_DE.UTF-8", "fr_CA@euro") as a BCP-47 tag ("de-DE",
// "fr-CA"); none for "C", "POSIX" and what is not a locale name.
std::optional<std::string> bcp47(std::string_view posix_locale);
// The locale of messages: the first set of LC_ALL, LC_MESSAGES and LANG.
std::optional<std::string> locale();

}  // namespace os_info
}  // namespace shell
