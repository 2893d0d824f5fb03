/*
 * Reads UTF-8 one code point at a time. The lossy copy, the validity check and the trimming step
 * through their text by the length code_point_at reports, which is at least one byte even for
 * ill-formed input, so their loops end. Lowering changes only the letters A to Z and leaves
 * multi-byte sequences as they are.
 */
#include "src/support/text.h"

namespace vbd::support::text {

CodePoint code_point_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t needed = 0;
    // The range the second byte must lie in: it rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    char32_t value = 0;
    // C0 and C1 could only begin overlong forms, so they fall to the last branch together with
    // stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};
    }
    std::size_t length = 1;
    // A byte out of range is not consumed, since it may begin the next code point: E2 82 41 gives
    // an ill-formed part of two bytes, then "A".
    while (length <= needed && at + length < text.size()) {
        const auto b = static_cast<unsigned char>(text[at + length]);
        if (b < lower || b > upper) break;
        // Each byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
        // The narrowed range holds for the second byte only.
        lower = 0x80;
        upper = 0xBF;
        ++length;
    }
    if (length == needed + 1) return {value, length, true};
    return {kReplacementCharacter, length, false};
}

std::string utf8_lossy(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const CodePoint c = code_point_at(bytes, i);
        if (c.well_formed)
            out.append(bytes.substr(i, c.length));
        else
            out.append(kReplacement);
        i += c.length;
    }
    return out;
}

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const CodePoint c = code_point_at(bytes, i);
        if (!c.well_formed) return false;
        i += c.length;
    }
    return true;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const CodePoint c = code_point_at(text, 0);
        if (!c.well_formed || !is_white_space(c.value)) break;
        text.remove_prefix(c.length);
    }
    while (!text.empty()) {
        // The last code point starts at the last byte that is not a continuation byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const CodePoint c = code_point_at(text, start);
        // A code point that ends before the text does is followed by stray continuation bytes,
        // which are not white space and stop the trimming.
        if (!c.well_formed || c.length != text.size() - start || !is_white_space(c.value)) break;
        text.remove_suffix(c.length);
    }
    return text;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace vbd::support::text
