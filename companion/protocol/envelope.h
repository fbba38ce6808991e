// Envelope: one line of the desktop protocol, with its limits.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "protocol/json_value.h"

namespace kb::protocol {

// Longest line the protocol carries, in bytes of JSON without the line feed, plus one.
inline constexpr qsizetype kLineLimit = 262144;
inline constexpr qsizetype kMaxIdBytes = 128;

// One line of the desktop protocol, in either direction.
struct Envelope {
  std::int64_t v = 1;
  QString id;
  QString type;
  JSONObject payload;

  Envelope() = default;
  Envelope(QString id, QString type, JSONObject payload = {})
      : v(1), id(std::move(id)), type(std::move(type)), payload(std::move(payload)) {}

  // Reads the four keys of a JSON object; other keys are ignored. "v" must be an integer token, "id" and
  // "type" strings and "payload" an object. Throws JSONReadError.
  static Envelope fromJSON(QByteArrayView json);

  QByteArray toJSON() const;

  // The bytes of one protocol line, ending with a line feed. Throws IPCError(invalidFrame) unless "v" is 1,
  // the id is 1 to 128 bytes of UTF-8 and the JSON is shorter than the line limit.
  QByteArray encodedLine() const;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The id rule shared by both directions: not empty and at most 128 bytes in UTF-8.
bool isAcceptableId(const QString& id);

}  // namespace kb::protocol
