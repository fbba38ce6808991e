/*
 * Combines the Roon zones with the single native zone into one list for the merged queue.
 * mergePlayback waits for either source or a tick and passes what arrived to playbackMerge, which
 * remembers the latest state of both and returns the full list each time. Without the native
 * source the Roon list passes through unchanged.
 */
#include "desktop/merge.h"

#include <algorithm>

#include "base/json.h"

namespace kb::desktop {

namespace {

// Equal apart from "updatedAt": the same JSON form and the same cover.
bool sameNative(roon::Zone a, roon::Zone b) {
  if (a.Track.has_value() != b.Track.has_value()) return false;
  if (a.Track && a.Track->Cover != b.Track->Cover) return false;
  a.UpdatedAt = b.UpdatedAt = 0;
  auto ja = json::Encode(a);
  auto jb = json::Encode(b);
  // A zone that cannot be encoded counts as changed.
  return ja && jb && *ja == *jb;
}

}  // namespace

std::int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

roon::Zone appleIdentity(const Clock& clock) {
  roon::Zone z;
  z.Provider = kNativeProvider;
  z.ID = kNativeZoneID;
  z.Name = kNativeZoneName;
  z.State = "stopped";
  z.UpdatedAt = UnixMillis(clock.now());
  return z;
}

// lastNativeMs_ is read from native_, so native_ has to be declared before it in the class.
playbackMerge::playbackMerge(bool nativeEnabled, const Clock& clock)
    : enabled_(nativeEnabled), clock_(clock), native_(appleIdentity(clock)), lastNativeMs_(native_.UpdatedAt) {}

ZoneList playbackMerge::onNative(roon::Zone zone) {
  if (enabled_) {
    // The idle timer follows the new time while an unchanged zone keeps its old one: the same zone
    // stamped 1000 and then 5000 gives lastNativeMs_ 5000 and UpdatedAt 1000.
    lastNativeMs_ = zone.UpdatedAt;
    if (sameNative(zone, native_)) zone.UpdatedAt = native_.UpdatedAt;
    native_ = std::move(zone);
  }
  idleIfStale();
  return merged();
}

ZoneList playbackMerge::onRoon(ZoneList zones) {
  roon_ = std::move(zones);
  idleIfStale();
  return merged();
}

ZoneList playbackMerge::onTick() {
  idleIfStale();
  return merged();
}

void playbackMerge::idleIfStale() {
  if (!enabled_) return;
  if (UnixMillis(clock_.now()) - lastNativeMs_ < kNativeIdleAfterMs) return;
  // Already idle; rebuilding the zone would change its UpdatedAt on each tick.
  if (!native_.Track && native_.State == "stopped") return;
  native_ = appleIdentity(clock_);
}

ZoneList playbackMerge::merged() const {
  if (!enabled_) return roon_;
  ZoneList out;
  out.reserve(std::min(roon_.size() + 1, kMaxMergedZones));
  for (const auto& z : roon_) {
    // Leaves one slot free, so native_ still fits within the limit.
    if (out.size() == kMaxMergedZones - 1) break;
    if (z.Provider == kNativeProvider) continue;
    out.push_back(z);
  }
  out.push_back(native_);
  return out;
}

asio::awaitable<void> mergePlayback(Context::Ptr ctx, bool nativeEnabled, std::shared_ptr<ZoneQueue> roonZones,
                                    std::shared_ptr<NativeQueue> nativeZones, std::shared_ptr<ZoneQueue> merged,
                                    const Clock& clock, Duration tick) {
  playbackMerge merge(nativeEnabled, clock);
  merged->put(merge.initial());
  for (;;) {
    auto wake = co_await WaitFirst(ctx, *nativeZones, *roonZones, tick);
    if (wake == Wake::Done) co_return;
    if (wake == Wake::Tick) {
      merged->put(merge.onTick());
      continue;
    }
    // Both queues are tried after one wake, since both may have been filled by then.
    if (auto zone = nativeZones->take()) merged->put(merge.onNative(std::move(*zone)));
    if (auto zones = roonZones->take()) merged->put(merge.onRoon(std::move(*zones)));
  }
}

}  // namespace kb::desktop
