// Going on by itself against the real keyring daemon, on a bus of the test's own: the login keyring locked, then
// unlocked by another client; and a daemon that starts only after the companion asked.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>

#include "fakes/key_fetch.h"
#include "fakes/private_bus.h"
#include "platform/texts.h"
#include "storage/key_store.h"
#include "supervisor_harness.h"

namespace kb::storage {
namespace {

using namespace companion::testing;
using supervisor::HelperSupervisor;
using namespace std::chrono_literals;

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
const QString kLogin = QStringLiteral("/org/freedesktop/secrets/collection/login");

// Another client, on a connection of its own.
QDBusMessage callAsAnotherClient(const QString& path, const QString& interface, const QString& method,
                                 const QList<QVariant>& arguments) {
  QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other-client"));
  QDBusMessage message = QDBusMessage::createMethodCall(kSecrets, path, interface, method);
  message.setArguments(arguments);
  return other.call(message, QDBus::Block, 10'000);
}

void lockLogin() {
  const QDBusMessage reply =
      callAsAnotherClient(kRoot, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
                          {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLogin)})});
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

// What the desktop's unlock dialog does: the login password, handed over in a plain session.
void unlockLoginWithPassword() {
  const QDBusMessage session =
      callAsAnotherClient(kRoot, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
                          {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
  ASSERT_EQ(session.type(), QDBusMessage::ReplyMessage) << session.errorMessage().toStdString();
  QDBusArgument secret;
  secret.beginStructure();
  secret << session.arguments()[1].value<QDBusObjectPath>() << QByteArray() << QByteArray("test")
         << QStringLiteral("text/plain");
  secret.endStructure();
  const QDBusMessage reply = callAsAnotherClient(
      kRoot, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
      QStringLiteral("UnlockWithMasterPassword"), {QVariant::fromValue(QDBusObjectPath(kLogin)), QVariant::fromValue(secret)});
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

TEST(KeyringDaemonWait, ConnectorStartsWithinASecondOnceAnotherClientUnlocksTheKeyring) {
  BusWithoutActivation bus;
  KeyringDaemon daemon;
  daemon.start();
  ASSERT_TRUE(waitFor([] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(kSecrets).value(); }, 10s));
  SecretServiceKeyStore store(10s, 10s);
  loadKey(store, true);  // the key is stored, then its keyring is locked
  lockLogin();

  SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH));
  h.keyStore = &store;
  h.setMode("good");
  HelperSupervisor& s = *h.supervisor;
  s.launch();
  // Nobody can answer the unlock prompt here: the fetch fails and waits for the keyring.
  ASSERT_TRUE(waitFor([&] { return !s.fetchingKey(); }, 30s));
  EXPECT_EQ(s.message(), platform::text(platform::Text::storageUnavailable));
  EXPECT_EQ(s.processId(), 0);

  QElapsedTimer sinceUnlock;
  unlockLoginWithPassword();
  sinceUnlock.start();
  ASSERT_TRUE(waitFor([&] { return s.processId() != 0; }, 5s));
  std::printf("connector started %lld ms after the unlock\n", sinceUnlock.elapsed());
  EXPECT_LT(sinceUnlock.elapsed(), 1000);
  EXPECT_TRUE(h.waitForReady());
  EXPECT_TRUE(h.received().value(0).startsWith(QStringLiteral("initialize")));
}

TEST(KeyringDaemonWait, ConnectorStartsWithinASecondOnceAKeyringDaemonStartsAfterIt) {
  BusWithoutActivation bus;
  KeyringDaemon daemon;
  SecretServiceKeyStore store(10s, 10s);
  SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH));
  h.keyStore = &store;
  h.setMode("good");
  HelperSupervisor& s = *h.supervisor;
  s.launch();
  ASSERT_TRUE(waitFor([&] { return !s.fetchingKey(); }, 30s));
  EXPECT_EQ(s.message(), platform::text(platform::Text::keyringMissing));

  // The hand-driven clock never moves: only the daemon's arrival on the bus can bring the connector up.
  QElapsedTimer sinceStart;
  sinceStart.start();
  daemon.start();
  ASSERT_TRUE(waitFor([&] { return s.processId() != 0; }, 5s));
  std::printf("connector started %lld ms after the daemon was started\n", sinceStart.elapsed());
  EXPECT_LT(sinceStart.elapsed(), 1000);
  EXPECT_TRUE(h.waitForReady());
}

}  // namespace
}  // namespace kb::storage
