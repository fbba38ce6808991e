// What the tray says: the tooltip's line for the first state that applies, whether the heart is filled, and
// whether the state is one only the user can end (those are also notified). Pure: inputs in, texts out.
#pragma once

#include <QString>
#include <optional>

#include "protocol/json_value.h"

namespace kb::model {

// The track a player is playing, as its reading gave it.
struct NowPlaying {
  QString player;  // the name the player gives itself; may be empty
  QString title;
  QString artist;
  bool operator==(const NowPlaying&) const = default;
};

// The states only the user can end; the tray notifies each once when it is entered.
enum class Attention { none, connectorGivenUp, cloudNeedsUser, keyringUnavailable };

struct TrayInput {
  bool ready = false;             // the supervisor's ready flag
  QString message;                // its status line
  bool givenUp = false;           // it stopped relaunching a connector that kept exiting
  bool keyringUnavailable = false;  // the storage key could not be had
  bool paused = false;            // paused from the menu, not resumed since
  protocol::JSONObject status;    // the connector's latest status (empty before the first)
  std::optional<NowPlaying> playing;
};

struct TrayStatus {
  QString line;     // the tooltip's line under the name
  QString detail;   // a second line while sharing and a player plays; else empty
  bool sharing = false;  // the heart is filled
  Attention attention = Attention::none;

  // "KestrelBox Companion", then the line (and the detail) on lines of their own.
  QString toolTip() const;
  bool operator==(const TrayStatus&) const = default;
};

inline constexpr int kLongestTrayText = 80;
// A text of a player for the tooltip: control characters dropped, at most 80 characters, trimmed.
QString trayText(const QString& text);

TrayStatus trayStatus(const TrayInput& input);

}  // namespace kb::model
