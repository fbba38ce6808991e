/*
 * Pins down the exact behaviour of the JSON library: the text it writes, the input it accepts or
 * refuses, and what decoding leaves in a record. The record types come first, each with a
 * describe() template that lists its members once and serves both Encode and Decode. Most tests
 * then run a table of inputs through one call and compare whole strings or error messages, so a
 * change of a single output byte shows. Tests for the streaming Writer and for the size and wipe
 * helpers used with secrets close the file. Each test builds its own values, so they share no
 * state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kb::json {
namespace {

struct Inner {
  std::string name;
  std::int32_t count = 0;
};
// Found by argument type, so it has to live in the record's namespace. It is a template because
// writing and reading pass different visitors. The order of the calls, not of the struct's
// members, is the order in the output.
template <class V>
void describe(V& v, Inner& r) {
  v("name", r.name);
  // A zero count is left out when writing: {"b", 0} becomes {"name":"b"}. On reading, an absent
  // member leaves the field as it was.
  v("count", r.count, OmitEmpty);
}

struct Sample {
  std::string title;
  bool active = false;
  std::int64_t seq = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  // Optional around a list tells two states apart: unset is written as null, set but empty as [].
  // The plain `tags` list has no null form and is written as [].
  std::optional<std::vector<std::int32_t>> queue;
  std::map<std::string, std::int32_t> counts;
  Inner inner;
  std::optional<Inner> extra;
};
template <class V>
void describe(V& v, Sample& s) {
  v("title", s.title);
  v("active", s.active);
  v("seq", s.seq);
  v("ratio", s.ratio);
  v("note", s.note);
  v("tags", s.tags);
  v("queue", s.queue);
  v("counts", s.counts);
  v("inner", s.inner);
  v("extra", s.extra);
}

// Field names that differ only in letter case.
struct Cased {
  // `name` has to be described before `Name`: a key such as "NAME" matches neither exactly and
  // goes to the first field that matches without regard to case.
  std::string name;
  std::string Name;
  // Starts with an s, which the long s (U+017F) folds to, so it can be reached through a non-ASCII
  // key.
  std::string skip;
};
template <class V>
void describe(V& v, Cased& c) {
  v("name", c.name);
  v("Name", c.Name);
  v("skip", c.skip);
}

// One member per integer width and signedness, so that each range limit can be tested by itself.
struct Ints {
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double f = 0;
};
template <class V>
void describe(V& v, Ints& r) {
  v("i8", r.i8);
  v("i16", r.i16);
  v("i32", r.i32);
  v("i64", r.i64);
  v("u8", r.u8);
  v("u16", r.u16);
  v("u32", r.u32);
  v("u64", r.u64);
  v("f", r.f);
}

// Every member is described with OmitEmpty, so a default object encodes as {} and a case that sets
// one member shows just that one.
struct Omit {
  bool b = false;
  std::int32_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::optional<std::string> o;
  std::vector<std::int32_t> v;
  std::map<std::string, std::string> m;
  std::optional<std::vector<std::int32_t>> ov;
  Raw raw;
  Value any;
};
template <class V>
void describe(V& v, Omit& r) {
  v("b", r.b, OmitEmpty);
  v("i", r.i, OmitEmpty);
  v("u", r.u, OmitEmpty);
  v("d", r.d, OmitEmpty);
  v("s", r.s, OmitEmpty);
  v("o", r.o, OmitEmpty);
  v("v", r.v, OmitEmpty);
  v("m", r.m, OmitEmpty);
  v("ov", r.ov, OmitEmpty);
  v("raw", r.raw, OmitEmpty);
  v("any", r.any, OmitEmpty);
}

struct Kinded {
  // The name starts with k, the letter that the Kelvin sign (U+212A) folds to.
  std::string kind;
};
template <class V>
void describe(V& v, Kinded& r) {
  v("kind", r.kind);
}

struct Loose {
  Value any;
  Raw raw;
  std::string s;
};
template <class V>
void describe(V& v, Loose& r) {
  v("any", r.any);
  v("raw", r.raw);
  v("s", r.s);
}

// Records a failure and returns an empty string when Encode fails, so the caller never reads a
// missing result and its own comparison goes on.
std::string enc(const auto& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

std::string str(std::string_view s) { return enc(std::string(s)); }

// ---- writing ----

TEST(JsonWrite, RecordInDeclaredOrderCompact) {
  Sample s;
  s.title = "Kind of Blue";
  s.active = true;
  s.seq = -7;
  s.ratio = 0.5;
  s.tags = {"a", "b"};
  // Written in the map's own order, which compares bytes: "B" (0x42) comes before "a" (0x61),
  // whatever the order given here.
  s.counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  s.inner.name = "x";
  EXPECT_EQ(enc(s),
            R"({"title":"Kind of Blue","active":true,"seq":-7,"ratio":0.5,"note":null,"tags":["a","b"],)"
            R"("queue":null,"counts":{"B":3,"a":1,"b":2},"inner":{"name":"x"},"extra":null})");
}

TEST(JsonWrite, NullVersusEmptyList) {
  Sample s;
  // Looks at both members side by side, as they differ only in the optional: an empty vector gives
  // [], an unset optional gives null.
  EXPECT_NE(enc(s).find(R"("tags":[],"queue":null)"), std::string::npos);
  s.queue.emplace();
  EXPECT_NE(enc(s).find(R"("queue":[])"), std::string::npos);
}

TEST(JsonWrite, OmitEmptyPerKind) {
  Omit empty;
  EXPECT_EQ(enc(empty), "{}");

  struct Case {
    const char* name;
    void (*fill)(Omit&);
    const char* want;
  };
  // For optionals only presence counts, so one holding "" or an empty vector is still written.
  // Numbers compare with zero, which makes -0.0 empty, and a Value counts as empty when it is
  // null, so a false Bool stays.
  const Case cases[] = {
      {"bool", [](Omit& o) { o.b = true; }, R"({"b":true})"},
      {"int", [](Omit& o) { o.i = -1; }, R"({"i":-1})"},
      {"uint", [](Omit& o) { o.u = 1; }, R"({"u":1})"},
      {"double", [](Omit& o) { o.d = 0.25; }, R"({"d":0.25})"},
      {"negative zero is empty", [](Omit& o) { o.d = -0.0; }, R"({})"},
      {"string", [](Omit& o) { o.s = "x"; }, R"({"s":"x"})"},
      {"optional holding empty", [](Omit& o) { o.o = ""; }, R"({"o":""})"},
      {"vector", [](Omit& o) { o.v = {0}; }, R"({"v":[0]})"},
      {"map", [](Omit& o) { o.m["k"] = ""; }, R"({"m":{"k":""}})"},
      {"optional holding an empty vector", [](Omit& o) { o.ov.emplace(); }, R"({"ov":[]})"},
      {"optional vector", [](Omit& o) { o.ov = std::vector<std::int32_t>{1}; }, R"({"ov":[1]})"},
      {"raw", [](Omit& o) { o.raw.text = R"({"a":[1]})"; }, R"({"raw":{"a":[1]}})"},
      {"value", [](Omit& o) { o.any.kind = Value::Kind::Bool; }, R"({"any":false})"},
  };
  for (const auto& c : cases) {
    // A fresh object per case, or members set by earlier cases would appear in the output.
    Omit o;
    c.fill(o);
    EXPECT_EQ(enc(o), c.want) << c.name;
  }
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\u00e9 \u266b \U0001F3B5", "\"caf\u00e9 \u266b \U0001F3B5\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as is
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},              // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(JsonWrite, MapKeysEscapedAndSorted) {
  // Sorted by the unescaped key: 5A for "Z", 61 for "a", 62 for "b<", C3 for the accented letter.
  // Sorting the escaped text instead could give another order.
  std::map<std::string, bool> m{{"b<", true}, {"a", false}, {"\xc3\xa9", true}, {"Z", true}};
  EXPECT_EQ(enc(m), "{\"Z\":true,\"a\":false,\"b\\u003c\":true,\"\xc3\xa9\":true}");
}

TEST(JsonWrite, Doubles) {
  struct Case {
    double in;
    const char* want;
  };
  // The shortest digits that read back as the same double. Plain notation is used from 1e-6 up to
  // below 1e21: 1e20 is written out with all its zeros, while 1e21 and 1e-7 get an exponent,
  // without padding zeros.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-8, "-1.25e-8"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.in), c.want) << c.want;
}

TEST(JsonWrite, NonFiniteIsAnError) {
  // JSON has no notation for these values, so the whole Encode has to fail instead of writing text
  // no parser would accept.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Sample s;
    s.ratio = d;
    EXPECT_FALSE(Encode(s).ok()) << d;
  }
}

TEST(JsonWrite, Integers) {
  // The extreme of each type. The 64-bit ones need more than the 53 bits a double holds exactly,
  // so a detour through double would change their digits.
  Ints r{-128, -32768, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int64_t>::min(), 255, 65535,
         4294967295u, std::numeric_limits<std::uint64_t>::max(), 0};
  EXPECT_EQ(enc(r),
            R"({"i8":-128,"i16":-32768,"i32":-2147483648,"i64":-9223372036854775808,"u8":255,"u16":65535,)"
            R"("u32":4294967295,"u64":18446744073709551615,"f":0})");
}

TEST(JsonWrite, Indented) {
  Sample s;
  s.title = "t";
  s.tags = {"a"};
  s.counts = {{"k", 1}};
  s.queue.emplace();
  // Empty containers stay on one line as [] or {}, while others put each element on a line of its
  // own, two spaces deeper per level.
  EXPECT_EQ(*EncodeIndented(s),
            "{\n"
            "  \"title\": \"t\",\n"
            "  \"active\": false,\n"
            "  \"seq\": 0,\n"
            "  \"ratio\": 0,\n"
            "  \"note\": null,\n"
            "  \"tags\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"queue\": [],\n"
            "  \"counts\": {\n"
            "    \"k\": 1\n"
            "  },\n"
            "  \"inner\": {\n"
            "    \"name\": \"\"\n"
            "  },\n"
            "  \"extra\": null\n"
            "}");
  Omit o;
  EXPECT_EQ(*EncodeIndented(o), "{}");
  // Raw text is laid out again at the depth where it stands. The string "x:, y" holds a colon and
  // a comma that must not be taken for structure.
  o.raw.text = R"({"a":[1,{}],"b":"x:, y"})";
  EXPECT_EQ(*EncodeIndented(o),
            "{\n  \"raw\": {\n    \"a\": [\n      1,\n      {}\n    ],\n    \"b\": \"x:, y\"\n  }\n}");
}

TEST(JsonWrite, TopLevelNonRecords) {
  std::vector<Inner> list{{"a", 1}, {"b", 0}};
  EXPECT_EQ(enc(list), R"([{"name":"a","count":1},{"name":"b"}])");
  EXPECT_EQ(enc(std::vector<Inner>{}), "[]");
  EXPECT_EQ(enc(std::optional<Inner>{}), "null");
}

// ---- parsing ----

TEST(JsonParse, KeepsOrderRepeatsAndNumberText) {
  // The last number is 2^64, one more than a uint64 can hold. A parsed number keeps its source
  // text, so neither this nor the spelling -0.50e+3 is lost, and the repeated "b" stays as a
  // member of its own.
  auto v = Parse(R"( {"b":1, "a":[true,null,"x"], "b":-0.50e+3, "n":18446744073709551616} )");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[0].second.text, "1");
  EXPECT_EQ(v->members[2].second.text, "-0.50e+3");
  EXPECT_EQ(v->members[3].second.text, "18446744073709551616");
  EXPECT_EQ(v->members[1].second.items.size(), 3u);
  EXPECT_EQ(Encode(*v), R"({"b":1,"a":[true,null,"x"],"b":-0.50e+3,"n":18446744073709551616})");
}

TEST(JsonParse, StringsAreSanitized) {
  struct Case {
    std::string in, want;
  };
  // Parsing replaces each invalid byte with U+FFFD (EF BF BD). Escaped surrogates are joined only
  // as high then low: D83C and DFB5 give 0x10000 + (0x3C << 10) + 0x3B5 = U+1F3B5. A lone one
  // becomes U+FFFD, and the escape after it is still read for itself.
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\u00e9\n")", "\xc3\xa9\n"},
      {R"("\ud83c\udfb5")", "\xf0\x9f\x8e\xb5"},                              // a valid pair
      {R"("\ud800")", "\xef\xbf\xbd"},                                         // lone high
      {R"("\udc00x")", "\xef\xbf\xbdx"},                                       // lone low
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},                               // high then not low
      {R"("\ud800\ud83c\udfb5")", "\xef\xbf\xbd\xf0\x9f\x8e\xb5"},             // high then a pair
      {R"("\\ud800")", "\\ud800"},                                             // escaped backslash
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Long enough to reach the handler in pieces, with escapes and an invalid byte at the end.
  std::string longIn = "\"", longWant;
  // Grows to 15,000 input bytes that decode to 10,000 characters.
  for (int i = 0; i < 5000; ++i) longIn += "a\\n", longWant += "a\n";
  all.push_back({longIn + "\xff\"", longWant + "\xef\xbf\xbd"});
  for (const auto& c : all) {
    EXPECT_TRUE(Valid(c.in)) << c.in;
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->text, c.want) << c.in;
  }
  // longIn has its opening quote but no closing one, so it can also serve as the start of a member
  // name. Names go through the same decoding as values.
  auto longKey = Parse("{" + longIn + "\":1}");
  ASSERT_TRUE(longKey.ok() && longKey->members.size() == 1);
  EXPECT_EQ(longKey->members[0].first, longWant);
  auto key = Parse("{\"k\xff\":1}");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->members[0].first, "k\xef\xbf\xbd");
}

TEST(JsonParse, Errors) {
  // Covers input that ends inside an escape or a surrogate pair, trailing commas and values,
  // leading zeros and raw control characters. Parse and Valid have to agree on each, as callers
  // may use either one.
  const char* cases[] = {
      "", "   ", "[1,]", "\"\\", "\"\\ud83c\\", "\"\\ud83c\\u12\"", "{\"a\" 1}", "[1] x", "1 2", "{} {}", "\"abc", "01", "[\"\x01\"]", "nul", "{\"a\":1,}", "\"\\x\"",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(Parse(c).ok()) << c;
    EXPECT_FALSE(Valid(c)) << c;
  }
  EXPECT_EQ(Parse("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(Parse("[1] x").error().message(), "invalid character 'x' after top-level value");
  EXPECT_TRUE(Parse(" [1] \n").ok());
  EXPECT_TRUE(Valid(" [1] \n"));
}

TEST(JsonParse, DepthLimit) {
  // nest(n) opens and closes n arrays, and the innermost empty one counts as a level: 64 pass by
  // default and 65 do not.
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nest(64)).ok());
  EXPECT_FALSE(Parse(nest(65)).ok());
  EXPECT_TRUE(Parse(nest(100), {.maxDepth = 100}).ok());
  EXPECT_TRUE(Valid(nest(64)));
  EXPECT_FALSE(Valid(nest(65)));
  EXPECT_TRUE(Valid(nest(100), {.maxDepth = 100}));
  EXPECT_FALSE(Valid(std::string(1'000'000, '[')));
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')).ok());  // no recursion, no overflow
  std::string objects;
  // The same for objects: 200,000 of them are opened and none closed.
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parse(objects).ok());
}

TEST(JsonParse, FindMatchesLikeARecordField) {
  // The last member that matches without regard to case wins, even over an exact match: "id" finds
  // "Id":3 and not "id":2. This is what decoding into a field named "id" would end with, since
  // later members overwrite earlier ones.
  auto v = Parse(R"({"ID":1,"id":2,"Id":3,"other":4})");
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->find("id"), nullptr);
  EXPECT_EQ(v->find("id")->text, "3");
  EXPECT_EQ(v->find("OTHER")->text, "4");
  EXPECT_EQ(v->find("missing"), nullptr);
}

// ---- decoding ----

TEST(JsonDecode, Record) {
  Sample s;
  // The repeated "a" inside "counts" checks that the later value, 5, replaces the first, and 1e2
  // that a double accepts an exponent.
  ASSERT_TRUE(Decode(R"({"title":"t","active":true,"seq":-9,"ratio":1e2,"note":"n","tags":["x"],"queue":[1,2],)"
                     R"("counts":{"a":1,"a":5},"inner":{"name":"i","count":3},"extra":{"name":"e"}})",
                     s)
                  .ok());
  EXPECT_EQ(s.title, "t");
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.seq, -9);
  EXPECT_EQ(s.ratio, 100);
  EXPECT_EQ(s.note, "n");
  EXPECT_EQ(s.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(s.queue, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(s.counts, (std::map<std::string, std::int32_t>{{"a", 5}}));
  EXPECT_EQ(s.inner.name, "i");
  EXPECT_EQ(s.inner.count, 3);
  ASSERT_TRUE(s.extra.has_value());
  EXPECT_EQ(s.extra->name, "e");
}

TEST(JsonDecode, NameMatching) {
  struct Case {
    const char* in;
    const char* name;
    const char* Name;
  };
  // A key goes to the field with exactly that name, or else to the first described field that
  // matches when case is ignored. Members are stored in input order, so for "name":"a" followed by
  // "nAmE":"b" the field ends as b: an exact match does not outrank a later folded one.
  const Case cases[] = {
      {R"({"name":"a"})", "a", ""},
      {R"({"Name":"a"})", "", "a"},
      {R"({"NAME":"a"})", "a", ""},                   // first field that folds
      {R"({"Name":"x","NAME":"y"})", "y", "x"},       // exact goes to Name, the folded one to name
      {R"({"name":"a","nAmE":"b"})", "b", ""},        // the later one wins
      {R"({"nAmE":"b","name":"a"})", "a", ""},
      {R"({"name":"a","name":"b"})", "b", ""},
      {"{\"na\xc5\xbfme\":\"x\"}", "", ""},           // no fold of the long s onto other letters
      {"{\"\xc5\xbfkip\":\"x\",\"name\":\"a\"}", "a", ""},
  };
  for (const auto& c : cases) {
    Cased r;
    ASSERT_TRUE(Decode(c.in, r).ok()) << c.in;
    EXPECT_EQ(r.name, c.name) << c.in;
    EXPECT_EQ(r.Name, c.Name) << c.in;
  }
  Cased r;
  // The long s takes two bytes in UTF-8 and s takes one, so names of different byte length can
  // still match.
  ASSERT_TRUE(Decode("{\"\xc5\xbfKIP\":\"long s\"}", r).ok());
  EXPECT_EQ(r.skip, "long s");
  Inner in;
  ASSERT_TRUE(Decode("{\"NAME\":\"n\",\"COUNT\":2}", in).ok());
  EXPECT_EQ(in.name, "n");
  EXPECT_EQ(in.count, 2);
}

TEST(JsonDecode, KelvinSignFoldsToK) {
  Kinded r;
  // Strict mode makes an unmatched name an error, so success alone already shows that the Kelvin
  // sign was taken as k.
  ASSERT_TRUE(Decode("{\"\xe2\x84\xaaIND\":\"kelvin\"}", r, {.strict = true}).ok());
  EXPECT_EQ(r.kind, "kelvin");
  EXPECT_TRUE(detail::FoldEqual("\xe2\x84\xaaind", "kind"));
  EXPECT_TRUE(detail::FoldEqual("\xc5\xbf", "S"));
  // Only case is folded: an accented letter does not match its plain form.
  EXPECT_FALSE(detail::FoldEqual("\xc3\xa9", "e"));
  EXPECT_FALSE(detail::FoldEqual("kind", "kinds"));
}

TEST(JsonDecode, Integers) {
  struct Case {
    const char* in;
    bool ok;
  };
  // Integers take only plain integer notation, so 1.0 and 1e2 are refused although their values
  // are whole. Unsigned types refuse any minus sign, even in -0. For doubles, 1e400 is too large
  // and fails, while 1e-400 is merely too small and is accepted.
  const Case cases[] = {
      {R"({"i8":-128,"i8":127})", true},
      {R"({"i8":128})", false},
      {R"({"i8":-129})", false},
      {R"({"u8":256})", false},
      {R"({"u8":-1})", false},
      {R"({"u16":-0})", false},
      {R"({"i32":-0})", true},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i64":9223372036854775807})", true},
      {R"({"i64":-9223372036854775809})", false},
      {R"({"i32":1.0})", false},
      {R"({"i32":1e2})", false},
      {R"({"i32":"1"})", false},
      {R"({"i32":true})", false},
      {R"({"f":1})", true},
      {R"({"f":-1.5e-3})", true},
      {R"({"f":1e400})", false},
      {R"({"f":1e-400})", true},
      {R"({"f":"1"})", false},
  };
  for (const auto& c : cases) {
    Ints r;
    EXPECT_EQ(Decode(c.in, r).ok(), c.ok) << c.in;
  }
  Ints r;
  ASSERT_TRUE(Decode(R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f":-1.5e-3,"u32":0})", r).ok());
  EXPECT_EQ(r.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.f, -1.5e-3);
}

TEST(JsonDecode, WrongTypes) {
  struct Case {
    const char* in;
    const char* error;
  };
  // A message names the JSON type found, the type wanted and the dotted path, such as
  // "inner.count". The number itself is quoted only when the field takes numbers but not this one:
  // 300000000000 exceeds an int32, and 1.5 is no integer. A list element is reported under the
  // name of its list, without an index.
  const Case cases[] = {
      {R"({"active":"true"})", R"(json: cannot unmarshal string into bool field "active")"},
      {R"({"title":5})", R"(json: cannot unmarshal number into string field "title")"},
      {R"({"tags":{}})", R"(json: cannot unmarshal object into array field "tags")"},
      {R"({"tags":[1]})", R"(json: cannot unmarshal number into string field "tags")"},
      {R"({"inner":[]})", R"(json: cannot unmarshal array into object field "inner")"},
      {R"({"inner":{"count":"x"}})", R"(json: cannot unmarshal string into int32 field "inner.count")"},
      {R"({"counts":{"a":300000000000}})", R"(json: cannot unmarshal number 300000000000 into int32 field "counts.a")"},
      {R"({"seq":1.5})", R"(json: cannot unmarshal number 1.5 into int64 field "seq")"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = Decode(c.in, s);
    ASSERT_FALSE(st.ok()) << c.in;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Like the standard package, the other members are still decoded and the first error is kept.
  Sample s;
  auto st = Decode(R"({"title":1,"seq":4,"active":"x"})", s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("\"title\""), std::string::npos);
  EXPECT_EQ(s.seq, 4);
}

TEST(JsonDecode, Null) {
  Sample s;
  // Everything is filled beforehand so that the effect of null shows. Strings, numbers, booleans
  // and records keep their old value, while optionals, lists and maps are emptied.
  s.title = "keep";
  s.active = true;
  s.seq = 3;
  s.note = "x";
  s.tags = {"a"};
  s.queue = std::vector<std::int32_t>{1};
  s.counts = {{"a", 1}};
  s.inner.name = "in";
  s.extra = Inner{"e", 1};
  ASSERT_TRUE(Decode(R"({"title":null,"active":null,"seq":null,"ratio":null,"note":null,"tags":null,)"
                     R"("queue":null,"counts":null,"inner":null,"extra":null})",
                     s)
                  .ok());
  EXPECT_EQ(s.title, "keep");
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.seq, 3);
  EXPECT_FALSE(s.note.has_value());
  EXPECT_TRUE(s.tags.empty());
  EXPECT_FALSE(s.queue.has_value());
  EXPECT_TRUE(s.counts.empty());
  EXPECT_EQ(s.inner.name, "in");
  EXPECT_FALSE(s.extra.has_value());
  // A null in place of the whole record succeeds as well and changes nothing.
  EXPECT_TRUE(Decode("null", s).ok());
  EXPECT_EQ(s.title, "keep");
}

TEST(JsonDecode, Strict) {
  const DecodeOptions strict{.strict = true};
  Inner in;
  // Without strict, the unknown member is skipped and decoding succeeds.
  EXPECT_TRUE(Decode(R"({"name":"a","extra":1})", in).ok());
  auto unknown = Decode(R"({"name":"a","extra":1})", in, strict);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), R"(json: unknown field "extra")");
  EXPECT_TRUE(Decode(R"({"NAME":"a"})", in, strict).ok());
  EXPECT_FALSE(Decode(R"({"name":1})", in, strict).ok());
  // Text after the first value is an error in both modes; strict only adds the check for unknown
  // names.
  EXPECT_FALSE(Decode(R"({"name":"a"} {})", in, strict).ok());
  EXPECT_FALSE(Decode(R"({"name":"a"} {})", in).ok());
  EXPECT_FALSE(Decode(R"([[[1]]])", in, {.strict = true, .maxDepth = 2}).ok());
  // Maps take any member name, even when strict.
  std::map<std::string, Inner> m;
  EXPECT_TRUE(Decode(R"({"x":{"name":"a"}})", m, strict).ok());
  // The free choice of names ends at the map itself: a record stored as its value is checked
  // again, so "zz" is refused.
  EXPECT_FALSE(Decode(R"({"x":{"name":"a","zz":0}})", m, strict).ok());
}

TEST(JsonDecode, ValueAndRaw) {
  Loose l;
  ASSERT_TRUE(Decode(R"({"any":{"x":[1.50, "a<"]},"raw":{ "y" : [ 1e3 , "\u003c\u00e9" ] },"s":"s"})", l).ok());
  EXPECT_EQ(Encode(l.any), R"({"x":[1.50,"a\u003c"]})");
  EXPECT_EQ(l.raw.text, "{\"y\":[1e3,\"\\u003c\xc3\xa9\"]}");
  EXPECT_EQ(enc(l), "{\"any\":{\"x\":[1.50,\"a\\u003c\"]},\"raw\":{\"y\":[1e3,\"\\u003c\xc3\xa9\"]},\"s\":\"s\"}");
  ASSERT_TRUE(Decode(R"({"any":null,"raw":null})", l).ok());
  EXPECT_TRUE(l.any.isNull());
  // A Raw member that was null holds the four letters of null and is not empty.
  EXPECT_EQ(l.raw.text, "null");
}

TEST(JsonDecode, TopLevelNonRecords) {
  // The old element has to vanish: a list is replaced as a whole, and the second record's count is
  // 0 and not a leftover.
  std::vector<Inner> list{{"old", 9}};
  ASSERT_TRUE(Decode(R"([{"name":"a","count":1},{"name":"b"}])", list).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].count, 0);

  // A map, unlike a list, is merged into: "keep" survives. A repeated key starts afresh, so "b"
  // ends as [3] and not as [1,3].
  std::map<std::string, std::vector<std::int32_t>> m{{"keep", {1}}};
  ASSERT_TRUE(Decode(R"({"b":[1],"a":[2],"b":[3]})", m).ok());
  EXPECT_EQ(m, (std::map<std::string, std::vector<std::int32_t>>{{"a", {2}}, {"b", {3}}, {"keep", {1}}}));

  std::string s;
  ASSERT_TRUE(Decode(R"("x\u0041")", s).ok());
  EXPECT_EQ(s, "xA");
  EXPECT_FALSE(Decode("[1]", s).ok());
}

TEST(JsonDecode, RoundTrips) {
  Sample s;
  s.title = "T\xff <&> \u2028 \"q\"";
  s.active = true;
  s.seq = std::numeric_limits<std::int64_t>::min();
  // Gives 0.30000000000000004, which needs 17 digits; one digit less would read back as another
  // double.
  s.ratio = 0.1 + 0.2;
  s.note = "";
  s.queue = std::vector<std::int32_t>{};
  s.counts = {{"z", 1}, {"\u00e9", -2}};
  s.extra = Inner{"e", 5};
  std::string once = enc(s);
  Sample back;
  ASSERT_TRUE(Decode(once, back).ok());
  EXPECT_EQ(back.title, "T\xef\xbf\xbd <&> \u2028 \"q\"");
  EXPECT_EQ(back.seq, s.seq);
  EXPECT_EQ(back.ratio, s.ratio);
  EXPECT_EQ(back.note, "");
  EXPECT_EQ(back.queue, s.queue);
  EXPECT_EQ(back.counts, s.counts);
  EXPECT_EQ(back.extra->count, 5);
  // The replacement character now stands in the text itself and is written as is.
  std::string settled = once;
  // Swaps the six characters of the escape for the three bytes of the character, which gives the
  // text that further round trips must reproduce.
  settled.replace(settled.find("\\ufffd"), 6, "\xef\xbf\xbd");
  EXPECT_EQ(enc(back), settled);

  for (double d : {1e-7, 123456.789, 1e21, -0.0, 5e-324, 0.1 + 0.2}) {
    // Starts at 1, a value not in the list, so a Decode that stored nothing would be noticed.
    double out = 1;
    ASSERT_TRUE(Decode(enc(d), out).ok());
    EXPECT_EQ(out, d);
    // Needed for -0.0, which compares equal to 0.0 and so would pass the check above without its
    // sign.
    EXPECT_EQ(std::signbit(out), std::signbit(d));
  }
  auto indented = EncodeIndented(s);
  Sample fromIndented;
  ASSERT_TRUE(Decode(*indented, fromIndented).ok());
  EXPECT_EQ(enc(fromIndented), settled);
}

TEST(JsonWriter, Direct) {
  // The caller only gives keys and values in order; the commas and colons in the result come from
  // the Writer.
  Writer w;
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.integer(-1);
  w.unsignedInteger(2);
  w.null();
  w.boolean(true);
  w.raw(R"({"r":1})");
  w.endArray();
  w.key("b");
  w.string("x");
  // The refused number leaves no trace in the output, so the object can still be closed and taken.
  EXPECT_FALSE(w.number(std::nan("")).ok());
  w.endObject();
  EXPECT_EQ(w.take(), R"({"a":[-1,2,null,true,{"r":1}],"b":"x"})");
}

TEST(Secrets, EncodedSizeIsExact) {
  // Encode writes into a buffer of this size; a wrong figure would make it grow and leave copies.
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"key payload", R"({"storageKey":"3f9c2a7d5e1b8046c3d2e9f0a1b7c4d85e6f3a2b1c0d9e8f7a6b5c4d3e2f1a0b"})"},
      {"escapes and markup", R"({"a":"<x> & \"y\" \\ \n\r\t\b\f\u0001\u001f\u007f\u2028\u2029","b":[1,-2.5e3,true,false,null,{}],"c":[]})"},
      {"invalid UTF-8 and non-ASCII", "[\"\xff\xfe caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\"]"},
      {"lone surrogate", R"(["\ud800x"])"},
      {"names that need escapes", "{\"\":[],\"<\\n>\":{},\"\xc3\":0}"},
      {"scalars", "-0.5e-7"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(EncodedSize(*v), Encode(*v).size()) << c.name << ": " << Encode(*v);
  }
}

TEST(Secrets, WipeZeroesEveryStringAndName) {
  auto v = Parse(R"({"storageKey":"abcdef","list":["x",{"inner":"yz"}],"n":12})");
  ASSERT_TRUE(v);
  Wipe(*v);
  std::vector<const std::string*> texts;
  // The lambda receives itself as a parameter because it cannot name itself in its own body. It
  // stores pointers into the tree, which is not changed after this.
  auto collect = [&](auto& self, const Value& node) -> void {
    if (node.kind == Value::Kind::String) texts.push_back(&node.text);
    for (const auto& item : node.items) self(self, item);
    for (const auto& [key, member] : node.members) {
      texts.push_back(&key);
      self(self, member);
    }
  };
  collect(collect, *v);
  // Three strings (abcdef, x, yz) and four names (storageKey, list, inner, n); the number 12 is
  // not collected. The count matters because the loop below would pass without checking anything
  // if the wipe had removed the nodes.
  ASSERT_EQ(texts.size(), 7u);
  for (const auto* t : texts) EXPECT_EQ(t->find_first_not_of('\0'), std::string::npos) << *t;
}

}  // namespace
}  // namespace kb::json
