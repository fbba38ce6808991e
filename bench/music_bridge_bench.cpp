// Cover conversion and the cost of one reading of the simulated Music app through the scripting access.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "music/artwork_image.h"
#include "music/bridge/scripting_music_access.h"
#include "music/simulation/simulated_music_app.h"

namespace {

// A 3000×3000 photo-like cover (gradients and fine noise, so the decoder has real work), as JPEG at quality 90.
QByteArray largeCover() {
  QImage image(3000, 3000, QImage::Format_RGB32);
  // The fixed seed gives the same noise on every run, so raw_bytes and the timings of separate
  // runs describe the same picture.
  std::mt19937 random(7);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int n = int(random() % 24);
      // The modulo keeps each channel in 0..255 once noise is added: at x = 2999 the gradient is
      // 254, and with noise 23 the sum 277 wraps to 21.
      row[x] = qRgb((x * 255 / 3000 + n) % 256, (y * 255 / 3000 + n) % 256, ((x + y) * 255 / 6000 + n) % 256);
    }
  }
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 90);
  return jpeg;
}

void BM_ArtworkConversion3000(benchmark::State& state) {
  // Built before the timed loop, so painting and encoding the cover stay out of the reported time.
  const QByteArray raw = largeCover();
  std::size_t size = 0;
  for (auto _ : state) {
    auto base64 = kb::music::artworkBase64FromImageData(raw);
    // SkipWithError does not leave the loop body, so the next line must still cope with an empty
    // result.
    if (!base64) state.SkipWithError("no artwork");
    size = base64 ? base64->size() : 0;
    benchmark::DoNotOptimize(base64);
  }
  state.counters["raw_bytes"] = double(raw.size());
  state.counters["base64_bytes"] = double(size);
}
BENCHMARK(BM_ArtworkConversion3000)->Unit(benchmark::kMillisecond);

// One poll as the controller makes it: snapshot() of a library track that was captured on the first poll.
void BM_SimulatedPoll(benchmark::State& state) {
  QTemporaryDir dir;
  const QString path = dir.filePath("music.json");
  QJsonArray tracks;
  for (int i = 1; i <= 200; ++i) {
    // The persistent ID is the index as 16 upper-case hex digits, padded with zeros: track 10 gets
    // fifteen zeros and an A.
    tracks.append(QJsonObject{{"id", i},
                              {"persistentID", QString("%1").arg(i, 16, 16, QChar('0')).toUpper()},
                              {"databaseID", 1000 + i},
                              {"name", QString("Song %1").arg(i)},
                              {"artist", "Artist"},
                              {"album", "Album"},
                              {"duration", 200.0}});
  }
  const QJsonObject script{{"tracks", tracks},
                           {"timeline", QJsonArray{QJsonObject{{"at", 0}, {"state", "playing"}, {"track", 1}}}}};
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(QJsonDocument(script).toJson());
  // Closed before the app is built from this path, so no part of the script is still held in the
  // write buffer.
  file.close();
  auto app = std::make_shared<kb::music::simulation::SimulatedMusicApp>(path);
  kb::music::bridge::ScriptingMusicAccess access(app);
  access.snapshot();
  // Read after the first snapshot, so the events of that first poll do not count towards
  // events_per_poll.
  const std::uint64_t eventsBefore = app->eventCount();
  std::vector<double> wall;
  for (auto _ : state) {
    // Each poll is timed by hand as well, because the percentiles below need the single samples
    // and not just the framework's average.
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(access.snapshot());
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(wall.begin(), wall.end());
  state.counters["events_per_poll"] = double(app->eventCount() - eventsBefore) / double(state.iterations());
  // The samples must be sorted by now. With 1000 of them the median is index 500 and p99 is index
  // 990.
  state.counters["p50_us"] = wall[wall.size() / 2];
  state.counters["p99_us"] = wall[std::min(wall.size() - 1, wall.size() * 99 / 100)];
}
BENCHMARK(BM_SimulatedPoll)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Created ahead of the benchmarks, so the Qt code they run finds an application object.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
