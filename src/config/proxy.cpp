/*
 * Takes the proxy address an administrator has put in the registry and passes it on only when it
 * is usable. load_proxy_config asks read_proxy_url, which reads the raw value and has
 * validate_proxy_url judge it. A value that is refused is treated as if none were set, so callers
 * handle a single "no proxy" case.
 */
#include "src/config/proxy.h"

#include "shell/log.h"
#include "src/config/mod.h"
#include "src/config/url.h"
#include "src/support/text.h"

#include <fmt/format.h>

namespace vbd::config {

shell::Result<std::string> validate_proxy_url(const std::string& text) {
    const std::string_view trimmed = support::text::trim_white_space(text);
    if (trimmed.empty()) return shell::Err(std::string("Proxy URL cannot be empty"));
    auto parsed = url::parse(trimmed);
    if (!parsed.ok()) return shell::Err(fmt::format("Invalid proxy URL: {}", parsed.error()));
    // An address without a scheme can end here: "proxy.example:8080" parses with the scheme
    // "proxy.example".
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return shell::Err(fmt::format("Unsupported proxy scheme '{}': only http and https are supported", parsed->scheme));
    if (!parsed->host || parsed->host->empty()) return shell::Err(std::string("Proxy URL must contain a host"));
    // The parser has dropped a default port written out.
    if (parsed->port == 0) return shell::Err(std::string("Proxy URL port 0 is not a usable port"));
    if (parsed->has_credentials())
        return shell::Err(std::string("Proxy URL must not contain credentials; use the proxy environment variables "
                                      "for a proxy that requires authentication"));
    // Returns the text as written, not the parser's form, so a written ":80" survives.
    return std::string(trimmed);
}

std::optional<std::string> read_proxy_url() {
    auto key = open_product_registry_key();
    if (!key.ok()) return std::nullopt;
    auto value = read_registry_string(key.value(), "ProxyURL");
    // A blank value counts as not set. Without this test it would fail validation and log a
    // warning.
    if (!value.ok() || support::text::trim_white_space(value.value()).empty()) return std::nullopt;
    auto proxy = validate_proxy_url(value.value());
    if (!proxy.ok()) {
        VBD_WARN("vaultbays_drive_lib::config::proxy",
                 "HKLM ProxyURL is not a usable proxy address ({}); falling back to platform proxy detection",
                 proxy.error());
        return std::nullopt;
    }
    return proxy.value();
}

std::optional<std::string> load_proxy_config() {
    auto proxy = read_proxy_url();
    if (!proxy) return std::nullopt;
    VBD_INFO("vaultbays_drive_lib::config",
             "Proxy: {} -> {}. All Drive traffic uses it, with no per-host exceptions.",
             "administrator override (HKLM)", *proxy);
    return proxy;
}

}  // namespace vbd::config
