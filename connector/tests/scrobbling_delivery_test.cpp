// Delivery against the service stand-in on 127.0.0.1: the check, now-playing announcements,
// batches with verdicts, failures, pauses, restarts and the Run loop. Time is a manual clock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "base/async.h"
#include "cloud/client.h"
#include "scrobbling_fixture.h"
#include "testing/service/service.h"

namespace kb::scrobbling::test {
namespace {

using kb::testing::Answer;
using kb::testing::Service;
using kb::testing::ServiceOptions;

// Answers are scripted and requests are counted by these paths, so a client that used another path
// would show up here as a missing request.
const std::string kCheck = "/api/connectors/scrobbling";
const std::string kNowPlaying = "/api/connectors/scrobbling/now-playing";
const std::string kPlays = "/api/connectors/scrobbling/plays";

// The decoded body of one plays request. describe below ties the members to their JSON keys, which
// lets the tests compare plays and their order rather than raw text.
struct SentPlays {
  std::string binding;
  std::vector<Play> plays;
};
template <class V>
void describe(V& v, SentPlays& b) {
  v("binding", b.binding);
  v("plays", b.plays);
}

// The body is put together without escaping, so binding and status must not contain quotes or
// backslashes. An empty status still sends the key, with an empty value.
Answer check(bool enabled, const std::string& binding, const std::string& status = "ready") {
  return Answer::Json(200, R"({"enabled":)" + std::string(enabled ? "true" : "false") + R"(,"binding":")" + binding +
                               R"(","status":")" + status + R"("})");
}

// Runs one coroutine on io until it has finished.
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> op) {
  // The handler stores the result or the exception here and the caller picks it up after the loop,
  // so a failed operation throws in the test body and not inside run_one. The handler may refer to
  // these locals because the loop does not end normally before it has run.
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
    done = true;
  });
  // An io_context that ran out of work in an earlier call stays stopped, and run_one would then
  // return at once without running anything. Without the restart the loop would spin for ever on
  // the second use of io.
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

void drive(asio::io_context& io, asio::awaitable<void> op) {
  // Wraps the operation in a coroutine that returns a bool, so the template above can serve void
  // operations too. The operation is a parameter and not a capture, which puts it in the
  // coroutine's own frame.
  drive(io, [](asio::awaitable<void> op) -> asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  }(std::move(op)));
}

// Runs io until pred holds; fails the test after 10 s.
template <class P>
bool runUntil(asio::io_context& io, P pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  io.restart();
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.run_for(5ms);
    io.restart();
  }
  return true;
}

class DeliveryTest : public TrackerTest {
 protected:
  DeliveryTest() : service(ServiceOptions{.tls = false}) {
    service.addToken("tok");
    reopen(service.origin(), kConnectorID);
    service.always(kCheck, check(true, "b1"));
  }

  state bound(std::string binding = "b1") {
    state s = TrackerTest::bound(std::move(binding));
    // The connector string must match the origin and id in the config. With the base class's value
    // the tracker would take the seeded state for another connector's and discard it at start.
    s.Connector = service.origin() + "/" + kConnectorID;
    return s;
  }
  // A queue of plays 1..fresh+checking, one second apart; those in `checking` are marked so.
  void seedQueue(int count, const std::set<int>& checking = {}) {
    state s = bound();
    for (int i = 1; i <= count; ++i) s.Queue.push_back({makePlay(i, startedAt(i)), checking.count(i) > 0});
    seed(s);
  }
  std::int64_t startedAt(int n) const {
    // Play 1 started 3599 s ago, play 2 3598 s ago and so on, so sorting by start time gives the
    // order of the numbers and all are far from the seven-day limit. The clock is read on each
    // call, so values taken before and after an advance do not match.
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count() - 3600 + n;
  }

  bool sync() { return drive(io, tracker->sync(root)); }
  void deliver(bool plays, Context::Ptr ctx = nullptr) { drive(io, tracker->deliver(ctx ? ctx : root, plays)); }

  std::vector<SentPlays> sentPlays() const {
    std::vector<SentPlays> out;
    for (const auto& r : service.requests(kPlays)) {
      SentPlays b;
      // Only an EXPECT is possible here, because gtest's ASSERT macros need a function that
      // returns void. A body that fails to decode is still added, which keeps the count equal to
      // the number of requests.
      EXPECT_TRUE(json::Decode(r.body, b)) << r.body;
      out.push_back(b);
    }
    return out;
  }
  std::vector<std::string> lastBatch() const {
    std::vector<std::string> ids;
    auto all = sentPlays();
    // Requests pile up over the cases of a test, so only the last one is looked at. With no plays
    // request the result is empty.
    if (!all.empty()) {
      for (const Play& p : all.back().plays) ids.push_back(p.ID);
    }
    return ids;
  }
  static std::vector<std::string> ids(std::initializer_list<int> ns) {
    std::vector<std::string> out;
    for (int n : ns) out.push_back(idOf(n));
    return out;
  }
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n <= to; ++n) out.push_back(idOf(n));
    return out;
  }
  // A plays answer with the given verdicts.
  static Answer verdicts(const std::vector<std::pair<std::string, std::string>>& results, std::int64_t retry = 0) {
    // A non-zero retry is added to each result, not to the answer as a whole. One pair of play 1
    // and "retryable" with retry 90 gives a single result whose retryAfterSeconds is 90; with 0
    // the key is left out.
    std::string body = R"({"results":[)";
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i) body += ",";
      body += R"({"playId":")" + results[i].first + R"(","status":")" + results[i].second + R"(","code":"x")";
      if (retry) body += R"(,"retryAfterSeconds":)" + std::to_string(retry);
      body += "}";
    }
    return Answer::Json(200, body + "]}");
  }

  Service service;
  asio::io_context io;
  // Must stay below io, because members are built in the order of declaration and this initializer
  // takes io's executor.
  Context::Ptr root = Context::Background(io.get_executor());
};

// Each case starts from the same stored state, so the table shows what one answer changes. A new
// binding or a plain "disabled" discards the queue and the active play. Errors, unusable answers
// and "disabled" with authorization_invalid leave both in place and only stop deliveries.
TEST_F(DeliveryTest, CheckSetsBindingCodeAndReadiness) {
  // 512 characters is the longest binding accepted. The case with one more expects
  // invalid_response and the old binding still stored.
  const std::string longest(512, 'b');
  struct Case {
    const char* name;
    Answer answer;
    bool allowed;
    std::string binding;  // stored afterwards
    std::size_t queue;    // plays left of the 2 seeded
    std::string code;
  };
  const Case cases[] = {
      {"same binding", check(true, "b1"), true, "b1", 2, "ready"},
      {"empty status clears the code", check(true, "b1", ""), true, "b1", 2, ""},
      {"another binding discards the queue", check(true, "b2", "ok"), true, "b2", 0, "ok"},
      {"longest binding", check(true, longest), true, longest, 0, "ready"},
      {"binding too long", check(true, longest + "b"), false, "b1", 2, "invalid_response"},
      {"disabled", check(false, "b1", "disabled"), false, "", 0, "disabled"},
      {"disabled for invalid authorization keeps everything", check(false, "", "authorization_invalid"), false, "b1",
       2, "authorization_invalid"},
      {"401", Answer::Json(401, R"({"code":"expired"})"), false, "b1", 2, "authorization_invalid"},
      {"403", Answer::Json(403, "{}"), false, "b1", 2, "authorization_invalid"},
      {"500", Answer::Json(500, "{}"), false, "b1", 2, "connection_unavailable"},
      {"redirect", Answer{.status = 302, .headers = {{"Location", "/"}}}, false, "b1", 2, "connection_unavailable"},
      {"not JSON", Answer::Json(200, "enabled"), false, "b1", 2, "connection_unavailable"},
      {"wrong type", Answer::Json(200, R"({"enabled":"yes"})"), false, "b1", 2, "connection_unavailable"},
      {"connection dropped", Answer::Dropped(), false, "b1", 2, "connection_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state s = bound();
    s.Queue = {{makePlay(1, startedAt(1)), false}, {makePlay(2, startedAt(2)), true}};
    s.Active = makePlay(3, startedAt(3));
    s.Qualified = true;
    s.Dropped = 5;
    s.Ignored = 6;
    seed(s);
    start();
    service.always(kCheck, c.answer);
    EXPECT_EQ(sync(), c.allowed);
    const state after = load();
    EXPECT_EQ(after.Binding, c.binding);
    EXPECT_EQ(after.Queue.size(), c.queue);
    EXPECT_EQ(after.Active.has_value(), c.queue > 0) << "the active play goes with the queue";
    EXPECT_EQ(after.Dropped, 5) << "counters survive a binding change";
    EXPECT_EQ(after.Ignored, 6);
    const scrobbling::Status st = tracker->Status();
    EXPECT_EQ(st.Code, c.code);
    // Enabled follows the stored binding and not the last check: after a 500 the tracker still
    // reports enabled, because b1 is kept.
    EXPECT_EQ(st.Enabled, !c.binding.empty());
    std::size_t before = service.requests(kPlays).size();
    deliver(true);
    EXPECT_EQ(service.requests(kPlays).size(), before + (c.allowed && c.queue ? 1 : 0));
  }
}

TEST_F(DeliveryTest, RequestsCarryCredentialsAndPersistedPlays) {
  seedQueue(2);
  start();
  ASSERT_TRUE(sync());
  deliver(true);
  auto checks = service.requests(kCheck);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].method, "GET");
  EXPECT_EQ(checks[0].body, "");
  auto plays = service.requests(kPlays);
  ASSERT_EQ(plays.size(), 1u);
  for (const auto& r : {checks[0], plays[0]}) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Kestrelbox-Client"), "connector/0.4.5");
  }
  EXPECT_EQ(plays[0].method, "POST");
  // The text is compared exactly, so the order of the keys counts as well. The plays are encoded
  // afresh from makePlay, which works because the clock has not moved since seedQueue.
  EXPECT_EQ(plays[0].body, R"({"binding":"b1","plays":[)" + *json::Encode(makePlay(1, startedAt(1))) + "," +
                               *json::Encode(makePlay(2, startedAt(2))) + "]}");
  // The fields of Status are, in order, enabled, pending, checking, dropped, ignored and code.
  // Pending counts the whole queue, including the plays that are checking.
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 0, 0, 0, 0, "ready"})) << "the stand-in accepts both";
  EXPECT_TRUE(load().Queue.empty());
}

// A batch holds up to 20 plays when only one kind is waiting. When both kinds wait, the fresh ones
// stop at 16, even if few are checking: 25 fresh and 3 checking give 16 + 3 = 19, and the last
// place is not filled with another fresh play.
TEST_F(DeliveryTest, BatchTakesOldestFreshPlaysAndCheckingOnesSorted) {
  struct Case {
    const char* name;
    int count;
    std::set<int> checking;
    std::vector<std::string> want;
  };
  // 6, 12 and 27 are checking: the 16 oldest fresh ones are 1-5, 7-11 and 13-18.
  const auto mixed = ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 27});
  const Case cases[] = {
      {"25 fresh", 25, {}, range(1, 20)},
      {"25 fresh and 3 checking", 28, {6, 12, 27}, mixed},
      {"3 fresh", 3, {}, range(1, 3)},
      {"2 checking only", 2, {1, 2}, range(1, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedQueue(c.count, c.checking);
    start();
    // An answer without verdicts settles no play. Only the choice of the batch is of interest
    // here, and each case seeds a new queue and starts a new tracker.
    service.always(kPlays, Answer::Json(200, R"({"results":[]})"));
    ASSERT_TRUE(sync());
    deliver(true);
    EXPECT_EQ(lastBatch(), c.want);
  }
}

// The plays are seeded as 3, 1, 2, 4 with start offsets 3, 1, 2, 1. Sorting by start must keep
// equal ones in their seeded order, which gives 1, 4, 2, 3, both in the request and in the saved
// queue.
TEST_F(DeliveryTest, QueueIsSortedOldestFirstBeforeChoosing) {
  state s = bound();
  for (int i : {3, 1, 2}) s.Queue.push_back({makePlay(i, startedAt(i)), false});
  s.Queue.push_back({makePlay(4, startedAt(1)), false});  // same start as play 1: stays after it
  seed(s);
  start();
  service.always(kPlays, Answer::Json(200, R"({"results":[]})"));
  ASSERT_TRUE(sync());
  deliver(true);
  EXPECT_EQ(lastBatch(), ids({1, 4, 2, 3}));
  std::vector<std::string> order;
  for (const auto& q : load().Queue) order.push_back(q.Play.ID);
  EXPECT_EQ(order, ids({1, 4, 2, 3}));
}

// The limit is 604800 s, seven days, and it is inclusive: play 2 at exactly that age is still
// sent, play 1 one second older is dropped and counted. Play 1 is checking, which does not protect
// it.
TEST_F(DeliveryTest, PlaysPassDropsExpiredPlaysBeforeChoosing) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  state s = bound();
  s.Queue = {{makePlay(1, now - 604801), true}, {makePlay(2, now - 604800), false}};
  seed(s);
  start();
  ASSERT_TRUE(sync());
  deliver(false);
  EXPECT_EQ(load().Queue.size(), 2u) << "a now-playing pass leaves the queue alone";
  deliver(true);
  EXPECT_EQ(lastBatch(), ids({2}));
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 0, 0, 1, 0, "ready"}));
  EXPECT_EQ(load().Dropped, 1);
}

TEST_F(DeliveryTest, CheckingPlaysAreResentInRotation) {
  std::set<int> all;
  for (int i = 1; i <= 30; ++i) all.insert(i);
  seedQueue(30, all);
  start();
  service.always(kPlays, Answer::Json(200, R"({"results":[]})"));
  ASSERT_TRUE(sync());
  // The first batch took 1-20, so the second goes on with 21-30 and wraps round to 1-10. It is
  // sent sorted by start, which puts 1-10 in front. The third then continues at 11, and the fourth
  // wraps to 1-20 again.
  std::vector<std::string> second = range(1, 10);
  second.insert(second.end(), {idOf(21), idOf(22), idOf(23), idOf(24), idOf(25), idOf(26), idOf(27), idOf(28),
                               idOf(29), idOf(30)});
  for (const auto& want : {range(1, 20), second, range(11, 30), range(1, 20)}) {
    deliver(true);
    EXPECT_EQ(lastBatch(), want);
  }
}

// Plays 1 and 2 leave the queue, and 2 adds to the ignored count. Play 3 was checking and becomes
// fresh through "retryable", while "uncertain" makes 4 checking. Play 5 stays fresh but sets the
// status code, 6 remains checking, and 7, which has no verdict, remains fresh. Play 8 is gone
// although its first verdict was "uncertain". That leaves five pending, two of them checking.
TEST_F(DeliveryTest, VerdictsDecideWhatStays) {
  seedQueue(8, {3, 6});
  start();
  service.always(kPlays, verdicts({{idOf(1), "accepted"},
                                   {idOf(2), "ignored"},
                                   {idOf(3), "retryable"},
                                   {idOf(4), "uncertain"},
                                   {idOf(5), "authorization_invalid"},
                                   {idOf(6), "later"},
                                   {idOf(8), "uncertain"},
                                   {idOf(8), "accepted"}}));
  ASSERT_TRUE(sync());
  deliver(true);
  const state after = load();
  std::vector<std::pair<std::string, bool>> left;
  for (const auto& q : after.Queue) left.emplace_back(q.Play.ID, q.Checking);
  EXPECT_EQ(left, (std::vector<std::pair<std::string, bool>>{
                      {idOf(3), false}, {idOf(4), true}, {idOf(5), false}, {idOf(6), true}, {idOf(7), false}}));
  EXPECT_EQ(after.Ignored, 1);
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 5, 2, 0, 1, "authorization_invalid"}));
}

// The table separates two kinds of failure. After 401, 403 and 429 the plays keep the marks they
// had. After a 5xx, a lost connection, an unreadable answer or a passed deadline the service may
// have taken them, so the whole batch becomes checking. In both kinds all three plays stay queued.
TEST_F(DeliveryTest, FailedPlaysRequests) {
  struct Case {
    const char* name;
    Answer answer;
    std::string code;
    bool markedChecking;
    std::chrono::seconds pause;  // plays paused for this long
    bool stopsDeliveries;        // until the next good check
  };
  const Case cases[] = {
      {"401", Answer::Json(401, R"({"code":"expired"})"), "authorization_invalid", false, 0s, true},
      {"403 with Retry-After", Answer{.status = 403, .body = "{}", .headers = {{"Retry-After", "50"}}},
       "authorization_invalid", false, 50s, true},
      {"429", Answer::Json(429, "{}"), "rate_limited", false, 0s, false},
      {"429 with Retry-After", Answer{.status = 429, .body = "{}", .headers = {{"Retry-After", "120"}}}, "rate_limited",
       false, 120s, false},
      {"500 with Retry-After", Answer{.status = 500, .body = "{}", .headers = {{"Retry-After", "60"}}},
       "connection_unavailable", true, 60s, false},
      {"502", Answer::Json(502, "{}"), "connection_unavailable", true, 0s, false},
      {"connection dropped", Answer::Dropped(), "connection_unavailable", true, 0s, false},
      {"not JSON", Answer::Json(200, "accepted"), "connection_unavailable", true, 0s, false},
      {"results of the wrong type", Answer::Json(200, R"({"results":{}})"), "connection_unavailable", true, 0s, false},
      {"deadline", Answer{.status = 200, .body = "{}", .delay = 5s}, "connection_unavailable", true, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedQueue(3, {2});
    start();
    ASSERT_TRUE(sync());
    service.script(kPlays, {c.answer});
    if (c.answer.delay > 0s) tracker->setTiming({.playsDeadline = 300ms});
    deliver(true);
    tracker->setTiming({});
    EXPECT_EQ(tracker->Status().Code, c.code);
    // Play 2 was seeded as checking and must stay so in every case. The other two become checking
    // only when the outcome of the request is unknown.
    for (const auto& q : load().Queue) EXPECT_EQ(q.Checking, c.markedChecking || q.Play.ID == idOf(2)) << q.Play.ID;
    EXPECT_EQ(load().Queue.size(), 3u);

    const std::size_t before = service.requests(kPlays).size();
    if (c.stopsDeliveries) {
      deliver(true);
      EXPECT_EQ(service.requests(kPlays).size(), before) << "nothing is sent before a good check";
    }
    if (c.pause > 0s) {
      // For a pause of 50 s this tries at 49 s and again at 50 s, so the pause ends exactly at its
      // length. The sync before each try is needed because the last check may be more than 45 s
      // old; with a good check in place, only the pause can hold the plays back.
      clock.advance(c.pause - 1s);
      ASSERT_TRUE(sync());
      deliver(true);
      EXPECT_EQ(service.requests(kPlays).size(), before) << "plays are paused";
      clock.advance(1s);
    }
    ASSERT_TRUE(sync());
    deliver(true);
    // Failures without a Retry-After get here with the clock unmoved, so they cause no pause of
    // their own.
    EXPECT_EQ(service.requests(kPlays).size(), before + 1);
    EXPECT_EQ(lastBatch(), range(1, 3)) << "the same plays are sent again";
    EXPECT_TRUE(load().Queue.empty());
  }
}

// The answer asks for 100000 s, but the pause is cut to 86400 s: nothing is sent at 86399 s, and
// the plays go out one second later. They are then about 25 hours old, well inside the seven days.
// Play 2 got no verdict and waits along with play 1.
TEST_F(DeliveryTest, RetryAfterSecondsPausesPlaysAtMostADay) {
  seedQueue(2);
  start();
  ASSERT_TRUE(sync());
  service.script(kPlays, {verdicts({{idOf(1), "retryable"}}, 100000)});
  deliver(true);
  clock.advance(86399s);
  ASSERT_TRUE(sync());
  deliver(true);
  EXPECT_EQ(service.requests(kPlays).size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(sync());
  deliver(true);
  EXPECT_EQ(service.requests(kPlays).size(), 2u);
  EXPECT_EQ(lastBatch(), range(1, 2));
}

// Below one day the value is used as it is: 90 s blocks a pass at 89 s and allows one at 90 s.
TEST_F(DeliveryTest, RetryAfterSecondsBelowTheCap) {
  seedQueue(2);
  start();
  ASSERT_TRUE(sync());
  service.script(kPlays, {verdicts({{idOf(1), "retryable"}, {idOf(2), "retryable"}}, 90)});
  deliver(true);
  clock.advance(89s);
  ASSERT_TRUE(sync());
  deliver(true);
  EXPECT_EQ(service.requests(kPlays).size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(sync());
  deliver(true);
  EXPECT_EQ(service.requests(kPlays).size(), 2u);
}

TEST_F(DeliveryTest, NowPlayingIsAnnouncedOnceWhileFresh) {
  seed(bound());
  start();
  ASSERT_TRUE(sync());
  observe("playing", 0, 200000, song);
  const std::int64_t observedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  // 1 ms short of the 10 s for which an announcement stays fresh. observedAt must still be the
  // time of the snapshot and not the time of sending.
  clock.advance(9999ms);
  deliver(false);
  deliver(false);
  auto sent = service.requests(kNowPlaying);
  ASSERT_EQ(sent.size(), 1u) << "an announcement is taken by one pass";
  EXPECT_EQ(sent[0].body, R"({"binding":"b1","playId":")" + idOf(1) + R"(","observedAt":)" +
                              std::to_string(observedAt) +
                              R"(,"track":{"artist":"Artist","name":"Song","album":"Album"},"durationMs":200000})");

  // Pause and resume announce the same play again; 10 s later is too late.
  observe("paused", 1000, 200000, song);
  clock.advance(1s);
  observe("playing", 1000, 200000, song);
  clock.advance(10s);
  ASSERT_TRUE(sync());
  deliver(false);
  EXPECT_EQ(service.requests(kNowPlaying).size(), 1u);
  // Pausing and resuming creates a new announcement with the clock standing still, so it is fresh
  // in both passes that follow. It carries the same play id, because a pause does not end the
  // play.
  clock.advance(1s);
  observe("paused", 1000, 200000, song);
  observe("playing", 1000, 200000, song);
  deliver(true);  // a plays pass with nothing queued does not announce
  EXPECT_EQ(service.requests(kNowPlaying).size(), 1u);
  deliver(false);
  ASSERT_EQ(service.requests(kNowPlaying).size(), 2u);
  EXPECT_NE(service.requests(kNowPlaying)[1].body.find(idOf(1)), std::string::npos);
}

// With the clock unmoved, the 300 s pause still holds the queued play and the check is still
// fresh. A plays pass that may not send its waiting plays sends the announcement, unlike a plays
// pass with an empty queue.
TEST_F(DeliveryTest, PausedPlaysPassAnnouncesInstead) {
  seedQueue(1);
  start();
  ASSERT_TRUE(sync());
  service.script(kPlays, {Answer{.status = 429, .body = "{}", .headers = {{"Retry-After", "300"}}}});
  deliver(true);
  observe("playing", 0, 200000, song);
  deliver(true);
  EXPECT_EQ(service.requests(kNowPlaying).size(), 1u);
  EXPECT_EQ(service.requests(kPlays).size(), 1u);
}

TEST_F(DeliveryTest, DeliveriesNeedACheckAtMost45SecondsOld) {
  seedQueue(1);
  start();
  deliver(false);
  deliver(true);
  // All paths are counted here, so this also shows that deliver does not make a check of its own.
  EXPECT_TRUE(service.requests().empty()) << "no check yet";
  ASSERT_TRUE(sync());
  clock.advance(45s);
  observe("playing", 0, 200000, song);
  deliver(false);
  EXPECT_EQ(service.requests(kNowPlaying).size(), 1u) << "45 s is still fresh";
  clock.advance(1ms);
  // Pausing and resuming makes a new announcement, so the missing request below is due to the age
  // of the check and not to having nothing to announce.
  observe("paused", 0, 200000, song);
  observe("playing", 0, 200000, song);
  deliver(false);
  deliver(true);
  EXPECT_EQ(service.requests(kNowPlaying).size(), 1u);
  EXPECT_EQ(service.requests(kPlays).size(), 0u);
  EXPECT_EQ(load().Queue.size(), 1u) << "the queue waits";

  service.always(kCheck, Answer::Json(503, "{}"));
  EXPECT_FALSE(sync());
  deliver(true);
  EXPECT_EQ(service.requests(kPlays).size(), 0u) << "a failed check stops deliveries at once";
  service.always(kCheck, check(true, "b1"));
  ASSERT_TRUE(sync());
  deliver(true);
  EXPECT_EQ(service.requests(kPlays).size(), 1u);
}

// The 500 reaches the tracker after the binding has changed to b2. Were it still applied, the code
// would turn to connection_unavailable; instead the status must stay as the new check left it.
TEST_F(DeliveryTest, AnswerForAnOldBindingIsDropped) {
  seedQueue(2);
  start();
  ASSERT_TRUE(sync());
  service.script(kPlays, {Answer{.status = 500, .body = "{}", .delay = 2s}});
  bool delivered = false, synced = false;
  // Started without waiting, so that sync can run while this request is open. The wait below makes
  // sure the request has gone out under b1 before the check answers with b2.
  asio::co_spawn(io, tracker->deliver(root, true), [&](std::exception_ptr) { delivered = true; });
  ASSERT_TRUE(runUntil(io, [&] { return service.requests(kPlays).size() == 1; }));
  service.always(kCheck, check(true, "b2", "fine"));
  asio::co_spawn(io, tracker->sync(root), [&](std::exception_ptr, bool) { synced = true; });
  ASSERT_TRUE(runUntil(io, [&] { return synced; }));
  EXPECT_FALSE(delivered) << "the plays answer is still on its way";
  ASSERT_TRUE(runUntil(io, [&] { return delivered; }));
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 0, 0, 0, 0, "fine"}));
  EXPECT_EQ(load().Binding, "b2");
  EXPECT_TRUE(load().Queue.empty());
}

TEST_F(DeliveryTest, CrashAfterThePlaysRequestBringsThePlaysBackAsChecking) {
  seedQueue(2, {2});
  start();
  ASSERT_TRUE(sync());
  // The service takes the plays, but the process dies before their verdicts are saved.
  service.script(kPlays, {Answer{.status = 200, .body = R"({"results":[]})", .delay = 5s}});
  // This context stops being run as soon as the request has arrived, which leaves the coroutine
  // suspended just as a crash would. The 5 s delay keeps the answer from coming in before that.
  asio::io_context crashed;
  asio::co_spawn(crashed, tracker->deliver(Context::Background(crashed.get_executor()), true), asio::detached);
  ASSERT_TRUE(runUntil(crashed, [&] { return service.requests(kPlays).size() == 1; }));
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 2, 1, 0, 0, "ready"})) << "in memory, play 1 is still fresh";

  // start replaces tracker, so this copy keeps the old object alive. The new one opens the
  // directory again and knows only what was on disk: the batch had been saved as checking before
  // the request went out.
  auto previous = tracker;  // left suspended, as a dead process would leave it
  reopen(service.origin(), kConnectorID);
  start();
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 2, 2, 0, 0, ""})) << "both come back as checking";
  service.clear(kPlays);
  ASSERT_TRUE(sync());
  deliver(true);
  EXPECT_EQ(lastBatch(), range(1, 2));
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 0, 0, 0, 0, "ready"}));
}

TEST_F(DeliveryTest, QualifiedPlaySurvivesARestartBeforeDelivery) {
  seed(bound());
  start();
  observe("playing", 0, 60000, song);
  // Half of the 60 s track is reached at the 30th of 31 snapshots. Qualifying saves at once, so
  // the play survives without a Flush, and the queued copy keeps 30000 ms although 31 s were
  // played.
  play(song, 60000, 0, 31);
  ASSERT_EQ(tracker->Status().Pending, 1);
  tracker.reset();  // no Flush: the process ended abruptly

  reopen(service.origin(), kConnectorID);
  start();
  EXPECT_EQ(tracker->Status().Pending, 1);
  ASSERT_TRUE(sync());
  deliver(true);
  auto sent = sentPlays();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].plays.size(), 1u);
  EXPECT_EQ(sent[0].plays[0].ID, idOf(1));
  EXPECT_EQ(sent[0].plays[0].Listened, 30000);
  EXPECT_EQ(sent[0].plays[0].Track, song);
  EXPECT_EQ(tracker->Status().Pending, 0);
}

TEST_F(DeliveryTest, RefusedByTheCloudGateCountsAsUncertain) {
  seedQueue(2);
  start();
  ASSERT_TRUE(sync());
  auto paused = config::Store::InMemory(config::Config{.CloudCode = "authorization_invalid", .Token = "tok"});
  auto client = cloud::New(paused, clock, SecureRandom);
  deliver(true, cloud::WithClient(root, client));
  EXPECT_TRUE(service.requests(kPlays).empty()) << "the gate refused it";
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 2, 2, 0, 0, "connection_unavailable"}));
}

// Run waits for its intervals on the manual clock but wakes up by real ticks of 5 ms. The test can
// therefore let many ticks pass with the clock standing still and show that nothing is sent.
TEST_F(DeliveryTest, RunChecksAnnouncesDeliversAndFlushes) {
  seedQueue(1);
  start();
  tracker->setTiming({.tick = 5ms});
  // Verdicts that show when each pass has applied its answer (and so when it ended).
  service.script(kPlays, {verdicts({{idOf(1), "uncertain"}}), verdicts({{idOf(1), "retryable"}})});
  // A slow first check: the plays task's first pass comes before it and finds no check yet.
  service.script(kCheck, {Answer{.status = 200, .body = R"({"enabled":true,"binding":"b1"})", .delay = 300ms}});
  observe("playing", 0, 60000, song);
  auto ctx = root->child();
  bool ended = false;
  asio::co_spawn(io, tracker->Run(ctx), [&](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(runUntil(io, [&] { return service.requests(kNowPlaying).size() == 1; }));
  EXPECT_EQ(service.requests(kCheck).size(), 1u) << "the check runs at once";
  EXPECT_EQ(service.requests(kPlays).size(), 0u);

  // Each pass of the plays task and each check waits for 30 s on the clock, however many ticks pass.
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // At 29 s, about 20 ticks in 100 ms must send nothing. At 30 s one check and one plays request
    // are due. Waiting for the Checking count as well ensures the verdict is applied before the
    // clock moves again: "uncertain" makes it 1 in round one, "retryable" makes it 0 in round two.
    clock.advance(29s);
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(service.requests(kPlays).size(), round - 1);
    EXPECT_EQ(service.requests(kCheck).size(), round);
    clock.advance(1s);
    ASSERT_TRUE(runUntil(io, [&] {
      return service.requests(kPlays).size() == round && service.requests(kCheck).size() == round + 1 &&
             tracker->Status().Checking == (round == 1 ? 1 : 0);
    }));
    EXPECT_EQ(lastBatch(), ids({1}));
  }
  EXPECT_EQ(service.requests(kNowPlaying).size(), 1u) << "an announcement is sent once";

  // Steady playback under 5 s after a checkpoint is only in memory until the final Flush.
  clock.advance(1s);
  // This snapshot comes 61 s after the previous one, a gap over 3 s, so it counts nothing. The
  // next adds 1000 ms, which reaches the disk only when Run ends after the cancel.
  observe("playing", 1000, 60000, song);
  clock.advance(1s);
  observe("playing", 2000, 60000, song);
  ASSERT_EQ(load().Active->Listened, 0);
  ctx->cancel();
  ASSERT_TRUE(runUntil(io, [&] { return ended; }));
  EXPECT_EQ(load().Active->Listened, 1000);
}

TEST(DeliveryTls, CheckOverHttpsWithTheServiceCA) {
  Service service;  // HTTPS with a CA made at start
  service.always(kCheck, check(true, "b1"));
  ::setenv("SSL_CERT_FILE", service.caFile().c_str(), 1);
  kb::testing::TempDir dir;
  auto store = *config::OpenEncrypted(dir.path(), kKey);
  ASSERT_TRUE(store->Update([&](config::Config& c) {
    c.BridgeOrigin = service.origin();
    c.ConnectorID = kConnectorID;
    c.Token = "tok";
  }));
  ManualClock clock;
  auto tracker = scrobbling::New(store, clock, SecureRandom);
  asio::io_context io;
  EXPECT_TRUE(drive(io, tracker->sync(Context::Background(io.get_executor()))));
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 0, 0, 0, 0, "ready"}));
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kb::scrobbling::test
