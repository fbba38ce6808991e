/*
 * Starts and stops the engine's loops and writes its output lines. start() checks the settings,
 * builds fresh objects for this run and spawns mainTask, which launches the scrobbling, upload and
 * Roon loops and merges playback until the context ends. Zones flow from the Roon loop and the
 * native queue through the merge into the upload loop. stop() cancels the context and waits for
 * done_, which mainTask raises after its loops have finished; running() is derived from that same
 * event.
 */
#include "desktop/engine.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <array>
#include <cerrno>
#include <exception>

#include "base/crypto.h"
#include "base/log.h"
#include "bridge/origin.h"

#ifndef KB_DEFAULT_BRIDGE_ORIGIN
#error "KB_DEFAULT_BRIDGE_ORIGIN must be set by the build"
#endif

namespace kb::desktop {

namespace {

// Holds 32 characters, one for each value of a 5-bit group.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Logs what escaped a task and raises its completion signal.
auto taskEnd(std::shared_ptr<Event> finished, std::string what) {
  return [finished = std::move(finished), what = std::move(what)](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Log(what + " ended: " + ex.what());
      } catch (...) {
        Log(what + " ended by an unknown exception");
      }
    }
    // Raised after an exception too; otherwise whoever waits for this task would hang. Tasks
    // nobody waits for pass null.
    if (finished) finished->set();
  };
}

// Holds the client for as long as its loop runs.
asio::awaitable<void> runClient(std::shared_ptr<cloud::Client> client, Context::Ptr ctx) { co_await client->Run(ctx); }

// Gives the wait a result, as stop() needs one for WithTimeout.
asio::awaitable<kb::Result<bool>> raisedBy(std::shared_ptr<Event> s) {
  co_await s->wait();
  co_return s->isSet();
}

// The main task of one start. It keeps everything it needs itself: the engine may be gone
// before a stop that timed out completes.
asio::awaitable<void> mainTask(Context::Ptr ctx, std::shared_ptr<const Options> options,
                               std::shared_ptr<config::Store> store, config::Config cfg,
                               std::shared_ptr<NativeQueue> native, std::shared_ptr<scrobbling::Tracker> tracker,
                               std::shared_ptr<Event> done) {
  auto ex = co_await asio::this_coro::executor;
  auto roonZones = std::make_shared<ZoneQueue>();
  auto merged = std::make_shared<ZoneQueue>();
  auto trackerDone = std::make_shared<Event>(ex);
  auto uploadDone = std::make_shared<Event>(ex);
  auto roonDone = std::make_shared<Event>(ex);

  if (cfg.AppleMusicEnabled) {
    asio::co_spawn(ex, options->scrobble(ctx, tracker), taskEnd(trackerDone, "scrobbling loop"));
  } else {
    // A loop that is not started counts as finished, or the wait at the end would never return.
    trackerDone->set();
  }
  asio::co_spawn(ex, options->upload(ctx, store, merged), taskEnd(uploadDone, "upload loop"));
  if (!cfg.RoonDisabled) {
    // Captures only the queue, so the publisher stays usable independently of the engine.
    roon::Publisher publish = [roonZones](std::vector<roon::Zone> zones) { roonZones->put(std::move(zones)); };
    asio::co_spawn(ex, options->roon(ctx, store, std::move(publish)), taskEnd(roonDone, "roon loop"));
  } else {
    roonDone->set();
  }

  // Runs in this task and returns once ctx is done.
  co_await mergePlayback(ctx, cfg.AppleMusicEnabled, roonZones, native, merged, *options->clock);

  ctx->cancel();
  // Waits for all three loops before raising done, so that a completed stop means none of them is
  // still using the store.
  co_await uploadDone->wait();
  co_await roonDone->wait();
  co_await trackerDone->wait();
  done->set();
}

}  // namespace

std::string_view DefaultBridgeOrigin() { return KB_DEFAULT_BRIDGE_ORIGIN; }

kb::Result<std::string> newNativeGeneration(const RandomSource& random) {
  // 26 characters need 130 bits, rounded up to 17 bytes; the last 6 bits stay unused.
  std::array<std::uint8_t, (kNativeGenerationLength * 5 + 7) / 8> bytes{};
  if (auto st = random(bytes); !st) return st.error();
  std::string out;
  out.reserve(kNativeGenerationLength);
  for (std::size_t i = 0; i < kNativeGenerationLength; ++i) {
    unsigned value = 0;
    // Reads the bits from the highest down. Character 0 takes the top 5 bits of byte 0; character
    // 1 takes its low 3 bits and the top 2 of byte 1. Bits 00010 give 2, which is 'C'.
    for (std::size_t b = i * 5; b < i * 5 + 5; ++b) value = value << 1 | ((bytes[b / 8] >> (7 - b % 8)) & 1u);
    out.push_back(kBase32[value]);
  }
  crypto::Wipe(bytes.data(), bytes.size());
  return out;
}

Engine::~Engine() = default;

// Holds the mutex for the whole loop, because write may take only part of the line and another
// task's output could otherwise land in the middle.
kb::Status Engine::emitJSON(std::string_view id, std::string_view type, std::string_view payload) {
  std::string line = EncodeLine(id, type, payload);
  std::lock_guard lock(mu_);
  std::size_t at = 0;
  while (at < line.size()) {
    ssize_t n = ::write(out_, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as EIO instead of looping
    // forever.
    if (n <= 0) return Error::Sys(n < 0 ? errno : EIO, "write", "desktop output");
    at += static_cast<std::size_t>(n);
  }
  return {};
}

// Works before initialize too, using default settings. The cloud and scrobbling parts can describe
// the previous run, since stop() keeps those objects.
desktop::Status Engine::status() const {
  desktop::Status s;
  config::Config cfg = store_ ? store_->Get() : config::Config{};
  s.Running = running();
  if (cloud_) s.Cloud = cloud_->Status();
  if (scrobbler_) s.Scrobbling = scrobbler_->Status();
  s.Paired = !cfg.Token.empty();
  s.BridgeOrigin = cfg.BridgeOrigin;
  s.RoonHost = cfg.Host;
  s.RoonEnabled = !cfg.RoonDisabled;
  s.AppleMusicEnabled = cfg.AppleMusicEnabled;
  s.NativeGeneration = nativeGeneration_;
  return s;
}

kb::Status Engine::start(Context::Ptr ctx) {
  // Also true after a stop that timed out, so no second set of loops starts beside one still
  // winding down.
  if (running()) return {};
  config::Config cfg = store_->Get();
  if (cfg.Token.empty()) return Error("not_paired");
  if (!bridge::ValidateOrigin(cfg.BridgeOrigin)) return Error("invalid_origin");
  // The last step that can return an error; nothing of the engine's state has changed up to here.
  auto generation = newNativeGeneration(options_.random);
  if (!generation) return generation.error();

  auto client = cloud::New(store_, *options_.clock, options_.random);
  cloud_ = client;
  Context::Ptr run = cloud::WithClient(ctx, client);
  asio::co_spawn(executor_, runClient(client, run), taskEnd(nullptr, "cloud status loop"));

  scrobbler_ = scrobbling::Tracker::New(store_, *options_.clock, options_.random);

  // A new generation starts with no controller, time or sequence, and with its own queue, so
  // nothing queued for an earlier run reaches this merge.
  nativeGeneration_ = std::move(*generation);
  nativeController_.clear();
  nativeUpdatedAt_ = 0;
  nativeSequence_ = 0;
  nativeUpdates_ = std::make_shared<NativeQueue>();

  cancel_ = run;
  done_ = std::make_shared<Event>(executor_);

  if (cfg.AppleMusicEnabled) {
    nativeRelay_ = newNativeRelay(
        run, cfg.BridgeOrigin, cfg.Token, nativeGeneration_,
        [this](std::string_view id, std::string_view type, std::string_view payload) {
          return emitJSON(id, type, payload);
        },
        *options_.clock);
    asio::co_spawn(executor_, nativeRelay_->run(), taskEnd(nullptr, "native relay"));
  }

  // The task gets copies and shared pointers, not this. done_ is passed twice: mainTask raises it
  // at its normal end, taskEnd also when an exception cuts it short.
  asio::co_spawn(executor_,
                 mainTask(run, std::make_shared<const Options>(options_), store_, cfg, nativeUpdates_, scrobbler_,
                          done_),
                 taskEnd(done_, "desktop engine"));
  return {};
}

// Clears the snapshot state first, even when no run is active, then cancels the run and waits up
// to stopLimit.
asio::awaitable<kb::Status> Engine::stop() {
  if (nativeRelay_) {
    nativeRelay_->cancel();
    nativeRelay_.reset();
  }
  nativeGeneration_.clear();
  nativeController_.clear();
  nativeUpdatedAt_ = 0;
  nativeSequence_ = 0;
  nativeUpdates_.reset();
  if (!cancel_) co_return kb::Status();
  cancel_->cancel();
  auto finished = co_await WithTimeout<bool>(options_.stopLimit, raisedBy(done_), Error("stop_timeout"));
  // Keeps cancel_ and done_, so running() stays true until the loops really end and a later stop()
  // can wait again.
  if (!finished) co_return finished.error();
  cancel_.reset();
  done_.reset();
  co_return kb::Status();
}

}  // namespace kb::desktop
