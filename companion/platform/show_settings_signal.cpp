#include "platform/show_settings_signal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace kb::platform {

bool postShowSettings(QDBusConnection bus) {
  if (!bus.isConnected()) return false;
  const QDBusMessage signal =
      QDBusMessage::createSignal(kShowSettingsPath, kShowSettingsInterface, kShowSettingsMember);
  if (!bus.send(signal)) return false;
  // send() only queues. A blocking call on the same connection is written after the signal, so its reply
  // means the bus daemon has read the signal too.
  const QDBusMessage ping = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus.Peer", "Ping");
  return bus.call(ping, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

ShowSettingsListener::ShowSettingsListener(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {
  listening_ = bus_.isConnected() && bus_.connect(QString(), kShowSettingsPath, kShowSettingsInterface,
                                                  kShowSettingsMember, this, SLOT(onShowSettings()));
}

ShowSettingsListener::~ShowSettingsListener() {
  if (listening_)
    bus_.disconnect(QString(), kShowSettingsPath, kShowSettingsInterface, kShowSettingsMember, this,
                    SLOT(onShowSettings()));
}

void ShowSettingsListener::onShowSettings() { Q_EMIT showSettingsRequested(); }

}  // namespace kb::platform
