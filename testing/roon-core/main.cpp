// A Roon Core substitute for the demo: a few zones whose tracks change, on 127.0.0.1 only.
// No SOOD here: the connector reaches it by its fixed host.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "testing/roon-core/core.h"

namespace {

struct song {
  const char* title;
  const char* artist;
  const char* album;
};

const song kSongs[] = {
    {"Blue in Green", "Miles Davis", "Kind of Blue"},
    {"Teardrop", "Massive Attack", "Mezzanine"},
    {"Hyperballad", "Björk", "Post"},
    {"Windowlicker", "Aphex Twin", "Windowlicker"},
    {"Pyramid Song", "Radiohead", "Amnesiac"},
    {"Avril 14th", "Aphex Twin", "Drukqs"},
};
constexpr int kSongCount = sizeof(kSongs) / sizeof(kSongs[0]);
const char* const kZones[][2] = {{"zone-kitchen", "Kitchen"}, {"zone-living", "Living Room"}, {"zone-study", "Study"}};

// songIndex may grow without bound, since it wraps at the song count: 7 % 6 = 1 gives "Teardrop"
// with "cover-1". z is used as it is and must stay within 0 to 2.
boost::json::object zone(int z, int songIndex) {
  const song& s = kSongs[songIndex % kSongCount];
  boost::json::object three{{"line1", s.title}, {"line2", s.artist}, {"line3", s.album}};
  return {{"zone_id", kZones[z][0]},
          {"display_name", kZones[z][1]},
          {"state", z == 2 ? "paused" : "playing"},
          {"now_playing", {{"image_key", "cover-" + std::to_string(songIndex % kSongCount)}, {"three_line", three}}}};
}

}  // namespace

int main(int argc, char** argv) {
  int port = 9330;
  int interval = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-port") port = std::atoi(argv[i + 1]);
    else if (a == "-interval") interval = std::atoi(argv[i + 1]);
    else {
      std::cerr << "usage: roon-core [-port N] [-interval seconds]\n";
      return 2;
    }
  }
  boost::asio::io_context io;
  kb::rooncore::Script script;
  script.coreID = "demo-core";
  script.token = "demo-token";
  boost::json::array zones;
  for (int z = 0; z < 3; ++z) zones.push_back(zone(z, z));
  // The zone list is wrapped in an object and stored as text, because the Core sends script.zones
  // as the body of its Subscribed answer.
  script.zones = boost::json::serialize(boost::json::object{{"zones", zones}});
  // The keys must match the image_key values zone() builds, "cover-0" to "cover-5", or a zone
  // would name a cover the Core has no body for.
  for (int i = 0; i < kSongCount; ++i) script.images["cover-" + std::to_string(i)] = kb::rooncore::MakeJPEG(256, 256);
  // The Core takes its script by value, so the answers are filled in before this line.
  kb::rooncore::Core core(io.get_executor(), script);
  if (auto st = core.Start(static_cast<std::uint16_t>(port)); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  std::cerr << "roon core listening on " << core.host() << "\n";

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The coroutine below loops forever, so io.run() returns through this stop.
  signals.async_wait([&](auto, int) {
    core.Stop();
    io.stop();
  });
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(io);
        // Zones 0, 1 and 2 start with songs 0, 1 and 2, so the count goes on at 3. Step 3 gives
        // zone 0 song 3, step 4 gives zone 1 song 4, and step 6 brings zone 0 back to song 0. Each
        // message carries just the one zone that changed.
        for (int step = 3;; ++step) {
          t.expires_after(std::chrono::seconds(interval));
          co_await t.async_wait(boost::asio::use_awaitable);
          int z = step % 3;
          boost::json::array changed{zone(z, step)};
          core.ChangeZones(boost::json::serialize(boost::json::object{{"zones_changed", changed}}));
        }
      },
      boost::asio::detached);
  io.run();
  return 0;
}
