/*
 * Wraps OpenSSL's EVP interface for AES-256-GCM, HMAC-SHA-256 and SHA-256, and adds wiping and hex
 * output. Sealed data is the ciphertext followed by the tag: SealGCM appends the tag and OpenGCM
 * splits it off again. Both go through the same steps of init, associated data, body and final,
 * and the two feed helpers serve either direction. No state is kept between calls.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <memory>

namespace kb::crypto {

namespace {

// Frees the cipher context on every return path, early errors included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error cipherError(const char* what) { return Error(std::string("cipher: ") + what); }

// EVP takes int lengths; larger inputs are fed in pieces.
constexpr std::size_t kChunk = 1u << 30;

// A null output pointer tells EVP that the bytes are associated data, which is authenticated but
// not encrypted. It must be fed before the body.
bool feedAAD(EVP_CIPHER_CTX* ctx, std::string_view aad, bool encrypt) {
  for (std::size_t off = 0; off < aad.size(); off += kChunk) {
    auto part = aad.substr(off, kChunk);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, bytes(part), static_cast<int>(part.size()))
                     : EVP_DecryptUpdate(ctx, nullptr, &outl, bytes(part), static_cast<int>(part.size()));
    if (ok != 1) return false;
  }
  return true;
}

// GCM works as a stream, so each piece yields as many bytes as it takes in; that is why off can
// index input and output alike. Empty input makes no call and succeeds.
bool feed(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out, bool encrypt) {
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    auto part = in.substr(off, kChunk);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out + off, &outl, bytes(part), static_cast<int>(part.size()))
                     : EVP_DecryptUpdate(ctx, out + off, &outl, bytes(part), static_cast<int>(part.size()));
    if (ok != 1 || static_cast<std::size_t>(outl) != part.size()) return false;
  }
  return true;
}

}  // namespace

// b must be exactly kKeySize bytes. Where assert is compiled out, the zero fill and the min keep
// the copy within both buffers.
Key::Key(std::string_view b) {
  assert(b.size() == kKeySize);
  bytes_.fill(0);
  std::copy_n(b.begin(), std::min(b.size(), kKeySize), bytes_.begin());
}

Key::~Key() { Wipe(bytes_.data(), bytes_.size()); }

void Wipe(void* p, std::size_t n) {
  // OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
  // away.
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

// Leaves the string empty. Growing to the present capacity does not reallocate, so it is the
// original buffer that gets overwritten.
void Wipe(std::string& s) {
  // The whole capacity, so bytes left behind by earlier, longer contents go too.
  s.resize(s.capacity());
  Wipe(s.data(), s.size());
  s.clear();
}

// The caller supplies the nonce and must not use it twice with the same key, since GCM loses its
// protection then. The nonce is not part of the result, so the caller has to keep or send it for
// OpenGCM.
Result<std::string> SealGCM(const Key& key, std::string_view nonce, std::string_view plaintext, std::string_view aad) {
  if (nonce.size() != kNonceSize) return cipherError("incorrect nonce length given to GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cipherError("cannot allocate context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(nonce)) != 1 ||
      !feedAAD(ctx.get(), aad, true))
    return cipherError("seal failed");
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int finl = 0;
  // The tag exists only after the final step, which writes no bytes of its own in GCM, so the tag
  // goes right behind the ciphertext.
  if (!feed(ctx.get(), plaintext, o, true) || EVP_EncryptFinal_ex(ctx.get(), o + plaintext.size(), &finl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + plaintext.size()) != 1) {
    Wipe(out);
    return cipherError("seal failed");
  }
  return out;
}

Result<std::string> OpenGCM(const Key& key, std::string_view nonce, std::string_view sealed, std::string_view aad) {
  if (nonce.size() != kNonceSize) return cipherError("incorrect nonce length given to GCM");
  // Input too short to hold a tag gets the same error as a failed check; it also keeps the
  // subtraction below from wrapping. Input of exactly kTagSize is an empty message.
  if (sealed.size() < kTagSize) return cipherError("message authentication failed");
  auto body = sealed.substr(0, sealed.size() - kTagSize);
  // Copied because the ctrl call takes a pointer to mutable data.
  std::string tag(sealed.substr(body.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cipherError("cannot allocate context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(nonce)) != 1 ||
      !feedAAD(ctx.get(), aad, false))
    return cipherError("open failed");
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int finl = 0;
  // The expected tag has to be set before the final step, which is where it is compared. Until
  // then out holds unverified plaintext.
  if (!feed(ctx.get(), body, o, false) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + body.size(), &finl) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    Wipe(out);
    return cipherError("message authentication failed");
  }
  return out;
}

std::array<std::uint8_t, 32> HMACSHA256(const Key& key, std::string_view data) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), mac.data(), &len);
  return mac;
}

std::array<std::uint8_t, 32> SHA256(std::string_view data) {
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

std::string Hex(std::string_view b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // Unsigned, so a byte such as 0xAF shifts to 10 and gives "af" and not a negative index.
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

}  // namespace kb::crypto
