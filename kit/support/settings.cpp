/*
 * Turns one setting string into a query or a change of the stored values. The name decides the
 * route: settable names are handled under the mutex, while other names go to the caller's
 * callback, which can answer a query but never causes a change. A value is stored only once its
 * checks have passed, so a refused one leaves the old value in place. Readers get copies made
 * under the same mutex, and a copy already handed out does not follow later changes.
 */
#include "kit/support/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kit::support {
namespace {

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts matter too: std::tolower is undefined for negative values, which a plain char
// may hold.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<bool> parse_bool(std::string_view v) {
    if (iequals(v, "true") || v == "1" || iequals(v, "yes")) return true;
    if (iequals(v, "false") || v == "0" || iequals(v, "no")) return false;
    return std::nullopt;
}

const char* text(bool b) { return b ? "true" : "false"; }

// Whole seconds print without a fraction, so 60000 ms gives "60". Otherwise 1500 ms becomes
// "1.500" and then "1.5"; the remainder is not zero here, so stripping zeros stops at a digit
// before it can reach the decimal point.
std::string seconds_text(std::chrono::milliseconds ms) {
    auto n = ms.count();
    if (n % 1000 == 0) return std::to_string(n / 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(n) / 1000.0);
    std::string s(buf);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s;
}

}  // namespace

Result<std::string> Settings::handle(std::string_view setting, const ReadOnly& read_only) {
    // Only the first "=" splits, so "ExcludedFiles=a=b" stores "a=b". Blanks are trimmed around
    // the name but not around the value.
    auto eq = setting.find('=');
    std::string_view name = setting.substr(0, eq);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    const bool is_set = eq != std::string_view::npos;
    std::string_view value = is_set ? setting.substr(eq + 1) : std::string_view{};

    static constexpr std::string_view kSettable[] = {
        "WindowsUpdateIconOnRetrieveErrors", "WindowsUpdateIconOnUpdateErrors", "ResetPinnedFiles",
        "ExcludeTemporaryFiles", "ForceMetadataDatabase", "ExcludedFiles", "LogLevel", "TaskTimeout"};
    bool settable = std::any_of(std::begin(kSettable), std::end(kSettable),
                                [&](std::string_view known) { return iequals(known, name); });
    if (!settable) {
        // Read-only values come from the kit; asked without holding the settings lock.
        if (read_only) {
            // An empty optional means the callback does not know the name either, which falls
            // through to the unknown-setting error. A known name with "=" is refused, even if the
            // value would be the same.
            if (auto v = read_only(name)) {
                if (is_set) return fail(codes::OperationError, "The setting " + std::string(name) + " is read-only");
                return *v;
            }
        }
        return fail(codes::OperationError, "Unknown setting " + std::string(name));
    }

    // Taken only after the callback has run: std::mutex is not recursive, so a callback that
    // called values() under this lock would deadlock.
    std::lock_guard lock(mutex_);
    auto boolean = [&](bool& field) -> Result<std::string> {
        if (!is_set) return std::string(text(field));
        auto b = parse_bool(value);
        if (!b) return fail(codes::OperationError, "The setting " + std::string(name) + " takes true or false");
        field = *b;
        return std::string();
    };

    if (iequals(name, "WindowsUpdateIconOnRetrieveErrors")) return boolean(values_.update_icon_on_retrieve_errors);
    if (iequals(name, "WindowsUpdateIconOnUpdateErrors")) return boolean(values_.update_icon_on_update_errors);
    if (iequals(name, "ResetPinnedFiles")) return boolean(values_.reset_pinned_files);
    if (iequals(name, "ExcludeTemporaryFiles")) return boolean(values_.exclude_temporary_files);
    if (iequals(name, "ForceMetadataDatabase")) return boolean(values_.force_metadata_database);
    if (iequals(name, "ExcludedFiles")) {
        if (!is_set) return values_.excluded_files;
        values_.excluded_files = std::string(value);
        return std::string();
    }
    if (iequals(name, "LogLevel")) {
        if (!is_set) return std::to_string(values_.log_level);
        int level = 0;
        // from_chars takes no leading blank or "+", and the end check refuses leftovers, so "3x"
        // fails although 3 was parsed. An overflowing number is reported through ec.
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
        if (ec != std::errc() || end != value.data() + value.size() || level < 0 || level > 5) {
            return fail(codes::OperationError, "The setting LogLevel takes a number from 0 to 5");
        }
        values_.log_level = level;
        return std::string();
    }
    if (iequals(name, "TaskTimeout")) {
        if (!is_set) return seconds_text(values_.task_timeout);
        std::string v(value);
        char* end = nullptr;
        double seconds = std::strtod(v.c_str(), &end);
        // strtod stops at the first character it cannot use and also accepts "inf" and "nan",
        // hence the end and isfinite tests. Anything above 86400 seconds is refused as well.
        if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
            return fail(codes::OperationError, "The setting TaskTimeout takes a number of seconds above 0");
        }
        // Rounds to whole milliseconds but never down to zero: 1.5 is stored as 1500, and 0.0001
        // would round to 0 and becomes 1.
        values_.task_timeout = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000.0)));
        return std::string();
    }
    return fail(codes::OperationError, "Unknown setting " + std::string(name));
}

SettingValues Settings::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// Both inputs are read under one lock, so the patterns and the temporary-file flag belong to the
// same moment. The result is independent of this object and can be used without the lock.
Exclusions Settings::exclusions() const {
    std::lock_guard lock(mutex_);
    Exclusions e;
    e.set_patterns(values_.excluded_files);
    e.set_exclude_temporary(values_.exclude_temporary_files);
    return e;
}

}  // namespace kit::support
