#pragma once
// UTF-8 text as the program's own code reads it: lossy decoding, the Unicode
// White_Space property and ASCII case. The kit keeps its own copies, since it
// does not depend on the program.

#include <cstddef>
#include <string>
#include <string_view>

namespace vbd::support::text {

// One code point read from UTF-8. An ill-formed sequence is U+FFFD and spans
// its maximal ill-formed part (at least one byte), as the Encoding Standard's
// decoder reads it.
struct CodePoint {
    char32_t value;
    std::size_t length;
    bool well_formed;
};
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// `at` must lie inside `text`.
CodePoint code_point_at(std::string_view text, std::size_t at);

// Every ill-formed part replaced by one U+FFFD; well-formed text unchanged.
std::string utf8_lossy(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// The Unicode White_Space property (Unicode 15): 25 code points.
bool is_white_space(char32_t c);
// Removes White_Space code points at both ends; ill-formed bytes are not white space.
std::string_view trim_white_space(std::string_view text);

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

}  // namespace vbd::support::text
