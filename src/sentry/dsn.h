#pragma once
// The endpoint of the error-tracking service:
// {scheme}://{public key}[:{secret}]@{host}[:{port}][/{prefix}]/{project id}

#include "shell/result.h"

#include <string>
#include <string_view>

namespace vbd::sentry {

struct Dsn {
    std::string scheme;      // "http" or "https"
    std::string public_key;
    std::string host;        // as written, with brackets for IPv6
    std::string port;        // empty: the scheme's default
    std::string path_prefix; // "" or "/prefix"
    std::string project_id;  // decimal digits

    // {scheme}://{host}[:{port}]{prefix}/api/{project id}/envelope/
    std::string envelope_url() const;
    // The DSN without its secret part, as written into envelope headers.
    std::string public_text() const;
};

// Answers the DSN or why the text is not one (the text itself is never echoed).
shell::Result<Dsn> parse_dsn(std::string_view text);

}  // namespace vbd::sentry
