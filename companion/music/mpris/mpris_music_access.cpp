#include "music/mpris/mpris_music_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFile>
#include <QUrl>
#include <cmath>
#include <vector>

#include "music/artwork_image.h"
#include "music/music_error.h"

namespace kb::music::mpris {

using protocol::JSONObject;
using protocol::JSONValue;

namespace {

const QString kPlayerPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kPlayerPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString kTrack = QStringLiteral("track");

// Nested D-Bus containers arrive as QDBusArgument until they are demarshalled to the type the caller expects.
template <typename T>
T demarshalled(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QDBusArgument>()) return qdbus_cast<T>(value.value<QDBusArgument>());
  return value.value<T>();
}

int statusRank(const QString& status) {
  if (status == QStringLiteral("Playing")) return 2;
  if (status == QStringLiteral("Paused")) return 1;
  return 0;
}

bool usableText(const QString& text) {
  return !text.isEmpty() && text.toUtf8().size() <= MprisMusicAccess::kLongestTextBytes;
}

// Microseconds as whole, non-negative milliseconds.
double milliseconds(const QVariant& microseconds) {
  bool ok = false;
  const double us = microseconds.toDouble(&ok);
  if (!ok || !std::isfinite(us) || us <= 0) return 0;
  return std::floor(us / 1000);
}

QString artistText(const QVariant& value) {
  // xesam:artist is a list of names; a few players send a single string.
  if (value.metaType() == QMetaType::fromType<QString>()) return value.toString();
  return demarshalled<QStringList>(value).join(QStringLiteral(", "));
}

bool gone(const QDBusError& error) {
  return error.type() == QDBusError::ServiceUnknown ||
         error.name() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
}

bool timedOut(const QDBusError& error) {
  return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
         error.type() == QDBusError::TimedOut;
}

// The bytes of a regular local file of at most the raw artwork limit. Opened without blocking and checked after
// opening, so a player cannot make us wait on a FIFO or read a device.
std::optional<QByteArray> localArtwork(const QString& artUrl) {
  const QUrl url(artUrl);
  if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
  const QByteArray path = QFile::encodeName(url.toLocalFile());
  const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<QByteArray> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= kArtworkRawLimit) {
    QByteArray data(qsizetype(info.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, size_t(data.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    if (done == data.size()) bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

MprisMusicAccess::MprisMusicAccess(QDBusConnection connection, Now now)
    : connection_(std::move(connection)),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      diagnostics_{{QStringLiteral("stage"), JSONValue("not_observed")}} {}

void MprisMusicAccess::requestAuthorization() {
  // MPRIS players need no permission; a reachable bus is all there is to ask for.
  if (!connection_.isConnected()) throw MusicError::failure(code::kMusicUnavailable);
}

QStringList MprisMusicAccess::playerNames() {
  if (!connection_.isConnected()) throw MusicError::failure(code::kMusicUnavailable);
  const auto request =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
  const QDBusMessage reply = connection_.call(request, QDBus::Block, kCallTimeoutMs);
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

MprisMusicAccess::Player MprisMusicAccess::readPlayer() {
  const QStringList names = playerNames();
  if (names.isEmpty()) throw MusicError::failure(code::kMusicNotRunning);

  // All players are asked at once, so the poll waits for one round trip however many players run.
  std::vector<QDBusPendingCall> calls;
  calls.reserve(size_t(names.size()));
  for (const QString& name : names) {
    auto request = QDBusMessage::createMethodCall(name, kPlayerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("GetAll"));
    request << kPlayerInterface;
    calls.push_back(connection_.asyncCall(request, kCallTimeoutMs));
  }

  std::optional<Player> best;
  bool anyTimedOut = false;
  bool anyFailed = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    calls[i].waitForFinished();
    const QDBusMessage reply = calls[i].reply();
    if (reply.type() != QDBusMessage::ReplyMessage) {
      const QDBusError error(reply);
      anyTimedOut |= timedOut(error);
      anyFailed |= !gone(error);
      continue;
    }
    const auto properties = demarshalled<QVariantMap>(reply.arguments().value(0));
    Player player;
    player.service = names[qsizetype(i)];
    player.status = properties.value(QStringLiteral("PlaybackStatus")).toString();
    player.metadata = demarshalled<QVariantMap>(properties.value(QStringLiteral("Metadata")));
    player.positionUs = properties.value(QStringLiteral("Position")).toLongLong();
    if (!best || statusRank(player.status) > statusRank(best->status)) best = std::move(player);
  }
  if (!best) {
    if (anyTimedOut) throw MusicError::failure(code::kMusicTimeout);
    // Players that left between the listing and their reading are simply not running any more.
    throw MusicError::failure(anyFailed ? code::kMusicUnavailable : code::kMusicNotRunning);
  }
  return *best;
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
  if (!usableText(name) || !usableText(artist)) return snapshot;
  QString album = metadata.value(QStringLiteral("xesam:album")).toString();
  if (album.toUtf8().size() > kLongestTextBytes) album.clear();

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
  const QDBusMessage reply = connection_.call(request, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
  const QString identity = demarshalled<QDBusVariant>(reply.arguments().value(0)).variant().toString();
  // Far more than a name needs; the state line shortens it further.
  return identity.toUtf8().size() <= kLongestTextBytes ? identity : QString();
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
    if (const auto raw = localArtwork(artUrl)) artworkBase64_ = artworkBase64FromImageData(*raw);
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
