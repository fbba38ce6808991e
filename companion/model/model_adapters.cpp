/*
 * Forwards the model's calls to the supervisor and the music controller, wrapping each completion
 * in a lambda that takes the result by const reference and passes it on. The one piece of state
 * used here is the run id saved by start(), which generation() later checks with the controller.
 */
#include "model/model_adapters.h"

namespace kb::companion {

void SupervisorHelper::send(const QString& type, const JSONObject& payload, ReplyHandler completion) {
  // An empty handler must not be wrapped: the lambda itself would be callable, and invoking it
  // would throw std::bad_function_call when the reply arrives.
  if (!completion) return supervisor_.send(type, payload);
  supervisor_.send(type, payload,
                   [completion = std::move(completion)](const std::optional<Envelope>& reply) { completion(reply); });
}

QString ControllerMusic::start(std::function<void(JSONObject)> onSnapshot) {
  started_ = controller_.start([onSnapshot = std::move(onSnapshot)](const JSONObject& s) { onSnapshot(s); });
  return started_;
}

void ControllerMusic::command(const Envelope& command, std::function<void(Envelope)> completion) {
  controller_.command(command, [completion = std::move(completion)](const Envelope& result) { completion(result); });
}

void ControllerMusic::requestAuthorization(std::function<void(std::optional<QString>)> completion) {
  controller_.requestAuthorization(
      [completion = std::move(completion)](const std::optional<QString>& code) { completion(code); });
}

void ControllerMusic::diagnostics(std::function<void(QString)> completion) {
  controller_.diagnostics([completion = std::move(completion)](const QString& report) { completion(report); });
}

std::optional<QString> ControllerMusic::generation() const {
  // stop() leaves started_ set, so isCurrent() decides whether that run still counts.
  if (!started_.isEmpty() && controller_.isCurrent(started_)) return started_;
  return std::nullopt;
}

}  // namespace kb::companion
