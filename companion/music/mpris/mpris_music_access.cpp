/*
 * Turns what the followed media players last said into the JSON snapshots and cover images the
 * rest of the program asks for. The first use starts a thread with a follower that fills a mirror;
 * readPlayer copies the preferred player out of that mirror, and snapshotOf shapes the copy. A
 * call to reading also records the service, art URL and diagnostics from which playerName,
 * artworkSource and favoriteDiagnostics later answer, so these describe the last reading. The
 * artwork side takes readings of its own and shares none of that record. Neither set of members
 * has a lock, so calls sharing one must not overlap.
 */
#include "music/mpris/mpris_music_access.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>
#include <atomic>
#include <cmath>

#include "music/artwork_image.h"
#include "music/mpris/mpris_artwork.h"
#include "music/mpris/mpris_follower.h"
#include "music/music_error.h"
#include "music/native_text.h"

namespace kb::music::mpris {

using protocol::JSONObject;
using protocol::JSONValue;

namespace {

const QString kTrack = QStringLiteral("track");

// The order must stay that of `rank` in mpris_mirror.cpp, which picks the player. Any other text,
// even an empty status, counts as stopped.
int statusRank(const QString& status) {
  if (status == QStringLiteral("Playing")) return 2;
  if (status == QStringLiteral("Paused")) return 1;
  return 0;
}

// Microseconds as whole milliseconds within what the connector takes.
double milliseconds(const QVariant& microseconds) {
  bool ok = false;
  const double us = microseconds.toDouble(&ok);
  // A missing value fails the conversion and gives 0. Negative input is possible too, since the
  // mirror clamps positions to a range that reaches below zero.
  if (!ok || !std::isfinite(us) || us <= 0) return 0;
  // Rounds down after the limit: 2,500,999 µs is 2500.999 ms and, if within the limit, comes out
  // as 2500.
  return std::floor(publishableMs(us / 1000));
}

QString artistText(const QVariant& value) {
  // xesam:artist is a list of names (QtDBus gives `as` as a QStringList); a few players send a single string.
  if (value.metaType() == QMetaType::fromType<QString>()) return value.toString();
  // Two names "A" and "B" become "A, B"; an empty list gives an empty text.
  if (value.metaType() == QMetaType::fromType<QStringList>()) return value.toStringList().join(QStringLiteral(", "));
  return {};
}

// Counts across the process, because QtDBus keeps connections by name and two accesses with one
// name would share a connection.
std::atomic<int> connections{0};

}  // namespace

// An empty std::function throws when called, so missing clocks are replaced here. Nothing is
// started yet: the thread and the bus connection wait for the first call of `follower`.
MprisMusicAccess::MprisMusicAccess(Now now, Steady steady, std::chrono::milliseconds positionInterval)
    : now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      steady_(steady ? std::move(steady) : Steady([] { return std::chrono::steady_clock::now(); })),
      positionInterval_(positionInterval),
      connectionName_(QStringLiteral("kestrelbox-mpris-%1").arg(++connections)),
      diagnostics_{{QStringLiteral("stage"), JSONValue("not_observed")}} {}

MprisMusicAccess::~MprisMusicAccess() {
  // Without a follower there is no thread either, as both are made together.
  if (!follower_) return;
  // The follower is deleted on its own thread, which then ends.
  QMetaObject::invokeMethod(
      follower_,
      [follower = follower_] {
        // Its timers belong to this thread and have to be stopped here. Being queued, this runs
        // after the `start` that was queued earlier.
        delete follower;
        QThread::currentThread()->quit();
      },
      Qt::QueuedConnection);
  // A QThread must not be destroyed while it runs, so this waits for the event loop to end. For
  // that reason the access must not be destroyed on the follower's thread.
  thread_->wait();
}

MprisFollower& MprisMusicAccess::follower() {
  // Callers on several threads may come first together; one builds the follower and the others
  // wait until the pointer is set.
  std::call_once(started_, [this] {
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("kestrelbox-mpris"));
    follower_ = new MprisFollower(connectionName_, steady_, positionInterval_);
    // Has to happen on the creating thread, and before `start` is queued, so that the connection
    // and timers are set up on the new thread.
    follower_->moveToThread(thread_.get());
    thread_->start();
    QMetaObject::invokeMethod(follower_, &MprisFollower::start, Qt::QueuedConnection);
  });
  return *follower_;
}

// Waits up to 4000 ms, two call timeouts. The result is dropped: after a timeout the access still
// counts as prepared, and readings use what the mirror holds by then.
void MprisMusicAccess::prepare() {
  // The players already running are in the first reading: their names, then their answers.
  std::call_once(prepared_, [this] { follower().catchUp(std::chrono::milliseconds(2 * kCallTimeoutMs)); });
}

bool MprisMusicAccess::catchUp(std::chrono::milliseconds timeout) { return follower().catchUp(timeout); }

void MprisMusicAccess::requestAuthorization() {
  // MPRIS players need no permission; a reachable bus is all there is to ask for.
  if (!follower().checkConnection()) throw MusicError::failure(code::kMusicUnavailable);
}

std::optional<uid_t> MprisMusicAccess::playerUser(const QString& name) {
  auto request =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
  request << name;
  // Blocks the calling thread for up to 2000 ms. The name is asked for on each call because the
  // follower may have replaced its connection.
  const QDBusMessage reply = QDBusConnection(follower().connectionName()).call(request, QDBus::Block, kCallTimeoutMs);
  // Without this check an error reply would convert to 0, which is root's uid.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("u")) return std::nullopt;
  return uid_t(reply.arguments().value(0).toUInt());
}

std::variant<MprisMusicAccess::Player, std::string_view> MprisMusicAccess::readPlayer() {
  prepare();  // at once unless this is the first reading and nobody prepared the access
  MprisFollower& mirror = follower();
  if (!mirror.checkConnection()) return code::kMusicUnavailable;
  // The player is returned by value, so it stays valid after the lock is released. The clock must
  // be the one the follower got: a position of 60 s anchored 3 s ago at rate 1 reads as 63 s while
  // playing.
  std::optional<Player> player = mirror.withMirror([this](const MprisMirror& m) { return m.preferred(steady_()); });
  if (!player) return code::kMusicNotRunning;
  return std::move(*player);
}

JSONObject MprisMusicAccess::snapshotOf(const Player& player, double updatedAtMs) {
  const int rank = statusRank(player.status);
  const QString state = rank == 2   ? QStringLiteral("playing")
                        : rank == 1 ? QStringLiteral("paused")
                                    : QStringLiteral("stopped");
  // This trackless form is also the answer for a stopped player and for a title or artist that
  // cannot be published; in the latter case the state stays playing or paused.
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
  // Unlike title and artist, a bad album costs only itself, not the track.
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
  Reading result = reading();
  if (const QString* failure = std::get_if<QString>(&result)) throw MusicError::failure(failure->toStdString());
  return std::get<JSONObject>(std::move(result));
}

MusicAccess::Reading MprisMusicAccess::reading() {
  diagnostics_ = JSONObject{{QStringLiteral("stage"), JSONValue("reading_playback")}};
  // Cleared before the read, so a failed one leaves no name or cover source from an earlier
  // player.
  lastService_.clear();
  lastArtUrl_.clear();
  auto read = readPlayer();
  if (const std::string_view* failure = std::get_if<std::string_view>(&read)) {
    // Covers both failures, an unreachable bus and no usable player; the returned code tells them
    // apart.
    diagnostics_.insert(QStringLiteral("stage"), JSONValue("connection_failed"));
    return QString::fromLatin1(failure->data(), qsizetype(failure->size()));
  }
  const Player& player = std::get<Player>(read);
  lastService_ = player.service;
  lastArtUrl_ = player.metadata.value(QStringLiteral("mpris:artUrl")).toString();
  const double updatedAt = std::chrono::duration<double, std::milli>(now_().time_since_epoch()).count();
  JSONObject snapshot = snapshotOf(player, updatedAt);
  diagnostics_.insert(QStringLiteral("automationAllowed"), JSONValue(true));
  // A playing or paused player without a publishable track matches neither branch, so its stage
  // stays "reading_playback".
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
  // The identity is looked up now, not at the last reading, so a player that has left the bus
  // since then has no name.
  const std::optional<QString> identity =
      follower().withMirror([&](const MprisMirror& mirror) { return mirror.identity(lastService_); });
  // Far more than a name needs; the state line shortens it further.
  if (!identity || identity->toUtf8().size() > kLongestTextBytes) return {};
  return *identity;
}

std::optional<QString> MprisMusicAccess::artworkSource() {
  if (lastService_.isEmpty()) return std::nullopt;
  // The line break keeps the two parts distinct. The URL may be empty; the service alone still
  // makes a source.
  return lastService_ + u'\n' + lastArtUrl_;
}

JSONObject MprisMusicAccess::favoriteDiagnostics() { return diagnostics_; }

std::optional<JSONObject> MprisMusicAccess::artworkSnapshot() {
  // A fresh reading, so it may show another player or track than the last snapshot did.
  auto read = readPlayer();
  if (const std::string_view* failure = std::get_if<std::string_view>(&read)) throw MusicError::failure(*failure);
  const Player& player = std::get<Player>(read);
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
    // Stored before the conversion, so a cover that failed is remembered as well and not tried
    // again until the track or URL changes.
    artworkSource_ = source;
    artworkBase64_.reset();
    // The lookup prefers the unique name, which stays with the connection that answered, while a
    // service name can pass to another owner.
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

// Fails like `favorite`, without consulting the admission.
bool MprisMusicAccess::setFavorite(const QString&, bool, const Admission&) {
  throw MusicError::failure(code::kTrackUnavailable);
}

}  // namespace kb::music::mpris
