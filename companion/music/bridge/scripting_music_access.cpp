#include "music/bridge/scripting_music_access.h"

#include <QJsonDocument>

#include "music/music_error.h"

namespace kb::music::bridge {

using protocol::JSONObject;
using protocol::JSONValue;

JSONObject toJSONObject(const QJsonObject& dictionary) {
  const QByteArray json = QJsonDocument(dictionary).toJson(QJsonDocument::Compact);
  std::optional<JSONObject> object = JSONValue::fromJSON(json).object();
  if (!object) throw MusicError::failure(music::code::kMusicUnavailable);
  return *object;
}

void throwFailure(const MusicFailure& failure) {
  if (failure.domain == bridge::kMusicErrorDomain) throw MusicError::failure(failure.description.toStdString());
  if (failure.domain == bridge::kEventStatusDomain) throw MusicError::eventStatus(failure.number);
  throw MusicError(failure.domain.toStdString(), failure.number, failure.description.toStdString());
}

namespace {
// A failed bridge call with no error set is still a failure.
MusicFailure unknownFailure() { return MusicFailure::code("music_unavailable"); }
}  // namespace

ScriptingMusicAccess::ScriptingMusicAccess(std::shared_ptr<MusicPlatform> platform, BridgeTiming timing)
    : bridge_(platform, timing), artworkBridge_(std::move(platform), timing) {}

void ScriptingMusicAccess::requestAuthorization() {
  MusicFailure error = unknownFailure();
  if (!bridge_.requestPermission(&error)) throwFailure(error);
}

JSONObject ScriptingMusicAccess::snapshot() {
  MusicFailure error = unknownFailure();
  std::optional<QJsonObject> reading = bridge_.readSnapshot(&error);
  if (!reading) throwFailure(error);
  return toJSONObject(*reading);
}

JSONObject ScriptingMusicAccess::favoriteDiagnostics() { return toJSONObject(bridge_.favoriteDiagnostics()); }

std::optional<JSONObject> ScriptingMusicAccess::artworkSnapshot() {
  MusicFailure error = unknownFailure();
  if (!artworkBridge_.readPlaybackSnapshot(&error)) throwFailure(error);
  return toJSONObject(artworkBridge_.readArtworkSnapshot(&error));
}

bool ScriptingMusicAccess::favorite(const QString& trackRef) {
  MusicFailure error = unknownFailure();
  std::optional<bool> value = bridge_.favoriteForTrackRef(trackRef, &error);
  if (!value) throwFailure(error);
  return *value;
}

bool ScriptingMusicAccess::favorite(const QString& trackRef, const Admission& admission) {
  MusicFailure error = unknownFailure();
  std::optional<bool> value = bridge_.favoriteForTrackRef(trackRef, admission, &error);
  if (!value) throwFailure(error);
  return *value;
}

bool ScriptingMusicAccess::setFavorite(const QString& trackRef, bool desired, const Admission& admission) {
  MusicFailure error = unknownFailure();
  std::optional<bool> value = bridge_.setFavorite(desired, trackRef, admission, &error);
  if (!value) throwFailure(error);
  return *value;
}

}  // namespace kb::music::bridge
