// A simulated Music app on a script in a temporary directory, and bridges on it, all on one test clock.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryDir>
#include <atomic>
#include <memory>

#include "music/bridge/music_bridge.h"
#include "music/simulation/simulated_music_app.h"

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace kb::companion::testing {

using music::bridge::BridgeTiming;
using music::bridge::KBMusicBridge;
using music::bridge::MonotonicClock;
using music::simulation::SimulatedMusicApp;

// Seconds on a clock that moves only when the code under test sleeps or the test advances it.
// Atomic, because the controller runs the bridge on its own threads.
struct TestTime {
  std::atomic<double> now{1000.0};
  BridgeTiming timing() {
    return BridgeTiming{[this] { return now.load(); }, [this](double s) { now += s; },
                        [this] { return std::int64_t(1'700'000'000'000 + now.load() * 1000); }};
  }
  MonotonicClock clock() {
    return [this] { return now.load(); };
  }
};

inline QJsonObject libraryTrack(std::int64_t id, const QString& persistentID = {}) {
  return QJsonObject{
      {"id", qint64(id)},
      {"persistentID", persistentID.isEmpty() ? QString("%1").arg(id, 16, 16, QChar('0')).toUpper() : persistentID},
      {"databaseID", qint64(id + 5000)},
      {"name", QString("Song %1").arg(id)},
      {"artist", "Artist"},
      {"album", "Album"},
      {"duration", 200.5}};
}

inline QJsonObject playing(std::int64_t trackId, double position = 10, double at = 0) {
  return QJsonObject{{"at", at}, {"state", "playing"}, {"track", qint64(trackId)}, {"position", position}};
}

class MusicSimulation {
 public:
  explicit MusicSimulation(TestTime& time) : time_(time) {}

  QString path() const { return dir_.filePath("music.json"); }

  // Replaces the script atomically, as a person editing it with a tool would.
  void write(const QJsonObject& script) {
    QSaveFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(script).toJson());
    ASSERT_TRUE(file.commit());
  }

  // The app on the current script; made on first use.
  std::shared_ptr<SimulatedMusicApp> app() {
    if (!app_) app_ = std::make_shared<SimulatedMusicApp>(path(), time_.clock());
    return app_;
  }
  std::unique_ptr<KBMusicBridge> bridge() { return std::make_unique<KBMusicBridge>(app(), time_.timing()); }

  QJsonObject favoritesFile() const {
    QFile file(path() + ".favorites.json");
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
  }

  QTemporaryDir& dir() { return dir_; }

 private:
  TestTime& time_;
  QTemporaryDir dir_;
  std::shared_ptr<SimulatedMusicApp> app_;
};

}  // namespace kb::companion::testing
