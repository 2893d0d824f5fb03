/*
 * Turns a BridgeError into the strings other code shows, logs or matches on. The kind picks a
 * prefix or name in a switch, and the message supplies the detail. The two name lookups return
 * views of string literals, so their results outlive the error; the other functions build new
 * strings.
 */
#include "src/bridge_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vbd {

// The code is kept twice: inside the message for readers and as its own field for callers. Code 5
// with "denied" gives the message "CBFSSyncError 5 ('denied')", which bridge_error_text then
// prefixes with "CBFS Sync error: ".
BridgeError BridgeError::cbfs_sync(std::int32_t code, std::string kit_message) {
    return {Kind::CbfsSync, fmt::format("CBFSSyncError {} ('{}')", code, kit_message), code};
}

std::string bridge_error_text(const BridgeError& e) {
    switch (e.kind) {
        case BridgeError::Kind::CbfsSync: return fmt::format("CBFS Sync error: {}", e.message);
        case BridgeError::Kind::Config: return fmt::format("Configuration error: {}", e.message);
        case BridgeError::Kind::Operation: return fmt::format("Operation error: {}", e.message);
        case BridgeError::Kind::Event: return fmt::format("Event handling error: {}", e.message);
        case BridgeError::Kind::Validation: return fmt::format("Validation error: {}", e.message);
        case BridgeError::Kind::NotInitialized: return fmt::format("Initialization error: {}", e.message);
        case BridgeError::Kind::Shutdown: return fmt::format("Error during shutdown: {}", e.message);
        case BridgeError::Kind::Upload: return fmt::format("Upload error: {}", e.message);
    }
    // Without a default case, compilers can warn when a new kind is not handled; such a kind gets
    // its bare message.
    return e.message;
}

std::string_view bridge_error_variant(const BridgeError& e) {
    switch (e.kind) {
        case BridgeError::Kind::CbfsSync: return "CbfsSync";
        case BridgeError::Kind::Config: return "Config";
        case BridgeError::Kind::Operation: return "Operation";
        case BridgeError::Kind::Event: return "Event";
        case BridgeError::Kind::Validation: return "Validation";
        case BridgeError::Kind::NotInitialized: return "NotInitialized";
        case BridgeError::Kind::Shutdown: return "Shutdown";
        case BridgeError::Kind::Upload: return "Upload";
    }
    // An unlisted kind reads as Operation here and in bridge_error_type, so the two names still
    // agree.
    return "Operation";
}

std::string_view bridge_error_type(const BridgeError& e) {
    switch (e.kind) {
        case BridgeError::Kind::CbfsSync: return "cbfs_sync";
        case BridgeError::Kind::Config: return "config";
        case BridgeError::Kind::Operation: return "operation";
        case BridgeError::Kind::Event: return "event";
        case BridgeError::Kind::Validation: return "validation";
        case BridgeError::Kind::NotInitialized: return "not_initialized";
        case BridgeError::Kind::Shutdown: return "shutdown";
        case BridgeError::Kind::Upload: return "upload";
    }
    return "operation";
}

std::string bridge_error_debug(const BridgeError& e) {
    // This message goes in unquoted and its bytes unchanged; other kinds get a quoted, escaped
    // JSON string, such as Config("bad \"x\"").
    if (e.kind == BridgeError::Kind::CbfsSync) return fmt::format("CbfsSync({})", e.message);
    // Invalid UTF-8 (a kit or file-name text) must not throw here.
    return fmt::format("{}({})", bridge_error_variant(e),
                       nlohmann::json(e.message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vbd
