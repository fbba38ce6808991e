// The desktop's notification service, reduced to what a program that notifies talks to, for a private session
// bus. Each notification is printed on standard output as one line:
//   notify <id> <replaces_id> <app_name>␟<summary>␟<body>␟<actions joined by ␞>
// (␟ U+241F between fields; line breaks in texts written as "\n"). A line "click <id> <action>" on standard input
// invokes that action (ActionInvoked, then NotificationClosed with reason 2); "close <id>" closes it (reason 3).
// A signal or the end of its input ends it.
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSocketNotifier>
#include <QVariantMap>
#include <cstdio>

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

QString oneLine(QString text) { return text.replace(u'\\', QStringLiteral("\\\\")).replace(u'\n', QStringLiteral("\\n")); }

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit Notifications(QDBusConnection bus) : bus_(bus) {}

  void emitSignal(const char* member, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, QString::fromLatin1(member));
    signal.setArguments(arguments);
    bus_.send(signal);
  }

 public Q_SLOTS:
  QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("KestrelBox tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("notifications-standin");
  }
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout) {
    Q_UNUSED(appIcon);
    Q_UNUSED(hints);
    Q_UNUSED(expireTimeout);
    const uint id = replacesId != 0 ? replacesId : ++last_;
    const QString sep = QStringLiteral(u"\u241F");
    std::printf("notify %u %u %s\n", id, replacesId,
                qUtf8Printable(oneLine(appName) + sep + oneLine(summary) + sep + oneLine(body) + sep +
                               oneLine(actions.join(QStringLiteral(u"\u241E")))));
    std::fflush(stdout);
    return id;
  }
  void CloseNotification(uint id) { emitSignal("NotificationClosed", {id, 3u}); }

 private:
  QDBusConnection bus_;
  uint last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Notifications service(bus);
  if (!bus.registerObject(kPath, &service, QDBusConnection::ExportAllSlots) || !bus.registerService(kService)) {
    std::fprintf(stderr, "notifications-standin: %s\n", qUtf8Printable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  QSocketNotifier input(0, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[512];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(chunk, n);
    for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
      const QStringList words = QString::fromUtf8(pending.left(end)).split(u' ', Qt::SkipEmptyParts);
      pending.remove(0, end + 1);
      if (words.size() == 3 && words[0] == u"click") {
        service.emitSignal("ActionInvoked", {words[1].toUInt(), words[2]});
        service.emitSignal("NotificationClosed", {words[1].toUInt(), 2u});
      } else if (words.size() == 2 && words[0] == u"close") {
        service.emitSignal("NotificationClosed", {words[1].toUInt(), 3u});
      }
    }
  });
  return QCoreApplication::exec();
}

#include "main.moc"
