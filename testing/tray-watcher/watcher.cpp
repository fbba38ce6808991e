/*
 * Keeps the lists of tray items and hosts registered over D-Bus and prints each change.
 * Registration adds an entry and watches its bus name; when that name leaves the bus, serviceGone
 * drops what it had registered. Items are stored as bus name plus object path, the form printed
 * and emitted.
 */
#include "testing/tray-watcher/watcher.h"

#include <QDBusMessage>
#include <cstdio>

namespace kb::testing {

namespace {

void announce(const char* what, const QString& name) {
  std::printf("%s %s\n", what, qUtf8Printable(name));
  // Piped stdout is block-buffered, so without the flush a reading script would see lines late.
  std::fflush(stdout);
}

}  // namespace

TrayWatcher::TrayWatcher(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {
  owners_.setConnection(bus_);
  owners_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  connect(&owners_, &QDBusServiceWatcher::serviceUnregistered, this, &TrayWatcher::serviceGone);
}

void TrayWatcher::addHost(const QString& service) {
  hosts_.append(service);
  announce("host", service);
  Q_EMIT StatusNotifierHostRegistered();
}

void TrayWatcher::RegisterStatusNotifierItem(const QString& serviceOrPath) {
  // An item names its bus name (its object then sits at /StatusNotifierItem) or only its object path.
  const bool pathOnly = serviceOrPath.startsWith('/');
  // A bare path takes the caller's bus name: "/Foo" from ":1.7" becomes ":1.7/Foo".
  const QString service = pathOnly ? message().service() : serviceOrPath;
  const QString item = service + (pathOnly ? serviceOrPath : QStringLiteral("/StatusNotifierItem"));
  if (items_.contains(item)) return;
  items_.append(item);
  owners_.addWatchedService(service);
  const QString path = item.mid(service.size());
  for (const char* member : {"NewToolTip", "NewIcon", "NewStatus"})
    bus_.connect(service, path, QStringLiteral("org.kde.StatusNotifierItem"), QString::fromLatin1(member), this,
                 SLOT(onItemSignal(QDBusMessage)));
  announce("item", item);
  Q_EMIT StatusNotifierItemRegistered(item);
}

void TrayWatcher::onItemSignal(const QDBusMessage& message) {
  announce("signal", message.member() + u' ' + message.service());
}

void TrayWatcher::RegisterStatusNotifierHost(const QString& service) {
  if (hosts_.contains(service)) return;
  owners_.addWatchedService(service);
  addHost(service);
}

void TrayWatcher::serviceGone(const QString& service) {
  // Runs backwards so that removeAt does not shift entries still to be visited.
  for (qsizetype i = items_.size() - 1; i >= 0; --i) {
    const QString item = items_[i];
    // The slash keeps ":1.1" from matching items of ":1.10".
    if (!item.startsWith(service + '/')) continue;
    items_.removeAt(i);
    announce("gone", item);
    Q_EMIT StatusNotifierItemUnregistered(item);
  }
  if (hosts_.removeAll(service) > 0 && hosts_.isEmpty()) Q_EMIT StatusNotifierHostUnregistered();
  owners_.removeWatchedService(service);
}

}  // namespace kb::testing
