// The music source chooser: the simulated Music app when asked for, else the system's MPRIS players.
#pragma once

#include <QProcessEnvironment>
#include <memory>

#include "music/music_access.h"

namespace kb::music::source {

// Names the script of the simulated Music app; when set, the companion reads that app instead of a real player.
inline constexpr char kMusicSimulationVariable[] = "KESTRELBOX_MUSIC_SIMULATION";

// The music access the companion uses: the simulated Music app through the music bridge when
// KESTRELBOX_MUSIC_SIMULATION names a script, otherwise the system's players (makeSystemMusicAccess: MPRIS on the
// session bus).
std::unique_ptr<MusicAccess> makeMusicAccess(const QProcessEnvironment& environment);
std::unique_ptr<MusicAccess> makeSimulatedMusicAccess(const QString& scriptPath);
// The system's own media players over MPRIS.
std::unique_ptr<MusicAccess> makeSystemMusicAccess();

}  // namespace kb::music::source
