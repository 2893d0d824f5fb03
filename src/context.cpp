// The compiled-in application configuration: identity, the one window, the
// facility settings, what the page may call, and where its assets live.

#include "shell/context.h"
#include "src/constants.h"
#include "src/lib.h"

namespace vbd {
namespace {

using nlohmann::json;
using shell::Grant;
using shell::Scope;

// Windows are named by label, from the same constant that generate_context gives the window, so
// grants and window stay in step when the label changes. Both lists are filled during static
// initialisation, so grants() must not be called from a static initialiser in another file.
const std::vector<std::string> kLogin = {constants::kMainWindowLabel};
// The store grant uses this wildcard instead of the login label; the event grant lists the label
// and "*" together.
const std::vector<std::string> kAnyWindow = {"*"};

// Each entry gives a facility, window labels, command names and a scope. A facility has several
// entries when its commands need different scopes: opener's open_url carries URL patterns,
// open_path carries path patterns and reveal_item_in_dir has none. A command added to the wrong
// entry therefore gets the wrong patterns.
std::vector<Grant> grants() {
    // The inner braces become one JSON object because each pair starts with a string; {"GET",
    // "POST"} stays an array. The entry names https and those two methods, so a page request that
    // needs another method needs a change here as well.
    const Scope http_scope{{json{{"url", "https://*:*"}, {"methods", {"GET", "POST"}}, {"headers", true}}}, {}};
    return {
        {"app", kLogin,
         {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
          "register_listener", "remove_listener"},
         {}},
        {"deep_link", kLogin, {"get_current", "register"}, {}},
        {"dialog", kLogin, {"message", "open", "save"}, {}},
        {"event", {constants::kMainWindowLabel, "*"}, {"emit", "emit_to", "listen", "unlisten"}, {}},
        {"http", kLogin, {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}, http_scope},
        {"image", kLogin, {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
        {"log", kLogin, {"log"}, {}},
        {"menu", kLogin,
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "set_as_help_menu", "set_as_windows_menu", "text", "set_text",
          "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon"},
         {}},
        {"notification", kLogin,
         {"notify", "batch", "cancel", "cancel_all", "request_permission", "is_permission_granted",
          "permission_state", "register_action_types", "register_listener", "remove_listener", "get_pending",
          "get_active", "remove_active", "remove_all_active", "create_channel", "delete_channel", "list_channels"},
         {}},
        {"opener", kLogin, {"open_url"}, {{json{{"url", "https://*/oauth2/authorize?*"}}}, {}}},
        {"opener", kLogin, {"open_path"},
         {{json{{"path", "$LOCALAPPDATA/**"}}, json{{"path", "$HOME/Vaultbays Drive"}}}, {}}},
        {"opener", kLogin, {"reveal_item_in_dir"}, {}},
        {"os", kLogin, {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, {}},
        {"path", kLogin,
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, {}},
        {"store", kAnyWindow,
         {"load", "unload", "get", "set", "delete", "has", "keys", "clear", "patch", "destroy", "save",
          "save_all", "save_some", "allow_save", "deny_save", "allow_sync", "deny_sync", "set_autosave",
          "set_save_strategy", "get_store_ids", "get_store_path", "get_store_state", "get_store_collection_path",
          "set_store_collection_path", "set_store_options"},
         {}},
        {"resources", kLogin, {"close"}, {}},
        // Kept as granted for the page; the facility itself runs no programs on
        // this platform (folders open through the bridge's own command).
        {"shell", kLogin, {"execute"}, {{json{{"name", "explorer"}, {"cmd", "explorer"}, {"args", true}}}, {}}},
        {"shell", kLogin, {"open"}, {}},
        {"sql", kLogin, {"load", "execute", "select", "close"}, {}},
        {"tray", kLogin,
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible", "set_icon_as_template", "set_icon_bytes"},
         {}},
        {"webview", kLogin, {"get_all", "position", "size", "show", "toggle_devtools"}, {}},
        {"window", kLogin,
         {"title", "theme", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "cursor_position", "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
          "get_all_windows", "is_enabled", "is_focused", "is_visible", "is_fullscreen", "is_maximized",
          "is_minimized", "is_maximizable", "is_minimizable", "is_closable", "is_resizable", "is_decorated",
          "is_always_on_top", "is_on_all_workspaces", "is_content_protected", "set_title", "set_icon",
          "toggle_maximize"},
         {}},
    };
}

// Scopes tied to a facility rather than to a command. PermissionTable receives them beside the
// grants, and this list is wider than the open_url grant: it also names mailto, tel and http.
std::vector<std::pair<std::string, Scope>> facility_scopes() {
    return {{"opener",
             {{json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}, json{{"url", "http://*"}}, json{{"url", "https://*"}}},
              {}}}};
}

}  // namespace

// build_context() runs this on a separate thread and turns an exception into a failed start, so
// the code here must not depend on running on the main thread.
shell::Context generate_context() {
    shell::Context context;
    // The values follow the field order of the struct, so a field inserted there shifts those
    // after it. run() builds the release name from the product name and version.
    context.identity = {
        "com.tavex.vaultbays-drive.app",
        "Vaultbays Drive",
        "1.2.0",
        "Vaultbays-Drive",
        "Tavex Vaultbays synchronization application",
        {"icons/normal/32x32.png", "icons/normal/128x128.png", "icons/normal/128x128@2x.png",
         "icons/normal/icon.icns", "icons/normal/icon.ico"},
    };
    shell::WindowConfig window;
    // app_setup looks the main window up by this label; without a match it logs an error and
    // installs no session-end handler.
    window.label = constants::kMainWindowLabel;
    window.url = "index.html";
    window.title = "Tavex Vaultbays Drive";
    window.width = 448;
    window.height = 600;
    window.resizable = false;
    window.maximizable = false;
    window.minimizable = true;
    window.closable = true;
    window.visible = true;
    window.decorations = true;
    window.focus = true;
    window.centered = false;
    window.drag_drop = true;
    // The list takes a copy, so a setting changed on `window` after this line would have no
    // effect.
    context.windows = {window};
    context.facilities.deep_link_schemes = {constants::kDeepLinkScheme};
    context.facilities.sql_preload = {};
    context.permissions = shell::PermissionTable(grants(), facility_scopes());
    context.assets = {":/web", "app", "localhost", "index.html"};
    return context;
}

}  // namespace vbd
