#pragma once

// A stand-in Secret Service on the test's session bus: the parts of org.freedesktop.secrets the companion uses
// (encrypted sessions, search, unlock with prompts, secrets, the default alias, item and collection creation),
// with faults on request: silence, prompts that are dismissed or never answered, answers of the wrong types.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QMap>
#include <QStringList>
#include <map>
#include <memory>

#include "storage/key_store.h"
#include "storage/secret_bytes.h"
#include "storage/secret_session.h"
#include "storage/storage_key.h"

namespace kb::companion::testing {

using namespace kb::storage;

class SecretServiceStandIn : public QDBusVirtualObject {
  Q_OBJECT

 public:
  enum class PromptAnswer { complete, dismiss, never };

  struct Item {
    QMap<QString, QString> attributes;
    QString label;
    QByteArray value;
    QString contentType;
    bool locked = false;
  };

  // Owns org.freedesktop.secrets on a connection of its own; false from registered() when the name was taken.
  SecretServiceStandIn();
  ~SecretServiceStandIn() override;
  bool registered() const { return registered_; }

  // Faults.
  bool silent = false;  // no method is ever answered
  PromptAnswer promptAnswer = PromptAnswer::complete;
  QString wrongTypesFor;      // this method answers with a string instead of its values
  bool badPublicKey = false;  // OpenSession answers with the public value 1
  // Plays KWallet: sends its public value as 129 bytes with a leading zero when the top bit is set, hashes the
  // shared secret without its leading zeros, and draws its first private value so that the secret has one.
  bool kwallet = false;
  bool hidesLockedItems = false;  // plays KeePassXC: a locked collection's items are not found
  bool createsNothing = false;    // CreateCollection answers (/, /)
  int floodSearch = 0;            // SearchItems answers with this many locked paths
  // State.
  std::map<QString, Item> items;  // by object path; in the default collection unless added with addItemTo
  bool hasCollection = true;
  bool collectionLocked = false;

  // What happened: method names in order, and the algorithm asked for.
  QStringList calls;
  QString algorithm;
  int openSessions() const { return int(sessions_.size()); }
  int dismissed = 0;

  static QString collectionPath() { return QStringLiteral("/org/freedesktop/secrets/collection/login"); }
  QString addItem(Item item);
  static QString sessionCollectionPath() { return QStringLiteral("/org/freedesktop/secrets/collection/session"); }
  QString addItemTo(const QString& collection, Item item);
  // The default collection is unlocked by another client: the service says so as gnome-keyring does.
  void unlockFromElsewhere();

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  void answer(const QDBusMessage& message, const QList<QVariant>& values);
  void fault(const QDBusMessage& message, const QString& text);
  QString newPrompt(const QVariant& result, std::function<void()> onComplete = {});
  void openSession(const QDBusMessage& message);
  void getSecret(const QDBusMessage& message, const QString& item);
  void createItem(const QDBusMessage& message);
  void runPrompt(const QDBusMessage& message, bool dismiss);

  QDBusConnection bus_;
  bool registered_ = false;
  bool kwalletEdgeShown_ = false;
  int serial_ = 0;
  std::map<QString, std::unique_ptr<SecretSession>> sessions_;
  struct Prompt {
    QVariant result;
    std::function<void()> onComplete;
  };
  std::map<QString, Prompt> prompts_;
};

// A storage key as tests plant it, and the item that holds it where the companion looks.
inline const QByteArray kKey = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");

inline SecretServiceStandIn::Item ourItem(const QByteArray& value = kKey, bool locked = false) {
  return {{{"service", StorageKey::kService}, {"account", StorageKey::kAccount}},
          QStringLiteral("planted"),
          value,
          QStringLiteral("application/octet-stream"),
          locked};
}

// A key store on the stand-in, with short time-outs.
class StandInKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keyring.registered()); }

  SecretServiceStandIn keyring;
  SecretServiceKeyStore store{std::chrono::seconds(2), std::chrono::milliseconds(300)};
};

}  // namespace kb::companion::testing
