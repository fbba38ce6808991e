// The Roon loop: stay registered as an extension with one Core and hand on its zones.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/context.h"
#include "config/store.h"
#include "roon/discovery.h"
#include "roon/zone.h"

namespace kb::roon {

// Receives every zone list (at most 32, sorted by id; empty after a connection ends).
// Called on the loop's task; it must not block. Callers keep only the newest list,
// e.g. [&q](std::vector<Zone> z) { q.put(std::move(z)); } with a kb::Latest.
using Publisher = std::function<void(std::vector<Zone>)>;

// Timing of the loop and of one connection; tests shorten them.
struct Options {
  Duration handshakeTimeout = std::chrono::seconds(10);
  Duration readTimeout = std::chrono::seconds(30);  // after connecting and after each pong
  Duration pingInterval = std::chrono::seconds(10);  // also the image time-out check
  Duration writeTimeout = std::chrono::seconds(5);
  Duration imageTimeout = std::chrono::seconds(30);
  Duration firstDelay = std::chrono::seconds(1);
  Duration maxDelay = std::chrono::seconds(30);
  Duration resetAfter = std::chrono::seconds(60);  // a longer connection restarts the delays
  Duration discoveryBudget = kDiscoveryBudget;
  std::shared_ptr<discoveryNetwork> network;  // none: the machine's own
  const Clock* clock = &SystemClock();        // for zone times and image ages
};

inline constexpr std::string_view kRetryLine =
    "Roon unavailable; retrying (enable Kestrelbox in Roon Settings > Extensions if pending)";

// Returns only when ctx ends.
asio::awaitable<void> Run(Context::Ptr ctx, std::shared_ptr<config::Store> store, Publisher publish,
                          Options options = {});

// One connection from dial to end; returns why it ended.
asio::awaitable<Status> session(Context::Ptr ctx, std::string host, std::shared_ptr<config::Store> store,
                                const Publisher& publish, const Options& options = {});

// The registration request's body as JSON.
std::string registrationBody(const std::string& token);

}  // namespace kb::roon
