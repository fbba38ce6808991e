// The key store against KWallet's Secret Service (kwalletd5 with the QCA plugins), on a bus of the test's own with
// no display: an empty wallet made once with the password "test1234" (data/kwallet) is opened the way the login
// does it, with the password's PBKDF2 hash; then every session agrees, 200 in a row.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include "fakes/key_fetch.h"
#include "fakes/private_bus.h"
#include "storage/key_store.h"

namespace kb::storage {
namespace {

using namespace companion::testing;
using namespace std::chrono_literals;

// Runs kwalletd5 for one test, on wallet files and settings laid out under the XDG directories
// before the process starts. Call open() only once the daemon is on the bus.
struct KWallet {
  KWallet() {
    const QByteArray data = qgetenv("XDG_DATA_HOME");
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    QDir().mkpath(QString::fromLocal8Bit(data) + "/kwalletd");
    // The two belong together: open() derives the hash from this salt, and with another salt it
    // would not fit the wallet. QFile::copy never overwrites, so files already there stay.
    for (const char* name : {"kdewallet.kwl", "kdewallet.salt"})
      QFile::copy(QStringLiteral(KB_TEST_DATA "/kwallet/") + name, QString::fromLocal8Bit(data) + "/kwalletd/" + name);
    QFile rc(QString::fromLocal8Bit(config) + "/kwalletrc");
    rc.open(QIODevice::WriteOnly);
    // The default wallet's name must match the one open() passes.
    rc.write("[Wallet]\nEnabled=true\nFirst Use=false\nDefault Wallet=kdewallet\nClose When Idle=false\n"
             "Prompt on Open=false\n");
    rc.close();
    process.start(QStringLiteral("kwalletd5"), {});
  }
  ~KWallet() {
    process.terminate();
    // A daemon that ignores the terminate request for three seconds is killed; the last wait lets
    // the process end before QProcess is destroyed.
    if (!process.waitForFinished(3000)) process.kill();
    process.waitForFinished();
  }
  // What the login does: the wallet opened with the password's hash.
  bool open() {
    QFile saltFile(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/kwalletd/kdewallet.salt");
    if (!saltFile.open(QIODevice::ReadOnly)) return false;
    const QByteArray salt = saltFile.readAll();
    QByteArray hash(56, Qt::Uninitialized);
    // Salt, 50000 rounds, SHA-512 and the 56-byte length must all match how the wallet was made; a
    // change to one gives a different hash.
    PKCS5_PBKDF2_HMAC("test1234", 8, reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), 50000,
                      EVP_sha512(), int(hash.size()), reinterpret_cast<unsigned char*>(hash.data()));
    QDBusMessage pamOpen = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.kwalletd5"), QStringLiteral("/modules/kwalletd5"), QStringLiteral("org.kde.KWallet"),
        QStringLiteral("pamOpen"));
    pamOpen << QStringLiteral("kdewallet") << hash << 0;
    QDBusConnection::sessionBus().call(pamOpen, QDBus::Block, 10'000);
    QDBusMessage isOpen = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.kwalletd5"), QStringLiteral("/modules/kwalletd5"), QStringLiteral("org.kde.KWallet"),
        QStringLiteral("isOpen"));
    isOpen << QStringLiteral("kdewallet");
    // The reply to pamOpen is not looked at; isOpen decides. The type is checked first because an
    // error reply carries its text as an argument, and non-empty text would convert to true.
    return waitFor([&] {
      const QDBusMessage reply = QDBusConnection::sessionBus().call(isOpen, QDBus::Block, 10'000);
      return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
    }, 10s);
  }
  QProcess process;
};

TEST(KWalletKeyStore, StoresTheKeyAndEverySessionAgrees) {
  // Declared before the wallet, so the daemon starts with this bus in place and is stopped before
  // the bus goes.
  BusWithoutActivation bus;
  KWallet wallet;
  ASSERT_TRUE(waitFor([] {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
  }, 10s)) << "kwalletd5 did not start";
  ASSERT_TRUE(wallet.open());

  SecretServiceKeyStore store(10s, 10s);
  // The wallet starts empty, so this load creates the key.
  const QString key = loadKey(store, true);
  ASSERT_EQ(key.size(), 64);
  QElapsedTimer timer;
  timer.start();
  int agreed = 0;
  // With one shared secret in 256 starting with a zero byte, 200 sessions meet at least one with a
  // chance of about 54 %. Creation is off, so a lost key cannot be replaced unnoticed.
  for (int run = 0; run < 200; ++run) {
    try {
      agreed += loadKey(store, false) == key ? 1 : 0;
    } catch (const StorageError& error) {
      // Caught per run, so one failed session is reported by number and the rest still count.
      ADD_FAILURE() << "session " << run << ": " << error.what();
    }
  }
  std::printf("%d of 200 sessions with KWallet agreed, %lld ms\n", agreed, timer.elapsed());
  EXPECT_EQ(agreed, 200);
}

}  // namespace
}  // namespace kb::storage
