// The key store against KeePassXC's Secret Service: a database made with keepassxc-cli (its root group exposed),
// KeePassXC run under Xvfb on a bus of the test's own. The key is stored and found; with the database locked, a
// first run (creation allowed) finds the stored key once the database is unlocked and never replaces it.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include "fakes/key_fetch.h"
#include "fakes/private_bus.h"
#include "storage/key_store.h"

namespace kb::storage {
namespace {

using namespace companion::testing;
using namespace std::chrono_literals;

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
const QByteArray kPassword = "pw";

// A database whose root group is the one shown over the Secret Service.
const char* kDatabase = R"(<?xml version="1.0" encoding="UTF-8"?>
<KeePassFile><Meta><DatabaseName>kb</DatabaseName><CustomData><Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key>
<Value>{00000000-0000-0000-0000-000000000001}</Value></Item></CustomData></Meta>
<Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>kb</Name></Group></Root></KeePassFile>
)";

QDBusMessage call(const QString& service, const QString& path, const QString& interface, const QString& method,
                  const QList<QVariant>& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  return QDBusConnection::sessionBus().call(message, QDBus::Block, 10'000);
}

std::optional<bool> locked(const QString& collection) {
  const QDBusMessage reply = call(kSecrets, collection, QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QStringLiteral("Get"),
                                  {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
  if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
  return reply.arguments()[0].value<QDBusVariant>().variant().toBool();
}

QString defaultCollection() {
  const QDBusMessage reply = call(kSecrets, kRoot, QStringLiteral("org.freedesktop.Secret.Service"),
                                  QStringLiteral("ReadAlias"), {QStringLiteral("default")});
  return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments()[0].value<QDBusObjectPath>().path() : QString();
}

struct KeePassXC {
  KeePassXC() {
    const QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    QDir().mkpath(config + "/keepassxc");
    QFile ini(config + "/keepassxc/keepassxc.ini");
    ini.open(QIODevice::WriteOnly);
    ini.write("[General]\nConfigVersion=2\n[FdoSecrets]\nEnabled=true\nShowNotification=false\n"
              "ConfirmAccessItem=false\nConfirmDeleteItem=false\nUnlockBeforeSearch=false\n[GUI]\nShowTrayIcon=false\n");
    ini.close();
    QFile xml(dir.file("kb.xml"));
    xml.open(QIODevice::WriteOnly);
    xml.write(kDatabase);
    xml.close();
    database = dir.file("kb.kdbx");
    QProcess cli;
    cli.start(QStringLiteral("keepassxc-cli"), {QStringLiteral("import"), QStringLiteral("-p"), dir.file("kb.xml"), database});
    cli.write(kPassword + "\n" + kPassword + "\n");
    cli.closeWriteChannel();
    cli.waitForFinished(30'000);

    display.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                           QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                           QStringLiteral("1024x768x24")});
    if (!display.waitForReadyRead(10'000)) return;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(display.readLine().trimmed()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    app.setProcessEnvironment(environment);
    app.start(QStringLiteral("keepassxc"), {QStringLiteral("--pw-stdin"), database});
    app.write(kPassword + "\n");
    app.closeWriteChannel();
  }
  ~KeePassXC() {
    for (QProcess* process : {&app, &display}) {
      process->terminate();
      if (!process->waitForFinished(3000)) process->kill();
      process->waitForFinished();
    }
  }
  // Locks the database as its Lock button would.
  void lock(const QString& collection) {
    const QDBusMessage reply = call(kSecrets, kRoot, QStringLiteral("org.freedesktop.Secret.Service"),
                                    QStringLiteral("Lock"), {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)})});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QString prompt = reply.arguments()[1].value<QDBusObjectPath>().path();
    if (prompt != u"/")
      call(kSecrets, prompt, QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Prompt"), {QString()});
  }
  // Unlocks it as the user would: the password typed into KeePassXC's unlock dialog, which our unlock opened.
  void typePassword() {
    // Each its own run: "type" takes every word after it as text.
    for (const QStringList& step : {QStringList{"mousemove", "380", "209", "click", "1"},
                                    QStringList{"type", QString::fromLatin1(kPassword)},
                                    QStringList{"mousemove", "540", "370", "click", "1"}}) {
      QProcess xdotool;
      xdotool.setProcessEnvironment(app.processEnvironment());
      xdotool.start(QStringLiteral("xdotool"), step);
      xdotool.waitForFinished(10'000);
    }
  }
  TempDir dir;
  QString database;
  QProcess display;
  QProcess app;
};

// The items under our two attributes, as another client sees them in the unlocked database.
int itemCount() {
  const QMap<QString, QString> attributes{{"service", StorageKey::kService}, {"account", StorageKey::kAccount}};
  const QDBusMessage reply = call(kSecrets, kRoot, QStringLiteral("org.freedesktop.Secret.Service"),
                                  QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
  if (reply.type() != QDBusMessage::ReplyMessage) return -1;
  return int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments()[0]).size() +
             qdbus_cast<QList<QDBusObjectPath>>(reply.arguments()[1]).size());
}

TEST(KeePassXCKeyStore, StoresFindsAndALockedDatabaseKeepsTheStoredKeyOnAFirstRun) {
  qDBusRegisterMetaType<QMap<QString, QString>>();
  BusWithoutActivation bus;
  KeePassXC keepass;
  QString collection;
  ASSERT_TRUE(waitFor([&] {
    collection = defaultCollection();
    return !collection.isEmpty() && collection != u"/" && locked(collection) == false;
  }, 30s)) << "KeePassXC did not show its database over the Secret Service";

  SecretServiceKeyStore store(10s, 20s);
  const QString key = loadKey(store, true);
  EXPECT_EQ(loadKey(store, false), key);
  EXPECT_EQ(itemCount(), 1);

  keepass.lock(collection);
  ASSERT_TRUE(waitFor([&] { return locked(collection) == true; }, 10s));
  // A first run: creation allowed. The user unlocks the database while the companion waits for it.
  QTimer::singleShot(2000, [&] { keepass.typePassword(); });
  EXPECT_EQ(loadKey(store, true), key);
  EXPECT_EQ(itemCount(), 1);
}

}  // namespace
}  // namespace kb::storage
