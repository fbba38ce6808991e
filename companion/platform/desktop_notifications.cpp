#include "platform/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <algorithm>

namespace kb::platform {

namespace {

constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr std::size_t kKept = 8;

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {
  if (!bus_.isConnected()) return;
  // Only the service's own signals, matched by its name and typed by the slots' signatures.
  bus_.connect(kNotificationsService, kNotificationsPath, kInterface, "ActionInvoked", this,
               SLOT(onActionInvoked(uint, QString)));
  bus_.connect(kNotificationsService, kNotificationsPath, kInterface, "NotificationClosed", this,
               SLOT(onNotificationClosed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications() {
  // Also from a lost connection: it is closed later and must not find this object among its receivers.
  bus_.disconnect(kNotificationsService, kNotificationsPath, kInterface, "ActionInvoked", this,
                  SLOT(onActionInvoked(uint, QString)));
  bus_.disconnect(kNotificationsService, kNotificationsPath, kInterface, "NotificationClosed", this,
                  SLOT(onNotificationClosed(uint, uint)));
}

void DesktopNotifications::show(const QString& body) {
  if (!bus_.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath, kInterface, "Notify");
  const uint replaces = ours_.empty() ? 0 : ours_.back();
  // The "default" action is what a click on the notification invokes.
  const QStringList actions{QStringLiteral("default"), QStringLiteral("Open Settings")};
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("KestrelBoxCompanion")},
                          {QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
  call << QStringLiteral("KestrelBox Companion") << replaces << QStringLiteral("kestrelbox-companion")
       << QStringLiteral("KestrelBox Companion") << body << actions << hints << qint32(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
    finished->deleteLater();
    const QDBusPendingReply<uint> reply = *finished;
    if (reply.isError()) {
      // Most often a desktop without a notification service: the tray still says it all.
      if (!saidUnavailable_)
        qInfo("notifications: none shown (%s)", qUtf8Printable(reply.error().name()));
      saidUnavailable_ = true;
      return;
    }
    const uint id = reply.value();
    if (id == 0) return;
    ours_.erase(std::remove(ours_.begin(), ours_.end(), id), ours_.end());
    ours_.push_back(id);
    if (ours_.size() > kKept) ours_.pop_front();
  });
}

void DesktopNotifications::onActionInvoked(uint id, const QString& action) {
  if (std::find(ours_.begin(), ours_.end(), id) == ours_.end()) return;
  if (action == u"default") Q_EMIT clicked();
}

void DesktopNotifications::onNotificationClosed(uint id, uint) {
  ours_.erase(std::remove(ours_.begin(), ours_.end(), id), ours_.end());
}

}  // namespace kb::platform
