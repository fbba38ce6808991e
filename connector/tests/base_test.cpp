/*
 * Exercises the base layer: the context tree, shared byte buffers, coroutine helpers, log format,
 * manual clock and random source. The asynchronous cases build an io_context, root a context on
 * its executor where they need one, and hand a coroutine to RunCoroutine, which brings the result
 * back to the plain test body. Because contexts, timers and posted handlers share that one loop, a
 * test can arrange which event comes first. Tests that run several coroutines in turn restart the
 * loop between them.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>

#include "coro.h"
#include "base/async.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/shared_bytes.h"

namespace kb {
namespace {

using namespace std::chrono_literals;

using testing::RunCoroutine;

TEST(Context, CancelEndsChildrenButNotParent) {
  asio::io_context io;
  auto root = Context::Background(io.get_executor());
  auto a = root->child();
  auto b = a->child();
  auto sibling = root->child();
  a->cancel();
  EXPECT_TRUE(a->done());
  EXPECT_TRUE(b->done());
  EXPECT_EQ(b->err()->kind(), Error::Kind::Canceled);
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  // A child of an ended context starts ended.
  EXPECT_TRUE(a->child()->done());
  int called = 0;
  // The context has already ended, so the callback has to run inside onDone itself: nothing runs
  // the io_context here that could deliver it later.
  a->onDone([&] { ++called; });
  EXPECT_EQ(called, 1);
}

TEST(Context, DeadlinePassesAsDeadlineExceeded) {
  asio::io_context io;
  auto root = Context::Background(io.get_executor());
  auto limited = root->withTimeout(5ms);
  auto inner = limited->child();
  auto later = limited->withTimeout(1h);  // cannot outlive the parent's deadline
  EXPECT_EQ(later->deadline(), limited->deadline());
  // inner has no timeout of its own, so the 10 s sleep can end early only through the 5 ms
  // deadline it inherits from limited.
  Status st = RunCoroutine(io, [](Context::Ptr c) -> asio::awaitable<Status> {
    co_return co_await Sleep(c, 10s);
  }(inner));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(later->done());
  EXPECT_FALSE(root->done());
}

TEST(Context, CarriesValuesToDescendants) {
  asio::io_context io;
  // Keys are told apart by address: both variables hold 0, so only their distinct locations
  // separate the two values.
  static const char first = 0, second = 0;
  auto root = Context::Background(io.get_executor());
  EXPECT_EQ(root->value(&first), nullptr);
  auto one = std::make_shared<int>(1), two = std::make_shared<int>(2), other = std::make_shared<int>(3);
  auto withOne = root->withValue(&first, one);
  // The child() calls put levels without a value of their own in between, so a lookup has to climb
  // past them to find either value.
  auto both = withOne->child()->withValue(&second, two)->child();
  EXPECT_EQ(both->value(&first), one);
  EXPECT_EQ(both->value(&second), two);
  EXPECT_EQ(withOne->value(&second), nullptr);
  // The nearest one wins; the parent keeps its own.
  EXPECT_EQ(both->withValue(&first, other)->child()->value(&first), other);
  EXPECT_EQ(withOne->child()->value(&first), one);
  EXPECT_EQ(root->child()->value(&first), nullptr);
}

TEST(SharedBytes, CopiesShareTheBytesAndTheDigestTakenOnArrival) {
  const SharedBytes none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.digest(), crypto::SHA256(""));
  const std::string cover(70000, '\xd8');
  const SharedBytes a(cover);
  EXPECT_EQ(a.digest(), crypto::SHA256(cover));
  const SharedBytes copy = a;
  // Addresses are compared, not contents: a copy has to refer to the same string and digest, so it
  // neither duplicates the 70000 bytes nor hashes them again.
  EXPECT_EQ(&copy.str(), &a.str());
  EXPECT_EQ(&copy.digest(), &a.digest());
  EXPECT_EQ(copy, a);
  EXPECT_EQ(SharedBytes(std::string(cover)), a);  // equal bytes held apart
  std::string changed = cover;
  // Index 69999 is the last of the 70000 bytes, so the two buffers differ only at their very end.
  changed[69999] = 'x';
  EXPECT_NE(SharedBytes(changed), a);
  EXPECT_NE(SharedBytes(cover.substr(1)), a);
  EXPECT_NE(none, a);
  EXPECT_EQ(a, cover);
}

TEST(Async, WithContextReturnsCancellationAndStopsTheOperation) {
  asio::io_context io;
  auto ctx = Context::Background(io.get_executor());
  bool finished = false;
  asio::steady_timer cancelSoon(io, 1ms);
  cancelSoon.async_wait([ctx](auto) { ctx->cancel(); });
  // The operation would take 10 s and the cancel comes after 1 ms, so finished stays false only if
  // the pending wait is really broken off.
  auto r = RunCoroutine(io, WithContext<int>(ctx, [](bool& finished) -> asio::awaitable<Result<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    co_await t.async_wait(asio::use_awaitable);  // throws when cancelled
    finished = true;
    co_return 1;
  }(finished)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_FALSE(finished);
}

TEST(Async, WithTimeoutKeepsTheOperationsOwnFailure) {
  asio::io_context io;
  // The last argument of WithTimeout is the error returned on expiry. An operation that fails in
  // time keeps its own error, so the message shows which of the two happened.
  auto fails = RunCoroutine(io, WithTimeout<int>(1s, []() -> asio::awaitable<Result<int>> {
    co_return Error("connection refused");
  }(), Error("timeout")));
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().message(), "connection refused");

  // An io_context whose run ended for lack of work stays stopped until restart clears that state.
  io.restart();
  auto slow = RunCoroutine(io, WithTimeout<int>(1ms, []() -> asio::awaitable<Result<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
  }(), Error("timeout")));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "timeout");

  io.restart();
  auto quick = RunCoroutine(io, WithTimeout<int>(1s, []() -> asio::awaitable<Result<int>> { co_return 7; }(), Error("t")));
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 7);
}

TEST(Async, LatestKeepsOnlyTheNewestValue) {
  asio::io_context io;
  Latest<int> q;
  EXPECT_FALSE(q.take());
  q.put(1);
  q.put(2);
  // The second put replaced the 1 that nobody had taken, and this take empties the slot, so the
  // next one finds nothing.
  EXPECT_EQ(q.take(), 2);
  EXPECT_FALSE(q.take());
}

TEST(Async, WaitFirstReportsWhatHappenedFirst) {
  asio::io_context io;
  auto ctx = Context::Background(io.get_executor());
  Latest<int> q;

  EXPECT_EQ(RunCoroutine(io, WaitFirst(ctx, q, 1ms)), Wake::Tick);

  io.restart();
  asio::post(io, [&] { q.put(5); });
  // With std::nullopt there is no tick, so only a value or the end of the context can finish the
  // wait. The result says just that a value is there; take still has to fetch it.
  EXPECT_EQ(RunCoroutine(io, WaitFirst(ctx, q, std::nullopt)), Wake::Value);
  EXPECT_EQ(q.take(), 5);

  io.restart();
  q.put(6);  // already waiting: wins at once
  EXPECT_EQ(RunCoroutine(io, WaitFirst(ctx, q, 1h)), Wake::Value);
  // Without removing the 6 here, the next wait would report Value because of q and prove nothing
  // about the other queue.
  q.take();

  io.restart();
  Latest<std::string> other;  // either of two queues wakes the wait
  asio::post(io, [&] { other.put("x"); });
  EXPECT_EQ(RunCoroutine(io, WaitFirst(ctx, q, other, 1h)), Wake::Value);
  EXPECT_EQ(other.take(), "x");

  io.restart();
  asio::post(io, [&] { ctx->cancel(); });
  EXPECT_EQ(RunCoroutine(io, WaitFirst(ctx, q, other, 1h)), Wake::Done);
  io.restart();
  // The context stays ended, so a later wait reports Done even without a tick to end it.
  EXPECT_EQ(RunCoroutine(io, WaitFirst(ctx, q, std::nullopt)), Wake::Done);
}

TEST(Log, LinesStartWithLocalDateAndTime) {
  std::vector<std::string> lines;
  auto old = SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Log("invalid config JSON");
  // The old sink goes back before the assertions, since a failed ASSERT returns at once and would
  // leave a sink that refers to the dead local vector.
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} invalid config JSON\n)")))
      << lines[0];
  // LogPrefix formats local time, so the zone is pinned and tzset makes the C library read it
  // before a fixed timestamp is compared with fixed text.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogPrefix(1700000000), "2023/11/14 22:13:20 ");
}

TEST(Clock, ManualClockMovesBothClocks) {
  ManualClock clock;
  auto w = clock.now();
  auto m = clock.monotonic();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - w, 1500ms);
  EXPECT_EQ(clock.monotonic() - m, 1500ms);
}

TEST(Random, FloatIsInUnitIntervalAndFailuresPassThrough) {
  RandomSource ones = [](std::span<std::uint8_t> b) {
    // All bits set gives the largest possible draw, the one where rounding could reach 1.0 and
    // leave the half-open interval.
    std::fill(b.begin(), b.end(), 0xff);
    return Status{};
  };
  auto hi = RandomFloat(ones);
  ASSERT_TRUE(hi);
  EXPECT_LT(*hi, 1.0);
  EXPECT_GT(*hi, 0.999);
  RandomSource broken = [](std::span<std::uint8_t>) -> Status { return Error("random source failed"); };
  EXPECT_FALSE(RandomFloat(broken));
  std::uint8_t buf[64] = {};
  ASSERT_TRUE(SecureRandom(buf));
  // Sixty-four random bytes are all zero with a chance of 1 in 2^512, so that result would mean
  // the buffer was not filled.
  EXPECT_NE(std::count(std::begin(buf), std::end(buf), 0), 64);
}

}  // namespace
}  // namespace kb
