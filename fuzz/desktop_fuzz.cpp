// libFuzzer entry for the desktop protocol: every line of the input is read as an envelope and
// handed to a fresh engine's request switch, so each request's strict payload reader sees it.
// The engine's loops and discovery are replaced, and its sealed config is paired to an origin
// on 127.0.0.1 that refuses connections (run.sh also runs it without a network), so nothing
// reaches another host. Every reply must encode.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "config/store.h"
#include "desktop/engine.h"
#include "desktop/protocol.h"
#include "fuzz_dir.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kKey(32, '\x11');
// kKey as hex digits: each of its 32 bytes is 0x11, written "11", so 64 characters. Both must
// change together, or the engine is initialized with a key that doesn't open the store sealed
// below.
const std::string kKeyHex(64, '1');
constexpr std::size_t kMaxRequests = 8;

void check(bool ok) {
  if (!ok) std::abort();
}

// The counter carries on across calls and wraps from 255 to 0, so successive draws differ although
// nothing is random.
kb::Status counting(std::span<std::uint8_t> out) {
  static std::uint8_t next = 0;
  for (auto& b : out) b = next++;
  return {};
}

kb::desktop::Options options() {
  kb::desktop::Options o;
  o.random = counting;
  o.discover = [](kb::Context::Ptr, std::string) -> asio::awaitable<kb::Result<std::string>> {
    co_return kb::Error("nothing answered");
  };
  // The three loops wait on their context instead of returning, so each stays running until it is
  // cancelled.
  o.upload = [](kb::Context::Ptr ctx, std::shared_ptr<kb::config::Store>,
                std::shared_ptr<kb::desktop::ZoneQueue>) -> asio::awaitable<void> { co_await ctx->wait(); };
  o.roon = [](kb::Context::Ptr ctx, std::shared_ptr<kb::config::Store>, kb::roon::Publisher) -> asio::awaitable<void> {
    co_await ctx->wait();
  };
  o.scrobble = [](kb::Context::Ptr ctx, std::shared_ptr<kb::scrobbling::Tracker>) -> asio::awaitable<void> {
    co_await ctx->wait();
  };
  o.hostName = [] { return std::string("fuzz"); };
  o.stopLimit = 2s;
  o.defaultOrigin = "https://127.0.0.1:9";
  return o;
}

// Holds engine and input by reference and view, so both must outlive the coroutine. Lines that
// don't parse are skipped without counting toward kMaxRequests.
asio::awaitable<void> serve(kb::desktop::Engine& engine, kb::Context::Ptr ctx, std::string_view input) {
  bool first = true;
  std::size_t served = 0;
  while (!input.empty() && served < kMaxRequests) {
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    // Without a newline the rest is the last line: "a\nb" gives "a", then "b", and then input is
    // empty.
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    auto m = kb::desktop::ParseLine(line);
    if (!m) {
      check(m.error().message() == kb::desktop::kInvalidMessage);
      continue;
    }
    // Initialize first unless the input does so itself, so that later requests meet an initialized
    // engine. This extra request isn't counted in served.
    if (first && m->Type != "initialize") {
      kb::desktop::Message init{1, "init", "initialize", *kb::json::Parse("{\"storageKey\":\"" + kKeyHex + "\"}")};
      auto r = co_await engine.dispatch(ctx, init);
      check(r.OK);
    }
    first = false;
    ++served;
    auto r = co_await engine.dispatch(ctx, *m);
    // Exactly one holds: the reply is OK, or it carries an error code.
    check(r.OK != !r.Code.empty());
    check(kb::json::Encode(r).ok());
  }
  auto stopped = co_await engine.stop();
  check(stopped.ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The store is written and released in its own scope before the engine opens the same directory.
  kb::fuzz::ClearScratch();
  {
    auto store = kb::config::OpenEncrypted(kb::fuzz::ScratchDir(), kKey);
    check(store.ok());
    check((*store)->Update([](kb::config::Config& c) {
      c.BridgeOrigin = "https://127.0.0.1:9";
      c.ConnectorID = "connector";
      c.Token = "token";
      c.Host = "127.0.0.1:9";
    }).ok());
  }
  asio::io_context io;
  {
    kb::desktop::Engine engine(kb::fuzz::ScratchDir(), sink, io.get_executor(), options());
    auto ctx = kb::Context::Background(io.get_executor());
    // An exception in serve is rethrown from the handler and leaves through io.run() instead of
    // being lost.
    asio::co_spawn(io, serve(engine, ctx, input), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    ctx->cancel();
  }
  // run() leaves the context stopped once it is out of work, so restart() is needed before
  // handlers queued by the cancel and the engine's destructor can run.
  io.restart();
  io.run();
  return 0;
}
