// The ports of the companion model: the connector's supervisor, the music controller, the preferences and the
// clipboard, each a small interface so that the model runs against substitutes in tests. The supervisor and the
// controller implement theirs directly, the preferences are SettingsPreferences, the application gives the clipboard.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "music/music_port.h"
#include "protocol/envelope.h"
#include "protocol/json_value.h"
#include "supervisor/connector_port.h"

namespace kb::model {

// How a discovery request is sent; the default sends "discoverRoon" through the connector.
using DiscoveryRequest = std::function<void(supervisor::ReplyHandler)>;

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

}  // namespace kb::model
