// Hand-overs and waiting helpers for tasks on the one io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kb {

using Duration = std::chrono::steady_clock::duration;

// A queue of capacity one that keeps the newest value: put never blocks and replaces a
// waiting value. One reader.
template <class T>
class Latest {
 public:
  explicit Latest(asio::any_io_executor executor) : signal_(executor, asio::steady_timer::time_point::max()) {}

  void put(T value) {
    value_ = std::move(value);
    signal_.cancel();
  }
  std::optional<T> take() {
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }
  bool ready() const { return value_.has_value(); }

  // Completes when a value is waiting (or when the awaiting operation is cancelled).
  asio::awaitable<void> wait() {
    if (value_) co_return;
    signal_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  std::optional<T> value_;
  asio::steady_timer signal_;
};

// A one-shot signal: set() once, any number of waits complete.
class Event {
 public:
  explicit Event(asio::any_io_executor executor) : signal_(executor, asio::steady_timer::time_point::max()) {}
  void set() {
    set_ = true;
    signal_.cancel();
  }
  bool isSet() const { return set_; }
  asio::awaitable<void> wait() {
    while (!set_) {
      boost::system::error_code ec;
      co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  bool set_ = false;
  asio::steady_timer signal_;
};

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
inline asio::awaitable<void> sleepFor(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}
inline Error endedError(const Context& ctx) { return ctx.err() ? *ctx.err() : Error::Canceled(); }
}  // namespace detail

// Runs op until it completes or ctx ends; in the latter case op is cancelled and the
// context's error ("context canceled" / "context deadline exceeded") is returned.
template <class T>
asio::awaitable<Result<T>> WithContext(Context::Ptr ctx, asio::awaitable<Result<T>> op) {
  if (ctx->done()) co_return *ctx->err();
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, detail::wrap(std::move(op)), asio::deferred),
                                                       asio::co_spawn(ex, ctx->wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return std::move(*r1);
  }
  co_return detail::endedError(*ctx);
}

// Runs op with a time limit; when the limit passes first, op is cancelled and onTimeout
// returned. Failures of op are reported as they are, never as a time-out.
template <class T>
asio::awaitable<Result<T>> WithTimeout(Duration limit, asio::awaitable<Result<T>> op, Error onTimeout) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, detail::wrap(std::move(op)), asio::deferred),
                                                       asio::co_spawn(ex, detail::sleepFor(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return std::move(*r1);
  }
  co_return onTimeout;
}

// Sleeps unless ctx ends first; returns the context's error then.
asio::awaitable<Status> Sleep(Context::Ptr ctx, Duration d);

// What ended a WaitFirst.
enum class Wake { Value, Tick, Done };

// Waits for the first of: a value in the queue, the tick (when given), the end of ctx.
// A value already waiting wins at once; an ended context wins over everything.
template <class T>
asio::awaitable<Wake> WaitFirst(Context::Ptr ctx, Latest<T>& queue, std::optional<Duration> tick) {
  if (ctx->done()) co_return Wake::Done;
  if (queue.ready()) co_return Wake::Value;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2, e3] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, queue.wait(), asio::deferred), asio::co_spawn(ex, ctx->wait(), asio::deferred),
          asio::co_spawn(ex, detail::sleepFor(tick.value_or(Duration::max() / 2)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (ctx->done()) co_return Wake::Done;
  if (queue.ready()) co_return Wake::Value;
  co_return order[0] == 2 ? Wake::Tick : Wake::Done;
}

// The same with two queues: Value when either holds a value (the caller looks at both).
template <class A, class B>
asio::awaitable<Wake> WaitFirst(Context::Ptr ctx, Latest<A>& a, Latest<B>& b, std::optional<Duration> tick) {
  if (ctx->done()) co_return Wake::Done;
  if (a.ready() || b.ready()) co_return Wake::Value;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2, e3, e4] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, a.wait(), asio::deferred), asio::co_spawn(ex, b.wait(), asio::deferred),
          asio::co_spawn(ex, ctx->wait(), asio::deferred),
          asio::co_spawn(ex, detail::sleepFor(tick.value_or(Duration::max() / 2)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (ctx->done()) co_return Wake::Done;
  if (a.ready() || b.ready()) co_return Wake::Value;
  co_return order[0] == 3 ? Wake::Tick : Wake::Done;
}

}  // namespace kb
