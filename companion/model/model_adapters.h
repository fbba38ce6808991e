// The real supervisor and music controller as the model's collaborators.
#pragma once

#include "supervisor/helper_supervisor.h"
#include "model/model_collaborators.h"
#include "music/native_music_controller.h"

namespace kb::companion {

// Refers to a supervisor owned elsewhere, which must outlive this adapter. It keeps no state of
// its own, so ready() reflects the supervisor at the moment of the call.
class SupervisorHelper : public HelperPort {
 public:
  explicit SupervisorHelper(HelperSupervisor& supervisor) : supervisor_(supervisor) {}
  void send(const QString& type, const JSONObject& payload, ReplyHandler completion) override;
  void reply(const Envelope& envelope) override { supervisor_.reply(envelope); }
  bool ready() const override { return supervisor_.ready(); }
  void refreshStatus() override { supervisor_.refreshStatus(); }
  void shutdown() override { supervisor_.shutdown(); }
  // Calls a static function, so the sentence does not depend on which supervisor this adapter
  // holds.
  QString describe(const QString& code) const override { return HelperSupervisor::describe(code); }
  // Assigns to the supervisor's own member, so a later registration replaces the earlier one. The
  // same holds for the two setters below.
  void setOnReady(std::function<void()> callback) override { supervisor_.onReady = std::move(callback); }
  void setOnUnavailable(std::function<void()> callback) override { supervisor_.onUnavailable = std::move(callback); }
  void setOnNativeCommand(std::function<void(const Envelope&)> callback) override {
    supervisor_.onNativeCommand = std::move(callback);
  }
  HelperSupervisor& supervisor() const { return supervisor_; }

 private:
  HelperSupervisor& supervisor_;
};

// Refers to a controller owned elsewhere, which must outlive this adapter.
class ControllerMusic : public MusicPort {
 public:
  explicit ControllerMusic(NativeMusicController& controller) : controller_(controller) {}
  QString start(std::function<void(JSONObject)> onSnapshot) override;
  void stop() override { controller_.stop(); }
  void command(const Envelope& command, std::function<void(Envelope)> completion) override;
  void requestAuthorization(std::function<void(std::optional<QString>)> completion) override;
  void diagnostics(std::function<void(QString)> completion) override;
  // The controller only answers whether a run is current; the run started last is the one to ask about.
  std::optional<QString> generation() const override;

 private:
  NativeMusicController& controller_;
  // The id returned by the latest start(), empty before the first one. It survives stop(), so a
  // non-empty value alone does not mean that a run is active; ask generation() for that.
  QString started_;  // main thread only
};

}  // namespace kb::companion
