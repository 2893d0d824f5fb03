#pragma once
// The application's fixed configuration: identity, windows, facility settings,
// permissions and the embedded page assets. Built once at start-up.

#include "shell/permissions.h"

#include <string>
#include <vector>

namespace shell {

struct Identity {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::string package_name;
    std::string package_description;
    std::vector<std::string> bundle_icons;
};

struct WindowConfig {
    std::string label;
    std::string url;  // a page of the asset table
    std::string title;
    int width = 800;
    int height = 600;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool decorations = true;
    bool focus = true;
    bool centered = false;
    bool drag_drop = true;
};

struct FacilitySettings {
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> sql_preload;
};

struct AssetRecord {
    // Qt resource prefix under which the page's build output is embedded.
    std::string resource_root;
    std::string scheme;  // e.g. "app"
    std::string host;    // e.g. "localhost"
    std::string index;   // "index.html"
};

struct Context {
    Identity identity;
    std::vector<WindowConfig> windows;
    FacilitySettings facilities;
    PermissionTable permissions;
    AssetRecord assets;

    std::string origin() const { return assets.scheme + "://" + assets.host; }
};

}  // namespace shell
