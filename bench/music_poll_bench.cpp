// Cost of reading the music player: one reading of the MPRIS access (built from its mirror of the players' signals)
// against a real mpv on a private session bus, a controller polling once a second, and the artwork conversion of a
// large cover. Reports figures only.
#include <time.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "music/artwork_image.h"
#include "music/mpris/mpris_music_access.h"
#include "music/native_music_controller.h"
#include "music/source/default_music_access.h"
#include "private_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using kb::protocol::JSONObject;

double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

struct Figures {
  std::vector<double> wallMs, cpuMs;
  void print(const char* what) const {
    std::printf("| %s | median %.3f ms, p99 %.3f ms | median %.3f ms, p99 %.3f ms | %zu |\n", what,
                percentile(wallMs, 0.5), percentile(wallMs, 0.99), percentile(cpuMs, 0.5), percentile(cpuMs, 0.99),
                wallMs.size());
  }
};

template <typename F>
Figures measure(int count, F&& operation) {
  Figures figures;
  for (int i = 0; i < count; ++i) {
    const auto wall = Clock::now();
    const double cpu = processCpuMs();
    operation();
    figures.cpuMs.push_back(processCpuMs() - cpu);
    figures.wallMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wall).count());
  }
  return figures;
}

QByteArray largeCover() {
  QImage image(3000, 3000, QImage::Format_RGB32);
  std::mt19937 random(1);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      line[x] = qRgb((x / 12) % 256, (y / 12) % 256, int(random() % 48) + ((x ^ y) & 0x3f));
    }
  }
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(90);
  writer.write(image);
  return jpeg;
}

QString mprisPlugin() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/mpv/scripts/mpris.so", "/usr/lib/mpv/scripts/mpris.so",
                           "/etc/mpv/scripts/mpris.so", "/usr/share/mpv/scripts/mpris.so"}) {
    if (QFile::exists(path)) return path;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  kb::bench::RunInPrivateSession(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int polls = argc > 2 ? std::atoi(argv[2]) : 1000;
  QCoreApplication app(argc, argv);

  std::printf("| figure | wall | process CPU | samples |\n|---|---|---|---|\n");
  const QByteArray cover = largeCover();
  measure(2, [&] { kb::music::artworkBase64FromImageData(cover); });  // warm up the image plugins
  measure(20, [&] {
    kb::music::artworkBase64FromImageData(cover);
  }).print(qPrintable(QStringLiteral("artwork: %1 KB 3000x3000 JPEG -> thumbnail JPEG").arg(cover.size() / 1024)));

  {
    // The simulated Music app through the scripting access and its bridge: a library track that is playing, so a
    // reading captures it, checks its identity and reads its favorite, as a real reading would.
    QTemporaryDir simDir;
    const QString scriptPath = simDir.filePath("music.json");
    QFile script(scriptPath);
    script.open(QIODevice::WriteOnly);
    script.write(R"({"tracks":[{"id":7,"persistentID":"0123456789ABCDEF","databaseID":5007,"name":"Song 7",
      "artist":"Artist","album":"Album","duration":200.5}],
      "timeline":[{"at":0,"state":"playing","track":7,"position":10}]})");
    script.close();
    auto simulated = kb::music::source::makeSimulatedMusicAccess(scriptPath);
    simulated->snapshot();
    measure(polls, [&] { simulated->snapshot(); }).print("simulated app poll (scripting access, one track)");
  }

  const QString mpv = QStandardPaths::findExecutable("mpv");
  const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
  const QString plugin = mprisPlugin();
  if (mpv.isEmpty() || ffmpeg.isEmpty() || plugin.isEmpty()) {
    std::printf("\nMPRIS figures skipped: needs mpv, the mpv-mpris plugin and ffmpeg\n");
    return 0;
  }
  QTemporaryDir dir;
  const QString audio = dir.filePath("tone.flac");
  QProcess::execute(ffmpeg,
                    {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=600", "-metadata",
                     "title=Bench Tone", "-metadata", "artist=Bench", "-metadata", "album=Bench", audio});
  QProcess player;
  player.start(mpv, {"--no-config", "--script=" + plugin, "--ao=null", "--no-video", "--no-terminal", audio});
  player.waitForStarted();

  kb::music::mpris::MprisMusicAccess access;
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    try {
      ready = access.snapshot().value("track").object().has_value();
    } catch (const std::exception&) {
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    std::printf("\nmpv did not appear on the bus\n");
    return 1;
  }
  measure(polls, [&] { access.snapshot(); }).print("MPRIS poll (mpv, one player)");
  // Its own reading: a fresh access has no recent playback reading to reuse.
  kb::music::mpris::MprisMusicAccess artworkOnly;
  measure(std::max(1, polls / 10), [&] { artworkOnly.artworkSnapshot(); }).print("MPRIS artwork reading (no cover)");

  // The poll path as the companion runs it: a controller with its 1-s timer, nothing else in the process.
  auto shared = std::make_shared<kb::music::mpris::MprisMusicAccess>();
  std::atomic<int> published{0};
  kb::music::NativeMusicController controller(shared);
  const double cpuBefore = processCpuMs();
  const auto wallBefore = Clock::now();
  controller.start([&](const JSONObject&, const QString&) { ++published; });
  // The mirror's readings run on this thread's event loop, as on the companion's main thread.
  QTimer::singleShot(std::chrono::seconds(seconds), &app, &QCoreApplication::quit);
  app.exec();
  controller.stop();
  const double cpu = processCpuMs() - cpuBefore;
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  std::printf("\n| controller polling once a second | value |\n|---|---|\n");
  std::printf("| run | %.1f s, %d snapshots published |\n", wall, published.load());
  std::printf("| process CPU | %.1f ms in total, %.3f ms per poll |\n", cpu, cpu / std::max(1, published.load()));
  std::printf("| share of one core | %.4f %% |\n", cpu / (wall * 1000) * 100);

  player.terminate();
  player.waitForFinished(5000);
  return 0;
}
