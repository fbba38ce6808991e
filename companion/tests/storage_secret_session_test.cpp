// The encrypted Secret Service session: both ends agree, secrets go under a fresh IV, and peer values that would
// force a known secret are refused. Agreement with the keyring daemon itself is in secret_service_test.
#include "storage/secret_session.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kb::storage {
namespace {

QByteArray bytesOf(const BIGNUM* value, int size) {
  QByteArray bytes(size, Qt::Uninitialized);
  BN_bn2binpad(value, reinterpret_cast<unsigned char*>(bytes.data()), size);
  return bytes;
}

QByteArray pattern(int size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) bytes[i] = char(i * 37 + 1);
  return bytes;
}

const std::uint8_t* raw(const QByteArray& bytes) { return reinterpret_cast<const std::uint8_t*>(bytes.constData()); }

TEST(SecretSession, BothEndsAgreeAndSealUnderAFreshIV) {
  SecretSession ours;
  SecretSession theirs;
  ASSERT_EQ(ours.publicKey().size(), 128);
  ASSERT_NE(ours.publicKey(), theirs.publicKey());
  ASSERT_TRUE(ours.agree(theirs.publicKey()));
  ASSERT_TRUE(theirs.agree(ours.publicKey()));
  // The private value is used once.
  EXPECT_FALSE(ours.agree(theirs.publicKey()));

  for (int size : {0, 1, 15, 16, 32, 33}) {
    SCOPED_TRACE(size);
    const QByteArray plain = pattern(size);
    const auto sealed = ours.seal(raw(plain), plain.size());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->iv.size(), 16);
    EXPECT_EQ(sealed->ciphertext.size(), (size / 16 + 1) * 16);  // PKCS#7 always pads
    const std::optional<SecretBytes> opened = theirs.open(sealed->iv, sealed->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(opened->data()), qsizetype(opened->size())), plain);
  }
  const QByteArray plain = pattern(32);
  const auto first = ours.seal(raw(plain), plain.size());
  const auto second = ours.seal(raw(plain), plain.size());
  EXPECT_NE(first->iv, second->iv);
  EXPECT_NE(first->ciphertext, second->ciphertext);
}

TEST(SecretSession, PeerValuesOutsideTheGroupAreRefused) {
  BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
  BIGNUM* belowPrime = BN_dup(prime);
  BN_sub_word(belowPrime, 1);
  const struct {
    const char* name;
    QByteArray value;
  } cases[] = {
      {"empty", {}},
      {"zero", QByteArray(128, '\0')},
      {"one", QByteArray(1, '\x01')},
      {"p - 1", bytesOf(belowPrime, 128)},
      {"p", bytesOf(prime, 128)},
      {"above p", QByteArray(128, '\xff')},
      {"longer than the prime", QByteArray(1, '\x01').append(QByteArray(128, '\0'))},
  };
  BN_free(belowPrime);
  BN_free(prime);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretSession session;
    EXPECT_FALSE(session.agree(c.value));
    EXPECT_FALSE(session.agreed());
    EXPECT_FALSE(session.seal(raw(pattern(4)), 4));
  }
}

TEST(SecretSession, OpenRefusesWhatHasNotTheShapeOfASealedSecret) {
  SecretSession ours;
  SecretSession theirs;
  const QByteArray iv(16, '\x01');
  EXPECT_FALSE(ours.open(iv, QByteArray(16, '\x02')));  // before agreeing
  ASSERT_TRUE(ours.agree(theirs.publicKey()));
  for (int size : {0, 15, 17}) {
    EXPECT_FALSE(ours.open(QByteArray(size, '\x01'), QByteArray(16, '\x02'))) << "IV of " << size;
    EXPECT_FALSE(ours.open(iv, QByteArray(size, '\x02'))) << "ciphertext of " << size;
  }
  // Without its last block the secret ends in a byte of the plaintext (124), which is no PKCS#7 padding.
  ASSERT_TRUE(theirs.agree(ours.publicKey()));
  const QByteArray plain = pattern(32);
  const auto sealed = theirs.seal(raw(plain), plain.size());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(ours.open(sealed->iv, sealed->ciphertext));
  EXPECT_FALSE(ours.open(sealed->iv, sealed->ciphertext.left(32)));
}

// A 129-byte value with a leading zero (as KWallet sends one whose top bit is set) is the same number.
TEST(SecretSession, APeerValueWithLeadingZeroBytesIsTheSameNumber) {
  for (int run = 0; run < 8; ++run) {
    SecretSession ours;
    SecretSession theirs;
    ASSERT_TRUE(theirs.agree(ours.publicKey()));
    ASSERT_TRUE(ours.agree(QByteArray(1, '\0').append(theirs.publicKey())));
    const auto sealed = theirs.seal(raw(pattern(32)), 32);
    ASSERT_TRUE(sealed);
    const auto opened = ours.open(sealed->iv, sealed->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(opened->data()), int(opened->size())), pattern(32));
  }
}

// A public value starting 0xff 0x8… is read by KWallet as another number: another private value is drawn.
TEST(SecretSession, APublicValueKWalletWouldMisreadIsDrawnAgain) {
  BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
  BIGNUM* two = BN_new();
  BN_set_word(two, 2);
  BN_CTX* context = BN_CTX_new();
  // Find a private value whose public value falls on that edge (1 in 512).
  QByteArray edge;
  QByteArray publicValue;
  for (int draw = 0; draw < 20000 && edge.isEmpty(); ++draw) {
    QByteArray candidate(128, Qt::Uninitialized);
    for (char& byte : candidate) byte = char(std::rand());
    candidate[0] = char(candidate[0] & 0x7f);
    BIGNUM* exponent = BN_bin2bn(raw(candidate), 128, nullptr);
    BIGNUM* value = BN_new();
    BN_mod_exp(value, two, exponent, prime, context);
    publicValue = bytesOf(value, 128);
    if (std::uint8_t(publicValue[0]) == 0xff && std::uint8_t(publicValue[1]) >= 0x80) edge = candidate;
    BN_free(value);
    BN_free(exponent);
  }
  BN_CTX_free(context);
  BN_free(two);
  BN_free(prime);
  ASSERT_FALSE(edge.isEmpty());
  int draws = 0;
  SecretSession session([&](std::uint8_t* data, std::size_t size) {
    if (draws++ == 0) {
      std::memcpy(data, edge.constData(), size);
      return true;
    }
    return SecretSession::systemRandom(data, size);
  });
  EXPECT_EQ(draws, 2);
  ASSERT_EQ(session.publicKey().size(), 128);
  EXPECT_NE(session.publicKey(), publicValue);
  EXPECT_FALSE(std::uint8_t(session.publicKey()[0]) == 0xff && std::uint8_t(session.publicKey()[1]) >= 0x80);
}

// The shared secret leaves no copy in freed memory: the heap hands a freed block of its size back first, so the
// blocks malloc gives right after the agreement show what was left in them.
TEST(SecretSession, TheSharedSecretLeavesNoCopyInFreedMemory) {
  BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
  BIGNUM* two = BN_new();
  BN_set_word(two, 2);
  BN_CTX* context = BN_CTX_new();
  int leftBehind = 0;
  for (int run = 0; run < 8; ++run) {
    QByteArray ourPrivate;
    SecretSession ours([&](std::uint8_t* data, std::size_t size) {
      if (!SecretSession::systemRandom(data, size)) return false;
      data[0] &= 0x7f;
      ourPrivate = QByteArray(reinterpret_cast<const char*>(data), int(size));
      return true;
    });
    BIGNUM* theirPrivate = BN_new();
    BN_rand(theirPrivate, 1023, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BIGNUM* theirPublic = BN_new();
    BN_mod_exp(theirPublic, two, theirPrivate, prime, context);
    ASSERT_TRUE(ours.agree(bytesOf(theirPublic, 128)));
    std::vector<QByteArray> freed;
    for (std::size_t size = 120; size <= 160; size += 8) {
      std::vector<char*> blocks;
      for (int i = 0; i < 4; ++i) blocks.push_back(static_cast<char*>(std::malloc(size)));
      for (char* block : blocks) {
        freed.emplace_back(block, int(size));
        std::free(block);
      }
    }
    // The secret, worked out here only now: g^(xy) = (g^y)^x.
    BIGNUM* x = BN_bin2bn(raw(ourPrivate), 128, nullptr);
    BIGNUM* shared = BN_new();
    BN_mod_exp(shared, theirPublic, x, prime, context);
    const QByteArray secret = bytesOf(shared, 128);
    for (const QByteArray& block : freed) leftBehind += block.contains(secret.mid(64, 32)) ? 1 : 0;
    BN_clear_free(shared);
    BN_clear_free(x);
    BN_free(theirPublic);
    BN_clear_free(theirPrivate);
  }
  BN_CTX_free(context);
  BN_free(two);
  BN_free(prime);
  EXPECT_EQ(leftBehind, 0);
}

}  // namespace
}  // namespace kb::storage
