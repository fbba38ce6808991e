/*
 * Picks the source of music data: a simulated app behind the scripting bridge when the environment
 * names a script, and otherwise the players found over MPRIS.
 */
#include "music/source/default_music_access.h"

#include "music/bridge/scripting_music_access.h"
#include "music/mpris/mpris_music_access.h"
#include "music/simulation/simulated_music_app.h"

namespace kb::music::source {

using bridge::ScriptingMusicAccess;
using mpris::MprisMusicAccess;

std::unique_ptr<MusicAccess> makeMusicAccess(const QProcessEnvironment& environment) {
  const QString script = environment.value(QString::fromLatin1(kMusicSimulationVariable));
  // value() gives an empty string for an unset variable, so unset and set-but-empty both go on to
  // the system's players.
  if (!script.isEmpty()) return makeSimulatedMusicAccess(script);
  return makeSystemMusicAccess();
}

std::unique_ptr<MusicAccess> makeSimulatedMusicAccess(const QString& scriptPath) {
  return std::make_unique<ScriptingMusicAccess>(std::make_shared<simulation::SimulatedMusicApp>(scriptPath));
}

// The system's own players: any MPRIS player on the session bus.
std::unique_ptr<MusicAccess> makeSystemMusicAccess() { return std::make_unique<MprisMusicAccess>(); }

}  // namespace kb::music::source
