/*
 * Defaults for an access: placeholder diagnostics, and a favorite read wrapped in admission
 * checks.
 */
#include "music/music_access.h"

#include "music/music_error.h"

namespace kb::music {

using protocol::JSONObject;
using protocol::JSONValue;

JSONObject MusicAccess::favoriteDiagnostics() {
  return JSONObject{{QStringLiteral("stage"), JSONValue("not_observed")}};
}

bool MusicAccess::favorite(const QString& trackRef, const Admission& admission) {
  if (!admission || !admission()) throw MusicError::failure(code::kNativeCommandExpired);
  const bool value = favorite(trackRef);
  // Admission can lapse while the read blocks; its value is then discarded.
  if (!admission()) throw MusicError::failure(code::kNativeCommandExpired);
  return value;
}

}  // namespace kb::music
