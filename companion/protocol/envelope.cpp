/*
 * Turns one JSON line into an Envelope and back. Reading hands the text to parseDocument(), whose
 * callback checks the kind of each member and copies it out of the parsed tree. Writing builds the
 * JSON by hand in a fixed key order, and encodedLine() then applies the version, id and length
 * limits, which fromJSON() does not check.
 */
#include "protocol/envelope.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "protocol/ipc_error.h"

namespace kb::protocol {

namespace {

// The reference points into the object, so it is valid only as long as the parsed tree.
const boost::json::value& member(const boost::json::object& object, const char* key) {
  // Keys are matched exactly; with a repeated key the parser has already kept the last value.
  auto it = object.find(key);
  if (it == object.end()) throw JSONReadError(QStringLiteral("missing key \"%1\"").arg(QLatin1String(key)));
  return it->value();
}

QString text(const boost::json::object& object, const char* key) {
  const auto& value = member(object, key);
  if (!value.is_string()) throw JSONReadError(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(key)));
  const auto& string = value.get_string();
  return textFromUtf8(string.data(), string.size());
}

}  // namespace

bool isAcceptableId(const QString& id) {
  if (id.isEmpty()) return false;
  // Counts UTF-8 bytes, not characters: 64 of "é" make 128 and pass, 65 make 130 and fail.
  return id.toUtf8().size() <= kMaxIdBytes;
}

namespace {

Envelope envelopeOf(const boost::json::value& value) {
  if (!value.is_object()) throw JSONReadError(QStringLiteral("line is not a JSON object"));
  const auto& object = value.get_object();

  Envelope envelope;
  const auto& v = member(object, "v");
  // The token decides: 1 arrives as an integer, while 1.0 arrives as a double and is refused
  // below.
  if (v.is_int64()) {
    envelope.v = v.get_int64();
  } else if (v.is_uint64()) {
    // Beyond int64: certainly not version 1, but still an integer.
    envelope.v = -1;
  } else {
    throw JSONReadError(QStringLiteral("\"v\" is not an integer"));
  }
  envelope.id = text(object, "id");
  envelope.type = text(object, "type");
  const auto& payload = member(object, "payload");
  if (!payload.is_object()) throw JSONReadError(QStringLiteral("\"payload\" is not an object"));
  // The dereference relies on the is_object() check above, since object() is empty for other
  // kinds.
  envelope.payload = *JSONValue::fromBoost(payload).object();
  return envelope;
}

}  // namespace

Envelope Envelope::fromJSON(QByteArrayView json) {
  Envelope envelope;
  // The tree lives in parseDocument()'s own buffers, so everything must be copied out before the
  // callback returns.
  parseDocument(json, [&envelope](const boost::json::value& value) { envelope = envelopeOf(value); });
  return envelope;
}

QByteArray Envelope::toJSON() const {
  QByteArray out;
  out.reserve(512);  // a snapshot's line, so it grows once if at all
  out.append("{\"v\":");
  out.append(QByteArray::number(qlonglong(v)));
  out.append(",\"id\":");
  appendJSONString(out, id);
  out.append(",\"type\":");
  appendJSONString(out, type);
  out.append(",\"payload\":");
  appendJSON(out, payload);
  out.append('}');
  return out;
}

QByteArray Envelope::encodedLine() const {
  QByteArray line = toJSON();
  if (v != 1) throw IPCError::invalidFrame(QStringLiteral("version is not 1"));
  if (!isAcceptableId(id)) throw IPCError::invalidFrame(QStringLiteral("id is empty or longer than 128 bytes"));
  // At most 262143 bytes of JSON pass, which makes 262144 with the line feed.
  if (line.size() >= kLineLimit) throw IPCError::invalidFrame(QStringLiteral("line too long"));
  line.append('\n');
  return line;
}

}  // namespace kb::protocol
