/*
 * Follows the player from snapshot to snapshot, credits listening time to the active play and
 * queues the play once enough of it was heard. Observe does this on the state in s, which save
 * writes to the private store and New reads back at the next start. A failed save clears ready,
 * which only New sets, so that tracker then stops observing and delivering for good.
 */
#include "scrobbling/tracker.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"

namespace kb::scrobbling {

namespace {

using namespace std::chrono_literals;

constexpr auto kContinuity = 3s;
// The same limit as kContinuity in milliseconds; the two change together.
constexpr std::int64_t kContinuityMs = 3000;
constexpr std::int64_t kTolerance = 1000;
constexpr std::int64_t kReplayEnd = 3000;
constexpr std::int64_t kReplayStart = 3000;
constexpr std::int64_t kReplayJump = 10000;
constexpr std::int64_t kMinDuration = 30000;
constexpr std::int64_t kThresholdCap = 240000;
constexpr std::size_t kQueueCapacity = 10000;
constexpr std::size_t kMaxSerialized = 33546240;
constexpr std::int64_t kExpirySeconds = 604800;
constexpr auto kCheckpoint = 5s;

std::int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Instant Now(const Clock& clock) { return Instant{clock.monotonic(), clock.now()}; }

Tracker::Tracker(std::shared_ptr<config::Store> st, const Clock& clock, RandomSource random)
    : store(std::move(st)), clock_(clock), random_(std::move(random)) {}

std::shared_ptr<Tracker> Tracker::New(std::shared_ptr<config::Store> store) {
  return New(std::move(store), SystemClock(), SecureRandom);
}

std::shared_ptr<Tracker> Tracker::New(std::shared_ptr<config::Store> store, const Clock& clock, RandomSource random) {
  auto t = std::make_shared<Tracker>(std::move(store), clock, std::move(random));
  std::lock_guard lock(t->mu);
  auto data = t->store->PrivateState(std::nullopt);
  if (!data) {
    t->code = "storage_unavailable";
    return t;
  }
  if (*data && !(*data)->empty()) {
    state decoded;
    // Returning before ready is set leaves the undecodable data stored as it is, since nothing
    // saves while the tracker is not ready.
    if (!json::Decode(**data, decoded)) {
      t->code = "storage_invalid";
      return t;
    }
    t->s = std::move(decoded);
  }
  config::Config c = t->store->Get();
  const std::string identity = c.BridgeOrigin + "/" + c.ConnectorID;
  // Holds on the very first start too, where the stored identity is empty. Under another origin or
  // connector nothing is kept, the queue included.
  const bool reset = t->s.Connector != identity;
  if (reset) {
    t->s = state{};
    t->s.Connector = identity;
  }
  // Listening time never carries over a restart for a play that has not qualified.
  if (t->s.Active && !t->s.Qualified) t->s.Active->Listened = 0;
  // Set before the save, which must be able to clear it again.
  t->ready = true;
  if (reset) t->save();
  return t;
}

std::shared_ptr<Tracker> New(std::shared_ptr<config::Store> store) { return Tracker::New(std::move(store)); }

std::shared_ptr<Tracker> New(std::shared_ptr<config::Store> store, const Clock& clock, RandomSource random) {
  return Tracker::New(std::move(store), clock, std::move(random));
}

// The flags are changed only for the encoding and put back at once, so in memory a play in flight
// keeps its real flag until deliver has the outcome.
std::optional<std::string> Tracker::serialized() {
  std::vector<queued*> marked;
  if (!inFlight.empty()) {
    for (queued& q : s.Queue) {
      if (!q.Checking && inFlight.count(q.Play.ID)) {
        q.Checking = true;
        marked.push_back(&q);
      }
    }
  }
  auto e = json::Encode(s);
  for (queued* q : marked) q->Checking = false;
  if (!e) return std::nullopt;
  return std::move(*e);
}

bool Tracker::save() {
  auto text = serialized();
  if (text) {
    if (store->PrivateState(std::string_view(*text))) return true;
  }
  code = "storage_unavailable";
  ready = false;
  return false;
}

bool Tracker::expire(Instant now) {
  const std::int64_t oldest = unixSeconds(now.wall) - kExpirySeconds;
  const std::size_t before = s.Queue.size();
  // Drops plays older than seven days; one of exactly seven days stays.
  std::erase_if(s.Queue, [&](const queued& q) { return q.Play.StartedAt < oldest; });
  const std::size_t removed = before - s.Queue.size();
  s.Dropped += static_cast<std::int64_t>(removed);
  return removed > 0;
}

void Tracker::Observe(Instant now, std::string_view stateWord, std::int64_t positionMs, std::int64_t durationMs,
                      const std::optional<Track>& track) {
  std::lock_guard lock(mu);
  if (!ready || s.Binding.empty()) return;
  bool changed = expire(now);

  // A stop ends the play, while a pause keeps it: the same track after a stop is a new play.
  if (stateWord == "stopped" && s.Active) {
    s.Active.reset();
    s.Qualified = false;
    changed = true;
  }

  if (!track || stateWord != "playing") {
    nowPlaying.reset();
    const bool wasPlaying = playing;
    playing = false;
    last = now;
    if (changed || wasPlaying) save();
    return;
  }

  const bool continuing = s.Active && playing && last && now.mono - last->mono > MonoTime::duration::zero() &&
                          now.mono - last->mono <= kContinuity;
  // The same track counts as played again when it jumps from its last 3 s to its first 3 s. With a
  // duration of 200000, going from 198000 to 1000 is a replay.
  const bool replay = continuing && position >= s.Active->Duration - kReplayEnd && positionMs < kReplayStart &&
                      position - positionMs > kReplayJump;
  const bool newPlay = !s.Active || s.Active->Track != *track || replay;

  if (newPlay) {
    std::array<std::uint8_t, 16> id{};
    if (!random_(id)) {
      code = "random_unavailable";
      return;
    }
    Play p;
    p.ID = crypto::Hex(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    p.StartedAt = unixSeconds(now.wall);
    p.Duration = durationMs;
    p.Listened = 0;
    p.Track = *track;
    s.Active = std::move(p);
    s.Qualified = false;
    changed = true;
  } else if (playing && last) {
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now.mono - last->mono).count();
    if (elapsed >= 1 && elapsed <= kContinuityMs) {
      const std::int64_t advance = positionMs - position;
      // Credits only plain playback: an advance far beyond the elapsed time is a seek and counts
      // for nothing. After 1000 ms an advance of 1400 credits 1000, and one of 30000 credits none.
      if (advance > 0 && advance <= elapsed + kTolerance && durationMs > 0 && positionMs <= durationMs + kTolerance &&
          position <= s.Active->Duration + kTolerance) {
        s.Active->Listened += std::min(advance, elapsed);
      }
    }
  }

  // Set only now, because the replay test and the credit above compare the old position with the
  // old duration.
  s.Active->Duration = durationMs;

  if (newPlay || !playing) {
    nowPlaying = *s.Active;
    observedAt = unixMillis(now.wall);
  }

  // The threshold is half the duration rounded up, at most four minutes: 200001 needs 100001, and
  // 600000 needs 240000.
  if (!s.Qualified && durationMs > kMinDuration &&
      s.Active->Listened >= std::min((durationMs + 1) / 2, kThresholdCap)) {
    if (s.Queue.size() >= kQueueCapacity) {
      ++s.Dropped;
    } else {
      s.Queue.push_back(queued{*s.Active, false});
      auto text = serialized();
      if (!text || text->size() > kMaxSerialized) {
        s.Queue.pop_back();
        ++s.Dropped;
      }
    }
    // Set even when the play was dropped, so it is counted once and not tried again on each
    // snapshot.
    s.Qualified = true;
    changed = true;
  }

  last = now;
  position = positionMs;
  playing = true;

  if (changed || !checkpoint || now.mono - *checkpoint >= kCheckpoint) {
    if (save()) checkpoint = now.mono;
  }
}

void Tracker::Flush() {
  std::lock_guard lock(mu);
  playing = false;
  // The next snapshot then credits no time for the gap.
  last.reset();
  if (ready) save();
}

scrobbling::Status Tracker::Status() const {
  std::lock_guard lock(mu);
  scrobbling::Status st;
  st.Enabled = !s.Binding.empty();
  st.Pending = static_cast<std::int64_t>(s.Queue.size());
  st.Checking = std::count_if(s.Queue.begin(), s.Queue.end(), [](const queued& q) { return q.Checking; });
  st.Dropped = s.Dropped;
  st.Ignored = s.Ignored;
  st.Code = code;
  return st;
}

}  // namespace kb::scrobbling
