// The simulated Music app's script and its parser.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "music/bridge/descriptor.h"

// The script of the simulated Music app: its library, its playback timeline and the failures it shows on demand.
// docs/music-simulation.md describes the file.
namespace kb::music::simulation {

// How a track is addressed when the app hands out a reference to it.
enum class SimReferenceKind { library, stream, subscription, userPlaylist, index };

struct SimTrack {
  std::int64_t id = 0;
  QString persistentID;
  std::int64_t databaseID = 0;
  QString name;
  QString artist;
  QString album;
  double duration = 0;
  SimReferenceKind reference = SimReferenceKind::library;
  std::int64_t playlist = 1;  // container id of shared tracks
  bool inSource = false;      // shared tracks: the playlist sits in source 1
  bool favorite = false;
  double favoriteLag = 0;                     // after a write, reads show the old value this long
  std::optional<double> favoriteRevertAfter;  // after a write, the old value returns at this age
  bool favoriteLocked = false;                // writes are refused
  std::optional<QByteArray> artwork;          // raw image bytes of the first artwork

  bridge::Descriptor referenceDescriptor() const;
};

struct SimTimelineEntry {
  double at = 0;  // seconds after the script was loaded
  bridge::FourCharCode state = 0;
  std::optional<std::int64_t> track;
  double position = 0;  // seconds, at `at`
};

// A failure on demand: an event status, or an exception of the platform.
struct SimFailure {
  std::int32_t status = 0;
  bool exception = false;
};

struct SimScript {
  bool running = true;
  std::int32_t permission = 0;
  std::int32_t permissionWhenAsked = 0;
  std::map<QString, SimFailure> failures;  // by operation name
  std::vector<SimTrack> tracks;
  std::vector<SimTimelineEntry> timeline;

  const SimTrack* track(std::int64_t id) const;
  std::optional<SimFailure> failure(const QString& operation) const;
};

// Parses a script; `baseDirectory` resolves artwork files. On failure returns none and says why in *error.
std::optional<SimScript> parseSimulationScript(const QByteArray& json, const QString& baseDirectory, QString* error);

}  // namespace kb::music::simulation
