// The StatusNotifierWatcher a desktop's tray runs, reduced to what tray icons talk to, with a host registered.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QStringList>

namespace kb::testing {

// Served at /StatusNotifierWatcher as org.kde.StatusNotifierWatcher. Every change is also printed on standard
// output, one line each ("item <service><path>", "gone <service><path>", "host <service>"), for scripts, and so is
// each NewToolTip, NewIcon and NewStatus signal of a registered item ("signal <member> <service>").
class TrayWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  explicit TrayWatcher(QDBusConnection bus, QObject* parent = nullptr);

  QStringList registeredItems() const { return items_; }
  bool hostRegistered() const { return !hosts_.isEmpty(); }
  int protocolVersion() const { return 0; }

  // Registers a host of our own, so tray icons see a tray that shows them.
  void addHost(const QString& service);

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& serviceOrPath);
  void RegisterStatusNotifierHost(const QString& service);

 private Q_SLOTS:
  void onItemSignal(const QDBusMessage& message);

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();
  void StatusNotifierHostUnregistered();

 private:
  void serviceGone(const QString& service);

  QDBusConnection bus_;
  QDBusServiceWatcher owners_;
  QStringList items_;
  QStringList hosts_;
};

}  // namespace kb::testing
