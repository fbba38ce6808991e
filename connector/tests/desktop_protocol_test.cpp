// The line framing, the envelope and the small helpers of the desktop engine.
#include <gtest/gtest.h>

#include <cstring>

#include "desktop/engine.h"
#include "desktop/protocol.h"
#include "desktop/reader.h"
#include "desktop_payload.h"

namespace kb::desktop {
namespace {

using kb::testing::PayloadOf;

// A sample record for ReadPayload. describe() gives the member names it accepts; a payload with
// another name, such as "other", is refused.
struct strictRecord {
  std::string Code;
  bool Replace = false;
};
template <class V>
void describe(V& v, strictRecord& r) {
  v("code", r.Code);
  v("replace", r.Replace);
}

// Feeds text in chunks of the given size and collects lines until more input is needed.
struct Split {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// Calls next() until it wants more input before it asks for space(), so lines already buffered
// come out first. The check for empty text follows next(), so the last chunk is still split before
// the return. A line that is too long ends the feeding at once.
Split feed(lineSplitter& s, std::string_view text, std::size_t chunk) {
  Split out;
  for (;;) {
    std::string line;
    auto o = s.next(line);
    if (o == lineSplitter::Outcome::Line) {
      out.lines.push_back(line);
      continue;
    }
    if (o == lineSplitter::Outcome::TooLong) {
      out.tooLong = true;
      return out;
    }
    if (text.empty()) return out;
    auto [at, room] = s.space();
    // Room in the buffer can be smaller than the chunk, so the copy takes the least of the three
    // sizes.
    std::size_t n = std::min({room, chunk, text.size()});
    std::memcpy(at, text.data(), n);
    s.commit(n);
    text.remove_prefix(n);
  }
}

TEST(DesktopLines, SplitsDropsCarriageReturnAndKeepsTheRest) {
  // With chunks of one byte, "\r\n" arrives in two commits, so the carriage return must be dropped
  // even when the line feed comes later.
  for (std::size_t chunk : {1u, 3u, 4096u}) {
    lineSplitter s;
    auto got = feed(s, "a\r\nb\n\r\r\nlast\r", chunk);
    // One carriage return is dropped per line: "\r\r\n" leaves "\r".
    EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b", "\r"})) << chunk;
    // The unfinished "last\r" loses its carriage return too, and a second call finds nothing
    // because the first took the rest.
    EXPECT_EQ(s.rest(), "last");
    EXPECT_EQ(s.rest(), std::nullopt);
  }
}

TEST(DesktopLines, LimitCountsTheLineFeed) {
  // With its line feed this line is exactly kMaxLine bytes, the most that fits; the splitter below
  // gets one byte more.
  std::string fits(kMaxLine - 1, 'x');
  lineSplitter s;
  auto got = feed(s, fits + "\n" + "y\n", 65536);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0].size(), kMaxLine - 1);
  EXPECT_EQ(got.lines[1], "y");
  EXPECT_EQ(s.capacity(), kMaxLine);

  lineSplitter over;
  EXPECT_TRUE(feed(over, std::string(kMaxLine, 'x') + "\n", 65536).tooLong);
}

TEST(DesktopLines, BufferGrowsFromItsFirstSizeByDoubling) {
  lineSplitter s;
  EXPECT_EQ(s.capacity(), kFirstBuffer);
  // One byte more than the first buffer holds, with no line feed to free space, forces a single
  // doubling.
  feed(s, std::string(kFirstBuffer + 1, 'x'), 65536);
  EXPECT_EQ(s.capacity(), 2 * kFirstBuffer);
}

TEST(DesktopEnvelope, ReadsLinesAsTheCompanionSendsThem) {
  auto m = ParseLine(R"({"v":1,"id":"a","type":"status","payload":{"k":[1,2]},"extra":true})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->V, 1);
  EXPECT_EQ(m->ID, "a");
  EXPECT_EQ(m->Type, "status");
  ASSERT_TRUE(m->Payload);
  EXPECT_EQ(json::Encode(*m->Payload), R"({"k":[1,2]})");

  // A bare null is a valid envelope with every member at its default; version 0 and the empty id
  // are then refused with a reply.
  auto null = ParseLine("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->V, 0);
  EXPECT_TRUE(null->ID.empty());
  EXPECT_FALSE(null->Payload);

  // A payload of null is present and holds JSON null, which differs from the missing payload
  // checked next.
  auto nullPayload = ParseLine(R"({"v":1,"id":"a","type":"x","payload":null})");
  ASSERT_TRUE(nullPayload);
  ASSERT_TRUE(nullPayload->Payload);
  EXPECT_TRUE(nullPayload->Payload->isNull());
  EXPECT_FALSE(ParseLine(R"({"v":1,"id":"a","type":"x"})")->Payload);
  // A repeated payload: the last one, as for every member.
  auto repeated = ParseLine(R"({"v":1,"payload":1,"type":"x","PAYLOAD":[2]})");
  // "PAYLOAD" counts as a repeat of "payload", so member names match whatever their case.
  ASSERT_TRUE(repeated && repeated->Payload);
  EXPECT_EQ(json::Encode(*repeated->Payload), "[2]");
}

TEST(DesktopEnvelope, RejectsWhatIsNoEnvelope) {
  // The version must be written as an integer: "1" in quotes and 1.0 both fail, as does text after
  // the closing brace.
  for (std::string_view line : {"", " ", "\t", "[]", "1", "\"x\"", "{", R"({"v":"1"})", R"({"v":1.0})",
                                R"({"id":5})", R"({"type":null,"id":[]})", R"({"v":1} x)"}) {
    auto m = ParseLine(line);
    ASSERT_FALSE(m) << line;
    EXPECT_EQ(m.error().message(), "invalid desktop message") << line;
  }
}

TEST(DesktopEnvelope, WritesKeysInOrderAndEscapes) {
  EXPECT_EQ(EncodeLine("i<d>", "result", R"({"ok":true})"),
            "{\"v\":1,\"id\":\"i\\u003cd\\u003e\",\"type\":\"result\",\"payload\":{\"ok\":true}}\n");
  auto fail = json::Encode(Result::Fail("not_initialized"));
  EXPECT_EQ(*fail, R"({"ok":false,"code":"not_initialized"})");
  EXPECT_EQ(*json::Encode(Result::Success()), R"({"ok":true})");
}

// Zero counts, false and empty strings are written out, but the cloud's code and nativeGeneration
// appear only once set.
TEST(DesktopStatus, KeysInTheirOrder) {
  desktop::Status s;
  s.BridgeOrigin = "https://a&b";
  EXPECT_EQ(*json::Encode(s),
            R"({"cloud":{"state":"ready"},"scrobbling":{"enabled":false,"pending":0,"checking":0,"dropped":0,)"
            R"("ignored":0},"paired":false,"running":false,"bridgeOrigin":"https://a\u0026b","roonHost":"",)"
            R"("roonEnabled":false,"appleMusicEnabled":false})");
  s.NativeGeneration = "G";
  s.Cloud = {"action_required", "authorization_invalid"};
  auto text = *json::Encode(s);
  EXPECT_NE(text.find(R"({"cloud":{"state":"action_required","code":"authorization_invalid"})"), std::string::npos);
  std::string tail = R"("appleMusicEnabled":false,"nativeGeneration":"G"})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// JSON null is accepted as a payload while a missing one is not. value_or("") keeps them apart,
// since PayloadOf turns "" into nothing.
TEST(DesktopPayload, ReadsStrictly) {
  struct Case {
    std::optional<std::string> payload;  // nothing: the envelope had none
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{R"({"code":"abc","replace":true})", true},
                                         {R"({"code":"abc"})", true},
                                         {"null", true},
                                         {std::nullopt, false},
                                         {R"({"code":"abc","other":1})", false},
                                         {R"({"code":5})", false},
                                         {R"({"replace":"yes"})", false},
                                         {R"([])", false}}) {
    strictRecord r;
    EXPECT_EQ(ReadPayload(PayloadOf(c.payload.value_or("")), r).ok(), c.ok) << c.payload.value_or("(none)");
  }
}

// The alphabet is A to Z, then 2 to 7, so five zero bits give 'A' and five ones give '7'. The 26
// characters take 130 bits, and the last is '7' too, so all its bits must come from the source.
TEST(DesktopHelpers, NativeGenerationTakesFiveBitsPerCharacter) {
  auto zeros = newNativeGeneration([](std::span<std::uint8_t> b) {
    std::fill(b.begin(), b.end(), 0);
    return kb::Status();
  });
  EXPECT_EQ(*zeros, std::string(26, 'A'));
  auto ones = newNativeGeneration([](std::span<std::uint8_t> b) {
    std::fill(b.begin(), b.end(), 0xFF);
    return kb::Status();
  });
  EXPECT_EQ(*ones, std::string(26, '7'));
  // 0b00001 00010 00011 ... : the bits are read from the first byte's top bit on.
  auto counting = newNativeGeneration([](std::span<std::uint8_t> b) {
    // The two bytes read 00001000 10000110, cut into fives 00001 00010 00011 and then zeros:
    // values 1, 2, 3, 0, hence "BCDA".
    std::fill(b.begin(), b.end(), 0);
    b[0] = 0b00001000;
    b[1] = 0b10000110;
    return kb::Status();
  });
  EXPECT_EQ(counting->substr(0, 4), "BCDA");
  auto failing = newNativeGeneration([](std::span<std::uint8_t>) { return kb::Status(Error("no randomness")); });
  EXPECT_FALSE(failing);
  auto real = newNativeGeneration(SecureRandom);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->size(), 26u);
  EXPECT_EQ(real->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(*real, *newNativeGeneration(SecureRandom));
}

}  // namespace
}  // namespace kb::desktop
