/*
 * Takes JSON text through JSONValue and back, and then through Envelope, the message with v, id,
 * type and payload that is built on it. Input that can't be read must throw JSONReadError, while a
 * value that can't be written must throw IPCError with invalidFrame, so callers can tell the two
 * directions apart. Most cases compare a value, its exact bytes and the value read from those
 * bytes, so reading, equality and writing have to change together. The last tests fix the limits
 * that encodedLine enforces on version, id and line size.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "protocol/envelope.h"
#include "protocol/ipc_error.h"
#include "protocol/json_value.h"

namespace kb::protocol {
namespace {

TEST(JSONValue, ReadsEachKindByToken) {
  struct Case {
    const char* json;
    JSONValue::Kind kind;
  };
  const Case cases[] = {
      {"null", JSONValue::Kind::null}, {"true", JSONValue::Kind::boolean},    {"false", JSONValue::Kind::boolean},
      {"1", JSONValue::Kind::number},  {"-2.5e3", JSONValue::Kind::number},   {"\"1\"", JSONValue::Kind::string},
      {"{}", JSONValue::Kind::object}, {"[1,\"a\"]", JSONValue::Kind::array},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONValue::fromJSON(c.json).kind(), c.kind) << c.json;
  }
  EXPECT_EQ(JSONValue::fromJSON("true").boolean(), true);
  // An accessor of another kind gives an empty optional and converts nothing: true is not 1, and
  // the string "1" is not a number.
  EXPECT_FALSE(JSONValue::fromJSON("true").number().has_value());
  EXPECT_EQ(JSONValue::fromJSON("1").number(), 1.0);
  EXPECT_FALSE(JSONValue::fromJSON("1").boolean().has_value());
  EXPECT_EQ(JSONValue::fromJSON("\"1\"").string(), QStringLiteral("1"));
  EXPECT_FALSE(JSONValue::fromJSON("\"1\"").number().has_value());
}

TEST(JSONValue, RefusesWhatIsNotOneJSONValue) {
  // Among these, "1 2" and "{} x" start with a complete value and fail on what follows it, the
  // byte 0xFF is not valid UTF-8, and 1e400 is beyond the largest double (about 1.8e308) and must
  // be refused instead of becoming infinity.
  for (const char* json : {"", "nul", "{\"a\":}", "[1,]", "1 2", "{} x", "\"\xff\"", "1e400", "{'a':1}"}) {
    EXPECT_THROW(JSONValue::fromJSON(json), JSONReadError) << json;
  }
}

TEST(JSONValue, RepeatedMemberKeepsTheLastValue) {
  auto object = JSONValue::fromJSON(R"({"a":1,"b":true,"a":"x"})").object();
  ASSERT_TRUE(object);
  EXPECT_EQ(object->value("a"), JSONValue("x"));
  // Two members, a and b: the second "a" replaces the first and isn't counted again.
  EXPECT_EQ(object->size(), 2);
}

// A leading U+FEFF is part of a string or key, not a byte order mark to drop.
TEST(JSONValue, LeadingFeffStaysInStringsAndKeys) {
  // The first key carries U+FEFF as its three raw UTF-8 bytes, the value of "s" as a JSON escape,
  // so both ways of writing it are covered. The size of 3 shows that the marked "ok" and the plain
  // "ok" remain different keys.
  const auto object = JSONValue::fromJSON("{\"\xef\xbb\xbfok\":1,\"ok\":2,\"s\":\"\\ufeffx\"}").object();
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size(), 3);
  EXPECT_EQ(object->value(QStringLiteral("\ufeffok")), JSONValue(1));
  EXPECT_EQ(object->value("s"), JSONValue(QStringLiteral("\ufeffx")));
  const Envelope envelope = Envelope::fromJSON(R"({"v":1,"id":"\ufeffabc","type":"\ufeffresult","payload":{}})");
  EXPECT_EQ(envelope.id, QStringLiteral("\ufeffabc"));
  EXPECT_EQ(envelope.type, QStringLiteral("\ufeffresult"));
  EXPECT_EQ(Envelope::fromJSON(envelope.toJSON()), envelope);
}

// Numbers read as the nearest double, so what is written reads back to the same value.
TEST(JSONValue, NumbersReadExactlyAndRoundTrip) {
  // 9007199254740993 is 2^53 + 1, which no double can hold; the literal is already rounded to
  // 9007199254740992 here. 2.2250738585072014e-308 is the smallest normal double.
  const double cases[] = {1.2345678901234567e+41, 1e-7, 9007199254740993.0, 2.2250738585072014e-308, 0.1};
  for (double number : cases) {
    char text[32];
    // to_chars without a format writes the shortest text that reads back to the same double, so a
    // reader that rounds even slightly wrong fails the exact comparison. Such a text has at most
    // 24 characters.
    const auto end = std::to_chars(text, text + sizeof text, number).ptr;
    const JSONValue value = JSONValue::fromJSON(QByteArrayView(text, end - text));
    EXPECT_EQ(value.number(), number) << text;
    EXPECT_EQ(JSONValue::fromJSON(value.toJSON()), value) << text;
  }
  EXPECT_EQ(JSONValue::fromJSON("123456789012345678901234343456789012345678901234567890").number(),
            123456789012345678901234343456789012345678901234567890.0);
}

TEST(JSONValue, EqualityFollowsKindAndContent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(JSONValue(1), JSONValue(1.0));
  // 2^40 doesn't fit in 32 bits but is exact as a double, so this fails if an integer is narrowed
  // on its way in.
  EXPECT_EQ(JSONValue(qint64(1) << 40), JSONValue(double(qint64(1) << 40)));
  EXPECT_EQ(JSONValue(std::size_t(7)), JSONValue(7.0));
  EXPECT_NE(JSONValue(1), JSONValue(true));
  EXPECT_NE(JSONValue("1"), JSONValue(1));
  EXPECT_NE(JSONValue(), JSONValue(false));
  // NaN differs from itself, also inside an array, so equality must compare the numbers and can't
  // take a shortcut for values that look identical.
  EXPECT_NE(JSONValue(nan), JSONValue(nan));
  EXPECT_NE(JSONValue(JSONArray{nan}), JSONValue(JSONArray{nan}));
  // The order of an object's members doesn't matter; the order of an array's elements, checked
  // last, does.
  EXPECT_EQ(JSONValue(JSONObject{{"a", 1}, {"b", JSONArray{"x", nullptr}}}),
            JSONValue(JSONObject{{"b", JSONArray{"x", nullptr}}, {"a", 1}}));
  EXPECT_NE(JSONValue(JSONObject{{"a", 1}}), JSONValue(JSONObject{{"a", 1}, {"b", 1}}));
  EXPECT_NE(JSONValue(JSONArray{1, 2}), JSONValue(JSONArray{2, 1}));
}

TEST(JSONValue, WritesNaturalJSONThatReadsBack) {
  const JSONValue value(JSONObject{
      {"s", "a\"b\\c\n\x01 é ’"},
      {"n", 42},
      {"f", 0.5},
      {"neg", -3},
      {"big", 1e21},
      {"t", true},
      {"z", nullptr},
      {"list", JSONArray{1, "two", JSONObject{}}},
  });
  const QByteArray json = value.toJSON();
  EXPECT_EQ(json, QByteArray(R"({"big":1e+21,"f":0.5,"list":[1,"two",{}],"n":42,"neg":-3,"s":"a\"b\\c\n\u0001 é ’",)"
                             R"("t":true,"z":null})"));
  EXPECT_EQ(JSONValue::fromJSON(json), value);
}

TEST(JSONValue, StringsAreWrittenAsTheirUTF8WithEscapesWhereverTheyFall) {
  const QChar high(0xD83D), low(0xDE00);  // together U+1F600
  const struct {
    QString text;
    QByteArray json;
  } cases[] = {
      {"", R"("")"},
      {"\t\"", R"("\t\"")"},
      {QString("a") + high + low + "b", "\"a\xF0\x9F\x98\x80" "b\""},
      // An unpaired half is written as Qt's UTF-8 writes it, beside escapes and other text alike.
      {QString(high) + "\"x", R"("?\"x")"},
      {QString("é") + low + "\x1f’", "\"é?\\u001f’\""},
      {QString(2000, u'x') + "\\", "\"" + QByteArray(2000, 'x') + "\\\\\""},
  };
  for (const auto& c : cases) {
    QByteArray out;
    // Appends to the buffer and writes the surrounding quotes itself. The case with 2000 plain
    // characters puts the only escape after a long run that needs none.
    appendJSONString(out, c.text);
    EXPECT_EQ(out, c.json) << c.json.constData();
  }
}

TEST(JSONValue, NumbersJSONCannotHoldFailToEncode) {
  for (double number : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    try {
      // The number sits inside an array, so the refusal has to come out of a nested value too.
      JSONValue(JSONArray{number}).toJSON();
      ADD_FAILURE() << number << " encoded";
    } catch (const IPCError& error) {
      EXPECT_EQ(error.code(), IPCError::Code::invalidFrame);
    }
  }
}

TEST(Envelope, ReadsTheFourKeysAndIgnoresOthers) {
  auto envelope =
      Envelope::fromJSON(R"({"extra":[1],"payload":{"ok":true},"type":"result","id":"abc","v":1,"Type":"x"})");
  // "Type" is ignored as an unknown key: names are case-sensitive, so it doesn't replace "type",
  // although it comes later.
  EXPECT_EQ(envelope, Envelope("abc", "result", {{"ok", true}}));
  EXPECT_EQ(envelope.v, 1);
}

TEST(Envelope, RefusesMissingOrWronglyTypedKeys) {
  // 1.0 is refused as a version although JSONValue(1) equals JSONValue(1.0), so the check needs
  // more than the numeric value. A missing payload is an error, not an empty object.
  const char* lines[] = {
      R"([])",
      R"({"id":"a","type":"result","payload":{}})",
      R"({"v":1.0,"id":"a","type":"result","payload":{}})",
      R"({"v":true,"id":"a","type":"result","payload":{}})",
      R"({"v":"1","id":"a","type":"result","payload":{}})",
      R"({"v":1,"id":7,"type":"result","payload":{}})",
      R"({"v":1,"id":"a","type":null,"payload":{}})",
      R"({"v":1,"id":"a","type":"result"})",
      R"({"v":1,"id":"a","type":"result","payload":null})",
      R"({"v":1,"id":"a","type":"result","payload":[]})",
      R"({"V":1,"id":"a","type":"result","payload":{}})",
  };
  for (const char* line : lines) EXPECT_THROW(Envelope::fromJSON(line), JSONReadError) << line;
}

TEST(Envelope, EncodedLineIsOneCompactLineThatReadsBack) {
  const Envelope envelope("id-1", "status", {{"data", JSONObject{{"x", "line\nbreak"}}}});
  const QByteArray line = envelope.encodedLine();
  // The envelope's own keys keep the order v, id, type, payload and aren't sorted. The line break
  // inside the string is written as an escape, which leaves the closing line feed as the only raw
  // one; a reader that splits at line feeds depends on that.
  EXPECT_EQ(line, QByteArray(R"({"v":1,"id":"id-1","type":"status","payload":{"data":{"x":"line\nbreak"}}})"
                             "\n"));
  EXPECT_EQ(line.count('\n'), 1);
  EXPECT_EQ(Envelope::fromJSON(line.chopped(1)), envelope);
}

TEST(Envelope, EncodedLineRefusesWhatTheConnectorWouldReject) {
  auto expectInvalid = [](const Envelope& envelope, const char* why) {
    try {
      envelope.encodedLine();
      ADD_FAILURE() << why << " was encoded";
    } catch (const IPCError& error) {
      EXPECT_EQ(error.code(), IPCError::Code::invalidFrame) << why;
    }
  };
  Envelope v2("a", "status");
  v2.v = 2;
  expectInvalid(v2, "version 2");
  expectInvalid(Envelope("", "status"), "empty id");
  expectInvalid(Envelope(QString(129, u'x'), "status"), "129-byte id");
  // 128 characters, 256 bytes of UTF-8.
  expectInvalid(Envelope(QString(128, QChar(0xE9)), "status"), "128 two-byte characters");
  expectInvalid(Envelope("a", "status", {{"n", std::numeric_limits<double>::quiet_NaN()}}), "NaN");

  // Both ids are exactly 128 bytes of UTF-8, the most allowed: 128 one-byte characters, or 64
  // two-byte ones.
  EXPECT_NO_THROW(Envelope(QString(128, u'x'), "status").encodedLine());
  EXPECT_NO_THROW(Envelope(QString(64, QChar(0xE9)), "status").encodedLine());

  // The JSON of a line must stay below 262,144 bytes.
  const qsizetype overhead = Envelope("a", "s", {{"t", ""}}).toJSON().size();
  // The overhead is the JSON size with an empty string, and each x adds one byte, so this JSON is
  // kLineLimit - 1 bytes long. The line feed brings the line to exactly kLineLimit; one more x
  // must be refused.
  Envelope largest("a", "s", {{"t", QString(kLineLimit - 1 - overhead, u'x')}});
  ASSERT_EQ(largest.toJSON().size(), kLineLimit - 1);
  EXPECT_EQ(largest.encodedLine().size(), kLineLimit);
  expectInvalid(Envelope("a", "s", {{"t", QString(kLineLimit - overhead, u'x')}}), "262,144 bytes of JSON");
}

}  // namespace
}  // namespace kb::protocol
