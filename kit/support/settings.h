#pragma once
// The settings that Config accepts, shared by both kits.

#include "kit/cbsync.h"
#include "kit/support/names.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kit::support {

struct SettingValues {
    bool update_icon_on_retrieve_errors = false;
    bool update_icon_on_update_errors = false;
    bool reset_pinned_files = false;
    bool exclude_temporary_files = false;
    std::string excluded_files;
    int log_level = 2;
    // How long a task with waiting requests may go without a call on it.
    std::chrono::milliseconds task_timeout{60000};
    // Keep item state in the SQLite database even where extended attributes work.
    bool force_metadata_database = false;
};

class Settings {
public:
    // Read-only values (BuildInfo, StatPendingTasks): answers the value for a
    // name it knows, nothing otherwise.
    using ReadOnly = std::function<std::optional<std::string>(std::string_view name)>;

    // "Name=Value" sets and answers ""; "Name" answers the current value.
    Result<std::string> handle(std::string_view setting, const ReadOnly& read_only);

    SettingValues values() const;
    Exclusions exclusions() const;

private:
    mutable std::mutex mutex_;
    SettingValues values_;
};

}  // namespace kit::support
