// The connector's one JSON codec.
//
// Records describe their members once, in declared order, with a function found by
// argument-dependent lookup:
//
//   struct Config { std::string BridgeOrigin; std::uint64_t Sequence = 0; ... };
//   template <class V> void describe(V& v, Config& c) {
//     v("bridgeOrigin", c.BridgeOrigin);
//     v("sequence", c.Sequence);
//     v("cloudCode", c.CloudCode, json::OmitEmpty);
//   }
//
// The same description drives Encode / EncodeIndented and Decode.
//
// Writing: compact; members in declared order; OmitEmpty leaves out false, 0, "", nullopt,
// empty lists and maps; std::optional<std::vector<T>> that is nullopt is written as null,
// a std::vector<T> always as a list ([] when empty); std::map keys in byte order;
// "<" ">" "&" U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029; invalid UTF-8
// written as \ufffd; non-finite doubles are an encoding error (never written).
//
// Reading: member names match exactly first, else without regard to letter case; unknown
// members are ignored (rejected when strict); a repeated member's last value wins; invalid
// UTF-8 and lone surrogate escapes become U+FFFD; null leaves scalars and records as they
// are and resets optionals, lists and maps; an integer field takes only an integer token in
// its range; trailing data after the value is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kb::json {

enum Flags : unsigned { None = 0, OmitEmpty = 1u << 0 };

// A parsed JSON document. Objects keep their members in document order, repeats included.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Declared here and defaulted below: clang instantiates the members' destructors as soon
  // as an implicit one is declared, while Value is still incomplete.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text (valid UTF-8). Number: the literal as written.
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  bool isNull() const { return kind == Kind::Null; }
  bool isObject() const { return kind == Kind::Object; }
  // The member a record field with this name would take if it were the record's only field:
  // the last member whose name matches without regard to letter case (exact matches
  // included, as in Decode); nullptr when there is none.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name) {
    return const_cast<Value*>(static_cast<const Value&>(*this).find(name));
  }
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Pre-encoded JSON text, written verbatim (it must be valid JSON); decoding stores the
// member's value re-encoded compactly.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
};

struct ParseOptions {
  int maxDepth = 64;  // nesting beyond this is an error
};

struct DecodeOptions {
  bool strict = false;  // unknown members are an error
  int maxDepth = 64;
};

// The parser's own scratch buffers are always wiped; the tree it returns is the caller's.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});
// Whether Parse would accept text, found without building the document.
bool Valid(std::string_view text, const ParseOptions& options = {});
// Written into a buffer of the exact size, so no partial copies are left in freed memory.
std::string Encode(const Value& value);
// The length of Encode(value).
std::size_t EncodedSize(const Value& value);
// Overwrites every string and member name of the tree with zeros (for trees that held secrets).
void Wipe(Value& value);

// Writes JSON text; used by the record encoder and usable directly.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  Status number(double v);  // fails for NaN and infinities
  void raw(std::string_view json);
  void value(const Value& v);
  void reserve(std::size_t n) { out_.reserve(n); }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  int indent_ = 0;
  struct Level { bool object; bool empty; };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

template <class T>
Result<std::string> Encode(const T& record);  // compact
template <class T>
Result<std::string> EncodeIndented(const T& record);  // two-space indent, "key": value, no final newline
template <class T>
Status Decode(std::string_view text, T& out, const DecodeOptions& options = {});
template <class T>
Status DecodeValue(const Value& value, T& out, const DecodeOptions& options = {});

}  // namespace kb::json

#include "base/json_impl.h"
