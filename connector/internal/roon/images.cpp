/*
 * Fetches covers one at a time and keeps them by image key. request starts a fetch for the first
 * published zone whose key isn't cached, and accept or expired ends it, storing either the picture
 * or empty bytes. Only then can request start the next one. attachCovers copies the cache into the
 * zones, and pruneCache drops keys no longer in use.
 */
#include "roon/images.h"

#include <charconv>

namespace kb::roon {

namespace {

struct imageRequest {
  std::string format = "image/jpeg";
  // 256 a side stays within the 512 pixels ValidateJPEG allows.
  int height = 256;
  std::string image_key;
  std::string scale = "fit";
  int width = 256;
};
template <class V>
void describe(V& v, imageRequest& r) {
  v("format", r.format);
  v("height", r.height);
  v("image_key", r.image_key);
  v("scale", r.scale);
  v("width", r.width);
}

}  // namespace

asio::awaitable<Status> request(images& state, const zoneStore& store, frameSender send) {
  if (!state.available || !state.pendingID.empty()) co_return Status{};
  // The published zones are the first ones by id; walked in place rather than copied.
  std::size_t published = 0;
  for (const auto& [id, zone] : store.zones) {
    // Zones without a track or cover count towards the limit too.
    if (published++ == kMaxPublishedZones) break;
    if (!zone.Track || zone.Track->ImageKey.empty() || state.cache.contains(zone.Track->ImageKey)) continue;
    // The pending state is set before the send suspends, so a call made meanwhile sees a request
    // in flight and sends nothing.
    state.pendingID = std::to_string(state.nextID++);
    state.pendingKey = zone.Track->ImageKey;
    state.pendingSince = state.clock->monotonic();
    imageRequest body;
    body.image_key = state.pendingKey;
    co_return co_await send(encodeMessage("REQUEST", "com.roonlabs.image:1/get_image", state.pendingID, body));
  }
  co_return Status{};
}

bool accept(images& state, const Message& m) {
  if (m.ID != state.pendingID || state.pendingID.empty()) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(m.ID.data(), m.ID.data() + m.ID.size(), id);
    bool number = ec == std::errc() && end == m.ID.data() + m.ID.size() && !m.ID.empty();
    // An answer to an earlier request, such as one that timed out, is recognised but changes
    // nothing. With nextID at 7, the IDs 3 to 6 pass.
    return number && id > 2 && id < state.nextID;
  }
  if (m.Verb != "COMPLETE") return false;
  bool good = m.Name == "Success" && m.ContentType == "image/jpeg" && ValidateJPEG(m.Body);
  // A failure is cached as well, or request would ask for the same key again and again.
  state.cache[state.pendingKey] = good ? SharedBytes(m.Body) : SharedBytes();
  state.pendingID.clear();
  state.pendingKey.clear();
  return true;
}

bool expired(images& state) {
  if (state.pendingID.empty() || state.clock->monotonic() - state.pendingSince <= state.timeout) return false;
  // The empty entry lets request move on to the next key. A late answer is then taken by accept's
  // ID check.
  state.cache[state.pendingKey] = SharedBytes();
  state.pendingID.clear();
  state.pendingKey.clear();
  state.pendingSince = {};
  return true;
}

void attachCovers(zoneStore& store, const images& state) {
  for (auto& [id, zone] : store.zones) {
    if (!zone.Track) continue;
    auto it = state.cache.find(zone.Track->ImageKey);
    zone.Track->Cover = it == state.cache.end() ? SharedBytes() : it->second;
  }
}

// Dropping a key also forgets its failure, so the cover is requested again if the track comes
// back.
void pruneCache(images& state, const zoneStore& store) {
  std::erase_if(state.cache, [&](const auto& entry) {
    if (!state.pendingKey.empty() && entry.first == state.pendingKey) return false;
    for (const auto& [id, zone] : store.zones) {
      if (zone.Track && zone.Track->ImageKey == entry.first) return false;
    }
    return true;
  });
}

}  // namespace kb::roon
