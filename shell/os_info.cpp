/*
 * Answers the page's questions about the system it runs on. OsInfoFacility::handle maps each
 * operation to a fixed text or to a function of os_info, then sends the answer as JSON. Nothing is
 * cached: the kernel and the environment are asked again on each call.
 */
#include "shell/os_info.h"

#include <nlohmann/json.hpp>

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace shell {
namespace os_info {
namespace {

// The character tests of <cctype> are undefined for negative values, hence the unsigned char.
// Empty text passes, so callers check the length themselves.
bool all_of(std::string_view text, int (*test)(int)) {
    return std::all_of(text.begin(), text.end(), [test](unsigned char c) { return test(c) != 0; });
}

}  // namespace

// Chosen at compile time, so an i386 build answers "x86" even on a 64-bit kernel. Only other
// architectures ask uname.
std::string arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    utsname name{};
    return uname(&name) == 0 ? name.machine : "unknown";
#endif
}

std::string version() {
    utsname name{};
    return uname(&name) == 0 ? name.release : "";
}

std::optional<std::string> bcp47(std::string_view posix) {
    // language[_territory][.codeset][@modifier]
    posix = posix.substr(0, posix.find_first_of(".@"));
    const auto underscore = posix.find('_');
    const std::string_view language = posix.substr(0, underscore);
    const std::string_view territory = underscore == std::string_view::npos ? "" : posix.substr(underscore + 1);
    // The length check is what turns away "C" (1 letter) and "POSIX" (5).
    if (language.size() < 2 || language.size() > 3 || !all_of(language, std::isalpha)) return std::nullopt;
    std::string tag;
    for (char c : language) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (territory.empty()) return tag;
    // A region is two letters or three digits: "es_419" gives "es-419". Any other territory voids
    // the whole name, while "de_" with nothing after it gives "de".
    const bool region = (territory.size() == 2 && all_of(territory, std::isalpha)) ||
                        (territory.size() == 3 && all_of(territory, std::isdigit));
    if (!region) return std::nullopt;
    tag += '-';
    for (char c : territory) tag += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return tag;
}

std::optional<std::string> locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // The first variable that is not empty decides, even when it has no tag: with LC_ALL=C the
        // answer is none and LANG is not read.
        if (value != nullptr && *value != '\0') return bcp47(value);
    }
    return std::nullopt;
}

}  // namespace os_info

bool OsInfoFacility::handle(std::string_view operation, InvokeRequest& request) {
    using nlohmann::json;
    json answer;
    if (operation == "arch")
        answer = os_info::arch();
    else if (operation == "exe_extension")
        answer = "";
    else if (operation == "family")
        answer = "unix";
    else if (operation == "locale")
        answer = os_info::locale() ? json(*os_info::locale()) : json(nullptr);
    else if (operation == "os_type" || operation == "platform")
        answer = "linux";
    else if (operation == "version")
        answer = os_info::version();
    else
        return false;
    // The replace handler substitutes bytes that are not UTF-8; the default one would throw.
    request.responder->resolve_json(answer.dump(-1, ' ', false, json::error_handler_t::replace));
    return true;
}

}  // namespace shell
