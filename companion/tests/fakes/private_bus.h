#pragma once

// A session bus of the test's own that starts nothing on demand (the test session's would start gnome-keyring at
// the first call), and a keyring daemon on it that the test starts when it wants, unlocked with a throw-away
// password. Made before anything in the process touches the session bus.
#include <QFile>
#include <QProcess>

#include "temp_dir.h"

namespace kb::companion::testing {

struct BusWithoutActivation {
  BusWithoutActivation() {
    QFile config(dir.file("bus.conf"));
    config.open(QIODevice::WriteOnly);
    config.write(
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    config.close();
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + dir.file("bus.conf"),
                                                 QStringLiteral("--print-address=1"), QStringLiteral("--nofork")});
    if (daemon.waitForReadyRead(10'000)) qputenv("DBUS_SESSION_BUS_ADDRESS", daemon.readLine().trimmed());
  }
  ~BusWithoutActivation() {
    daemon.kill();
    daemon.waitForFinished();
  }
  TempDir dir;
  QProcess daemon;
};

// gnome-keyring's daemon on the session bus, its login keyring unlocked with the password "test".
struct KeyringDaemon {
  void start() {
    process.start(QStringLiteral("gnome-keyring-daemon"),
                  {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    process.waitForStarted();
    process.write("test");
    process.closeWriteChannel();
  }
  ~KeyringDaemon() {
    process.terminate();
    if (!process.waitForFinished(3000)) {
      process.kill();
      process.waitForFinished();
    }
  }
  QProcess process;
};

}  // namespace kb::companion::testing
