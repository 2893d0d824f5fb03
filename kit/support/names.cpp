/*
 * Turns path text into parts and back, validates and folds names, matches them against patterns,
 * converts between Unix and file times, and reorders pending changes around a rename. Text is
 * handled as UTF-8 bytes, so lengths and the ? wildcard count bytes, not characters. Exclusions
 * holds the pattern list, and case folding shares one locale created on first use; the other
 * functions work from their arguments, apart from reading the clock.
 */
#include "kit/support/names.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace kit::support {

Result<std::vector<std::string>> parse_method_path(std::string_view path) {
    if (path.empty() || (path.front() != '\\' && path.front() != '/')) {
        return fail(codes::OperationDenied, "A path must begin with \\");
    }
    if (path.find('\0') != std::string_view::npos) return fail(codes::OperationDenied, "A path must not contain NUL");
    std::vector<std::string> parts;
    std::string current;
    auto flush = [&]() -> bool {
        if (current.empty()) return true;
        if (current == "." || current == "..") return false;
        parts.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next part is
        // collected.
        current.clear();
        return true;
    };
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!flush()) return fail(codes::OperationDenied, "A path must not contain . or .. parts");
        } else {
            current.push_back(c);
        }
    }
    // The last part has no separator after it and still has to be checked and stored.
    if (!flush()) return fail(codes::OperationDenied, "A path must not contain . or .. parts");
    return parts;
}

// Rebuilds a path from parsed parts: a and b become /a/b, and an empty list is the root.
// method_path does the same with backslashes.
std::string event_path(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out;
}

std::string method_path(const std::vector<std::string>& parts) {
    if (parts.empty()) return "\\";
    std::string out;
    for (const auto& p : parts) out += "\\" + p;
    return out;
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut off by the end of the text is rejected before its missing bytes are read.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. The bytes C0 AF give 0x2F, which the length
            // test below refuses as an overlong form.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

NameProblem check_name(std::string_view name) {
    if (name.empty()) return NameProblem::Empty;
    // Tested ahead of the trailing period rule, which would otherwise report these two names as a
    // different problem.
    if (name == "." || name == "..") return NameProblem::Dots;
    if (name.size() > 255) return NameProblem::TooLong;
    for (char ch : name) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return NameProblem::ControlCharacter;
        switch (c) {
            case '\\': case '/': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
                return NameProblem::ForbiddenCharacter;
            default: break;
        }
    }
    if (name.back() == ' ' || name.back() == '.') return NameProblem::TrailingSpaceOrPeriod;
    if (!is_valid_utf8(name)) return NameProblem::NotUtf8;
    return NameProblem::None;
}

const char* describe(NameProblem problem) {
    switch (problem) {
        case NameProblem::None: return "valid name";
        case NameProblem::Empty: return "The name is empty";
        case NameProblem::Dots: return "The name . or .. is not allowed";
        case NameProblem::TooLong: return "The name is longer than 255 bytes";
        case NameProblem::ForbiddenCharacter: return "The name contains a character that is not allowed";
        case NameProblem::ControlCharacter: return "The name contains a control character";
        case NameProblem::TrailingSpaceOrPeriod: return "The name ends with a space or a period";
        case NameProblem::NotUtf8: return "The name is not valid UTF-8";
    }
    // Reached only with a value outside the enumeration.
    return "invalid name";
}

namespace {

// Created once, on first use, and kept for the life of the process. It is null when the system
// lacks C.UTF-8; fold_case then leaves non-ASCII letters unchanged.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

// The lead byte carries the length and the top bits, the others six bits each: U+00E9 becomes C3
// A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string fold_case(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    locale_t loc = utf8_locale();
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // ASCII is folded by hand, so it works without the locale.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++i;
            continue;
        }
        size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (len == 1 || i + len > s.size()) {  // not UTF-8: keep the bytes as they are
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        // C3 89 was decoded to U+00C9, which lowers to U+00E9 and is written as C3 A9. The
        // lower-case form may need a different number of bytes, so the result can differ in length
        // from the input.
        std::uint32_t lower = loc ? static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
        append_utf8(out, lower);
        i += len;
    }
    return out;
}

// Compares without recursion, and remembering the latest star is enough. For *.tmp on a.tmp.tmp,
// the star first takes a, the pattern ends too early at the first .tmp, and the star is widened
// until the second .tmp reaches the end of the name.
bool glob_match(std::string_view p, std::string_view n) {
    size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star != std::string_view::npos) {
            // Mismatch: let the latest star take one more byte and try the rest of the pattern
            // again from there.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // Stars left at the end match nothing; any other remainder means the name was too short.
    return pi == p.size();
}

void Exclusions::set_patterns(std::string_view patterns) {
    patterns_.clear();
    size_t start = 0;
    while (start <= patterns.size()) {
        size_t bar = patterns.find('|', start);
        if (bar == std::string_view::npos) bar = patterns.size();
        auto part = patterns.substr(start, bar - start);
        // Empty parts are dropped, so a||b gives two patterns and an empty text gives none.
        if (!part.empty()) patterns_.emplace_back(part);
        start = bar + 1;
    }
}

bool Exclusions::is_temporary(std::string_view name) {
    // These three patterns are compared as written; the endings below ignore ASCII case, so
    // Report.TMP counts as temporary.
    if (glob_match(".*.swp", name) || glob_match(".~lock.*#", name) || glob_match(".goutputstream-*", name)) return true;
    // Office lock files, scratch and backup copies, IDEs' safe-write steps, in any letter case.
    std::string lower(name);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower.starts_with("~$") || lower.ends_with(".tmp") || lower.ends_with(".temp") || lower.ends_with(".bak") ||
           lower.ends_with("~") || lower.ends_with("___jb_tmp___") || lower.ends_with("___jb_old___");
}

bool Exclusions::excluded(std::string_view name) const {
    if (exclude_temporary_ && is_temporary(name)) return true;
    // The patterns are case-sensitive, and one match is enough.
    for (const auto& p : patterns_) {
        if (glob_match(p, name)) return true;
    }
    return false;
}

std::int64_t filetime_from_timespec(const struct timespec& ts) {
    // File times count units of 100 ns, so the division drops the remainder: 1234567 ns adds 12345
    // units.
    return (static_cast<std::int64_t>(ts.tv_sec) * 10000000LL) + ts.tv_nsec / 100 + FileTimeUnixEpoch;
}

struct timespec timespec_from_filetime(std::int64_t ft) {
    std::int64_t rel = ft - FileTimeUnixEpoch;  // 100 ns units
    std::int64_t sec = rel / 10000000LL;
    std::int64_t rem = rel % 10000000LL;
    // Division rounds toward zero, but tv_nsec must not be negative. One unit before the Unix
    // epoch gives sec 0 and rem -1, corrected to sec -1 and rem 9999999, that is 999999900 ns.
    if (rem < 0) {
        rem += 10000000LL;
        --sec;
    }
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

std::int64_t filetime_now() {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return filetime_from_timespec(ts);
}

namespace {

// `path` lies strictly below `folder` (event paths: "/" separators, no trailing one).
bool strictly_below(std::string_view folder, std::string_view path) {
    // The root already ends in a slash, so the separator test below would fail for /a.
    if (folder == "/") return path.size() > 1;
    // The separator test keeps /ab from counting as below /a.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool overlaps(std::string_view a, std::string_view b) { return a == b || strictly_below(a, b) || strictly_below(b, a); }

}  // namespace

// Expects the accepted rename as the last element. Paths are rewritten in place, but the elements
// are not moved: the caller must apply the returned indices. For a change to /a/x followed by a
// rename of /a to /b, the path becomes /b/x and the order is 1, 0.
std::vector<std::size_t> follow_accepted_rename(std::vector<OwedChange>& owed) {
    std::vector<std::size_t> order(owed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (owed.empty() || !owed.back().rename) return order;
    const std::string from = owed.back().path, to = owed.back().new_path;
    auto follow = [&](std::string& path) {
        if (!strictly_below(from, path)) return false;
        path = to + path.substr(from.size());
        return true;
    };
    std::size_t earliest = owed.size() - 1;
    // Walks from the newest earlier change to the oldest; with a single element the body never
    // runs.
    for (std::size_t i = owed.size() - 1; i-- > 0;) {
        OwedChange& c = owed[i];
        const bool ends = (c.path == from || strictly_below(c.path, from) || overlaps(c.path, to)) ||
                          (c.rename && (c.new_path == from || strictly_below(c.new_path, from) || overlaps(c.new_path, to)));
        // A change that names the source itself, a folder above it or anything overlapping the
        // destination must stay ahead of the rename, and so must everything older.
        if (ends) break;
        const bool moved = follow(c.path);
        // moved is computed beforehand so that both paths of an earlier rename are rewritten, even
        // when the first one already matched.
        if ((c.rename && follow(c.new_path)) || moved) earliest = i;
    }
    // The rename goes ahead of the first change it carried; the rest keep their order. Those it
    // passes without carrying name nothing at or around its source or destination.
    if (earliest == owed.size() - 1) return order;
    // Takes the rename's index off the end and puts it in front of the earliest change it carried.
    order.pop_back();
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(earliest), owed.size() - 1);
    return order;
}

}  // namespace kit::support
