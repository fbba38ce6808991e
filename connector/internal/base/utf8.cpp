/*
 * Decodes, checks, repairs, cuts and trims UTF-8 by stepping through the text with DecodeRune,
 * which reports how many bytes to advance. U+FFFD with length 1 marks an invalid byte, while a
 * genuine U+FFFD in the text has length 3, so callers must test both. The length is at least 1, so
 * the loops over the text end.
 */
#include "base/utf8.h"

namespace kb::utf8 {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  len = 1;
  if (i >= s.size()) return kReplacement;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  std::size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could start only overlong forms and F5 upwards only values past U+10FFFF, so they
  // end up invalid, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (s.size() - i < n) return kReplacement;
  for (std::size_t k = 1; k < n; ++k) {
    if (!continuation(b(k))) return kReplacement;
    // Each continuation byte adds six bits: for E2 82 AC, r goes from 2 to 0x82 to 0x20AC.
    r = r << 6 | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (r < min || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return kReplacement;
  // Set only on success, so after a broken sequence the caller skips one byte and tries again at
  // the next.
  len = n;
  return r;
}

bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (DecodeRune(s, i, len) == kReplacement && len == 1) return false;
    i += len;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r == kReplacement && len == 1) {
      AppendRune(out, kReplacement);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::string_view TruncateRunes(std::string_view s, std::size_t maxRunes) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < maxRunes && i < s.size(); ++n) {
    std::size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  // i has moved by whole decoded lengths, so the cut never splits a valid code point.
  return s.substr(0, i);
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // begin == s.size() means that no other character than space has been seen yet. end moves past
  // each such character, so inner spaces stay; text of spaces alone leaves end at 0 and gives an
  // empty view.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, len);
    if (IsSpace(r)) continue;
    if (begin == s.size()) begin = i;
    end = i + len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace kb::utf8
