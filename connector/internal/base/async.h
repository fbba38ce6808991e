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
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kb {

using Duration = std::chrono::steady_clock::duration;

// A queue of capacity one that keeps the newest value: put never blocks and replaces a
// waiting value. One reader, which waits for a value with WaitFirst.
template <class T>
class Latest {
 public:
  void put(T value) {
    value_ = std::move(value);
    if (auto waker = waker_.lock()) waker->cancel();
  }
  std::optional<T> take() {
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }
  bool ready() const { return value_.has_value(); }

  // The timer a waiting reader sleeps on; the next put cancels it.
  void wakeOnPut(std::weak_ptr<asio::steady_timer> waker) { waker_ = std::move(waker); }

 private:
  std::optional<T> value_;
  std::weak_ptr<asio::steady_timer> waker_;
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

namespace detail {
// One timer to sleep on: the queues' puts and the end of ctx cancel it. Cheaper than racing a task
// per event, which each wait would start and cancel again, dozens of times a second under load.
template <class... Queues>
asio::awaitable<Wake> waitFirst(Context::Ptr ctx, std::optional<Duration> tick, Queues&... queues) {
  if (ctx->done()) co_return Wake::Done;
  if ((queues.ready() || ...)) co_return Wake::Value;
  auto waker = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  if (tick) {
    waker->expires_after(*tick);
  } else {
    waker->expires_at(asio::steady_timer::time_point::max());
  }
  (queues.wakeOnPut(waker), ...);
  auto id = ctx->onDone([weak = std::weak_ptr<asio::steady_timer>(waker)] {
    if (auto w = weak.lock()) w->cancel();
  });
  boost::system::error_code ec;
  co_await waker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ctx->removeOnDone(id);
  if (ctx->done()) co_return Wake::Done;
  if ((queues.ready() || ...)) co_return Wake::Value;
  // Cancelled without a value: the awaiting operation itself was cancelled.
  co_return ec ? Wake::Done : Wake::Tick;
}
}  // namespace detail

// Waits for the first of: a value in the queue, the tick (when given), the end of ctx.
// A value already waiting wins at once; an ended context wins over everything.
template <class T>
asio::awaitable<Wake> WaitFirst(Context::Ptr ctx, Latest<T>& queue, std::optional<Duration> tick) {
  return detail::waitFirst(std::move(ctx), tick, queue);
}

// The same with two queues: Value when either holds a value (the caller looks at both).
template <class A, class B>
asio::awaitable<Wake> WaitFirst(Context::Ptr ctx, Latest<A>& a, Latest<B>& b, std::optional<Duration> tick) {
  return detail::waitFirst(std::move(ctx), tick, a, b);
}

}  // namespace kb
