#include "protocol/json_value.h"

#include <QStringDecoder>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "protocol/ipc_error.h"

namespace kb::protocol {

namespace {

// Deep enough for every payload of the desktop protocol, shallow enough to keep the parser's stack small.
constexpr std::size_t kMaxDepth = 64;

template <typename T>
std::optional<T> ifHolds(const auto& data) {
  if (const T* value = std::get_if<T>(&data)) return *value;
  return std::nullopt;
}

void appendNumber(QByteArray& out, double number) {
  if (!std::isfinite(number)) throw IPCError::invalidFrame(QStringLiteral("number not representable in JSON"));
  char buffer[32];
  std::to_chars_result end;
  // Whole numbers go out as integer tokens: the connector reads counters and sequence numbers as integers.
  if (number == std::trunc(number) && std::fabs(number) < 9007199254740992.0) {
    end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(number));
  } else {
    end = std::to_chars(buffer, buffer + sizeof buffer, number);
  }
  out.append(buffer, end.ptr - buffer);
}

}  // namespace

QString textFromUtf8(const char* data, std::size_t size) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  return decoder.decode(QByteArrayView(data, qsizetype(size)));
}

JSONValue::Kind JSONValue::kind() const {
  switch (data_.index()) {
    case 0:
      return Kind::null;
    case 1:
      return Kind::boolean;
    case 2:
      return Kind::number;
    case 3:
      return Kind::string;
    case 4:
      return Kind::object;
    default:
      return Kind::array;
  }
}

std::optional<QString> JSONValue::string() const { return ifHolds<QString>(data_); }
std::optional<double> JSONValue::number() const { return ifHolds<double>(data_); }
std::optional<bool> JSONValue::boolean() const { return ifHolds<bool>(data_); }
std::optional<JSONObject> JSONValue::object() const { return ifHolds<JSONObject>(data_); }
std::optional<JSONArray> JSONValue::array() const { return ifHolds<JSONArray>(data_); }

bool operator==(const JSONValue& a, const JSONValue& b) {
  // The variant's own comparison compares doubles with ==, QMap by keys and values, QList element by element.
  return a.data_ == b.data_;
}

JSONValue JSONValue::fromBoost(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return JSONValue();
    case boost::json::kind::bool_:
      return JSONValue(value.get_bool());
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      return JSONValue(textFromUtf8(text.data(), text.size()));
    }
    case boost::json::kind::int64:
      return JSONValue(double(value.get_int64()));
    case boost::json::kind::uint64:
      return JSONValue(double(value.get_uint64()));
    case boost::json::kind::double_: {
      double number = value.get_double();
      if (!std::isfinite(number)) throw JSONReadError(QStringLiteral("number out of range"));
      return JSONValue(number);
    }
    case boost::json::kind::object: {
      JSONObject object;
      for (const auto& member : value.get_object()) {
        object.insert(textFromUtf8(member.key().data(), member.key().size()), fromBoost(member.value()));
      }
      return JSONValue(std::move(object));
    }
    case boost::json::kind::array: {
      JSONArray array;
      array.reserve(qsizetype(value.get_array().size()));
      for (const auto& element : value.get_array()) array.append(fromBoost(element));
      return JSONValue(std::move(array));
    }
  }
  throw JSONReadError(QStringLiteral("unknown JSON kind"));
}

namespace {

// Builds the tree as Boost.JSON's own parser does, except that a number with a fraction or an exponent is read
// from its text with std::from_chars: Boost's reading can be one unit off in the last place, and a number written
// back and read again would then change.
struct PreciseHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  PreciseHandler(unsigned char* temporary, std::size_t size) : st({}, temporary, size) {}

  boost::json::value_stack st;
  std::string number;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
    number.append(s.data(), s.size());
    double exact = d;
    // from_chars takes no leading '+' (JSON has none) and gives the nearest double, or out of range.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), exact);
    if (error == std::errc() && end == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

}  // namespace

void parseDocument(QByteArrayView json, const std::function<void(const boost::json::value&)>& read) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // The parser's stack and the tree start on this stack: a line a second then costs no heap. Larger documents
  // go on to the heap.
  unsigned char temporary[1024];
  alignas(std::max_align_t) unsigned char tree[4096];
  boost::json::monotonic_resource arena(tree, sizeof tree);
  boost::json::basic_parser<PreciseHandler> parser(options, temporary, sizeof temporary);
  parser.handler().st.reset(&arena);
  boost::json::error_code error;
  // A repeated member keeps its last value.
  const std::size_t used = parser.write_some(false, json.data(), std::size_t(json.size()), error);
  if (!error && used < std::size_t(json.size())) error = boost::json::error::extra_data;
  if (error) throw JSONReadError(QStringLiteral("invalid JSON: ") + QString::fromStdString(error.message()));
  read(parser.handler().st.release());
}

JSONValue JSONValue::fromJSON(QByteArrayView json) {
  JSONValue result;
  parseDocument(json, [&result](const boost::json::value& value) { result = fromBoost(value); });
  return result;
}

void appendJSONString(QByteArray& out, const QString& text) {
  static const char kHex[] = "0123456789abcdef";
  out.append('"');
  // Through a view: QString::utf16() would copy a literal's text to the heap to end it with a zero.
  const QStringView view(text);
  const char16_t* const units = view.utf16();
  const qsizetype size = view.size();
  qsizetype i = 0;
  while (i < size) {
    // A run of ASCII that needs no escape is copied across, byte for unit.
    qsizetype end = i;
    while (end < size && units[end] >= 0x20 && units[end] < 0x80 && units[end] != u'"' && units[end] != u'\\') ++end;
    if (end > i) {
      const qsizetype at = out.size();
      out.resize(at + (end - i));
      std::transform(units + i, units + end, out.data() + at, [](char16_t unit) { return char(unit); });
      i = end;
      continue;
    }
    // Other text goes through Qt's UTF-8 (a surrogate pair is never split: both halves are past ASCII).
    if (units[i] >= 0x80) {
      while (end < size && units[end] >= 0x80) ++end;
      out.append(QStringView(units + i, end - i).toUtf8());
      i = end;
      continue;
    }
    switch (const char16_t unit = units[i++]) {
      case u'"':
        out.append("\\\"");
        break;
      case u'\\':
        out.append("\\\\");
        break;
      case u'\n':
        out.append("\\n");
        break;
      case u'\r':
        out.append("\\r");
        break;
      case u'\t':
        out.append("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[unit >> 4], kHex[unit & 15]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append('"');
}

void appendJSON(QByteArray& out, const JSONObject& object) {
  out.append('{');
  bool first = true;
  for (auto it = object.cbegin(); it != object.cend(); ++it) {
    if (!first) out.append(',');
    first = false;
    appendJSONString(out, it.key());
    out.append(':');
    it.value().appendJSON(out);
  }
  out.append('}');
}

void JSONValue::appendJSON(QByteArray& out) const {
  std::visit(
      [&out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(value ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          appendNumber(out, value);
        } else if constexpr (std::is_same_v<T, QString>) {
          appendJSONString(out, value);
        } else if constexpr (std::is_same_v<T, JSONObject>) {
          kb::protocol::appendJSON(out, value);
        } else {
          out.append('[');
          for (qsizetype i = 0; i < value.size(); ++i) {
            if (i > 0) out.append(',');
            value[i].appendJSON(out);
          }
          out.append(']');
        }
      },
      data_);
}

QByteArray JSONValue::toJSON() const {
  QByteArray out;
  appendJSON(out);
  return out;
}

}  // namespace kb::protocol
