// JSONLDecoder: splits the connector's output into envelopes, one per line.
#pragma once

#include <QByteArray>
#include <QList>

#include "protocol/envelope.h"

namespace kb::protocol {

// Turns the bytes read from the connector's output into envelopes, one per line.
class JSONLDecoder {
 public:
  static constexpr qsizetype kLimit = kLineLimit;

  // The envelopes completed by these bytes, in order. Bytes after the last line feed wait for the next call.
  // Throws IPCError(oversizedFrame) for a line of more than 262,143 bytes, JSONReadError for a line that is
  // not an envelope and IPCError(invalidFrame) for one this side does not accept; nothing of the failed call is
  // returned, and the buffer keeps what it held at the failure.
  QList<Envelope> append(QByteArrayView bytes);

  const QByteArray& buffer() const { return buffer_; }

 private:
  QByteArray buffer_;
};

}  // namespace kb::protocol
