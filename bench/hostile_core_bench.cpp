// The real connector (`serve`) against a hostile Core on 127.0.0.1: it adds zones one message at a
// time, each with an image key of the given size, then sends small "Changed" messages that touch
// a zone without a track. Prints the connector's peak and current RSS after the zones, and its CPU
// time per small "Changed". Reports figures; never fails on time.
//
// usage: hostile_core_bench [key bytes (default 1900000)] [zones (default 256)] [small changes (default 2000)]
// KB_CONNECTOR names another connector binary than this build's.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "config/store.h"
#include "connector_bench.h"
#include "line_channel.h"
#include "peers.h"
#include "proc_figures.h"
#include "process.h"
#include "roon_fixtures.h"
#include "testing/roon-core/core.h"
#include "testing/service/service.h"

namespace {

using namespace std::chrono_literals;

using Proc = kb::bench::ProcFigures;

// CPU time of all the process's threads, to the nanosecond (/proc/<pid>/task/*/schedstat).
double cpuSeconds(pid_t pid) {
  double total = 0;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(base)) {
    std::ifstream schedstat(entry.path() / "schedstat");
    long long ns = 0;
    if (schedstat >> ns) total += double(ns) / 1e9;
  }
  return total;
}

// Memory as /proc gives it; CPU to the nanosecond rather than in clock ticks.
Proc sample(pid_t pid) {
  Proc p = kb::bench::ReadProc(pid);
  p.cpuSeconds = cpuSeconds(pid);
  return p;
}

// Waits until the process has been (nearly) idle for a second: it has taken in everything sent so far.
Proc settle(pid_t pid) {
  Proc last = sample(pid);
  for (int quiet = 0, rounds = 0; quiet < 5 && rounds < 600; ++rounds) {
    std::this_thread::sleep_for(200ms);
    Proc now = sample(pid);
    quiet = now.cpuSeconds - last.cpuSeconds < 0.002 ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

// A playing zone with a track under the image key, or without a track when the key is empty.
std::string zoneRecord(const std::string& id, const std::string& key) {
  std::optional<std::array<std::string, 3>> lines;
  if (!key.empty()) lines = std::array<std::string, 3>{"Song " + id, "Artist", "Album"};
  return kb::roon::zoneJSON(id, "Room " + id, "playing", lines, key);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t keyBytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1900000;
  const int zones = argc > 2 ? std::atoi(argv[2]) : 256;
  const int changes = argc > 3 ? std::atoi(argv[3]) : 2000;

  kb::testing::Service service;
  service.addToken("bench-token");
  kb::testing::CoreThread core;
  kb::testing::TempDir dir;
  kb::bench::PairForServe(dir.path(), service.origin(), core.host);
  kb::testing::Child child(kb::bench::ConnectorUnderTest(), {"-config-dir", dir.path(), "serve"},
                           {{"SSL_CERT_FILE", service.caFile()}});
  auto subscribed = [&] {
    return core.call([&] {
      for (const auto& f : core.core.received())
        if (f.name == "com.roonlabs.transport:2/subscribe_zones") return true;
      return false;
    });
  };
  for (int i = 0; i < 200 && !subscribed(); ++i) std::this_thread::sleep_for(50ms);
  if (!subscribed()) {
    std::fprintf(stderr, "the connector did not subscribe: %s\n", child.err().c_str());
    return 1;
  }
  Proc idle = settle(child.pid());

  // Each key is its own text (the keys differ in their first bytes), one zone per message.
  for (int z = 0; z < zones; ++z) {
    char id[16];
    std::snprintf(id, sizeof id, "zone-%03d", z);
    std::string key = keyBytes ? std::string(id) + std::string(keyBytes > 8 ? keyBytes - 8 : 0, 'k') : "";
    std::string body = R"({"zones_added":[)" + zoneRecord(id, key) + "]}";
    core.call([&] {
      core.core.ChangeZones(body);
      return 0;
    });
  }
  Proc loaded = settle(child.pid());

  for (int i = 0; i < changes; ++i) {
    std::string body = R"({"zones_changed":[)" + zoneRecord("zz-small", "") + "]}";
    if (i % 2) body = R"({"zones_removed":["zz-small"]})";
    core.call([&] {
      core.core.ChangeZones(body);
      return 0;
    });
  }
  Proc after = settle(child.pid());

  std::printf("connector: %s\n", kb::bench::ConnectorUnderTest().c_str());
  std::printf("zones %d, image key %zu bytes, %d small changes\n", zones, keyBytes, changes);
  std::printf("RSS idle %.1f MB; after the zones: current %.1f MB, peak %.1f MB\n", idle.rssKB / 1024.0,
              loaded.rssKB / 1024.0, loaded.peakKB / 1024.0);
  std::printf("CPU taking in the zones: %.2f s\n", loaded.cpuSeconds - idle.cpuSeconds);
  std::printf("CPU per small Changed: %.1f us\n", (after.cpuSeconds - loaded.cpuSeconds) * 1e6 / changes);
  bool alive = !child.wait(0ms).has_value();
  std::printf("connector %s\n", alive ? "still running" : ("ended: " + child.err()).c_str());
  child.signal(SIGTERM);
  child.wait(10s);
  return 0;
}
