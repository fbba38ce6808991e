// The engine's real pieces, taken wherever the caller left a seam empty.
#include "base/system.h"
#include "bridge/upload.h"
#include "desktop/engine.h"
#include "roon/discovery.h"
#include "roon/session.h"

namespace kb::desktop {

namespace {

// Takes its arguments by value so that the coroutine frame owns them; the reference made from
// zones stays valid until bridge::Run ends.
asio::awaitable<void> uploadLoop(Context::Ptr ctx, std::shared_ptr<config::Store> store,
                                 std::shared_ptr<ZoneQueue> zones) {
  co_await bridge::Run(ctx, store, *zones);
}

asio::awaitable<void> roonLoop(Context::Ptr ctx, std::shared_ptr<config::Store> store, roon::Publisher publish) {
  co_await roon::Run(ctx, store, std::move(publish));
}

asio::awaitable<void> scrobbleLoop(Context::Ptr ctx, std::shared_ptr<scrobbling::Tracker> tracker) {
  co_await tracker->Run(ctx);
}

}  // namespace

// Replaces only the seams that are empty, so a caller can override one piece and keep the rest.
// Afterwards start(), mainTask and the request handlers call these functions without testing them
// first.
Engine::Engine(std::string dir, int out, asio::any_io_executor executor, Options options)
    : dir_(std::move(dir)), out_(out), executor_(executor), options_(std::move(options)) {
  if (!options_.clock) options_.clock = &SystemClock();
  if (!options_.random) options_.random = SecureRandom;
  if (!options_.discover) options_.discover = roon::Discover;
  if (!options_.upload) options_.upload = uploadLoop;
  if (!options_.roon) options_.roon = roonLoop;
  if (!options_.scrobble) options_.scrobble = scrobbleLoop;
  if (!options_.hostName) options_.hostName = HostName;
  // initialize() stores this origin when the config has none; a non-empty value from the caller is
  // kept.
  if (options_.defaultOrigin.empty()) options_.defaultOrigin = std::string(DefaultBridgeOrigin());
}

}  // namespace kb::desktop
