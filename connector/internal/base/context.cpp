/*
 * Implements the tree of cancellation scopes. Every ending, whether by cancel, deadline or parent,
 * goes through finish, which records the error once, wakes waiters and passes the error down to
 * the children. A child owns its parent, while the parent holds only weak pointers, so there is no
 * ownership cycle.
 */
#include "base/context.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kb {

Context::Context(asio::any_io_executor executor)
    : executor_(executor), doneTimer_(executor, asio::steady_timer::time_point::max()) {}

Context::~Context() = default;

Context::Ptr Context::Background(asio::any_io_executor executor) { return Ptr(new Context(executor)); }

Context::Ptr Context::makeChild() {
  Ptr c(new Context(executor_));
  c->parent_ = shared_from_this();
  c->deadline_ = deadline_;
  // Dead children are swept out here, so a long-lived parent does not pile up expired entries.
  std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
  children_.push_back(c);
  // A child of an ended context must end at once, because the parent's finish will not run again.
  if (err_) c->finish(*err_);
  return c;
}

Context::Ptr Context::child() { return makeChild(); }

Context::Ptr Context::withDeadline(Deadline deadline) {
  Ptr c = makeChild();
  // An inherited deadline that is no later needs no timer of its own: the parent's ending reaches
  // this child.
  if (c->done() || (c->deadline_ && *c->deadline_ <= deadline)) return c;
  c->deadline_ = deadline;
  if (deadline <= std::chrono::steady_clock::now()) {
    c->finish(Error::DeadlineExceeded());
    return c;
  }
  c->deadlineTimer_ = std::make_unique<asio::steady_timer>(executor_, deadline);
  // A strong pointer in the handler would keep the context alive until its deadline.
  std::weak_ptr<Context> weak = c;
  c->deadlineTimer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->finish(Error::DeadlineExceeded());
  });
  return c;
}

Context::Ptr Context::withTimeout(std::chrono::steady_clock::duration timeout) {
  return withDeadline(std::chrono::steady_clock::now() + timeout);
}

Context::Ptr Context::withValue(const void* key, std::shared_ptr<void> value) {
  Ptr c = makeChild();
  c->valueKey_ = key;
  c->value_ = std::move(value);
  return c;
}

std::shared_ptr<void> Context::value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->valueKey_ == key) return c->value_;
  }
  return nullptr;
}

void Context::cancel() { finish(Error::Canceled()); }

void Context::finish(Error why) {
  if (err_) return;
  // Set before anything is woken or called, so a nested cancel returns at the top and callbacks
  // already see done().
  err_ = std::move(why);
  doneTimer_.cancel();
  if (deadlineTimer_) deadlineTimer_->cancel();
  // Moved out first, because a callback may call removeOnDone and change callbacks_ during the
  // loop.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  auto children = std::move(children_);
  children_.clear();
  for (auto& w : children) {
    if (auto c = w.lock()) c->finish(*err_);
  }
  for (auto& [id, f] : callbacks) f();
}

asio::awaitable<void> Context::wait() {
  if (err_) co_return;
  auto keep = shared_from_this();
  boost::system::error_code ec;
  // The timer never expires by itself; finish cancels it, and the resulting error code is
  // swallowed.
  co_await doneTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Context::CallbackId Context::onDone(std::function<void()> f) {
  if (err_) {
    f();
    // Real ids start at 1, so passing 0 to removeOnDone removes nothing.
    return 0;
  }
  CallbackId id = nextCallback_++;
  callbacks_.emplace_back(id, std::move(f));
  return id;
}

void Context::removeOnDone(CallbackId id) {
  std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
}

}  // namespace kb
