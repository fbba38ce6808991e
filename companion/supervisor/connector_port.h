// The connector's supervisor as the model uses it: requests, replies, readiness and its callbacks.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "protocol/envelope.h"
#include "protocol/json_value.h"

namespace kb::supervisor {

// A reply callback: the reply envelope, or nothing when the request could not be sent or the
// connector went away.
using ReplyHandler = std::function<void(const std::optional<protocol::Envelope>&)>;

// Everything is called on the main thread, and the supervisor calls back on the main thread.
class ConnectorPort {
 public:
  virtual ~ConnectorPort() = default;
  // Sends a request; `completion` (may be empty) gets the reply.
  virtual void send(const QString& type, const protocol::JSONObject& payload, ReplyHandler completion) = 0;
  // Writes an envelope without waiting; only "nativeResult" envelopes reach the connector.
  virtual void reply(const protocol::Envelope& envelope) = 0;
  virtual bool ready() const = 0;
  virtual void refreshStatus() = 0;
  virtual void shutdown() = 0;
  // The user-facing sentence for a failure code.
  virtual QString describeFailure(const QString& code) const = 0;
  virtual void setOnReady(std::function<void()> callback) = 0;
  virtual void setOnUnavailable(std::function<void()> callback) = 0;
  virtual void setOnNativeCommand(std::function<void(const protocol::Envelope&)> callback) = 0;
};

}  // namespace kb::supervisor
