// Cover images of the playing tracks: one request in flight per connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/async.h"
#include "base/clock.h"
#include "roon/moo.h"
#include "roon/zone.h"

namespace kb::roon {

inline constexpr std::size_t kMaxCover = 65536;
inline constexpr int kMaxCoverSide = 512;
inline constexpr std::chrono::seconds kImageTimeout{30};

// Sends one encoded frame on the connection; an error ends the connection.
using frameSender = std::function<asio::awaitable<Status>(std::string frame)>;

struct images {
  bool available = false;
  // Empty bytes mark a key that failed; it is not requested again on this connection.
  std::map<std::string, SharedBytes> cache;
  std::uint64_t nextID = 3;
  std::string pendingID, pendingKey;
  MonoTime pendingSince{};
  Duration timeout = kImageTimeout;
  const Clock* clock = &SystemClock();
};

// Sends the next image request when one is due. The sender is taken by value: the coroutine may
// outlive a temporary the caller passed.
asio::awaitable<Status> request(images& state, const zoneStore& store, frameSender send);
// Takes a response that may answer an image request; false means nobody asked for it.
bool accept(images& state, const Message& m);
// Ends a pending request that is over its time-out.
bool expired(images& state);
// Gives every stored track the cached cover of its key (empty when none).
void attachCovers(zoneStore& store, const images& state);
// Drops cached keys that no stored track and no pending request uses.
void pruneCache(images& state, const zoneStore& store);

// A JPEG of 1 to 65536 bytes whose header reads and gives 1 to 512 pixels each way.
bool ValidateJPEG(std::string_view bytes);

}  // namespace kb::roon
