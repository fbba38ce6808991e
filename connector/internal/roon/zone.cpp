/*
 * Turns the Core's zone messages into a list of zones ready to publish. apply decodes a message
 * body through the describe functions, checks each id, bounds the texts and writes the result into
 * a zoneStore; snapshot later copies the first zones out of it. The store carries over from one
 * message to the next, so a "Changed" message builds on the "Subscribed" one that filled it.
 * Nothing here locks the store, so calls on the same store must not overlap.
 */
#include "roon/zone.h"

#include <algorithm>

#include "base/bounds.h"
#include "base/utf8.h"

namespace kb::roon {

namespace {

// Members of the Core's zone records that the connector reads.
struct threeLine {
  std::string line1, line2, line3;
};
template <class V>
void describe(V& v, threeLine& t) {
  v("line1", t.line1);
  v("line2", t.line2);
  v("line3", t.line3);
}
struct nowPlaying {
  std::string image_key;
  threeLine three_line;
};
template <class V>
void describe(V& v, nowPlaying& n) {
  v("image_key", n.image_key);
  v("three_line", n.three_line);
}
struct coreZone {
  std::string zone_id, display_name, state;
  std::optional<nowPlaying> now_playing;
};
template <class V>
void describe(V& v, coreZone& z) {
  v("zone_id", z.zone_id);
  v("display_name", z.display_name);
  v("state", z.state);
  v("now_playing", z.now_playing);
}
struct zoneMessage {
  std::vector<coreZone> zones, zones_added, zones_changed;
  std::vector<std::string> zones_removed;
};
template <class V>
void describe(V& v, zoneMessage& m) {
  v("zones", m.zones);
  v("zones_added", m.zones_added);
  v("zones_changed", m.zones_changed);
  v("zones_removed", m.zones_removed);
}

// Equal in the written form apart from "updatedAt": every written member but that one (the image key and
// the cover are not written). Texts here are valid UTF-8, so equal text is equal JSON.
bool sameVisible(const Zone& a, const Zone& b) {
  if (a.NativeFavorite != b.NativeFavorite || a.Provider != b.Provider || a.ID != b.ID || a.Name != b.Name ||
      a.State != b.State || a.Track.has_value() != b.Track.has_value()) {
    return false;
  }
  return !a.Track || (a.Track->Name == b.Track->Name && a.Track->Artist == b.Track->Artist &&
                      a.Track->Album == b.Track->Album && a.Track->Artwork == b.Track->Artwork);
}

}  // namespace

// Spaces are written late: a skipped character only sets pendingSpace, and the next visible one
// writes a single space first. That drops leading and trailing space, so a tab, "A", two line
// feeds, "B" and a space become "A B".
std::string boundedTo(std::string_view text, std::size_t max) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t r = utf8::DecodeRune(text, i, len);
    i += len;
    if (r < 0x20 || r == 0x7F || r == 0xFEFF || utf8::IsSpace(r)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    utf8::AppendRune(out, r);
  }
  if (out.size() <= max) return out;
  // The cut steps back while the prefix ends inside a character: "abcé" is 5 bytes, so max 4 gives
  // "abc". The trim then removes a space the cut left at the end.
  std::size_t cut = max;
  while (cut > 0 && !utf8::Valid(std::string_view(out).substr(0, cut))) --cut;
  return std::string(utf8::TrimSpace(std::string_view(out).substr(0, cut)));
}

// The id is checked but not cleaned, because apply uses it unchanged as the map key. It needs 1 to
// 128 bytes and at least one character that is neither white space nor U+FEFF.
bool validZoneID(std::string_view id) {
  if (id.empty() || id.size() > kMaxZoneID || !utf8::Valid(id)) return false;
  bool onlySpace = true;
  for (std::size_t i = 0; i < id.size();) {
    std::size_t len = 0;
    char32_t r = utf8::DecodeRune(id, i, len);
    i += len;
    if (r < 0x20 || r == 0x7F) return false;
    if (!utf8::IsSpace(r) && r != 0xFEFF) onlySpace = false;
  }
  return !onlySpace;
}

Status apply(zoneStore& store, std::string_view name, std::string_view body) {
  zoneMessage msg;
  if (auto st = json::Decode(body, msg); !st) return st;
  if (name == "Subscribed") {
    store.zones.clear();
  } else if (name != "Changed") {
    return Error("zone subscription ended");
  }
  // Removals go first, so a zone that is both removed and listed again in one message stays in the
  // store.
  for (const auto& id : msg.zones_removed) store.zones.erase(id);
  if (msg.zones.size() + msg.zones_added.size() + msg.zones_changed.size() > kMaxZoneRecords) {
    return Error("too many zones");
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(store.clock->now().time_since_epoch()).count();
  for (const auto* list : {&msg.zones, &msg.zones_added, &msg.zones_changed}) {
    for (const auto& rec : *list) {
      if (!validZoneID(rec.zone_id)) {
        store.zones.erase(rec.zone_id);
        continue;
      }
      Zone z;
      z.ID = rec.zone_id;
      z.Name = boundedTo(rec.display_name, kMaxZoneName);
      if (z.Name.empty()) z.Name = z.ID;
      z.State = rec.state == "playing" || rec.state == "paused" ? rec.state : "stopped";
      z.UpdatedAt = now;
      if (rec.now_playing) {
        const auto& lines = rec.now_playing->three_line;
        std::string title = boundedTo(lines.line1, kMaxTrackLine);
        std::string artist = boundedTo(lines.line2, kMaxTrackLine);
        if (!title.empty() && !artist.empty()) {
          // A key no real Core sends would be kept per zone, copied into every published list and
          // compared on every message: it counts as no key.
          const std::string& key = rec.now_playing->image_key;
          z.Track = Track{title, artist, boundedTo(lines.line3, kMaxTrackLine), std::nullopt,
                          key.size() <= kMaxImageKey ? key : std::string(), {}};
        }
      }
      auto old = store.zones.find(z.ID);
      // The new zone replaces the old one either way, so a changed image key is stored, but the
      // time moves only when a written member changed.
      if (old != store.zones.end() && sameVisible(old->second, z)) z.UpdatedAt = old->second.UpdatedAt;
      store.zones[z.ID] = std::move(z);
    }
  }
  // Several messages can each stay under the record limit and still add up to more zones than
  // this.
  if (store.zones.size() > kMaxStoredZones) return Error("too many zones");
  return {};
}

// The map is ordered by id, so with more than 32 zones the lowest ids are the ones published.
std::vector<Zone> snapshot(const zoneStore& store) {
  std::vector<Zone> out;
  out.reserve(std::min(store.zones.size(), kMaxPublishedZones));
  for (const auto& [id, z] : store.zones) {
    if (out.size() == kMaxPublishedZones) break;
    out.push_back(z);
  }
  return out;
}

}  // namespace kb::roon
