// The supervisor against stand-in connectors that misbehave in the ways the real one never does.
#include <gtest/gtest.h>

#include "platform/texts.h"
#include "storage/storage_error.h"
#include "supervisor_harness.h"

namespace kb::supervisor {

using protocol::Envelope;
using protocol::JSONArray;
using protocol::JSONValue;
using storage::KeyCallback;
using storage::KeyResult;
using storage::StorageError;
namespace keystatus = storage::keystatus;

namespace {

using namespace companion::testing;
using namespace std::chrono_literals;

const QString kGeneric =
    QStringLiteral("The connector could not complete that request. Check your connection and try again.");
const QString kStopped = QStringLiteral("Connector stopped. Reconnecting…");

class StandIn : public ::testing::Test {
 protected:
  SupervisorHarness h{QStringLiteral(KB_STANDIN_PATH)};
  HelperSupervisor& s = *h.supervisor;
};

TEST_F(StandIn, LaunchesWithExactArgumentsEnvironmentAndRoutesWhatComesBack) {
  h.setMode("good");
  EXPECT_EQ(s.message(), QStringLiteral("Starting companion…"));
  s.launch();
  EXPECT_EQ(s.message(), QStringLiteral("Connecting companion…"));
  ASSERT_TRUE(h.waitForReady());
  EXPECT_EQ(s.message(), QStringLiteral("Local helper ready"));
  EXPECT_EQ(h.readyCalls, 1);

  // The "status" asked for on ready answers with what the stand-in was started with.
  ASSERT_TRUE(waitFor([&] { return s.status().contains("environment"); }));
  const JSONArray expectedArguments{JSONValue(KB_STANDIN_PATH), JSONValue("-config-dir"), JSONValue(h.dir.path()),
                                    JSONValue("desktop")};
  EXPECT_EQ(s.status().value("arguments"), JSONValue(expectedArguments));
  const JSONArray expectedEnvironment{JSONValue(QStringLiteral("HOME=") + qEnvironmentVariable("HOME")),
                                      JSONValue("PATH=/usr/bin:/bin"), JSONValue("LANG=en_US.UTF-8")};
  EXPECT_EQ(s.status().value("environment"), JSONValue(expectedEnvironment));

  // The first line was "initialize" with the stored key; the unknown reply id changed nothing.
  const QStringList received = h.received();
  ASSERT_GE(received.size(), 2);
  EXPECT_TRUE(received[0].startsWith("initialize "));
  EXPECT_TRUE(received[1].startsWith("status "));
  ASSERT_EQ(h.commands.size(), 1);
  EXPECT_EQ(h.commands[0], Envelope("cmd-1", "nativeCommand", {{"action", "favorite"}, {"value", true}}));
  EXPECT_EQ(s.pendingCount(), 0);

  // A request gets its own reply.
  std::optional<Envelope> reply;
  bool called = false;
  s.send("retryCloud", {}, [&](const std::optional<Envelope>& r) {
    called = true;
    reply = r;
  });
  ASSERT_TRUE(waitFor([&] { return called; }));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload.value("ok"), JSONValue(true));
}

TEST_F(StandIn, StatusIsAskedForEveryFiveSecondsWhileReady) {
  h.setMode("good");
  s.launch();
  ASSERT_TRUE(h.waitForReady());
  ASSERT_TRUE(waitFor([&] { return h.received().size() == 2; }));  // initialize, status
  h.clock->advance(4s);
  QThread::msleep(50);
  QCoreApplication::processEvents();
  EXPECT_EQ(h.received().size(), 2);
  h.clock->advance(1s);
  ASSERT_TRUE(waitFor([&] { return h.received().size() == 3; }));
  EXPECT_TRUE(h.received()[2].startsWith("status "));
  h.clock->advance(5s);
  ASSERT_TRUE(waitFor([&] { return h.received().size() == 4; }));
  EXPECT_TRUE(waitFor([&] { return s.pendingCount() == 0; }));
  // Answered, nothing waits: the next ask is all that wakes the companion.
  EXPECT_EQ(h.clock->scheduled(), 1u);
}

// With a request a second (the music snapshot), a due "status" goes out with one of them rather than on a wake-up of
// its own, still every 5 seconds.
TEST_F(StandIn, ADueStatusGoesOutWithTheNextRequest) {
  h.setMode("good");
  s.launch();
  ASSERT_TRUE(h.waitForReady());
  ASSERT_TRUE(waitFor([&] { return h.received().size() == 2; }));  // initialize, status
  QStringList sent;  // per second: what went out
  for (int second = 1; second <= 15; ++second) {
    const qsizetype before = h.received().size();
    h.clock->advance(1s);
    s.send("nativeSnapshot", {});
    ASSERT_TRUE(waitFor([&] { return s.pendingCount() == 0 && h.received().size() > before; }));
    QStringList types;
    for (const QString& line : h.received().mid(before)) types.append(line.section(u' ', 0, 0));
    sent.append(types.join(u'+'));
  }
  // The first was asked on ready, before the requests flowed: its timer comes first. From then on it rides along.
  EXPECT_EQ(sent[4], QStringLiteral("status+nativeSnapshot"));
  for (int second : {10, 15}) EXPECT_EQ(sent[second - 1], QStringLiteral("nativeSnapshot+status")) << second;
  EXPECT_EQ(sent.filter(QStringLiteral("status")).size(), 3) << sent.join(u' ').toStdString();
}

TEST_F(StandIn, LinesLongerThanWhatThePipeHoldsGoOutWholeAndInOrder) {
  h.setMode("good");
  s.launch();
  ASSERT_TRUE(h.waitForReady());
  // Each line is three times what the pipe holds, so the rest of it waits for room.
  const QString generation(200000, u'g');
  for (int i = 0; i < 3; ++i)
    s.reply(Envelope(QStringLiteral("big-%1").arg(i), "nativeResult", {{"ok", false}, {"generation", generation}}));
  s.send("status", {});
  ASSERT_TRUE(waitFor([&] { return h.received().size() == 6; }));  // initialize, status, 3 lines, status
  const QStringList received = h.received();
  EXPECT_EQ(received.mid(2, 3), QStringList({"nativeResult big-0", "nativeResult big-1", "nativeResult big-2"}));
  EXPECT_TRUE(received[5].startsWith("status "));
}

TEST_F(StandIn, SeventeenthPendingRequestCompletesAtOnceAndSendsNothing) {
  h.setMode("quiet");
  s.launch();
  ASSERT_TRUE(h.waitForReady());
  // The "status" sent on ready stays pending, so 15 more fill the 16 places.
  for (int i = 0; i < 15; ++i) s.send("stop", {});
  EXPECT_EQ(s.pendingCount(), 16);
  bool refused = false;
  s.send("start", {}, [&](const std::optional<Envelope>& reply) { refused = !reply; });
  EXPECT_TRUE(refused);
  EXPECT_EQ(s.pendingCount(), 16);

  // Lines go out in order: once the marker arrives, everything before it has.
  s.reply(Envelope("not-a-result", "status"));
  s.reply(Envelope("marker", "nativeResult", {{"ok", true}}));
  ASSERT_TRUE(waitFor([&] { return h.received().contains("nativeResult marker"); }));
  const QStringList received = h.received();
  EXPECT_EQ(received.size(), 1 + 16 + 1);
  EXPECT_FALSE(received.join('\n').contains("start "));
  EXPECT_FALSE(received.join('\n').contains("not-a-result"));
}

TEST_F(StandIn, SilentConnectorTimesOutThenInitializeCountsAsFailed) {
  h.setMode("silent");
  s.launch();
  ASSERT_TRUE(waitFor([&] { return h.received().size() == 1; }));
  h.clock->advance(20s);  // the deadline itself has not passed yet
  EXPECT_EQ(s.message(), QStringLiteral("Connecting companion…"));
  h.clock->advance(1s);
  EXPECT_EQ(s.message(), QStringLiteral("Connector did not respond. Reconnecting…"));
  // Its input closed, the stand-in ends; the unanswered "initialize" then fails.
  ASSERT_TRUE(h.waitForExit());
  EXPECT_EQ(s.message(), kGeneric);
  EXPECT_TRUE(s.retrySuppressed());
  EXPECT_FALSE(s.restartScheduled());
  EXPECT_FALSE(s.ready());
  EXPECT_EQ(h.readyCalls, 0);
}

TEST_F(StandIn, AnExpiredRequestStopsTheConnectorOnceWhileItIsEnding) {
  h.setMode("quiet");  // answers "initialize" only, so the first "status" expires
  s.launch();
  ASSERT_TRUE(h.waitForReady());
  for (int i = 0; i < 40 && s.message() != QStringLiteral("Connector did not respond. Reconnecting…"); ++i)
    h.clock->advance(1s);
  ASSERT_EQ(s.message(), QStringLiteral("Connector did not respond. Reconnecting…"));
  const int unavailable = h.unavailableCalls;
  // Ticks that come before its end is collected find the request still pending: no second stop.
  for (int i = 0; i < 3; ++i) h.clock->advance(1s);
  EXPECT_EQ(h.unavailableCalls, unavailable);
  ASSERT_TRUE(h.waitForExit());
}

TEST_F(StandIn, ExitBeforeAnsweringInitializeIsNotRelaunched) {
  h.setMode("exit-early");
  s.launch();
  ASSERT_TRUE(h.waitForExit());
  EXPECT_EQ(s.message(), kGeneric);
  EXPECT_TRUE(s.retrySuppressed());
  EXPECT_FALSE(s.restartScheduled());
  h.clock->advance(60s);
  EXPECT_EQ(s.processId(), 0);
}

TEST_F(StandIn, InitializeFailureIsNotRetriedUntilReconnect) {
  h.setMode("init-fails");
  s.launch();
  const qint64 first = s.processId();
  // "cannot_unlock_config": the sentence names the private directory.
  const QString unlock = HelperSupervisor::describe(QStringLiteral("cannot_unlock_config"), h.dir.path());
  ASSERT_TRUE(unlock.contains(h.dir.path()));
  ASSERT_TRUE(waitFor([&] { return s.message() == unlock; }));
  EXPECT_FALSE(s.givenUp());
  EXPECT_FALSE(s.ready());
  EXPECT_TRUE(s.retrySuppressed());
  ASSERT_TRUE(h.waitForExit());
  EXPECT_FALSE(processExists(first));
  EXPECT_FALSE(s.restartScheduled());
  h.clock->advance(120s);
  EXPECT_EQ(s.processId(), 0);

  s.reconnect();
  EXPECT_FALSE(s.retrySuppressed());
  EXPECT_NE(s.processId(), 0);
  ASSERT_TRUE(waitFor([&] { return h.received().size() == 2; }));
  EXPECT_TRUE(h.received()[1].startsWith("initialize "));
}

TEST_F(StandIn, ReplyThatArrivesWithTheExitIsNotLostAndQuickExitsBackOff) {
  h.setMode("answer-exit");
  s.launch();
  const std::chrono::seconds delays[] = {1s, 2s, 4s, 8s, 16s, 30s};
  for (std::size_t i = 0; i <= std::size(delays); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.waitForExit());
    // "initialize" was answered before the exit, so the connector was ready once per launch.
    EXPECT_EQ(h.readyCalls, int(i) + 1);
    EXPECT_FALSE(s.retrySuppressed());
    EXPECT_FALSE(s.ready());
    if (i == std::size(delays)) break;
    EXPECT_EQ(s.message(), kStopped);
    ASSERT_TRUE(s.restartScheduled());
    h.clock->advance(delays[i] - 1ms);
    EXPECT_EQ(s.processId(), 0);
    h.clock->advance(1ms);
    EXPECT_NE(s.processId(), 0);
  }
  // The seventh quick exit gives up; the message no longer claims a ready connector.
  EXPECT_FALSE(s.restartScheduled());
  EXPECT_TRUE(s.givenUp());
  EXPECT_EQ(s.message(),
            QStringLiteral("The connector could not complete that request. Check your connection and try again."));
  h.clock->advance(300s);
  EXPECT_EQ(s.processId(), 0);

  // Reconnect counts from the start again.
  s.reconnect();
  EXPECT_FALSE(s.givenUp());
  ASSERT_TRUE(h.waitForExit());
  EXPECT_EQ(s.failures(), 1);
  h.clock->advance(1s);
  EXPECT_NE(s.processId(), 0);
}

TEST_F(StandIn, ProtocolErrorsStopAndRestartWithBackoff) {
  for (const char* mode : {"broken", "oversized"}) {
    SCOPED_TRACE(mode);
    SupervisorHarness harness(QStringLiteral(KB_STANDIN_PATH));
    harness.setMode(mode);
    harness.supervisor->launch();
    ASSERT_TRUE(harness.waitForExit());
    EXPECT_TRUE(harness.messages.contains(QStringLiteral("Connector protocol error. Reconnecting…")));
    EXPECT_EQ(harness.supervisor->message(), kStopped);
    EXPECT_TRUE(harness.supervisor->restartScheduled());
    EXPECT_GE(harness.unavailableCalls, 1);
    harness.clock->advance(1s);
    EXPECT_NE(harness.supervisor->processId(), 0);
  }
}

TEST_F(StandIn, ConnectorIgnoringTerminationIsKilledTwoSecondsLater) {
  h.setMode("ignore-term");
  s.launch();
  ASSERT_TRUE(h.waitForReady());
  const qint64 pid = s.processId();
  s.reconnect();  // input closed and SIGTERM, both ignored
  EXPECT_FALSE(s.ready());
  QThread::msleep(100);
  QCoreApplication::processEvents();
  EXPECT_EQ(s.processId(), pid);
  h.clock->advance(2s);
  ASSERT_TRUE(h.waitForExit());
  EXPECT_FALSE(processExists(pid));
  // Its exit relaunches it after one second.
  EXPECT_EQ(s.message(), kStopped);
  h.clock->advance(1s);
  EXPECT_NE(s.processId(), 0);
  EXPECT_NE(s.processId(), pid);
}

TEST_F(StandIn, ShutdownKillsAConnectorIgnoringTerminationAndCancelsTheRestart) {
  h.setMode("ignore-term");
  s.launch();
  ASSERT_TRUE(h.waitForReady());
  const qint64 pid = s.processId();
  bool completed = false;
  s.send("status", {}, [&](const std::optional<Envelope>&) { completed = true; });
  // Blocked: the stand-in sees no end of input it would honour.
  s.shutdown();
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(s.processId(), 0);
  EXPECT_FALSE(s.restartScheduled());
  EXPECT_FALSE(s.ready());
  // The request may have been answered before the end; either way its completion ran.
  EXPECT_TRUE(completed);
  EXPECT_EQ(s.pendingCount(), 0);
  s.launch();
  EXPECT_EQ(s.processId(), 0);
}

TEST_F(StandIn, ShutdownCancelsAScheduledRelaunch) {
  h.setMode("answer-exit");
  s.launch();
  ASSERT_TRUE(h.waitForExit());
  ASSERT_TRUE(s.restartScheduled());
  s.shutdown();
  EXPECT_FALSE(s.restartScheduled());
  h.clock->advance(60s);
  EXPECT_EQ(s.processId(), 0);
}

TEST_F(StandIn, LaunchFailuresNeedAReconnect) {
  struct Case {
    const char* name;
    QString executable;
    bool storageFails;
    QString message;
  };
  const QString cannotStart = QStringLiteral("The bundled connector could not start. Reinstall this companion build.");
  const QString storage = platform::text(platform::Text::storageUnavailable);
  TempDir other;
  QFile plain(other.file("not-executable"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  const Case cases[] = {
      {"missing", other.file("absent"), false, cannotStart},
      {"relative", QStringLiteral("kestrelbox-roon"), false, cannotStart},
      {"not executable", plain.fileName(), false, cannotStart},
      {"directory", other.path(), false, cannotStart},
      {"storage key", QStringLiteral(KB_STANDIN_PATH), true, storage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sharedClock = std::make_shared<ManualClock>();
    HelperSupervisor supervisor(
        c.executable, other.path(),
        [&](KeyCallback<QStringList> done) {
          // A failure the store will not get over by itself (a transient one is retried; see below).
          if (c.storageFails) throw StorageError::keychain(keystatus::kRefused);
          done(QStringList{QString(64, u'0')});
        },
        sharedClock);
    supervisor.launch();
    EXPECT_EQ(supervisor.message(), c.message);
    EXPECT_EQ(supervisor.processId(), 0);
    EXPECT_EQ(sharedClock->scheduled(), 0u);
  }
}

TEST_F(StandIn, MissingKeyForSealedSettingsIsAStorageFailure) {
  h.setMode("good");
  QFile config(h.dir.file("config.json"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.close();
  s.launch();
  // The sentence names the cause and the folder that holds the sealed settings.
  EXPECT_EQ(s.message(), platform::withDirectory(platform::Text::storageKeyMissing, h.dir.path()));
  EXPECT_TRUE(s.message().contains(h.dir.path()));
  EXPECT_EQ(s.processId(), 0);
  EXPECT_EQ(h.store.count(), 0u);
}

// A keyring that is not running or does not answer is asked again with the relaunch backoff, and the connector
// comes up by itself once it answers.
TEST(KeyFetch, UnreachableKeyringIsAskedAgainWithTheBackoffUntilItAnswers) {
  int asked = 0;
  std::optional<StorageError> failure = StorageError::keychain(keystatus::kTimedOut);
  SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH), [&](KeyCallback<QStringList> done) {
    ++asked;
    if (failure) return done(*failure);
    done(QStringList{QString(64, u'0')});
  });
  h.setMode("good");
  HelperSupervisor& s = *h.supervisor;
  s.launch();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(s.message(), platform::text(platform::Text::storageUnavailable));
  for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}) {
    SCOPED_TRACE(delay.count());
    const int before = asked;
    h.clock->advance(delay - 1ms);
    EXPECT_EQ(asked, before);
    h.clock->advance(1ms);
    EXPECT_EQ(asked, before + 1);
    // No Secret Service on the bus counts the same as one that does not answer.
    failure = StorageError::keychain(keystatus::kUnavailable);
  }
  EXPECT_EQ(s.processId(), 0);
  failure.reset();
  h.clock->advance(30s);
  ASSERT_TRUE(h.waitForReady());
  EXPECT_FALSE(s.restartScheduled());
}

TEST(KeyFetch, FailuresThatNeedTheUserWaitForReconnect) {
  const StorageError failures[] = {
      StorageError::missingKey(), StorageError::randomFailure(), StorageError::keychain(keystatus::kUnusableItem),
      StorageError::keychain(keystatus::kDismissed), StorageError::keychain(keystatus::kRefused)};
  for (const StorageError& failure : failures) {
    SCOPED_TRACE(failure.what());
    int asked = 0;
    SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH), [&](KeyCallback<QStringList> done) {
      if (asked++ == 0) return done(failure);
      done(QStringList{QString(64, u'0')});
    });
    h.setMode("good");
    h.supervisor->launch();
    EXPECT_FALSE(h.supervisor->restartScheduled());
    EXPECT_TRUE(h.supervisor->keyUnavailable());
    h.clock->advance(120s);
    EXPECT_EQ(asked, 1);
    h.supervisor->reconnect();
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(h.supervisor->keyUnavailable());
    EXPECT_NE(h.supervisor->processId(), 0);
  }
}

// The key comes later, on the main thread: one question at a time, and an answer after shutdown starts nothing.
TEST(KeyFetch, KeyThatComesLaterStartsTheConnectorUnlessShutDownMeanwhile) {
  std::vector<KeyCallback<QStringList>> waiting;
  auto later = [&](KeyCallback<QStringList> done) { waiting.push_back(std::move(done)); };
  SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH), later);
  h.setMode("good");
  HelperSupervisor& s = *h.supervisor;
  s.launch();
  EXPECT_TRUE(s.fetchingKey());
  EXPECT_EQ(s.message(), QStringLiteral("Starting companion…"));
  s.launch();
  s.reconnect();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(s.processId(), 0);
  waiting[0](QStringList{QString(64, u'0')});
  EXPECT_FALSE(s.fetchingKey());
  ASSERT_TRUE(h.waitForReady());

  waiting.clear();
  SupervisorHarness other(QStringLiteral(KB_STANDIN_PATH), later);
  other.setMode("good");
  other.supervisor->launch();
  other.supervisor->shutdown();
  ASSERT_EQ(waiting.size(), 1u);
  waiting[0](QStringList{QString(64, u'0')});
  EXPECT_EQ(other.supervisor->processId(), 0);
  EXPECT_FALSE(other.supervisor->restartScheduled());
}

// A sentence per refusal: only codes the connection can cause ask to check it.
TEST(HelperSupervisorDescribe, SentencesForCodes) {
  const QString dir = QStringLiteral("/home/u/.config/KestrelBoxCompanion");
  const struct {
    const char* code;
    QString sentence;
  } cases[] = {
      {"already_paired", QStringLiteral("Already paired. Choose Replace pairing to change accounts.")},
      {"pairing_failed",
       QStringLiteral("Pairing failed. Check the code and the connection to KestrelBox, then try again.")},
      {"invalid_pairing_code", QStringLiteral(u"That pairing code isn’t valid. Create a new one in KestrelBox Settings.")},
      {"invalid_roon_host",
       QStringLiteral("Enter the Roon host as host:port, for example 192.168.1.20:9330, or leave it empty to search.")},
      {"invalid_origin", QStringLiteral("Enter an HTTPS origin without a path, credentials, or query.")},
      {"paired_origin_locked", QStringLiteral(u"The service address can’t change while this companion is paired.")},
      {"config_save_failed",
       QStringLiteral(u"Couldn’t save the settings. Check access to /home/u/.config/KestrelBoxCompanion.")},
      {"cannot_unlock_config",
       QStringLiteral(u"The key in your keyring doesn’t open the saved settings in /home/u/.config/KestrelBoxCompanion. "
                      u"Restore that keyring, or move the folder aside and pair again.")},
      {"stop_timeout", QStringLiteral("The connector did not stop in time. Try again.")},
      {"not_paired", QStringLiteral("Pair this companion first.")},
      // Anything else, the spelling of a known code in another case included, keeps the generic sentence.
      {"initialize_failed", kGeneric},
      {"failed", kGeneric},
      {"", kGeneric},
      {"ALREADY_PAIRED", kGeneric},
      {"not_paired ", kGeneric},
  };
  for (const auto& c : cases) EXPECT_EQ(HelperSupervisor::describe(c.code, dir), c.sentence) << c.code;
}

}  // namespace
}  // namespace kb::supervisor
