// Sentences derived from the connector's state rather than from an action. All pure: a value in,
// text out; malformed input falls back to the sentence (or empty text) of the missing value.
#pragma once

#include <QString>
#include <optional>

#include "protocol/json_value.h"

namespace kb::model {

namespace CloudStatus {
// The sentence for the status's "cloud" object (nothing when absent or not an object); empty
// text when there is nothing to say.
QString message(const std::optional<protocol::JSONObject>& status);
}  // namespace CloudStatus

namespace ScrobblingStatus {
// The sentence for the status's "scrobbling" object, with its non-zero counters.
QString message(const std::optional<protocol::JSONObject>& status);
}  // namespace ScrobblingStatus

// The member `key` of a status map when it holds an object.
std::optional<protocol::JSONObject> objectMember(const protocol::JSONObject& status, const QString& key);

// A player's own name as the music state shows it: at most 64 characters, control characters dropped, trimmed.
inline constexpr int kLongestPlayerLabel = 64;
QString playerLabel(const QString& identity);
// The music state line for a reading of `player` (its own name; empty when not known) in `state`.
QString musicStateLine(const QString& player, const QString& state);

// The one-line labels of the settings window's Connection box; an absent label is not shown.
struct ConnectionLabels {
  QString localHelper;
  std::optional<QString> cloudPairing;
  std::optional<QString> cloudState;
  std::optional<QString> connector;
  std::optional<QString> scrobbling;

  // From the supervisor's ready flag and status map, and the model's Apple Music switch.
  static ConnectionLabels from(bool ready, const protocol::JSONObject& status, bool appleMusicEnabled);
};

}  // namespace kb::model
