// The word `pair`: read a one-use pairing code at the terminal and claim the connector.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/async.h"
#include "base/utf8.h"
#include "base/system.h"
#include "bridge/post.h"

namespace kb::bridge {

namespace {

constexpr std::size_t kLineBuffer = 256;
constexpr std::size_t kMinCode = 6;
constexpr std::size_t kMaxCode = 64;
constexpr std::size_t kMaxName = 100;

const Error& unreadable() {
  static const Error e("could not read pairing code");
  return e;
}

// One line, line feed included, that fits in the buffer; anything else is unreadable.
Result<std::string> readLine(int fd) {
  char buf[kLineBuffer];
  std::size_t n = 0;
  while (n < kLineBuffer) {
    ssize_t got = ::read(fd, buf + n, kLineBuffer - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return unreadable();
    for (std::size_t i = n; i < n + static_cast<std::size_t>(got); ++i) {
      if (buf[i] == '\n') return std::string(buf, i + 1);
    }
    n += static_cast<std::size_t>(got);
  }
  return unreadable();
}

// The blocking read runs on its own thread and hands the line back to the event loop. The
// thread only holds a weak reference to the waiter, so loop objects are never destroyed on it.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  bool ready = false;
  Result<std::string> line = unreadable();
  asio::steady_timer signal;
};

struct Handoff {
  std::mutex mu;
  bool abandoned = false;  // the waiting side has gone; do not post
};

asio::awaitable<Result<std::string>> waitLine(std::shared_ptr<Waiter> w) {
  boost::system::error_code ec;
  co_await w->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The timer never expires: a wake without a line means the wait itself was cancelled.
  if (!w->ready) co_return Error::Canceled();
  co_return std::move(w->line);
}

asio::awaitable<Result<std::string>> readLineAsync(Context::Ptr ctx, int fd) {
  auto waiter = std::make_shared<Waiter>(ctx->executor());
  auto handoff = std::make_shared<Handoff>();
  std::thread([handoff, weak = std::weak_ptr<Waiter>(waiter), fd, ex = ctx->executor()] {
    Result<std::string> line = readLine(fd);
    std::lock_guard lock(handoff->mu);
    if (handoff->abandoned) return;
    asio::post(ex, [weak, line = std::move(line)]() mutable {
      auto w = weak.lock();
      if (!w) return;
      w->line = std::move(line);
      w->ready = true;
      w->signal.cancel();
    });
  }).detach();
  auto line = co_await WithContext<std::string>(ctx, waitLine(waiter));
  std::lock_guard lock(handoff->mu);
  handoff->abandoned = true;
  co_return line;
}


std::string hostName() {
  std::string name = HostName();
  if (name.size() > kMaxName) name.resize(kMaxName);
  return name;
}

void print(std::FILE* out, const char* text) {
  std::fputs(text, out);
  std::fflush(out);
}

}  // namespace

asio::awaitable<Status> PairCommand(Context::Ptr ctx, config::Store& store, int inFd, std::FILE* out) {
  if (!store.Get().Token.empty()) {
    co_return Error("connector is already claimed; use a new config directory to claim a different connector");
  }
  print(out, "One-use pairing code: ");
  auto line = co_await readLineAsync(ctx, inFd);
  if (!line) co_return line.error();
  // Unicode white space, so a pasted code loses no-break spaces too.
  std::string_view code = utf8::TrimSpace(*line);
  if (code.size() < kMinCode || code.size() > kMaxCode) co_return Error("invalid pairing code");
  if (auto st = co_await Claim(ctx, store, std::string(code), hostName()); !st) co_return st;
  print(out, "Connector claimed. Start serve and enable Kestrelbox in Roon Settings > Extensions.\n");
  co_return Status{};
}

}  // namespace kb::bridge
