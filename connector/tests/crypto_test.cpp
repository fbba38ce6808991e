// Known answers for the OpenSSL wrappers, and the strict Base64 and UTF-8 helpers.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/utf8.h"

namespace kb {
namespace {

// Checks the cipher, hash, Base64 and UTF-8 helpers against fixed inputs and expected outputs.
// Vectors are kept as hex text: unhex turns them into raw bytes for a call, and crypto::Hex turns
// the output back into text, so a mismatch prints readably. The GCM table is shared by two tests,
// and the other tests carry their own cases. Fallible calls return a result that is asserted
// before it is dereferenced, because ASSERT leaves the test at once whereas EXPECT would carry on
// into the missing value.
std::string unhex(std::string_view h) {
  std::string out;
  // Two digits make one byte, so "cafe" gives the bytes 0xca and 0xfe. The bound i + 1 < size
  // keeps substr on whole pairs, and an empty string gives an empty result, as the first GCM case
  // needs for its aad.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Copies the digest array into a string, the form in which the tests hand bytes to crypto::Hex.
std::string str(const std::array<std::uint8_t, 32>& a) { return std::string(a.begin(), a.end()); }

// The AES-256 cases of the GCM submission to NIST (test cases 14 and 16).
struct GCMCase {
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  // Held apart from the ciphertext here, but the sealed form is the ciphertext followed directly
  // by the tag, so tests join the two before comparing or opening.
  const char* tag;
};

const GCMCase kGCMCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(GCM, KnownAnswers) {
  for (const auto& c : kGCMCases) {
    crypto::Key key(unhex(c.key));
    auto sealed = crypto::SealGCM(key, unhex(c.nonce), unhex(c.plaintext), unhex(c.aad));
    ASSERT_TRUE(sealed.ok());
    // Comparing the joined hex checks the order and length of the output as well as its bytes.
    EXPECT_EQ(crypto::Hex(*sealed), std::string(c.ciphertext) + c.tag);
    auto opened = crypto::OpenGCM(key, unhex(c.nonce), *sealed, unhex(c.aad));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, unhex(c.plaintext));
  }
}

TEST(GCM, TamperingFailsAuthentication) {
  // The second case has both a ciphertext and a 20-byte aad, so each can be altered. The first has
  // an empty aad, where badAAD[3] would be out of range.
  const auto& c = kGCMCases[1];
  crypto::Key key(unhex(c.key));
  const std::string nonce = unhex(c.nonce), aad = unhex(c.aad);
  const std::string sealed = unhex(std::string(c.ciphertext) + c.tag);
  std::string badTag = sealed, badBody = sealed, badAAD = aad;
  // The tag comes last, so the final byte belongs to it, while byte 0 belongs to the ciphertext.
  // One flipped bit is enough: 0x52 becomes 0xd2 in badBody.
  badTag.back() ^= 1;
  badBody[0] ^= 0x80;
  badAAD[3] ^= 1;
  crypto::Key otherKey(std::string(32, '\x01'));
  std::string otherNonce = nonce;
  otherNonce[0] ^= 1;

  struct Attempt {
    const char* name;
    // A reference, so key and otherKey must outlive the table; the strings beside it are copies.
    const crypto::Key& key;
    std::string nonce, sealed, aad;
  } attempts[] = {
      {"tag", key, nonce, badTag, aad},
      {"ciphertext", key, nonce, badBody, aad},
      {"aad", key, nonce, sealed, badAAD},
      {"missing aad", key, nonce, sealed, ""},
      {"key", otherKey, nonce, sealed, aad},
      {"nonce", key, otherNonce, sealed, aad},
      {"shorter than a tag", key, nonce, sealed.substr(0, 15), aad},
  };
  for (const auto& a : attempts) {
    auto r = crypto::OpenGCM(a.key, a.nonce, a.sealed, a.aad);
    ASSERT_FALSE(r.ok()) << a.name;
    // The same message is expected for every row, even for 15 bytes that cannot hold the 16-byte
    // tag, so the error does not tell a caller which input was wrong.
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed") << a.name;
  }
}

TEST(GCM, EmptyPlaintextIsJustTheTag) {
  crypto::Key key(std::string(32, 'k'));
  auto sealed = crypto::SealGCM(key, std::string(12, 'n'), "", "label");
  ASSERT_TRUE(sealed.ok());
  // GCM ciphertext is as long as its plaintext, so with nothing to encrypt only the tag remains.
  // It still covers the label.
  EXPECT_EQ(sealed->size(), crypto::kTagSize);
  auto opened = crypto::OpenGCM(key, std::string(12, 'n'), *sealed, "label");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "");
}

TEST(GCM, RejectsWrongNonceLength) {
  crypto::Key key;
  EXPECT_FALSE(crypto::SealGCM(key, std::string(11, '\0'), "x", "").ok());
  // The sealed input is 17 bytes, one more than a tag, so it is long enough to open and only the
  // 16-byte nonce is left as the reason to refuse.
  EXPECT_FALSE(crypto::OpenGCM(key, std::string(16, '\0'), std::string(17, '\0'), "").ok());
}

// RFC 4231 cases 1-3. HMAC pads short keys with zeros to the block size, so a key padded
// with zeros to 32 bytes gives the same MAC as the RFC's shorter key.
TEST(HMAC, RFC4231) {
  struct {
    std::string key, data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
  };
  for (const auto& c : cases) {
    std::string padded = c.key;
    // "Jefe" is 4 bytes and gains 28 zero bytes here; the 20-byte keys gain 12.
    padded.resize(crypto::kKeySize, '\0');
    EXPECT_EQ(crypto::Hex(str(crypto::HMACSHA256(crypto::Key(padded), c.data))), c.mac);
  }
}

TEST(SHA256, KnownAnswers) {
  EXPECT_EQ(crypto::Hex(str(crypto::SHA256("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::Hex(str(crypto::SHA256(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // literal at once. The 0x0f byte shows that a leading zero digit is kept.
  EXPECT_EQ(crypto::Hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(crypto::Hex(""), "");
}

TEST(Wipe, ZeroesStringAndKey) {
  std::string s = "secret material";
  // Taken before the wipe, because the string is empty afterwards and only its old buffer can show
  // that the bytes were overwritten and not just the length reset.
  const char* p = s.data();
  crypto::Wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(std::string(p, 15), std::string(15, '\0'));

  crypto::Key k(std::string(32, 'z'));
  crypto::Wipe(k.data(), k.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.data()), k.size()), std::string(32, '\0'));
}

// RFC 4648 section 10.
TEST(Base64, EncodeAndDecodeVectors) {
  std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto d = Base64DecodeStrict(encoded);
    ASSERT_TRUE(d.ok()) << encoded;
    EXPECT_EQ(*d, plain);
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths 0, 37, 74 up to 222 leave remainders 0, 1 and 2 when divided by 3, so all three
  // padding forms are met.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    auto d = Base64DecodeStrict(Base64Encode(all.substr(0, n)));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, all.substr(0, n));
  }
  // The bits of fb ff split into 62, 63 and 60, which are '+', '/' and '8'. The first two are the
  // characters that differ in the URL alphabet.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  // Unused bits: in "Zh==" the 'h' is 33, binary 100001, and its low four bits belong to no byte,
  // so only 'g' (32) is canonical. In "Zm9=" the '9' is 61, whose low two bits must be zero, as in
  // '8' (60).
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding too long
      "Zm9v====",  // an extra padding group
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm 9v",     // whitespace
      "Zm9v\n",    // line break
      " Zm9v",     // leading space
      "Zm-v",      // URL alphabet
      "Zm_v",      // URL alphabet
      "Zm=v",      // padding inside a group
      "Zg==Zg==",  // padding before the end
      "====",      // padding only
      "Z===",      // one character of data
      "Zm9v*A==",  // character outside the alphabet
  };
  for (const char* text : bad) EXPECT_FALSE(Base64DecodeStrict(text).ok()) << '"' << text << '"';
  // The view needs its length of 8, since a plain literal would end at "Zm9v", which is valid.
  // Eight is a whole number of groups, so the NUL bytes themselves must cause the refusal.
  EXPECT_FALSE(Base64DecodeStrict(std::string_view("Zm9v\0\0\0\0", 8)).ok());
}

TEST(UTF8, ValidityTable) {
  struct {
    std::string text;
    bool valid;
    // A byte that cannot be decoded counts as one rune, so the truncated e2 82 counts 2 and the
    // surrogate ed a0 80 counts 3.
    std::size_t runes;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xc3\xa9", true, 1},                   // é
      {"\xe2\x82\xac", true, 1},               // €
      {"\xf0\x9f\x98\x80", true, 1},           // U+1F600
      {"\xf4\x8f\xbf\xbf", true, 1},           // U+10FFFF
      {"\xef\xbf\xbd", true, 1},               // U+FFFD itself
      {"\xc3", false, 1},                      // truncated
      {"\xe2\x82", false, 2},                  // truncated
      {"\xc0\x80", false, 2},                  // overlong NUL
      {"\xe0\x80\xaf", false, 3},              // overlong '/'
      {"\xed\xa0\x80", false, 3},              // surrogate
      {"\xf4\x90\x80\x80", false, 4},          // past U+10FFFF
      {"\xff", false, 1},
      {"\x80", false, 1},                      // stray continuation
      {"a\xe2\x82\xac" "b", true, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::Valid(c.text), c.valid) << crypto::Hex(c.text);
    EXPECT_EQ(utf8::RuneCount(c.text), c.runes) << crypto::Hex(c.text);
    // Sanitize must give valid text for every row, and must leave text that was already valid
    // unchanged.
    std::string clean = utf8::Sanitize(c.text);
    EXPECT_TRUE(utf8::Valid(clean)) << crypto::Hex(c.text);
    if (c.valid) {
      EXPECT_EQ(clean, c.text);
    }
  }
}

TEST(UTF8, TrimSpaceRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::TrimSpace("  abc \t"), "abc");
  EXPECT_EQ(utf8::TrimSpace("\u00a0\u3000a b\u2003\n"), "a b");
  EXPECT_EQ(utf8::TrimSpace(" a\xff "), "a\xff");  // an invalid byte is not space
  EXPECT_EQ(utf8::TrimSpace(" \r\n "), "");
  EXPECT_EQ(utf8::TrimSpace("x"), "x");
}

TEST(UTF8, SanitizeReplacesEachBadByte) {
  // The literal is split because a hex escape has no length limit and would take the 'b' as
  // another digit.
  EXPECT_EQ(utf8::Sanitize("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8::Sanitize("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8::Sanitize("\xe2\x82" "x"), "\xef\xbf\xbd\xef\xbf\xbd" "x");
}

TEST(UTF8, DecodeRune) {
  std::size_t len = 0;
  // Decoding starts at byte offset 1, past the 'x'. The bytes e2 82 ac carry 0x2, 0x02 and 0x2c,
  // which join to 0x20ac.
  EXPECT_EQ(utf8::DecodeRune("x\xe2\x82\xac", 1, len), U'\u20ac');
  EXPECT_EQ(len, 3u);
  // Bad input yields U+FFFD with length 1, so a loop that adds len moves on by one byte. A real
  // U+FFFD takes three bytes, and len tells the two apart.
  EXPECT_EQ(utf8::DecodeRune("\xc0\x80", 0, len), U'\ufffd');
  EXPECT_EQ(len, 1u);
  // Empty input also reports length 1, so a caller must test for the end of the text itself.
  EXPECT_EQ(utf8::DecodeRune("", 0, len), U'\ufffd');
  EXPECT_EQ(len, 1u);
}

TEST(UTF8, AppendRune) {
  struct {
    // The values sit on both sides of each change in encoded length, such as 0x7ff (two bytes) and
    // 0x800 (three). A surrogate and a value past 0x10ffff are written as U+FFFD.
    char32_t rune;
    std::string bytes;
  } cases[] = {
      {U'A', "A"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
      {0xd800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out;
    utf8::AppendRune(out, c.rune);
    EXPECT_EQ(out, c.bytes) << std::hex << static_cast<std::uint32_t>(c.rune);
  }
}

TEST(UTF8, TruncateRunesKeepsWholeCodePoints) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € U+1F600
  EXPECT_EQ(utf8::TruncateRunes(s, 0), "");
  EXPECT_EQ(utf8::TruncateRunes(s, 2), "a\xc3\xa9");
  // The limit counts code points, not bytes: three of them take 1 + 2 + 3 = 6 bytes here.
  EXPECT_EQ(utf8::TruncateRunes(s, 3), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(utf8::TruncateRunes(s, 4), s);
  EXPECT_EQ(utf8::TruncateRunes(s, 10), s);
  // Invalid bytes count one each and are kept as they are, not replaced.
  EXPECT_EQ(utf8::TruncateRunes("\xff\xff\xff", 2), "\xff\xff");
}

}  // namespace
}  // namespace kb
