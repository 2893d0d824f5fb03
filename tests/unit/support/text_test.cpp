/*
 * Checks the UTF-8 helpers byte by byte: repair and validation, decoding at an offset, white-space
 * trimming and ASCII lowering. Inputs are written as hex escapes so that broken sequences can sit
 * beside sound ones, and tables pair each with its expected result. The local encoder builds
 * trimming inputs from code point tables, so the classifier and the trimmer are held to the same
 * list. Failure messages pass through the repair function, because the JSON printer throws on
 * ill-formed UTF-8.
 */
#include "src/support/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace text = vbd::support::text;

// UTF-8 of one code point.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Each continuation byte carries six bits, so the top four go into the lead byte: 0x3000
        // becomes E3 80 80.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string in;
        // A cut-off but so far valid start collapses into one mark, so E2 98 gives one. Where the
        // second byte cannot follow the lead, each byte gets its own, so ED A0 80 gives three.
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Some literals are split in two because a hex escape swallows every hex digit after it:
    // "\xFFb" would be read as one escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
        {"a\xFF" "b", "a" + r + "b"},
        {"\x80", r},                          // a lone continuation byte
        {"\x80\x80", r + r},
        {"\xE2\x98", r},                      // truncated three-byte sequence
        {"\xE2\x98" "a", r + "a"},
        {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
        {"\xF0\x9F" "\xC3\xA9", r + "\xC3\xA9"},
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xC0\xAF", r + r},                  // overlong two-byte form
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
        {"\xF0\x80\x80\xAF", r + r + r + r},  // overlong four-byte form
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF5\x80", r + r},                  // a lead byte that never starts a sequence
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::utf8_lossy(c.in), c.out) << nlohmann::json(text::utf8_lossy(c.in));
        // Validity needs no column of its own: a row is well formed exactly when repair leaves it
        // unchanged.
        EXPECT_EQ(text::is_utf8(c.in), c.in == c.out) << nlohmann::json(text::utf8_lossy(c.in));
    }
}

TEST(CodePoint, ReadsWellFormedSequencesAndSpansIllFormedParts) {
    struct Case {
        std::string in;
        char32_t value;
        // Bytes to step over, also for an ill-formed part: E2 98 before "a" gives 2, so a reader
        // resumes at "a" and loses nothing. Bytes after the sequence are not counted.
        std::size_t length;
        bool well_formed;
    };
    const Case cases[] = {
        {"A", 'A', 1, true},
        {"\xC3\xA9x", 0xE9, 2, true},
        {"\xE3\x80\x80", 0x3000, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xE2\x98" "a", text::kReplacementCharacter, 2, false},
        {"\xC0\xAF", text::kReplacementCharacter, 1, false},
        {"\x80", text::kReplacementCharacter, 1, false},
    };
    for (const Case& c : cases) {
        const auto read = text::code_point_at(c.in, 0);
        EXPECT_EQ(read.value, c.value) << nlohmann::json(text::utf8_lossy(c.in));
        EXPECT_EQ(read.length, c.length) << nlohmann::json(text::utf8_lossy(c.in));
        EXPECT_EQ(read.well_formed, c.well_formed) << nlohmann::json(text::utf8_lossy(c.in));
    }
}

// The White_Space property, and its neighbours that are not in it.
const char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
// Many of these sit right beside a member, such as 0x84 and 0x86 around 0x85, so a range that is
// off by one fails here.
const char32_t kNotWhiteSpace[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF,
                                   0x200B, 0x200C, 0x200D, 0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001, 'a'};

TEST(WhiteSpace, EveryCodePointOfThePropertyAndNoOther) {
    for (char32_t c : kWhiteSpace) {
        EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_EQ(text::trim_white_space(utf8(c) + "x" + utf8(c)), "x") << std::hex << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : kNotWhiteSpace) {
        EXPECT_FALSE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
        // The encoder returns a std::string, so the 0x00 entry stays in the text as a real byte
        // instead of ending it.
        const std::string kept = utf8(c) + "x" + utf8(c);
        EXPECT_EQ(text::trim_white_space(kept), kept) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Trimming at the end has to work on whole sequences: the closing C2 85 must go as a pair,
    // since removing 85 alone would leave a stray C2.
    const Case cases[] = {
        {"  https://a  ", "https://a"},
        {"\t\r\n\v\fx\n", "x"},
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},  // NBSP, ideographic space, line separator, NEL
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
        {"a b", "a b"},
        {"a \xC2\xA0 b", "a \xC2\xA0 b"},  // inner white space stays
        {"   ", ""},
        {"", ""},
        {"\xC3\xA9", "\xC3\xA9"},
        {"x\xC2", "x\xC2"},          // a truncated sequence stays
        {"\xA0x\xA0", "\xA0x\xA0"},  // continuation bytes alone are not a no-break space
        {"\xC0\xA0x", "\xC0\xA0x"},  // nor is an overlong space
        {" \xFF ", "\xFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(text::trim_white_space(c.in), c.out) << nlohmann::json(text::utf8_lossy(c.in));
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
    EXPECT_EQ(text::ascii_lower("Vaultbays DRIVE ~$A.TMP"), "vaultbays drive ~$a.tmp");
    EXPECT_EQ(text::ascii_lower("\xC3\x89" "X"), "\xC3\x89" "x");  // É stays as it is
    // '@' and '[' are the direct neighbours of 'A' and 'Z', so they catch a letter range that is
    // one too wide.
    EXPECT_EQ(text::ascii_lower('@'), '@');
    EXPECT_EQ(text::ascii_lower('['), '[');
}

}  // namespace
