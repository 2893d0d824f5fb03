#pragma once
// The list of registered synchronisation roots: one JSON file per root under
// ${XDG_DATA_HOME:-~/.local/share}/vaultbays-drive/sync-roots/, written atomically.
// Keys: "path", "label", "icon", "NamespaceCLSID" (made once, kept across
// re-installs), "installedAt" (UTC, ISO 8601, of the first install).

#include "kit/cbsync.h"

#include <optional>
#include <string>
#include <vector>

namespace kit::registration {

struct Entry {
    std::string path;
    std::string label;
    std::string icon;
    std::string namespace_clsid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::string installed_at;
    std::string file;             // the registration file's name inside the list folder
};

// ${XDG_DATA_HOME:-~/.local/share}/vaultbays-drive
std::string data_directory();
// .../vaultbays-drive/sync-roots
std::string list_directory();
// .../vaultbays-drive/kit: the kit's own state (one database per root).
std::string state_directory();

// Writes or rewrites the root's registration; answers it.
Result<Entry> install(const std::string& path, const std::string& label, const std::string& icon);
// The registration of `path` (compared exactly), or none.
Result<std::optional<Entry>> find(const std::string& path);
// Every registration, sorted by path; unreadable files are skipped.
Result<std::vector<Entry>> list();
// Removes the registration of `path`; a root that is not registered is no failure.
Status remove(const std::string& path);

}  // namespace kit::registration
