// Runs inside a private session bus with an unlocked keyring daemon (session.sh --keyring).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <QFile>
#include <QMap>

#include "storage/key_store.h"
#include "storage/storage_error.h"
#include "storage/storage_key.h"
#include "temp_dir.h"

namespace kb::storage {
namespace {

// The items with our two attributes, read with libsecret's own search: label, attributes and value.
struct Item {
  QString label;
  QMap<QString, QString> attributes;
  QByteArray value;
};

QList<Item> storedItems() {
  GError* error = nullptr;
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, (gpointer) "service", (gpointer)StorageKey::kService);
  g_hash_table_insert(query, (gpointer) "account", (gpointer)StorageKey::kAccount);
  GList* found = secret_service_search_sync(
      nullptr, nullptr, query, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(query);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  QList<Item> items;
  for (GList* node = found; node; node = node->next) {
    auto* item = SECRET_ITEM(node->data);
    Item copy;
    gchar* label = secret_item_get_label(item);
    copy.label = QString::fromUtf8(label);
    g_free(label);
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      copy.attributes.insert(QString::fromUtf8((const char*)key), QString::fromUtf8((const char*)value));
    }
    g_hash_table_unref(attributes);
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      copy.value = QByteArray(bytes, qsizetype(length));
      secret_value_unref(secret);
    }
    items.append(copy);
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

void storeDirectly(const QByteArray& value) {
  SecretValue* secret = secret_value_new(value.constData(), value.size(), "application/octet-stream");
  GError* error = nullptr;
  const SecretSchema schema = {"other.tool",
                               SECRET_SCHEMA_DONT_MATCH_NAME,
                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "planted", secret, nullptr, &error,
                                                "service", StorageKey::kService, "account", StorageKey::kAccount,
                                                nullptr))
      << (error ? error->message : "");
  secret_value_unref(secret);
}

TEST(SecretServiceKeyStore, FirstStartCreatesTheItemAndTheSecondReusesIt) {
  ASSERT_TRUE(storedItems().isEmpty());
  SecretServiceKeyStore store;
  const QString first = StorageKey::loadOrCreate(store, true);

  const QList<Item> items = storedItems();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0].label, QStringLiteral("KestrelBox Companion storage key"));
  EXPECT_EQ(items[0].attributes.value("service"), QStringLiteral("com.marrowgate.kestrelbox.companion"));
  EXPECT_EQ(items[0].attributes.value("account"), QStringLiteral("storage-key"));
  // The daemon may record the schema name beside them; look-ups never match on it (see the next test).
  for (const QString& name : items[0].attributes.keys()) {
    EXPECT_TRUE(name == "service" || name == "account" || name == "xdg:schema") << name.toStdString();
  }
  ASSERT_EQ(items[0].value.size(), 32);
  EXPECT_EQ(QString::fromLatin1(items[0].value.toHex()), first);

  SecretServiceKeyStore again;
  EXPECT_EQ(StorageKey::loadOrCreate(again, true), first);
  EXPECT_EQ(StorageKey::loadOrCreate(again, false), first);
  EXPECT_EQ(storedItems().size(), 1);
}

TEST(SecretServiceKeyStore, ItemMadeByAnotherToolIsFound) {
  const QByteArray raw = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  storeDirectly(raw);
  SecretServiceKeyStore store;
  EXPECT_EQ(StorageKey::loadOrCreate(store, false), QString::fromLatin1(raw.toHex()));
}

TEST(SecretServiceKeyStore, DirectoryWithConfigAndNoItemGivesMissingKeyAndAddsNothing) {
  companion::testing::TempDir dir;
  QFile config(dir.file("config.json"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.close();
  SecretServiceKeyStore store;
  try {
    StorageKey::loadForDirectory(store, dir.path());
    ADD_FAILURE() << "a key was produced";
  } catch (const StorageError& error) {
    EXPECT_EQ(error.kind(), StorageError::Case::missingKey);
  }
  EXPECT_TRUE(storedItems().isEmpty());
}

TEST(SecretServiceKeyStore, SixteenByteItemGivesKeychainStatusZeroAndStays) {
  storeDirectly(QByteArray(16, '\x42'));
  for (bool allowCreation : {false, true}) {
    SecretServiceKeyStore store;
    try {
      StorageKey::loadOrCreate(store, allowCreation);
      ADD_FAILURE() << "a 16-byte item was accepted";
    } catch (const StorageError& error) {
      EXPECT_EQ(error.kind(), StorageError::Case::keychain);
      EXPECT_EQ(error.status(), 0);
    }
  }
  const QList<Item> items = storedItems();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0].value, QByteArray(16, '\x42'));
}

}  // namespace
}  // namespace kb::storage
