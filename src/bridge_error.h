#pragma once
// The error value of the native bridge: a kind and a message (kit errors also
// carry the kit's code). Command bodies answer the page with its display text.

#include "shell/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vbd {

struct BridgeError {
    enum class Kind { CbfsSync, Config, Operation, Event, Validation, NotInitialized, Shutdown, Upload };

    Kind kind;
    std::string message;
    std::int32_t code = 0;  // CbfsSync only

    static BridgeError cbfs_sync(std::int32_t code, std::string kit_message);
    static BridgeError config(std::string message) { return {Kind::Config, std::move(message)}; }
    static BridgeError operation(std::string message) { return {Kind::Operation, std::move(message)}; }
    static BridgeError event(std::string message) { return {Kind::Event, std::move(message)}; }
    static BridgeError validation(std::string message) { return {Kind::Validation, std::move(message)}; }
    static BridgeError not_initialized(std::string message) { return {Kind::NotInitialized, std::move(message)}; }
    static BridgeError shutdown(std::string message) { return {Kind::Shutdown, std::move(message)}; }
    static BridgeError upload(std::string message) { return {Kind::Upload, std::move(message)}; }
};

template <class T>
using BridgeResult = shell::Result<T, BridgeError>;
using BridgeStatus = shell::Result<shell::Unit, BridgeError>;

// "Operation error: {}", "Validation error: {}", ...
std::string bridge_error_text(const BridgeError& error);
// The variant name followed by its content in parentheses: Operation("...").
std::string bridge_error_debug(const BridgeError& error);
// The `error_type` tag of error reports: "cbfs_sync", "config", ...
std::string_view bridge_error_type(const BridgeError& error);
// The variant name: "CbfsSync", "Config", ...
std::string_view bridge_error_variant(const BridgeError& error);

}  // namespace vbd
