/*
 * Puts the server address and the proxy, as text, into two shared stores, `baseUrl` and `proxy`.
 * Both public functions go through write_text, which finds the store facility, opens the named
 * store, locks it, sets one key and commits, and which answers the first error on that way. A
 * missing value is still written, as empty text, so the key does not keep what it held before.
 */
#include "src/stores/base_url.h"

#include "shell/app_handle.h"
#include "shell/log.h"
#include "shell/store.h"

#include <fmt/format.h>

namespace vbd::stores {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::stores::base_url";

// Sets one key of a shared store to a text, holding the store's lock; answers
// the store facility's error text.
shell::Status<> write_text(shell::AppHandle& app, const char* store_id, const char* key, std::string text) {
    auto* facility = app.facility_as<shell::StoreFacility>("store");
    if (facility == nullptr) return shell::Err(std::string("the store facility is not registered"));
    auto store = facility->store(store_id);
    if (!store.ok()) return shell::Err(store.error());
    // The guard lives until the return, so setting the key and committing it happen under one hold
    // of the lock.
    auto guard = (*store)->lock();
    guard.set(key, std::move(text));
    return guard.commit();
}

}  // namespace

shell::Status<> write_base_url_to_store(shell::AppHandle& app, const std::optional<std::string>& base_url) {
    if (auto written = write_text(app, "baseUrl", "value", base_url.value_or("")); !written.ok())
        return shell::Err(fmt::format("Failed to access base URL store: {}", written.error()));
    if (base_url) VBD_INFO(kTarget, "Base URL written to shared store");
    else VBD_INFO(kTarget, "Base URL written to shared store as empty (unresolved)");
    return shell::ok();
}

shell::Status<> write_proxy_to_store(shell::AppHandle& app, const std::optional<std::string>& proxy) {
    if (auto written = write_text(app, "proxy", "url", proxy.value_or("")); !written.ok())
        return shell::Err(fmt::format("Failed to access proxy store: {}", written.error()));
    return shell::ok();
}

}  // namespace vbd::stores
