// The playback merge: the Music app's zone joined to the newest Roon zones for the upload loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/context.h"
#include "roon/zone.h"

namespace kb::desktop {

inline constexpr std::string_view kNativeProvider = "applemusic";
inline constexpr std::string_view kNativeZoneID = "applemusic";
inline constexpr std::string_view kNativeZoneName = "Apple Music on Mac";
inline constexpr std::int64_t kNativeIdleAfterMs = 10000;
inline constexpr std::size_t kMaxMergedZones = 32;
inline constexpr std::chrono::seconds kMergeTick{1};

using ZoneList = std::vector<roon::Zone>;
using ZoneQueue = Latest<ZoneList>;
using NativeQueue = Latest<roon::Zone>;

std::int64_t UnixMillis(WallTime t);

// The idle native zone stamped with the clock's current time.
roon::Zone appleIdentity(const Clock& clock = SystemClock());

// The merge state of one run, fed event by event; every event returns the list to publish.
class playbackMerge {
 public:
  playbackMerge(bool nativeEnabled, const Clock& clock);

  ZoneList initial() const { return merged(); }
  ZoneList onNative(roon::Zone zone);
  ZoneList onRoon(ZoneList zones);
  ZoneList onTick();

  const roon::Zone& native() const { return native_; }

 private:
  void idleIfStale();
  ZoneList merged() const;

  bool enabled_;
  const Clock& clock_;
  roon::Zone native_;
  std::int64_t lastNativeMs_;
  ZoneList roon_;
};

// Runs until ctx ends, publishing the merged list once at start and after every event.
asio::awaitable<void> mergePlayback(Context::Ptr ctx, bool nativeEnabled, std::shared_ptr<ZoneQueue> roonZones,
                                    std::shared_ptr<NativeQueue> nativeZones, std::shared_ptr<ZoneQueue> merged,
                                    const Clock& clock = SystemClock(), Duration tick = kMergeTick);

}  // namespace kb::desktop
