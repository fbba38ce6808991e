// SecretSession: the encrypted session with the Secret Service (key agreement and the secrets' encryption).
#pragma once

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <optional>

#include "storage/secret_bytes.h"

struct gcry_mpi;

namespace kb::storage {

// One end of a Secret Service session with the algorithm "dh-ietf1024-sha256-aes128-cbc-pkcs7": Diffie-Hellman in
// the 1024-bit MODP group of RFC 2409 (generator 2), HKDF-SHA256 with empty salt and info from the shared secret
// (padded to the prime's length) to an AES-128 key, and AES-128-CBC with PKCS#7 padding under a fresh IV per
// secret. Both ends do the same, so the tests' stand-in service uses it too.
class SecretSession {
 public:
  static constexpr const char* algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
  static constexpr int publicKeySize = 128;
  static constexpr int ivSize = 16;

  // Fills the buffer with random bytes; false when that fails.
  using RandomSource = std::function<bool(std::uint8_t*, std::size_t)>;
  // How the other end turns the shared secret into key material: at the prime's full length, leading zero bytes
  // included (gnome-keyring, KeePassXC), or without them (KWallet). Ours is full; the tests' stand-in plays both.
  enum class SecretLength { full, stripped };

  // Draws a private value; publicKey() is empty when that failed. A public value that starts 0xff 0x8… is not
  // used (one end reads it as a shorter, negative number), so another private value is drawn.
  explicit SecretSession(RandomSource random = systemRandom, SecretLength length = SecretLength::full);
  ~SecretSession();
  SecretSession(const SecretSession&) = delete;
  SecretSession& operator=(const SecretSession&) = delete;

  // Our public value, big-endian, 128 bytes.
  const QByteArray& publicKey() const { return publicKey_; }
  // Derives the AES key from the peer's public value and drops our private key. The value is an unsigned
  // big-endian number of any length (leading zero bytes are skipped). False for a value outside 2 … p−2, or when
  // the private value is missing or already used.
  bool agree(const QByteArray& peerPublicKey);
  bool agreed() const { return aesKey_.size() != 0; }
  // The shared secret began with a zero byte: services disagree on whether to hash that byte, so a key derived
  // from it may not be the service's. Such a session is dropped and another one opened.
  bool ambiguous() const { return ambiguous_; }

  static bool systemRandom(std::uint8_t* data, std::size_t size);

  // `plain` under a fresh IV; nothing before agree() or when the cipher fails.
  struct Sealed {
    QByteArray iv;
    QByteArray ciphertext;
  };
  std::optional<Sealed> seal(const std::uint8_t* plain, std::size_t size) const;
  // The plaintext, or nothing for a wrong IV size, a broken padding or before agree().
  std::optional<SecretBytes> open(const QByteArray& iv, const QByteArray& ciphertext) const;

 private:
  gcry_mpi* privateValue_ = nullptr;  // cleared and freed once used
  QByteArray publicKey_;
  SecretBytes aesKey_;
  SecretLength length_;
  bool ambiguous_ = false;
};

}  // namespace kb::storage
