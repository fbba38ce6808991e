/*
 * Sleep races the timer against ctx through WithContext; the bool only fills the Result's value
 * slot.
 */
#include "base/async.h"

namespace kb {

asio::awaitable<Status> Sleep(Context::Ptr ctx, Duration d) {
  auto r = co_await WithContext<bool>(ctx, [](Duration d) -> asio::awaitable<Result<bool>> {
    co_await detail::sleepFor(d);
    co_return true;
  }(d));
  if (!r) co_return r.error();
  co_return Status{};
}

}  // namespace kb
