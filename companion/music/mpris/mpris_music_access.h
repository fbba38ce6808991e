#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "music/music_access.h"

namespace kb::music::mpris {

// Music access over MPRIS on the session bus: reads whichever `org.mpris.MediaPlayer2.*` player is playing
// (else one that is paused, else any), in the snapshot shape the connector takes. The favorite of an MPRIS
// player cannot be written, so tracks carry an empty "trackRef" and "favoriteWritable": false, and favorite
// commands fail with "track_unavailable". Artwork comes from a local `mpris:artUrl` (file:// only).
//
// One poll costs one ListNames call and one Properties.GetAll of the player interface per player, sent together.
// The artwork side reuses the playback side's reading when it is less than a second old (the controller asks for
// artwork right after a reading), so a tick with an artwork fetch still costs one poll.
class MprisMusicAccess final : public MusicAccess {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  static constexpr int kCallTimeoutMs = 2000;
  static constexpr qsizetype kLongestTextBytes = 1000;

  explicit MprisMusicAccess(QDBusConnection connection = QDBusConnection::sessionBus(), Now now = {});

  void requestAuthorization() override;
  protocol::JSONObject snapshot() override;
  // The MPRIS `Identity` of the player the last snapshot came from, asked once per player.
  QString playerName() override;
  protocol::JSONObject favoriteDiagnostics() override;
  std::optional<protocol::JSONObject> artworkSnapshot() override;
  bool favorite(const QString& trackRef) override;
  using MusicAccess::favorite;
  bool setFavorite(const QString& trackRef, bool desired, const Admission& admission) override;

  // One player's reading as the bus gave it.
  struct Player {
    QString service;
    QString status;  // "Playing", "Paused" or "Stopped"
    QVariantMap metadata;
    qint64 positionUs = 0;
  };
  // The reading a snapshot is built from: the preferred player, or a failure code.
  Player readPlayer();
  // The snapshot of one player's reading, taken at `updatedAtMs`.
  static protocol::JSONObject snapshotOf(const Player& player, double updatedAtMs);

 private:
  QStringList playerNames();
  std::optional<QString> identityOf(const QString& service);

  QDBusConnection connection_;
  Now now_;
  // The newest reading of `snapshot`, shared with the artwork side.
  std::mutex lastMutex_;
  std::optional<Player> lastPlayer_;
  std::chrono::steady_clock::time_point lastAt_;
  // The diagnostics belong to the readings of `snapshot` (the music queue) only.
  protocol::JSONObject diagnostics_;
  // The player of the last snapshot and its Identity, kept while the same player is read.
  QString identityService_;
  QString identity_;
  QString lastService_;
  // The artwork side keeps the last conversion, so a track's cover is converted once.
  QString artworkSource_;
  std::optional<std::string> artworkBase64_;
};

}  // namespace kb::music::mpris
