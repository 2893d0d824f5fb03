#pragma once
// Absolute URLs as the WHATWG URL Standard parses and serialises them: the
// subset the configuration validators need. There is no base URL, so a text
// without a scheme fails; hosts go through IDNA (UTS #46, nontransitional) with
// libidn2.

#include "shell/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vbd::config::url {

// Failure messages of `parse`.
inline constexpr const char* kRelativeUrlWithoutBase = "relative URL without a base";
inline constexpr const char* kEmptyHost = "empty host";
inline constexpr const char* kInvalidPort = "invalid port number";
inline constexpr const char* kInvalidIpv4Address = "invalid IPv4 address";
inline constexpr const char* kInvalidIpv6Address = "invalid IPv6 address";
inline constexpr const char* kInvalidDomainCharacter = "invalid domain character";
inline constexpr const char* kInvalidInternationalDomainName = "invalid international domain name";

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    // The serialised host ("[::1]" for IPv6); empty for an empty host, none
    // for a URL without one.
    std::optional<std::string> host;
    // None when absent or equal to the scheme's default port.
    std::optional<std::uint16_t> port;
    bool has_opaque_path = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    // A non-empty user name or password.
    bool has_credentials() const;
    std::string pathname() const;
    std::string href() const;
};

// Parses an absolute URL; the error is one of the messages above.
shell::Result<Url> parse(std::string_view input);

// The default port of a special scheme, none for others (and for "file").
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vbd::config::url
