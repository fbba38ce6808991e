// What the companion model needs from the pieces around it. Each is a small interface so that the
// model runs against substitutes in tests; the real supervisor and music controller plug in
// through the adapters in model_adapters.h, the preferences through SettingsPreferences, and the
// application gives the clipboard.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "protocol/envelope.h"
#include "protocol/json_value.h"

namespace kb::companion {

// A reply callback: the reply envelope, or nothing when the request could not be sent or the
// connector went away.
using ReplyHandler = std::function<void(std::optional<Envelope>)>;

// How a discovery request is sent; the default sends "discoverRoon" through the helper.
using DiscoveryRequest = std::function<void(ReplyHandler)>;

// The connector's supervisor as the model uses it. Everything is called on the main thread, and
// the supervisor calls back on the main thread.
class HelperPort {
 public:
  virtual ~HelperPort() = default;
  // Sends a request; `completion` (may be empty) gets the reply.
  virtual void send(const QString& type, const JSONObject& payload, ReplyHandler completion) = 0;
  // Writes an envelope without waiting; only "nativeResult" envelopes reach the connector.
  virtual void reply(const Envelope& envelope) = 0;
  virtual bool ready() const = 0;
  virtual void refreshStatus() = 0;
  virtual void shutdown() = 0;
  // The user-facing sentence for a failure code.
  virtual QString describe(const QString& code) const = 0;
  virtual void setOnReady(std::function<void()> callback) = 0;
  virtual void setOnUnavailable(std::function<void()> callback) = 0;
  virtual void setOnNativeCommand(std::function<void(const Envelope&)> callback) = 0;
};

// The Music app controller as the model uses it. Its callbacks may come from any thread.
class MusicPort {
 public:
  virtual ~MusicPort() = default;
  // Starts a polling run and returns its generation.
  virtual QString start(std::function<void(JSONObject)> onSnapshot) = 0;
  virtual void stop() = 0;
  virtual void command(const Envelope& command, std::function<void(Envelope)> completion) = 0;
  // The completion gets nothing on success, else a failure code.
  virtual void requestAuthorization(std::function<void(std::optional<QString>)> completion) = 0;
  virtual void diagnostics(std::function<void(QString)> completion) = 0;
  // The generation of the current polling run; nothing while stopped.
  virtual std::optional<QString> generation() const = 0;
};

// The user-defaults store of the four settings. Reads give nothing when the key is missing or
// does not hold a value of the asked kind.
class Preferences {
 public:
  virtual ~Preferences() = default;
  virtual std::optional<QString> text(const QString& key) const = 0;
  virtual std::optional<bool> boolean(const QString& key) const = 0;
  virtual void setText(const QString& key, const QString& value) = 0;
  virtual void setBoolean(const QString& key, bool value) = 0;
};

// The general clipboard.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void clear() = 0;
  virtual void setText(const QString& text) = 0;
};

// Versions written at the top of the Music diagnostics.
struct BuildInfo {
  QString shortVersion;  // "unknown" when not known
  QString version;       // "unknown" when not known
  QString system;        // the operating system's version text
  // This build's versions and the running system.
  static BuildInfo current();
};

}  // namespace kb::companion
