// Template glue for base/json.h: the visitors that drive `describe` for writing and reading.
// Included at the end of json.h; not meant to be included on its own.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <type_traits>

namespace kb::json {
namespace detail {

// Anything `describe` can be called with; used only to detect records.
struct AnyVisitor {
  // The defaulted third parameter lets describe functions that pass flags match as well as those
  // that do not.
  template <class F>
  void operator()(std::string_view, F&, unsigned = None) {}
};

template <class T>
concept Record = std::is_class_v<T> && requires(AnyVisitor& v, T& t) { describe(v, t); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
// Only string keys in byte order qualify. A std::map with another comparator or key type is not
// matched here and is not treated as a map.
template <class T, class A>
struct IsMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct IsMap<std::map<std::string, T, std::less<>, A>> : std::true_type {};

// bool has its own JSON form. int8_t and uint8_t stay in and are written as numbers, while plain
// char is excluded.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Shared non-template pieces, in json.cpp.
bool FoldEqual(std::string_view member, std::string_view field);
Error TypeError(std::string_view what, std::string_view type, const std::vector<std::string_view>& path);
Error UnknownField(std::string_view name);
bool IsIntegerToken(std::string_view text);
// Parses a number token as a double; false when it is out of range.
bool ParseDouble(std::string_view text, double& out);
const char* KindName(Value::Kind kind);

template <class T>
constexpr std::string_view TypeName() {
  // The order matters: bool is also an unsigned integral type and would otherwise be called uint,
  // and the fixed widths have to come before the general int and uint.
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) return "int";
  else if constexpr (std::is_integral_v<T>) return "uint";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (IsVector<T>::value) return "array";
  else if constexpr (IsMap<T>::value) return "map";
  else return "object";
}

// ---- writing ----

template <class T>
bool isEmpty(const T& v) {
  // An optional counts as empty when it holds nothing, so one that holds 0 or "" is still written
  // despite OmitEmpty.
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, Raw>) return v.empty();
  else if constexpr (std::is_same_v<T, Value>) return v.isNull();
  else return false;  // records are never empty
}

// Declared ahead because EncodeVisitor calls it and it in turn creates an EncodeVisitor for nested
// records.
template <class T>
Status encodeValue(Writer& w, const T& v);

struct EncodeVisitor {
  Writer& w;
  Status status;
  template <class F>
  void operator()(std::string_view name, const F& field, unsigned flags = None) {
    // describe cannot be stopped halfway, so after a failure the remaining fields are passed over
    // and the first error is kept.
    if (!status.ok()) return;
    // Decided before the key is written, since a key cannot be taken back from the Writer.
    if ((flags & OmitEmpty) && isEmpty(field)) return;
    w.key(name);
    status = encodeValue(w, field);
  }
};

template <class T>
Status encodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(v));
  } else if constexpr (Integer<T>) {
    w.unsignedInteger(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.empty()) w.null();  // keeps the output valid JSON
    else w.raw(v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) w.null();
    else return encodeValue(w, *v);
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& item : v) {
      // Returns with the list still open; the text is incomplete then, and encodeWith hands out
      // the error instead of it.
      if (Status s = encodeValue(w, item); !s) return s;
    }
    w.endArray();
  } else if constexpr (IsMap<T>::value) {
    w.beginObject();  // std::map already iterates in byte order of its keys
    for (const auto& [key, item] : v) {
      w.key(key);
      if (Status s = encodeValue(w, item); !s) return s;
    }
    w.endObject();
  } else if constexpr (Record<T>) {
    w.beginObject();
    EncodeVisitor visitor{w, {}};
    describe(visitor, const_cast<T&>(v));  // the encoder only reads
    // Checked before the object is closed: describe returns normally even when a field failed, so
    // the visitor's status is where the failure shows.
    if (!visitor.status) return visitor.status;
    w.endObject();
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON codec");
  }
  return {};
}

// ---- reading ----

struct DecodeState {
  const DecodeOptions& options;
  std::optional<Error> first;  // like the standard package: keep going, report the first error
  // Views of declared field names and of map keys inside the Value being decoded, so that tree has
  // to outlive the state. Pushes and pops must balance, or later errors name the wrong field.
  std::vector<std::string_view> path;

  void fail(Error e) {
    // Later failures are dropped, but decoding goes on, so the target may be partly filled when an
    // error is returned.
    if (!first) first = std::move(e);
  }
  template <class T>
  void typeError(const Value& v) {
    fail(TypeError(KindName(v.kind), TypeName<T>(), path));
  }
  template <class T>
  void rangeError(const Value& v) {
    // Uses the literal itself: 300 for a uint8 field "n" reads: json: cannot unmarshal number 300
    // into uint8 field "n".
    fail(TypeError("number " + v.text, TypeName<T>(), path));
  }
};

template <class T>
void decodeValue(DecodeState& st, const Value& v, T& out);

// Collects the declared member names of a record.
struct NamesVisitor {
  std::vector<std::string_view>& names;
  template <class F>
  void operator()(std::string_view name, F&, unsigned = None) {
    names.push_back(name);
  }
};

// Decodes one member into the field with the given declared index.
struct FieldVisitor {
  DecodeState& st;
  const Value& value;
  std::size_t target;
  std::size_t index = 0;
  template <class F>
  void operator()(std::string_view name, F& field, unsigned = None) {
    // describe visits the fields in turn and cannot jump to one, so calls are counted until the
    // target comes up. This relies on describe naming the same fields in the same order on each
    // run.
    if (index++ != target) return;
    st.path.push_back(name);
    decodeValue(st, value, field);
    st.path.pop_back();
  }
};

template <class T>
void decodeRecord(DecodeState& st, const Value& v, T& out) {
  std::vector<std::string_view> names;
  NamesVisitor collect{names};
  describe(collect, out);
  for (const auto& [key, member] : v.members) {
    // names.size() stands for "not found", as valid indexes end one below it.
    std::size_t target = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The exact pass has to finish first: with fields "id" and "ID", the member "ID" would
      // otherwise land in "id".
      if (names[i] == key) { target = i; break; }
    }
    if (target == names.size()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (FoldEqual(key, names[i])) { target = i; break; }
      }
    }
    if (target == names.size()) {
      // Recorded, not returned, so the members after it are still decoded.
      if (st.options.strict) st.fail(UnknownField(key));
      continue;
    }
    FieldVisitor field{st, member, target};
    // A repeated member decodes into the same field again. Scalars are overwritten, but a nested
    // record is not reset, so {"a":{"x":1},"a":{"y":2}} sets both x and y.
    describe(field, out);
  }
}

template <class T>
void decodeValue(DecodeState& st, const Value& v, T& out) {
  using K = Value::Kind;
  // Value, Raw and optional come before the general null branch because they handle null
  // themselves: a Value keeps it as a node, and Raw stores the text null.
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, Raw>) {
    // Overload resolution prefers the non-template Encode for a Value, which returns a plain
    // string and cannot report an error.
    out.text = Encode(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.isNull()) {
      out.reset();
    } else {
      // An optional that already holds something is decoded in place, so a record inside keeps the
      // fields the input does not mention.
      if (!out) out.emplace();
      decodeValue(st, v, *out);
    }
  } else if (v.isNull()) {
    // null resets lists and maps, and leaves everything else as it is
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind == K::Bool) out = v.boolean;
    else st.typeError<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind == K::String) out = v.text;
    else st.typeError<T>(v);
  } else if constexpr (Integer<T>) {
    if (v.kind != K::Number) return st.typeError<T>(v);
    // Parsed into a local, so a refused number leaves the field as it was.
    T parsed{};
    const char* end = v.text.data() + v.text.size();
    auto [ptr, ec] = std::from_chars(v.text.data(), end, parsed);
    // Three ways to fail for a uint8 field: 300 is out of range, -1 does not parse as unsigned,
    // and 1.0 is not an integer token.
    if (!IsIntegerToken(v.text) || ec != std::errc() || ptr != end) return st.rangeError<T>(v);
    out = parsed;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.kind != K::Number) return st.typeError<T>(v);
    double d = 0;
    if (!ParseDouble(v.text, d)) return st.rangeError<T>(v);
    if constexpr (!std::is_same_v<T, double>) {
      // Has to come before the cast, which is undefined for values outside the type's range. 1e39
      // fits a double but not a float.
      if (d > std::numeric_limits<T>::max() || d < std::numeric_limits<T>::lowest()) return st.rangeError<T>(v);
    }
    out = static_cast<T>(d);
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != K::Array) return st.typeError<T>(v);
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      // A fresh element for each item, so nothing carries over. One that fails is still added with
      // its default value, and its error names the list's field, not the position.
      typename T::value_type element{};
      decodeValue(st, item, element);
      out.push_back(std::move(element));
    }
  } else if constexpr (IsMap<T>::value) {
    if (v.kind != K::Object) return st.typeError<T>(v);
    // Existing entries are kept, unlike in a list: keys from the input are added or replaced, and
    // the rest stay.
    for (const auto& [key, item] : v.members) {
      typename T::mapped_type element{};
      st.path.push_back(key);
      decodeValue(st, item, element);
      st.path.pop_back();
      out.insert_or_assign(key, std::move(element));
    }
  } else if constexpr (Record<T>) {
    if (v.kind != K::Object) return st.typeError<T>(v);
    decodeRecord(st, v, out);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON codec");
  }
}

template <class T>
Result<std::string> encodeWith(Writer& w, const T& v) {
  // Failed encoding yields the error alone; the partial text stays in the Writer.
  if (Status s = encodeValue(w, v); !s) return s.error();
  return w.take();
}

}  // namespace detail

template <class T>
Result<std::string> Encode(const T& record) {
  Writer w;
  return detail::encodeWith(w, record);
}

template <class T>
Result<std::string> EncodeIndented(const T& record) {
  Writer w(2);
  return detail::encodeWith(w, record);
}

template <class T>
Status DecodeValue(const Value& value, T& out, const DecodeOptions& options) {
  // The tree is already built here, so maxDepth plays no part; strict is the option that counts.
  detail::DecodeState st{options, {}, {}};
  detail::decodeValue(st, value, out);
  if (st.first) return *st.first;
  return {};
}

template <class T>
Status Decode(std::string_view text, T& out, const DecodeOptions& options) {
  auto parsed = Parse(text, ParseOptions{options.maxDepth});
  // Syntax errors return before out is touched, whereas a type error may leave it partly filled.
  if (!parsed) return parsed.error();
  return DecodeValue(*parsed, out, options);
}

}  // namespace kb::json
