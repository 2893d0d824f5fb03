#pragma once
// Building blocks of the error-tracking wire format: identifiers, timestamps,
// envelopes, the operating-system contexts and stack traces.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace vbd::sentry {

using WallClock = std::chrono::system_clock;

// 32 lower-case hex digits (event ids, trace ids).
std::string random_hex_id32();
// 16 lower-case hex digits (span ids).
std::string random_hex_id16();
// A version-4 UUID with dashes (session ids).
std::string random_uuid();

// RFC 3339 in UTC with microseconds: 2024-05-01T12:00:00.123456Z
std::string rfc3339(WallClock::time_point at);

// JSON text that never throws: invalid UTF-8 in a report becomes U+FFFD.
std::string to_text(const nlohmann::json& value);

struct EnvelopeItem {
    std::string type;
    std::string payload;
};

// The envelope header as one JSON line, then for each item its header (type
// and length in bytes) and payload, each on a line of its own.
std::string serialize_envelope(const nlohmann::json& header, const std::vector<EnvelopeItem>& items);

// The "os" and "device" contexts of this machine, read once.
const nlohmann::json& machine_contexts();

std::string host_name();

// Frames of the calling thread, oldest first, leaving out the innermost `skip`.
nlohmann::json current_stacktrace(int skip);

}  // namespace vbd::sentry
