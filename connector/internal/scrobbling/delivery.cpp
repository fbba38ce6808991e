// The network side of the tracker: the check with the service, now-playing announcements and
// batches of queued plays with a verdict per play. No request is made while mu is held.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "base/async.h"
#include "cloud/client.h"
#include "scrobbling/tracker.h"

namespace kb::scrobbling {

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckInterval = 30s;
constexpr auto kCheckFreshness = 45s;
constexpr std::int64_t kNowPlayingFreshnessMs = 10000;
constexpr std::size_t kBatch = 20;
// While checking plays wait, fresh ones take at most 16 of the 20 places, which leaves at least 4
// for the others.
constexpr std::size_t kFreshBeside = 16;
constexpr std::size_t kMaxBinding = 512;
constexpr std::size_t kMaxAnswer = 262144;
constexpr std::int64_t kMaxRetryAfterSeconds = 86400;
constexpr std::string_view kBasePath = "/api/connectors/scrobbling";

struct NowPlayingBody {
  std::string Binding;
  std::string PlayID;
  std::int64_t ObservedAt = 0;
  scrobbling::Track Track;
  std::int64_t Duration = 0;
};

template <class V>
void describe(V& v, NowPlayingBody& b) {
  v("binding", b.Binding);
  v("playId", b.PlayID);
  v("observedAt", b.ObservedAt);
  v("track", b.Track);
  v("durationMs", b.Duration);
}

struct PlaysBody {
  std::string Binding;
  std::vector<Play> Plays;
};

template <class V>
void describe(V& v, PlaysBody& b) {
  v("binding", b.Binding);
  v("plays", b.Plays);
}

struct Verdict {
  std::string PlayID;
  std::string Status;
  std::string Code;
  std::int64_t RetryAfterSeconds = 0;
};

template <class V>
void describe(V& v, Verdict& r) {
  v("playId", r.PlayID);
  v("status", r.Status);
  v("code", r.Code);
  v("retryAfterSeconds", r.RetryAfterSeconds);
}

struct PlaysAnswer {
  std::vector<Verdict> Results;
};

template <class V>
void describe(V& v, PlaysAnswer& a) {
  v("results", a.Results);
}

bool unauthorized(const RequestResult& r) {
  return r && r->response && (r->response->status == 401 || r->response->status == 403);
}

std::int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Sends one request with the origin and token the configuration holds now, and returns nothing on
// a complete 2xx answer. A failure carries a response only when the service answered with another
// status; sync and deliver rely on that to tell a refusal from a request without a usable answer.
asio::awaitable<RequestResult> Tracker::exchange(Context::Ptr ctx, std::string_view method, std::string_view path,
                                                 std::optional<std::string> body, std::string* answer) {
  config::Config c = store->Get();
  const auto deadline = path == "/plays" ? timing_.playsDeadline : timing_.checkDeadline;
  cloud::Request req;
  req.ctx = ctx->withTimeout(deadline);
  req.method = std::string(method);
  req.url = c.BridgeOrigin + std::string(kBasePath) + std::string(path);
  req.headers.set("Authorization", "Bearer " + c.Token);
  req.headers.set("Content-Type", "application/json");
  if (body) req.body = std::move(*body);
  cloud::HttpClient http(cloud::HttpOptions{.timeout = deadline, .maxBody = kMaxAnswer});
  cloud::Reply reply = co_await cloud::Do(http, std::move(req));
  if (reply.error) co_return RequestError{*reply.error, std::nullopt};
  if (!reply.response) co_return RequestError{Error("no response"), std::nullopt};
  cloud::Response& res = *reply.response;
  if (res.status < 200 || res.status > 299) {
    auto delay = cloud::RetryAfter(res.headers.get("Retry-After"), clock_.now());
    co_return RequestError{Error("service_unavailable"), responseError{res.status, delay}};
  }
  // Without a cloud client nothing else checked that the answer was read completely.
  if (res.bodyError) co_return RequestError{*res.bodyError, std::nullopt};
  if (answer) *answer = std::move(res.body);
  co_return std::nullopt;
}

// Asks the service for the current binding and decides whether deliver may send. The lock is
// dropped during the request, so ready is tested again afterwards: a save in another method may
// have failed meanwhile.
asio::awaitable<bool> Tracker::sync(Context::Ptr ctx) {
  {
    std::lock_guard lock(mu);
    if (!ready) co_return false;
  }
  CheckAnswer answer;
  RequestResult failed = co_await request<CheckAnswer, CheckAnswer>(ctx, "GET", "", nullptr, &answer);

  std::lock_guard lock(mu);
  // Cleared first, so every early return below leaves deliveries off until a later check succeeds.
  cloudReady = false;
  if (!ready) co_return false;
  if (failed) {
    code = unauthorized(failed) ? "authorization_invalid" : "connection_unavailable";
    co_return false;
  }
  std::string binding = answer.Binding;
  if (!answer.Enabled) {
    // A service that reports an invalid authorization keeps the binding, and with it the queue.
    if (answer.Status == "authorization_invalid") binding = s.Binding;
    else binding.clear();
  }
  if (binding.size() > kMaxBinding) {
    code = "invalid_response";
    co_return false;
  }
  // The queued plays belong to the old binding, so they go with it, along with the active play. A
  // disabled service gives an empty binding and ends up here too, if one was stored.
  if (binding != s.Binding) {
    s.Binding = binding;
    s.Active.reset();
    s.Qualified = false;
    s.Queue.clear();
    playing = false;
    nowPlaying.reset();
    if (!save()) co_return false;
  }
  code = answer.Status;
  cloudReady = ready && answer.Enabled && !s.Binding.empty();
  verifiedAt = clock_.monotonic();
  co_return cloudReady;
}

// Makes one pass in three steps: picks the work under the lock, sends it without the lock, then
// takes the lock again to apply the outcome. Everything the requests need is copied out first,
// since Observe and sync may change the state meanwhile.
asio::awaitable<void> Tracker::deliver(Context::Ptr ctx, bool plays) {
  std::string binding;
  std::optional<Play> announce;
  std::int64_t announcedAt = 0;
  std::vector<Play> batch;
  bool playsPass = false;
  {
    std::lock_guard lock(mu);
    const Instant now = Now(clock_);
    if (!ready || s.Binding.empty() || !cloudReady || !verifiedAt || now.mono - *verifiedAt > kCheckFreshness) {
      co_return;
    }
    // A plays pass held back by nextPlays handles the announcement instead, like a pass without
    // plays.
    playsPass = plays && (!nextPlays || now.mono >= *nextPlays);
    binding = s.Binding;
    announcedAt = observedAt;
    if (!playsPass) {
      // Taken out before it is sent, so an announcement is tried once and not repeated after a
      // failure.
      announce = std::move(nowPlaying);
      nowPlaying.reset();
    } else {
      if (expire(now) && !save()) co_return;
      std::stable_sort(s.Queue.begin(), s.Queue.end(),
                       [](const queued& a, const queued& b) { return a.Play.StartedAt < b.Play.StartedAt; });
      // These pointers lead into s.Queue, so the queue must not be sorted or resized until the
      // batch has been copied.
      std::vector<const queued*> fresh, checking;
      for (const queued& q : s.Queue) {
        if (q.Checking) checking.push_back(&q);
        else if (fresh.size() < kBatch) fresh.push_back(&q);
      }
      std::vector<const queued*> chosen;
      if (!checking.empty()) {
        if (fresh.size() > kFreshBeside) fresh.resize(kFreshBeside);
        const std::size_t count = checking.size();
        const std::size_t n = std::min(count, kBatch - fresh.size());
        // The cursor rotates through the checking plays so that unanswered ones do not block those
        // behind them. With 30 of them, 16 fresh plays and the cursor at 28, this pass takes 28,
        // 29, 0 and 1 and leaves the cursor at 2.
        const std::size_t start = checkingCursor % count;
        for (std::size_t k = 0; k < n; ++k) chosen.push_back(checking[(start + k) % count]);
        checkingCursor = (start + n) % count;
      }
      for (const queued* q : fresh) batch.push_back(q->Play);
      for (const queued* q : chosen) batch.push_back(q->Play);
      std::stable_sort(batch.begin(), batch.end(),
                       [](const Play& a, const Play& b) { return a.StartedAt < b.StartedAt; });
      if (!batch.empty()) {
        // Until its verdict is saved, a play in flight is stored as checking, so that a crash
        // after the service took it makes the next run resend it as checking, never as fresh.
        for (const Play& p : batch) inFlight.insert(p.ID);
        if (!save()) {
          inFlight.clear();
          co_return;
        }
      }
    }
  }

  if (announce && unixMillis(clock_.now()) - announcedAt < kNowPlayingFreshnessMs) {
    NowPlayingBody body{binding, announce->ID, announcedAt, announce->Track, announce->Duration};
    json::Value ignored;
    (void)co_await request<NowPlayingBody, json::Value>(ctx, "POST", "/now-playing", &body, &ignored);
  }
  if (!playsPass || batch.empty()) co_return;

  PlaysBody body{binding, batch};
  PlaysAnswer answer;
  RequestResult failed = co_await request<PlaysBody, PlaysAnswer>(ctx, "POST", "/plays", &body, &answer);

  std::lock_guard lock(mu);
  // Emptied before any save below: serialized writes ids in inFlight as checking, and from here on
  // the stored flags must be the ones decided by the outcome.
  std::set<std::string> sent = std::move(inFlight);
  inFlight.clear();
  // Verdicts for another binding say nothing about the present queue.
  if (!ready || s.Binding != binding) co_return;
  const MonoTime now = clock_.monotonic();
  if (failed) {
    code = "connection_unavailable";
    if (failed->response) {
      if (failed->response->retryAfter > std::chrono::nanoseconds::zero()) nextPlays = now + failed->response->retryAfter;
      const int status = failed->response->status;
      if (status == 401 || status == 403 || status == 429) {
        // The service refused the whole request: the plays stay as they were.
        code = status == 429 ? "rate_limited" : "authorization_invalid";
        if (status != 429) cloudReady = false;
        save();
        co_return;
      }
    }
    // The service may have taken the plays before the request failed, so they go on as checking
    // and not as fresh ones.
    for (queued& q : s.Queue) {
      if (sent.count(q.Play.ID)) q.Checking = true;
    }
    save();
    co_return;
  }

  // The keys view strings inside answer, which outlives the map. If an id appears twice, the last
  // verdict counts.
  std::map<std::string_view, const Verdict*> verdicts;
  for (const Verdict& r : answer.Results) {
    verdicts[r.PlayID] = &r;
    // The longest wait wins: verdicts asking for 120 s and 30 s hold plays back for 120 s. Each
    // wait is capped at one day.
    if (r.RetryAfterSeconds > 0) {
      MonoTime until = now + std::chrono::seconds(std::min(r.RetryAfterSeconds, kMaxRetryAfterSeconds));
      if (!nextPlays || until > *nextPlays) nextPlays = until;
    }
  }
  std::vector<queued> kept;
  kept.reserve(s.Queue.size());
  for (queued& q : s.Queue) {
    auto it = verdicts.find(q.Play.ID);
    // Plays without a verdict, among them those Observe queued during the request, match no case
    // below and stay as they are.
    const std::string_view verdict = it == verdicts.end() ? std::string_view() : it->second->Status;
    if (verdict == "accepted") continue;
    if (verdict == "ignored") {
      ++s.Ignored;
      continue;
    }
    if (verdict == "retryable") q.Checking = false;
    else if (verdict == "uncertain") q.Checking = true;
    else if (verdict == "authorization_invalid") code = "authorization_invalid";
    kept.push_back(std::move(q));
  }
  s.Queue = std::move(kept);
  save();
}

// The loop ends when Sleep fails. Without plays it makes a pass on every tick. With plays the 30 s
// count from the end of the previous pass, so even a slow request is followed by a full pause.
asio::awaitable<void> Tracker::deliveryTask(Context::Ptr ctx, bool plays) {
  std::optional<MonoTime> previousEnded;
  for (;;) {
    kb::Status slept = co_await Sleep(ctx, timing_.tick);
    if (!slept) break;
    if (!plays) {
      co_await deliver(ctx, false);
      continue;
    }
    if (previousEnded && clock_.monotonic() - *previousEnded < kCheckInterval) continue;
    co_await deliver(ctx, true);
    previousEnded = clock_.monotonic();
  }
}

// Checks once at the start, so the first delivery need not wait 30 s. The interval counts from the
// start of a check, unlike that of the plays task.
asio::awaitable<void> Tracker::checkLoop(Context::Ptr ctx) {
  MonoTime previous = clock_.monotonic();
  (void)co_await sync(ctx);
  for (;;) {
    kb::Status slept = co_await Sleep(ctx, timing_.tick);
    if (!slept) break;
    if (clock_.monotonic() - previous < kCheckInterval) continue;
    previous = clock_.monotonic();
    (void)co_await sync(ctx);
  }
}

// Waits for all three tasks, even if one throws, so that Flush saves a state no delivery is still
// changing. An exception is passed on only after that save.
asio::awaitable<void> Tracker::Run(Context::Ptr ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2, e3] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, deliveryTask(ctx, false), asio::deferred),
                                                       asio::co_spawn(ex, deliveryTask(ctx, true), asio::deferred),
                                                       asio::co_spawn(ex, checkLoop(ctx), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  Flush();
  for (const auto& e : {e1, e2, e3}) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace kb::scrobbling
