// OpenSSL's low-level BIGNUM, AES and SHA-256 calls, not EVP: the first EVP fetch activates the provider
// machinery, which keeps about 1.9 MiB of libcrypto resident for the life of the tray process, for what is three
// primitives on a few hundred bytes. The low-level AES and SHA-256 functions are deprecated in OpenSSL 3 but
// present throughout it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "storage/secret_session.h"

#include <errno.h>
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kb::storage {

namespace {

struct BigNumberFree {
  void operator()(BIGNUM* value) const { BN_clear_free(value); }
};
struct ContextFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using BigNumber = std::unique_ptr<BIGNUM, BigNumberFree>;
using Context = std::unique_ptr<BN_CTX, ContextFree>;

constexpr std::size_t kAesKeySize = 16;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;

bool randomBytes(std::uint8_t* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(data + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += std::size_t(n);
  }
  return true;
}

BigNumber prime() { return BigNumber(BN_get_rfc2409_prime_1024(nullptr)); }

// base^exponent mod p, in constant time in the exponent.
BigNumber power(const BIGNUM* base, BIGNUM* exponent, const BIGNUM* modulus) {
  Context context(BN_CTX_new());
  BigNumber result(BN_new());
  if (!context || !result) return nullptr;
  BN_set_flags(exponent, BN_FLG_CONSTTIME);
  if (!BN_mod_exp_mont_consttime(result.get(), base, exponent, modulus, context.get(), nullptr)) return nullptr;
  return result;
}

// HMAC-SHA256 (RFC 2104) with every intermediate wiped.
void hmac(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t size,
          std::uint8_t out[kDigest]) {
  std::array<std::uint8_t, SHA256_CBLOCK> pad{};
  std::copy(key, key + keySize, pad.begin());  // keys here are at most one block
  SHA256_CTX context;
  for (auto& byte : pad) byte ^= 0x36;
  SHA256_Init(&context);
  SHA256_Update(&context, pad.data(), pad.size());
  SHA256_Update(&context, data, size);
  std::uint8_t inner[kDigest];
  SHA256_Final(inner, &context);
  for (auto& byte : pad) byte ^= 0x36 ^ 0x5c;
  SHA256_Init(&context);
  SHA256_Update(&context, pad.data(), pad.size());
  SHA256_Update(&context, inner, sizeof inner);
  SHA256_Final(out, &context);
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(&context, sizeof context);
}

// HKDF-SHA256 (RFC 5869) with empty salt and info, for at most one digest of output.
void hkdf(const SecretBytes& secret, SecretBytes& out) {
  std::uint8_t pseudoRandomKey[kDigest];
  hmac(nullptr, 0, secret.data(), secret.size(), pseudoRandomKey);
  const std::uint8_t counter = 1;
  std::uint8_t block[kDigest];
  hmac(pseudoRandomKey, sizeof pseudoRandomKey, &counter, 1, block);
  std::copy(block, block + out.size(), out.data());
  OPENSSL_cleanse(pseudoRandomKey, sizeof pseudoRandomKey);
  OPENSSL_cleanse(block, sizeof block);
}

}  // namespace

SecretSession::SecretSession() {
  // A private value of 1023 random bits lies below p; g^x mod p is the public one.
  SecretBytes random(publicKeySize);
  if (!randomBytes(random.data(), random.size())) return;
  random.data()[0] &= 0x7f;
  BigNumber exponent(BN_bin2bn(random.data(), int(random.size()), nullptr));
  BigNumber generator(BN_new());
  BigNumber modulus = prime();
  if (!exponent || !generator || !modulus || !BN_set_word(generator.get(), 2) || BN_is_zero(exponent.get())) return;
  BigNumber value = power(generator.get(), exponent.get(), modulus.get());
  if (!value) return;
  QByteArray bytes(publicKeySize, Qt::Uninitialized);
  if (BN_bn2binpad(value.get(), reinterpret_cast<unsigned char*>(bytes.data()), publicKeySize) != publicKeySize) return;
  publicKey_ = bytes;
  privateValue_ = exponent.release();
}

SecretSession::~SecretSession() { BN_clear_free(privateValue_); }

bool SecretSession::agree(const QByteArray& peerPublicKey) {
  if (!privateValue_ || peerPublicKey.isEmpty() || peerPublicKey.size() > publicKeySize) return false;
  BigNumber exponent(privateValue_);  // used once, whatever the outcome
  privateValue_ = nullptr;
  BigNumber peer(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(peerPublicKey.constData()), int(peerPublicKey.size()), nullptr));
  BigNumber modulus = prime();
  BigNumber highest = prime();
  if (!peer || !modulus || !highest || !BN_sub_word(highest.get(), 1)) return false;
  // Only 2 … p−2: 0, 1 and p−1 (and anything at or above p) would force a secret anyone can know.
  if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), highest.get()) >= 0) return false;
  BigNumber shared = power(peer.get(), exponent.get(), modulus.get());
  if (!shared) return false;
  // Both ends hash the secret at the prime's full length, leading zero bytes included.
  SecretBytes secret(publicKeySize);
  if (BN_bn2binpad(shared.get(), secret.data(), publicKeySize) != publicKeySize) return false;
  SecretBytes key(kAesKeySize);
  hkdf(secret, key);
  aesKey_ = std::move(key);
  return true;
}

std::optional<SecretSession::Sealed> SecretSession::seal(const std::uint8_t* plain, std::size_t size) const {
  if (!agreed()) return std::nullopt;
  // PKCS#7: always 1 to 16 bytes, each holding the count.
  const std::size_t padding = kBlock - size % kBlock;
  SecretBytes padded(size + padding);
  std::copy(plain, plain + size, padded.data());
  std::fill(padded.data() + size, padded.data() + padded.size(), std::uint8_t(padding));
  Sealed sealed{QByteArray(ivSize, Qt::Uninitialized), QByteArray(qsizetype(padded.size()), Qt::Uninitialized)};
  std::uint8_t iv[ivSize];
  if (!randomBytes(iv, sizeof iv)) return std::nullopt;
  std::copy(iv, iv + ivSize, reinterpret_cast<std::uint8_t*>(sealed.iv.data()));
  AES_KEY schedule;
  AES_set_encrypt_key(aesKey_.data(), int(kAesKeySize * 8), &schedule);
  AES_cbc_encrypt(padded.data(), reinterpret_cast<unsigned char*>(sealed.ciphertext.data()), padded.size(), &schedule,
                  iv, AES_ENCRYPT);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return sealed;
}

std::optional<SecretBytes> SecretSession::open(const QByteArray& iv, const QByteArray& ciphertext) const {
  if (!agreed() || iv.size() != ivSize || ciphertext.isEmpty() || ciphertext.size() % qsizetype(kBlock) != 0)
    return std::nullopt;
  std::uint8_t chain[ivSize];
  std::copy(iv.begin(), iv.end(), chain);
  SecretBytes plain(std::size_t(ciphertext.size()));
  AES_KEY schedule;
  AES_set_decrypt_key(aesKey_.data(), int(kAesKeySize * 8), &schedule);
  AES_cbc_encrypt(reinterpret_cast<const unsigned char*>(ciphertext.constData()), plain.data(), plain.size(), &schedule,
                  chain, AES_DECRYPT);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  const std::size_t padding = plain.data()[plain.size() - 1];
  if (padding == 0 || padding > kBlock) return std::nullopt;
  for (std::size_t i = plain.size() - padding; i < plain.size(); ++i) {
    if (plain.data()[i] != padding) return std::nullopt;
  }
  return SecretBytes(plain.data(), plain.size() - padding);
}

}  // namespace kb::storage
