// libFuzzer entry for the simulated Music app: the input is its script. A script the parser takes runs in the app,
// read through the bridge and the scripting access at a few moments of its timeline, with a favorite read and
// written; every reading that succeeds is one the connector's snapshot reader accepts.
#include <QFile>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "companion_fuzz.h"
#include "fuzz_dir.h"
#include "music/bridge/scripting_music_access.h"
#include "music/music_error.h"
#include "music/simulation/simulated_music_app.h"
#include "music/simulation/simulation_script.h"

namespace {

using kb::music::MusicError;
using kb::music::bridge::BridgeTiming;
using kb::music::bridge::ScriptingMusicAccess;
using kb::music::simulation::SimulatedMusicApp;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kb::fuzz::startQt();
  static const QString dir = QString::fromStdString(kb::fuzz::ScratchDir());
  const QByteArray script(reinterpret_cast<const char*>(data), qsizetype(size));
  QString error;
  if (!kb::music::simulation::parseSimulationScript(script, dir, &error)) {
    kb::fuzz::check(!error.isEmpty());
    return 0;
  }
  const QString path = dir + "/music.json";
  QFile::remove(path + ".favorites.json");
  {
    QFile file(path);
    kb::fuzz::check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(script);
  }
  // Time moves only when the bridge sleeps or the target moves it.
  auto now = std::make_shared<double>(1000.0);
  const BridgeTiming timing{[now] { return *now; }, [now](double s) { *now += s; },
                            [now] { return std::int64_t(1'700'000'000'000 + *now * 1000); }};
  auto app = std::make_shared<SimulatedMusicApp>(path, [now] { return *now; });
  ScriptingMusicAccess access(app, timing);
  for (double step : {0.0, 5.0, 61.0}) {
    *now += step;
    try {
      const auto snapshot = access.snapshot();
      kb::fuzz::connectorAccepts(snapshot);
      (void)access.favoriteDiagnostics();
      if (auto artwork = access.artworkSnapshot()) (void)artwork->size();
      const auto track = snapshot.value(QStringLiteral("track")).object();
      const QString ref = track ? track->value(QStringLiteral("trackRef")).string().value_or(QString()) : QString();
      if (!ref.isEmpty()) {
        const bool was = access.favorite(ref, [] { return true; });
        access.setFavorite(ref, !was, [] { return true; });
      }
    } catch (const MusicError&) {
    }
  }
  return 0;
}
