#include "music/mpris/mpris_music_access.h"

#include <dlfcn.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "music/artwork_image.h"
#include "music/mpris/mpris_artwork.h"
#include "music/music_error.h"
#include "music/native_text.h"

namespace kb::music::mpris {

using protocol::JSONObject;
using protocol::JSONValue;

namespace {

const QString kPlayerPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kPlayerPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString kTrack = QStringLiteral("track");

// An a{sv} (as GetAll answers and as Metadata is) as a map. Containers arrive as QDBusArgument; one of any other
// type is never demarshalled, since reading it as a map would read past what it holds.
std::optional<QVariantMap> stringVariantMap(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const auto argument = value.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("a{sv}")) return std::nullopt;
  QVariantMap map;
  argument >> map;
  return map;
}

// The bus library reads a message of any size the bus passes on (up to a gigabyte on a session bus); a larger one
// than `bytes` makes it drop the connection instead, before the message is read. QtDBus does not offer the
// setting; the library is loaded with QtDBus, so the function is looked up there.
void limitIncomingMessages(const QDBusConnection& bus, long bytes) {
  using SetMaxMessageSize = void (*)(void*, long);
  static const auto setMaxMessageSize = [] {
    void* symbol = dlsym(RTLD_DEFAULT, "dbus_connection_set_max_message_size");
    if (!symbol) {
      if (void* library = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NOLOAD)) {
        symbol = dlsym(library, "dbus_connection_set_max_message_size");
      }
    }
    if (!symbol) qWarning("MPRIS: the size of players' replies cannot be limited here");
    return reinterpret_cast<SetMaxMessageSize>(symbol);
  }();
  if (setMaxMessageSize && bus.internalPointer()) setMaxMessageSize(bus.internalPointer(), bytes);
}

int statusRank(const QString& status) {
  if (status == QStringLiteral("Playing")) return 2;
  if (status == QStringLiteral("Paused")) return 1;
  return 0;
}

// Microseconds as whole milliseconds within what the connector takes.
double milliseconds(const QVariant& microseconds) {
  bool ok = false;
  const double us = microseconds.toDouble(&ok);
  if (!ok || !std::isfinite(us) || us <= 0) return 0;
  return std::floor(publishableMs(us / 1000));
}

QString artistText(const QVariant& value) {
  // xesam:artist is a list of names (QtDBus gives `as` as a QStringList); a few players send a single string.
  if (value.metaType() == QMetaType::fromType<QString>()) return value.toString();
  if (value.metaType() == QMetaType::fromType<QStringList>()) return value.toStringList().join(QStringLiteral(", "));
  return {};
}

bool gone(const QDBusError& error) {
  return error.type() == QDBusError::ServiceUnknown ||
         error.name() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
}

bool timedOut(const QDBusError& error) {
  return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
         error.type() == QDBusError::TimedOut;
}

// A player's reading from its GetAll answer; nothing when the answer is not the interface's a{sv}, or its
// Metadata not an a{sv}: such a player counts as absent.
std::optional<MprisMusicAccess::Player> playerOf(const QDBusMessage& reply, const QString& service) {
  if (reply.signature() != QLatin1String("a{sv}")) return std::nullopt;
  const std::optional<QVariantMap> properties = stringVariantMap(reply.arguments().value(0));
  if (!properties) return std::nullopt;
  MprisMusicAccess::Player player;
  player.service = service;
  player.owner = reply.service();
  player.status = properties->value(QStringLiteral("PlaybackStatus")).toString();
  const QVariant metadata = properties->value(QStringLiteral("Metadata"));
  if (metadata.isValid()) {
    std::optional<QVariantMap> map = stringVariantMap(metadata);
    if (!map) return std::nullopt;
    player.metadata = std::move(*map);
  }
  player.positionUs = properties->value(QStringLiteral("Position")).toLongLong();
  return player;
}

std::atomic<int> connections{0};

}  // namespace

struct MprisMusicAccess::Poll {
  std::optional<Player> best;
  bool timedOut = false;
  bool failed = false;
};

MprisMusicAccess::MprisMusicAccess(Now now)
    : now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      connectionName_(QStringLiteral("kestrelbox-mpris-%1").arg(++connections)),
      diagnostics_{{QStringLiteral("stage"), JSONValue("not_observed")}} {}

MprisMusicAccess::~MprisMusicAccess() {
  bus_.reset();
  QDBusConnection::disconnectFromBus(connectionName_);
}

QDBusConnection MprisMusicAccess::bus() {
  std::lock_guard lock(busMutex_);
  if (bus_ && bus_->isConnected()) return *bus_;
  if (bus_) {
    bus_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
  }
  bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
  limitIncomingMessages(*bus_, kLongestReplyBytes);
  return *bus_;
}

void MprisMusicAccess::requestAuthorization() {
  // MPRIS players need no permission; a reachable bus is all there is to ask for.
  if (!bus().isConnected()) throw MusicError::failure(code::kMusicUnavailable);
}

std::optional<uid_t> MprisMusicAccess::playerUser(const QString& name) {
  auto request =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
  request << name;
  const QDBusMessage reply = bus().call(request, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("u")) return std::nullopt;
  return uid_t(reply.arguments().value(0).toUInt());
}

QStringList MprisMusicAccess::playerNames(const QDBusConnection& bus) {
  if (!bus.isConnected()) throw MusicError::failure(code::kMusicUnavailable);
  const auto request =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
  const QDBusMessage reply = bus.call(request, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    throw MusicError::failure(timedOut(QDBusError(reply)) ? code::kMusicTimeout : code::kMusicUnavailable);
  }
  QStringList players;
  for (const QString& name : reply.arguments().value(0).toStringList()) {
    if (name.startsWith(kPlayerPrefix)) players.append(name);
  }
  players.sort();
  return players;
}

QStringList MprisMusicAccess::readPlayers(const QDBusConnection& bus, const QStringList& names, Poll& poll) {
  // All players are asked at once, so the poll waits for one round trip however many players run.
  std::vector<std::optional<QDBusPendingCall>> calls;
  calls.reserve(size_t(names.size()));
  for (const QString& name : names) {
    auto request = QDBusMessage::createMethodCall(name, kPlayerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("GetAll"));
    request << kPlayerInterface;
    calls.emplace_back(bus.asyncCall(request, kCallTimeoutMs));
  }

  QStringList lost;
  for (qsizetype left = names.size(); left > 0; --left) {
    // Whichever answer is in first, else the first one still out; each is dropped as soon as it is handled.
    auto next = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call && call->isFinished(); });
    if (next == calls.end()) {
      next = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.has_value(); });
      (*next)->waitForFinished();
    }
    const QString& name = names[qsizetype(next - calls.begin())];
    const QDBusMessage reply = (*next)->reply();
    next->reset();
    if (reply.type() != QDBusMessage::ReplyMessage) {
      if (!bus.isConnected()) {
        lost.append(name);
        continue;
      }
      const QDBusError error(reply);
      poll.timedOut |= timedOut(error);
      poll.failed |= !gone(error);
      continue;
    }
    std::optional<Player> player = playerOf(reply, name);
    if (player && (!poll.best || statusRank(player->status) > statusRank(poll.best->status))) {
      poll.best = std::move(*player);
    }
  }
  return lost;
}

MprisMusicAccess::Player MprisMusicAccess::readPlayer() {
  QDBusConnection connection = bus();
  QStringList names = playerNames(connection);
  if (names.isEmpty()) throw MusicError::failure(code::kMusicNotRunning);
  {
    std::lock_guard lock(busMutex_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(oversized_, [now](const auto& entry) { return entry.second <= now; });
    names.removeIf([this](const QString& name) { return oversized_.count(name) > 0; });
  }
  names = names.mid(0, kMostPlayers);

  Poll poll;
  QStringList lost = readPlayers(connection, names, poll);
  // A reply over the limit cost the connection and the answers still out with it. Those players are asked
  // again one at a time, so the one whose reply costs the connection again is known and left out for a while.
  while (!lost.isEmpty()) {
    const QString name = lost.takeFirst();
    connection = bus();
    if (!connection.isConnected()) {
      poll.failed = true;
      break;
    }
    if (!readPlayers(connection, {name}, poll).isEmpty()) {
      qWarning("MPRIS: %s answered with more than %ld bytes; left out for %lld s", qPrintable(name), kLongestReplyBytes,
               qlonglong(kOversizedPause.count()));
      std::lock_guard lock(busMutex_);
      oversized_[name] = std::chrono::steady_clock::now() + kOversizedPause;
    }
  }
  if (!poll.best) {
    if (poll.timedOut) throw MusicError::failure(code::kMusicTimeout);
    // Players that left between the listing and their reading are simply not running any more.
    throw MusicError::failure(poll.failed ? code::kMusicUnavailable : code::kMusicNotRunning);
  }
  return std::move(*poll.best);
}

JSONObject MprisMusicAccess::snapshotOf(const Player& player, double updatedAtMs) {
  const int rank = statusRank(player.status);
  const QString state = rank == 2   ? QStringLiteral("playing")
                        : rank == 1 ? QStringLiteral("paused")
                                    : QStringLiteral("stopped");
  JSONObject snapshot{{QStringLiteral("provider"), JSONValue("applemusic")},
                      {QStringLiteral("state"), JSONValue(state)},
                      {QStringLiteral("updatedAt"), JSONValue(std::floor(updatedAtMs))},
                      {QStringLiteral("positionMs"), JSONValue(0)},
                      {QStringLiteral("durationMs"), JSONValue(0)},
                      {kTrack, JSONValue(nullptr)}};
  if (rank == 0) return snapshot;

  const QVariantMap& metadata = player.metadata;
  const QString name = metadata.value(QStringLiteral("xesam:title")).toString();
  const QString artist = artistText(metadata.value(QStringLiteral("xesam:artist")));
  if (!publishableName(name) || !publishableName(artist)) return snapshot;
  QString album = metadata.value(QStringLiteral("xesam:album")).toString();
  if (!publishableAlbum(album)) album.clear();

  snapshot.insert(QStringLiteral("positionMs"), JSONValue(milliseconds(QVariant(player.positionUs))));
  snapshot.insert(QStringLiteral("durationMs"),
                  JSONValue(milliseconds(metadata.value(QStringLiteral("mpris:length")))));
  snapshot.insert(kTrack, JSONValue(JSONObject{{QStringLiteral("trackRef"), JSONValue("")},
                                               {QStringLiteral("name"), JSONValue(name)},
                                               {QStringLiteral("artist"), JSONValue(artist)},
                                               {QStringLiteral("album"), JSONValue(album)},
                                               {QStringLiteral("favorited"), JSONValue(nullptr)},
                                               {QStringLiteral("favoriteWritable"), JSONValue(false)}}));
  return snapshot;
}

JSONObject MprisMusicAccess::snapshot() {
  diagnostics_ = JSONObject{{QStringLiteral("stage"), JSONValue("reading_playback")}};
  lastService_.clear();
  Player player;
  try {
    player = readPlayer();
  } catch (...) {
    diagnostics_.insert(QStringLiteral("stage"), JSONValue("connection_failed"));
    throw;
  }
  lastService_ = player.service;
  const double updatedAt = std::chrono::duration<double, std::milli>(now_().time_since_epoch()).count();
  {
    std::lock_guard lock(lastMutex_);
    lastPlayer_ = player;
    lastAt_ = std::chrono::steady_clock::now();
  }
  JSONObject snapshot = snapshotOf(player, updatedAt);
  diagnostics_.insert(QStringLiteral("automationAllowed"), JSONValue(true));
  if (snapshot.value(QStringLiteral("state")) == JSONValue("stopped")) {
    diagnostics_.insert(QStringLiteral("stage"), JSONValue("stopped"));
  } else if (snapshot.value(kTrack).object()) {
    // A player's favorite is neither readable nor writable over MPRIS.
    diagnostics_.insert(QStringLiteral("favoriteReadable"), JSONValue(false));
    diagnostics_.insert(QStringLiteral("favoriteWritable"), JSONValue(false));
    diagnostics_.insert(QStringLiteral("stage"), JSONValue("reference_unavailable"));
  }
  return snapshot;
}

QString MprisMusicAccess::playerName() {
  if (lastService_.isEmpty()) return {};
  if (lastService_ != identityService_) {
    // A failed question is asked again at the next reading.
    const std::optional<QString> identity = identityOf(lastService_);
    if (!identity) return {};
    identityService_ = lastService_;
    identity_ = *identity;
  }
  return identity_;
}

std::optional<QString> MprisMusicAccess::identityOf(const QString& service) {
  auto request = QDBusMessage::createMethodCall(service, kPlayerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                QStringLiteral("Get"));
  request << kRootInterface << QStringLiteral("Identity");
  const QDBusMessage reply = bus().call(request, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("v")) return std::nullopt;
  // A player that names itself with anything but a string has no name to show.
  const QVariant identity = reply.arguments().value(0).value<QDBusVariant>().variant();
  if (identity.metaType().id() != QMetaType::QString) return QString();
  const QString name = identity.toString();
  // Far more than a name needs; the state line shortens it further.
  return name.toUtf8().size() <= kLongestTextBytes ? name : QString();
}

JSONObject MprisMusicAccess::favoriteDiagnostics() { return diagnostics_; }

std::optional<JSONObject> MprisMusicAccess::artworkSnapshot() {
  std::optional<Player> recent;
  {
    std::lock_guard lock(lastMutex_);
    if (lastPlayer_ && std::chrono::steady_clock::now() - lastAt_ < std::chrono::seconds(1)) recent = lastPlayer_;
  }
  const Player player = recent ? std::move(*recent) : readPlayer();
  const double updatedAt = std::chrono::duration<double, std::milli>(now_().time_since_epoch()).count();
  JSONObject snapshot = snapshotOf(player, updatedAt);
  auto track = snapshot.value(kTrack).object();
  const QString artUrl = player.metadata.value(QStringLiteral("mpris:artUrl")).toString();
  if (!track || artUrl.isEmpty()) return JSONObject{};

  // Identity of the cover: the track and where its picture lies (some players reuse one file for every track).
  const QString source = QStringList{track->value("name").string().value_or(QString()),
                                     track->value("artist").string().value_or(QString()),
                                     track->value("album").string().value_or(QString()), artUrl}
                             .join(QChar(u'\n'));
  if (source != artworkSource_) {
    artworkSource_ = source;
    artworkBase64_.reset();
    const ArtworkPlaces places = ArtworkPlaces::ofPlayer(player.metadata.value(QStringLiteral("xesam:url")), [&] {
      return playerUser(player.owner.isEmpty() ? player.service : player.owner);
    });
    if (const auto raw = readPlayerArtwork(artUrl, places)) artworkBase64_ = artworkBase64FromImageData(*raw);
  }
  if (!artworkBase64_) return JSONObject{};
  track->insert(QStringLiteral("artworkBase64"), JSONValue(QString::fromStdString(*artworkBase64_)));
  snapshot.insert(kTrack, JSONValue(std::move(*track)));
  return snapshot;
}

bool MprisMusicAccess::favorite(const QString&) {
  // MPRIS hands out no track references, so no reference names a track here.
  throw MusicError::failure(code::kTrackUnavailable);
}

bool MprisMusicAccess::setFavorite(const QString&, bool, const Admission&) {
  throw MusicError::failure(code::kTrackUnavailable);
}

}  // namespace kb::music::mpris
