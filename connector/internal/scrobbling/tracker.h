// Play tracking for the Music app: turns snapshots into plays, decides when a play qualifies
// for scrobbling, keeps qualified plays in a sealed queue that survives restarts, and
// delivers them to the service with a verdict per play.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/store.h"

namespace kb::scrobbling {

// What was played; compared field by field, byte for byte.
struct Track {
  std::string Artist;
  std::string Name;
  std::string Album;
  friend bool operator==(const Track&, const Track&) = default;
};

template <class V>
void describe(V& v, Track& t) {
  v("artist", t.Artist);
  v("name", t.Name);
  v("album", t.Album);
}

// One listening of one track.
struct Play {
  std::string ID;  // 32 lower-case hex digits from 16 random bytes
  std::int64_t StartedAt = 0;
  std::int64_t Duration = 0;  // ms, as last observed
  std::int64_t Listened = 0;  // ms
  scrobbling::Track Track;
  friend bool operator==(const Play&, const Play&) = default;
};

template <class V>
void describe(V& v, Play& p) {
  v("playId", p.ID);
  v("startedAt", p.StartedAt);
  v("durationMs", p.Duration);
  v("listenedMs", p.Listened);
  v("track", p.Track);
}

// One entry of the delivery queue.
struct queued {
  scrobbling::Play Play;  // as it was when it qualified
  bool Checking = false;  // the service's verdict is uncertain
};

template <class V>
void describe(V& v, queued& q) {
  v("play", q.Play);
  v("checking", q.Checking, json::OmitEmpty);
}

// Everything that is persisted in scrobbling.enc.
struct state {
  std::string Binding;
  std::string Connector;  // bridge origin + "/" + connector id
  std::optional<scrobbling::Play> Active;
  bool Qualified = false;
  std::vector<queued> Queue;
  std::int64_t Dropped = 0;
  std::int64_t Ignored = 0;
};

template <class V>
void describe(V& v, state& s) {
  v("binding", s.Binding);
  v("connector", s.Connector);
  v("active", s.Active, json::OmitEmpty);
  v("qualified", s.Qualified);
  v("queue", s.Queue);
  v("dropped", s.Dropped);
  v("ignored", s.Ignored);
}

// The tracker's report, nested as "scrobbling" in the engine's status.
struct Status {
  bool Enabled = false;
  std::int64_t Pending = 0;
  std::int64_t Checking = 0;
  std::int64_t Dropped = 0;
  std::int64_t Ignored = 0;
  std::string Code;
  friend bool operator==(const Status&, const Status&) = default;
};

template <class V>
void describe(V& v, Status& s) {
  v("enabled", s.Enabled);
  v("pending", s.Pending);
  v("checking", s.Checking);
  v("dropped", s.Dropped);
  v("ignored", s.Ignored);
  v("code", s.Code, json::OmitEmpty);
}

// One moment read from both clocks: intervals use the monotonic part, Unix times the wall part.
struct Instant {
  MonoTime mono;
  WallTime wall;
};
Instant Now(const Clock& clock);

// Answer of the scrobbling check.
struct CheckAnswer {
  bool Enabled = false;
  std::string Binding;
  std::string Status;
};

template <class V>
void describe(V& v, CheckAnswer& a) {
  v("enabled", a.Enabled);
  v("binding", a.Binding);
  v("status", a.Status);
}

// The failure of a request answered with a status outside 200..299.
struct responseError {
  int status = 0;
  std::chrono::nanoseconds retryAfter{0};
};

// What request returns: nothing, a responseError ("service_unavailable"), or another error.
struct RequestError {
  Error error;
  std::optional<responseError> response;
};
using RequestResult = std::optional<RequestError>;

class Tracker {
 public:
  // Never fails: problems show in the code and leave the tracker not ready.
  static std::shared_ptr<Tracker> New(std::shared_ptr<config::Store> store);
  static std::shared_ptr<Tracker> New(std::shared_ptr<config::Store> store, const Clock& clock, RandomSource random);

  // One Music app snapshot, accepted by the engine at now. track is none when the snapshot has none.
  void Observe(Instant now, std::string_view stateWord, std::int64_t positionMs, std::int64_t durationMs,
               const std::optional<Track>& track);
  // Forgets the timing of the last observation and saves.
  void Flush();
  scrobbling::Status Status() const;

  // The delivery loop: the check every 30 s, the now-playing and plays tasks; Flush at the end.
  asio::awaitable<void> Run(Context::Ptr ctx);
  // One check with the service; returns whether deliveries are allowed.
  asio::awaitable<bool> sync(Context::Ptr ctx);
  // One delivery pass; plays says whether it may deliver queued plays.
  asio::awaitable<void> deliver(Context::Ptr ctx, bool plays);
  // One exchange with the scrobbling endpoints; result is decoded from a 2xx answer.
  template <class B, class R>
  asio::awaitable<RequestResult> request(Context::Ptr ctx, std::string_view method, std::string_view path,
                                         const B* body, R* result);

  // Shorter tick and deadlines for tests; production uses 1 s, 15 s and 180 s.
  struct Timing {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
    std::chrono::steady_clock::duration checkDeadline = std::chrono::seconds(15);
    std::chrono::steady_clock::duration playsDeadline = std::chrono::seconds(180);
  };
  void setTiming(Timing timing) { timing_ = timing; }

  Tracker(std::shared_ptr<config::Store> store, const Clock& clock, RandomSource random);

 private:
  bool save();                // mu held
  bool expire(Instant now);   // mu held
  std::optional<std::string> serialized();  // mu held; plays in flight written as checking
  asio::awaitable<RequestResult> exchange(Context::Ptr ctx, std::string_view method, std::string_view path,
                                          std::optional<std::string> body, std::string* answer);
  asio::awaitable<void> deliveryTask(Context::Ptr ctx, bool plays);
  asio::awaitable<void> checkLoop(Context::Ptr ctx);

  mutable std::mutex mu;
  std::shared_ptr<config::Store> store;
  state s;
  std::optional<Instant> last;
  std::int64_t position = 0;
  bool playing = false;
  std::optional<MonoTime> checkpoint;
  std::string code;
  std::optional<Play> nowPlaying;
  std::int64_t observedAt = 0;
  bool ready = false;
  std::optional<MonoTime> nextPlays;
  bool cloudReady = false;
  std::optional<MonoTime> verifiedAt;
  std::size_t checkingCursor = 0;
  std::set<std::string> inFlight;  // ids of the plays request on the network

  const Clock& clock_;
  RandomSource random_;
  Timing timing_;
};

// The engine's entry points: a tracker on the system clock and random source, or on given ones.
std::shared_ptr<Tracker> New(std::shared_ptr<config::Store> store);
std::shared_ptr<Tracker> New(std::shared_ptr<config::Store> store, const Clock& clock, RandomSource random);

// Decodes a 2xx answer body (at most its first 262144 bytes) into result.
template <class B, class R>
asio::awaitable<RequestResult> Tracker::request(Context::Ptr ctx, std::string_view method, std::string_view path,
                                                const B* body, R* result) {
  std::optional<std::string> encoded;
  if (body) {
    auto e = json::Encode(*body);
    if (!e) co_return RequestError{e.error(), std::nullopt};
    encoded = std::move(*e);
  }
  std::string answer;
  auto failed = co_await exchange(ctx, method, path, std::move(encoded), &answer);
  if (failed) co_return failed;
  if (result) {
    constexpr std::size_t kMaxAnswer = 262144;
    std::string_view text(answer);
    if (text.size() > kMaxAnswer) text = text.substr(0, kMaxAnswer);
    if (auto st = json::Decode(text, *result); !st) co_return RequestError{st.error(), std::nullopt};
  }
  co_return std::nullopt;
}

}  // namespace kb::scrobbling
