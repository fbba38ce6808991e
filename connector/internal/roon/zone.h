// The zones of a Roon Core as the service receives them, and the store that keeps them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/shared_bytes.h"

namespace kb::roon {

struct NativeFavorite {
  std::string TrackRef;
  std::string Generation;
  std::string NativeGeneration;
  std::optional<bool> Favorited;
  bool Writable = false;
  friend bool operator==(const NativeFavorite&, const NativeFavorite&) = default;
};

template <class V>
void describe(V& v, NativeFavorite& f) {
  v("trackRef", f.TrackRef);
  v("generation", f.Generation);
  v("nativeGeneration", f.NativeGeneration);
  v("favorited", f.Favorited);
  v("writable", f.Writable);
}

struct Track {
  std::string Name;
  std::string Artist;
  std::string Album;
  std::optional<std::string> Artwork;  // always written, nothing sets it
  std::string ImageKey;                // not written
  SharedBytes Cover;                   // JPEG bytes; not written
  friend bool operator==(const Track&, const Track&) = default;
};

template <class V>
void describe(V& v, Track& t) {
  v("name", t.Name);
  v("artist", t.Artist);
  v("album", t.Album);
  v("artwork", t.Artwork);
}

struct Zone {
  std::optional<roon::NativeFavorite> NativeFavorite;
  std::string Provider;
  std::string ID;
  std::string Name;
  std::string State;
  std::optional<roon::Track> Track;
  std::int64_t UpdatedAt = 0;
  friend bool operator==(const Zone&, const Zone&) = default;
};

template <class V>
void describe(V& v, Zone& z) {
  v("nativeFavorite", z.NativeFavorite, json::OmitEmpty);
  v("provider", z.Provider, json::OmitEmpty);
  v("id", z.ID);
  v("name", z.Name);
  v("state", z.State);
  v("track", z.Track);
  v("updatedAt", z.UpdatedAt);
}

inline constexpr std::size_t kMaxZoneRecords = 256;
inline constexpr std::size_t kMaxStoredZones = 256;
inline constexpr std::size_t kMaxPublishedZones = 32;
inline constexpr std::size_t kMaxZoneID = 128;
inline constexpr std::size_t kMaxZoneName = 200;
inline constexpr std::size_t kMaxTrackLine = 1000;

// Control characters, DEL and U+FEFF become spaces, white space runs collapse, and the
// result is cut to max bytes on a character boundary.
std::string boundedTo(std::string_view text, std::size_t max);
bool validZoneID(std::string_view id);

// The current zones of one connection, by id.
struct zoneStore {
  std::map<std::string, Zone> zones;
  const Clock* clock = &SystemClock();
};

// Applies a "Subscribed" or "Changed" zone message.
Status apply(zoneStore& store, std::string_view name, std::string_view body);
// The published list: sorted by id, at most 32.
std::vector<Zone> snapshot(const zoneStore& store);

}  // namespace kb::roon
