/*
 * Feeds bytes to a JSONLDecoder in pieces of varying size and checks which envelopes come out and
 * what stays in its buffer. Each append returns the envelopes of the lines completed by that call,
 * and an unfinished line waits for the next one. A line that isn't a readable envelope throws
 * JSONReadError, one that reads but breaks a rule throws IPCError with invalidFrame, and one that
 * is too long throws oversizedFrame. Since a failed append leaves bytes behind, the failure tests
 * use a new decoder for each case.
 */
#include <gtest/gtest.h>

#include "protocol/ipc_error.h"
#include "protocol/jsonl_decoder.h"

namespace kb::protocol {
namespace {

// The arguments are pasted in without escaping, so payload must be JSON text itself; "[]" or
// "null" makes a line with a payload of the wrong kind.
QByteArray line(const char* id, const char* type = "result", const char* payload = R"({"ok":true})") {
  return QByteArray(R"({"v":1,"id":")") + id + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

// A "result" line whose JSON is exactly `size` bytes long, without its line feed.
QByteArray lineOfSize(qsizetype size) {
  // Only the padding varies, so size must be at least the length of head and tail together.
  const QByteArray head = R"({"v":1,"id":"a","type":"result","payload":{"pad":")";
  const QByteArray tail = R"("}})";
  return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

template <typename Error>
void expectCode(JSONLDecoder& decoder, const QByteArray& bytes, IPCError::Code code) {
  try {
    decoder.append(bytes);
    ADD_FAILURE() << "accepted " << bytes.left(80).constData();
  } catch (const IPCError& error) {
    EXPECT_EQ(error.code(), code) << bytes.left(80).constData();
  }
}

TEST(JSONLDecoder, KeepsPartialLinesAcrossCalls) {
  JSONLDecoder decoder;
  const QByteArray third = line("c", "nativeCommand", R"({"x":[1,2]})");
  auto envelopes = decoder.append(QByteArray(line("a") + line("b", "status", "{}") + third.left(20)));
  ASSERT_EQ(envelopes.size(), 2);
  EXPECT_EQ(envelopes[0], Envelope("a", "result", {{"ok", true}}));
  EXPECT_EQ(envelopes[1], Envelope("b", "status"));
  EXPECT_EQ(decoder.buffer(), third.left(20));

  // The other bytes of the third line complete it: the decoder joins them to the 20 it kept, and
  // the buffer is empty again.
  envelopes = decoder.append(third.mid(20));
  ASSERT_EQ(envelopes.size(), 1);
  EXPECT_EQ(envelopes[0], Envelope("c", "nativeCommand", {{"x", JSONArray{1, 2}}}));
  EXPECT_TRUE(decoder.buffer().isEmpty());
}

TEST(JSONLDecoder, AssemblesALineFedOneByteAtATime) {
  JSONLDecoder decoder;
  const QByteArray bytes = line("one") + line("two");
  QList<Envelope> all;
  // Most of these calls return an empty list, and only the byte that is a line feed yields an
  // envelope, so the results have to be collected over all calls.
  for (char byte : bytes) all += decoder.append(QByteArrayView(&byte, 1));
  ASSERT_EQ(all.size(), 2);
  EXPECT_EQ(all[1].id, "two");
}

TEST(JSONLDecoder, RefusesLinesThisSideDoesNotAccept) {
  struct Case {
    QByteArray bytes;
    bool readError;  // otherwise invalidFrame
  };
  // The first two lines are well-formed envelopes and fail only by their type. An empty line isn't
  // skipped but counts as unreadable JSON.
  const Case cases[] = {
      {line("a", "initialize"), false},
      {line("a", "nativeResult"), false},
      {R"({"v":2,"id":"a","type":"result","payload":{}})"
       "\n",
       false},
      {R"({"v":1,"id":"","type":"result","payload":{}})"
       "\n",
       false},
      {line(QByteArray(129, 'i').constData()), false},
      {line("a", "result", "[]"), true},
      {line("a", "result", "null"), true},
      {"\n", true},
      {"not json\n", true},
      {R"({"v":1,"id":"a","type":"result","payload":{}} trailing)"
       "\n",
       true},
  };
  for (const auto& c : cases) {
    JSONLDecoder decoder;
    if (c.readError) {
      EXPECT_THROW(decoder.append(c.bytes), JSONReadError) << c.bytes.constData();
    } else {
      expectCode<IPCError>(decoder, c.bytes, IPCError::Code::invalidFrame);
    }
  }
}

TEST(JSONLDecoder, AcceptsUnknownKeysAndACarriageReturn) {
  JSONLDecoder decoder;
  // The carriage return stays at the end of the line when it is cut at the line feed; JSON allows
  // it there as whitespace.
  auto envelopes = decoder.append(R"({"v":1,"id":"a","type":"status","payload":{},"more":{"x":1}})"
                                  "\r\n");
  ASSERT_EQ(envelopes.size(), 1);
  EXPECT_EQ(envelopes[0].type, "status");
}

TEST(JSONLDecoder, FailureReturnsNothingOfTheCallAndKeepsTheBuffer) {
  JSONLDecoder decoder;
  try {
    // The line "good" is complete and valid, yet the exception means that the caller gets no
    // envelope for it.
    decoder.append(QByteArray(line("good") + "garbage\n" + line("after")));
    ADD_FAILURE() << "a broken line was accepted";
  } catch (const JSONReadError&) {
  }
  // The failure stopped at the broken line; what followed it was never read.
  EXPECT_EQ(decoder.buffer(), QByteArray("garbage"));
}

TEST(JSONLDecoder, LineLimitIs262143BytesOfJSON) {
  {
    JSONLDecoder decoder;
    // The limit counts the JSON without its line feed, so kLimit - 1 bytes is the longest line
    // that passes.
    auto envelopes = decoder.append(QByteArray(lineOfSize(JSONLDecoder::kLimit - 1) + "\n"));
    ASSERT_EQ(envelopes.size(), 1);
    EXPECT_TRUE(decoder.buffer().isEmpty());
  }
  {
    // 262,144 bytes are buffered without complaint; the line feed then fails.
    JSONLDecoder decoder;
    EXPECT_TRUE(decoder.append(lineOfSize(JSONLDecoder::kLimit)).isEmpty());
    expectCode<IPCError>(decoder, "\n", IPCError::Code::oversizedFrame);
  }
  {
    // So does any further byte, and a huge chunk fails without buffering it whole.
    JSONLDecoder decoder;
    expectCode<IPCError>(decoder, QByteArray(3 * JSONLDecoder::kLimit, 'x'), IPCError::Code::oversizedFrame);
    // Of the three times kLimit bytes offered, exactly kLimit are kept, so memory stays bounded
    // however large a chunk is.
    EXPECT_EQ(decoder.buffer().size(), JSONLDecoder::kLimit);
  }
  {
    JSONLDecoder decoder;
    // The long line fails in the same way when it arrives whole, with its line feed and between
    // two good lines, so the limit doesn't depend on how the bytes are split into calls.
    expectCode<IPCError>(decoder, line("a") + lineOfSize(JSONLDecoder::kLimit) + "\n" + line("b"),
                         IPCError::Code::oversizedFrame);
  }
}

}  // namespace
}  // namespace kb::protocol
