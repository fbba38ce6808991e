// MprisMusicAccess: MusicAccess over the MPRIS media players on the session bus.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "music/music_access.h"

class QThread;

namespace kb::music::mpris {

class MprisFollower;

// Music access over MPRIS on the session bus: reads whichever `org.mpris.MediaPlayer2.*` player is playing
// (else one that is paused, else any), in the snapshot shape the connector takes. The favorite of an MPRIS
// player cannot be written, so tracks carry an empty "trackRef" and "favoriteWritable": false, and favorite
// commands fail with "track_unavailable". Artwork comes from a local `mpris:artUrl` (file:// only) in the places
// players keep covers (mpris_artwork.h).
//
// The players are followed by their signals on a thread and bus connection of the access's own (mpris_follower.h)
// into a mirror (mpris_mirror.h); a reading is built from the mirror and sends nothing on the bus, so the access
// never blocks once prepared (only the artwork side asks the bus, for the owner of a cover). Players are
// untrusted: signals and answers whose types are not the interface's are not read; a message over
// `kLongestReplyBytes` is refused by the bus library before it is read (which costs the connection: the players
// are then read again one at a time on a new one, and the one whose answer costs it again is left out for
// `kOversizedPause`); a player sending more than 20 signals a second is read at most once a second.
class MprisMusicAccess final : public MusicAccess {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  using Steady = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kCallTimeoutMs = 2000;
  static constexpr qsizetype kLongestTextBytes = 1000;
  static constexpr int kMostPlayers = 32;
  static constexpr long kLongestReplyBytes = 1 << 20;
  static constexpr std::chrono::seconds kOversizedPause{60};

  // `now` stamps the readings; `steady` times the players' positions, which are read again every
  // `positionInterval` while playing.
  explicit MprisMusicAccess(Now now = {}, Steady steady = {},
                            std::chrono::milliseconds positionInterval = std::chrono::seconds(5));
  ~MprisMusicAccess() override;

  bool neverBlocks() const override { return true; }
  // Waits, the first time only, for the follower's survey of the players already running (catchUp).
  void prepare() override;
  void requestAuthorization() override;
  protocol::JSONObject snapshot() override;
  Reading reading() override;
  // The MPRIS `Identity` of the player the last snapshot came from, as the player last gave it.
  QString playerName() override;
  // The player and its `mpris:artUrl` of the last snapshot: a cover is read only from there.
  std::optional<QString> artworkSource() override;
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
  // Waits until the mirror has taken in what the bus sent before this call and the reads that followed; false
  // when `timeout` passed first. The first reading waits so (prepare), so it does not miss the players already
  // running.
  bool catchUp(std::chrono::milliseconds timeout);
  // The snapshot of one player's reading, taken at `updatedAtMs`.
  static protocol::JSONObject snapshotOf(const Player& player, double updatedAtMs);

 private:
  // The reading a snapshot is built from: the preferred player, or the code of why there is none.
  std::variant<Player, std::string_view> readPlayer();
  // The follower, started on first use without waiting for it.
  MprisFollower& follower();
  // The uid of the process behind a bus name, as the bus knows it.
  std::optional<uid_t> playerUser(const QString& name);

  Now now_;
  Steady steady_;
  std::chrono::milliseconds positionInterval_;
  const QString connectionName_;
  std::once_flag started_;
  std::once_flag prepared_;
  std::unique_ptr<QThread> thread_;
  MprisFollower* follower_ = nullptr;  // lives on thread_
  // The diagnostics belong to the readings of `snapshot` (the controller's music queue) only.
  protocol::JSONObject diagnostics_;
  QString lastService_;
  QString lastArtUrl_;
  // The artwork side keeps the last conversion, so a track's cover is converted once.
  QString artworkSource_;
  std::optional<std::string> artworkBase64_;
};

}  // namespace kb::music::mpris
