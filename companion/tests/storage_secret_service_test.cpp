// Runs inside a private session bus with an unlocked keyring daemon (session.sh --keyring). What the companion
// stores is read back with other clients: secret-tool, and plain Secret Service calls.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QMap>
#include <QProcess>

#include "storage/key_store.h"
#include "storage/storage_error.h"
#include "storage/storage_key.h"
#include "fakes/key_fetch.h"
#include "temp_dir.h"

namespace kb::storage {
namespace {

using companion::testing::loadKey;
using companion::testing::loadKeyForDirectory;

const QString kService = QString::fromLatin1(StorageKey::kService);
const QString kAccount = QString::fromLatin1(StorageKey::kAccount);

QByteArray secretTool(const QStringList& arguments, const QByteArray& input = {}) {
  QProcess tool;
  tool.start(QStringLiteral("secret-tool"), arguments);
  EXPECT_TRUE(tool.waitForStarted()) << "secret-tool is part of libsecret-tools";
  tool.write(input);
  tool.closeWriteChannel();
  EXPECT_TRUE(tool.waitForFinished());
  EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
  return tool.readAllStandardOutput();
}

// What another client finds under our two attributes.
QByteArray lookedUp() {
  return secretTool(
      {QStringLiteral("lookup"), QStringLiteral("service"), kService, QStringLiteral("account"), kAccount});
}

// Stores a value under our two attributes as another program would.
void plant(const QByteArray& value) {
  secretTool({QStringLiteral("store"), QStringLiteral("--label=planted"), QStringLiteral("service"), kService,
              QStringLiteral("account"), kAccount},
             value);
}

// The items with our two attributes, found by a plain search: label and attributes of each.
struct Item {
  QString label;
  QMap<QString, QString> attributes;
};

// A blocking call, as a test may make.
QDBusMessage secretsCall(const QString& path, const QString& interface, const QString& method,
                         const QList<QVariant>& arguments) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path, interface, method);
  message.setArguments(arguments);
  return QDBusConnection::sessionBus().call(message);
}

QList<Item> storedItems() {
  qDBusRegisterMetaType<QMap<QString, QString>>();
  const QMap<QString, QString> query{{QStringLiteral("service"), kService}, {QStringLiteral("account"), kAccount}};
  const QDBusMessage reply =
      secretsCall(QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
                  QStringLiteral("SearchItems"), {QVariant::fromValue(query)});
  EXPECT_EQ(reply.signature(), QStringLiteral("aoao")) << reply.errorMessage().toStdString();
  if (reply.signature() != QStringLiteral("aoao")) return {};
  QList<QDBusObjectPath> paths;
  for (const QVariant& list : reply.arguments()) paths += qdbus_cast<QList<QDBusObjectPath>>(list);
  QList<Item> items;
  for (const QDBusObjectPath& path : paths) {
    auto property = [&](const char* name) {
      const QDBusMessage answer =
          secretsCall(path.path(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                      {QStringLiteral("org.freedesktop.Secret.Item"), QString::fromLatin1(name)});
      return answer.arguments().value(0).value<QDBusVariant>().variant();
    };
    items.append({property("Label").toString(), qdbus_cast<QMap<QString, QString>>(property("Attributes"))});
  }
  return items;
}

TEST(SecretServiceKeyStore, FirstStartCreatesTheItemOtherClientsReadAndTheSecondReusesIt) {
  ASSERT_TRUE(storedItems().isEmpty());
  SecretServiceKeyStore store;
  const QString first = loadKey(store, true);

  const QList<Item> items = storedItems();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0].label, QStringLiteral("KestrelBox Companion storage key"));
  const QMap<QString, QString> attributes{{"service", "com.marrowgate.kestrelbox.companion"},
                                          {"account", "storage-key"}};
  // The daemon may record a schema name beside them (its generic one); look-ups never match on it.
  QMap<QString, QString> stored = items[0].attributes;
  stored.remove(QStringLiteral("xdg:schema"));
  EXPECT_EQ(stored, attributes);
  const QByteArray raw = lookedUp();
  ASSERT_EQ(raw.size(), 32);
  EXPECT_EQ(QString::fromLatin1(raw.toHex()), first);

  SecretServiceKeyStore again;
  EXPECT_EQ(loadKey(again, true), first);
  EXPECT_EQ(loadKey(again, false), first);
  EXPECT_EQ(storedItems().size(), 1);
}

TEST(SecretServiceKeyStore, ItemMadeByAnotherToolIsFound) {
  const QByteArray raw = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddee0a");
  plant(raw);
  SecretServiceKeyStore store;
  EXPECT_EQ(loadKey(store, false), QString::fromLatin1(raw.toHex()));
}

TEST(SecretServiceKeyStore, DirectoryWithConfigAndNoItemGivesMissingKeyAndAddsNothing) {
  companion::testing::TempDir dir;
  QFile config(dir.file("config.json"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.close();
  SecretServiceKeyStore store;
  try {
    loadKeyForDirectory(store, dir.path());
    ADD_FAILURE() << "a key was produced";
  } catch (const StorageError& error) {
    EXPECT_EQ(error.kind(), StorageError::Case::missingKey);
  }
  EXPECT_TRUE(storedItems().isEmpty());
}

TEST(SecretServiceKeyStore, SixteenByteItemGivesKeychainStatusZeroAndStays) {
  plant(QByteArray(16, '\x42'));
  for (bool allowCreation : {false, true}) {
    SecretServiceKeyStore store;
    try {
      loadKey(store, allowCreation);
      ADD_FAILURE() << "a 16-byte item was accepted";
    } catch (const StorageError& error) {
      EXPECT_EQ(error.kind(), StorageError::Case::keychain);
      EXPECT_EQ(error.status(), 0);
    }
  }
  ASSERT_EQ(storedItems().size(), 1);
  EXPECT_EQ(lookedUp(), QByteArray(16, '\x42'));
}

// Each look-up opens its own session. About one shared secret in 256 starts with a zero byte, which both ends
// must hash at the prime's full length; a mismatch shows as a secret that does not decrypt. 1,200 sessions miss
// such a mismatch with a chance under 1 %; they run side by side.
TEST(SecretServiceKeyStore, EverySessionAgreesWithTheDaemon) {
  SecretServiceKeyStore store;
  const QString key = loadKey(store, true);
  constexpr int sessions = 1200;
  int answered = 0;
  QStringList wrong;
  for (int i = 0; i < sessions; ++i) {
    StorageKey::loadOrCreate(store, false, [&](KeyResult<QStringList> found) {
      ++answered;
      if (!found.ok()) {
        wrong.append(QString::fromUtf8(found.error().what()));
      } else if (found.value() != QStringList{key}) {
        wrong.append(QStringLiteral("another key"));
      }
    });
  }
  ASSERT_TRUE(companion::testing::waitFor([&] { return answered == sessions; }, std::chrono::seconds(120)));
  EXPECT_TRUE(wrong.isEmpty()) << wrong.size() << " failed, the first: " << wrong.value(0).toStdString();
}

}  // namespace
}  // namespace kb::storage
