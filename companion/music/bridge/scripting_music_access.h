// ScriptingMusicAccess: MusicAccess over two music bridges that share one platform.
#pragma once

#include <memory>

#include "music/bridge/music_bridge.h"
#include "music/music_access.h"

namespace kb::music::bridge {

// Music access through the music bridge. Two independent bridges: `bridge` for readings, favorites, permission and
// diagnostics (the controller's music queue), `artworkBridge` for artwork only (its artwork queue), so artwork
// conversion keeps its own cached state and never disturbs the main reading.
class ScriptingMusicAccess : public MusicAccess {
 public:
  explicit ScriptingMusicAccess(std::shared_ptr<MusicPlatform> platform, BridgeTiming timing = BridgeTiming::system());

  void requestAuthorization() override;
  protocol::JSONObject snapshot() override;
  protocol::JSONObject favoriteDiagnostics() override;
  std::optional<protocol::JSONObject> artworkSnapshot() override;
  bool favorite(const QString& trackRef) override;
  bool favorite(const QString& trackRef, const Admission& admission) override;
  bool setFavorite(const QString& trackRef, bool desired, const Admission& admission) override;

 private:
  KBMusicBridge bridge_;
  KBMusicBridge artworkBridge_;
};

// A bridge dictionary as a JSON object, converted value by value: booleans stay booleans, an unpaired surrogate
// becomes U+FFFD and a number JSON cannot hold becomes null.
protocol::JSONObject toJSONObject(const QJsonObject& dictionary);
// The bridge's failure as music access throws it; the description still holds the code.
[[noreturn]] void throwFailure(const MusicFailure& failure);

}  // namespace kb::music::bridge
