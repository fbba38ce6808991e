// Cancellation contexts: a tree of scopes that end by cancel(), by a deadline, or with their
// parent. Everything runs on one io_context thread; a Context is not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"

namespace kb {

namespace asio = boost::asio;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using Deadline = std::chrono::steady_clock::time_point;

  // A root context that ends only by cancel().
  static Ptr Background(asio::any_io_executor executor);

  // A child that ends with this context or by its own cancel().
  Ptr child();
  // A child that also ends at the deadline (or the parent's, if earlier).
  Ptr withDeadline(Deadline deadline);
  Ptr withTimeout(std::chrono::steady_clock::duration timeout);
  // A child carrying value under key, the address of an object that the package owning the value
  // keeps for the purpose; that package gives the value its type.
  Ptr withValue(const void* key, std::shared_ptr<void> value);

  // Ends the context and its children with "context canceled". Idempotent.
  void cancel();

  bool done() const { return err_.has_value(); }
  // Why it ended, or nothing while it runs.
  const std::optional<Error>& err() const { return err_; }
  std::optional<Deadline> deadline() const { return deadline_; }
  // The value of the nearest context that carries key; nullptr when none does.
  std::shared_ptr<void> value(const void* key) const;
  asio::any_io_executor executor() const { return executor_; }

  // Completes when the context ends. If the awaiting operation is itself cancelled it returns early,
  // so check done() afterwards.
  asio::awaitable<void> wait();

  // Calls f once when the context ends (at once if it has already). The returned handle removes it.
  using CallbackId = std::size_t;
  CallbackId onDone(std::function<void()> f);
  void removeOnDone(CallbackId id);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  explicit Context(asio::any_io_executor executor);
  Ptr makeChild();
  void finish(Error why);

  asio::any_io_executor executor_;
  Ptr parent_;
  std::vector<std::weak_ptr<Context>> children_;
  std::optional<Error> err_;
  std::optional<Deadline> deadline_;
  std::unique_ptr<asio::steady_timer> deadlineTimer_;
  asio::steady_timer doneTimer_;
  const void* valueKey_ = nullptr;
  std::shared_ptr<void> value_;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  CallbackId nextCallback_ = 1;
};

}  // namespace kb
