// A tracker on a real sealed store in a temporary directory, with a manual clock and a
// counting random source, so play ids and every save are predictable.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "config/store.h"
#include "process.h"
#include "scrobbling/tracker.h"

namespace kb::scrobbling {
// Readable failure messages for status comparisons.
inline void PrintTo(const Status& s, std::ostream* os) { *os << json::Encode(s).value(); }
}  // namespace kb::scrobbling

namespace kb::scrobbling::test {

using namespace std::chrono_literals;

inline const std::string kKey(32, '\x2a');
inline const std::string kOrigin = "https://bridge.example";
inline const std::string kConnectorID = "connector-7";

// The id the counting random source gives to the n-th play (n from 1).
inline std::string idOf(int n) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016x", n);
  return std::string(16, '0') + tail;
}

inline Play makePlay(int n, std::int64_t startedAt, std::int64_t duration = 200000) {
  return Play{idOf(n), startedAt, duration, duration / 2, Track{"Artist " + std::to_string(n), "Song", "Album"}};
}

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() { reopen(kOrigin, kConnectorID); }

  // Opens the directory as a new process would, with the given identity in its config.
  void reopen(const std::string& origin, const std::string& connectorID, const std::string& token = "tok") {
    auto opened = config::OpenEncrypted(dir.path(), kKey);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store = *opened;
    ASSERT_TRUE(store->Update([&](config::Config& c) {
      c.BridgeOrigin = origin;
      c.ConnectorID = connectorID;
      c.Token = token;
    }));
  }

  RandomSource counting() {
    return [this](std::span<std::uint8_t> out) -> kb::Status {
      if (randomFails) return Error("random source failed");
      ++draws;
      std::fill(out.begin(), out.end(), 0);
      for (std::size_t i = 0; i < 8 && i < out.size(); ++i) out[out.size() - 1 - i] = (draws >> (8 * i)) & 0xff;
      return {};
    };
  }

  std::shared_ptr<Tracker> start() { return tracker = Tracker::New(store, clock, counting()); }

  // Writes a state document as an earlier run would have left it.
  void seed(state s) {
    auto text = json::Encode(s);
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(store->PrivateState(std::string_view(*text)));
  }
  state bound(std::string binding = "b1") {
    state s;
    s.Binding = std::move(binding);
    s.Connector = kOrigin + "/" + kConnectorID;
    return s;
  }

  // The state document as it is on disk now.
  state load() {
    state s;
    auto data = store->PrivateState(std::nullopt);
    EXPECT_TRUE(data.ok());
    if (!data.ok() || !*data) return s;
    EXPECT_TRUE(json::Decode(**data, s));
    return s;
  }
  std::string fileBytes() const { return kb::testing::ReadFile(dir / "scrobbling.enc"); }

  void observe(std::string_view word, std::int64_t pos, std::int64_t dur, std::optional<Track> track) {
    tracker->Observe(Now(clock), word, pos, dur, track);
  }
  // Plays `track` for `steps` snapshots of `stepMs` each at normal speed, starting at pos.
  std::int64_t play(const Track& track, std::int64_t dur, std::int64_t pos, int steps, std::int64_t stepMs = 1000) {
    for (int i = 0; i < steps; ++i) {
      clock.advance(std::chrono::milliseconds(stepMs));
      pos += stepMs;
      observe("playing", pos, dur, track);
    }
    return pos;
  }

  kb::testing::TempDir dir;
  ManualClock clock;
  std::shared_ptr<config::Store> store;
  std::shared_ptr<Tracker> tracker;
  bool randomFails = false;
  std::uint64_t draws = 0;
  const Track song{"Artist", "Song", "Album"};
};

}  // namespace kb::scrobbling::test
