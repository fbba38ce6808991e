// MprisMirror: what the MPRIS players on the bus last said, kept from their signals and the answers to our reads.
#pragma once

#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <map>
#include <optional>

#include "music/mpris/mpris_music_access.h"

namespace kb::music::mpris {

inline const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
inline const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");

// The players' state as their signals and our reads left it. It sends nothing: each handler says what has to be
// read next, and the bus side (mpris_follower.h) asks for it. Players are untrusted, so every signal's arguments
// and every answer are type-checked before they are read; a container is only demarshalled after its signature
// matched. Not thread-safe: the follower guards it.
class MprisMirror {
 public:
  using Clock = std::chrono::steady_clock;
  using Player = MprisMusicAccess::Player;

  static constexpr int kMostPlayers = MprisMusicAccess::kMostPlayers;
  static constexpr int kMostSignalsPerSecond = 20;
  static constexpr std::chrono::seconds kPositionInterval{5};

  explicit MprisMirror(Clock::duration positionInterval = kPositionInterval) : positionInterval_(positionInterval) {}

  // What a player needs asked, as bits.
  enum Read : unsigned {
    kNothing = 0,
    kAll = 1,       // Properties.GetAll of the player interface
    kPosition = 2,  // Properties.Get of Position
    kIdentity = 4,  // Properties.Get of the root interface's Identity
    kLater = 8,     // flooding: read everything within a second (see `changedPlayers`)
  };

  // A player appeared under `service`, owned by the unique name `owner`. A new owner starts from nothing. False
  // when `kMostPlayers` are followed already (the newest are the ones left out).
  bool follow(const QString& service, const QString& owner);
  void forget(const QString& service);
  bool follows(const QString& service) const { return players_.count(service) > 0; }
  QStringList services() const;
  QString ownerOf(const QString& service) const;
  QString serviceOf(const QString& owner) const;

  // Signals, as the bus delivered them from the unique name `owner`; each returns the reads it calls for.
  unsigned propertiesChanged(const QString& owner, const QVariantList& arguments, Clock::time_point now);
  unsigned seeked(const QString& owner, const QVariantList& arguments, Clock::time_point now);

  // Answers to our reads (a reply or an error message).
  void allRead(const QString& service, const QDBusMessage& reply, Clock::time_point now);
  void positionRead(const QString& service, const QDBusMessage& reply, Clock::time_point now);
  void identityRead(const QString& service, const QDBusMessage& reply);

  // The players marked changed by a flood, unmarked as they are returned.
  QStringList changedPlayers();
  // The playing players whose position was last read `positionInterval` or longer ago.
  QStringList positionsDue(Clock::time_point now) const;
  bool anyPlaying() const;

  // The preferred player (playing, else paused, else any; the first in name order among equals) with its position
  // at `now`; none when no player gave a usable reading.
  std::optional<Player> preferred(Clock::time_point now) const;
  // The Identity a player gave; none when it gave none that is a text.
  std::optional<QString> identity(const QString& service) const;

 private:
  struct Followed {
    QString owner;
    bool usable = false;  // a GetAll answer of the interface's types came in
    QString status;
    QVariantMap metadata;
    double rate = 1;
    qint64 positionUs = 0;
    Clock::time_point positionAt;  // when positionUs held
    Clock::time_point positionReadAt;
    std::optional<QString> identity;
    Clock::time_point windowStart;
    int signalsInWindow = 0;
    bool changed = false;
  };
  Followed* byOwner(const QString& owner);
  // Counts a signal; false when the player is over its budget for this second (it is then marked changed).
  static bool admit(Followed& player, Clock::time_point now);
  // Moves the position anchor to `now`, so a change of status or rate applies from here on.
  static void anchor(Followed& player, Clock::time_point now);
  static qint64 positionAt(const Followed& player, Clock::time_point now);

  Clock::duration positionInterval_;
  std::map<QString, Followed> players_;  // by service, so in name order
};

}  // namespace kb::music::mpris
