// The cloud client's gate, RetryAfter and the HTTPS client, against the service stand-in on
// 127.0.0.1 with a manual clock and a fixed jitter.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/async.h"
#include "base/log.h"
#include "cloud/client.h"
#include "cloud/http.h"
#include "cloud/trust.h"
#include "config/store.h"
#include "coro.h"
#include "process.h"
#include "testing/service/service.h"

namespace kb {
namespace {

using namespace std::chrono_literals;
using cloud::Reply;
using kb::testing::Answer;
using kb::testing::RunCoroutine;
using kb::testing::Service;
using kb::testing::ServiceOptions;

// The client's own probe asks for this path too, as ProbeEndsTermsPauseOnlyOnReady shows, so the
// request counts taken on it cover probes as well as requests a test sends itself.
constexpr const char* kStatus = "/api/connectors/status";

// A random source whose RandomFloat is the given value.
RandomSource fixedJitter(double j) {
  return [j](std::span<std::uint8_t> out) {
    // Scales j to 53 bits, the precision of a double, and moves them to the top of the word. For
    // 0.5 that is 2^52 shifted left by 11, which is 2^63. The value must stay below 1, because 1.0
    // would shift out of the 64 bits and come out as 0.
    std::uint64_t v = static_cast<std::uint64_t>(j * static_cast<double>(std::uint64_t{1} << 53)) << 11;
    // Writes the word most significant byte first, so 0.5 gives 0x80 followed by zeros. The index
    // modulo 8 starts the same word again when the buffer is longer than 8 bytes.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (7 - i % 8)));
    return Status{};
  };
}

// An empty text means no error, which is not the same as a 200: a Reply can carry a response with
// status 500 and no error, or a response and an error together.
std::string errorOf(const Reply& r) { return r.error ? r.error->message() : ""; }

// Runs requests through the client's gate over plain HTTP. The path is send, then cloud::Do, which
// finds the client through the context that gated() wraps around root. Back-off time moves with
// the manual clock, so long waits cost nothing. The store and the client are null until a test
// calls makeClient, so that call has to come before send or stored. The io_context is declared
// before root, which takes its executor, and so outlives it.
class Gate : public ::testing::Test {
 protected:
  // The same token that makeClient puts in an empty Config and that send puts in its header.
  Gate() { service.addToken("tok"); }

  // Replaces both store and client, so a loop that calls it per case starts without the earlier
  // case's pause or back-off. The service, its request log and the clock carry on, which is why
  // such loops compare counts with a value taken just before.
  void makeClient(double jitter = 0, config::Config c = {}) {
    c.BridgeOrigin = service.origin();
    // A Token given by the caller is kept, but BridgeOrigin is overwritten on each call, because
    // the service's origin is known at run time.
    if (c.Token.empty()) c.Token = "tok";
    store = config::Store::InMemory(c);
    client = cloud::New(store, clock, fixedJitter(jitter));
  }

  // Wraps the client of the moment, so a context taken before another makeClient still leads to
  // the older client.
  Context::Ptr gated() { return cloud::WithClient(root, client); }

  Reply send(const std::string& path, Context::Ptr ctx = nullptr, std::string method = "GET") {
    cloud::Request r;
    // A null context stands for the gated one. Passing root instead would skip the gate
    // altogether, as RequestsWithoutClientBypassTheGateAndCarryIdentification relies on.
    r.ctx = ctx ? ctx : gated();
    r.method = method;
    r.url = service.origin() + path;
    r.headers.set("Authorization", "Bearer tok");
    return RunCoroutine(io, cloud::Do(http, r));
  }
  // Counts what reached the service. A request refused by the gate leaves the number as it was,
  // which is how the tests tell a local refusal from a failed exchange.
  std::size_t count(const std::string& path) const { return service.requests(path).size(); }
  // The pause code kept in the store, as opposed to client->Status(), which is the state in force
  // now. The two can differ, as StoredPauseIsOnlyChangedForTheSameToken shows.
  std::string stored() const { return store->Get().CloudCode; }

  Service service{ServiceOptions{.tls = false}};
  asio::io_context io;
  ManualClock clock;
  cloud::HttpClient http;
  Context::Ptr root = Context::Background(io.get_executor());
  std::shared_ptr<config::Store> store;
  std::shared_ptr<cloud::Client> client;
};

TEST_F(Gate, BackoffDoublesWithJitterAndCapsAt300Seconds) {
  // The base doubles from 5 s and stays at 320. The last entry repeats to show that a further
  // failure neither doubles the delay again nor starts it over.
  const int bases[] = {5, 10, 20, 40, 80, 160, 320, 320};
  for (double jitter : {0.0, 0.5, 0.999}) {
    SCOPED_TRACE(jitter);
    makeClient(jitter);
    service.always("/fail", Answer::Dropped());
    for (int base : bases) {
      // The log keeps the requests from the earlier jitter rounds, so each step measures growth
      // from here instead of a total.
      std::size_t before = count("/fail");
      EXPECT_FALSE(send("/fail").ok());
      EXPECT_EQ(count("/fail"), before + 1);
      // Jitter stretches the base by up to a fifth, and the cap is applied afterwards. With jitter
      // 0.5 a base of 5 gives 5.5 s and a base of 160 gives 176 s, while 320 ends at 300 s with or
      // without jitter.
      auto delay = std::min<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          std::chrono::duration<double>(base * (1 + 0.2 * jitter))),
                                                      300s);
      // Stops 1 ms before the delay ends to see the refusal. The last millisecond comes at the end
      // of the loop body, and the next round's send then has to reach the service, which proves
      // the other side of the boundary.
      clock.advance(delay - 1ms);
      EXPECT_EQ(send("/fail").error, cloud::ErrRequestsPaused());
      EXPECT_EQ(count("/fail"), before + 1) << "a refused request is never sent";
      EXPECT_EQ(client->Status(), (cloud::Status{"backoff", "connection_unavailable"}));
      clock.advance(1ms);
    }
    service.clear("/fail");
  }
}

TEST_F(Gate, BackoffIsPerPathAndEndsOnSuccess) {
  makeClient();
  service.script(kStatus, {Answer::Json(500, "{}")});
  // A 500 with a short body is a complete answer, so there is no error to report, yet it still
  // puts the path in back-off, as the next line shows.
  EXPECT_EQ(errorOf(send(kStatus)), "");
  EXPECT_EQ(send(kStatus).error, cloud::ErrRequestsPaused());
  EXPECT_TRUE(send("/api/connectors/scrobbling").ok()) << "another path has no backoff";
  // The jitter is 0 here, so the first delay is exactly 5 s and no margin is needed.
  clock.advance(5s);
  EXPECT_TRUE(send(kStatus).ok());
  EXPECT_EQ(client->Status(), (cloud::Status{"ready", ""}));
  service.script(kStatus, {Answer::Json(500, "{}")});
  EXPECT_FALSE(send(kStatus).response->status == 200);
  clock.advance(5s);  // a success removed the count: the delay starts at 5 s again
  EXPECT_TRUE(send(kStatus).ok());
}

TEST_F(Gate, RetryAfterTakesOverWhenLonger) {
  struct Case {
    std::string retryAfter;
    std::chrono::seconds wait;
  };
  makeClient();
  std::string inTenMinutes = "Thu, 01 Jan 2026 00:10:00 GMT";  // the manual clock starts at 2026-01-01
  // The longer of the header and the computed delay wins. A value of 1 is below the first delay of
  // 5 s and changes nothing, and an unreadable value behaves as if the header were absent.
  for (const auto& c : {Case{"120", 120s}, Case{"1", 5s}, Case{"garbage", 5s}, Case{inTenMinutes, 600s}}) {
    SCOPED_TRACE(c.retryAfter);
    // Puts the wall clock back for each case, so the date in the last one lies 600 s ahead
    // whatever the earlier waits added.
    clock.setWall(WallTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)));
    service.script(kStatus, {Answer{.status = 503, .body = "{}", .headers = {{"Retry-After", c.retryAfter}}}});
    send(kStatus);
    clock.advance(c.wait - 1s);
    EXPECT_EQ(send(kStatus).error, cloud::ErrRequestsPaused());
    EXPECT_EQ(client->Status(), (cloud::Status{"backoff", "connection_unavailable"}));
    clock.advance(1s);
    // The status returns to ready through the passing of time alone, before any new request has
    // been sent.
    EXPECT_EQ(client->Status(), (cloud::Status{"ready", ""}));
    // This success also clears the failure count. The loop keeps one client, so without it the
    // next case would start from a 10 s delay and the 5 s expectations would fail.
    EXPECT_TRUE(send(kStatus).ok());
  }
}

// The status and the code in the body decide together. A 401 pauses with the code unauthorized,
// while another code or an empty body is an ordinary failure. The terms code pauses with 403 or
// 409 but not with 400, and in a 200 the code has no effect. The row spelled "Code" shows that the
// member name matches without regard to case.
TEST_F(Gate, PauseAnswers) {
  struct Case {
    int status;
    std::string body;
    cloud::Status want;
    std::string persisted;
  };
  const cloud::Status backoff{"backoff", "connection_unavailable"};
  const Case cases[] = {
      {401, R"({"code":"unauthorized"})", {"action_required", "authorization_invalid"}, "authorization_invalid"},
      {401, R"({"code":"expired"})", backoff, ""},
      {401, "", backoff, ""},
      {403,
       R"({"code":"legal_acceptance_required"})",
       {"action_required", "legal_acceptance_required"},
       "legal_acceptance_required"},
      {409,
       R"({"Code":"legal_acceptance_required"})",
       {"action_required", "legal_acceptance_required"},
       "legal_acceptance_required"},
      {400, R"({"code":"legal_acceptance_required"})", backoff, ""},
      {200, R"({"code":"unauthorized"})", {"ready", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    makeClient();
    service.script("/api/connectors/roon/snapshot", {Answer::Json(c.status, c.body)});
    send("/api/connectors/roon/snapshot", nullptr, "POST");
    EXPECT_EQ(client->Status(), c.want);
    EXPECT_EQ(stored(), c.persisted);
    std::size_t before = count(kStatus);
    Reply other = send(kStatus);
    // A pause closes the other paths too, while back-off stays with the path that failed. Asking
    // for a different path than the one that got the answer tells the two apart.
    EXPECT_EQ(other.error == cloud::ErrRequestsPaused(), c.want.State == "action_required");
    EXPECT_EQ(count(kStatus), before + (c.want.State == "action_required" ? 0 : 1));
  }
}

TEST_F(Gate, PersistedPauseIsInForceAtCreation) {
  makeClient(0, config::Config{.CloudCode = "authorization_invalid"});
  // The pause is taken from the stored CloudCode when the client is created, so a restart does not
  // need another rejected request to find it again.
  EXPECT_EQ(client->Status(), (cloud::Status{"action_required", "authorization_invalid"}));
  EXPECT_EQ(send(kStatus).error, cloud::ErrRequestsPaused());
  EXPECT_EQ(count(kStatus), 0u);
}

TEST_F(Gate, AuthorizationPauseIsNeverReplaced) {
  makeClient();
  // Both requests are in flight when the rejection arrives; the slower terms answer must not win.
  service.script("/slow", {Answer{.status = 409, .body = R"({"code":"legal_acceptance_required"})", .delay = 200ms}});
  service.script("/fast", {Answer::Json(401, R"({"code":"unauthorized"})")});
  // Starts both requests in one group so that each passes the gate before either answer is in.
  // Sent one after the other, the second would be refused and the race would not happen.
  auto both = [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    cloud::Request slow{gated(), "GET", service.origin() + "/slow"};
    cloud::Request fast{gated(), "GET", service.origin() + "/fast"};
    // The deferred operations start when the group is awaited, and wait_for_all holds the
    // coroutine until the 200 ms answer has been handled as well. The replies are dropped, so the
    // checks below look at the service and the client instead.
    co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, cloud::Do(http, slow), asio::deferred),
                                                     asio::co_spawn(ex, cloud::Do(http, fast), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_return 0;
  };
  RunCoroutine(io, both());
  // Shows that the slow request really went out. Had the gate refused it, the status check below
  // would pass without testing anything.
  EXPECT_EQ(count("/slow"), 1u);
  EXPECT_EQ(client->Status(), (cloud::Status{"action_required", "authorization_invalid"}));
  EXPECT_EQ(stored(), "authorization_invalid");
}

TEST_F(Gate, StoredPauseIsOnlyChangedForTheSameToken) {
  const std::string legal = R"({"code":"legal_acceptance_required"})";
  struct Case {
    std::string storedCode, storedToken, want;
  };
  // A stored authorization_invalid stays; a Config claimed meanwhile by another token stays.
  for (const auto& c : {Case{"authorization_invalid", "tok", "authorization_invalid"}, Case{"", "other", ""},
                        Case{"", "tok", "legal_acceptance_required"}}) {
    makeClient();
    // Changes the store behind the client's back, after creation. The client started without a
    // pause, so the request still goes out and gets the 403 even where the store already holds a
    // code.
    ASSERT_TRUE(store->Update([&](config::Config& cfg) {
      cfg.CloudCode = c.storedCode;
      cfg.Token = c.storedToken;
    }));
    service.script(kStatus, {Answer::Json(403, legal)});
    send(kStatus);
    // The pause in force is the same in all three cases. What differs is whether it is written to
    // the store, and that happens in the last case alone.
    EXPECT_EQ(client->Status(), (cloud::Status{"action_required", "legal_acceptance_required"}));
    EXPECT_EQ(stored(), c.want);
  }
}

TEST_F(Gate, PauseThatCannotBePersistedStillHoldsAndIsLogged) {
  kb::testing::TempDir dir;
  auto opened = config::Open(dir / "state");
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->Update([&](config::Config& c) {
    c.Token = "tok";
    c.BridgeOrigin = service.origin();
  }));
  std::filesystem::remove_all(dir / "state");  // every later write fails
  store = *opened;
  // Built by hand because makeClient would put an in-memory store in place, and the write that has
  // to fail here is one to disk.
  client = cloud::New(store, clock, fixedJitter(0));
  std::vector<std::string> lines;
  auto old = SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  service.script(kStatus, {Answer::Json(401, R"({"code":"unauthorized"})")});
  send(kStatus);
  // The sink refers to the local vector, so it is put back before the first ASSERT, which could
  // leave the test early and let later log lines reach a destroyed object.
  SetLogSink(old);
  EXPECT_EQ(client->Status(), (cloud::Status{"action_required", "authorization_invalid"}));
  // This has to be an ASSERT, since the next lines index both entries. The order matters as well:
  // the failed write is logged first, then the advice to the user.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Cannot persist cloud connection pause"), std::string::npos);
  EXPECT_NE(lines[1].find("Reconnect KestrelBox; cloud authorization rejected and uploads paused"), std::string::npos);
}

TEST_F(Gate, ProbeEndsTermsPauseOnlyOnReady) {
  // A path left in backoff from before the pause must be free once the pause ends.
  makeClient(0);
  service.script("/a", {Answer::Dropped()});
  send("/a");
  service.script(kStatus, {Answer::Json(409, R"({"code":"legal_acceptance_required"})")});
  send(kStatus);
  ASSERT_EQ(stored(), "legal_acceptance_required");

  // Runs a single pass of the probe without the loop in Run. The inner lambda is a temporary that
  // lives until the whole RunCoroutine expression ends, so the captures its coroutine uses stay
  // valid while it runs.
  auto probe = [&] {
    RunCoroutine(io, [&]() -> asio::awaitable<int> {
      co_await client->probe(root);
      co_return 0;
    }());
  };
  probe();
  EXPECT_EQ(count(kStatus), 1u) << "no probe before 300 s";
  // Makes the next probe due at once. The clock has not moved since the pause, so the 300 s wait
  // cannot be what lets it through.
  client->Retry();
  // A 200 is not enough to end the pause: the body has to say ready, and pending keeps both the
  // live and the stored state.
  service.script(kStatus, {Answer::Json(200, R"({"status":"pending"})")});
  probe();
  ASSERT_EQ(count(kStatus), 2u);
  EXPECT_EQ(client->Status().State, "action_required");
  EXPECT_EQ(stored(), "legal_acceptance_required");
  auto probed = service.requests(kStatus).back();
  EXPECT_EQ(probed.method, "GET");
  // The test sets no header for a probe, so the token here was added by the client itself.
  EXPECT_EQ(probed.header("Authorization"), "Bearer tok");
  EXPECT_EQ(probed.header("X-Kestrelbox-Client"), "connector/0.4.5");

  probe();
  EXPECT_EQ(count(kStatus), 2u) << "the next probe waits 300 s";
  clock.advance(300s);
  probe();  // the default answer is {"status":"ready"}
  EXPECT_EQ(count(kStatus), 3u);
  EXPECT_EQ(client->Status(), (cloud::Status{"ready", ""}));
  EXPECT_EQ(stored(), "");
  EXPECT_TRUE(send("/a").error != cloud::ErrRequestsPaused()) << "backoff entries are emptied";
}

TEST_F(Gate, NoProbeWhileCredentialsAreRejected) {
  makeClient(0, config::Config{.CloudCode = "authorization_invalid"});
  client->Retry();
  // Twice the probe interval, on top of Retry. Neither may lead to a probe for this kind of pause,
  // unlike the one for the terms.
  clock.advance(600s);
  RunCoroutine(io, [&]() -> asio::awaitable<int> {
    co_await client->probe(root);
    co_return 0;
  }());
  EXPECT_EQ(count(kStatus), 0u);
}

TEST_F(Gate, RunProbesSoonAfterRetryAndEndsWithItsContext) {
  makeClient(0, config::Config{.CloudCode = "legal_acceptance_required"});
  // A child context, so that cancelling it ends Run while root stays usable for the Sleep calls
  // below.
  auto ctx = root->child();
  client->Retry();
  bool ended = false;
  std::exception_ptr failure;
  // The handler stores the exception instead of throwing from inside the loop, and the test
  // rethrows it once the loop is done.
  asio::co_spawn(io, client->Run(ctx), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  // Polls in real time until the probe has brought the state to ready. The check of ended stops
  // the wait if Run returns early, which would otherwise go on for good. After the cancel it waits
  // for the handler, because the handler writes to locals of this test.
  auto loop = [&]() -> asio::awaitable<int> {
    while (!ended && client->Status().State != "ready") (void)co_await Sleep(root, 20ms);
    ctx->cancel();
    while (!ended) (void)co_await Sleep(root, 1ms);
    co_return 0;
  };
  RunCoroutine(io, loop());
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(count(kStatus), 1u);
  EXPECT_EQ(stored(), "");
}

TEST_F(Gate, AnswerBodies) {
  struct Case {
    Answer answer;
    bool invalid;
  };
  // The two quotes count towards the size, so 262144 gives 262142 letters between them. The size
  // must be at least 2, or the unsigned subtraction wraps.
  auto jsonOfSize = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  // A success answer other than 204 needs valid JSON of at most 262144 bytes. From 300 up the body
  // need not be JSON, but it may hold at most 65536 bytes. Both limits are tried at the last
  // accepted size and one byte above it.
  const Case cases[] = {
      {Answer{.status = 204}, false},
      {Answer::Json(200, ""), true},
      {Answer::Json(200, "not json"), true},
      {Answer::Json(201, jsonOfSize(262144)), false},
      {Answer::Json(200, jsonOfSize(262145)), true},
      {Answer::Json(302, ""), false},
      {Answer::Json(500, std::string(65536, 'x')), false},
      {Answer::Json(500, std::string(65537, 'x')), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer.status) + " of " + std::to_string(c.answer.body.size()));
    makeClient();
    service.script("/x", {c.answer});
    Reply r = send("/x");
    // The response is present even when its body is refused, so a caller can still read the status
    // next to the error.
    ASSERT_TRUE(r.response) << errorOf(r);
    EXPECT_EQ(r.response->status, c.answer.status);
    EXPECT_EQ(r.error == cloud::ErrInvalidResponse(), c.invalid);
    if (!c.invalid) {
      EXPECT_EQ(r.response->body, c.answer.body);
    }
    // Being valid and counting as a success are separate: the 302 and the shorter 500 are valid
    // answers and still put the path in back-off.
    bool failure = c.invalid || c.answer.status >= 300;
    EXPECT_EQ(client->Status().State, failure ? "backoff" : "ready");
  }
}

TEST_F(Gate, CanceledRequestLeavesBackoffButPassedDeadlineCounts) {
  makeClient();
  service.always("/slow", Answer{.status = 200, .body = "{}", .delay = 2s});
  auto ctx = gated()->child();
  auto cancelSoon = [&]() -> asio::awaitable<Reply> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 50ms);
    // The handler holds its own copy of the context pointer and ignores the timer's result. It
    // fires after 50 ms, long before the 2 s answer.
    t.async_wait([ctx](auto) { ctx->cancel(); });
    cloud::Request r{ctx, "GET", service.origin() + "/slow"};
    co_return co_await cloud::Do(http, r);
  };
  Reply canceled = RunCoroutine(io, cancelSoon());
  EXPECT_TRUE(canceled.error && canceled.error->is(Error::Kind::Canceled)) << errorOf(canceled);
  EXPECT_EQ(client->Status(), (cloud::Status{"ready", ""}));

  // The same wait as above, but ended by a deadline. A caller giving up says nothing about the
  // connection, while a passed deadline is counted as a failure of the path.
  Reply late = send("/slow", gated()->withTimeout(50ms));
  EXPECT_TRUE(late.error && late.error->is(Error::Kind::DeadlineExceeded)) << errorOf(late);
  EXPECT_EQ(client->Status(), (cloud::Status{"backoff", "connection_unavailable"}));
  EXPECT_EQ(send("/slow").error, cloud::ErrRequestsPaused());
}

TEST_F(Gate, RequestsWithoutClientBypassTheGateAndCarryIdentification) {
  makeClient(0, config::Config{.CloudCode = "authorization_invalid"});
  // Root carries no client, so the request goes out although the client created above is paused.
  cloud::Request r{root, "GET", service.origin() + kStatus};
  r.headers.set("User-Agent", "curl/8");
  r.headers.set("Authorization", "Bearer tok");
  Reply reply = RunCoroutine(io, cloud::Do(http, r));
  ASSERT_TRUE(reply.ok()) << errorOf(reply);
  EXPECT_EQ(reply.response->status, 200);
  auto logged = service.requests(kStatus);
  ASSERT_EQ(logged.size(), 1u);
  // The caller's own User-Agent is replaced, not sent next to it.
  EXPECT_EQ(logged[0].header("User-Agent"), "KestrelBox/0.4.5");
  EXPECT_EQ(logged[0].header("X-Kestrelbox-Client"), "connector/0.4.5");
}

TEST(RetryAfter, Values) {
  // Noon on a fixed day, so the dates below differ from it by round amounts and need no clock.
  const WallTime now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 15) + 12h;  // a Sunday
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
  };
  // Results lie between 0 and 24 h: 100000 seconds is cut to 86400, and a date 48 h ahead gives 24
  // h. A number too long to parse counts as unreadable and gives 0, not the cap. A date may come
  // in each of the three HTTP forms, and one that does not exist, such as 31 February, gives 0.
  const Case cases[] = {
      {"0", 0s},
      {"-5", 0s},
      {"soon", 0s},
      {"", 0s},
      {"120", 120s},
      {"+7", 7s},
      {"100000", 86400s},
      {"99999999999999999999", 0s},
      {"Sun, 15 Mar 2026 12:10:00 GMT", 600s},
      {"Sunday, 15-Mar-26 12:10:00 GMT", 600s},
      {"Sun Mar 15 12:10:00 2026", 600s},
      {"Sun Mar  1 12:00:00 2026", 0s},  // in the past
      {"Sun, 15 Mar 2026 11:59:59 GMT", 0s},
      {"Sun, 15 Mar 2026 12:00:00 GMT", 0s},
      {"Tue, 17 Mar 2026 12:00:00 GMT", 24h},
      {"Sun, 15 Mar 2026 12:10:00 UTC", 0s},  // IMF-fixdate is GMT only
      {"Sun, 31 Feb 2026 12:10:00 GMT", 0s},
      {"Sun, 15 Mar 2026 12:10:00 GMT ", 0s},
      // Past the last date that fits in nanoseconds (found by fuzzing).
      {"Wed, 15 Nov 2202 00:13:20 GMT", 24h},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 24h},
      {"Fri Dec 31 23:59:59 9999", 24h},
      {"Mon Jan  1 00:00:00 0001", 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::RetryAfter(c.value, now), c.want) << '"' << c.value << '"';
  }
}

// The HTTPS client against the stand-in over TLS.
class Https : public ::testing::Test {
 protected:
  // OpenSSL's variable for the CA bundle is pointed at the service's own CA. The constructor body
  // runs after the members are built, so the file name is known although service is declared
  // further down.
  Https() { setenv("SSL_CERT_FILE", service.caFile().c_str(), 1); }
  ~Https() override {
    // The environment belongs to the whole process, so a value left here would change what later
    // tests trust. Some tests also set the directory variable.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  // Calls Send directly, without cloud::Do or the gate. Each call makes a new HttpClient, yet
  // ConnectionsAreKeptUntilThePeerEndsThem expects connections to be reused between calls, so idle
  // connections must not be tied to one client object.
  Result<cloud::Response> get(const std::string& url, Context::Ptr ctx = nullptr, cloud::HttpOptions o = {}) {
    cloud::Request r{ctx ? ctx : root, "GET", url};
    return RunCoroutine(io, cloud::HttpClient(o).Send(r));
  }
  std::string message(const Result<cloud::Response>& r) { return r ? "" : r.error().message(); }

  Service service;
  asio::io_context io;
  Context::Ptr root = Context::Background(io.get_executor());
};

TEST_F(Https, TrustedCertificateAndHeadersOnLoopbackNames) {
  // The answers are used up in order: the 503 goes to the request by address and the 200 to the
  // one by name.
  service.script("/h", {Answer{.status = 503, .body = "{}", .headers = {{"Retry-After", "42"}}},
                        Answer{.status = 200, .body = "{}"}});
  auto r = get(service.origin() + "/h?x=1");
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->headers.get("retry-after"), "42");
  EXPECT_EQ(service.requests("/h").at(0).target, "/h?x=1");
  auto byName = get("https://localhost:" + std::to_string(service.port()) + "/h");
  ASSERT_TRUE(byName) << message(byName);
  EXPECT_EQ(byName->status, 200);
}

TEST_F(Https, UntrustedOrMismatchedCertificateIsRefused) {
  Service other;  // its CA did not sign our service's certificate
  setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
  auto untrusted = get(service.origin() + kStatus);
  EXPECT_FALSE(untrusted);
  // This service's CA is trusted below, so the name is the one thing left that can make the
  // handshake fail.
  Service wrongName(ServiceOptions{.certNames = "DNS:service.example"});
  setenv("SSL_CERT_FILE", wrongName.caFile().c_str(), 1);
  auto mismatched = get(wrongName.origin() + kStatus);
  EXPECT_FALSE(mismatched);
  // An empty log shows that the refusal came before any request, with its headers, was sent.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(wrongName.requests().empty());
}

TEST_F(Https, TrustFromAHashedDirectoryIsAsStrict) {
  // The fixture has set the bundle file. It has to go, or the trust could come from there instead
  // of from the directory.
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", service.caDir().c_str(), 1);
  auto trusted = get(service.origin() + kStatus);
  ASSERT_TRUE(trusted) << message(trusted);
  // Lookup in a hashed directory goes by subject name, so the other CA is found but its key does
  // not match the signature. A check by name alone would pass here.
  Service other;  // a CA of the same name with another key
  setenv("SSL_CERT_DIR", other.caDir().c_str(), 1);
  EXPECT_FALSE(get(service.origin() + kStatus));
  Service wrongName(ServiceOptions{.certNames = "DNS:service.example"});
  setenv("SSL_CERT_DIR", wrongName.caDir().c_str(), 1);
  EXPECT_FALSE(get(wrongName.origin() + kStatus));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(wrongName.requests().empty());
}

// What is parsed into the trust store before any handshake: a hashed directory costs nothing up front.
TEST(Trust, OnlyABundleFileIsReadUpFront) {
  Service service;
  kb::testing::TempDir unhashed;
  // The same CA under a name that is not a hash, so a lookup by hash could not find it.
  std::ofstream(unhashed.path() + "/ca.pem") << std::ifstream(service.caFile()).rdbuf();
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string dir;
    bool readUpFront;
  } cases[] = {
      {"SSL_CERT_FILE is read whole", service.caFile(), service.caDir(), true},
      {"a hashed directory is read per lookup", std::nullopt, service.caDir(), false},
      {"a directory without hashed names falls back to the default bundle", std::nullopt, unhashed.path(), true},
  };
  for (const auto& c : cases) {
    if (c.file) {
      setenv("SSL_CERT_FILE", c.file->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");  // a machine may name the system bundle there
    }
    setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(cloud::UseTrustedCertificates(ctx.get()).ok()) << c.name;
    // The list still belongs to the store and must not be freed. Certificates from a hashed
    // directory are loaded when a handshake asks for them, so the list is empty at this point,
    // while a bundle is already in it.
    int objects = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get())));
    EXPECT_EQ(objects > 0, c.readUpFront) << c.name << ": " << objects << " certificates";
    // This test has no fixture to clean up after it, so it clears the variables itself.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
}

TEST_F(Https, HeaderThatWouldSplitTheRequestIsRefused) {
  // The NUL case gives its length explicitly, because a plain literal would end at the NUL and
  // test just the letter before it.
  struct Case {
    const char* name;
    std::string header, value, want;
  } cases[] = {
      {"CR LF in a value", "Authorization", "Bearer t\r\nX-Injected: 1", "invalid HTTP header value in Authorization"},
      {"LF in a value", "Authorization", "Bearer t\nX-Injected: 1", "invalid HTTP header value in Authorization"},
      {"CR in a value", "X-Id", "a\rb", "invalid HTTP header value in X-Id"},
      {"NUL in a value", "X-Id", std::string("a\0b", 3), "invalid HTTP header value in X-Id"},
      {"line break in a name", "X-Id\r\nX-Injected", "1", "invalid HTTP header name"},
      {"colon in a name", "X-Id: 2\r\nX", "1", "invalid HTTP header name"},
      {"empty name", "", "1", "invalid HTTP header name"},
      {"tab in a value is fine", "X-Id", "a\tb", ""},
  };
  for (const auto& c : cases) {
    std::size_t before = service.requests().size();
    cloud::Request r{root, "GET", service.origin() + "/h"};
    r.headers.set(c.header, c.value);
    auto res = RunCoroutine(io, cloud::HttpClient().Send(r));
    EXPECT_EQ(message(res), c.want) << c.name;
    // A refused header means nothing was sent at all, not even the request without that header.
    // The tab row checks that the rule does not reach too far.
    EXPECT_EQ(service.requests().size(), before + (c.want.empty() ? 1 : 0)) << c.name;
  }
}

TEST_F(Https, RedirectIsAPlainAnswer) {
  service.script("/old", {Answer{.status = 302, .headers = {{"Location", service.origin() + "/new"}}}});
  auto r = get(service.origin() + "/old");
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->status, 302);
  // One request in total, so the Location was handed back to the caller and not followed.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(Https, PlainHttpOnlyToLoopbackNames) {
  auto r = get("http://example.com/");  // refused before any lookup or connection
  EXPECT_EQ(message(r), "plain HTTP is only allowed to loopback hosts");
  Service plain(ServiceOptions{.tls = false});
  auto ok = get(plain.origin() + "/nowhere");
  ASSERT_TRUE(ok) << message(ok);
  // A 404 is an answer like any other; get fails when there is no response.
  EXPECT_EQ(ok->status, 404);
}

TEST_F(Https, DeadlineAndOverallTimeoutEndARequestMidway) {
  service.always("/slow", Answer{.status = 200, .body = "{}", .delay = 5s});
  auto start = std::chrono::steady_clock::now();
  auto late = get(service.origin() + "/slow", root->withTimeout(100ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Error::Kind::DeadlineExceeded)) << message(late);
  // The limit set in the options has its own message, unlike the context's deadline, so the two
  // causes can be told apart.
  auto timedOut = get(service.origin() + "/slow", nullptr, cloud::HttpOptions{.timeout = 100ms});
  EXPECT_EQ(message(timedOut), "http request timed out");
  // Each answer takes 5 s, so staying under 4 s for both requests shows that neither waited for
  // its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the requests did not wait for the answers";
}

TEST_F(Https, BodyLimitAndDroppedConnection) {
  service.script("/big", {Answer::Json(200, std::string(2000, 'x'))});
  service.script("/gone", {Answer::Dropped()});
  auto big = get(service.origin() + "/big", nullptr, cloud::HttpOptions{.maxBody = 1000});
  ASSERT_TRUE(big) << message(big);
  // A body over the limit keeps the status and headers and reports the problem in bodyError,
  // whereas the dropped connection below yields no response at all.
  ASSERT_TRUE(big->bodyError);
  EXPECT_EQ(big->bodyError->message(), "response body too large");
  EXPECT_FALSE(get(service.origin() + "/gone"));
}

TEST_F(Https, ConnectionsAreKeptUntilThePeerEndsThem) {
  service.script("/bye", {Answer{.status = 200, .body = "{}", .headers = {{"Connection", "close"}}}});
  for (const char* path : {"/a", "/b", "/bye", "/c"}) ASSERT_TRUE(get(service.origin() + path)) << path;
  service.closeConnections();         // the server's idle time-out
  std::this_thread::sleep_for(20ms);  // lets the close reach our idle socket
  ASSERT_TRUE(get(service.origin() + "/d"));
  // A new trust setting is a new connection, checked again.
  Service other;
  setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
  EXPECT_FALSE(get(service.origin() + "/e"));

  std::vector<int> connections;
  for (const auto& r : service.requests()) connections.push_back(r.connection);
  // The first three requests share connection 1. The answer to /bye closes it, so /c opens 2, and
  // after the server's close /d opens 3. The refused /e is missing because it failed in the
  // handshake.
  EXPECT_EQ(connections, (std::vector<int>{1, 1, 1, 2, 3}));
}

// TCP states of this process's sockets connected to port (the client side of the stand-in's connections).
std::multiset<std::string> clientSockets(unsigned short port) {
  static const std::map<std::string, std::string> names{
      {"01", "ESTABLISHED"}, {"08", "CLOSE_WAIT"}, {"09", "LAST_ACK"}, {"06", "TIME_WAIT"}};
  char wanted[8];
  // The kernel's table writes ports as four upper-case hex digits, so 8443 is looked for as :20FB.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::multiset<std::string> states;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // Compares the remote end alone. The service runs in this process too, and its accepted
      // sockets have the port on the local side, so they are left out.
      if (remote.size() < 5 || remote.substr(remote.size() - 5) != wanted) continue;
      auto name = names.find(state);
      // An unlisted state is kept as its raw code, so it still shows up in a failed comparison
      // instead of vanishing.
      states.insert(name == names.end() ? state : name->second);
    }
  }
  return states;
}

TEST_F(Https, IdleConnectionClosedByThePeerIsDroppedWithoutAnotherRequest) {
  ASSERT_TRUE(get(service.origin() + "/a"));
  EXPECT_EQ(clientSockets(service.port()), std::multiset<std::string>{"ESTABLISHED"});
  service.closeConnections();
  // The loop keeps running (as the connector's always does) but sends nothing.
  asio::steady_timer busy(io, 10s);
  // Gives the loop pending work. Without any, run_for would return at once and the wait below
  // would spin instead of letting time pass.
  busy.async_wait([](auto) {});
  io.restart();
  const auto start = std::chrono::steady_clock::now();
  while (!clientSockets(service.port()).empty() && std::chrono::steady_clock::now() - start < 5s) io.run_for(5ms);
  // An empty set also rules out CLOSE_WAIT, the state a socket stays in when the peer has closed
  // and our side has not.
  EXPECT_EQ(clientSockets(service.port()), std::multiset<std::string>{});
  busy.cancel();
  // The next request opens a new connection.
  ASSERT_TRUE(get(service.origin() + "/b"));
  std::vector<int> connections;
  for (const auto& r : service.requests()) connections.push_back(r.connection);
  EXPECT_EQ(connections, (std::vector<int>{1, 2}));
}

TEST(Url, Parse) {
  // The scheme is lowered and the brackets around the IPv6 address are dropped from the host. The
  // path leaves out the query, while the target keeps it for the request line.
  auto u = cloud::ParseUrl("HTTPS://[::1]:8443/api/x?y=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/api/x");
  EXPECT_EQ(u->target, "/api/x?y=1");
  for (const char* bad :
       {"", "ftp://h/", "https://", "https://u@h/", "https://h/#f", "https://h:99999/", "https://h x/"}) {
    EXPECT_FALSE(cloud::ParseUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace kb
