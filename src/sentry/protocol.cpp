/*
 * Supplies the building blocks of a report: random ids, timestamps, JSON text, envelope framing,
 * facts about the machine and stack traces. Envelope framing depends on JSON being written on a
 * single line. The random engine is per thread and the machine facts are gathered once per
 * process, so neither needs a lock of its own.
 */
#include "src/sentry/protocol.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string_view>

namespace vbd::sentry {
namespace {

std::mt19937_64& generator() {
    // Seeded once per thread, on first use.
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    return engine;
}

std::string hex64(std::uint64_t value) { return fmt::format("{:016x}", value); }

// Values of /etc/os-release (or /usr/lib/os-release) without their quotes.
std::string os_release_value(const std::string& key) {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        // The first file that opens decides: if it lacks the key, the answer is empty and the
        // second file isn't tried.
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            // Matching at position 0 with the '=' included keeps "NAME" from matching a
            // "PRETTY_NAME=" line.
            if (line.rfind(key + "=", 0) != 0) continue;
            std::string value = line.substr(key.size() + 1);
            // The size check keeps a lone quote character from being treated as a pair.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
        return {};
    }
    return {};
}

// __cxa_demangle allocates with malloc, hence std::free. Names it can't demangle, such as those of
// C functions, come back unchanged.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string random_hex_id32() { return hex64(generator()()) + hex64(generator()()); }

std::string random_hex_id16() { return hex64(generator()()); }

std::string random_uuid() {
    std::uint64_t high = generator()();
    std::uint64_t low = generator()();
    // Bits 12 to 15 are the first digit of the third group, which thus is always 4.
    high = (high & ~0xF000ULL) | 0x4000ULL;                       // version 4
    // Forces the top two bits to 10, so the fourth group starts with 8, 9, a or b.
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    const std::string h = hex64(high), l = hex64(low);
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), l.substr(0, 4), l.substr(4));
}

std::string rfc3339(WallClock::time_point at) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long rest = static_cast<long>(micros % 1'000'000);
    // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1
    // microsecond, rest becomes 999999 and seconds -1, which prints as
    // 1969-12-31T23:59:59.999999Z.
    if (rest < 0) {
        rest += 1'000'000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
}

std::string to_text(const nlohmann::json& value) {
    // Invalid UTF-8 becomes U+FFFD instead of making dump throw, and indent -1 keeps the text on
    // one line.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string serialize_envelope(const nlohmann::json& header, const std::vector<EnvelopeItem>& items) {
    std::string out = to_text(header);
    out += '\n';
    for (const auto& item : items) {
        // The length counts the payload's bytes without the newline added after it, so a payload
        // may contain newlines itself.
        out += to_text(nlohmann::json{{"type", item.type}, {"length", item.payload.size()}});
        out += '\n';
        out += item.payload;
        out += '\n';
    }
    return out;
}

const nlohmann::json& machine_contexts() {
    static const nlohmann::json contexts = [] {
        nlohmann::json os{{"type", "os"}};
        nlohmann::json device{{"type", "device"}};
        utsname names{};
        // uname comes first as a fallback; a NAME from the os-release file then replaces the
        // kernel's name.
        if (uname(&names) == 0) {
            os["name"] = names.sysname;
            os["kernel_version"] = names.release;
            os["build"] = names.version;
            device["arch"] = names.machine;
        }
        if (auto name = os_release_value("NAME"); !name.empty()) os["name"] = name;
        if (auto version = os_release_value("VERSION_ID"); !version.empty()) os["version"] = version;
        if (auto pretty = os_release_value("PRETTY_NAME"); !pretty.empty()) os["raw_description"] = pretty;
        return nlohmann::json{{"os", os}, {"device", device}};
    }();
    return contexts;
}

std::string host_name() {
    std::array<char, 256> buffer{};
    // One byte less than the zeroed buffer is offered, so the text stays terminated even if a long
    // name is cut off.
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    return buffer.data();
}

nlohmann::json current_stacktrace(int skip) {
    std::array<void*, 128> addresses{};
    const int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
    nlohmann::json frames = nlohmann::json::array();
    // backtrace lists the innermost call first, so walking down puts the outermost frame first.
    // With count 10 and skip 1, indices 9 to 2 are kept.
    for (int i = count - 1; i >= skip + 1; --i) {  // +1: this function
        nlohmann::json frame{{"instruction_addr", fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(addresses[i]))}};
        Dl_info info{};
        if (dladdr(addresses[i], &info) != 0) {
            if (info.dli_sname) frame["function"] = demangle(info.dli_sname);
            // The module's file name only: its folder may name the user.
            if (info.dli_fname) {
                std::string_view module = info.dli_fname;
                // Without a slash rfind answers npos, and npos + 1 wraps to 0, which keeps the
                // whole name.
                frame["package"] = std::string(module.substr(module.rfind('/') + 1));
            }
            // With the load address, the frame's offset within its module can be worked out
            // wherever the module was loaded.
            if (info.dli_fbase)
                frame["image_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        }
        frames.push_back(std::move(frame));
    }
    return nlohmann::json{{"frames", std::move(frames)}};
}

}  // namespace vbd::sentry
