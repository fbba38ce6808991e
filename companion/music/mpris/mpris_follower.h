// MprisFollower: keeps an MprisMirror up to date from the session bus, on a thread of its own.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "music/mpris/mpris_mirror.h"

class QDBusServiceWatcher;

namespace kb::music::mpris {

// Follows the MPRIS players on a bus connection of its own: `NameOwnerChanged` for `org.mpris.MediaPlayer2.*`, and
// for each player `PropertiesChanged` and `Seeked` from its unique name on /org/mpris/MediaPlayer2. It reads a
// player with GetAll (and its Identity) when it appears, again when a signal invalidates what the mirror keeps, and
// its Position on Seeked, on a change of track or status, and every 5 s while it plays. With no player, or none
// playing, nothing here wakes up until the bus says something.
//
// Lives on its own thread (the access's); everything but `withMirror`, `catchUp` and `checkConnection` runs there.
class MprisFollower : public QObject {
  Q_OBJECT

 public:
  using Clock = MprisMirror::Clock;
  using Steady = MprisMusicAccess::Steady;

  MprisFollower(QString connectionName, Steady steady, Clock::duration positionInterval);
  ~MprisFollower() override;

  // Connects and surveys the players on the bus. Runs on the follower's thread.
  Q_INVOKABLE void start();

  // Any thread: `work` on the mirror, under its lock.
  template <typename F>
  auto withMirror(F work) {
    std::lock_guard lock(mirrorMutex_);
    return work(std::as_const(mirror_));
  }
  // Any thread: waits until the follower has handled what the bus sent before this call and the reads that
  // started meanwhile; false when `timeout` passed first.
  bool catchUp(std::chrono::milliseconds timeout);
  // Any thread: true while the connection lives; a lost one is made again on the follower's thread.
  bool checkConnection();
  // Any thread: the name of the follower's current connection, for a blocking question from another thread.
  QString connectionName();

 private Q_SLOTS:
  void onPropertiesChanged(const QDBusMessage& message);
  void onSeeked(const QDBusMessage& message);

 private:
  enum class Call { listNames, nameOwner, all, position, identity, ping };
  struct Pending {
    QString service;
    Call call;
    quint64 ticket = 0;  // of a ping for catchUp
  };

  void connectBus();
  void survey();
  void ownerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);
  void adopt(const QString& service, const QString& owner);
  void drop(const QString& service);
  void subscribe(const QString& owner, bool on);
  void unsubscribeAll();
  void ask(const QString& service, unsigned reads);
  void send(const QString& service, Call call, QDBusMessage request);
  void dispatch(quint64 id, const QDBusMessage& reply);
  void answered(const Pending& pending, const QDBusMessage& reply);
  void lost();
  void pingFor(quint64 ticket);
  int playerReadsInFlight() const;
  void refreshTimers();
  void settleIfIdle();

  const QString baseName_;
  const Steady steady_;
  int generation_ = 0;
  QDBusConnection bus_{QString()};
  QDBusServiceWatcher* watcher_ = nullptr;
  std::set<QString> subscribed_;  // owners whose signals this connection receives

  std::mutex mirrorMutex_;
  MprisMirror mirror_;  // written here under mirrorMutex_; read anywhere under it

  // Calls in flight by id, those queued while the follower is careful, and the reads to make again once one of
  // the same kind is answered (one read of each kind per player at a time).
  quint64 nextId_ = 0;
  std::map<quint64, Pending> pending_;
  std::deque<std::pair<Pending, QDBusMessage>> queued_;
  std::map<QString, unsigned> again_;
  // After a lost connection the players are read one at a time, so the one whose answer costs it is known.
  bool careful_ = false;
  std::map<QString, Clock::time_point> excluded_;
  bool warnedFull_ = false;
  QTimer floodTimer_{this};
  QTimer positionTimer_{this};
  QTimer exclusionTimer_{this};
  QTimer reconnectTimer_{this};

  // catchUp: the tickets asked for and the last one settled.
  std::mutex settleMutex_;
  std::condition_variable settled_;
  quint64 ticketsSettled_ = 0;
  quint64 ticketPinged_ = 0;  // follower thread only
  std::atomic<quint64> ticketsAsked_{0};
  std::mutex nameMutex_;
  QString connectionName_;  // under nameMutex_
  std::atomic<bool> reconnecting_{false};
};

}  // namespace kb::music::mpris
