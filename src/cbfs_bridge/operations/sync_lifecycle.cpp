/*
 * Moves one kit object through create, start, deactivate, uninstall and dispose, with `kit_`,
 * `initialized_` and `running_` deciding which step is accepted. A start needs a prior
 * `initialize`, and the `ensure_initialized_then` helpers supply it when a start reports that it
 * is missing. Uninstalling can also begin from an uninitialized manager, which then sets itself up
 * for the default root. The sweep over legacy roots works apart from such a manager: each folder
 * that passes the mount, link and registration checks gets a short-lived manager of its own.
 */
#include "src/cbfs_bridge/operations/sync_lifecycle.h"

#include "shell/log.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "kit/registration.h"
#include "src/config/mod.h"
#include "src/logging_plugin.h"
#include "src/sentry_utils.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vbd::cbfs_bridge::operations {

namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::sync_lifecycle";

shell::Err<BridgeError> fail(BridgeError error) { return shell::Err<BridgeError>{std::move(error)}; }

// For errors that first arise in the manager: they are reported once under the operation name and
// then returned. Results that already come as a `BridgeStatus` from `initialize` or
// `deactivate_cbfs_sync` are passed on without a second report here.
shell::Err<BridgeError> reported(BridgeError error, const char* operation) {
    return fail(report_sync_error(std::move(error), operation));
}

// Logs the kit failure of the uninstall bootstrap and passes it on.
BridgeError install_for_uninstall(const kit::Error& error) {
    VBD_ERROR(kTarget, "Failed to install sync for uninstall: {}", error.message);
    return kit_error(error);
}

// A mount point of /proc/<pid>/mountinfo with its octal escapes (\040 for a space) decoded.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The first digit stops at 3 so that the value fits one byte: \040 gives 0*64 + 4*8 + 0 =
        // 32, a space, and \377 gives 255. A backslash without three such digits after it is
        // copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            // Skips the three digits; the loop's own increment passes the backslash.
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Works on the text alone, so a mounted folder is not touched and links are not resolved.
// "/a/b/../c/" becomes "/a/c", while "/" keeps its slash.
std::string normalized(const std::string& path) {
    std::string text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// True when the mount table lists a FUSE file system mounted at `path`.
bool is_fuse_mount_point(const std::string& mountinfo_path, const std::string& path) {
    std::ifstream in(mountinfo_path);
    if (!in) return false;
    const std::string wanted = normalized(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
        std::string field, fs_type;
        // The number of fields before the "-" separator varies from line to line, so the type is
        // found by searching for the separator rather than by position. A line without one leaves
        // `fs_type` empty and is skipped below.
        while (fields >> field)
            if (field == "-") {
                fields >> fs_type;
                break;
            }
        // The dot in the prefix matters: "fuse.sshfs" counts as a FUSE mount, but the control file
        // system "fusectl" does not.
        if (fs_type != "fuse" && fs_type.rfind("fuse.", 0) != 0 && fs_type != "fuseblk") continue;
        if (normalized(unescape_mount_field(mount_point)) == wanted) return true;
    }
    return false;
}

void uninstall_candidate(const std::string& candidate, const std::string& mountinfo_path) {
    // Checked before any access: another instance may be serving this folder.
    if (is_fuse_mount_point(mountinfo_path, candidate)) {
        VBD_WARN(kTarget, "Skipping sync root folder mounted by a running instance: {}",
                 logging_plugin::redact_path(candidate));
        return;
    }
    struct stat info {};
    // `lstat` looks at the link itself; `stat` would describe its target and the link would go
    // unnoticed.
    if (::lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        VBD_WARN(kTarget, "Skipping sync root folder that is a symbolic link: {}", logging_plugin::redact_path(candidate));
        return;
    }

    // Only a root this user's kit registered is taken apart: anything else is a
    // plain folder of that name whose content is not ours to remove.
    auto registered = kit::registration::find(candidate);
    // A failed lookup is treated like a missing registration, so the folder stays untouched in
    // both cases.
    if (!registered || !*registered) {
        VBD_WARN(kTarget, "Skipping sync root folder without a registration: {}", logging_plugin::redact_path(candidate));
        return;
    }

    // Initializing here makes `uninstall` below skip its bootstrap, which would otherwise point
    // the kit at the default root and install it. The path and label must therefore be set on the
    // instance first.
    CbfsSyncManager manager;
    if (!manager.initialize()) return;
    auto instance = manager.get_cbfs_instance();
    if (!instance) return;
    kit::CBSync& cbfs = *instance.value();
    if (!cbfs.SetSyncRootPath(candidate)) return;
    if (!cbfs.SetSyncRootLabel(kSyncRootLabel)) return;
    if (manager.uninstall() && manager.last_recovery().moved > 0) {
        std::printf("Moved %zu unsynced item(s) to: %s\n", manager.last_recovery().moved,
                    manager.last_recovery().folder.c_str());
        std::fflush(stdout);
    }
    (void)manager.dispose();
}

}  // namespace

CbfsSyncManager::~CbfsSyncManager() {
    auto disposed = dispose();
    if (disposed)
        VBD_INFO(kTarget, "CbfsSyncManager Drop cleanup completed");
    else
        VBD_ERROR(kTarget, "Error during CbfsSyncManager drop cleanup: {}", bridge_error_text(disposed.error()));
}

BridgeStatus CbfsSyncManager::initialize() {
    VBD_DEBUG(kTarget, "Initializing CbfsSyncManager");
    if (initialized_) return reported(BridgeError::operation("CbfsSyncManager already initialized"), "sync.initialize");
    // `uninstall` clears `initialized_` but keeps the kit object, so one can still be held here.
    // Moving it out and resetting it destroys the old object before the new one is created.
    if (auto leftover = std::move(kit_)) {
        VBD_DEBUG(kTarget, "Disposing leftover CBFS instance from previous uninstall");
        leftover.reset();
    }
    kit_.reset();
    running_ = false;
    auto created = init_cbfs_sync();
    if (!created) return reported(created.error(), "sync.initialize");
    kit_ = std::move(created).value();
    // Set only once the object exists, so a failed creation leaves the manager uninitialized and
    // the call can be repeated.
    initialized_ = true;
    VBD_INFO(kTarget, "CbfsSyncManager initialized successfully");
    return shell::Unit{};
}

BridgeStatus CbfsSyncManager::start(const std::string& icon_path) { return start_sync_manager(icon_path, true); }

BridgeStatus CbfsSyncManager::start_without_install(const std::string& icon_path) {
    return start_sync_manager(icon_path, false);
}

// The initialization check comes first because its NotInitialized kind is what
// `ensure_initialized_then` reacts to. Starting twice is an error, unlike deactivating twice.
BridgeStatus CbfsSyncManager::start_sync_manager(const std::string& icon_path, bool install) {
    const char* operation = install ? "sync.start" : "sync.start_without_install";
    VBD_DEBUG(kTarget, "Starting CbfsSyncManager (with installation: {})", install ? "true" : "false");
    if (!initialized_)
        return reported(BridgeError::not_initialized("CbfsSyncManager can not be started if not initialized"),
                        operation);
    if (running_) return reported(BridgeError::operation("CbfsSyncManager already running"), operation);
    if (!kit_) return reported(BridgeError::operation("CBFS instance not available"), operation);
    auto started = install ? start_cbfs_sync(*kit_, icon_path) : start_cbfs_sync_without_install(*kit_, icon_path);
    if (!started) return reported(started.error(), operation);
    running_ = true;
    VBD_INFO(kTarget, "CbfsSyncManager started successfully");
    return shell::Unit{};
}

// An initialized manager removes the root already configured on its kit object. Otherwise the
// bootstrap creates the object, then sets path and label before `Install`, so that the
// installation applies to the default root.
BridgeStatus CbfsSyncManager::uninstall() {
    VBD_DEBUG(kTarget, "Uninstalling CbfsSyncManager");
    if (!initialized_) {
        VBD_INFO(kTarget, "CbfsSyncManager not initialized, bootstrapping for uninstall");
        if (auto initialized = initialize(); !initialized) return initialized;
        if (!kit_) return fail(BridgeError::operation("Can't get CBFS instance"));
        if (auto set = kit_->SetSyncRootPath(config::default_sync_root_path().string()); !set) {
            VBD_ERROR(kTarget, "Failed to set sync root path for uninstall: {}", set.error().message);
            return fail(kit_error(set.error()));
        }
        if (auto set = kit_->SetSyncRootLabel(kSyncRootLabel); !set) {
            VBD_ERROR(kTarget, "Failed to set sync root label for uninstall: {}", set.error().message);
            return fail(kit_error(set.error()));
        }
        if (auto installed = kit_->Install(); !installed) return fail(install_for_uninstall(installed.error()));
    }
    if (!kit_) return fail(BridgeError::operation("CBFS instance not available"));
    UnsyncedRecovery recovered;
    if (auto removed = reset_and_uninstall_cbfs_sync(*kit_, &recovered); !removed) return removed;
    // Stored only after a successful removal. The kit object stays in `kit_` until the next
    // `initialize` or `dispose`.
    recovery_ = recovered;
    initialized_ = false;
    running_ = false;
    VBD_INFO(kTarget, "CbfsSyncManager uninstalled successfully");
    return shell::Unit{};
}

// Leaves `initialized_` and the kit object in place, so a start may follow directly. If the kit
// step fails, `running_` stays true and the call can be repeated.
BridgeStatus CbfsSyncManager::deactivate() {
    VBD_DEBUG(kTarget, "Deactivating CbfsSyncManager");
    if (!running_) {
        VBD_INFO(kTarget, "CbfsSyncManager already deactivated, nothing to do");
        return shell::Unit{};
    }
    if (!kit_) return reported(BridgeError::operation("CBFS instance not available"), "sync.deactivate");
    if (auto deactivated = deactivate_cbfs_sync(*kit_); !deactivated) return deactivated;
    running_ = false;
    VBD_INFO(kTarget, "CbfsSyncManager deactivated successfully");
    return shell::Unit{};
}

// Can be called in any state, also repeatedly. It calls neither `deactivate` nor `uninstall`; it
// drops the object and clears both flags.
BridgeStatus CbfsSyncManager::dispose() {
    if (auto instance = std::move(kit_)) {
        VBD_DEBUG(kTarget, "Disposing CBFS instance");
        instance.reset();
    } else {
        VBD_DEBUG(kTarget, "No CBFS instance to dispose");
    }
    kit_.reset();
    initialized_ = false;
    running_ = false;
    VBD_INFO(kTarget, "CbfsSyncManager disposed successfully");
    return shell::Unit{};
}

// The pointer is borrowed: it dangles after `dispose`, after an `initialize` that replaces the
// object, or once the manager is gone.
BridgeResult<kit::CBSync*> CbfsSyncManager::get_cbfs_instance() {
    if (!kit_) return fail(BridgeError::operation("Can't get CBFS instance"));
    return kit_.get();
}

namespace {

// Runs `start` at most twice. A fresh manager fails the first time with NotInitialized, is
// initialized, and starts on the second try; any other error, such as already running, is returned
// unchanged.
template <class Start>
BridgeStatus ensure_initialized_then(SyncLifecycle& manager, Start start) {
    auto started = start();
    if (started || started.error().kind != BridgeError::Kind::NotInitialized) return started;
    if (auto initialized = manager.initialize(); !initialized) return initialized;
    return start();
}

}  // namespace

BridgeStatus ensure_initialized_then_start(SyncLifecycle& manager, const std::string& icon_path) {
    return ensure_initialized_then(manager, [&] { return manager.start(icon_path); });
}

BridgeStatus ensure_initialized_then_start_without_install(SyncLifecycle& manager, const std::string& icon_path) {
    return ensure_initialized_then(manager, [&] { return manager.start_without_install(icon_path); });
}

BridgeStatus uninstall_all_sync_roots() {
    return uninstall_sync_roots(config::legacy_sync_root_paths(), "/proc/self/mountinfo");
}

BridgeError report_sync_error(BridgeError error, const char* operation) {
    sentry_utils::report_bridge_error(error, operation);
    return error;
}

// Candidates are handled one after another, and one that is skipped does not stop the rest.
// Success means that a kit object could be created and every candidate was visited, not that each
// was removed.
BridgeStatus uninstall_sync_roots(const std::vector<std::string>& candidates, const std::string& mountinfo_path) {
    // One kit object first: without a loadable kit nothing could be uninstalled,
    // and that must not be answered as success.
    {
        // The probe is destroyed at the end of this block, before any candidate creates its own
        // kit object.
        auto probe = init_cbfs_sync();
        if (!probe) return fail(probe.error());
    }
    for (const auto& candidate : candidates) {
        std::printf("Uninstalling sync for root folder: %s\n", candidate.c_str());
        std::fflush(stdout);
        uninstall_candidate(candidate, mountinfo_path);
    }
    return shell::Unit{};
}

}  // namespace vbd::cbfs_bridge::operations
