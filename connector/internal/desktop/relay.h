// The native command relay: fetches the service's favorite commands while a favoritable Music
// app track has been seen recently, hands each one to the companion as a "nativeCommand" line,
// waits for its "nativeResult", and posts the outcome back to the service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/http.h"
#include "desktop/protocol.h"
#include "roon/zone.h"

namespace kb::desktop {

inline constexpr std::string_view kNativeCommandsPath = "/api/connectors/native/commands";
inline constexpr std::string_view kNativeResultPath = "/api/connectors/native/result";
inline constexpr std::chrono::seconds kRelayTick{2};
inline constexpr std::chrono::seconds kReadWindow{300};   // getFavorite, and how long refs live
inline constexpr std::chrono::seconds kWriteWindow{30};   // any other action
inline constexpr std::chrono::seconds kObservedWindow{10};
inline constexpr std::chrono::seconds kDeliveryLife{120};
inline constexpr std::chrono::seconds kRelayDeadline{15};
inline constexpr std::int64_t kMaxCommandAheadMs = 30000;
inline constexpr std::size_t kMaxRefs = 128;
inline constexpr std::size_t kMaxCompleted = 128;
inline constexpr std::size_t kMaxNativeResponse = 32768;
inline constexpr std::size_t kMaxCommandText = 128;

// A favorite command from the service, and the payload of the "nativeCommand" line.
struct nativeCommand {
  std::string ID;
  std::string Action;
  std::string TrackRef;
  std::string Generation;
  std::string NativeGeneration;
  std::int64_t ExpiresAt = 0;
  std::optional<bool> DesiredState;
  friend bool operator==(const nativeCommand&, const nativeCommand&) = default;
};

template <class V>
void describe(V& v, nativeCommand& c) {
  v("id", c.ID);
  v("action", c.Action);
  v("trackRef", c.TrackRef);
  v("generation", c.Generation);
  v("nativeGeneration", c.NativeGeneration);
  v("expiresAt", c.ExpiresAt);
  v("desiredState", c.DesiredState, json::OmitEmpty);
}

// What the service is told about a command.
struct nativeCloudResult {
  std::string ID;
  std::string Generation;
  std::string NativeGeneration;
  bool OK = false;
  std::optional<bool> Favorited;
  std::string Code;
  friend bool operator==(const nativeCloudResult&, const nativeCloudResult&) = default;
};

template <class V>
void describe(V& v, nativeCloudResult& r) {
  v("id", r.ID);
  v("generation", r.Generation);
  v("nativeGeneration", r.NativeGeneration);
  v("ok", r.OK);
  v("favorited", r.Favorited, json::OmitEmpty);
  v("code", r.Code, json::OmitEmpty);
}

// A command that has run, kept so that a repeated poll re-posts instead of running it again.
struct nativeDelivery {
  nativeCommand command;
  nativeCloudResult result;
  MonoTime expires;
  bool delivered = false;
};

class nativeRelay : public std::enable_shared_from_this<nativeRelay> {
 public:
  // Writes one line to the companion (the engine's emit); payload is JSON text.
  using Emit = std::function<kb::Status(std::string_view id, std::string_view type, std::string_view payload)>;

  nativeRelay(Context::Ptr ctx, std::string origin, std::string token, std::string nativeRun, Emit emit,
              const Clock& clock, Duration tick);

  // The loop: polls on a hint at once, and on every tick while there is something to poll for.
  asio::awaitable<void> run();
  // Every accepted snapshot: its controller generation and its favorite.
  void observe(std::string_view generation, const std::optional<roon::NativeFavorite>& favorite);
  // The companion's "nativeResult" for the active command.
  Result accept(std::string_view id, const MessagePayload& payload);
  // Ends the relay; a waiting command ends with "native_run_changed".
  void cancel() { ctx_->cancel(); }
  Context::Ptr context() const { return ctx_; }

  // One round: re-posts undelivered results, then fetches and runs at most one command.
  asio::awaitable<void> poll();
  asio::awaitable<nativeCloudResult> execute(const nativeCommand& command);
  bool shouldPoll();
  const std::map<std::string, nativeDelivery>& completed() const { return completed_; }

 private:
  bool pruneRefs(MonoTime now);  // mu_ held
  asio::awaitable<kb::Result<cloud::Response>> request(Context::Ptr ctx, std::string_view path, std::string body);
  // response, when given, receives the 2xx answer's body (at most 32,768 bytes).
  asio::awaitable<kb::Status> post(std::string_view path, kb::Result<std::string> body, std::string* response);
  asio::awaitable<kb::Status> deliver(const nativeCloudResult& result);

  Context::Ptr ctx_;
  const std::string origin_;
  const std::string token_;
  const std::string nativeRun_;
  Emit emit_;
  const Clock& clock_;
  const Duration tick_;

  std::mutex mu_;  // controller_, observed_, refs_, active_
  std::string controller_;
  std::optional<MonoTime> observed_;
  std::map<std::string, MonoTime> refs_;
  std::optional<nativeCommand> active_;

  Latest<nativeCloudResult> results_;
  Latest<bool> hint_;
  std::map<std::string, nativeDelivery> completed_;  // the relay's own task only
};

// The relay of one start; its context is a child of ctx.
std::shared_ptr<nativeRelay> newNativeRelay(Context::Ptr ctx, std::string origin, std::string token,
                                            std::string nativeRun, nativeRelay::Emit emit,
                                            const Clock& clock = SystemClock(), Duration tick = kRelayTick);

}  // namespace kb::desktop
