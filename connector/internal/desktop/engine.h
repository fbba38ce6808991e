// The desktop engine: the opened config store, the loops of the current start, and the
// request switch that the companion drives over the line protocol.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "config/store.h"
#include "desktop/merge.h"
#include "desktop/protocol.h"
#include "desktop/relay.h"
#include "roon/session.h"
#include "scrobbling/tracker.h"

namespace kb::desktop {

inline constexpr std::chrono::seconds kStopLimit{5};
inline constexpr std::chrono::seconds kDiscoverBudget{5};
inline constexpr std::size_t kNativeGenerationLength = 26;
inline constexpr std::size_t kMaxPairingCode = 64;
inline constexpr std::size_t kMinPairingCode = 6;
inline constexpr std::size_t kMaxHostName = 100;

// The pieces a start runs and the seams of the engine; empty functions take the real ones.
struct Options {
  using Discover = std::function<asio::awaitable<kb::Result<std::string>>(Context::Ptr, std::string coreID)>;
  using UploadLoop =
      std::function<asio::awaitable<void>(Context::Ptr, std::shared_ptr<config::Store>, std::shared_ptr<ZoneQueue>)>;
  using RoonLoop =
      std::function<asio::awaitable<void>(Context::Ptr, std::shared_ptr<config::Store>, roon::Publisher)>;
  using ScrobbleLoop = std::function<asio::awaitable<void>(Context::Ptr, std::shared_ptr<scrobbling::Tracker>)>;

  const Clock* clock = &SystemClock();
  RandomSource random = SecureRandom;
  Discover discover;     // Roon Core discovery with the real network
  UploadLoop upload;     // the bridge upload loop
  RoonLoop roon;         // the Roon session loop
  ScrobbleLoop scrobble;  // the tracker's delivery loop
  std::function<std::string()> hostName;  // the machine's host name
  Duration stopLimit = kStopLimit;
  std::string defaultOrigin;  // empty: the build's default bridge origin
};

// The build's default bridge origin, stored by "initialize" when none is set.
std::string_view DefaultBridgeOrigin();

// 26 characters of the RFC 4648 base32 alphabet, 5 random bits each.
kb::Result<std::string> newNativeGeneration(const RandomSource& random);

class Engine {
 public:
  Engine(std::string dir, int out, asio::any_io_executor executor, Options options = {});
  ~Engine();
  Engine(const Engine&) = delete;

  // The request switch; one request at a time, on Run's task only.
  asio::awaitable<Result> dispatch(Context::Ptr ctx, const Message& message);

  // Writes one whole line; payload is JSON text. Safe to call from any task.
  kb::Status emitJSON(std::string_view id, std::string_view type, std::string_view payload);
  template <class T>
  kb::Status emit(std::string_view id, std::string_view type, const T& payload) {
    auto encoded = json::Encode(payload);
    if (!encoded) return encoded.error();
    return emitJSON(id, type, *encoded);
  }

  desktop::Status status() const;
  bool running() const { return done_ && !done_->isSet(); }
  bool initialized() const { return store_ != nullptr; }
  kb::Status start(Context::Ptr ctx);
  asio::awaitable<kb::Status> stop();

  // The accepted state of the companion's snapshot stream and its hand-over to the merge.
  const std::string& nativeGeneration() const { return nativeGeneration_; }
  std::shared_ptr<NativeQueue> nativeUpdates() const { return nativeUpdates_; }
  std::shared_ptr<config::Store> store() const { return store_; }

 private:
  Result ok() const;
  Result initialize(const Message& m);
  asio::awaitable<Result> pair(Context::Ptr ctx, const Message& m);
  asio::awaitable<Result> configure(Context::Ptr ctx, const Message& m);
  asio::awaitable<Result> resetRoon(Context::Ptr ctx);
  Result retryCloud();
  asio::awaitable<Result> discoverRoon(Context::Ptr ctx, const Message& m);
  Result nativeSnapshot(const Message& m);
  Result nativeResult(const Message& m);
  // Starts again after a failed change, when the engine ran before it; the outcome is not reported.
  void restore(Context::Ptr ctx, bool wasRunning);

  std::string dir_;
  int out_;
  std::mutex mu_;  // makes every written line whole
  asio::any_io_executor executor_;
  Options options_;

  std::shared_ptr<config::Store> store_;
  std::shared_ptr<cloud::Client> cloud_;
  std::shared_ptr<scrobbling::Tracker> scrobbler_;
  std::shared_ptr<nativeRelay> nativeRelay_;  // with the Music app source only
  Context::Ptr cancel_;  // the current start's context
  std::shared_ptr<Event> done_;
  std::shared_ptr<NativeQueue> nativeUpdates_;
  std::string nativeGeneration_;
  std::string nativeController_;
  std::int64_t nativeUpdatedAt_ = 0;
  std::uint64_t nativeSequence_ = 0;
};

// Serves request lines from in and writes replies to out until the input ends (no error), ctx
// ends (no error), a line is unreadable or too long, or out fails ("desktop pipe closed").
// The engine is stopped on every way out.
asio::awaitable<kb::Status> Run(Context::Ptr ctx, std::string dir, int in, int out, Options options = {});

}  // namespace kb::desktop
