/*
 * Splits a DSN into its parts and joins them again into the upload address or the secret-free
 * text. Parsing runs left to right, each step narrowing the remaining text, and the first
 * violation ends it with a reason that doesn't quote the input. The writers do no checks and rely
 * on a Dsn that parse_dsn has accepted.
 */
#include "src/sentry/dsn.h"

#include <algorithm>
#include <cctype>

namespace vbd::sentry {
namespace {

// Empty text is refused, which also rejects a port left blank after its colon. The unsigned char
// matters because isdigit is undefined for negative values.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::string Dsn::envelope_url() const {
    std::string url = scheme + "://" + host;
    if (!port.empty()) url += ":" + port;
    return url + path_prefix + "/api/" + project_id + "/envelope/";
}

std::string Dsn::public_text() const {
    std::string text = scheme + "://" + public_key + "@" + host;
    if (!port.empty()) text += ":" + port;
    return text + path_prefix + "/" + project_id;
}

shell::Result<Dsn> parse_dsn(std::string_view text) {
    Dsn dsn;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return shell::Err(std::string("missing scheme"));
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "http" && dsn.scheme != "https") return shell::Err(std::string("scheme must be http or https"));
    std::string_view rest = text.substr(scheme_end + 3);
    if (rest.find_first_of("?#") != std::string_view::npos)
        return shell::Err(std::string("must not contain a query or a fragment"));

    // An '@' behind the first slash belongs to the path, so it doesn't mark a key.
    const auto at = rest.find('@');
    const auto first_slash = rest.find('/');
    if (at == std::string_view::npos || (first_slash != std::string_view::npos && at > first_slash))
        return shell::Err(std::string("missing public key"));
    std::string_view user = rest.substr(0, at);
    // Whatever follows a colon in the user part is the secret; it is dropped here and never
    // stored.
    dsn.public_key = std::string(user.substr(0, user.find(':')));
    if (dsn.public_key.empty()) return shell::Err(std::string("missing public key"));
    rest = rest.substr(at + 1);

    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return shell::Err(std::string("missing project id"));
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);

    // A bracketed IPv6 host contains colons itself, so the port is looked for only after ']'.
    // "[::1]:8080" gives host_end 5, host "[::1]" and port "8080".
    std::size_t host_end = authority.size();
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return shell::Err(std::string("invalid host"));
        host_end = close + 1;
        if (host_end < authority.size() && authority[host_end] != ':') return shell::Err(std::string("invalid host"));
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host_end = colon;
    }
    dsn.host = std::string(authority.substr(0, host_end));
    if (dsn.host.empty() || dsn.host == "[]") return shell::Err(std::string("missing host"));
    if (host_end < authority.size()) {
        dsn.port = std::string(authority.substr(host_end + 1));
        // The digit and length checks come before stoi, so it gets at most five digits and can
        // neither throw nor overflow.
        if (!all_digits(dsn.port) || dsn.port.size() > 5 || std::stoi(dsn.port) == 0 || std::stoi(dsn.port) > 65535)
            return shell::Err(std::string("invalid port"));
    }

    // One trailing slash is tolerated: "/base/42/" becomes "/base/42", giving project "42" and
    // prefix "/base". For "/42" the prefix is empty; a bare "/" leaves an empty project id, which
    // fails.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto last = path.rfind('/');
    dsn.project_id = std::string(path.substr(last + 1));
    if (!all_digits(dsn.project_id)) return shell::Err(std::string("project id must be numeric"));
    dsn.path_prefix = std::string(path.substr(0, last));
    return dsn;
}

}  // namespace vbd::sentry
