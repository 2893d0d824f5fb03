#pragma once
// The update debouncer: content changes per path, released 5 s after the last one.

#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/events/file_system_event.h"

namespace vbd::cbfs_bridge::events {

using UpdateSender = Sender<FileSystemEvent>;

// Starts the thread in `worker`; it ends when stopped or when every sender is gone.
UpdateSender spawn_update_debouncer(WorkerThread& worker);

}  // namespace vbd::cbfs_bridge::events
