#pragma once
// The program's one kit object and the synchronisation root's life:
// initialize, start, deactivate, uninstall, dispose.

#include "kit/cbsync.h"
#include "src/bridge_error.h"
#include "src/cbfs_bridge/operations/setup.h"

#include <memory>
#include <string>
#include <vector>

namespace vbd::cbfs_bridge::operations {

class SyncLifecycle {
public:
    virtual ~SyncLifecycle() = default;
    virtual BridgeStatus initialize() = 0;
    virtual BridgeStatus start(const std::string& icon_path) = 0;
    virtual BridgeStatus start_without_install(const std::string& icon_path) = 0;
    virtual BridgeStatus uninstall() = 0;
    virtual BridgeStatus deactivate() = 0;
    virtual BridgeStatus dispose() = 0;
};

class CbfsSyncManager final : public SyncLifecycle {
public:
    CbfsSyncManager() = default;
    CbfsSyncManager(const CbfsSyncManager&) = delete;
    CbfsSyncManager& operator=(const CbfsSyncManager&) = delete;
    CbfsSyncManager(CbfsSyncManager&&) noexcept = default;
    CbfsSyncManager& operator=(CbfsSyncManager&&) noexcept = default;
    // The drop clean-up: dispose.
    ~CbfsSyncManager() override;

    BridgeStatus initialize() override;
    BridgeStatus start(const std::string& icon_path) override;
    BridgeStatus start_without_install(const std::string& icon_path) override;
    BridgeStatus uninstall() override;
    BridgeStatus deactivate() override;
    BridgeStatus dispose() override;

    // The kit object, or Operation "Can't get CBFS instance".
    BridgeResult<kit::CBSync*> get_cbfs_instance();
    bool is_initialized() const { return initialized_; }
    bool is_running() const { return running_; }
    bool has_kit() const { return kit_ != nullptr; }
    // What the last successful uninstall kept of the unsynced files.
    const UnsyncedRecovery& last_recovery() const { return recovery_; }

private:
    BridgeStatus start_sync_manager(const std::string& icon_path, bool install);

    std::unique_ptr<kit::CBSync> kit_;
    bool initialized_ = false;
    bool running_ = false;
    UnsyncedRecovery recovery_;
};

BridgeStatus ensure_initialized_then_start(SyncLifecycle& manager, const std::string& icon_path);
BridgeStatus ensure_initialized_then_start_without_install(SyncLifecycle& manager, const std::string& icon_path);
// For `--uninstall`: removes every candidate root; always succeeds.
BridgeStatus uninstall_all_sync_roots();
// `uninstall_all_sync_roots` over the given candidates, reading the mount table from `mountinfo_path`.
BridgeStatus uninstall_sync_roots(const std::vector<std::string>& candidates, const std::string& mountinfo_path);
BridgeError report_sync_error(BridgeError error, const char* operation);

}  // namespace vbd::cbfs_bridge::operations
