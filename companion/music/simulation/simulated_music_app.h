// SimulatedMusicApp: a Music app of our own that serves the bridge's platform seam from a script file.
#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "music/bridge/music_platform.h"
#include "music/bridge/settling_gate.h"
#include "music/simulation/simulation_script.h"

namespace kb::music::simulation {

// A Music app of our own that serves the platform seam from a script file: a small library, a playback timeline,
// favorite flags that lag or flip back, and failures on demand. The script is read again whenever the file
// changes, so a test or a demo can change the app while it runs. Every favorite write it accepts is written to
// `<script>.favorites.json` (atomically) for outside checks. Safe to share between bridges on different threads.
class SimulatedMusicApp : public bridge::MusicPlatform {
 public:
  // The script's size limit: the demo's is 1.5 KB, a library of a thousand tracks well under a megabyte.
  static constexpr qsizetype kScriptLimit = 1 << 20;

  explicit SimulatedMusicApp(QString scriptPath, bridge::MonotonicClock clock = bridge::systemUptimeClock());
  ~SimulatedMusicApp() override;

  QString scriptPath() const { return scriptPath_; }
  QString favoritesPath() const { return scriptPath_ + ".favorites.json"; }
  // Why the last change of the script was not taken; empty when it was.
  QString scriptError() const;
  // Raw events answered so far (for benchmarks and tests of poll cost).
  std::uint64_t eventCount() const;

  bool isMusicRunning() override;
  std::int32_t determinePermission(bool askUser) override;
  std::unique_ptr<bridge::ScriptingApplication> makeScriptingApplication(bridge::FailedEventDelegate delegate) override;
  bridge::EventReply sendEvent(bridge::FourCharCode eventId, const bridge::Descriptor& directObject,
                               const bridge::Descriptor* data) override;

 private:
  class Application;
  class Track;
  struct FavoriteState {
    bool value = false;               // what the app stores
    std::optional<double> writtenAt;  // last accepted write still in its lag or revert window
    bool previous = false;            // value before that write
    bool written = false;             // a write was accepted (goes to the favorites file)
  };
  struct FileStamp {
    qint64 mtimeNs = -1;
    qint64 size = -1;
    quint64 inode = 0;
    bool operator==(const FileStamp&) const = default;
  };

  void refreshLocked();
  void adoptLocked(SimScript script);
  const SimTimelineEntry* currentEntryLocked() const;
  const SimTrack* currentTrackLocked() const;
  bool favoriteLocked(const SimTrack& track);
  std::int32_t writeFavoriteLocked(const SimTrack& track, bool desired);
  void saveFavoritesLocked();
  // A scripted failure for `operation`: returns its status (reported by the caller) or throws.
  std::optional<std::int32_t> failureLocked(const QString& operation) const;
  bridge::EventReply answerLocked(bridge::FourCharCode eventId, const bridge::Descriptor& directObject,
                                  const bridge::Descriptor* data);

  // Scripting view reads, under the lock.
  bridge::FourCharCode playerState(const bridge::FailedEventDelegate& delegate);
  double playerPosition(const bridge::FailedEventDelegate& delegate);
  std::optional<std::int64_t> currentTrackId(const bridge::FailedEventDelegate& delegate);
  template <class T, class Read>
  T trackRead(std::int64_t id, const char* operation, const bridge::FailedEventDelegate& delegate, Read read);

  const QString scriptPath_;
  const bridge::MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::optional<SimScript> script_;
  FileStamp stamp_{-2, -2, 0};  // matches no file, present or missing, so the first look reads
  QString scriptError_;
  double loadedAt_ = 0;
  std::optional<std::int32_t> askedAnswer_;
  std::map<std::int64_t, FavoriteState> favorites_;
  std::uint64_t events_ = 0;
};

}  // namespace kb::music::simulation
