// The upload loop: keeps the service's view of the zones current with numbered snapshots,
// and sends the covers of the zones the listener has enabled.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "config/store.h"
#include "roon/zone.h"

namespace kb::bridge {

using ZoneList = std::vector<roon::Zone>;

inline constexpr std::string_view kSnapshotPath = "/api/connectors/roon/snapshot";
inline constexpr std::string_view kArtworkPath = "/api/connectors/roon/artwork";

struct Snapshot {
  std::uint64_t Sequence = 0;
  ZoneList Zones;
};

template <class V>
void describe(V& v, Snapshot& s) {
  v("sequence", s.Sequence);
  v("zones", s.Zones);
}

struct SnapshotAnswer {
  std::vector<std::string> EnabledZoneIds;
};

template <class V>
void describe(V& v, SnapshotAnswer& a) {
  v("enabledZoneIds", a.EnabledZoneIds);
}

// One unit of work for the artwork task; it owns its copy of the zones.
struct artworkJob {
  std::string origin;
  std::string token;
  std::uint64_t sequence = 0;
  ZoneList zones;
};

struct UploadOptions {
  const Clock* clock = &SystemClock();
  Duration tick = std::chrono::seconds(1);
  Duration pauseAfterSuccess = std::chrono::seconds(1);
  Duration refresh = std::chrono::seconds(30);
  Duration retry = std::chrono::seconds(5);
  Duration unpairedRetry = std::chrono::seconds(30);
  Duration artworkBudget = std::chrono::seconds(10);
  Duration artworkTimeout = std::chrono::seconds(3);
};

// Zones not in enabled keep only id, name, provider and updatedAt: stopped, no track, no favorite.
ZoneList mask(ZoneList zones, const std::set<std::string>& enabled);
// SHA-256 of the list's JSON followed by the cover digests of its zones with a track, in order.
std::array<std::uint8_t, 32> contentHash(const ZoneList& masked);

// Offers a value to a capacity-one hand-over; a waiting value is replaced, never merged.
template <class T>
void offerNewest(Latest<T>& queue, T value) {
  queue.put(std::move(value));
}

// Returns when ctx ends.
asio::awaitable<void> Run(Context::Ptr ctx, std::shared_ptr<config::Store> store, Latest<ZoneList>& zones,
                          UploadOptions options = {});
asio::awaitable<void> runArtwork(Context::Ptr ctx, Latest<artworkJob>& jobs, const UploadOptions& options);
// Errors: the origin check's, "invalid artwork", "invalid artwork request", "artwork upload failed",
// "artwork upload rejected".
asio::awaitable<Status> uploadArtwork(Context::Ptr ctx, const artworkJob& job, const roon::Zone& zone,
                                      const UploadOptions& options);

}  // namespace kb::bridge
