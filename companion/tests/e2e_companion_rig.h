// The companion side of the desktop road, assembled from the real pieces: the model, the real
// supervisor running the real `kestrelbox-roon desktop`, and the real music controller reading the
// simulated Music app. Used by the end-to-end test and the companion benchmark; the service and the
// Roon Core stand-ins are the caller's.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "model/companion_model.h"

namespace kb::supervisor {
class HelperSupervisor;
}

namespace kb::companion::testing {

using model::CompanionModel;
using protocol::JSONObject;
using supervisor::HelperSupervisor;

struct RigOptions {
  QString connector;         // the kestrelbox-roon executable
  QString workDirectory;     // gets the private directory and the preferences file
  QString bridgeOrigin;      // stored as the preference before the model starts
  QString roonHost;          // likewise; keep it set so that no discovery runs on the host's network
  QString simulationScript;  // the simulated Music app's script
  bool appleMusicEnabled = true;
  bool roonEnabled = true;
  // Sees every request the model sends to the connector, as it is sent (benchmarks time them).
  std::function<void(const QString& type, const JSONObject& payload)> onSend;
};

// One Music app script: a single library track playing (or paused) from `position` seconds on.
QByteArray musicScript(qint64 trackId, const QString& name, double durationSeconds, double positionSeconds,
                       bool playing = true);
// Replaces a file atomically, so that a reader sees the old or the new script, never a part.
bool replaceFile(const QString& path, const QByteArray& content);

class CompanionRig {
 public:
  explicit CompanionRig(const RigOptions& options);
  ~CompanionRig();
  CompanionRig(const CompanionRig&) = delete;
  CompanionRig& operator=(const CompanionRig&) = delete;

  // Launches the connector; the model drives it from its first ready on.
  void start();
  // The model's shutdown: the controller and the connector stop.
  void shutdown();

  CompanionModel& model();
  HelperSupervisor& supervisor();
  // The connector's process id, 0 when none runs.
  qint64 connectorPid() const;

  // Runs the event loop until `pred` holds or `limit` passes; true when it held.
  static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace kb::companion::testing
