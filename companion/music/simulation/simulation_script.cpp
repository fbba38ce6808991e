/*
 * Turns the simulation's JSON script into a SimScript and builds the object references its tracks
 * are known by. Parsing is all or nothing: the helpers throw at the first bad value, and the
 * public function at the end turns that into a message and no script. Tracks are parsed before the
 * timeline because its entries are checked against them. Artwork is loaded or drawn while parsing,
 * so later reads of it touch no file.
 */
#include "music/simulation/simulation_script.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <random>
#include <set>

#include "music/local_file.h"

namespace kb::music::simulation {

namespace code = bridge::code;
using bridge::Descriptor;
using bridge::FourCharCode;

namespace {

// These must match the names the simulated app passes when it looks for a failure. An operation
// added there needs its name here too, or a script that uses it is refused; a misspelled name is
// an error, not a failure that silently does nothing.
const std::set<QString> kFailureOperations = {"playerState",   "playerPosition", "currentTrack", "trackProperties",
                                              "identifiers",   "artwork",        "events",       "currentReference",
                                              "libraryLookup", "identity",       "favoriteRead", "favoriteWrite"};
constexpr qsizetype kArtworkFileLimit = 64 * 1024 * 1024;

// Not derived from std::exception, so a handler for that type would miss it; parseSimulationScript
// catches it by name.
struct ParseError {
  QString message;
};

[[noreturn]] void fail(const QString& message) { throw ParseError{message}; }

// The fallback is for a missing key. An explicit null is not missing and is refused, as it is by
// the text and flag readers.
double number(const QJsonObject& o, const char* key, double fallback, const QString& where) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined()) return fallback;
  if (!v.isDouble()) fail(where + ": \"" + key + "\" must be a number");
  return v.toDouble();
}

// A whole number a double holds exactly, checked before converting: converting first is undefined out of range.
std::int64_t integer(const QJsonObject& o, const char* key, std::int64_t fallback, const QString& where) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  const double d = number(o, key, double(fallback), where);
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > kExact) {
    fail(where + ": \"" + key + "\" must be a whole number of at most 2^53");
  }
  return std::int64_t(d);
}

// A missing key and an empty string give the same result, so callers that use a default test for
// empty.
QString text(const QJsonObject& o, const char* key, const QString& where) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined()) return {};
  if (!v.isString()) fail(where + ": \"" + key + "\" must be a string");
  return v.toString();
}

bool flag(const QJsonObject& o, const char* key, bool fallback, const QString& where) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined()) return fallback;
  if (!v.isBool()) fail(where + ": \"" + key + "\" must be true or false");
  return v.toBool();
}

// Words cover the usual cases, and a number passes for other statuses. Null, true or an object
// turns into an empty string here, matches no word and ends in the error.
std::int32_t permissionStatus(const QJsonValue& v, std::int32_t fallback, const QString& where) {
  if (v.isUndefined()) return fallback;
  if (v.isDouble()) return std::int32_t(v.toInt());
  const QString s = v.toString();
  if (s == "allowed") return 0;
  if (s == "not_asked") return -1744;
  if (s == "denied") return -1743;
  fail(where + " must be \"allowed\", \"not_asked\", \"denied\" or a status number");
}

SimFailure failureValue(const QJsonValue& v, const QString& where) {
  if (v.isDouble()) return SimFailure{std::int32_t(v.toInt()), false};
  const QString s = v.toString();
  if (s == "timeout") return SimFailure{-1712, false};
  if (s == "denied") return SimFailure{-1743, false};
  if (s == "missing") return SimFailure{-1728, false};
  // The status stays 0 because it is not used: the simulated app tests the flag first and throws.
  if (s == "exception") return SimFailure{0, true};
  fail(where + " must be \"timeout\", \"denied\", \"missing\", \"exception\" or a status number");
}

FourCharCode stateCode(const QString& s, const QString& where) {
  if (s == "playing") return code::kPlaying;
  if (s == "paused") return code::kPaused;
  if (s == "stopped") return code::kStopped;
  if (s.size() == 4 && s.toLatin1().size() == 4) {
    const QByteArray b = s.toLatin1();
    // Packs the letters with the first in the highest byte: "kPSP" gives 0x6B505350. Going through
    // uint8_t keeps a letter above 0x7F from being sign-extended over the bytes before it.
    return (FourCharCode(std::uint8_t(b[0])) << 24) | (FourCharCode(std::uint8_t(b[1])) << 16) |
           (FourCharCode(std::uint8_t(b[2])) << 8) | FourCharCode(std::uint8_t(b[3]));
  }
  fail(where + ": \"state\" must be \"playing\", \"paused\", \"stopped\" or a four-character code");
}

SimReferenceKind referenceKind(const QString& s, const QString& where) {
  if (s.isEmpty() || s == "library") return SimReferenceKind::library;
  if (s == "stream") return SimReferenceKind::stream;
  if (s == "subscription") return SimReferenceKind::subscription;
  if (s == "user_playlist") return SimReferenceKind::userPlaylist;
  if (s == "index") return SimReferenceKind::index;
  fail(where + ": \"reference\" must be \"library\", \"stream\", \"subscription\", \"user_playlist\" or \"index\"");
}

// Draws a picture when the script names no file, so a test needs no image beside it. Sides default
// to 600.
QByteArray generatedArtwork(const QJsonObject& a, const QString& where) {
  const std::int64_t w = integer(a, "width", 600, where), h = integer(a, "height", 600, where);
  // Tested while still 64-bit, before the conversion to int. At 8000 by 8000 and four bytes a
  // pixel, the image takes at most 256,000,000 bytes.
  if (w < 1 || h < 1 || w > 8000 || h > 8000) fail(where + ": artwork sides must be 1 to 8000");
  const int width = int(w), height = int(h);
  QImage image(width, height, QImage::Format_RGB32);
  if (flag(a, "noise", false, where)) {
    // The generator's sequence is fixed by the C++ standard, so the same seed and size give the
    // same pixels on each run. Noise hardly compresses, which makes it a way to get large artwork.
    std::mt19937 random(std::uint32_t(integer(a, "seed", 1, where)));
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < width; ++x) row[x] = random() | 0xff000000u;
    }
  } else {
    const QColor color(text(a, "color", where).isEmpty() ? QString("#3366aa") : text(a, "color", where));
    if (!color.isValid()) fail(where + ": \"color\" is not a color");
    image.fill(color);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // The temporary byte array behind constData() lives until the end of this statement. Moving the
  // pointer into a variable first would leave it dangling.
  image.save(&buffer, text(a, "format", where).isEmpty() ? "PNG" : text(a, "format", where).toLatin1().constData());
  return bytes;
}

// No artwork means the key is absent or null. An empty object still yields a picture, the default
// 600 by 600 one, and a file name takes precedence over the drawing settings.
std::optional<QByteArray> artwork(const QJsonObject& track, const QString& baseDirectory, const QString& where) {
  const QJsonValue v = track.value("artwork");
  if (v.isUndefined() || v.isNull()) return std::nullopt;
  if (!v.isObject()) fail(where + ": \"artwork\" must be an object");
  const QJsonObject a = v.toObject();
  const QString file = text(a, "file", where);
  if (file.isEmpty()) return generatedArtwork(a, where);
  // An absolute path stays as it is and a relative one starts from the script's directory. The
  // canonical path is empty when the file does not exist, which leaves the prepared message in
  // place.
  const QString real = QFileInfo(QDir(baseDirectory).absoluteFilePath(file)).canonicalFilePath();
  QString problem = QStringLiteral("does not exist");
  std::optional<QByteArray> bytes =
      real.isEmpty() ? std::nullopt : music::readRegularFile(real, kArtworkFileLimit, &problem);
  if (!bytes) fail(where + ": artwork file " + file + " " + problem);
  return *bytes;
}

SimTrack parseTrack(const QJsonValue& value, const QString& baseDirectory, const QString& where) {
  if (!value.isObject()) fail(where + " must be an object");
  const QJsonObject o = value.toObject();
  SimTrack t;
  // The fallback 0 is itself refused, so one test covers both a missing id and a zero one.
  t.id = integer(o, "id", 0, where);
  if (t.id == 0) fail(where + ": \"id\" must be a non-zero number");
  t.persistentID = text(o, "persistentID", where);
  t.databaseID = integer(o, "databaseID", 0, where);
  t.name = text(o, "name", where);
  t.artist = text(o, "artist", where);
  t.album = text(o, "album", where);
  t.duration = number(o, "duration", 0, where);
  t.reference = referenceKind(text(o, "reference", where), where);
  t.playlist = integer(o, "playlist", 1, where);
  t.inSource = flag(o, "inSource", false, where);
  t.favorite = flag(o, "favorite", false, where);
  t.favoriteLag = number(o, "favoriteLag", 0, where);
  // Presence matters here: without the key a write stays, while a value of 0 reverts it at the
  // next read.
  if (o.contains("favoriteRevertAfter")) t.favoriteRevertAfter = number(o, "favoriteRevertAfter", 0, where);
  t.favoriteLocked = flag(o, "favoriteLocked", false, where);
  t.artwork = artwork(o, baseDirectory, where);
  return t;
}

SimTimelineEntry parseEntry(const QJsonValue& value, const SimScript& script, const QString& where) {
  if (!value.isObject()) fail(where + " must be an object");
  const QJsonObject o = value.toObject();
  SimTimelineEntry e;
  e.at = number(o, "at", 0, where);
  e.state = stateCode(o.value("state").toString("playing"), where);
  if (o.contains("track") && !o.value("track").isNull()) {
    e.track = integer(o, "track", 0, where);
    // Caught here, a wrong id gives an error that names the entry, where the simulated app would
    // just show no current track.
    if (script.track(*e.track) == nullptr) fail(where + ": no track has the id " + QString::number(*e.track));
  }
  e.position = number(o, "position", 0, where);
  return e;
}

// Reads the whole script or throws. Settings left out get defaults: the app runs, permission is
// granted, and there are no failures, tracks or timeline entries.
SimScript parse(const QByteArray& json, const QString& baseDirectory) {
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    fail("not JSON: " + parseError.errorString() + " at offset " + QString::number(parseError.offset));
  }
  if (!doc.isObject()) fail("the script must be a JSON object");
  const QJsonObject root = doc.object();
  SimScript script;
  script.running = flag(root, "running", true, "script");
  script.permission = permissionStatus(root.value("permission"), 0, "\"permission\"");
  script.permissionWhenAsked = permissionStatus(root.value("permissionWhenAsked"), 0, "\"permissionWhenAsked\"");
  // The types are tested first because toObject() and toArray() turn a value of the wrong type
  // into an empty one, and the mistake would pass unnoticed.
  for (const char* key : {"failures"}) {
    if (root.contains(key) && !root.value(key).isObject()) fail(QString("\"%1\" must be an object").arg(key));
  }
  for (const char* key : {"tracks", "timeline"}) {
    if (root.contains(key) && !root.value(key).isArray()) fail(QString("\"%1\" must be an array").arg(key));
  }
  const QJsonObject failures = root.value("failures").toObject();
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (!kFailureOperations.contains(it.key())) fail("\"failures\": unknown operation \"" + it.key() + "\"");
    script.failures[it.key()] = failureValue(it.value(), "\"failures\".\"" + it.key() + "\"");
  }
  const QJsonArray tracks = root.value("tracks").toArray();
  for (qsizetype i = 0; i < tracks.size(); ++i) {
    SimTrack t = parseTrack(tracks[i], baseDirectory, QString("tracks[%1]").arg(i));
    // Lookup by id returns the first match, so a second track with the same id could not be
    // reached.
    if (script.track(t.id) != nullptr) fail(QString("tracks[%1]: the id %2 is used twice").arg(i).arg(t.id));
    script.tracks.push_back(std::move(t));
  }
  const QJsonArray timeline = root.value("timeline").toArray();
  for (qsizetype i = 0; i < timeline.size(); ++i) {
    script.timeline.push_back(parseEntry(timeline[i], script, QString("timeline[%1]").arg(i)));
    // Equal times are allowed, and the later entry in the list then wins, because the simulated
    // app keeps going until it meets an entry still in the future.
    if (i > 0 && script.timeline[i].at < script.timeline[i - 1].at) {
      fail(QString("timeline[%1]: entries must be in time order").arg(i));
    }
  }
  return script;
}

}  // namespace

// The pointer leads into the tracks vector: adding a track or replacing the script makes it
// invalid.
const SimTrack* SimScript::track(std::int64_t id) const {
  for (const SimTrack& t : tracks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::optional<SimFailure> SimScript::failure(const QString& operation) const {
  auto it = failures.find(operation);
  if (it == failures.end()) return std::nullopt;
  return it->second;
}

// Builds the reference from the outer container inwards. The simulated app hands it out and later
// compares incoming references with a newly built one, so the result must depend on nothing but
// the track's fields.
Descriptor SimTrack::referenceDescriptor() const {
  const Descriptor application;
  auto idKey = [](std::int64_t value) {
    // The key is as narrow as the id allows: 2147483647 goes out as 32-bit, 2147483648 as 64-bit.
    // Code that reads these keys has to accept both.
    return value >= INT32_MIN && value <= INT32_MAX ? Descriptor::int32(std::int32_t(value)) : Descriptor::int64(value);
  };
  const Descriptor source = makeObjectSpecifier(code::kSource, application, code::kFormUniqueId, idKey(1));
  switch (reference) {
    case SimReferenceKind::library:
      return makeObjectSpecifier(code::kFileTrack, source, code::kFormUniqueId, idKey(id));
    case SimReferenceKind::stream:
      return makeObjectSpecifier(code::kUrlTrack, source, code::kFormUniqueId, idKey(id));
    case SimReferenceKind::subscription:
    case SimReferenceKind::userPlaylist: {
      const FourCharCode playlistClass =
          reference == SimReferenceKind::subscription ? code::kSubscriptionPlaylist : code::kUserPlaylist;
      // inSource decides whether the playlist sits inside the source or directly under the
      // application, which gives the reference one container more or less.
      const Descriptor container =
          makeObjectSpecifier(playlistClass, inSource ? source : application, code::kFormUniqueId, idKey(playlist));
      return makeObjectSpecifier(code::kSharedTrack, container, code::kFormUniqueId, idKey(id));
    }
    // The track's own id plays no part: every track of this kind gives the same reference, item 1
    // of library playlist 1.
    case SimReferenceKind::index: {
      const Descriptor library =
          makeObjectSpecifier(code::kLibraryPlaylist, application, code::kFormIndex, Descriptor::int32(1));
      return makeObjectSpecifier(code::kTrackClass, library, code::kFormIndex, Descriptor::int32(1));
    }
  }
  return Descriptor();
}

// On success the error text is left untouched, so callers go by the returned optional. Exceptions
// other than ParseError pass through.
std::optional<SimScript> parseSimulationScript(const QByteArray& json, const QString& baseDirectory, QString* error) {
  try {
    return parse(json, baseDirectory);
  } catch (const ParseError& e) {
    if (error != nullptr) *error = e.message;
    return std::nullopt;
  }
}

}  // namespace kb::music::simulation
