/*
 * Carries one page request from its arguments to its answer. The typed readers in args each pass a
 * converter to required or optional, which looks up the key in the JSON payload, runs the
 * converter and wraps its detail text into the complete error. Failures travel back as Result
 * errors, so only Responder ever answers the page. In Responder, resolve_json, reject and the
 * destructor compete for a single atomic flag, and only the first to set it reaches the callback.
 */
#include "shell/ipc.h"

#include <fmt/format.h>

#include <limits>

namespace shell {

using nlohmann::json;

Responder::Responder(std::string command, AnswerFn deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

// The body runs before the members are destroyed, so command_ and deliver_ are still usable. The
// check only spares building the text; claim, called inside reject, is what decides.
Responder::~Responder() {
    if (!answered_.load()) reject(fmt::format("Command {} ended without an answer", command_));
}

// Moves the flag from false to true in one atomic step and answers whether this call did it. Of
// two threads answering at once, one sees true and the other false; a separate load and store
// could let both through.
bool Responder::claim() {
    bool expected = false;
    return answered_.compare_exchange_strong(expected, true);
}

// The text is passed on unchecked, so the caller must supply valid JSON, with the quotes included
// when the value is a string. An answer after the first is dropped silently.
void Responder::resolve_json(std::string text) {
    if (!claim()) return;
    if (deliver_) deliver_(true, std::move(text));
}

void Responder::reject(std::string_view error_text) {
    if (!claim()) return;
    // Dumping through json adds the quotes and escapes, so an error text that itself contains
    // quotes or line breaks still arrives as one valid JSON string.
    if (deliver_) deliver_(false, json(std::string(error_text)).dump());
}

std::string missing_state_text(std::string_view field, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`; the state must be registered before "
        "the command is used",
        field, command);
}

namespace args {
namespace {

std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // A whole number printed without a point gets one, so 5 reads as `5.0` and can't be mistaken
    // for an integer in the message. Exponents stay as they are, and the `n` keeps `inf` and `nan`
    // from gaining a suffix.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string invalid_args(const InvokeRequest& req, const char* key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, req.command, detail);
}

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

// For a value of the right JSON kind that is out of range; invalid_type is for the wrong kind.
std::string invalid_value(const json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

// The value under `key`; none when the key is missing. Sets `error` when the
// payload is raw bytes.
const json* lookup(const InvokeRequest& req, const char* key, std::string& error) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(req.payload)) {
        error = invalid_args(
            req, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                        req.command, key));
        return nullptr;
    }
    const json& object = std::get<json>(req.payload);
    // A payload that is not an object, such as null, counts as a missing key and leaves `error`
    // empty. Callers must therefore test `error` first and the pointer second.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // The pointer refers into the request's payload and is valid only while that payload is
    // unchanged.
    return it == object.end() ? nullptr : &*it;
}

std::string missing_key(const InvokeRequest& req, const char* key) {
    return invalid_args(req, key, fmt::format("command {} missing required key {}", req.command, key));
}

template <class Int>
Result<Int> integer(const json& value, std::string_view expected, std::string& detail) {
    // This test must come first, because is_number_integer is also true for unsigned values.
    // Reading a number above the int64 maximum as signed would change its value.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // For u8 the limit is 255, so 300 gives "invalid value: integer `300`, expected u8".
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(v);
        detail = invalid_value(value, expected);
        return Err(detail);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        // Negative values skip the upper check, since casting them to unsigned would make them
        // huge. For u8 the minimum is 0, so -1 fails the first comparison.
        if (v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
            (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
            return static_cast<Int>(v);
        detail = invalid_value(value, expected);
        return Err(detail);
    }
    // Floating point numbers end here even when whole: 5.0 is not accepted as an integer.
    detail = invalid_type(value, expected);
    return Err(detail);
}

// Decodes a required or optional argument with `convert`, which answers the
// value or sets the detail text.
template <class T, class Convert>
Result<T> required(const InvokeRequest& req, const char* key, Convert convert) {
    std::string error;
    const json* value = lookup(req, key, error);
    if (!error.empty()) return Err(error);
    if (value == nullptr) return Err(missing_key(req, key));
    std::string detail;
    // A null value is handed to the converter like any other, so it fails with "invalid type:
    // null" and not as a missing key.
    auto result = convert(*value, detail);
    // The message is built from `detail`, not from the result's own error, so a converter must set
    // `detail` on each failure.
    if (!result.ok()) return Err(invalid_args(req, key, detail));
    return std::move(result).value();
}

template <class T, class Convert>
Result<std::optional<T>> optional(const InvokeRequest& req, const char* key, Convert convert) {
    std::string error;
    const json* value = lookup(req, key, error);
    if (!error.empty()) return Err(error);
    // A missing key and an explicit null both mean no value. A present value of the wrong kind is
    // still an error and is not treated as absent.
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    std::string detail;
    auto result = convert(*value, detail);
    if (!result.ok()) return Err(invalid_args(req, key, detail));
    return std::optional<T>(std::move(result).value());
}

Result<std::string> to_text(const json& v, std::string& detail) {
    if (v.is_string()) return v.get<std::string>();
    detail = invalid_type(v, "a string");
    return Err(detail);
}

Result<bool> to_bool(const json& v, std::string& detail) {
    if (v.is_boolean()) return v.get<bool>();
    detail = invalid_type(v, "a boolean");
    return Err(detail);
}

Result<std::int32_t> to_int32(const json& v, std::string& detail) {
    return integer<std::int32_t>(v, "i32", detail);
}

Result<std::int64_t> to_int64(const json& v, std::string& detail) {
    return integer<std::int64_t>(v, "i64", detail);
}

}  // namespace

std::string unexpected(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        // dump quotes and escapes the string, so the text 5 shows as "5" and differs visibly from
        // the number.
        case json::value_t::string: return fmt::format("string {}", value.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unknown";
    }
}

Result<std::string> text(const InvokeRequest& req, const char* key) {
    return required<std::string>(req, key, to_text);
}

Result<std::int32_t> int32(const InvokeRequest& req, const char* key) {
    return required<std::int32_t>(req, key, to_int32);
}

Result<std::int64_t> int64(const InvokeRequest& req, const char* key) {
    return required<std::int64_t>(req, key, to_int64);
}

Result<bool> boolean(const InvokeRequest& req, const char* key) {
    return required<bool>(req, key, to_bool);
}

Result<Bytes> byte_array(const InvokeRequest& req, const char* key) {
    return required<Bytes>(req, key, [](const json& v, std::string& detail) -> Result<Bytes> {
        if (!v.is_array()) {
            detail = invalid_type(v, "a sequence");
            return Err(detail);
        }
        Bytes bytes;
        bytes.reserve(v.size());
        for (const json& element : v) {
            auto byte = integer<std::uint8_t>(element, "u8", detail);
            // The first bad element ends the decoding, and its text has replaced `detail`. For [1,
            // 300] the error names 300, not the array.
            if (!byte.ok()) return Err(detail);
            bytes.push_back(*byte);
        }
        return bytes;
    });
}

Result<std::vector<std::string>> text_list(const InvokeRequest& req, const char* key) {
    return required<std::vector<std::string>>(req, key,
                                              [](const json& v, std::string& detail) -> Result<std::vector<std::string>> {
        if (!v.is_array()) {
            detail = invalid_type(v, "a sequence");
            return Err(detail);
        }
        std::vector<std::string> texts;
        texts.reserve(v.size());
        for (const json& element : v) {
            auto one = to_text(element, detail);
            // One element that is not a string fails the whole list; no partial list is returned.
            if (!one.ok()) return Err(detail);
            texts.push_back(std::move(one).value());
        }
        return texts;
    });
}

Result<std::optional<std::int32_t>> optional_int32(const InvokeRequest& req, const char* key) {
    return optional<std::int32_t>(req, key, to_int32);
}

Result<std::optional<std::int64_t>> optional_int64(const InvokeRequest& req, const char* key) {
    return optional<std::int64_t>(req, key, to_int64);
}

Result<std::optional<bool>> optional_boolean(const InvokeRequest& req, const char* key) {
    return optional<bool>(req, key, to_bool);
}

Result<std::optional<std::string>> optional_text(const InvokeRequest& req, const char* key) {
    return optional<std::string>(req, key, to_text);
}

Result<std::size_t> unit_variant(const InvokeRequest& req, const char* key,
                                 const std::vector<std::string>& variants) {
    return required<std::size_t>(req, key, [&](const json& v, std::string& detail) -> Result<std::size_t> {
        const std::string* name = nullptr;
        std::string holder;
        if (v.is_string()) {
            holder = v.get<std::string>();
            name = &holder;
        } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
            // The object form is accepted only with a single key whose value is null, since a unit
            // variant carries no data.
            holder = v.begin().key();
            name = &holder;
        } else {
            detail = invalid_type(v, "a unit variant name");
            return Err(detail);
        }
        // The comparison is exact, including case. The index follows the order of `variants`, so
        // reordering that list changes what callers receive.
        for (std::size_t i = 0; i < variants.size(); ++i)
            if (variants[i] == *name) return i;
        std::string expected;
        for (std::size_t i = 0; i < variants.size(); ++i) {
            // The last name is joined with "or": three variants read "`a`, `b` or `c`", two read
            // "`a` or `b`".
            if (i > 0) expected += (i + 1 == variants.size()) ? " or " : ", ";
            expected += fmt::format("`{}`", variants[i]);
        }
        detail = fmt::format("unknown variant `{}`, expected {}", *name, expected);
        return Err(detail);
    });
}

}  // namespace args
}  // namespace shell
