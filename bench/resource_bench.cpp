// The real connector in desktop mode against both stand-ins on 127.0.0.1: 32 Roon zones whose
// tracks change every second (with covers), Music app snapshots at 1 Hz with artwork, scrobbling
// bound (three seconds in ten are quiet). Prints RSS, CPU per wall second, bytes written, zone change -> snapshot POST
// delay, "status" round trips, and serve's start to first snapshot. Reports figures; never fails on time.
//
// usage: resource_bench [seconds (default 60)] [status round trips (default 10000)]
// KB_CONNECTOR names another connector binary than this build's.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "config/store.h"
#include "connector_bench.h"
#include "line_channel.h"
#include "peers.h"
#include "proc_figures.h"
#include "process.h"
#include "testing/roon-core/core.h"
#include "testing/service/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kb::testing::Child;

constexpr int kZones = 32;
// These 64 hex digits spell the same 32 bytes as kKey. The configuration is sealed with kKey and
// the connector receives the hex form in "initialize", so the two must change together.
const std::string kKeyHex(64, 'b');
const std::string kKey(32, '\xbb');

// Builds the full zone list for one round. The title carries the round number, which is how a POST
// is later traced to its change. The image key cycles through four covers per zone: zone 5 in
// round 6 uses cover-5-2. The position stays under 200, within the length of 240.
std::string coreZones(int round) {
  std::string out = R"({"zones":[)";
  for (int z = 0; z < kZones; ++z) {
    std::string id = std::to_string(z), n = std::to_string(round);
    if (z) out += ",";
    out += R"({"zone_id":"zone-)" + id + R"(","display_name":"Room )" + id + R"(","state":"playing","seek_position":)" +
           std::to_string(round % 200) + R"(,"now_playing":{"length":240,"image_key":"cover-)" + id + "-" +
           std::to_string(round % 4) + R"(","three_line":{"line1":"Song )" + n + R"(","line2":"Artist )" + id +
           R"(","line3":"Album"}}})";
  }
  return out + "]}";
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

// Writes the encrypted configuration that the desktop connector opens, so it has to run before
// that child starts. A failure aborts, since no figure would mean anything without it.
void seal(const std::string& dir, const kb::testing::Service& service, const std::string& host) {
  auto store = kb::config::OpenEncrypted(dir, kKey);
  if (!store || !(*store)->Update([&](kb::config::Config& c) {
        c.BridgeOrigin = service.origin();
        c.Token = "bench-token";
        c.ConnectorID = "connector-bench";
        c.Host = host;
        c.AppleMusicEnabled = true;
      }))
    std::abort();
}

// The payload is pasted in as it is, so it must already be valid JSON, and id and type must need
// no escaping. The newline ends the message.
std::string request(const std::string& id, const std::string& type, const std::string& payload) {
  return R"({"v":1,"id":")" + id + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

// Sends one line and takes the next line read as its answer, without comparing ids. Requests must
// therefore go out strictly one at a time. A missing reply within 30 s ends the benchmark.
std::string ask(Child& c, const std::string& line) {
  if (!c.io().write(line)) std::abort();
  auto got = c.io().readLine(30s);
  if (!got) {
    std::fprintf(stderr, "no reply: %s\n", c.err().c_str());
    std::abort();
  }
  return *got;
}

}  // namespace

// The phases run in a fixed order: the timed desktop run, the status round trips on the same
// child, then a separate serve start after the desktop child has been waited for. Process figures
// are taken between the first two, so the round trips do not count in them.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int roundTrips = argc > 2 ? std::atoi(argv[2]) : 10000;

  kb::testing::Service service;
  service.addToken("bench-token");
  service.always("/api/connectors/scrobbling",
                 kb::testing::Answer::Json(200, R"({"binding":"bench","enabled":true,"status":"ready"})"));
  kb::testing::CoreThread core([](kb::rooncore::Script& script) {
    // Registers the 128 image keys (32 zones, four covers each) that coreZones can name. The 4
    // here must match its round % 4, or zones would point at covers the script does not hold.
    for (int z = 0; z < kZones; ++z)
      for (int c = 0; c < 4; ++c)
        script.images["cover-" + std::to_string(z) + "-" + std::to_string(c)] = kb::rooncore::MakeJPEG(300 + c, 300);
    script.zones = coreZones(0);
  });
  kb::testing::TempDir dir;
  seal(dir.path(), service, core.host);
  // The stand-in's CA comes from a hashed certificate directory and no bundle file is named, as when
  // the companion starts the connector (HOME, PATH and LANG only): the trust store's cost is in the figures.
  const std::map<std::string, std::optional<std::string>> env{{"SSL_CERT_DIR", service.caDir()},
                                                              {"SSL_CERT_FILE", std::nullopt}};

  // The snapshot POSTs as they arrive, seen by polling the stand-in's log every millisecond.
  std::atomic<bool> polling{true};
  // Guards posts, which the poller appends to while this thread reads it. The seen counter belongs
  // to the poller alone.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> posts;  // arrival, body
  std::thread poller([&] {
    std::size_t seen = 0;
    while (polling) {
      auto all = service.requests("/api/connectors/roon/snapshot");
      // Taken after the log was fetched, so a recorded arrival is never earlier than the real one,
      // but may be late by about one polling step.
      auto now = Clock::now();
      std::lock_guard l(mu);
      // Each fetch returns the log from its beginning, so seen marks how much of it is already
      // copied.
      for (; seen < all.size(); ++seen) posts.emplace_back(now, all[seen].body);
      std::this_thread::sleep_for(1ms);
    }
  });

  Child child(kb::bench::ConnectorUnderTest(), {"-config-dir", dir.path(), "desktop"}, env);
  const pid_t pid = [&] {
    // The child is the newest process whose parent is us; found through /proc.
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    // The children list is kept per thread, and the process id names the main thread, which is the
    // one running this code. If nothing is listed, the pid stays 0.
    pid_t last = 0;
    for (pid_t p; children >> p;) last = p;
    return last;
  }();
  // The order matters: the storage key goes first, then "start", and only then is "status" asked
  // for the native generation that the snapshot frames must carry.
  ask(child, request("i", "initialize", R"({"storageKey":")" + kKeyHex + "\"}"));
  ask(child, request("s", "start", "{}"));
  auto status = kb::json::Parse(ask(child, request("st", "status", "{}")));
  const kb::json::Value* data = status ? status->find("payload")->find("data") : nullptr;
  const kb::json::Value* gen = data ? data->find("nativeGeneration") : nullptr;
  // Left empty when the status has no generation. The run then sends no native frames and the
  // report says they were off.
  const std::string generation = gen ? gen->text : "";
  // Encoded once ahead of the timed run and reused in every frame.
  const std::string artwork = kb::Base64Encode(kb::rooncore::MakeJPEG(600, 600));

  std::vector<std::pair<Clock::time_point, int>> changes;
  // The CPU and disk baseline, taken once the connector has answered "start", so what it used up
  // to then is left out.
  kb::bench::ProcFigures startSample = kb::bench::ReadProc(pid), peak;
  auto begin = Clock::now();
  long long nativeSeq = 0;
  for (int round = 1; round <= seconds; ++round) {
    // Deadlines count from begin and not from the previous round, so the time a round takes does
    // not add up as drift.
    std::this_thread::sleep_until(begin + std::chrono::seconds(round));
    // Three quiet seconds in ten let the covers settle, so the next change finds the upload
    // loop free of its one-second pause.
    if (round % 10 >= 7) continue;
    // Taken before the change is handed over, so the delay includes the Core's own handling.
    // Rounds 7, 8 and 9 of every ten never get here: a 60-second run makes 42 changes.
    auto now = Clock::now();
    core.call([&] { core.core.ChangeZones(coreZones(round)); });
    changes.emplace_back(now, round);
    if (!generation.empty()) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      // The sequence rises by one per frame sent, so quiet rounds leave no gaps. The position
      // wraps below the duration (round 250 gives 50000 ms), and the track name changes every 30
      // rounds: rounds 1 to 29 play "Native 0", round 30 starts "Native 1".
      std::string frame = R"({"sequence":)" + std::to_string(++nativeSeq) +
                          R"(,"provider":"applemusic","generation":"bench","nativeGeneration":")" + generation +
                          R"(","state":"playing","updatedAt":)" + std::to_string(ms) + R"(,"positionMs":)" +
                          std::to_string(round * 1000 % 200000) +
                          R"(,"durationMs":200000,"code":"","track":{"name":"Native )" + std::to_string(round / 30) +
                          R"(","artist":"Artist","album":"Album","artworkBase64":")" + artwork +
                          R"(","trackRef":"ref","favorited":false,"favoriteWritable":true}})";
      ask(child, request("n" + std::to_string(round), "nativeSnapshot", frame));
    }
    kb::bench::ProcFigures p = kb::bench::ReadProc(pid);
    peak.rssKB = std::max(peak.rssKB, p.rssKB);
    peak.peakKB = std::max(peak.peakKB, p.peakKB);
  }
  auto wall = std::chrono::duration<double>(Clock::now() - begin).count();
  // Sampled while the child is still running, since its /proc entries go away with it.
  kb::bench::ProcFigures endSample = kb::bench::ReadProc(pid);
  const auto mappings = kb::bench::ReadMappings(pid);

  // Zone change -> first POST carrying it, only where a second had passed since the last POST.
  std::vector<double> delays, limited;
  {
    // The poller is still appending at this point, so the whole matching runs under the lock.
    std::lock_guard l(mu);
    for (auto [at, round] : changes) {
      // The closing quote is part of the search text, so "Song 1" does not match inside "Song 12".
      std::string song = "Song " + std::to_string(round) + "\"";
      std::optional<Clock::time_point> before;
      for (auto& [t, body] : posts) {
        // Posts are in arrival order, so this ends up holding the last one at or before the
        // change. The first later post with the song settles the delay; a change that no post
        // carries adds no sample.
        if (t <= at) before = t;
        if (t > at && body.find(song) != std::string::npos) {
          // Sorted by the gap before the change: with a change at 10.0 s, a last POST at 8.7 s
          // counts as free of the limit, one at 9.4 s as behind it.
          double ms = std::chrono::duration<double, std::milli>(t - at).count();
          (!before || at - *before >= 1s ? delays : limited).push_back(ms);
          break;
        }
      }
    }
  }

  std::vector<double> trips;
  trips.reserve(roundTrips);
  for (int i = 0; i < roundTrips; ++i) {
    auto t0 = Clock::now();
    ask(child, request("q" + std::to_string(i), "status", "{}"));
    trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // Ends the child's input and allows it 15 s to finish. The poller stops only afterwards, so
  // POSTs sent on the way out are logged too; once it has joined, posts can be read without the
  // lock.
  child.io().closeWrite();
  child.wait(15s);
  polling = false;
  poller.join();

  // serve: start to the first snapshot POST, on a plain sealed-free directory.
  kb::testing::TempDir serveDir;
  kb::bench::PairForServe(serveDir.path(), service.origin(), core.host);
  std::size_t before = service.requests("/api/connectors/roon/snapshot").size();
  auto serveStart = Clock::now();
  Child serve(kb::bench::ConnectorUnderTest(), {"-config-dir", serveDir.path(), "serve"}, env);
  // Gives up after 30 s, in which case the printed figure is about 30000 ms and not a real start
  // time.
  while (service.requests("/api/connectors/roon/snapshot").size() == before && Clock::now() - serveStart < 30s)
    std::this_thread::sleep_for(1ms);
  double serveFirst = std::chrono::duration<double, std::milli>(Clock::now() - serveStart).count();
  serve.signal(SIGTERM);
  serve.wait(10s);

  std::printf("connector: %s\n\n| figure | value |\n|---|---|\n", kb::bench::ConnectorUnderTest().c_str());
  // The POST count covers all that the poller logged, including those before and after the timed
  // seconds shown beside it.
  std::printf("| run | %.1f s, %d zones, %zu snapshot POSTs, native frames %s |\n", wall, kZones, posts.size(),
              generation.empty() ? "off (no native generation)" : "1 Hz");
  std::printf("| RSS steady (end) / peak (VmHWM) | %.1f MB / %.1f MB |\n", endSample.rssKB / 1024.0,
              std::max(peak.peakKB, endSample.peakKB) / 1024.0);
  std::printf("| PSS / anonymous (end) | %.1f MB / %.1f MB |\n", endSample.pssKB / 1024.0, endSample.anonKB / 1024.0);
  std::printf("| private dirty (end) | %.2f MiB |\n", endSample.privateDirtyKB / 1024.0);
  // Share of one core over the timed run: 1.2 s of CPU in 60 s gives 2 %. Several busy threads can
  // take it past 100. Kernel time is already part of it, so user time is the difference.
  const double cpu = 100.0 * (endSample.cpuSeconds - startSample.cpuSeconds) / wall;
  const double kernel = 100.0 * (endSample.systemSeconds - startSample.systemSeconds) / wall;
  std::printf("| CPU per wall second | %.2f %% of one core (user %.2f %%, kernel %.2f %%) |\n", cpu, cpu - kernel,
              kernel);
  // Scaled to a minute whatever the run length: 307200 bytes in 30 s print as 600 KB per minute.
  std::printf("| bytes written to disk | %.0f KB per minute |\n",
              (endSample.writeBytes - startSample.writeBytes) / 1024.0 * 60.0 / wall);
  std::printf("| zone change -> snapshot POST, free of the rate limit | median %.2f ms, max %.2f ms (%zu) |\n",
              percentile(delays, 0.5), percentile(delays, 1.0), delays.size());
  std::printf("| zone change -> snapshot POST, behind the rate limit | median %.2f ms (%zu) |\n",
              percentile(limited, 0.5), limited.size());
  std::printf("| %d status round trips | median %.3f ms, p99 %.3f ms |\n", roundTrips, percentile(trips, 0.5),
              percentile(trips, 0.99));
  std::printf("| serve start -> first snapshot POST | %.0f ms |\n", serveFirst);

  std::printf(
      "\nAt the end of the timed run, per mapped object (kB):\n\n| mapping | RSS | private dirty |\n|---|---|---|\n");
  for (const auto& m : mappings) {
    // Mappings with no resident pages are left out; the rest keep their order, most private dirty
    // first.
    if (m.rssKB > 0) std::printf("| %s | %ld | %ld |\n", m.name.c_str(), m.rssKB, m.privateDirtyKB);
  }
  // One line for scripts that compare connectors.
  std::printf(
      "\nfigures rss_kb=%ld pss_kb=%ld private_dirty_kb=%ld anon_kb=%ld cpu_pct=%.3f user_pct=%.3f "
      "kernel_pct=%.3f\n",
      endSample.rssKB, endSample.pssKB, endSample.privateDirtyKB, endSample.anonKB, cpu, cpu - kernel, kernel);
  return 0;
}
