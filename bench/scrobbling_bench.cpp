// The tracker's hot paths: one save of a full queue (serialize, seal, atomic replace with
// fsync) and one Observe during steady playback, on a real sealed store in a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "base/json.h"
#include "config/store.h"
#include "scrobbling/tracker.h"

namespace {

using namespace std::chrono_literals;
using namespace kb;
using namespace kb::scrobbling;

class Dir {
 public:
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kbbench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A ready, bound tracker whose queue holds `queued` plays of realistic size.
std::shared_ptr<Tracker> boundTracker(const Dir& dir, const ManualClock& clock, int queued) {
  auto store = *config::OpenEncrypted(dir.path, std::string(32, 'k'));
  (void)store->Update([](config::Config& c) {
    c.BridgeOrigin = "https://kestrelbox.app";
    c.ConnectorID = "connector-1";
  });
  state s;
  s.Binding = "binding-0123456789abcdef";
  s.Connector = "https://kestrelbox.app/connector-1";
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  for (int i = 0; i < queued; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    s.Queue.push_back({Play{id, now - 3600 + i / 10, 245000, 122500,
                            Track{"The Example Ensemble", "A Song Title Of Ordinary Length " + std::to_string(i),
                                  "An Album Called Something"}},
                       i % 7 == 0});
  }
  if (!store->PrivateState(std::string_view(*json::Encode(s)))) throw std::runtime_error("seed");
  return Tracker::New(store, clock, SecureRandom);
}

// One save: Flush does nothing else but forget two timing fields.
void BM_SaveQueued(benchmark::State& st) {
  Dir dir;
  ManualClock clock;
  auto tracker = boundTracker(dir, clock, static_cast<int>(st.range(0)));
  for (auto _ : st) tracker->Flush();
  if (!tracker->Status().Code.empty()) st.SkipWithError("save failed");
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir.path + "/scrobbling.enc"));
}
BENCHMARK(BM_SaveQueued)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

// Snapshots `stepMs` apart on a 10-hour track; a new track every 200 s keeps plays from qualifying,
// so the queue stays as seeded. With 1-s steps every fifth Observe saves, as in real playback.
void observeSteady(benchmark::State& st, std::int64_t stepMs) {
  Dir dir;
  ManualClock clock;
  auto tracker = boundTracker(dir, clock, static_cast<int>(st.range(0)));
  const std::int64_t duration = 36000000;
  std::int64_t pos = 0;
  int track = 0;
  Track t{"The Example Ensemble", "Song 0", "Album"};
  for (auto _ : st) {
    clock.advance(std::chrono::milliseconds(stepMs));
    pos += stepMs;
    if (pos > 200000) {
      pos = 0;
      t.Name = "Song " + std::to_string(++track);
    }
    tracker->Observe(Now(clock), "playing", pos, duration, t);
  }
  if (!tracker->Status().Code.empty()) st.SkipWithError("tracker failed");
}

void BM_ObserveSteadyPlayback(benchmark::State& st) { observeSteady(st, 1000); }
BENCHMARK(BM_ObserveSteadyPlayback)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The in-memory part alone: 1-ms steps reach a checkpoint only every 5000 snapshots.
void BM_ObserveBetweenSaves(benchmark::State& st) { observeSteady(st, 1); }
BENCHMARK(BM_ObserveBetweenSaves)->Arg(0)->Arg(10000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
