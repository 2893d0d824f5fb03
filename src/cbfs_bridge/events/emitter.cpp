#include "src/cbfs_bridge/events/emitter.h"

#include "shell/app_handle.h"

#include <atomic>

namespace vbd::cbfs_bridge::events {
namespace {

std::atomic<shell::AppHandle*> g_handle{nullptr};

BridgeStatus emit_through_handle(const char* event, const nlohmann::json& payload) {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return shell::Err(BridgeError::event("AppHandle not initialized for CBFS events"));
    if (auto sent = app->emit(event, payload); !sent.ok()) return shell::Err(BridgeError::event(sent.error()));
    return shell::Unit{};
}

}  // namespace

bool init_cbfs_events(shell::AppHandle& app) {
    shell::AppHandle* expected = nullptr;
    return g_handle.compare_exchange_strong(expected, &app);
}

shell::AppHandle* event_handle() { return g_handle.load(); }

BridgeStatus emit_navigate_to_dataroom_selection() { return emit_through_handle("navigate", "/dataroomselection"); }

BridgeStatus emit_trigger_immediate_sync() { return emit_through_handle("sync_listener", "triggerImmediateSync"); }

}  // namespace vbd::cbfs_bridge::events
