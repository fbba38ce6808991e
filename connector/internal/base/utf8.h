// UTF-8 text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kb::utf8 {

bool Valid(std::string_view s);
// Each byte that does not start a valid sequence becomes U+FFFD.
std::string Sanitize(std::string_view s);
// Number of code points of valid UTF-8 (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);
// The longest prefix of at most maxRunes code points.
std::string_view TruncateRunes(std::string_view s, std::size_t maxRunes);
// Appends the UTF-8 encoding of a code point (surrogates and out-of-range become U+FFFD).
void AppendRune(std::string& out, char32_t r);
// Decodes one code point at s[i]; returns the code point (U+FFFD for invalid) and sets len (>= 1).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);
// White space as Unicode defines it (no-break and ideographic spaces included).
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space; invalid bytes are not space.
std::string_view TrimSpace(std::string_view s);

}  // namespace kb::utf8
