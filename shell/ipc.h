#pragma once
// A request from the page, its one-shot responder, and the decoding of its
// arguments into the kinds that commands declare.

#include "shell/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shell {

class AppHandle;

// Delivers the JSON text of one answer. Called at most once per request.
using AnswerFn = std::function<void(bool ok, std::string json)>;

// Hands the answer of one request back to the page exactly once. A responder
// that is dropped unanswered still answers, so no page call waits forever.
class Responder {
public:
    Responder(std::string command, AnswerFn deliver);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // `json` is the JSON text of the value.
    void resolve_json(std::string json);
    // The error text becomes a JSON string.
    void reject(std::string_view error_text);

    bool answered() const { return answered_.load(); }

private:
    bool claim();
    std::string command_;
    AnswerFn deliver_;
    std::atomic<bool> answered_{false};
};

struct InvokeRequest {
    std::string command;
    // A JSON object of arguments, or raw bytes.
    std::variant<nlohmann::json, std::vector<std::uint8_t>> payload;
    // Beside a bytes payload: a JSON object with the command's other arguments.
    nlohmann::json headers = nlohmann::json::object();
    std::string window_label;
    // Which load of the window's page sent it: a reload or a new renderer counts up.
    std::uint64_t page_generation = 0;
    AppHandle* app = nullptr;
    std::shared_ptr<Responder> responder;
};

// Argument decoding. Each answers the value or the complete error text
// "invalid args `<key>` for command `<command>`: <detail>".
namespace args {

using Bytes = std::vector<std::uint8_t>;

Result<std::string> text(const InvokeRequest& req, const char* key);
Result<std::int32_t> int32(const InvokeRequest& req, const char* key);
Result<std::int64_t> int64(const InvokeRequest& req, const char* key);
Result<bool> boolean(const InvokeRequest& req, const char* key);
Result<Bytes> byte_array(const InvokeRequest& req, const char* key);
Result<std::vector<std::string>> text_list(const InvokeRequest& req, const char* key);
Result<std::optional<std::int32_t>> optional_int32(const InvokeRequest& req, const char* key);
Result<std::optional<std::int64_t>> optional_int64(const InvokeRequest& req, const char* key);
Result<std::optional<bool>> optional_boolean(const InvokeRequest& req, const char* key);
Result<std::optional<std::string>> optional_text(const InvokeRequest& req, const char* key);
// A unit enum written as one of `variants` (a JSON string, or an object with
// that single key). Answers the index of the variant.
Result<std::size_t> unit_variant(const InvokeRequest& req, const char* key,
                                 const std::vector<std::string>& variants);

// The text of the JSON reader for a value that is not of the expected kind,
// e.g. "invalid type: string \"5\", expected i64".
std::string unexpected(const nlohmann::json& value);

}  // namespace args

// The text for a command that needs state nobody registered.
std::string missing_state_text(std::string_view field, std::string_view command);

}  // namespace shell
