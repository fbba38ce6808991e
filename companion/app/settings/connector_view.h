// ConnectorView: what the window reads from the connector's supervisor, with a signal per change.
#pragma once

#include <QObject>
#include <QString>

#include "protocol/json_value.h"

namespace kb::app::settings {

// What the window and the tray read from the connector's supervisor, with a signal per change.
class ConnectorView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual QString message() const = 0;
  virtual bool ready() const = 0;
  virtual protocol::JSONObject status() const = 0;
  virtual void reconnect() = 0;
  // The states the tray notifies: relaunching given up after quick exits, and no storage key to be had.
  virtual bool givenUp() const { return false; }
  virtual bool keyUnavailable() const { return false; }

 Q_SIGNALS:
  void messageChanged();
  void readyChanged();
  void statusChanged();
};

}  // namespace kb::app::settings
