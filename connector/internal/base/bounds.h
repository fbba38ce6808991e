// Bounds on text that peers (a Roon Core, the service, the companion) hand the connector and
// that it keeps or stores. Real peers stay far below them; anything longer is refused (or, for an
// image key, ignored), so neither memory nor config.json can be blown up from outside.
// docs/ARCHITECTURE.md ("Bounds on peer input") gives the reason for each.
#pragma once

#include <cstddef>
#include <string_view>

namespace kb {

// Credentials and ids: the Roon token and core id, the connector id and token of a claim.
inline constexpr std::size_t kMaxPeerCredential = 1024;
// Addresses given by the user or the companion: a bridge origin, a Roon host:port.
inline constexpr std::size_t kMaxPeerText = 1024;
// A Roon image key; a longer one counts as no key.
inline constexpr std::size_t kMaxImageKey = 1024;
// The raw JSON of a pairing subscription key that a Core asks the connector to remember.
inline constexpr std::size_t kMaxSubscriptionKey = 1024;

// True when s holds a byte below 0x20 or DEL: such text must never reach a header or a file.
inline bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace kb
