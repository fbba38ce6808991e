// libFuzzer entry for the MPRIS snapshot mapping: a player's status, position and metadata of any types and values
// (as a player on the bus may send them) map to a snapshot that the connector's snapshot reader accepts.
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariant>
#include <cstddef>
#include <cstdint>

#include "companion_fuzz.h"
#include "music/mpris/mpris_music_access.h"

namespace {

using kb::fuzz::someText;
using kb::music::mpris::MprisMusicAccess;

// Builds one value by recursion: a list or map calls back with depth + 1, a list may be empty, and
// its elements may differ in type.
QVariant anyValue(FuzzedDataProvider& in, int depth = 0) {
  // Cases 9 and 10, the nesting ones, are drawn only below depth 2. A list at depth 0 may hold a
  // map at depth 1, whose values at depth 2 come from cases 0 to 8, so recursion ends there.
  switch (in.ConsumeIntegralInRange(0, depth < 2 ? 10 : 8)) {
    case 0:
      return someText(in, 40);
    case 1:
      return kb::fuzz::anyText(in, 40);
    case 2: {
      QStringList list;
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) list.append(someText(in, 20));
      return list;
    }
    case 3:
      // The cast picks the qlonglong constructor; where std::int64_t is long, QVariant's overloads
      // would be ambiguous.
      return QVariant(qlonglong(in.ConsumeIntegral<std::int64_t>()));
    case 4:
      return QVariant(qulonglong(in.ConsumeIntegral<std::uint64_t>()));
    case 5:
      // This draw spans the finite doubles, so NaN and the infinities don't come from here.
      return QVariant(in.ConsumeFloatingPoint<double>());
    case 6:
      return QVariant(in.ConsumeIntegral<std::int32_t>());
    case 7:
      return QVariant(in.ConsumeBool());
    case 8:
      return QVariant::fromValue(QDBusObjectPath(QStringLiteral("/track/1")));
    case 9: {
      QVariantList list;
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) list.append(anyValue(in, depth + 1));
      return list;
    }
    default: {
      QVariantMap map;
      // A repeated key replaces the earlier value, so the map can end up smaller than n.
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) map.insert(someText(in, 8), anyValue(in, depth + 1));
      return map;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kb::fuzz::startQt();
  static const QString kKeys[] = {"xesam:title", "xesam:artist", "xesam:album", "mpris:length", "xesam:url",
                                  "mpris:artUrl", "mpris:trackid"};
  static const QString kStatus[] = {"Playing", "Paused", "Stopped"};
  FuzzedDataProvider in(data, size);
  MprisMusicAccess::Player player;
  player.service = QStringLiteral("org.mpris.MediaPlayer2.fuzz");
  // Six draws in eight take a listed status. Once the input has run out each draw gives its
  // minimum, so empty input means "Playing", the lowest 64-bit position and no metadata.
  player.status = in.ConsumeIntegralInRange(0, 7) < 6 ? kStatus[in.ConsumeIntegralInRange(0, 2)] : someText(in, 10);
  player.positionUs = in.ConsumeIntegral<std::int64_t>();
  for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
    // The index range 0 to 6 must match the seven entries of kKeys.
    const QString key = in.ConsumeIntegralInRange(0, 9) < 8 ? kKeys[in.ConsumeIntegralInRange(0, 6)] : someText(in, 12);
    player.metadata.insert(key, anyValue(in));
  }
  // Any wall time from 1970 to 2255 (the connector's clock counts nanoseconds in 64 bits).
  const double updatedAt = double(in.ConsumeIntegralInRange<std::int64_t>(0, 9'000'000'000'000)) + 0.5;
  kb::fuzz::connectorAccepts(MprisMusicAccess::snapshotOf(player, updatedAt));
  return 0;
}
