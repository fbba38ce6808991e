/*
 * Makes text out of fuzz bytes and runs the companion's output through the connector's parser,
 * aborting on a mismatch. A snapshot goes the longer way: it gets its publishing fields, is
 * encoded as a line, parsed, and read as a frame at its own time. A result is checked only as an
 * envelope. The Qt application is the only thing kept between calls.
 */
#include "companion_fuzz.h"

#include <QCoreApplication>
#include <chrono>

#include "base/clock.h"
#include "base/json.h"
#include "desktop/native_frame.h"
#include "desktop/protocol.h"

namespace kb::fuzz {

using namespace std::chrono_literals;
using protocol::JSONObject;
using protocol::JSONValue;

void startQt() {
  static QCoreApplication* app = [] {
    // Static, because QCoreApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "companion_fuzz";
    static char* argv[] = {name, nullptr};
    return new QCoreApplication(argc, argv);
  }();
  (void)app;
}

QString anyText(FuzzedDataProvider& in, std::size_t max) {
  QString text;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, max);
  // Stops when the input ends, so the text can be shorter than n instead of being padded with
  // zeros.
  for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) text.append(QChar(in.ConsumeIntegral<char16_t>()));
  return text;
}

QString someText(FuzzedDataProvider& in, std::size_t max) {
  static const char16_t kOdd[] = {0x0, 0x9, 0x15, 0x20, 0x7f, 0x85, 0xa0, 0xe9, 0x2028, 0x3000, 0xfeff, 0xd800, 0xdc00,
                                  0xfffd};
  QString text;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, max);
  for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    const std::uint8_t b = in.ConsumeIntegral<std::uint8_t>();
    // Bytes below 0xf0 map to 0x21 through 0x7e; 93, for example, gives 0x21 + 93 = 0x7e. The top
    // sixteen reach every entry of kOdd: 0xf0 is 240, and 240 % 14 = 2 picks 0x15.
    text.append(b < 0xf0 ? QChar(char16_t(0x21 + b % 94)) : QChar(kOdd[b % std::size(kOdd)]));
  }
  return text;
}

void connectorAccepts(const JSONObject& snapshot) {
  JSONObject published = snapshot;
  published.insert(QStringLiteral("generation"), JSONValue(QStringLiteral("controller-1")));
  published.insert(QStringLiteral("sequence"), JSONValue(1));
  // Has to match the "RUN" in the stream below.
  published.insert(QStringLiteral("nativeGeneration"), JSONValue(QStringLiteral("RUN")));
  const QByteArray line =
      protocol::Envelope(QStringLiteral("snapshot-1"), QStringLiteral("nativeSnapshot"), published).encodedLine();
  // Leaves off the newline that ends the encoded line.
  auto message = desktop::ParseLine(std::string_view(line.constData(), std::size_t(line.size() - 1)));
  check(message.ok());
  check(message->Type == "nativeSnapshot" && message->V == 1);
  // The connector's clock reads the snapshot's own time, which its window accepts.
  const double updatedAt = snapshot.value(QStringLiteral("updatedAt")).number().value_or(-1);
  // A missing time becomes -1 and fails here. The upper bound keeps the conversion to a 64-bit
  // integer in range.
  check(updatedAt >= 0 && updatedAt < 1e15);
  ManualClock clock;
  clock.setWall(WallTime(std::chrono::milliseconds(std::int64_t(updatedAt))));
  const desktop::nativeStream stream{"RUN", "", 0, 0};
  auto frame = desktop::readNativeFrame(message->Payload, stream, clock);
  check(frame.ok());
  // A track published is a track the connector shows.
  const bool published_track = snapshot.value(QStringLiteral("track")).kind() == JSONValue::Kind::object;
  const QString state = snapshot.value(QStringLiteral("state")).string().value_or(QString());
  // In other states, a track may be published without the frame having to show it.
  if (state == u"playing" || state == u"paused") check(frame->zone.Track.has_value() == published_track);
}

void connectorReadsResult(const QByteArray& line, const QString& id) {
  // Exactly one newline, at the end, since a second would split the result into two lines.
  check(line.endsWith('\n') && line.count('\n') == 1);
  check(line.size() <= qsizetype(desktop::kMaxLine));
  auto message = desktop::ParseLine(std::string_view(line.constData(), std::size_t(line.size() - 1)));
  check(message.ok());
  check(message->V == 1 && message->Type == "nativeResult" && message->ID == id.toStdString());
  check(message->Payload.has_value() && message->Payload->isObject());
}

}  // namespace kb::fuzz
