/*
 * Checks how MOO messages and SOOD packets are read from and written to bytes. Small helpers build
 * the input, two tables run single inputs through parseMessage and parseSOOD and compare the
 * verdict and the error text, and separate tests look at parsed parts, encoded text and
 * transaction IDs. The query test joins both directions, since it feeds the output of soodQuery
 * back into parseSOOD.
 */
#include <gtest/gtest.h>

#include <set>

#include "roon/moo.h"
#include "roon/sood.h"

namespace kb::roon {
namespace {

// The first line feed ends the last header and the second forms the empty line, so head must not
// end in a line feed itself.
std::string frame(std::string head, std::string body = "") { return head + "\n\n" + body; }

// A well-formed JPEG-typed frame of exactly n bytes (n is large, so the length has 7 digits).
std::string jpegFrameOfSize(std::size_t n) {
  // The seven zeros hold the place of the length. Replacing them with exactly seven digits keeps
  // the head at 87 bytes, so for n = 2000000 the body is 1999913 bytes and the frame totals n.
  std::string head = "MOO/1 COMPLETE Success\nRequest-Id: 1\nContent-Length: 0000000\nContent-Type: image/jpeg\n\n";
  std::string body(n - head.size(), 'x');
  head.replace(head.find("0000000"), 7, std::to_string(body.size()));
  return head + body;
}

// name becomes the suffix of the generated test, so it must be unique in its table and free of
// spaces and punctuation.
struct FrameCase {
  const char* name;
  std::string frame;
  bool valid;
};

class ParseMessageTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ParseMessageTable, AcceptsOrRejects) {
  auto r = parseMessage(GetParam().frame);
  EXPECT_EQ(r.ok(), GetParam().valid);
  if (!r.ok()) {
    EXPECT_EQ(r.error().message(), "invalid MOO frame");
  }
}

const std::string kJSONHead = "MOO/1 COMPLETE Success\nRequest-Id: 3\nContent-Type: application/json";

// Neighbouring rows mark the edges of a rule: 18446744073709551615 is the largest unsigned 64-bit
// number and passes, one more fails. In headerAtLimit 33 bytes precede the padding, so the head
// has 33 + 8159 = 8192 bytes, not counting the two line feeds from frame. noEmptyLine bypasses
// frame, which would supply the missing line.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseMessageTable,
    ::testing::Values(
        FrameCase{"ping", frame("MOO/1 REQUEST com.roonlabs.ping:1/ping\nRequest-Id: 7"), true},
        FrameCase{"emptyName", frame("MOO/1 COMPLETE \nRequest-Id: 7"), true},
        FrameCase{"lengthLongerThanBody", frame("MOO/1 COMPLETE Success\nRequest-Id: 1\nContent-Length: 5\nContent-Type: text/plain", "abcd"), false},
        FrameCase{"bodyWithoutType", frame("MOO/1 COMPLETE Success\nRequest-Id: 1\nContent-Length: 5", "abcde"), false},
        FrameCase{"bodyWithoutLength", frame("MOO/1 COMPLETE Success\nRequest-Id: 1\nContent-Type: text/plain", "abcde"), false},
        FrameCase{"incompleteJSON", frame(kJSONHead + "\nContent-Length: 8", "{\"a\": 1"), false},
        FrameCase{"emptyJSON", frame(kJSONHead), false},
        FrameCase{"goodJSON", frame(kJSONHead + "\nContent-Length: 8", "{\"a\": 1}"), true},
        FrameCase{"jpegUnchecked", frame("MOO/1 COMPLETE Success\nRequest-Id: 1\nContent-Length: 3\nContent-Type: image/jpeg", "xyz"), true},
        FrameCase{"twoRequestIds", frame("MOO/1 REQUEST a\nRequest-Id: 1\nRequest-Id: 1"), false},
        FrameCase{"repeatedOtherHeader", frame("MOO/1 REQUEST a\nRequest-Id: 1\nX: a\nX: b"), false},
        FrameCase{"wordId", frame("MOO/1 REQUEST a\nRequest-Id: seven"), false},
        FrameCase{"negativeId", frame("MOO/1 REQUEST a\nRequest-Id: -1"), false},
        FrameCase{"idBeyond64Bits", frame("MOO/1 REQUEST a\nRequest-Id: 18446744073709551616"), false},
        FrameCase{"largestId", frame("MOO/1 REQUEST a\nRequest-Id: 18446744073709551615"), true},
        FrameCase{"emptyId", frame("MOO/1 REQUEST a\nRequest-Id:  "), false},
        FrameCase{"noId", frame("MOO/1 REQUEST a\nX-Other: 1"), false},
        FrameCase{"lowerCaseKey", frame("MOO/1 REQUEST a\nrequest-id: 1"), false},
        FrameCase{"otherVersion", frame("MOO/2 REQUEST a\nRequest-Id: 1"), false},
        FrameCase{"otherVerb", frame("MOO/1 NOTIFY a\nRequest-Id: 1"), false},
        FrameCase{"twoPartFirstLine", frame("MOO/1 REQUEST\nRequest-Id: 1"), false},
        FrameCase{"lineWithoutColon", frame("MOO/1 REQUEST a\nRequest-Id: 1\nnocolon"), false},
        FrameCase{"noEmptyLine", std::string("MOO/1 REQUEST a\nRequest-Id: 1\n"), false},
        FrameCase{"negativeLength", frame("MOO/1 REQUEST a\nRequest-Id: 1\nContent-Length: -1"), false},
        FrameCase{"wordLength", frame("MOO/1 REQUEST a\nRequest-Id: 1\nContent-Length: five"), false},
        FrameCase{"zeroLength", frame("MOO/1 REQUEST a\nRequest-Id: 1\nContent-Length: 0"), true},
        FrameCase{"bigHeader", frame("MOO/1 REQUEST a\nRequest-Id: 1\nX-Pad: " + std::string(9000, 'p')), false},
        FrameCase{"headerAtLimit", frame("MOO/1 REQUEST a\nRequest-Id: 1\nX: " + std::string(8192 - 33, 'p')), true},
        FrameCase{"frameOneByteTooLong", jpegFrameOfSize(kMaxFrame + 1), false},
        FrameCase{"frameAtLimit", jpegFrameOfSize(kMaxFrame), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseMessage, ReturnsTheParts) {
  auto m = parseMessage(frame("MOO/1 REQUEST com.roonlabs.ping:1/ping\nRequest-Id: 7"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Verb, "REQUEST");
  EXPECT_EQ(m->Name, "com.roonlabs.ping:1/ping");
  EXPECT_EQ(m->ID, "7");
  EXPECT_EQ(m->ContentType, "");
  EXPECT_EQ(m->Body, "");

  // The blanks around header values are dropped, but the ID stays text: 0012 keeps its zeros. The
  // name runs to the end of the first line, spaces included.
  auto n = parseMessage(frame("MOO/1 COMPLETE Not Found Here\nRequest-Id:  0012 \nContent-Type:  application/json \nContent-Length: 2", "{}"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Name, "Not Found Here");
  EXPECT_EQ(n->ID, "0012");
  EXPECT_EQ(n->ContentType, "application/json");
  EXPECT_EQ(n->Body, "{}");
}

// Without a body argument neither Content-Length nor Content-Type is written. With one, the length
// counts its bytes, here 7.
TEST(EncodeMessage, WritesHeadersInOrder) {
  EXPECT_EQ(encodeMessage("REQUEST", "com.roonlabs.registry:1/info", "0"),
            "MOO/1 REQUEST com.roonlabs.registry:1/info\nRequest-Id: 0\n\n");
  EXPECT_EQ(encodeMessage("COMPLETE", "Success", "12", std::optional<std::string_view>("{\"a\":1}")),
            "MOO/1 COMPLETE Success\nRequest-Id: 12\nContent-Length: 7\nContent-Type: application/json\n\n{\"a\":1}");
}

struct SoodCase {
  const char* name;
  std::string packet;
  bool valid;
};

std::string reply(std::string props) { return std::string("SOOD\x02R", 6) + props; }
std::string prop(std::string key, std::string value) {
  std::string p;
  appendSOODProperty(p, key, &value);
  return p;
}

class ParseSOODTable : public ::testing::TestWithParam<SoodCase> {};

TEST_P(ParseSOODTable, AcceptsOrRejects) {
  auto r = parseSOOD(GetParam().packet);
  EXPECT_EQ(r.ok(), GetParam().valid);
  if (!r.ok()) {
    EXPECT_EQ(r.error().message(), "invalid SOOD packet");
  }
}

// A property is a key length byte, the key, a two-byte length with the high byte first, and the
// value: \x00\x0a announces 10 bytes, so 9 are too few. The explicit sizes 3 and 4 keep zero bytes
// that would otherwise end the string. "\x05" "ab" is split because the hex escape would take a
// and b as further digits.
INSTANTIATE_TEST_SUITE_P(
    Packets, ParseSOODTable,
    ::testing::Values(SoodCase{"bare", reply(""), true}, SoodCase{"short", std::string("SOOD\x02", 5), false},
                      SoodCase{"query", std::string("SOOD\x02Q", 6), false},
                      SoodCase{"version1", std::string("SOOD\x01R", 6), false},
                      SoodCase{"magic", std::string("SOOX\x02R", 6), false},
                      SoodCase{"zeroKey", reply(std::string("\x00\x00\x00", 3)), false},
                      SoodCase{"keyPastEnd", reply("\x05" "ab"), false},
                      SoodCase{"lengthPastEnd", reply("\x02" "ab" "\x00"), false},
                      SoodCase{"nineOfTen", reply(std::string("\x01k\x00\x0a", 4) + "123456789"), false},
                      SoodCase{"tenOfTen", reply(std::string("\x01k\x00\x0a", 4) + "1234567890"), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The length 0xffff stands for a property without a value, so b reads as empty and parsing goes on
// with the next key instead of looking for 65535 bytes.
TEST(ParseSOOD, ReadsPropertiesLaterWins) {
  auto r = parseSOOD(reply(prop("a", "1") + std::string("\x01" "b\xff\xff", 4) + prop("a", "2") + prop("c", "")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", ""}}));
}

TEST(SOODQuery, Is104BytesWithAFreshVersion4Tid) {
  std::set<std::string> tids;
  for (int i = 0; i < 3; ++i) {
    auto tid = newTransactionID(SecureRandom);
    ASSERT_TRUE(tid.ok());
    std::string q = soodQuery(*tid);
    ASSERT_EQ(q.size(), 104u);
    EXPECT_EQ(q.substr(0, 4), "SOOD");
    EXPECT_EQ(q[4], 0x02);
    EXPECT_EQ(q[5], 0x51);
    // parseSOOD refuses queries, so the type byte is switched from Q to R to read the properties
    // back.
    std::string asReply = q;
    asReply[5] = 'R';
    auto props = parseSOOD(asReply);
    ASSERT_TRUE(props.ok());
    EXPECT_EQ((*props)["query_service_id"], kRoonServiceID);
    EXPECT_EQ((*props)["_tid"], *tid);
    ASSERT_EQ(tid->size(), 36u);
    // In the text form of a UUID, index 14 holds the version digit and index 19 the variant, whose
    // top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ((*tid)[14], '4');
    EXPECT_NE(std::string("89ab").find((*tid)[19]), std::string::npos);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ((*tid)[k], '-');
    tids.insert(*tid);
  }
  EXPECT_EQ(tids.size(), 3u);
}

// With every random bit set the forced ones stand out: the version digit f becomes 4, and the
// variant byte 0xff becomes 0xbf. An error from the random source comes back with its message
// unchanged.
TEST(SOODQuery, SetsVersionBitsWhateverTheRandomBytes) {
  auto ones = newTransactionID([](std::span<std::uint8_t> b) {
    std::fill(b.begin(), b.end(), 0xFF);
    return Status{};
  });
  ASSERT_TRUE(ones.ok());
  EXPECT_EQ(*ones, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  auto failing = newTransactionID([](std::span<std::uint8_t>) { return Status(Error("no entropy")); });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message(), "no entropy");
}

}  // namespace
}  // namespace kb::roon
