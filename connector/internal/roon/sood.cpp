/*
 * Reads SOOD replies and writes SOOD queries. After a six-byte head, both are a run of properties:
 * a one-byte key length, the key, a two-byte value length with the high byte first, and the value.
 */
#include "roon/sood.h"

#include <array>
#include <cstdint>

namespace kb::roon {

Result<std::map<std::string, std::string>> parseSOOD(std::string_view p) {
  Error invalid("invalid SOOD packet");
  if (p.size() < 6 || p.substr(0, 4) != "SOOD" || p[4] != 2 || p[5] != 'R') return invalid;
  std::map<std::string, std::string> props;
  std::size_t i = 6;
  while (i < p.size()) {
    // The cast to unsigned keeps lengths above 127 from turning negative where char is signed.
    std::size_t keyLen = static_cast<std::uint8_t>(p[i++]);
    // Covers the key and the two length bytes after it, so both reads below stay inside the
    // packet.
    if (keyLen == 0 || p.size() - i < keyLen + 2) return invalid;
    std::string key(p.substr(i, keyLen));
    i += keyLen;
    std::size_t valueLen = static_cast<std::size_t>(static_cast<std::uint8_t>(p[i])) << 8 |
                           static_cast<std::uint8_t>(p[i + 1]);
    i += 2;
    // Marks a missing value: no bytes follow, and it is stored like an empty one.
    if (valueLen == 0xFFFF) {
      props[key] = "";
      continue;
    }
    if (p.size() - i < valueLen) return invalid;
    props[key] = std::string(p.substr(i, valueLen));
    i += valueLen;
  }
  return props;
}

Result<std::string> newTransactionID(const RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  if (auto st = random(b); !st) return st.error();
  // Sets the UUID version and variant bits: 0xFF becomes 0x4F here and 0xBF below.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

void appendSOODProperty(std::string& packet, std::string_view key, const std::string* value) {
  // One byte holds the length, so a key must have 1 to 255 characters.
  packet += static_cast<char>(key.size());
  packet.append(key);
  std::size_t n = value ? value->size() : 0xFFFF;
  packet += static_cast<char>(n >> 8);
  packet += static_cast<char>(n & 0xFF);
  if (value) packet.append(*value);
}

std::string soodQuery(std::string_view tid) {
  std::string packet("SOOD\x02Q", 6);
  std::string service(kRoonServiceID), id(tid);
  appendSOODProperty(packet, "query_service_id", &service);
  appendSOODProperty(packet, "_tid", &id);
  return packet;
}

}  // namespace kb::roon
