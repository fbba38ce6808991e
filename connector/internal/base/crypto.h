// OpenSSL wrappers. Byte strings are std::string; keys are wiped when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kb::crypto {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// A 32-byte key that is zeroed when it goes away.
class Key {
 public:
  Key() { bytes_.fill(0); }
  explicit Key(std::string_view bytes);  // requires bytes.size() == kKeySize
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  static constexpr std::size_t size() { return kKeySize; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

// Zeroes memory in a way the compiler keeps.
void Wipe(void* p, std::size_t n);
void Wipe(std::string& s);

// AES-256-GCM. Seal returns ciphertext followed by the 16-byte tag.
Result<std::string> SealGCM(const Key& key, std::string_view nonce, std::string_view plaintext, std::string_view aad);
// Fails with "cipher: message authentication failed" when the tag does not match.
Result<std::string> OpenGCM(const Key& key, std::string_view nonce, std::string_view sealed, std::string_view aad);

std::array<std::uint8_t, 32> HMACSHA256(const Key& key, std::string_view data);
std::array<std::uint8_t, 32> SHA256(std::string_view data);
std::string Hex(std::string_view bytes);  // lower-case

}  // namespace kb::crypto
