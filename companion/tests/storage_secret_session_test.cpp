// The encrypted Secret Service session: both ends agree, secrets go under a fresh IV, and peer values that would
// force a known secret are refused. Agreement with the keyring daemon itself is in secret_service_test.
#include "storage/secret_session.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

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

}  // namespace
}  // namespace kb::storage
