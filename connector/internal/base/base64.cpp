/*
 * Encodes and decodes Base64 by packing three bytes into a 24-bit number and cutting it into four
 * 6-bit digits, or the reverse. Both directions rest on kAlphabet: the encoder indexes it, and the
 * decoder uses kTable, its inverse, built at compile time.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kb {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, '=' included, map to -1, which is how the decoder notices
// misplaced padding.
constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

Error invalid() { return Error("illegal base64 data"); }

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One byte left gives two digits: "M" (77) becomes 19 and 16, so "TQ==".
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return invalid();
  std::size_t pad = 0;
  // A non-empty text has at least four characters here, so looking at the second to last is in
  // bounds.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // Sized once and written in place: covers arrive as Base64 every second.
  std::string out(text.size() / 4 * 3 - pad, '\0');
  char* o = out.data();
  auto digit = [&](std::size_t k) { return kTable[static_cast<unsigned char>(text[k])]; };
  // The padded group is left out of the main loop, since its '=' would read as -1 there.
  const std::size_t full = text.size() - (pad ? 4 : 0);
  for (std::size_t i = 0; i < full; i += 4) {
    const int a = digit(i), b = digit(i + 1), c = digit(i + 2), d = digit(i + 3);
    // The OR is negative as soon as one digit is -1, so a single test covers all four.
    if ((a | b | c | d) < 0) return invalid();
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  if (pad) {
    const std::size_t i = full;
    // With two pad characters only a and b carry data. "TQ==" passes because Q is 16 and its low
    // four bits are zero; "TR==" fails because R is 17.
    const int a = digit(i), b = digit(i + 1), c = pad == 1 ? digit(i + 2) : 0;
    // Unused bits of the last group must be zero: only one encoding per byte string.
    if ((a | b | c) < 0 || (pad == 2 ? (b & 0x0f) : (c & 0x03)) != 0) return invalid();
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    *o++ = static_cast<char>(v >> 16);
    if (pad == 1) *o++ = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace kb
