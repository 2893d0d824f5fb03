/*
 * Parses absolute URLs into a Url and writes them back, using the state machine of the WHATWG URL
 * Standard. parse cleans the text with preprocess and then walks it byte by byte; its states
 * gather bytes in one shared buffer and store each finished piece, escaped with the set for its
 * component. A host goes through parse_host, which tells IPv6, opaque hosts, IPv4 and domains
 * apart and leaves international labels to libidn2. The first error ends the parse. The stored
 * parts are already escaped, so Url::pathname and Url::href only have to join them.
 */
#include "src/config/url.h"

#include "src/support/text.h"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <variant>

namespace vbd::config::url {
namespace {

using support::text::ascii_lower;
using support::text::utf8_lossy;

// Bytes are read as values from 0 to 255, so -1 cannot be mistaken for one. The ASCII tests below
// take an int for this reason and answer false for it.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// The caller must have checked that c is a hex digit. Upper case is folded before the subtraction,
// so 'F' gives 5 + 10 = 15.
int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

// The sizes are compared first because std::equal reads as many bytes from b as a has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// ---- percent-encode sets (bytes of non-ASCII code points are always in) ---

bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
// A set answers true for a byte that must be escaped. None of these sets holds '%', so an escape
// already in the input, such as %20, is kept and does not become %2520.
bool in_fragment_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) { return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}'; }
// Adds the delimiters that would split or end the user info. A ':' inside a password is stored as
// %3A, so the text from href parses back into the same parts.
bool in_userinfo_set(unsigned char b) {
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
           b == '|';
}

using EncodeSet = bool (*)(unsigned char);

// kEof must be dealt with before the call, because the cast would turn it into 0xFF and write %FF.
// Bytes are escaped one at a time, so a two-byte é becomes %C3%A9.
void percent_encode(std::string& out, int c, EncodeSet set) {
    const auto b = static_cast<unsigned char>(c);
    if (!set(b)) {
        out += static_cast<char>(b);
        return;
    }
    constexpr const char* kHex = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, so decoding cannot fail:
        // "%41%zz" gives "A%zz".
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) && is_ascii_hex_digit(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool is_forbidden_host_code_point(unsigned char b) {
    switch (b) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
// Applied after decoding, so a '%' found here was itself escaped or malformed: "%2541" decodes to
// "%41" and is refused.
bool is_forbidden_domain_code_point(unsigned char b) {
    return is_forbidden_host_code_point(b) || b < 0x20 || b == '%' || b == 0x7F;
}

// Gives one part more than there are separators, so the result has at least one element and
// callers may use back(). The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// ---- IPv4 ----------------------------------------------------------------

// Large enough to tell every value above 2^32 apart from valid ones.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// Reads one dotted part as decimal, as octal after a leading 0, or as hex after 0x: "010" is 8,
// "0x10" is 16, and "08" is refused because 8 is no octal digit. A bare "0x" counts as 0, since
// the loop has nothing left to read.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const bool digit = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < static_cast<char>('0' + radix));
        if (!digit) return std::nullopt;
        // Capping at each digit keeps the sum within 64 bits however long the text is, as the
        // largest step is 2^40 * 16 + 15. A capped value still exceeds the limits in parse_ipv4
        // and is refused there.
        value = std::min(value * radix + static_cast<std::uint64_t>(hex_value(c)), kNumberCap);
    }
    return value;
}

// Decides whether a host must be an IPv4 address. Once this says yes, parse_host reports a bad
// number as an error and does not fall back to a domain. One trailing dot is ignored.
bool ends_in_a_number(std::string_view text) {
    auto parts = split(text, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts. Each part but the last is one byte, and the last fills all the bytes
// that remain.
shell::Result<std::string> parse_ipv4(std::string_view text) {
    auto parts = split(text, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return shell::Err(std::string(kInvalidIpv4Address));
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return shell::Err(std::string(kInvalidIpv4Address));
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return shell::Err(std::string(kInvalidIpv4Address));
    // With three parts the last one covers two bytes, so its limit is 1 << 16. In "192.168.257"
    // the 257 is 0x0101, and the result is 192.168.1.1.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return shell::Err(std::string(kInvalidIpv4Address));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// ---- IPv6 ----------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills eight 16-bit groups from the left; `group` is the next slot to write. "::" takes one slot
// itself, as it stands for at least one zero group, and `compress` remembers the slot after it.
// The remaining zeros are put in at the end, once the number of groups behind "::" is known.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
    Ipv6 address{};
    int group = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto c = [&]() -> int { return p < in.size() ? static_cast<unsigned char>(in[p]) : kEof; };

    // A leading colon is valid only as half of "::". Both colons are taken here because the loop
    // expects the colon after a group to be consumed already.
    if (c() == ':') {
        if (p + 1 >= in.size() || in[p + 1] != ':') return std::nullopt;
        p += 2;
        compress = ++group;
    }
    while (c() != kEof) {
        // Input is left but the slots are full. This also keeps the writes to address[group]
        // within the array.
        if (group == 8) return std::nullopt;
        if (c() == ':') {
            // A second "::" is refused, since the zeros could not be divided between the two.
            if (compress) return std::nullopt;
            ++p;
            compress = ++group;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(c())) {
            value = value * 16 + static_cast<unsigned>(hex_value(c()));
            ++p;
            ++length;
        }
        // The digits just read were the first decimal octet of an IPv4 tail, so step back and read
        // them again in base 10. The tail needs two groups, hence at most six before it.
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (group > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c() != kEof) {
                std::optional<unsigned> octet;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(c())) return std::nullopt;
                // If `octet` is 0 when another digit arrives, the number has a leading zero: "0"
                // passes and "01" does not.
                while (is_ascii_digit(c())) {
                    const auto number = static_cast<unsigned>(c() - '0');
                    if (!octet)
                        octet = number;
                    else if (*octet == 0)
                        return std::nullopt;
                    else
                        octet = *octet * 10 + number;
                    if (*octet > 255) return std::nullopt;
                    ++p;
                }
                address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *octet);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++group;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (c() == ':') {
            ++p;
            // A single colon must be followed by something, so "1:" is refused. In "1::" the
            // second colon is still unread and the next turn takes it as compression.
            if (c() == kEof) return std::nullopt;
        } else if (c() != kEof) {
            return std::nullopt;
        }
        address[group] = static_cast<std::uint16_t>(value);
        ++group;
    }
    // Moves the groups behind "::" to the end. In "1::2" the 2 sits in slot 2 and compress is 2,
    // so one swap carries it to slot 7 and leaves slots 1 to 6 zero. Without "::" all eight groups
    // must have been written.
    if (compress) {
        int swaps = group - *compress;
        group = 7;
        while (group != 0 && swaps > 0) {
            std::swap(address[group], address[*compress + swaps - 1]);
            --group;
            --swaps;
        }
    } else if (group != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero groups is compressed.
    int compress = -1;
    // Starting at 1 keeps a lone zero group from being compressed, and the strict comparison below
    // keeps the earlier of two equal runs.
    int longest = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > longest) {
            longest = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // The group before the run has already written a colon, so one more makes "::"; a run
            // at the start has to write both. 1:0:0:2:0:0:0:3 comes out as [1:0:0:2::3].
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- IDNA ----------------------------------------------------------------

// The four code points that transitional and nontransitional processing treat
// differently: ß, ς, ZWNJ, ZWJ.
bool has_deviation_character(std::string_view label) {
    // Searching for raw bytes is enough: in valid UTF-8 a lead byte never looks like a
    // continuation byte, so a match cannot begin inside another character.
    for (std::string_view deviation : {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"})
        if (label.find(deviation) != std::string_view::npos) return true;
    return false;
}

// The ASCII form of `label`, or libidn2's error code.
std::variant<std::string, int> lookup(const std::string& label, int flags) {
    // libidn2 allocates the output, so it is copied and then released with idn2_free. The input
    // ends at the first NUL, which is why domain_to_ascii refuses labels that contain one before
    // they get here.
    uint8_t* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out, flags);
    if (rc != IDN2_OK) return rc;
    std::string result = out != nullptr ? reinterpret_cast<const char*>(out) : "";
    idn2_free(out);
    return result;
}

// One label that is not plain ASCII, or is an A-label.
std::optional<std::string> label_to_ascii(std::string_view label) {
    // UTS #46 maps ASCII upper case to lower case; libidn2 recognises only a
    // lower-case "xn--".
    const std::string lowered = ascii_lower(label);
    // The round trip through libidn2's Punycode decoder refuses labels that
    // keep ASCII symbols ("\xC3\xA9=" is "xn--=-9fa"); UTS #46 has no such check.
    constexpr int kNoRoundTrip = IDN2_NO_ALABEL_ROUNDTRIP;
    auto ascii = lookup(lowered, IDN2_NONTRANSITIONAL | kNoRoundTrip);
    // libidn2's nontransitional mode also applies the IDNA2008 code point
    // table, which refuses symbols UTS #46 allows (such as U+2603). Without
    // deviation characters both modes map alike, and the transitional one
    // checks only UTS #46 validity.
    if (std::holds_alternative<int>(ascii) && std::get<int>(ascii) == IDN2_DISALLOWED &&
        !has_deviation_character(lowered))
        ascii = lookup(lowered, IDN2_TRANSITIONAL | kNoRoundTrip);
    // An error that remains after the first or the second attempt rejects the label, and with it
    // the whole domain.
    if (std::holds_alternative<int>(ascii)) return std::nullopt;
    return std::get<std::string>(std::move(ascii));
}

// Splits on the full stops UTS #46 maps to ".".
std::vector<std::string_view> split_labels(std::string_view domain) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i <= domain.size()) {
        std::size_t width = 0;
        // The end of the text acts as a stop, so the last label is pushed by the same code as the
        // others. It has to be tested before domain[i] is read.
        if (i == domain.size()) {
            width = 1;
        } else if (domain[i] == '.') {
            width = 1;
        } else {
            // U+3002, U+FF0E and U+FF61 in UTF-8. `width` is their full byte length, so that no
            // stray bytes begin the next label.
            for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"})
                if (domain.substr(i, stop.size()) == stop) width = stop.size();
        }
        if (width == 0) {
            ++i;
            continue;
        }
        labels.push_back(domain.substr(start, i - start));
        i += width;
        start = i;
    }
    return labels;
}

// Only labels that are not ASCII or begin with "xn--" reach libidn2; the rest are just
// lower-cased. "Bücher.Example" becomes "xn--bcher-kva.example".
shell::Result<std::string> domain_to_ascii(std::string_view domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    auto is_a_label = [](std::string_view label) { return starts_with_ignoring_ascii_case(label, "xn--"); };
    std::string result;
    // The short way for plain ASCII domains. A domain with a NUL is left to the loop below, which
    // refuses it.
    if (ascii && std::none_of(domain.begin(), domain.end(), [](char c) { return c == '\0'; })) {
        auto labels = split(domain, '.');
        if (std::none_of(labels.begin(), labels.end(), is_a_label)) result = ascii_lower(domain);
    }
    // An empty result means the short way was not taken. An empty domain also comes through here,
    // gains nothing from its one empty label and fails at the last check.
    if (result.empty()) {
        bool first = true;
        for (std::string_view label : split_labels(domain)) {
            if (!first) result += '.';
            first = false;
            if (label.find('\0') != std::string_view::npos) return shell::Err(std::string(kInvalidDomainCharacter));
            const bool plain = std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (plain && !is_a_label(label)) {
                result += ascii_lower(label);
                continue;
            }
            auto converted = label_to_ascii(label);
            if (!converted) return shell::Err(std::string(kInvalidInternationalDomainName));
            result += *converted;
        }
    }
    if (result.empty()) return shell::Err(std::string(kInvalidInternationalDomainName));
    return result;
}

// ---- hosts ---------------------------------------------------------------

shell::Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    // Brackets mean IPv6 whatever the scheme, so this comes before the opaque case. The brackets
    // stay in the result because href writes the host unchanged.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return shell::Err(std::string(kInvalidIpv6Address));
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return shell::Err(std::string(kInvalidIpv6Address));
        return serialize_ipv6(*address);
    }
    // Hosts of schemes that are not special are neither decoded nor lower-cased. The forbidden
    // bytes are looked for before escaping, which would hide a NUL as %00.
    if (is_opaque) {
        for (char c : input)
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
                return shell::Err(std::string(kInvalidDomainCharacter));
        std::string out;
        for (char c : input) percent_encode(out, static_cast<unsigned char>(c), in_c0_control_set);
        return out;
    }
    // Decoding comes before the IDNA step, so "ex%61mple.com" is example.com. It can produce bytes
    // that are not valid UTF-8, hence another utf8_lossy after the one in preprocess.
    const std::string domain = utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii.ok()) return ascii;
    // Checks the converted text, because decoding can produce delimiters: "a%2Fb" has become "a/b"
    // by now and is refused.
    for (char c : ascii.value())
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return shell::Err(std::string(kInvalidDomainCharacter));
    // Decided on the final ASCII form, so escaped digits count too: "%31.1" becomes "1.1" and then
    // 1.0.0.1.
    if (ends_in_a_number(ascii.value())) return parse_ipv4(ascii.value());
    return ascii;
}

// ---- the parser ----------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
    // Expects lower case, which the Scheme state provides. For these schemes the parser reads '\'
    // as '/' and treats the host as a domain or an IP address.
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

// A dot may be written as %2e. That escape is still in the buffer when a segment ends, so both
// spellings are compared.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
           equals_ignoring_ascii_case(s, "%2e%2e");
}

// The steps of parse. A state either consumes the current byte or moves p back, so that the next
// state sees the same byte.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

std::string preprocess(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    // Tabs and line breaks are dropped wherever they stand, even inside the scheme, so a URL
    // broken over two lines joins up again.
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
    return out;
}

}  // namespace

// Schemes without a default give no value, which compares unequal to any port, so a port written
// for them is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

bool Url::has_credentials() const { return !username.empty() || !password.empty(); }

std::string Url::pathname() const {
    // A slash goes before each segment, so an empty last segment is what makes a trailing slash:
    // "a" and "" give "/a/".
    if (has_opaque_path) return opaque_path;
    std::string out;
    for (const std::string& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

shell::Result<Url> parse(std::string_view raw) {
    const std::string input = preprocess(raw);
    // Signed, because p drops to -1 when a state steps back from the first byte or restarts.
    const auto n = static_cast<long>(input.size());
    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    auto fail = [](const char* message) { return shell::Result<Url>(shell::Err(std::string(message))); };

    // One byte per turn, with kEof at p == n. A `--p` in a state cancels the loop's increment and
    // hands the same byte to the next state.
    for (long p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
        auto remaining_starts_with = [&](char ch) { return p + 1 < n && input[p + 1] == ch; };
        // Computed before the switch, so it is out of date in the turn that stores the scheme; the
        // Scheme state asks url.is_special() again.
        const bool special = url.is_special();

        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    // A moved-from string has an unspecified value, and the next states append to
                    // this one.
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        // Skips the first slash. PathOrAuthority then looks at the byte after it:
                        // a second slash begins an authority, anything else belongs to the path.
                        ++p;
                    } else {
                        url.has_opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // Not a scheme after all: start over without one.
                    buffer.clear();
                    state = State::NoScheme;
                    p = -1;
                }
                break;

            case State::NoScheme:
                return fail(kRelativeUrlWithoutBase);

            case State::SpecialAuthoritySlashes:
                // Special schemes do not insist on "//". Two slashes are skipped here; otherwise
                // the byte is given back, and the next state passes over however many '/' and '\'
                // there are.
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with('/'))
                    ++p;
                else
                    --p;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // The earlier '@' was part of the user info after all, so it is put back as
                    // %40. "user:pa@ss@h" ends with the password "pa%40ss" and the host h.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        // Only the first colon divides name from password. The flag outlives this
                        // loop, so a later colon goes into the password as %3A.
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username,
                                       static_cast<unsigned char>(ch), in_userinfo_set);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
                    // The bytes since the last '@' are the host and port, one buffer byte for each
                    // input byte. Going back by their number plus one lets the Host state read
                    // them again from the first.
                    p -= static_cast<long>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // A colon between brackets belongs to an IPv6 address and does not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(kEmptyHost);
                    auto host = parse_host(buffer, !special);
                    if (!host.ok()) return shell::Err(host.error());
                    url.host = std::move(host.value());
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return fail(kEmptyHost);
                    auto host = parse_host(buffer, !special);
                    if (!host.ok()) return shell::Err(host.error());
                    url.host = std::move(host.value());
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            // The limit is tested after each digit, so the total stays at or below
                            // 65535 * 10 + 9 and cannot overflow.
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return fail(kInvalidPort);
                        }
                        const auto value = static_cast<std::uint16_t>(port);
                        if (default_port(url.scheme) == value)
                            url.port.reset();
                        else
                            url.port = value;
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(kInvalidPort);
                }
                break;

            case State::File:
                url.scheme = "file";
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The buffer stays: it is the first path segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host.ok()) return shell::Err(host.error());
                        url.host = host.value() == "localhost" ? "" : std::move(host.value());
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    // The empty string marks the query as present and gives the Query state
                    // something to append to; the fragment works the same way.
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // The buffer holds one complete segment. A dot segment at the end leaves an
                    // empty segment behind to keep the trailing slash: "/a/.." becomes "/" and
                    // "/a/." becomes "/a/".
                    if (is_double_dot_segment(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot_segment(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        // Only the first segment of a file path can be a drive letter. "C|" is
                        // stored as "C:", the form shorten_path recognises.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    percent_encode(buffer, c, in_path_set);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // An opaque path stays one string without dot segments. Only control and
                    // non-ASCII bytes are escaped, so spaces inside it remain.
                    percent_encode(url.opaque_path, c, in_c0_control_set);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    percent_encode(*url.query, c, special ? in_special_query_set : in_query_set);
                }
                break;

            case State::Fragment:
                if (c != kEof) percent_encode(*url.fragment, c, in_fragment_set);
                break;
        }
        // Tested after the switch, so kEof reaches the current state first. A state that stepped
        // back leaves p at n - 1, and the next state gets its own turn at the end.
        if (p >= n) break;
    }
    return url;
}

}  // namespace vbd::config::url
