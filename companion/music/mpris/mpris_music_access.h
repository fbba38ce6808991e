// MprisMusicAccess: MusicAccess over the MPRIS media players on the session bus.
#pragma once

#include <sys/types.h>

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "music/music_access.h"

namespace kb::music::mpris {

// Music access over MPRIS on the session bus: reads whichever `org.mpris.MediaPlayer2.*` player is playing
// (else one that is paused, else any), in the snapshot shape the connector takes. The favorite of an MPRIS
// player cannot be written, so tracks carry an empty "trackRef" and "favoriteWritable": false, and favorite
// commands fail with "track_unavailable". Artwork comes from a local `mpris:artUrl` (file:// only) in the places
// players keep covers (mpris_artwork.h).
//
// One poll costs one ListNames call and one Properties.GetAll of the player interface per player (at most
// `kMostPlayers`), sent together on a bus connection of its own. Players are untrusted: a reply whose types are
// not the interface's leaves its player out and is never demarshalled as something it is not; a reply over
// `kLongestReplyBytes` is refused by the bus library before it is read (which costs the connection: the players
// not yet answered are then read again one at a time on a new one, and the one that sent it is left out for a
// minute). Replies are handled as they arrive and dropped at once.
// The artwork side reuses the playback side's reading when it is less than a second old (the controller asks for
// artwork right after a reading), so a tick with an artwork fetch still costs one poll.
class MprisMusicAccess final : public MusicAccess {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  static constexpr int kCallTimeoutMs = 2000;
  static constexpr qsizetype kLongestTextBytes = 1000;
  static constexpr int kMostPlayers = 8;
  static constexpr long kLongestReplyBytes = 1 << 20;
  static constexpr std::chrono::seconds kOversizedPause{60};

  explicit MprisMusicAccess(Now now = {});
  ~MprisMusicAccess() override;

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
    QString owner;  // the unique bus name that answered
  };
  // The reading a snapshot is built from: the preferred player, or a failure code.
  Player readPlayer();
  // The snapshot of one player's reading, taken at `updatedAtMs`.
  static protocol::JSONObject snapshotOf(const Player& player, double updatedAtMs);

 private:
  struct Poll;
  // The connection, made again when the bus library has dropped it.
  QDBusConnection bus();
  QStringList playerNames(const QDBusConnection& bus);
  // The uid of the process behind a bus name, as the bus knows it.
  std::optional<uid_t> playerUser(const QString& name);
  // Reads the players together; returns those whose call the lost connection took with it.
  QStringList readPlayers(const QDBusConnection& bus, const QStringList& names, Poll& poll);
  std::optional<QString> identityOf(const QString& service);

  Now now_;
  const QString connectionName_;
  std::mutex busMutex_;
  std::optional<QDBusConnection> bus_;
  std::map<QString, std::chrono::steady_clock::time_point> oversized_;  // under busMutex_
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
