// libFuzzer entry for the companion's line decoder: the input is the connector's output, fed whole and in chunks
// whose sizes the first bytes choose; both give the same envelopes, or both fail at the same line. An accepted
// envelope written again reads back equal, and a line that encodes is one the connector reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "companion_fuzz.h"
#include "desktop/protocol.h"
#include "protocol/ipc_error.h"
#include "protocol/jsonl_decoder.h"

namespace {

using kb::fuzz::check;
using kb::protocol::Envelope;
using kb::protocol::IPCError;
using kb::protocol::JSONLDecoder;
using kb::protocol::JSONReadError;

// What a feed produced: the envelopes, and how it ended (0 fine, 1 oversized, 2 invalid frame, 3 not JSON).
struct Outcome {
  QList<Envelope> envelopes;
  int failure = 0;
  QByteArray buffer;
};

Outcome feed(QByteArrayView bytes, const std::vector<std::size_t>& chunks) {
  Outcome out;
  JSONLDecoder decoder;
  std::size_t pos = 0, next = 0;
  while (pos < std::size_t(bytes.size())) {
    const std::size_t size =
        chunks.empty() ? std::size_t(bytes.size()) : std::max<std::size_t>(1, chunks[next++ % chunks.size()]);
    const QByteArrayView part = bytes.sliced(qsizetype(pos), qsizetype(std::min(size, std::size_t(bytes.size()) - pos)));
    try {
      out.envelopes.append(decoder.append(part));
    } catch (const IPCError& e) {
      out.failure = e.code() == IPCError::Code::oversizedFrame ? 1 : 2;
      return out;
    } catch (const JSONReadError&) {
      out.failure = 3;
      return out;
    }
    pos += part.size();
  }
  out.buffer = decoder.buffer();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> chunks;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) chunks.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 300));
  // Now and then the bytes are repeated up to about 400 KB, so that the line limit is within reach.
  const bool repeat = in.ConsumeIntegralInRange(0, 15) == 0;
  const std::string rest = in.ConsumeRemainingBytesAsString();
  const std::size_t copies = repeat ? std::min<std::size_t>(2000, 400000 / std::max<std::size_t>(1, rest.size())) : 1;
  QByteArray bytes;
  for (std::size_t i = 0; i < copies; ++i) bytes.append(rest.data(), qsizetype(rest.size()));

  const Outcome whole = feed(bytes, {});
  const Outcome chunked = feed(bytes, chunks.empty() ? std::vector<std::size_t>{1} : chunks);
  // A failure ends the feed at the same line, with the same kind of failure; a failed call returns nothing, so the
  // whole feed then has none of the envelopes the chunks had before it.
  check(whole.failure == chunked.failure);
  if (whole.failure) {
    check(whole.envelopes.isEmpty());
  } else {
    check(whole.envelopes == chunked.envelopes);
    check(whole.buffer == chunked.buffer);
  }

  for (const Envelope& envelope : whole.envelopes) {
    check(envelope.v == 1 && kb::protocol::isAcceptableId(envelope.id));
    QByteArray line;
    try {
      line = envelope.encodedLine();
    } catch (const IPCError& e) {
      // Only a line that grows when written again (numbers such as 1e-7 come back as 1e-07) may not fit.
      check(e.code() == IPCError::Code::invalidFrame && envelope.toJSON().size() >= kb::protocol::kLineLimit);
      continue;
    }
    check(Envelope::fromJSON(line.chopped(1)) == envelope);
    auto message = kb::desktop::ParseLine(std::string_view(line.constData(), std::size_t(line.size() - 1)));
    check(message.ok() && message->ID == envelope.id.toStdString() && message->Type == envelope.type.toStdString());
  }
  return 0;
}
