// JSONValue, JSONObject and JSONArray: the companion's JSON values, read with Boost.JSON and written compactly.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace boost::json {
class value;
}

namespace kb::protocol {

class JSONValue;
using JSONObject = QMap<QString, JSONValue>;
using JSONArray = QList<JSONValue>;

// Any JSON value as the companion sees it. Numbers are doubles; whether a token was written as an integer is
// only kept where a record needs it (the envelope's "v").
class JSONValue {
 public:
  enum class Kind { string, number, boolean, object, array, null };

  JSONValue() : data_(std::monostate{}) {}
  JSONValue(std::nullptr_t) : data_(std::monostate{}) {}
  JSONValue(bool value) : data_(value) {}
  JSONValue(double value) : data_(value) {}
  // Any integer type (int, qint64, size_t …) becomes a number.
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) JSONValue(T value) : data_(double(value)) {}
  JSONValue(QString value) : data_(std::move(value)) {}
  // Without this a string literal would become a bool.
  JSONValue(const char* utf8) : data_(QString::fromUtf8(utf8)) {}
  JSONValue(JSONObject value) : data_(std::move(value)) {}
  JSONValue(JSONArray value) : data_(std::move(value)) {}

  Kind kind() const;
  bool isNull() const { return std::holds_alternative<std::monostate>(data_); }

  // Each gives the content of a value of its kind and nothing for any other kind.
  std::optional<QString> string() const;
  std::optional<double> number() const;
  std::optional<bool> boolean() const;
  std::optional<JSONObject> object() const;
  std::optional<JSONArray> array() const;

  // Same kind with equal contents; numbers compare as doubles, so NaN equals nothing.
  friend bool operator==(const JSONValue& a, const JSONValue& b);

  // Reads one JSON document (no trailing data). Throws JSONReadError.
  static JSONValue fromJSON(QByteArrayView json);
  static JSONValue fromBoost(const boost::json::value& value);

  // Compact JSON. Throws IPCError(invalidFrame) for a number JSON cannot hold (NaN, infinities).
  QByteArray toJSON() const;
  void appendJSON(QByteArray& out) const;

 private:
  std::variant<std::monostate, bool, double, QString, JSONObject, JSONArray> data_;
};

// Reads one JSON document (no trailing data), nested at most 64 deep, and hands its tree to `read`, which must not
// keep it: the tree lives in memory on the stack where it fits. Throws JSONReadError.
void parseDocument(QByteArrayView json, const std::function<void(const boost::json::value&)>& read);

// Compact JSON of an object, keys in sorted order.
void appendJSON(QByteArray& out, const JSONObject& object);
void appendJSONString(QByteArray& out, const QString& text);

// UTF-8 to text as it is: a leading U+FEFF is a character here, not a byte order mark to drop.
QString textFromUtf8(const char* data, std::size_t size);

}  // namespace kb::protocol
