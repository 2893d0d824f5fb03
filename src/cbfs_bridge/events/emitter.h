#pragma once
// Events from the bridge to the page, through the process-wide event handle
// that the first start of the synchronisation sets.

#include "src/bridge_error.h"

namespace shell {
class AppHandle;
}

namespace vbd::cbfs_bridge::events {

// Sets the event handle; only the first call counts. Answers whether it was this call.
bool init_cbfs_events(shell::AppHandle& app);
// The handle, or none before the first start.
shell::AppHandle* event_handle();

// `navigate` with the route "/dataroomselection".
BridgeStatus emit_navigate_to_dataroom_selection();
// `sync_listener` with the action "triggerImmediateSync".
BridgeStatus emit_trigger_immediate_sync();

}  // namespace vbd::cbfs_bridge::events
