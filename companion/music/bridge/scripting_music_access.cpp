/*
 * Adapts the bridge to callers that expect exceptions and protocol JSON. Each call runs on a
 * KBMusicBridge, turns an empty result into a thrown MusicError, and converts a QJsonObject
 * reading value by value. Artwork has a bridge of its own, so its readings share no captures or
 * recorded failure with the one that serves snapshots and favorites.
 */
#include "music/bridge/scripting_music_access.h"

#include <QJsonArray>
#include <QJsonValue>
#include <cmath>

#include "music/music_error.h"

namespace kb::music::bridge {

using protocol::JSONObject;
using protocol::JSONValue;

namespace {

// The text with each unpaired surrogate replaced by U+FFFD, so that one odd character never costs the reading.
QString wellFormed(const QString& text) {
  QString out = text;
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out[i];
    // A valid pair is stepped over as a whole. A high surrogate followed by "a" is replaced alone
    // and the "a" is kept, so the length never changes.
    if (c.isHighSurrogate() && i + 1 < out.size() && out[i + 1].isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      out[i] = QChar::ReplacementCharacter;
    }
  }
  return out;
}

// Recurses through arrays and objects; null and undefined both end up as null.
JSONValue toJSONValue(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Bool:
      return JSONValue(value.toBool());
    case QJsonValue::Double: {
      // JSON has no infinities; written out they were null.
      const double number = value.toDouble();
      return std::isfinite(number) ? JSONValue(number) : JSONValue(nullptr);
    }
    case QJsonValue::String:
      return JSONValue(wellFormed(value.toString()));
    case QJsonValue::Array: {
      protocol::JSONArray array;
      for (const QJsonValue& element : value.toArray()) array.append(toJSONValue(element));
      return JSONValue(std::move(array));
    }
    case QJsonValue::Object:
      return JSONValue(toJSONObject(value.toObject()));
    default:
      return JSONValue(nullptr);
  }
}

}  // namespace

JSONObject toJSONObject(const QJsonObject& dictionary) {
  JSONObject object;
  for (auto it = dictionary.begin(); it != dictionary.end(); ++it) object.insert(wellFormed(it.key()), toJSONValue(*it));
  return object;
}

// Does not return: callers dereference their optional right after it. The domain picks the error
// kind, and an unknown domain is passed on with its number and description.
void throwFailure(const MusicFailure& failure) {
  if (failure.domain == bridge::kMusicErrorDomain) throw MusicError::failure(failure.description.toStdString());
  if (failure.domain == bridge::kEventStatusDomain) throw MusicError::eventStatus(failure.number);
  throw MusicError(failure.domain.toStdString(), failure.number, failure.description.toStdString());
}

namespace {
// A failed bridge call with no error set is still a failure.
MusicFailure unknownFailure() { return MusicFailure::code("music_unavailable"); }
}  // namespace

// The first bridge copies the pointer and the second takes it over. Members are initialized in the
// order of their declaration, so bridge_ has to be declared before artworkBridge_.
ScriptingMusicAccess::ScriptingMusicAccess(std::shared_ptr<MusicPlatform> platform, BridgeTiming timing)
    : bridge_(platform, timing), artworkBridge_(std::move(platform), timing) {}

void ScriptingMusicAccess::requestAuthorization() {
  // Filled in beforehand, so that a call that fails without setting its error still throws
  // something meaningful.
  MusicFailure error = unknownFailure();
  if (!bridge_.requestPermission(&error)) throwFailure(error);
}

JSONObject ScriptingMusicAccess::snapshot() {
  MusicFailure error = unknownFailure();
  // Takes the reading with captures on bridge_, the same bridge that later resolves a trackRef for
  // the favorite calls.
  std::optional<QJsonObject> reading = bridge_.readSnapshot(&error);
  if (!reading) throwFailure(error);
  return toJSONObject(*reading);
}

JSONObject ScriptingMusicAccess::favoriteDiagnostics() { return toJSONObject(bridge_.favoriteDiagnostics()); }

std::optional<JSONObject> ScriptingMusicAccess::artworkSnapshot() {
  MusicFailure error = unknownFailure();
  // Only a failed playback reading throws. The artwork reading after it reports no failure, so its
  // result is returned even when it is an empty object.
  if (!artworkBridge_.readPlaybackSnapshot(&error)) throwFailure(error);
  return toJSONObject(artworkBridge_.readArtworkSnapshot(&error));
}

bool ScriptingMusicAccess::favorite(const QString& trackRef) {
  MusicFailure error = unknownFailure();
  std::optional<bool> value = bridge_.favoriteForTrackRef(trackRef, &error);
  if (!value) throwFailure(error);
  return *value;
}

// Also throws when admission is lost before, during or after the read, even if a value was already
// obtained.
bool ScriptingMusicAccess::favorite(const QString& trackRef, const Admission& admission) {
  MusicFailure error = unknownFailure();
  std::optional<bool> value = bridge_.favoriteForTrackRef(trackRef, admission, &error);
  if (!value) throwFailure(error);
  return *value;
}

bool ScriptingMusicAccess::setFavorite(const QString& trackRef, bool desired, const Admission& admission) {
  MusicFailure error = unknownFailure();
  // The bridge takes the desired value before the reference, the reverse of this method. A value
  // comes back only after confirmation, so it equals desired.
  std::optional<bool> value = bridge_.setFavorite(desired, trackRef, admission, &error);
  if (!value) throwFailure(error);
  return *value;
}

}  // namespace kb::music::bridge
