// The Secret Service key store against a stand-in service on a private session bus (session.sh): prompts, a
// keyring that never answers, answers of the wrong types. The daemon itself is covered by secret_service_test.
#include <gtest/gtest.h>

#include <QTimer>

#include "fakes/key_fetch.h"
#include "fakes/secret_service_standin.h"
#include "platform/texts.h"
#include "storage/key_store.h"
#include "storage/storage_error.h"
#include "supervisor_harness.h"

namespace kb::storage {
namespace {

using namespace companion::testing;
using supervisor::HelperSupervisor;
using namespace std::chrono_literals;
using Answer = SecretServiceStandIn::PromptAnswer;

const QString kStorageUnavailable = platform::text(platform::Text::storageUnavailable);

class SecretServiceStandInTest : public StandInKeyStoreTest {};

TEST_F(SecretServiceStandInTest, LockedKeyIsUnlockedThroughItsPromptAndReadInAnEncryptedSession) {
  keyring.addItem(ourItem(kKey, true));
  EXPECT_EQ(loadKey(store, false), QString::fromLatin1(kKey.toHex()));
  EXPECT_EQ(keyring.algorithm, QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7"));
  ASSERT_TRUE(waitFor([&] { return keyring.openSessions() == 0; }));
  EXPECT_EQ(keyring.calls,
            QStringList({"OpenSession", "SearchItems", "ReadAlias", "Unlock", "Prompt", "GetSecret", "Close"}));
}

TEST_F(SecretServiceStandInTest, KeyThatStaysLockedFailsWithoutASecondKeyBesideIt) {
  for (Answer answer : {Answer::dismiss, Answer::never}) {
    SCOPED_TRACE(int(answer));
    keyring.items.clear();
    keyring.calls.clear();
    keyring.dismissed = 0;
    keyring.promptAnswer = answer;
    keyring.addItem(ourItem(kKey, true));
    const std::optional<StorageError> error = failureOf(store, true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageError::Case::keychain);
    EXPECT_EQ(error->status(), keystatus::kDismissed);
    EXPECT_FALSE(keystatus::transient(*error));  // the user decides; nothing asks again by itself
    EXPECT_FALSE(keyring.calls.contains("CreateItem"));
    EXPECT_EQ(keyring.items.size(), 1u);
    // A prompt nobody answered is taken down after the prompt time-out.
    EXPECT_TRUE(waitFor([&] { return keyring.dismissed == (answer == Answer::never ? 1 : 0); }));
  }
}

TEST_F(SecretServiceStandInTest, NewKeyGoesIntoTheDefaultKeyringOnceItIsThereAndUnlocked) {
  struct Case {
    const char* name;
    bool hasCollection;
    bool collectionLocked;
    QStringList looking;  // the calls of the look-up
    QStringList adding;   // the calls of the add between the look-up and the read-back
  };
  // A locked default collection is unlocked by the look-up: only then is nothing found really nothing.
  const Case cases[] = {
      {"unlocked",
       true,
       false,
       {"OpenSession", "SearchItems", "ReadAlias", "Get", "Close"},
       {"OpenSession", "ReadAlias", "Unlock", "SearchItems", "CreateItem", "Close"}},
      {"locked",
       true,
       true,
       {"OpenSession", "SearchItems", "ReadAlias", "Get", "Unlock", "Prompt", "SearchItems", "Close"},
       {"OpenSession", "ReadAlias", "Unlock", "SearchItems", "CreateItem", "Close"}},
      {"none yet",
       false,
       false,
       {"OpenSession", "SearchItems", "ReadAlias", "Close"},
       {"OpenSession", "ReadAlias", "CreateCollection", "Prompt", "Unlock", "SearchItems", "CreateItem", "Close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyring.items.clear();
    keyring.calls.clear();
    keyring.hasCollection = c.hasCollection;
    keyring.collectionLocked = c.collectionLocked;
    const QString key = loadKey(store, true);
    const QStringList calls =
        c.looking + c.adding + QStringList{"OpenSession", "SearchItems", "ReadAlias", "GetSecret", "Close"};
    EXPECT_TRUE(waitFor([&] { return keyring.calls.size() >= calls.size(); }));
    EXPECT_EQ(keyring.calls, calls) << keyring.calls.join(u' ').toStdString();

    ASSERT_EQ(keyring.items.size(), 1u);
    const auto& item = keyring.items.begin()->second;
    // The stand-in decrypted what came in the session: the 32 raw bytes of the key.
    EXPECT_EQ(QString::fromLatin1(item.value.toHex()), key);
    EXPECT_EQ(item.label, QStringLiteral("KestrelBox Companion storage key"));
    EXPECT_EQ(item.contentType, QStringLiteral("application/octet-stream"));
    const QMap<QString, QString> attributes{{"service", "com.marrowgate.kestrelbox.companion"},
                                            {"account", "storage-key"}};
    EXPECT_EQ(item.attributes, attributes);
  }
}

TEST_F(SecretServiceStandInTest, AnswersOfTheWrongTypesAreRefusedWithoutReadingThem) {
  for (const char* method :
       {"OpenSession", "SearchItems", "Unlock", "Prompt", "GetSecret", "ReadAlias", "CreateItem"}) {
    SCOPED_TRACE(method);
    keyring.items.clear();
    keyring.collectionLocked = false;
    keyring.wrongTypesFor = QString::fromLatin1(method);
    // Unlock and Prompt come only for a locked item; ReadAlias and CreateItem only when there is none.
    if (keyring.wrongTypesFor == u"Unlock" || keyring.wrongTypesFor == u"Prompt" ||
        keyring.wrongTypesFor == u"GetSecret")
      keyring.addItem(ourItem(kKey, keyring.wrongTypesFor != u"GetSecret"));
    const std::optional<StorageError> error = failureOf(store, true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), keystatus::kRefused) << error->what();
  }
  keyring.wrongTypesFor.clear();
  keyring.calls.clear();
  keyring.badPublicKey = true;
  const std::optional<StorageError> error = failureOf(store, true);
  ASSERT_TRUE(error);
  // A failed exchange is asked again with the backoff, as a silent keyring is.
  EXPECT_EQ(error->status(), keystatus::kExchangeFailed) << error->what();
  EXPECT_TRUE(keystatus::transient(*error));
  EXPECT_FALSE(keyring.calls.contains("SearchItems"));
}

// The whole road: a keyring that never answers neither stops the main thread nor keeps the connector down once
// it answers again.
TEST_F(SecretServiceStandInTest, SilentKeyringLeavesTheMainThreadRunningAndIsAskedAgainUntilItAnswers) {
  keyring.silent = true;
  SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH));
  h.keyStore = &store;
  h.setMode("good");
  HelperSupervisor& s = *h.supervisor;

  int ticksWhileAsking = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ticksWhileAsking += s.fetchingKey() ? 1 : 0; });
  ticker.start(10);
  s.launch();
  EXPECT_TRUE(s.fetchingKey());
  ASSERT_TRUE(waitFor([&] { return !s.fetchingKey(); }));
  // A blocking fetch would have held the timer until it ended.
  EXPECT_GE(ticksWhileAsking, 2);
  EXPECT_EQ(s.message(), kStorageUnavailable);
  EXPECT_EQ(s.processId(), 0);
  EXPECT_TRUE(s.restartScheduled());

  keyring.silent = false;
  keyring.addItem(ourItem());
  h.clock->advance(1s);
  ASSERT_TRUE(h.waitForReady());
  EXPECT_EQ(keyring.calls.count("GetSecret"), 1);
  EXPECT_EQ(s.message(), QStringLiteral("Local helper ready"));
}

}  // namespace
}  // namespace kb::storage
