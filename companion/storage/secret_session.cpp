// libgcrypt, not libcrypto: the tray process already maps libgcrypt (Qt's libsystemd links it), so the session's
// few primitives touch a few pages of it, where libcrypto would keep about 1.8 MiB resident for the process's life
// (measured beside a bare Qt tray). It is also what the keyring daemon on the other end uses for this algorithm.
#include "storage/secret_session.h"

#include <errno.h>
#include <gcrypt.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kb::storage {

namespace {

struct NumberFree {
  void operator()(gcry_mpi_t value) const { gcry_mpi_release(value); }  // wipes its limbs
};
using Number = std::unique_ptr<gcry_mpi, NumberFree>;

constexpr std::size_t kAesKeySize = 16;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kDigest = 32;

// The 1024-bit MODP group of RFC 2409 ("Second Oakley Group"), generator 2.
constexpr const char* kPrime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

bool ready() {
  // Initialised once; another user in the process (libsystemd) may have done it already.
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}



Number prime() {
  gcry_mpi_t value = nullptr;
  if (gcry_mpi_scan(&value, GCRYMPI_FMT_HEX, kPrime, 0, nullptr)) return nullptr;
  return Number(value);
}

Number fromBytes(const std::uint8_t* data, std::size_t size) {
  gcry_mpi_t value = nullptr;
  if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, data, size, nullptr)) return nullptr;
  return Number(value);
}

// Big-endian at exactly `size` bytes, leading zeros included.
bool toBytes(gcry_mpi_t value, std::uint8_t* out, std::size_t size) {
  std::size_t length = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &length, value) || length > size) return false;
  std::fill(out, out + size - length, 0);
  return !gcry_mpi_print(GCRYMPI_FMT_USG, out + size - length, length, nullptr, value);
}

// Big-endian at exactly `size` bytes, read bit by bit: gcry_mpi_print goes through a heap buffer that it frees
// without wiping, which would leave a secret behind.
bool secretBytes(gcry_mpi_t value, std::uint8_t* out, std::size_t size) {
  if (gcry_mpi_get_nbits(value) > size * 8) return false;
  std::fill(out, out + size, 0);
  for (unsigned bit = 0; bit < size * 8; ++bit) {
    if (gcry_mpi_test_bit(value, bit)) out[size - 1 - bit / 8] |= std::uint8_t(1u << (bit % 8));
  }
  return true;
}

// HMAC-SHA256; the handle wipes its state when closed.
bool hmac(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t size,
          std::uint8_t out[kDigest]) {
  gcry_md_hd_t handle = nullptr;
  if (gcry_md_open(&handle, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC)) return false;
  const bool keyed = !gcry_md_setkey(handle, key, keySize);
  if (keyed) {
    gcry_md_write(handle, data, size);
    std::copy_n(gcry_md_read(handle, GCRY_MD_SHA256), kDigest, out);
  }
  gcry_md_close(handle);
  return keyed;
}

// HKDF-SHA256 (RFC 5869) with empty salt and info, for at most one digest of output. An empty salt is a key of
// zero bytes, which HMAC pads to the same block as a digest's length of zeros.
bool hkdf(const SecretBytes& secret, SecretBytes& out) {
  const std::array<std::uint8_t, kDigest> salt{};
  SecretBytes pseudoRandomKey(kDigest);
  SecretBytes block(kDigest);
  const std::uint8_t counter = 1;
  if (!hmac(salt.data(), salt.size(), secret.data(), secret.size(), pseudoRandomKey.data()) ||
      !hmac(pseudoRandomKey.data(), pseudoRandomKey.size(), &counter, 1, block.data()))
    return false;
  std::copy_n(block.data(), out.size(), out.data());
  return true;
}

// AES-128-CBC over whole blocks; the handle wipes the key schedule when closed.
bool cbc(bool encrypt, const SecretBytes& key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
         std::size_t size) {
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CBC, 0)) return false;
  const bool done = !gcry_cipher_setkey(handle, key.data(), key.size()) && !gcry_cipher_setiv(handle, iv, kBlock) &&
                    !(encrypt ? gcry_cipher_encrypt(handle, out, size, in, size)
                              : gcry_cipher_decrypt(handle, out, size, in, size));
  gcry_cipher_close(handle);
  return done;
}

}  // namespace

bool SecretSession::systemRandom(std::uint8_t* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(data + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += std::size_t(n);
  }
  return true;
}

SecretSession::SecretSession(RandomSource random, SecretLength length) : length_(length) {
  if (!ready()) return;
  Number modulus = prime();
  if (!modulus) return;
  Number generator(gcry_mpi_set_ui(nullptr, 2));
  // Each draw is refused with a chance of 1 in 512, so a handful always suffices.
  for (int draw = 0; draw < 16; ++draw) {
    // A private value of 1023 random bits lies below p; g^x mod p is the public one.
    SecretBytes bytes(publicKeySize);
    if (!random(bytes.data(), bytes.size())) return;
    bytes.data()[0] &= 0x7f;
    Number exponent = fromBytes(bytes.data(), bytes.size());
    if (!exponent || gcry_mpi_cmp_ui(exponent.get(), 0) == 0) continue;
    Number value(gcry_mpi_new(0));
    gcry_mpi_powm(value.get(), generator.get(), exponent.get(), modulus.get());
    QByteArray ours(publicKeySize, Qt::Uninitialized);
    if (!toBytes(value.get(), reinterpret_cast<std::uint8_t*>(ours.data()), publicKeySize)) return;
    // KWallet reads 0xff 0x8… as a signed number and derives another key from it.
    if (std::uint8_t(ours[0]) == 0xff && std::uint8_t(ours[1]) >= 0x80) continue;
    publicKey_ = ours;
    privateValue_ = exponent.release();
    return;
  }
}

SecretSession::~SecretSession() { gcry_mpi_release(privateValue_); }

bool SecretSession::agree(const QByteArray& peerPublicKey) {
  // An unsigned number of any length: KWallet sends 129 bytes with a leading zero when the top bit is set.
  qsizetype start = 0;
  while (start < peerPublicKey.size() && peerPublicKey[start] == 0) ++start;
  const qsizetype significant = peerPublicKey.size() - start;
  if (!privateValue_ || significant == 0 || significant > publicKeySize) return false;
  Number exponent(privateValue_);  // used once, whatever the outcome
  privateValue_ = nullptr;
  Number peer = fromBytes(reinterpret_cast<const std::uint8_t*>(peerPublicKey.constData() + start),
                          std::size_t(significant));
  Number modulus = prime();
  if (!peer || !modulus) return false;
  Number highest(gcry_mpi_new(0));
  gcry_mpi_sub_ui(highest.get(), modulus.get(), 1);
  // Only 2 … p−2: 0, 1 and p−1 (and anything at or above p) would force a secret anyone can know.
  if (gcry_mpi_cmp_ui(peer.get(), 1) <= 0 || gcry_mpi_cmp(peer.get(), highest.get()) >= 0) return false;
  Number shared(gcry_mpi_new(0));  // its limbs are wiped when released
  gcry_mpi_powm(shared.get(), peer.get(), exponent.get(), modulus.get());
  SecretBytes secret(publicKeySize);
  if (!secretBytes(shared.get(), secret.data(), publicKeySize)) return false;
  ambiguous_ = secret.data()[0] == 0;
  if (length_ == SecretLength::stripped) {
    std::size_t zeros = 0;
    while (zeros < secret.size() && secret.data()[zeros] == 0) ++zeros;
    SecretBytes stripped(secret.data() + zeros, secret.size() - zeros);
    secret = std::move(stripped);
  }
  SecretBytes key(kAesKeySize);
  if (!hkdf(secret, key)) return false;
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
  auto* iv = reinterpret_cast<std::uint8_t*>(sealed.iv.data());
  if (!systemRandom(iv, ivSize) ||
      !cbc(true, aesKey_, iv, padded.data(), reinterpret_cast<std::uint8_t*>(sealed.ciphertext.data()), padded.size()))
    return std::nullopt;
  return sealed;
}

std::optional<SecretBytes> SecretSession::open(const QByteArray& iv, const QByteArray& ciphertext) const {
  if (!agreed() || iv.size() != ivSize || ciphertext.isEmpty() || ciphertext.size() % qsizetype(kBlock) != 0)
    return std::nullopt;
  SecretBytes plain(std::size_t(ciphertext.size()));
  if (!cbc(false, aesKey_, reinterpret_cast<const std::uint8_t*>(iv.constData()),
           reinterpret_cast<const std::uint8_t*>(ciphertext.constData()), plain.data(), plain.size()))
    return std::nullopt;
  const std::size_t padding = plain.data()[plain.size() - 1];
  if (padding == 0 || padding > kBlock) return std::nullopt;
  for (std::size_t i = plain.size() - padding; i < plain.size(); ++i) {
    if (plain.data()[i] != padding) return std::nullopt;
  }
  return SecretBytes(plain.data(), plain.size() - padding);
}

}  // namespace kb::storage
