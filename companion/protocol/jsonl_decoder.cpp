#include "protocol/jsonl_decoder.h"

#include <algorithm>
#include <cstring>

#include "protocol/ipc_error.h"

namespace kb::protocol {

namespace {

Envelope readLine(QByteArrayView line) {
  Envelope envelope = Envelope::fromJSON(line);
  if (envelope.v != 1) throw IPCError::invalidFrame(QStringLiteral("version is not 1"));
  if (!isAcceptableId(envelope.id)) throw IPCError::invalidFrame(QStringLiteral("unacceptable id"));
  if (envelope.type != u"result" && envelope.type != u"status" && envelope.type != u"nativeCommand") {
    throw IPCError::invalidFrame(QStringLiteral("unexpected type"));
  }
  return envelope;
}

}  // namespace

QList<Envelope> JSONLDecoder::append(QByteArrayView bytes) {
  QList<Envelope> envelopes;
  const char* data = bytes.data();
  const qsizetype size = bytes.size();
  qsizetype pos = 0;
  while (pos < size) {
    // Every byte that arrives while the buffer is already full fails, the line feed included.
    if (buffer_.size() > kLimit - 1) throw IPCError::oversizedFrame();
    const void* newline = std::memchr(data + pos, '\n', std::size_t(size - pos));
    const qsizetype end = newline ? static_cast<const char*>(newline) - data : size;
    // A whole line within the chunk is read where it lies; a broken one stays in the buffer as it would have.
    if (newline && buffer_.isEmpty() && end - pos <= kLimit - 1) {
      const QByteArrayView line(data + pos, end - pos);
      try {
        envelopes.append(readLine(line));
      } catch (...) {
        buffer_ = line.toByteArray();
        throw;
      }
      pos = end + 1;
      continue;
    }
    const qsizetype take = std::min(end - pos, kLimit - buffer_.size());
    buffer_.append(data + pos, take);
    pos += take;
    if (pos < end || !newline) continue;
    if (buffer_.size() > kLimit - 1) throw IPCError::oversizedFrame();
    envelopes.append(readLine(buffer_));
    buffer_.clear();
    pos = end + 1;
  }
  return envelopes;
}

}  // namespace kb::protocol
