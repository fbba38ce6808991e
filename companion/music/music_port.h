// The music controller as the model uses it: polling runs, native commands, permission and diagnostics.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "protocol/envelope.h"
#include "protocol/json_value.h"

namespace kb::music {

// Its callbacks may come from any thread.
class MusicPort {
 public:
  // A reading and the name its player gives itself (empty when the player gives none).
  using SnapshotHandler = std::function<void(const protocol::JSONObject& snapshot, const QString& player)>;
  using CommandCompletion = std::function<void(const protocol::Envelope&)>;
  // Nothing on success, else a failure code.
  using AuthorizationCompletion = std::function<void(const std::optional<QString>& code)>;
  using DiagnosticsCompletion = std::function<void(const QString& report)>;

  virtual ~MusicPort() = default;
  // Opens a polling run (replacing the current one) and returns its generation.
  virtual QString start(SnapshotHandler onSnapshot) = 0;
  virtual void stop() = 0;
  // Whether `generation` names the current polling run.
  virtual bool isCurrent(const QString& generation) const = 0;
  // Carries out one "nativeCommand" envelope; `completion` receives the "nativeResult" envelope.
  virtual void command(const protocol::Envelope& envelope, CommandCompletion completion) = 0;
  virtual void requestAuthorization(AuthorizationCompletion completion) = 0;
  // `completion` receives the privacy-filtered report text.
  virtual void diagnostics(DiagnosticsCompletion completion) = 0;
};

}  // namespace kb::music
