// Notifications through the desktop's notification service (org.freedesktop.Notifications on the session bus).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <deque>

namespace kb::platform {

inline constexpr char kNotificationsService[] = "org.freedesktop.Notifications";
inline constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";

// Shows notifications of the companion and reports a click on one of them. Nothing blocks: a notification is
// sent without waiting, and a desktop without the service shows nothing (said once in the log, as information).
// Clicks on other programs' notifications are not ours and are ignored.
class DesktopNotifications : public QObject {
  Q_OBJECT
 public:
  explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~DesktopNotifications() override;

  // Shows `body` under the companion's name, in place of the companion's previous notification.
  void show(const QString& body);

 Q_SIGNALS:
  void clicked();

 private Q_SLOTS:
  void onActionInvoked(uint id, const QString& action);
  void onNotificationClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  // The ids the service gave our notifications that are still open; a few at most.
  std::deque<uint> ours_;
  bool saidUnavailable_ = false;
};

}  // namespace kb::platform
