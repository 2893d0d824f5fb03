/*
 * Reads the server address from the registry and accepts it only as a normalised https URL. The
 * HKLM value must exist and be valid, or the caller gets the error. The HKCU value is looked at
 * only when HKLM names the internal transfer server, and trouble with it falls back to HKLM.
 */
#include "src/config/base_url.h"

#include "shell/log.h"
#include "src/config/mod.h"
#include "src/config/url.h"
#include "src/support/text.h"

#include <fmt/format.h>

#ifndef VBD_INTERNAL_TRANSFER_SERVER_URL
// Used unless the build defines its own. It is compared as it stands with validated text, so it
// must be in normalised form without a trailing slash.
#define VBD_INTERNAL_TRANSFER_SERVER_URL "https://transfer.tavex.internal"
#endif

namespace vbd::config {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::config::base_url";

}  // namespace

std::string_view internal_transfer_server_url() { return VBD_INTERNAL_TRANSFER_SERVER_URL; }

shell::Result<std::string> validate_base_url(const std::string& text) {
    const std::string_view trimmed = support::text::trim_white_space(text);
    if (trimmed.empty()) return shell::Err(std::string("URL cannot be empty"));
    auto parsed = url::parse(trimmed);
    if (!parsed.ok()) return shell::Err(fmt::format("Invalid URL: {}", parsed.error()));
    if (parsed->scheme != "https") return shell::Err(std::string("URL must start with https://"));
    // They would reach the stores and the logs, and every request URL is built
    // by appending to the base.
    if (parsed->has_credentials() || parsed->query || parsed->fragment)
        return shell::Err(std::string("URL must not contain credentials, a query or a fragment"));
    std::string href = parsed->href();
    if (!href.empty() && href.back() == '/') href.pop_back();
    return href;
}

shell::Result<std::string> resolve_base_url() {
    auto machine_key = open_product_registry_key();
    if (!machine_key.ok()) return shell::Err(machine_key.error());
    auto machine_value = read_registry_string(machine_key.value(), "ServerURL");
    if (!machine_value.ok()) return shell::Err(machine_value.error());
    auto machine_url = validate_base_url(machine_value.value());
    if (!machine_url.ok()) return machine_url;
    // For any other server the search ends here, so a user's own registry value cannot redirect
    // the program.
    if (machine_url.value() != internal_transfer_server_url()) return machine_url;

    auto user_key = open_product_user_registry_key();
    // A missing user key or value is normal and passes silently; only a value that is present but
    // invalid is logged.
    if (!user_key.ok()) return machine_url;
    auto user_value = read_registry_string(user_key.value(), "ServerURL");
    if (!user_value.ok()) return machine_url;
    auto user_url = validate_base_url(user_value.value());
    if (!user_url.ok()) {
        VBD_WARN(kTarget, "HKCU ServerURL override is invalid ({}), falling back to HKLM", user_url.error());
        return machine_url;
    }
    VBD_INFO(kTarget, "Base URL source: HKCU override (HKLM is internal transfer server)");
    return user_url;
}

}  // namespace vbd::config
