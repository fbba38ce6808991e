// The keyring, by cause: each failure's sentence and log line, going on by itself when the keyring appears or is
// unlocked, and the services that differ from gnome-keyring (KWallet's sessions, KeePassXC's locked database,
// several items, floods), all against the stand-in service on a private session bus.
#include <gtest/gtest.h>

#include <QFile>

#include "fakes/key_fetch.h"
#include "fakes/private_bus.h"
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

const QByteArray kOtherKey = QByteArray(32, '\x5a');

// Warnings logged while it lives.
struct LogCapture {
  LogCapture() {
    lines().clear();
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
      if (type == QtWarningMsg) lines().append(text);
    });
  }
  ~LogCapture() { qInstallMessageHandler(previous); }
  static QStringList& lines() {
    static QStringList all;
    return all;
  }
  QtMessageHandler previous;
};

TEST(KeyringCause, EachCauseHasItsSentenceAndItsDetailIsLoggedOnceWithoutTheKey) {
  const QString path = QStringLiteral("/home/ann/.config/KestrelBoxCompanion");
  struct Case {
    const char* name;
    StorageError error;
    QString sentence;
  };
  const Case cases[] = {
      {"no keyring", StorageError::keychain(keystatus::kUnavailable, QStringLiteral("ServiceUnknown")),
       QStringLiteral("No keyring is running. Start your desktop\u2019s keyring (such as GNOME Keyring, KWallet or "
                      "KeePassXC) and reconnect.")},
      {"dismissed", StorageError::keychain(keystatus::kDismissed, QStringLiteral("the prompt was dismissed")),
       QStringLiteral("The keyring or private storage is unavailable. Unlock your keyring and reconnect.")},
      {"timed out", StorageError::keychain(keystatus::kTimedOut, QStringLiteral("NoReply")),
       QStringLiteral("The keyring or private storage is unavailable. Unlock your keyring and reconnect.")},
      {"missing", StorageError::missingKey(),
       QStringLiteral("Your keyring holds no storage key for the saved settings in ") + path +
           QStringLiteral(". Restore that keyring, or move the folder aside and pair again.")},
      {"damaged", StorageError::keychain(keystatus::kUnusableItem, QStringLiteral("stored key is not 32 bytes")),
       QStringLiteral("The storage key in your keyring is damaged. Restore your keyring, or delete the item "
                      "\u201cKestrelBox Companion storage key\u201d, move ") +
           path + QStringLiteral(" aside and pair again.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    int asked = 0;
    HelperSupervisor s(QStringLiteral(KB_STANDIN_PATH), path, [&](KeyCallback<QStringList> done) {
      ++asked;
      done(c.error);
    }, std::make_shared<ManualClock>());
    s.launch();
    EXPECT_EQ(s.message(), c.sentence);
    s.reconnect();  // the same failure again
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(LogCapture::lines().filter(QStringLiteral("storage key:")).size(), 1) << LogCapture::lines().join("\n").toStdString();
    EXPECT_TRUE(LogCapture::lines().join("\n").contains(c.error.detail()));
  }
}

class KeyringStandInTest : public StandInKeyStoreTest {};

// gnome-keyring's order: its session collection first. The default collection's item is where the key is written.
TEST_F(KeyringStandInTest, TheDefaultCollectionsItemIsUsedAndDisagreementIsLogged) {
  keyring.addItemTo(SecretServiceStandIn::sessionCollectionPath(), ourItem(kOtherKey));
  keyring.addItem(ourItem(kKey));
  LogCapture log;
  // The other is kept to try if the first does not open the settings.
  EXPECT_EQ(loadKeys(store, false),
            (QStringList{QString::fromLatin1(kKey.toHex()), QString::fromLatin1(kOtherKey.toHex())}));
  EXPECT_EQ(LogCapture::lines().filter(QStringLiteral("differ")).size(), 1);
  // Never the key itself.
  EXPECT_FALSE(LogCapture::lines().join("\n").contains(QString::fromLatin1(kKey.toHex())));
}

// A value that cannot be a key is passed over when another item holds one.
TEST_F(KeyringStandInTest, ADamagedDefaultItemGivesWayToAnUsableOne) {
  keyring.addItemTo(SecretServiceStandIn::sessionCollectionPath(), ourItem(kOtherKey));
  keyring.addItem(ourItem(QByteArray(16, '\x01')));
  EXPECT_EQ(loadKeys(store, false), QStringList{QString::fromLatin1(kOtherKey.toHex())});
}

// A keyring restored beside the default one may hold the key the settings were sealed with: when the connector
// refuses the default collection's key, the other item's is tried; when neither opens them, the user is told.
TEST_F(KeyringStandInTest, TheOtherItemsKeyIsTriedWhenTheConnectorRefusesTheFirst) {
  keyring.addItemTo(SecretServiceStandIn::sessionCollectionPath(), ourItem(kOtherKey));
  keyring.addItem(ourItem(kKey));
  for (const QByteArray& sealedWith : {kOtherKey, QByteArray(32, '\x77')}) {
    SCOPED_TRACE(sealedWith.toHex().left(2).toStdString());
    SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH));
    h.keyStore = &store;
    h.setMode(QByteArray("init-fails " + sealedWith.toHex()).constData());
    HelperSupervisor& s = *h.supervisor;
    s.launch();
    if (sealedWith == kOtherKey) {
      ASSERT_TRUE(h.waitForReady());
    } else {
      ASSERT_TRUE(waitFor([&] { return s.retrySuppressed() && s.processId() == 0; }));
      EXPECT_EQ(s.message(), HelperSupervisor::describe(QStringLiteral("cannot_unlock_config"), h.dir.path()));
    }
    // Each key once, the default collection's first, from one look-up; nothing stored is replaced.
    EXPECT_EQ(h.received().filter(QStringLiteral("initialize")).size(), 2);
    EXPECT_EQ(keyring.calls.count("SearchItems"), 1);
    EXPECT_FALSE(keyring.calls.contains("CreateItem"));
    keyring.calls.clear();
  }
  EXPECT_EQ(keyring.items.size(), 2u);
}

TEST_F(KeyringStandInTest, ACreateCollectionThatMakesNothingFailsAtOnce) {
  keyring.hasCollection = false;
  keyring.createsNothing = true;
  SecretServiceKeyStore patient{2s, 30s};
  const auto started = std::chrono::steady_clock::now();
  const std::optional<StorageError> error = failureOf(patient, true);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status(), keystatus::kRefused) << error->what();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(keyring.calls.contains("Prompt"));
}

// KeePassXC lists nothing of a locked database. The key stored there is found once it is unlocked, never replaced.
TEST_F(KeyringStandInTest, ALockedDatabaseThatListsNothingKeepsItsStoredKey) {
  keyring.hidesLockedItems = true;
  keyring.collectionLocked = true;
  keyring.addItem(ourItem(kKey));
  EXPECT_EQ(loadKey(store, true), QString::fromLatin1(kKey.toHex()));
  EXPECT_FALSE(keyring.calls.contains("CreateItem"));
  ASSERT_EQ(keyring.items.size(), 1u);
  EXPECT_EQ(keyring.items.begin()->second.value, kKey);
}

// The unlock of the add shows an item that the look-up did not see: it is used, not replaced.
TEST_F(KeyringStandInTest, AnItemThatAppearsWithTheUnlockIsUsedNotReplaced) {
  keyring.hidesLockedItems = true;
  keyring.collectionLocked = true;
  // The look-up's unlock is dismissed; the item shows up once another client unlocked the database.
  keyring.promptAnswer = Answer::dismiss;
  keyring.addItem(ourItem(kKey));
  const std::optional<StorageError> error = failureOf(store, true);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status(), keystatus::kDismissed);
  EXPECT_EQ(error->collection(), SecretServiceStandIn::collectionPath());
  EXPECT_FALSE(keyring.calls.contains("CreateItem"));

  keyring.promptAnswer = Answer::complete;
  keyring.collectionLocked = false;
  KeyResult<KeyStore::AddResult> added = StorageError::randomFailure();
  bool done = false;
  store.add(StorageKey::kService, StorageKey::kAccount, SecretBytes(32), [&](KeyResult<KeyStore::AddResult> r) {
    added = std::move(r);
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return done; }));
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added.value(), KeyStore::AddResult::duplicate);
  EXPECT_EQ(keyring.items.begin()->second.value, kKey);
}

// KWallet: a public value of 129 bytes with a leading zero, and a secret hashed without its leading zero byte.
TEST_F(KeyringStandInTest, EverySessionAgreesWithKWallet) {
  keyring.kwallet = true;
  keyring.addItem(ourItem(kKey));
  // The stand-in answers on this thread, and finding a secret with a leading zero takes it a few hundred tries.
  SecretServiceKeyStore patient{10s, 300ms};
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(loadKey(patient, false), QString::fromLatin1(kKey.toHex()));
  }
  // The first session fell on a secret with a leading zero and was replaced by another (later ones may too, by
  // chance: 1 in 256 each).
  EXPECT_GE(keyring.calls.count("OpenSession"), 41);
}

TEST_F(KeyringStandInTest, ARepliesFloodCostsTheConnectionNotTheMainThreadAndTheNextLookUpWorks) {
  keyring.addItem(ourItem(kKey));
  keyring.floodSearch = 10'000;  // about 500 KB of paths, twice the most that is read
  // The stand-in answers on this thread: time enough for it to build the flood under a sanitizer.
  SecretServiceKeyStore patient{10s, 300ms};
  const std::optional<StorageError> error = failureOf(patient, false);
  ASSERT_TRUE(error);
  EXPECT_TRUE(keystatus::transient(*error)) << error->what();
  keyring.floodSearch = 0;
  EXPECT_EQ(loadKey(patient, false), QString::fromLatin1(kKey.toHex()));
}

// Going on by itself: the unlock by another client, and a keyring that starts after the companion.
TEST_F(KeyringStandInTest, ConnectorStartsOnceAnotherClientUnlocksTheKeyring) {
  keyring.collectionLocked = true;
  keyring.promptAnswer = Answer::dismiss;
  keyring.addItem(ourItem(kKey));
  SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH));
  h.keyStore = &store;
  h.setMode("good");
  HelperSupervisor& s = *h.supervisor;
  s.launch();
  ASSERT_TRUE(waitFor([&] { return !s.fetchingKey(); }));
  EXPECT_EQ(s.message(), platform::text(platform::Text::storageUnavailable));
  EXPECT_FALSE(s.restartScheduled());  // nothing asks again on a timer

  keyring.promptAnswer = Answer::complete;
  keyring.unlockFromElsewhere();
  ASSERT_TRUE(h.waitForReady());
  EXPECT_EQ(keyring.calls.count("GetSecret"), 1);
}

TEST(KeyringWaits, ConnectorStartsOnceAKeyringAppearsOnTheBus) {
  BusWithoutActivation bus;
  SecretServiceKeyStore store{2s, 300ms};
  SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH));
  h.keyStore = &store;
  h.setMode("good");
  HelperSupervisor& s = *h.supervisor;
  s.launch();
  ASSERT_TRUE(waitFor([&] { return !s.fetchingKey(); }));
  EXPECT_EQ(s.message(), platform::text(platform::Text::keyringMissing));

  SecretServiceStandIn keyring;  // the clock is never advanced: only the bus's signal can bring it on
  ASSERT_TRUE(keyring.registered());
  keyring.addItem(ourItem(kKey));
  ASSERT_TRUE(h.waitForReady());
  EXPECT_EQ(keyring.calls.count("GetSecret"), 1);
}

}  // namespace
}  // namespace kb::storage
