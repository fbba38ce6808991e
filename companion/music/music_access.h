// MusicAccess: the interface the native music controller reads and writes the player through.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <variant>

#include "protocol/json_value.h"

namespace kb::music {

using kb::protocol::JSONObject;
using kb::protocol::JSONValue;

// Answers whether a command may still proceed; may be called several times, from the thread running the operation.
using Admission = std::function<bool()>;

// Everything the native music controller asks of a music player. Every operation blocks its caller until the
// player has answered and reports a failure by throwing (a MusicError whose description is one code, an event
// status MusicError, or anything else, which the controller reduces to "music_unavailable").
//
// The controller calls artworkSnapshot() and prepare() only from its artwork queue and every other operation only
// from its music queue, so an implementation may keep per-call state for each of the two groups if they share none.
// For an access that never blocks, the music queue is the event loop of the thread that owns the controller.
//
// Implementations that override one `favorite` overload should bring the other in with `using MusicAccess::favorite`.
class MusicAccess {
 public:
  virtual ~MusicAccess() = default;

  // Whether every operation but artworkSnapshot() and prepare() returns at once, waiting on nothing outside the
  // process (no call to a player, no prompt): then they may run on the UI thread. False by default.
  virtual bool neverBlocks() const { return false; }
  // Readies the access for the first reading of a run and may wait for that; called before it, off the music
  // queue, when the access never blocks. Nothing to do by default.
  virtual void prepare() {}
  // Asks for permission to control the player, prompting the user if needed.
  virtual void requestAuthorization() = 0;
  // One playback reading with track identity and favorite state.
  virtual protocol::JSONObject snapshot() = 0;
  // A reading, or the code of the failure snapshot() would raise when the access knows it without raising it
  // (with no player running every reading fails alike; the controller reads through this). By default snapshot().
  using Reading = std::variant<protocol::JSONObject, QString>;
  virtual Reading reading() { return snapshot(); }
  // The name the player of the last snapshot() gives itself, asked right after it on the same thread; empty when
  // the player gives none (the default).
  virtual QString playerName() { return {}; }
  // Diagnostics of the last reading. By default { "stage": "not_observed" }.
  virtual protocol::JSONObject favoriteDiagnostics();
  // A playback reading whose track carries "artworkBase64" when artwork could be produced; none or an empty object
  // when there is none.
  virtual std::optional<protocol::JSONObject> artworkSnapshot() = 0;
  // Where the track of the last snapshot() takes its artwork from, asked right after it on the same thread: while
  // the track and this text stay the same, artworkSnapshot() gives what it gave last time, so a fetch that found
  // no artwork need not be repeated. None when that is not known (the default): then every reading of a track
  // without artwork fetches again.
  virtual std::optional<QString> artworkSource() { return std::nullopt; }
  // Favorite state of a captured track, without an admission check.
  virtual bool favorite(const QString& trackRef) = 0;
  // The same, asking `admission` before and after the read; by default around favorite(trackRef), failing with
  // "native_command_expired" when it refuses.
  virtual bool favorite(const QString& trackRef, const Admission& admission);
  // Writes the favorite state and returns the state confirmed afterwards.
  virtual bool setFavorite(const QString& trackRef, bool desired, const Admission& admission) = 0;
};

}  // namespace kb::music
