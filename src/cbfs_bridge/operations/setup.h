#pragma once
// Kit-level steps of the synchronisation root and the kit's Log and Error handlers.

#include "kit/cbsync.h"
#include "src/bridge_error.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vbd::cbfs_bridge::operations {

inline constexpr const char* kSyncRootLabel = "Vaultbays Drive";

// A kit failure as a BridgeError of kind CbfsSync.
BridgeError kit_error(const kit::Error& error);

BridgeResult<std::unique_ptr<kit::CBSync>> init_cbfs_sync();
BridgeStatus configure_cbfs_sync(kit::CBSync& cbfs, const std::string& icon_path);
BridgeStatus activate_cbfs_sync(kit::CBSync& cbfs);
BridgeStatus deactivate_cbfs_sync(kit::CBSync& cbfs);
BridgeStatus start_cbfs_sync(kit::CBSync& cbfs, const std::string& icon_path);
BridgeStatus start_cbfs_sync_without_install(kit::CBSync& cbfs, const std::string& icon_path);
// What an uninstall kept of the files the server does not have.
struct UnsyncedRecovery {
    std::size_t moved = 0;
    std::string folder;  // the recovery folder; empty when nothing was moved
};
// Items the kit does not hold as in sync are moved to a recovery folder beside
// the root before what is left is removed; `recovered` says what was moved.
BridgeStatus reset_and_uninstall_cbfs_sync(kit::CBSync& cbfs, UnsyncedRecovery* recovered = nullptr);
// What keeping a data room's unsynced items left: where they went and which stayed.
struct KeptUnsynced {
    UnsyncedRecovery recovery;
    std::vector<std::string> failed;  // root-relative, as given; still in place
};
// Moves the listed root-relative items (parents first) out of the live
// synchronisation root into a new recovery folder beside it, keeping their
// relative paths: each file's bytes are copied through the mount and its source
// removed only once the copy is complete and closed; links are never followed;
// listed folders are removed once emptied. An item that could not be moved stays.
KeptUnsynced keep_unsynced_items(const std::string& root, const std::vector<std::string>& items);
// The root-relative paths of what the kit holds as not in sync, parents first.
BridgeResult<std::vector<std::string>> unsynced_items_of(kit::CBSync& cbfs);
// The recovery folder for `root`: "<root> (unsynced files)", or the first free
// "<root> (unsynced files N)" from 2 on.
std::filesystem::path recovery_folder_for(const std::filesystem::path& root, int number);

void on_cbfs_log(kit::LogEvent& event);
void on_cbfs_error(kit::ErrorEvent& event);

using KitFactory = std::function<kit::Result<std::unique_ptr<kit::CBSync>>()>;
namespace testing {
// Unit tests: kit objects come from `factory` (null restores the real kit).
void set_kit_factory(KitFactory factory);
}  // namespace testing

}  // namespace vbd::cbfs_bridge::operations
