// A tray for a private session bus: owns org.kde.StatusNotifierWatcher, registers a host of its own and prints
// each tray item that registers ("item <bus name><object path>"). A signal ends it; it leaves nothing behind.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <cstdio>

#include "testing/tray-watcher/watcher.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "tray-watcher: no session bus\n");
    return 1;
  }
  kb::testing::TrayWatcher watcher(bus);
  if (!bus.registerObject(
          "/StatusNotifierWatcher", &watcher,
          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties)) {
    std::fprintf(stderr, "tray-watcher: cannot export /StatusNotifierWatcher\n");
    return 1;
  }
  // The host first: a tray icon that finds the watcher reads IsStatusNotifierHostRegistered at once.
  const QString host = QStringLiteral("org.kde.StatusNotifierHost-%1").arg(QCoreApplication::applicationPid());
  if (!bus.registerService(host) || !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "tray-watcher: %s\n", qUtf8Printable(bus.lastError().message()));
    return 1;
  }
  watcher.addHost(host);
  return QCoreApplication::exec();
}
