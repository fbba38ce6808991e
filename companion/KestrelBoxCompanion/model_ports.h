/*
 * Adapters that let the model drive the supervisor and the music controller through its own port
 * interfaces. Calls go straight through, and callbacks are wrapped where the two sides' function
 * signatures differ. The only state kept is the identifier of the last music run started, from
 * which generation answers. Neither port owns its target, which must outlive it.
 */
#pragma once

#include <optional>

#include "CompanionCore/helper_supervisor.h"
#include "CompanionCore/model_collaborators.h"
#include "CompanionCore/native_music_controller.h"

namespace kb::app {

// The supervisor as the model's HelperPort.
class SupervisorPort : public companion::HelperPort {
 public:
  explicit SupervisorPort(companion::HelperSupervisor& supervisor) : supervisor_(supervisor) {}
  void send(const QString& type, const companion::JSONObject& payload, companion::ReplyHandler completion) override {
    // An empty handler must not be wrapped: the lambda would make a non-empty completion, and
    // calling the empty function inside it would throw std::bad_function_call when the reply
    // arrives.
    if (!completion) return supervisor_.send(type, payload);
    supervisor_.send(type, payload, [completion = std::move(completion)](const std::optional<companion::Envelope>& r) {
      completion(r);
    });
  }
  void reply(const companion::Envelope& envelope) override { supervisor_.reply(envelope); }
  bool ready() const override { return supervisor_.ready(); }
  void refreshStatus() override { supervisor_.refreshStatus(); }
  void shutdown() override { supervisor_.shutdown(); }
  QString describe(const QString& code) const override { return companion::HelperSupervisor::describe(code); }
  // The supervisor has one slot per event, so setting a callback replaces the earlier one.
  void setOnReady(std::function<void()> callback) override { supervisor_.onReady = std::move(callback); }
  void setOnUnavailable(std::function<void()> callback) override { supervisor_.onUnavailable = std::move(callback); }
  void setOnNativeCommand(std::function<void(const companion::Envelope&)> callback) override {
    supervisor_.onNativeCommand = std::move(callback);
  }

 private:
  companion::HelperSupervisor& supervisor_;
};

// The music controller as the model's MusicPort.
class ControllerPort : public companion::MusicPort {
 public:
  explicit ControllerPort(companion::NativeMusicController& controller) : controller_(controller) {}
  QString start(std::function<void(companion::JSONObject)> onSnapshot) override {
    // Assigned only once the controller's start returns; until then generation still answers for
    // the previous run.
    started_ =
        controller_.start([onSnapshot = std::move(onSnapshot)](const companion::JSONObject& s) { onSnapshot(s); });
    return started_;
  }
  // Leaves started_ as it is, since generation asks the controller whether that run is still
  // current.
  void stop() override { controller_.stop(); }
  void command(const companion::Envelope& command, std::function<void(companion::Envelope)> completion) override {
    // The completion takes its envelope by value, so the wrapper hands it a copy. It is called
    // unchecked and must not be empty.
    controller_.command(command, [completion = std::move(completion)](const companion::Envelope& e) { completion(e); });
  }
  void requestAuthorization(std::function<void(std::optional<QString>)> completion) override {
    controller_.requestAuthorization(
        [completion = std::move(completion)](const std::optional<QString>& code) { completion(code); });
  }
  void diagnostics(std::function<void(QString)> completion) override {
    controller_.diagnostics([completion = std::move(completion)](const QString& report) { completion(report); });
  }
  // After a start that returned "A", this gives "A" while the controller calls "A" current, and
  // nothing once it no longer does or before any start.
  std::optional<QString> generation() const override {
    // The controller only answers whether a run is current; the last one started is the candidate.
    if (!started_.isEmpty() && controller_.isCurrent(started_)) return started_;
    return std::nullopt;
  }

 private:
  companion::NativeMusicController& controller_;
  QString started_;
};

}  // namespace kb::app
