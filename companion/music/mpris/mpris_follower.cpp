/*
 * Keeps a mirror of the media players on the session bus, fed by signals and asynchronous property
 * reads. After start, a survey lists the names; players found are adopted, subscribed to and read
 * through ask and send, and replies come back through dispatch to answered, which updates the
 * mirror. A lost connection is replaced by a new one with a new survey. The bus work runs on this
 * object's thread; mutexes guard the mirror, the connection name and the settled ticket, and
 * catchUp lets another thread wait until pending news has been taken in.
 */
#include "music/mpris/mpris_follower.h"

#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <algorithm>

#include "storage/bus_limit.h"

namespace kb::music::mpris {

namespace {

const QString kPlayerPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kPlayerPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kBus = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");

QDBusMessage busCall(const QString& member) { return QDBusMessage::createMethodCall(kBus, kBusPath, kBus, member); }

QDBusMessage getProperty(const QString& service, const QString& interface, const QString& name) {
  QDBusMessage request = QDBusMessage::createMethodCall(service, kPlayerPath, kProperties, QStringLiteral("Get"));
  request << interface << name;
  return request;
}

}  // namespace

// Only prepares the timers; nothing touches the bus before start.
MprisFollower::MprisFollower(QString connectionName, Steady steady, Clock::duration positionInterval)
    : baseName_(std::move(connectionName)), steady_(std::move(steady)), mirror_(positionInterval) {
  floodTimer_.setSingleShot(true);
  floodTimer_.setInterval(std::chrono::seconds(1));
  positionTimer_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(positionInterval));
  exclusionTimer_.setSingleShot(true);
  reconnectTimer_.setSingleShot(true);
  connect(&floodTimer_, &QTimer::timeout, this, [this] {
    QStringList changed;
    {
      std::lock_guard lock(mirrorMutex_);
      changed = mirror_.changedPlayers();
    }
    for (const QString& service : changed) ask(service, MprisMirror::kAll);
  });
  connect(&positionTimer_, &QTimer::timeout, this, [this] {
    QStringList due;
    {
      std::lock_guard lock(mirrorMutex_);
      due = mirror_.positionsDue(steady_());
    }
    for (const QString& service : due) ask(service, MprisMirror::kPosition);
  });
  // An exclusion has run out: the survey removes it and looks the player up again.
  connect(&exclusionTimer_, &QTimer::timeout, this, [this] { survey(); });
  connect(&reconnectTimer_, &QTimer::timeout, this, [this] {
    connectBus();
    survey();
    // Whoever waits for the mirror to catch up waits for the new connection's survey.
    if (ticketPinged_ < ticketsAsked_) pingFor(ticketsAsked_);
  });
}

MprisFollower::~MprisFollower() {
  delete watcher_;
  watcher_ = nullptr;
  // The bus library's thread closes the connection later, when it pleases, and then disconnects every object it
  // still delivers signals to: this one must be off that list while it still exists (else a rare use after free).
  unsubscribeAll();
  // A connection closes only when no QDBusConnection refers to it any more, so the member lets go
  // before the name is given up.
  bus_ = QDBusConnection(QString());
  std::lock_guard lock(nameMutex_);
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

void MprisFollower::start() {
  connectBus();
  survey();
}

void MprisFollower::connectBus() {
  delete watcher_;
  watcher_ = nullptr;
  unsubscribeAll();  // from the connection being left, as above
  // Replies still to come from the old connection find no entry here and are ignored; nextId_ goes
  // on counting, so no new call takes over an old id.
  pending_.clear();
  queued_.clear();
  again_.clear();
  // connectToBus returns the existing connection for a name it knows, so each attempt uses a new
  // one: the base name with -1, then with -2.
  const QString name = QStringLiteral("%1-%2").arg(baseName_).arg(++generation_);
  {
    std::lock_guard lock(nameMutex_);
    bus_ = QDBusConnection(QString());
    if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
    bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    connectionName_ = name;
  }
  // Cleared even when the connection failed, so that a later checkConnection can start another
  // attempt.
  reconnecting_ = false;
  if (!bus_.isConnected()) return;
  if (!storage::limitIncomingMessages(bus_, MprisMusicAccess::kLongestReplyBytes))
    qWarning("MPRIS: the size of players' messages cannot be limited here");
  // NameOwnerChanged from the bus with arg0namespace='org.mpris.MediaPlayer2' (QtDBus drops the last character of
  // the pattern to make the namespace, so the pattern ends in the name's last part, not in a dot).
  watcher_ =
      new QDBusServiceWatcher(kRootInterface + QLatin1Char('*'), bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &MprisFollower::ownerChanged);
}

void MprisFollower::survey() { send({}, Call::listNames, busCall(QStringLiteral("ListNames"))); }

// A name that changes hands is dropped and then adopted anew; with no old owner it is only
// adopted, with no new owner only dropped.
void MprisFollower::ownerChanged(const QString& service, const QString& oldOwner, const QString& newOwner) {
  if (!service.startsWith(kPlayerPrefix)) return;
  if (!oldOwner.isEmpty() || newOwner.isEmpty()) drop(service);
  if (!newOwner.isEmpty()) adopt(service, newOwner);
  refreshTimers();
}

// Follows a player or moves it to a new owner, switching off the previous owner's signals first. A
// survey may adopt a player already followed: its subscription then stays as it is, but its
// properties are read again.
void MprisFollower::adopt(const QString& service, const QString& owner) {
  if (excluded_.count(service) > 0 || owner.isEmpty()) return;
  QString previous;
  bool followed = false;
  {
    std::lock_guard lock(mirrorMutex_);
    previous = mirror_.ownerOf(service);
    followed = mirror_.follow(service, owner);
  }
  if (!followed) {
    if (!warnedFull_) {
      qWarning("MPRIS: more than %d players on the bus; %s and any newer ones are not followed",
               MprisMirror::kMostPlayers, qPrintable(service));
    }
    warnedFull_ = true;
    return;
  }
  if (!previous.isEmpty() && previous != owner) subscribe(previous, false);
  subscribe(owner, true);
  ask(service, MprisMirror::kAll | MprisMirror::kIdentity);
}

// The owner is fetched before forget removes the player, since subscribe needs it. Reads noted in
// again_ go too, or they would be sent to a player that is gone.
void MprisFollower::drop(const QString& service) {
  QString owner;
  {
    std::lock_guard lock(mirrorMutex_);
    owner = mirror_.ownerOf(service);
    mirror_.forget(service);
  }
  if (!owner.isEmpty()) subscribe(owner, false);
  again_.erase(service);
}

void MprisFollower::subscribe(const QString& owner, bool on) {
  // Off a lost connection too: it is closed later and must not find this object among its receivers then.
  if (on == (subscribed_.count(owner) > 0) || (on && !bus_.isConnected())) return;
  // Match rules naming the player's unique name, path and member, so no other process's signals wake us.
  const char* properties = SLOT(onPropertiesChanged(QDBusMessage));
  const char* seeked = SLOT(onSeeked(QDBusMessage));
  const QString changed = QStringLiteral("PropertiesChanged");
  const QString seek = QStringLiteral("Seeked");
  if (on) {
    bus_.connect(owner, kPlayerPath, kProperties, changed, this, properties);
    bus_.connect(owner, kPlayerPath, kPlayerInterface, seek, this, seeked);
    subscribed_.insert(owner);
  } else {
    bus_.disconnect(owner, kPlayerPath, kProperties, changed, this, properties);
    bus_.disconnect(owner, kPlayerPath, kPlayerInterface, seek, this, seeked);
    subscribed_.erase(owner);
  }
}

void MprisFollower::unsubscribeAll() {
  // A copy, because subscribe erases from subscribed_ during the loop.
  const std::set<QString> owners = subscribed_;
  for (const QString& owner : owners) subscribe(owner, false);
}

void MprisFollower::onPropertiesChanged(const QDBusMessage& message) {
  unsigned reads = MprisMirror::kNothing;
  QString service;
  {
    std::lock_guard lock(mirrorMutex_);
    reads = mirror_.propertiesChanged(message.service(), message.arguments(), steady_());
    // Signals carry the sender's unique name, while reads and their bookkeeping go by the
    // well-known name.
    service = mirror_.serviceOf(message.service());
  }
  ask(service, reads);
  refreshTimers();
}

void MprisFollower::onSeeked(const QDBusMessage& message) {
  unsigned reads = MprisMirror::kNothing;
  QString service;
  {
    std::lock_guard lock(mirrorMutex_);
    reads = mirror_.seeked(message.service(), message.arguments(), steady_());
    service = mirror_.serviceOf(message.service());
  }
  ask(service, reads);
}

// Sends the reads the bits call for, at most one of each kind per player at a time. A kind already
// out or queued is noted in again_ and asked once more after a reply, since the answer under way
// may predate the change. Ten signals that call for kAll during one GetAll thus cost one further
// GetAll, not ten.
void MprisFollower::ask(const QString& service, unsigned reads) {
  if (service.isEmpty() || reads == MprisMirror::kNothing) return;
  if (reads & MprisMirror::kLater) {
    // Not restarted while running, so a steady stream of signals cannot keep postponing the
    // reread.
    if (!floodTimer_.isActive()) floodTimer_.start();
  }
  // GetAll brings the position along.
  if (reads & MprisMirror::kAll) reads &= ~unsigned(MprisMirror::kPosition);
  const auto inFlight = [&](Call call) {
    const auto same = [&](const Pending& p) { return p.service == service && p.call == call; };
    return std::any_of(pending_.begin(), pending_.end(), [&](const auto& e) { return same(e.second); }) ||
           std::any_of(queued_.begin(), queued_.end(), [&](const auto& e) { return same(e.first); });
  };
  const std::pair<MprisMirror::Read, Call> kinds[] = {{MprisMirror::kAll, Call::all},
                                                      {MprisMirror::kPosition, Call::position},
                                                      {MprisMirror::kIdentity, Call::identity}};
  for (const auto& [bit, call] : kinds) {
    if (!(reads & bit)) continue;
    if (inFlight(call)) {
      again_[service] |= bit;
      continue;
    }
    QDBusMessage request;
    if (call == Call::all) {
      request = QDBusMessage::createMethodCall(service, kPlayerPath, kProperties, QStringLiteral("GetAll"));
      request << kPlayerInterface;
    } else if (call == Call::position) {
      request = getProperty(service, kPlayerInterface, QStringLiteral("Position"));
    } else {
      request = getProperty(service, kRootInterface, QStringLiteral("Identity"));
    }
    send(service, call, request);
  }
}

int MprisFollower::playerReadsInFlight() const {
  return int(std::count_if(pending_.begin(), pending_.end(), [](const auto& entry) {
    const Call call = entry.second.call;
    return call == Call::all || call == Call::position || call == Call::identity;
  }));
}

// In careful mode one player read is out at a time and the others queue, so that lost can tell
// whose reply broke the connection. Calls to the bus itself, such as GetNameOwner, are not held
// back.
void MprisFollower::send(const QString& service, Call call, QDBusMessage request) {
  if (!bus_.isConnected()) return;  // the next reading asks for a new connection
  const Pending pending{service, call};
  const bool playerRead = call == Call::all || call == Call::position || call == Call::identity;
  if (careful_ && playerRead && playerReadsInFlight() > 0) {
    queued_.emplace_back(pending, std::move(request));
    return;
  }
  const quint64 id = ++nextId_;
  pending_.emplace(id, pending);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(request, MprisMusicAccess::kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, id](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    dispatch(id, call->reply());
  });
}

// The bus delivers messages to a connection in order, so once its reply to the Ping is here, the
// signals it had passed on earlier have come in too.
void MprisFollower::pingFor(quint64 ticket) {
  if (!bus_.isConnected()) {
    // Nothing will come in to wait for.
    ticketPinged_ = std::max(ticketPinged_, ticket);
    settleIfIdle();
    return;
  }
  const quint64 id = ++nextId_;
  pending_.emplace(id, Pending{{}, Call::ping, ticket});
  auto* watcher = new QDBusPendingCallWatcher(
      bus_.asyncCall(QDBusMessage::createMethodCall(kBus, kBusPath, QStringLiteral("org.freedesktop.DBus.Peer"),
                                                    QStringLiteral("Ping")),
                     MprisMusicAccess::kCallTimeoutMs),
      this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, id](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    dispatch(id, call->reply());
  });
}

// Takes in one reply, then sends what had to wait for it: queued reads first, then those noted in
// again_. settleIfIdle comes last, so waiters are held until these follow-up reads are answered as
// well.
void MprisFollower::dispatch(quint64 id, const QDBusMessage& reply) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;  // a call of a connection that is gone
  const Pending pending = it->second;
  pending_.erase(it);
  // An error on a live connection, such as a timeout, goes on to answered; only an error with the
  // connection gone counts as a loss.
  if (reply.type() != QDBusMessage::ReplyMessage && !bus_.isConnected()) {
    // Put back, so `lost` sees what was out when the connection went.
    pending_.emplace(id, pending);
    lost();
    return;
  }
  answered(pending, reply);
  while (!queued_.empty() && playerReadsInFlight() == 0) {
    auto [next, request] = std::move(queued_.front());
    queued_.pop_front();
    send(next.service, next.call, std::move(request));
  }
  const bool surveying = std::any_of(pending_.begin(), pending_.end(), [](const auto& entry) {
    return entry.second.call == Call::listNames || entry.second.call == Call::nameOwner;
  });
  if (careful_ && queued_.empty() && pending_.empty() && !surveying) careful_ = false;
  const auto again = again_.find(pending.service);
  if (again != again_.end() && !pending.service.isEmpty()) {
    const unsigned reads = again->second;
    // Erased before ask, which may note the same player again when another read of that kind is
    // still out.
    again_.erase(again);
    ask(pending.service, reads);
  }
  refreshTimers();
  settleIfIdle();
}

void MprisFollower::answered(const Pending& pending, const QDBusMessage& reply) {
  const bool ok = reply.type() == QDBusMessage::ReplyMessage;
  const auto now = steady_();
  switch (pending.call) {
    case Call::listNames: {
      if (!ok || reply.signature() != QLatin1String("as")) return;
      QStringList names;
      for (const QString& name : reply.arguments().value(0).toStringList()) {
        if (name.startsWith(kPlayerPrefix)) names.append(name);
      }
      // The owner lookups then go out in a fixed order, whatever order the bus lists the names in.
      names.sort();
      const auto real = Clock::now();
      std::erase_if(excluded_, [real](const auto& entry) { return entry.second <= real; });
      QStringList followed;
      {
        std::lock_guard lock(mirrorMutex_);
        followed = mirror_.services();
      }
      for (const QString& service : followed) {
        if (!names.contains(service)) drop(service);
      }
      for (const QString& name : names) {
        if (excluded_.count(name) > 0) continue;
        QDBusMessage request = busCall(QStringLiteral("GetNameOwner"));
        request << name;
        send(name, Call::nameOwner, request);
      }
      if (!excluded_.empty()) {
        const auto next = std::min_element(excluded_.begin(), excluded_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        // The extra 100 ms puts the timer past the expiry, so that the survey it starts finds the
        // entry expired: with 30 s left it fires after 30.1 s.
        exclusionTimer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(next->second - real) +
                              std::chrono::milliseconds(100));
      }
      return;
    }
    case Call::nameOwner:
      // The name may have left the bus since it was listed; the error reply then leaves it
      // unfollowed.
      if (ok && reply.signature() == QLatin1String("s")) adopt(pending.service, reply.arguments().value(0).toString());
      return;
    case Call::all: {
      std::lock_guard lock(mirrorMutex_);
      mirror_.allRead(pending.service, reply, now);
      return;
    }
    case Call::position: {
      std::lock_guard lock(mirrorMutex_);
      mirror_.positionRead(pending.service, reply, now);
      return;
    }
    case Call::identity: {
      std::lock_guard lock(mirrorMutex_);
      mirror_.identityRead(pending.service, reply);
      return;
    }
    case Call::ping:
      // An error counts like a reply, so a ping that times out does not hold the waiters back.
      ticketPinged_ = std::max(ticketPinged_, pending.ticket);
      return;
  }
}

// Example with players A, B and C: the first loss names nobody, turns careful_ on and reconnects
// at once. The reads then go out singly; if the connection breaks while B's is out, B is excluded
// and the others are read over the next connection.
void MprisFollower::lost() {
  // A message over the limit made the bus library drop the connection. When the players were being read one at
  // a time, the one whose read was out sent it.
  std::optional<QString> culprit;
  if (careful_ && playerReadsInFlight() == 1) {
    for (const auto& [id, pending] : pending_) {
      if (pending.call == Call::all || pending.call == Call::position || pending.call == Call::identity) {
        culprit = pending.service;
      }
    }
  }
  if (culprit) {
    qWarning("MPRIS: %s sent more than %ld bytes; left out for %lld s", qPrintable(*culprit),
             MprisMusicAccess::kLongestReplyBytes, qlonglong(MprisMusicAccess::kOversizedPause.count()));
    excluded_[*culprit] = Clock::now() + MprisMusicAccess::kOversizedPause;
    drop(*culprit);
  }
  // The mirror keeps what it knew until the new connection's survey has read the players again. A loss that names
  // nobody (a signal over the limit) is retried a second later, so it cannot keep this thread busy.
  const bool immediately = culprit || !careful_;
  careful_ = true;
  pending_.clear();
  queued_.clear();
  reconnecting_ = true;
  reconnectTimer_.start(immediately ? 0 : 1000);
}

QString MprisFollower::connectionName() {
  std::lock_guard lock(nameMutex_);
  return connectionName_;
}

// May be called from another thread: reports whether the connection holds and, if not, has the
// follower's thread replace it. Before start there is no name yet, which also gives true. The
// exchange lets only the first caller queue the work.
bool MprisFollower::checkConnection() {
  QString name;
  {
    std::lock_guard lock(nameMutex_);
    name = connectionName_;
  }
  if (name.isEmpty() || QDBusConnection(name).isConnected()) return true;
  if (!reconnecting_.exchange(true)) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // By the time this runs a reconnect may already be scheduled or finished; lost would
          // then discard a working connection's calls.
          if (reconnectTimer_.isActive()) return;
          if (bus_.isConnected()) {
            reconnecting_ = false;
            return;
          }
          lost();
        },
        Qt::QueuedConnection);
  }
  return false;
}

// Positions are polled only while something plays. A running timer is left alone, since start
// would begin its interval again.
void MprisFollower::refreshTimers() {
  bool playing = false;
  {
    std::lock_guard lock(mirrorMutex_);
    playing = mirror_.anyPlaying();
  }
  if (playing && !positionTimer_.isActive()) positionTimer_.start();
  if (!playing && positionTimer_.isActive()) positionTimer_.stop();
}

// Releases waiters once no call is out or queued and no reconnect is due. Settling ticket 4 also
// frees a waiter holding ticket 3.
void MprisFollower::settleIfIdle() {
  if (!pending_.empty() || !queued_.empty() || reconnectTimer_.isActive()) return;
  std::lock_guard lock(settleMutex_);
  if (ticketPinged_ <= ticketsSettled_) return;
  ticketsSettled_ = ticketPinged_;
  settled_.notify_all();
}

// Must not be called on the follower's own thread: the queued ping runs there and could not run
// while this blocks. A timeout gives false. The predicate is tested before the first wait, so a
// ticket settled by then is not missed.
bool MprisFollower::catchUp(std::chrono::milliseconds timeout) {
  const quint64 ticket = ++ticketsAsked_;
  QMetaObject::invokeMethod(
      this, [this, ticket] { pingFor(ticket); }, Qt::QueuedConnection);
  std::unique_lock lock(settleMutex_);
  return settled_.wait_for(lock, timeout, [&] { return ticketsSettled_ >= ticket; });
}

}  // namespace kb::music::mpris
