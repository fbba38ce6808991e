// KBMusicBridge: readings, captures, identity checks and confirmed favorite writes over the platform seam.
#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "music/bridge/descriptor.h"
#include "music/bridge/music_failure.h"
#include "music/bridge/music_platform.h"
#include "music/bridge/settling_gate.h"

namespace kb::music::bridge {

// Time as the bridge sees it: a monotonic clock and sleep (favorite confirmation, settling gates) and the wall
// clock for "updatedAt". Tests drive all three.
struct BridgeTiming {
  MonotonicClock clock;
  SleepFunction sleep;
  std::function<std::int64_t()> unixMillis;
  static BridgeTiming system();
};

// A track that a favorite command can address later: what it was when captured, and its stable reference.
struct KBCapturedTrack {
  QString persistentID;
  std::int64_t databaseID = 0;
  QString artist;
  QString name;
  QString ref;                           // random UUID, upper case
  std::optional<Descriptor> descriptor;  // the object specifier as the Music app returned it
  std::shared_ptr<KBMusicSettlingGate> settling;
};

// The only code that talks to the Music app (through the platform seam). One thread at a time; no locks.
class KBMusicBridge {
 public:
  static constexpr int kMaxCaptures = 128;
  static constexpr int kMaxTextBytes = 1000;
  static constexpr int kPersistentIdLength = 16;
  static constexpr double kConfirmSpacing = 0.5;
  static constexpr int kConfirmReads = 21;
  static constexpr double kConfirmMinimumAge = 5.0;
  static constexpr double kConfirmGiveUpAge = 10.0;

  explicit KBMusicBridge(std::shared_ptr<MusicPlatform> platform, BridgeTiming timing = BridgeTiming::system());
  KBMusicBridge(const KBMusicBridge&) = delete;
  KBMusicBridge& operator=(const KBMusicBridge&) = delete;
  ~KBMusicBridge();

  bool requestPermission(MusicFailure* error);
  std::optional<QJsonObject> readSnapshot(MusicFailure* error);          // with captures
  std::optional<QJsonObject> readPlaybackSnapshot(MusicFailure* error);  // without
  QJsonObject readArtworkSnapshot(MusicFailure* error);                  // never fails; may be empty
  std::optional<bool> favoriteForTrackRef(const QString& trackRef, MusicFailure* error);
  std::optional<bool> favoriteForTrackRef(const QString& trackRef, const AdmissionCallback& admission,
                                          MusicFailure* error);
  std::optional<bool> setFavorite(bool desired, const QString& trackRef, const AdmissionCallback& admission,
                                  MusicFailure* error);
  const QJsonObject& favoriteDiagnostics() const { return favoriteDiagnostics_; }

 private:
  MusicFailure failure(const QString& code) const { return MusicFailure::code(code); }
  void eventDidFail(const MusicFailure& failure);
  bool permission(bool askUser, MusicFailure* error);
  bool connect(MusicFailure* error);
  MusicFailure mappedError() const;
  qint64 lastErrorNumber() const { return lastError_ ? lastError_->number : 0; }
  std::optional<Descriptor> event(FourCharCode eventId, const Descriptor& target, std::optional<bool> value);
  std::optional<Descriptor> property(FourCharCode property, const Descriptor* container,
                                     std::optional<bool> value = std::nullopt);
  std::optional<Descriptor> libraryFile(std::int64_t trackId, QJsonObject& diagnostics);
  bool matches(const KBCapturedTrack& captured);
  std::optional<bool> readFavorite(const KBCapturedTrack& captured);
  std::optional<bool> displayFavorite(const QString& persistentID, std::int64_t databaseID);
  std::optional<QString> artwork(ScriptingTrack& track);
  std::optional<QJsonObject> readSnapshotWithCaptures(bool capture, MusicFailure* error);
  std::optional<QJsonObject> readSnapshotSteps(bool capture, MusicFailure* error);
  KBCapturedTrack* capturedTrack(const QString& trackRef);
  KBCapturedTrack* findCapture(const QString& persistentID, std::int64_t databaseID, const QString& name,
                               const QString& artist);
  void storeCapture(KBCapturedTrack captured);
  std::optional<bool> favoriteChecked(const QString& trackRef, const AdmissionCallback& admission, MusicFailure* error);
  std::optional<bool> confirmWrite(bool desired, KBCapturedTrack& captured, const AdmissionCallback& admission,
                                   MusicFailure* error);
  KBCapturedTrack* admittedCapture(const QString& trackRef, const AdmissionCallback& admission, MusicFailure* error);

  std::shared_ptr<MusicPlatform> platform_;
  BridgeTiming timing_;
  QJsonObject favoriteDiagnostics_{{"stage", "not_observed"}};
  std::unique_ptr<ScriptingApplication> application_;
  std::optional<MusicFailure> lastError_;
  std::map<QString, KBCapturedTrack> captures_;
  std::vector<QString> order_;
  std::shared_ptr<ScriptingTrack> artworkTrack_;
  std::optional<QJsonObject> artworkSnapshot_;
  std::optional<QString> artworkIdentity_;
  std::optional<QString> cachedArtwork_;
  std::optional<std::int32_t> lastPermissionStatus_;
};

}  // namespace kb::music::bridge
