// The companion model against substitutes of its collaborators: start-up, control transactions,
// pairing, discovery, the Music source and native command filtering.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <thread>

#include "fakes/model_fakes.h"
#include "model/companion_model.h"
#include "model/settings_preferences.h"
#include "platform/texts.h"

namespace kb::model {

using platform::Text;
using protocol::Envelope;
using protocol::JSONObject;
using protocol::JSONValue;
using supervisor::ReplyHandler;

namespace {

using companion::testing::drainEvents;
using companion::testing::FakeClipboard;
using companion::testing::FakeHelper;
using companion::testing::FakeMusic;
using companion::testing::MemoryPreferences;
using companion::testing::obj;

// Compared word for word with the model's notice, and the default notice of a refused row in the
// origin and host test. A row refused for another reason has to name its own sentence.
const QString kOriginSentence = QStringLiteral("Enter an HTTPS origin without a path, credentials, or query.");
const QString kPairFirst = QStringLiteral(
    "Pair this companion with KestrelBox to connect. Your existing pairing is kept until replacement succeeds.");
// A start reply with a native generation. NATIVE-A is what later tests expect stamped on snapshots
// and named in commands, so a change here has to be made in their rows too.
const char* kStarted = R"({"ok":true,"data":{"running":true,"nativeGeneration":"NATIVE-A"}})";
// Set during static initialisation, before a test body runs, so platform::text must work that
// early. It is the music state of a model that has accepted no snapshot yet.
const QString kWaiting = platform::text(Text::waitingForPlayer);
// The state line of a player that gives no name.
QString unnamed(const char* state) { return platform::text(Text::playerStatePrefix) + QString::fromUtf8(state); }

// Looks up a text field of a payload. A missing key gives nothing instead of an empty string, so a
// comparison with an expected QString fails when the field was left out.
std::optional<QString> text(const JSONObject& o, const char* key) {
  auto it = o.find(QString::fromUtf8(key));
  return it == o.end() ? std::nullopt : it.value().string();
}

// Drives one model by hand: the fakes record what it sends, and a test plays the other side by
// answering requests, changing readiness and calling the handlers the model registered.
// Preferences have to be in place before make(), because the model reads them when it is built.
// Tests with rows assign fresh fakes into the same members, which the model works on directly, and
// then build a new model.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs.texts[QStringLiteral("bridgeOrigin")] = QStringLiteral("https://bridge.example");
    prefs.booleans[QStringLiteral("roonEnabled")] = false;  // no automatic discovery unless a test wants it
  }
  // The empty DiscoveryRequest makes a server search go out as a "discoverRoon" request through
  // the helper. The build values return in the diagnostics text as "1.2 (34) · TestOS 9". On a
  // second call the new model is built before the old one is destroyed, so whatever the old one
  // does on its way out comes after the new one's set-up.
  CompanionModel& make() {
    model = std::make_unique<CompanionModel>(
        helper, music, prefs, clipboard, DiscoveryRequest{},
        BuildInfo{QStringLiteral("1.2"), QStringLiteral("34"), QStringLiteral("TestOS 9")});
    return *model;
  }
  // Ready, configured and started: the engine publishes run NATIVE-A.
  CompanionModel& publishing(bool appleMusic = true) {
    // Stored before make(), since setting the switch on a finished model would ask for music
    // permission and could start a transaction of its own.
    prefs.booleans[QStringLiteral("appleMusicEnabled")] = appleMusic;
    make();
    helper.becomeReady();
    // The order of the answers is fixed: "start" is sent only once "configure" has succeeded, so
    // there would be no start to answer before this line.
    helper.answer(QStringLiteral("configure"), R"({"ok":true})");
    helper.answer(QStringLiteral("start"), kStarted);
    return *model;
  }

  FakeHelper helper;
  FakeMusic music;
  MemoryPreferences prefs;
  FakeClipboard clipboard;
  // Declared last so that it is destroyed first, while the fakes it was built on still exist.
  std::unique_ptr<CompanionModel> model;
};

// Builds a model straight from stored values, without the fixture, so each row sees only what it
// stored itself. With nothing stored, the Music source is off and Roon is on.
TEST(ModelPreferences, InitialValuesFollowWhatIsStoredAndItsKind) {
  struct Row {
    const char* name;
    std::function<void(MemoryPreferences&)> store;
    QString origin, host;
    bool appleMusic, roon;
  };
  const QString def = CompanionModel::defaultBridgeOrigin();
  const Row rows[] = {
      {"nothing stored", [](MemoryPreferences&) {}, def, "", false, true},
      {"all stored",
       [](MemoryPreferences& p) {
         p.texts[QStringLiteral("bridgeOrigin")] = QStringLiteral("https://a.example");
         p.texts[QStringLiteral("roonHost")] = QStringLiteral("10.0.0.2:9330");
         p.booleans[QStringLiteral("appleMusicEnabled")] = true;
         p.booleans[QStringLiteral("roonEnabled")] = false;
       },
       "https://a.example", "10.0.0.2:9330", true, false},
      {"switches stored as text are not booleans",
       [](MemoryPreferences& p) {
         // The words say the opposite of the defaults: "yes" for a switch that is off by default,
         // "no" for one that is on. A model that read text as a switch would fail both
         // expectations, so the row proves that only a stored boolean counts.
         p.texts[QStringLiteral("appleMusicEnabled")] = QStringLiteral("yes");
         p.texts[QStringLiteral("roonEnabled")] = QStringLiteral("no");
       },
       def, "", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHelper helper;
    FakeMusic music;
    MemoryPreferences prefs;
    FakeClipboard clipboard;
    row.store(prefs);
    CompanionModel m(helper, music, prefs, clipboard);
    EXPECT_EQ(m.bridgeOrigin(), row.origin);
    EXPECT_EQ(m.roonHost(), row.host);
    EXPECT_EQ(m.appleMusicEnabled(), row.appleMusic);
    EXPECT_EQ(m.roonEnabled(), row.roon);
    EXPECT_EQ(m.musicState(), kWaiting);
    EXPECT_EQ(m.roonDiscovery(), RoonDiscoveryState::idle);
    EXPECT_FALSE(m.busy());
  }
}

// Writes the settings with one model and reads them with another through a real file. The memory
// fake cannot show this, because it keeps booleans as booleans, while an INI file holds text only.
TEST(ModelPreferences, TheFourSettingsSurviveARestartWithTheirTypes) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("prefs.conf"));
  {
    // The inner block ends the model and its preferences before the file is copied, so the copy is
    // not taken from settings still in use.
    SettingsPreferences prefs(file);
    FakeHelper helper;
    FakeMusic music;
    FakeClipboard clipboard;
    CompanionModel m(helper, music, prefs, clipboard);
    // Set by hand instead of through becomeReady(), whose callback would make the model send a
    // configure of its own and be busy before the first switch is touched.
    helper.isReady = true;
    // On a ready helper a switch starts a configure and leaves the model busy, and a busy model
    // ignores the next switch. The answer therefore has to come before the Music switch is set.
    m.setRoonEnabled(false);
    helper.answer(QStringLiteral("configure"), R"({"ok":true})");
    m.setAppleMusicEnabled(true);
    // Setting the origin or the host stores nothing yet; they are written when a configure
    // succeeds. The refused reply below only ends the Music switch's transaction, because
    // connect() sends nothing while the model is busy. The configure from connect() is the one
    // that stores both.
    m.setBridgeOrigin(QStringLiteral("https://bridge.example:8443"));
    m.setRoonHost(QStringLiteral("192.0.2.7:9330"));
    helper.answer(QStringLiteral("configure"), R"({"ok":false,"code":"x"})");  // the switch's own configure
    m.connect();
    helper.answer(QStringLiteral("configure"), R"({"ok":true})");
  }
  // A new process parses the file, where every value is text; a copy under a new name is read the
  // same way (QSettings caches what this process wrote under the old name).
  const QString restarted = dir.filePath(QStringLiteral("restarted.conf"));
  ASSERT_TRUE(QFile::copy(file, restarted));
  QSettings raw(restarted, QSettings::IniFormat);
  // Checks the test's own premise: the value came from the file as text. If the cached boolean
  // were read instead, the expectations below would say nothing about a restart.
  EXPECT_EQ(raw.value(QStringLiteral("roonEnabled")).typeId(), QMetaType::QString);
  SettingsPreferences prefs(restarted);
  FakeHelper helper;
  FakeMusic music;
  FakeClipboard clipboard;
  CompanionModel m(helper, music, prefs, clipboard);
  EXPECT_EQ(m.bridgeOrigin(), QStringLiteral("https://bridge.example:8443"));
  EXPECT_EQ(m.roonHost(), QStringLiteral("192.0.2.7:9330"));
  EXPECT_TRUE(m.appleMusicEnabled());
  EXPECT_FALSE(m.roonEnabled());
  // The same stored entry answers both ways: as a boolean the text "false" becomes false, and as
  // text it is returned as it stands.
  EXPECT_EQ(prefs.boolean(QStringLiteral("roonEnabled")), false);
  EXPECT_EQ(prefs.text(QStringLiteral("roonEnabled")), QStringLiteral("false"));
}

TEST_F(ModelTest, ReadyConfiguresStartsAndForwardsStampedMusicSnapshots) {
  prefs.booleans[QStringLiteral("appleMusicEnabled")] = true;
  prefs.texts[QStringLiteral("roonHost")] = QStringLiteral("  192.0.2.1:9330 ");
  make();
  helper.becomeReady();
  // The whole list is compared, so a "start" sent before the configure reply would fail here.
  ASSERT_EQ(helper.types(), std::vector<QString>{QStringLiteral("configure")});
  EXPECT_TRUE(model->busy());
  const JSONObject configure = helper.sent[0].payload;
  // The payload is compared as a whole, so an extra or missing key fails too. The host goes out
  // exactly as stored, spaces included; the model does not trim it.
  EXPECT_EQ(configure, obj(R"({"bridgeOrigin":"https://bridge.example","roonHost":"  192.0.2.1:9330 ",)"
                           R"("appleMusicEnabled":true,"roonEnabled":false})"));
  helper.answer(QStringLiteral("configure"), R"({"ok":true})");
  EXPECT_FALSE(model->busy());
  ASSERT_EQ(helper.count(QStringLiteral("start")), 1);
  EXPECT_TRUE(helper.sent.back().payload.empty());
  helper.answer(QStringLiteral("start"), kStarted);
  // The controller starts only after the start reply has brought the native generation, which each
  // forwarded snapshot must carry.
  EXPECT_EQ(music.starts, 1);
  EXPECT_EQ(helper.statusRefreshes, 1);
  EXPECT_EQ(model->notice(), QString());

  // A snapshot from the controller's own thread reaches the connector stamped with the run.
  std::thread([&] { music.handler(obj(R"({"generation":"RUN-1","state":"playing","sequence":1})"), "mpv"); }).join();
  // The join makes sure the handler has returned, so a count of zero means the snapshot is waiting
  // in the event queue and not that it is still being made. drainEvents() then delivers it.
  EXPECT_EQ(helper.count(QStringLiteral("nativeSnapshot")), 0) << "handled on the main thread only";
  drainEvents();
  EXPECT_EQ(model->musicState(), QStringLiteral("mpv: playing"));
  ASSERT_EQ(helper.count(QStringLiteral("nativeSnapshot")), 1);
  const companion::testing::SentRequest& snapshot = helper.sent.back();
  EXPECT_EQ(snapshot.payload,
            obj(R"({"generation":"RUN-1","state":"playing","sequence":1,"nativeGeneration":"NATIVE-A"})"));
  // Snapshots are sent without a completion: nobody waits for a reply, and a lost one is not
  // reported back to the model.
  EXPECT_FALSE(snapshot.completion);

  // One read on the main thread (an access that never blocks) is taken at once, without a hand-over.
  music.handler(obj(R"({"generation":"RUN-1","state":"paused","sequence":2})"), "mpv");
  EXPECT_EQ(model->musicState(), QStringLiteral("mpv: paused"));
  ASSERT_EQ(helper.count(QStringLiteral("nativeSnapshot")), 2);
  EXPECT_EQ(helper.sent.back().payload.value(QStringLiteral("sequence")), JSONValue(2));
}

// All rows run on one model, so their order matters. The first three expect the waiting text
// because no snapshot has been accepted yet; placed after an accepted row they would have to
// expect that row's state.
TEST_F(ModelTest, MusicSnapshotsOfAnotherRunAreDroppedAndCodesChooseTheState) {
  publishing();
  // Where the OS asks no permission, a refusal shows as the state it leaves.
  const QString automation =
      platform::shows(Text::automationState) ? platform::text(Text::automationState) : unnamed("offline");
  struct Row {
    const char* snapshot;
    QString player;
    QString state;  // expected musicState afterwards
    bool sent;
  };
  // A snapshot counts only if its generation is the text RUN-1; a missing one or the number 1 is
  // dropped like an old run. Then a permission code decides the state, even with no state given,
  // while another code such as music_not_running leaves the state as sent. A state that is not
  // text counts as offline. In the name only the escape character is dropped, so "[31m" stays, and
  // a name with nothing left counts as no name.
  const Row rows[] = {
      {R"({"generation":"RUN-0","state":"paused"})", "mpv", kWaiting, false},
      {R"({"state":"paused"})", "", kWaiting, false},
      {R"({"generation":1,"state":"paused"})", "", kWaiting, false},
      {R"({"generation":"RUN-1","state":"offline","code":"automation_denied"})", "", automation, true},
      {R"({"generation":"RUN-1","code":"automation_required"})", "", automation, true},
      {R"({"generation":"RUN-1","state":"offline","code":"music_not_running"})", "", unnamed("offline"), true},
      {R"({"generation":"RUN-1","state":7})", "", unnamed("offline"), true},
      {R"({"generation":"RUN-1","state":"stopped"})", "", unnamed("stopped"), true},
      {R"({"generation":"RUN-1","state":"paused"})", "VLC media player", "VLC media player: paused", true},
      // The name is cleaned: control characters dropped, at most 64 characters, trimmed.
      {R"({"generation":"RUN-1","state":"playing"})", " Rhythm\x1b[31mbox\n ", "Rhythm[31mbox: playing", true},
      {R"({"generation":"RUN-1","state":"playing"})", QString(70, u'x'), QString(64, u'x') + ": playing", true},
      {R"({"generation":"RUN-1","state":"playing"})", "\t\r", unnamed("playing"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.snapshot);
    // The helper is not reset between rows, so the count grows and only the difference belongs to
    // this row.
    const int before = helper.count(QStringLiteral("nativeSnapshot"));
    music.handler(obj(row.snapshot), row.player);
    drainEvents();
    EXPECT_EQ(model->musicState(), row.state);
    EXPECT_EQ(helper.count(QStringLiteral("nativeSnapshot")) - before, row.sent ? 1 : 0);
  }
}

// The run has to be checked when a snapshot is delivered, not only when it is queued. This one was
// valid when the thread handed it over and became old through stop(); with a check at queueing
// alone the state would end as playing.
TEST_F(ModelTest, ASnapshotQueuedBeforeANewTransactionIsDropped) {
  publishing();
  std::thread([&] { music.handler(obj(R"({"generation":"RUN-1","state":"playing"})"), ""); }).join();
  model->stop();  // stops the controller before the queued snapshot is delivered
  drainEvents();
  EXPECT_EQ(helper.count(QStringLiteral("nativeSnapshot")), 0);
  EXPECT_EQ(model->musicState(), kWaiting);
}

TEST_F(ModelTest, BadOriginOrHostNeverReachesTheConnectorAndStoredSettingsStay) {
  make();
  helper.isReady = true;
  const QString hostSentence = QStringLiteral("Roon host must be host:port");
  struct Row {
    QString origin, host;
    bool accepted;
    QString sentOrigin = {};
    QString notice = kOriginSentence;  // of a refused row
  };
  // The origin is checked first, so a bad origin with a long host gives the origin's sentence. The
  // host limit is 512 bytes of UTF-8, not characters: 256 times é is 512 bytes and passes, one
  // more letter makes 513 and fails. In the last row the origin is trimmed, put in lower case and
  // loses its slash but keeps its port, while the host keeps its leading space.
  const Row rows[] = {
      {"http://bridge.example", "", false},
      {"https://bridge.example/path", "", false},
      {"https://user:pw@bridge.example", "", false},
      {"https://bridge.example?q=1", "", false},
      {"https://bridge.example#top", "", false},
      {"bridge.example", "", false},
      {"", "", false},
      // A host that is too long is the host's fault, not the origin's.
      {"https://bridge.example", QString(513, u'h'), false, {}, hostSentence},
      {"https://bridge.example", QString(256, u'é') + u'h', false, {}, hostSentence},  // 257 characters, 513 bytes
      {"bridge.example", QString(513, u'h'), false},
      {"https://bridge.example", QString(512, u'h'), true, "https://bridge.example"},
      {"https://bridge.example", QString(256, u'é'), true, "https://bridge.example"},
      {" https://Other.example:8443/ ", " 192.0.2.1:9330", true, "https://other.example:8443"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin.toStdString() + " host bytes " + std::to_string(row.host.toUtf8().size()));
    // Taken before the setters run, so the later comparison also shows that typing an origin or
    // host does not store it.
    const auto storedBefore = prefs.texts;
    model->setBridgeOrigin(row.origin);
    model->setRoonHost(row.host);
    model->connect();
    if (!row.accepted) {
      EXPECT_EQ(model->notice(), row.notice);
      EXPECT_TRUE(helper.sent.empty());
      EXPECT_FALSE(model->busy());
      EXPECT_EQ(prefs.texts, storedBefore);
      continue;
    }
    ASSERT_EQ(helper.count(QStringLiteral("configure")), 1);
    const JSONObject payload = helper.sent.back().payload;
    EXPECT_EQ(text(payload, "roonHost"), row.host);
    EXPECT_EQ(text(payload, "bridgeOrigin"), row.sentOrigin);
    // Refused on purpose: a success would store this row's values and start the engine, and the
    // next row would no longer begin from the same state.
    helper.answer(QStringLiteral("configure"), R"({"ok":false,"code":"invalid_roon_host"})");
    EXPECT_EQ(prefs.texts, storedBefore) << "a failed configure stores nothing";
    // Without this, the next accepted row would count two configures.
    helper.sent.clear();
  }
}

// Each transaction makes the replies of earlier ones void. Otherwise a late reply could clear busy
// while another configure is out, start an engine the user has paused, or store settings nobody
// confirmed.
TEST_F(ModelTest, AConfigureReplyAfterStopChangesNothingNotEvenBusy) {
  make();
  helper.becomeReady();
  // Keeps the first request with its completion, so that its reply can be delivered after a second
  // transaction has begun.
  companion::testing::SentRequest first = helper.take(QStringLiteral("configure"));
  model->stop();
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->notice(), QStringLiteral("Connector paused. Reconnect to resume."));
  model->connect();  // a new transaction is in flight
  ASSERT_TRUE(model->busy());
  first.completion(companion::testing::replyEnvelope(R"({"ok":true})"));
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(helper.count(QStringLiteral("start")), 0);
  // The late reply said ok, and an accepted configure would have stored the host. The missing key
  // shows that it was ignored as a whole.
  EXPECT_FALSE(prefs.texts.count(QStringLiteral("roonHost")));
  // Its own reply still counts.
  helper.answer(QStringLiteral("configure"), R"({"ok":true})");
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(helper.count(QStringLiteral("start")), 1);
}

TEST_F(ModelTest, AStopReplyRefreshesTheStatus) {
  make();
  model->stop();
  ASSERT_EQ(helper.types(), std::vector<QString>{QStringLiteral("stop")});
  // No reply at all is enough: the status is refreshed whether or not the connector confirmed the
  // stop.
  helper.answer(QStringLiteral("stop"), std::nullopt);
  EXPECT_EQ(helper.statusRefreshes, 1);
}

TEST_F(ModelTest, TwoQuickConnectsSendOneConfigure) {
  make();
  helper.isReady = true;
  int busyChanges = 0;
  QObject::connect(model.get(), &CompanionModel::busyChanged, [&] { ++busyChanges; });
  model->connect();
  model->connect();
  EXPECT_EQ(helper.count(QStringLiteral("configure")), 1);
  // One change, from idle to busy. The second connect() returns because the model is busy and does
  // not signal again.
  EXPECT_EQ(busyChanges, 1);
}

TEST_F(ModelTest, FailedConfigureDescribesItsCodeAndRestartsARunningEngine) {
  struct Row {
    const char* name;
    std::optional<const char*> reply;  // nothing: no reply at all
    QString code;
  };
  // Only a boolean true in "ok" is a success, so the text "true" fails. The notice uses the
  // reply's code when it is text, and "failed" when it is missing, of another kind, or there was
  // no reply.
  const Row rows[] = {
      {"no reply", std::nullopt, "failed"},
      {"empty payload", "{}", "failed"},
      {"code not text", R"({"ok":false,"code":5})", "failed"},
      {"ok not a boolean", R"({"ok":"true"})", "failed"},
      {"already paired", R"({"ok":false,"code":"already_paired"})", "already_paired"},
      {"paired origin locked", R"({"ok":false,"code":"paired_origin_locked"})", "paired_origin_locked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh fakes for each row, so the counters begin at zero and the controller's runs are
    // numbered from RUN-1 again. The expectations of one start and then RUN-2 depend on it.
    helper = FakeHelper();
    music = FakeMusic();
    publishing();
    ASSERT_EQ(music.starts, 1);
    model->connect();
    EXPECT_EQ(music.current, std::nullopt) << "a new transaction stops the controller";
    helper.answer(QStringLiteral("configure"),
                  row.reply ? std::optional<Envelope>(companion::testing::replyEnvelope(*row.reply)) : std::nullopt);
    // The fake helper describes a code by putting "describe:" before it, so the notice shows which
    // code the model asked about.
    EXPECT_EQ(model->notice(), QStringLiteral("describe:") + row.code);
    EXPECT_FALSE(model->busy());
    // The engine published before, so it is stopped and started again for a fresh native run.
    helper.answer(QStringLiteral("stop"), std::nullopt);
    helper.answer(QStringLiteral("start"), R"({"ok":true,"data":{"nativeGeneration":"NATIVE-B"}})");
    EXPECT_EQ(music.starts, 2);
    music.handler(obj(R"({"generation":"RUN-2","state":"playing"})"), "");
    drainEvents();
    // The second run is RUN-2 and its snapshot must carry the new NATIVE-B. A model that kept the
    // first start's generation would still stamp NATIVE-A.
    EXPECT_EQ(text(helper.sent.back().payload, "nativeGeneration"), QStringLiteral("NATIVE-B"));
  }
}

// The counterpart of the test above: this engine had not published, so there is nothing to resume,
// and neither "stop" nor "start" follows the refusal.
TEST_F(ModelTest, AFailedConfigureOfAnIdleEngineDoesNotStartIt) {
  make();
  helper.becomeReady();
  helper.answer(QStringLiteral("configure"), R"({"ok":false,"code":"invalid_origin"})");
  EXPECT_EQ(helper.types(), std::vector<QString>{QStringLiteral("configure")});
}

TEST_F(ModelTest, AStartThatFailsLeavesTheMusicSourceOffAndAsksToPair) {
  // The second reply does carry a native generation, but its "ok" is text and so it is a failure.
  // The command below names that same X and must still be refused, which proves that the
  // generation was not taken over.
  const char* replies[] = {R"({"ok":false,"code":"not_paired"})", R"({"ok":"yes","data":{"nativeGeneration":"X"}})"};
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    helper = FakeHelper();
    music = FakeMusic();
    prefs.booleans[QStringLiteral("appleMusicEnabled")] = true;
    make();
    helper.becomeReady();
    helper.answer(QStringLiteral("configure"), R"({"ok":true})");
    helper.answer(QStringLiteral("start"), reply);
    EXPECT_EQ(model->notice(), kPairFirst);
    EXPECT_EQ(music.starts, 0);
    // The status is refreshed after a failed start as well as after a successful one.
    EXPECT_EQ(helper.statusRefreshes, 1);
    helper.onNativeCommand(Envelope(QStringLiteral("c1"), QStringLiteral("nativeCommand"),
                                    obj(R"({"generation":"RUN-1","nativeGeneration":"X"})")));
    ASSERT_EQ(helper.replies.size(), 1u);
    EXPECT_EQ(text(helper.replies[0].payload, "code"), QStringLiteral("native_bridge_unavailable"));
  }
}

TEST_F(ModelTest, PairingCodesAreTrimmedMeasuredInBytesAndCleared) {
  struct Row {
    const char* name;
    QString typed;
    std::optional<QString> sent;  // nothing: no "pair" request
    QString notice;
    QString fieldAfter;
  };
  const QString code128 = QString(128, u'A');
  const QString euro43 = QString(43, u'€');  // 43 characters, 129 bytes
  const QString untouched = QStringLiteral("Connector paused. Reconnect to resume.");
  // The length is measured in UTF-8 bytes before trimming: a space and 128 letters are refused,
  // although 128 would be left. The euro sign takes three bytes, so 43 of them make 129. Input of
  // spaces only is ignored without a notice, and a refused code stays in the field to be
  // corrected.
  const Row rows[] = {
      {"spaces only", QStringLiteral("   \n\t "), std::nullopt, untouched, QStringLiteral("   \n\t ")},
      {"surrounding spaces", QStringLiteral("  ABC-123 \n"), QStringLiteral("ABC-123"), untouched, QString()},
      {"128 bytes", code128, code128, untouched, QString()},
      {"129 bytes", code128 + u'A', std::nullopt, QStringLiteral("That pairing code is too long."), code128 + u'A'},
      {"129 bytes in 43 characters", euro43, std::nullopt, QStringLiteral("That pairing code is too long."), euro43},
      {"129 bytes with spaces", QStringLiteral(" ") + code128, std::nullopt,
       QStringLiteral("That pairing code is too long."), QStringLiteral(" ") + code128},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    helper = FakeHelper();
    make();
    model->stop();  // leaves a notice that must stay
    ASSERT_EQ(model->notice(), untouched);
    model->setPairingCode(row.typed);
    model->pair(true);
    EXPECT_EQ(model->notice(), row.notice);
    EXPECT_EQ(model->pairingCode(), row.fieldAfter);
    ASSERT_EQ(helper.count(QStringLiteral("pair")), row.sent ? 1 : 0);
    // Only a request that was really sent makes the model busy; a code that was refused or ignored
    // leaves the other actions free.
    EXPECT_EQ(model->busy(), row.sent.has_value());
    if (row.sent) {
      EXPECT_EQ(helper.sent.back().payload,
                obj(("{\"code\":\"" + row.sent->toStdString() + "\",\"replace\":true}").c_str()));
    }
  }
}

// Follows one model through a refused pairing, one without a reply, and a successful one. After
// each failure the engine that ran before is stopped and started again, so a failed pairing does
// not end the existing connection.
TEST_F(ModelTest, PairRepliesStartTheEngineOrDescribeTheFailure) {
  publishing();
  model->setPairingCode(QStringLiteral("ABC-123"));
  model->pair(false);
  EXPECT_EQ(music.current, std::nullopt);
  EXPECT_EQ(model->pairingCode(), QString()) << "cleared when sent";
  helper.answer(QStringLiteral("pair"), R"({"ok":false,"code":"already_paired"})");
  EXPECT_EQ(model->notice(), QStringLiteral("describe:already_paired"));
  // One-use at the service, not in the field: the typed code comes back to be tried again.
  EXPECT_EQ(model->pairingCode(), QStringLiteral("ABC-123"));
  helper.answer(QStringLiteral("stop"), R"({"ok":true})");
  helper.answer(QStringLiteral("start"), kStarted);
  EXPECT_EQ(music.starts, 2);

  // Something typed while the request was out stays; no reply at all counts as a failure.
  model->pair(false);
  model->setPairingCode(QStringLiteral("NEW-1"));
  helper.answer(QStringLiteral("pair"), std::nullopt);
  EXPECT_EQ(model->notice(), QStringLiteral("describe:failed"));
  // The sent code goes back only into an empty field. Here ABC-123 was out when NEW-1 was typed,
  // and putting it back would overwrite the newer text.
  EXPECT_EQ(model->pairingCode(), QStringLiteral("NEW-1"));
  helper.answer(QStringLiteral("stop"), R"({"ok":true})");
  helper.answer(QStringLiteral("start"), kStarted);

  model->setPairingCode(QStringLiteral("XYZ-789"));
  model->pair(true);
  helper.answer(QStringLiteral("pair"), R"({"ok":true})");
  EXPECT_EQ(model->pairingCode(), QString()) << "a code that worked is gone";
  EXPECT_EQ(model->notice(), QStringLiteral("Paired. Enable your sources in KestrelBox Settings."));
  EXPECT_FALSE(model->busy());
  helper.answer(QStringLiteral("start"), kStarted);
  // One start from publishing(), one after each of the two failed pairings, and one after the
  // successful pairing make four.
  EXPECT_EQ(music.starts, 4);
  // The successful start must leave the pairing notice alone, or the user would hardly see the
  // next step it names.
  EXPECT_EQ(model->notice(), QStringLiteral("Paired. Enable your sources in KestrelBox Settings."));
}

// What the tray reads from the model: a pause lasts until the engine is started again, and the playing track
// only while the current run reads one.
TEST_F(ModelTest, PauseLastsUntilTheNextStart) {
  publishing();
  int pausedChanged = 0;
  QObject::connect(model.get(), &CompanionModel::pausedChanged, [&] { ++pausedChanged; });
  EXPECT_FALSE(model->paused());
  model->stop();
  EXPECT_TRUE(model->paused());
  // A failed configure does not start the engine: still paused.
  model->connect();
  helper.answer(QStringLiteral("configure"), R"({"ok":false,"code":"invalid_roon_host"})");
  EXPECT_TRUE(model->paused());
  model->connect();
  helper.answer(QStringLiteral("configure"), R"({"ok":true})");
  // The pause ends when the engine is asked to start; the start request has not been answered yet
  // at this point.
  EXPECT_FALSE(model->paused());
  // The two changes are the stop and the start that followed the accepted configure. The refused
  // configure in between signals nothing.
  EXPECT_EQ(pausedChanged, 2);
}

TEST_F(ModelTest, NowPlayingFollowsTheCurrentRun) {
  publishing();
  EXPECT_EQ(model->nowPlaying(), std::nullopt);
  music.handler(obj(R"({"generation":"RUN-1","state":"playing","track":{"name":"So What","artist":"Miles Davis"}})"),
                "mpv");
  drainEvents();
  EXPECT_EQ(model->nowPlaying(), (NowPlaying{"mpv", "So What", "Miles Davis"}));
  // Each of these ends the playing track: a state other than playing, no track, or a track with a
  // field that is not text. A half-readable track is dropped as a whole, not shown with a blank
  // artist.
  const struct {
    const char* snapshot;
  } gone[] = {
      {R"({"generation":"RUN-1","state":"paused","track":{"name":"So What","artist":"Miles Davis"}})"},
      {R"({"generation":"RUN-1","state":"playing","track":null})"},
      {R"({"generation":"RUN-1","state":"playing","track":{"name":"So What","artist":7}})"},
  };
  for (const auto& row : gone) {
    // Puts a readable track in place before each row. Without it, nowPlaying() would already be
    // empty from the row before and the check would pass without testing anything.
    music.handler(obj(R"({"generation":"RUN-1","state":"playing","track":{"name":"A","artist":"B"}})"), "");
    drainEvents();
    ASSERT_TRUE(model->nowPlaying());
    music.handler(obj(row.snapshot), "mpv");
    drainEvents();
    EXPECT_EQ(model->nowPlaying(), std::nullopt) << row.snapshot;
  }
  music.handler(obj(R"({"generation":"RUN-1","state":"playing","track":{"name":"A","artist":"B"}})"), "");
  drainEvents();
  model->stop();
  EXPECT_EQ(model->nowPlaying(), std::nullopt) << "a new transaction stops the source";
}

TEST_F(ModelTest, WhileBusyTheOtherActionsReturnAtOnce) {
  make();
  helper.isReady = true;
  model->connect();
  ASSERT_TRUE(model->busy());
  // Typing a code is allowed while busy; only the request is held back. pair() has to return
  // before it clears the field, or the code would be lost without having been sent.
  model->setPairingCode(QStringLiteral("ABC-123"));
  model->pair(false);
  model->resetRoon();
  model->setAppleMusicEnabled(true);
  model->setRoonEnabled(true);
  EXPECT_EQ(helper.types(), std::vector<QString>{QStringLiteral("configure")});
  EXPECT_FALSE(model->appleMusicEnabled());
  EXPECT_FALSE(model->roonEnabled());
  EXPECT_EQ(model->pairingCode(), QStringLiteral("ABC-123"));
  // The setters must return before they store anything. The fixture wrote false for Roon, which
  // must stay, and nothing for the Music switch, whose key must not appear.
  EXPECT_FALSE(prefs.booleans.at(QStringLiteral("roonEnabled")));
  EXPECT_FALSE(prefs.booleans.count(QStringLiteral("appleMusicEnabled")));
}

TEST_F(ModelTest, ResetRoonNoticesAndResumesARunningEngine) {
  struct Row {
    std::optional<const char*> reply;
    QString notice;
  };
  const Row rows[] = {
      {R"({"ok":true})", QStringLiteral("Approve this extension again in Roon Settings → Extensions.")},
      {R"({"ok":false,"code":"stop_timeout"})",
       QStringLiteral("Couldn’t reset Roon authorization. Pause the connector and try again.")},
      {std::nullopt, QStringLiteral("Couldn’t reset Roon authorization. Pause the connector and try again.")},
  };
  for (const Row& row : rows) {
    helper = FakeHelper();
    music = FakeMusic();
    publishing();
    // publishing() has already refreshed the status once, so the reset's own refresh is counted
    // from here.
    const int refreshes = helper.statusRefreshes;
    model->resetRoon();
    // Unlike connect() and pair(), the reset does not mark the model busy while its request is
    // out.
    EXPECT_FALSE(model->busy());
    helper.answer(QStringLiteral("resetRoon"),
                  row.reply ? std::optional<Envelope>(companion::testing::replyEnvelope(*row.reply)) : std::nullopt);
    EXPECT_EQ(model->notice(), row.notice);
    EXPECT_EQ(helper.statusRefreshes, refreshes + 1);
    // Resuming begins with a stop in every row, whether the reset worked or not, because the
    // engine was publishing before it.
    EXPECT_EQ(helper.types().back(), QStringLiteral("stop"));
  }
}

TEST_F(ModelTest, DiscoveryRepliesBecomeStatesAndOneLogLine) {
  struct Row {
    std::optional<const char*> reply;
    RoonDiscoveryState state;
    const char* logged;
  };
  // Found needs both a true "ok" and a true "found"; a refused reply that says found still counts
  // as unavailable. Two codes have states of their own, and other codes, missing data or no reply
  // become unavailable.
  const Row rows[] = {
      {R"({"ok":true,"data":{"found":true,"host":"192.0.2.9:9330"}})", RoonDiscoveryState::found, "outcome=found"},
      {R"({"ok":true,"data":{"found":false}})", RoonDiscoveryState::unavailable, "outcome=unavailable"},
      {R"({"ok":true,"data":{}})", RoonDiscoveryState::unavailable, "outcome=unavailable"},
      {R"({"ok":false,"data":{"found":true}})", RoonDiscoveryState::unavailable, "outcome=unavailable"},
      {R"({"ok":false,"code":"roon_not_found"})", RoonDiscoveryState::notFound, "outcome=not_found"},
      {R"({"ok":false,"code":"local_network_denied"})", RoonDiscoveryState::networkDenied, "outcome=permission_denied"},
      {R"({"ok":false,"code":"invalid_request"})", RoonDiscoveryState::unavailable, "outcome=unavailable"},
      {"{}", RoonDiscoveryState::unavailable, "outcome=unavailable"},
      {std::nullopt, RoonDiscoveryState::unavailable, "outcome=unavailable"},
  };
  // The message handler is a plain function pointer, so the lambda can capture nothing; a static
  // list can be reached without a capture. The handler applies to the whole process, which is why
  // the previous one is put back at the end.
  static QStringList logged;
  auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (type == QtInfoMsg && QByteArray(context.category) == "com.marrowgate.kestrelbox.companion.discovery")
      logged << msg;
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logged);
    helper = FakeHelper();
    make();
    helper.becomeReady();
    // Cleared after the helper became ready, so that the list holds only what the search itself
    // logs.
    logged.clear();
    model->findRoonServer();
    EXPECT_EQ(model->roonDiscovery(), RoonDiscoveryState::searching);
    model->findRoonServer();
    ASSERT_EQ(helper.count(QStringLiteral("discoverRoon")), 1) << "one search at a time";
    EXPECT_TRUE(helper.sent.back().payload.empty());
    helper.answer(QStringLiteral("discoverRoon"),
                  row.reply ? std::optional<Envelope>(companion::testing::replyEnvelope(*row.reply)) : std::nullopt);
    EXPECT_EQ(model->roonDiscovery(), row.state);
    // The list must be exactly this one line. It names the outcome and not the host that was
    // found, so adding the address to the log would fail the first row.
    EXPECT_EQ(logged, QStringList{QString::fromUtf8(row.logged)});
  }
  qInstallMessageHandler(previous);
}

TEST_F(ModelTest, DiscoveryNeedsTheHelperAndIgnoresRepliesOfAnEarlierSearch) {
  int requests = 0;
  ReplyHandler pending;
  // Passes its own discovery function, so searches come here and not to the helper, and the test
  // decides when each one is answered. Roon is off in the fixture, so becoming ready starts no
  // search and the counts cover only the explicit calls.
  model = std::make_unique<CompanionModel>(helper, music, prefs, clipboard, [&](ReplyHandler reply) {
    ++requests;
    pending = std::move(reply);
  });
  model->findRoonServer();
  EXPECT_EQ(model->roonDiscovery(), RoonDiscoveryState::unavailable);
  EXPECT_EQ(requests, 0);

  helper.becomeReady();
  model->findRoonServer();
  ASSERT_EQ(requests, 1);
  // Moved aside so the next search can fill pending again while this older reply can still be
  // delivered.
  ReplyHandler stale = std::move(pending);
  helper.becomeUnavailable();
  EXPECT_EQ(model->roonDiscovery(), RoonDiscoveryState::unavailable);
  stale(companion::testing::replyEnvelope(R"({"ok":true,"data":{"found":true}})"));
  EXPECT_EQ(model->roonDiscovery(), RoonDiscoveryState::unavailable);

  helper.becomeReady();
  model->findRoonServer();
  ASSERT_EQ(requests, 2);
  model->shutdown();
  EXPECT_EQ(helper.shutdowns, 1);
  // A reply after shutdown is as void as one from before the helper was lost: the state stays
  // unavailable although the reply says found.
  pending(companion::testing::replyEnvelope(R"({"ok":true,"data":{"found":true}})"));
  EXPECT_EQ(model->roonDiscovery(), RoonDiscoveryState::unavailable);
}

TEST_F(ModelTest, OneAutomaticDiscoveryPerModel) {
  struct Row {
    const char* name;
    bool roon;
    QString host;
    int discoveries;
  };
  // An automatic search runs only when Roon is on and the host is empty or holds nothing but white
  // space. A host that was typed is not searched for again.
  const Row rows[] = {
      {"Roon on, no host", true, "", 1},
      {"Roon on, blank host", true, " \n", 1},
      {"Roon on, host set", true, "192.0.2.1:9330", 0},
      {"Roon off", false, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    helper = FakeHelper();
    prefs.booleans[QStringLiteral("roonEnabled")] = row.roon;
    prefs.texts[QStringLiteral("roonHost")] = row.host;
    make();
    helper.becomeReady();
    EXPECT_EQ(helper.count(QStringLiteral("discoverRoon")), row.discoveries);
    EXPECT_EQ(helper.types().back(), QStringLiteral("configure")) << "connect follows in every case";
    helper.becomeUnavailable();
    helper.becomeReady();  // the connector was restarted
    // The second ready sends a new configure but no second search: the automatic search belongs to
    // the model's lifetime, not to the connector's. The lost helper also ended the first,
    // unanswered transaction, which is why the second configure can go out.
    EXPECT_EQ(helper.count(QStringLiteral("discoverRoon")), row.discoveries);
    EXPECT_EQ(helper.count(QStringLiteral("configure")), 2);
  }
}

TEST_F(ModelTest, UnavailableEndsTheTransactionAndClearsBusy) {
  make();
  helper.becomeReady();
  ASSERT_TRUE(model->busy());
  companion::testing::SentRequest configure = helper.take(QStringLiteral("configure"));
  helper.becomeUnavailable();
  EXPECT_FALSE(model->busy());
  // The reply belongs to a transaction that ended with the helper. Taking it as a success would
  // send a start to a connector that is not there.
  configure.completion(companion::testing::replyEnvelope(R"({"ok":true})"));
  EXPECT_EQ(helper.count(QStringLiteral("start")), 0);
}

TEST_F(ModelTest, NativeCommandsReachTheControllerOnlyForTheCurrentRun) {
  struct Row {
    const char* name;
    const char* payload;
    bool appleMusic = true;
    bool stopFirst = false;
    bool helperReady = true;
    bool toController;
  };
  // Both generations must match: the second row has the right run and only an old native
  // generation, and is refused. The refused rows otherwise fail one condition at a time: source
  // off, engine stopped, helper not ready. Each still gets an answer, so the sender is not left
  // waiting.
  const Row rows[] = {
      {"current run", R"({"generation":"RUN-1","nativeGeneration":"NATIVE-A","action":"getFavorite"})", true, false,
       true, true},
      {"another run", R"({"generation":"RUN-1","nativeGeneration":"NATIVE-OLD"})", true, false, true, false},
      {"generation not text", R"({"generation":{"x":[1]},"nativeGeneration":42})", true, false, true, false},
      {"no generations", R"({"action":"getFavorite"})", true, false, true, false},
      {"Music source off", R"({"generation":"RUN-1","nativeGeneration":"NATIVE-A"})", false, false, true, false},
      {"not publishing", R"({"generation":"RUN-1","nativeGeneration":"NATIVE-A"})", true, true, true, false},
      {"helper not ready", R"({"generation":"RUN-1","nativeGeneration":"NATIVE-A"})", true, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    helper = FakeHelper();
    music = FakeMusic();
    publishing(row.appleMusic);
    if (row.stopFirst) model->stop();
    helper.isReady = row.helperReady;
    const JSONObject payload = obj(row.payload);
    // Called directly, with no events drained before the checks on refused rows: a refusal is
    // answered within this call.
    helper.onNativeCommand(Envelope(QStringLiteral("cmd-7"), QStringLiteral("nativeCommand"), payload));
    if (row.toController) {
      ASSERT_EQ(music.commands.size(), 1u);
      EXPECT_EQ(music.commands[0].first.id, QStringLiteral("cmd-7"));
      EXPECT_TRUE(helper.replies.empty());
      // The controller answers from its own thread; the answer goes out on the main thread.
      Envelope result(QStringLiteral("cmd-7"), QStringLiteral("nativeResult"), obj(R"({"ok":true})"));
      std::thread([&] { music.commands[0].second(result); }).join();
      EXPECT_TRUE(helper.replies.empty());
      drainEvents();
      ASSERT_EQ(helper.replies.size(), 1u);
      EXPECT_EQ(helper.replies[0], result);
      continue;
    }
    EXPECT_TRUE(music.commands.empty());
    ASSERT_EQ(helper.replies.size(), 1u);
    const Envelope& reply = helper.replies[0];
    EXPECT_EQ(reply.v, 1);
    EXPECT_EQ(reply.id, QStringLiteral("cmd-7"));
    EXPECT_EQ(reply.type, QStringLiteral("nativeResult"));
    // A refusal gives back the two generations exactly as they came, even as an object or the
    // number 42, so the sender can match it to its command. A key that was not sent is left out,
    // not filled with an empty value.
    JSONObject expected = obj(R"({"ok":false,"code":"native_bridge_unavailable"})");
    for (const char* key : {"generation", "nativeGeneration"}) {
      auto it = payload.find(QString::fromUtf8(key));
      if (it != payload.end()) expected.insert(it.key(), it.value());
    }
    EXPECT_EQ(reply.payload, expected);
  }
}

// The helper is not ready here, so the Music switch sends no configure and does not make the model
// busy, which would make it ignore the next switch.
TEST_F(ModelTest, MusicPermissionIsAskedOnceAtATime) {
  make();
  model->setAppleMusicEnabled(true);
  ASSERT_EQ(music.authorizations.size(), 1u);
  EXPECT_EQ(prefs.booleans.at(QStringLiteral("appleMusicEnabled")), true);
  // The request from the first switch is still open, so neither a repeated switch nor allowMusic()
  // may ask a second time.
  model->setAppleMusicEnabled(true);
  model->allowMusic();
  EXPECT_EQ(music.authorizations.size(), 1u);
  // An answer without a code means granted; a code such as automation_denied means refused. It may
  // come from another thread and takes effect once events are drained.
  std::thread([&] { music.authorizations[0](std::nullopt); }).join();
  drainEvents();
  // Empty where the OS asks no permission: nothing is said about it.
  const QString granted = platform::text(Text::musicPermissionGranted);
  const QString refused = platform::text(Text::musicAccessNotice);
  EXPECT_EQ(model->notice(), granted);

  model->allowMusic();
  ASSERT_EQ(music.authorizations.size(), 2u);
  music.authorizations[1](QStringLiteral("automation_denied"));
  drainEvents();
  EXPECT_EQ(model->notice(), refused);

  // Switching the source off forgets an outstanding request; its answer changes nothing.
  model->allowMusic();
  ASSERT_EQ(music.authorizations.size(), 3u);
  model->setAppleMusicEnabled(false);
  EXPECT_EQ(model->musicState(), platform::text(Text::playerSharingOff));
  music.authorizations[2](std::nullopt);
  drainEvents();
  // The late answer was a grant, yet the earlier refusal stays on show, because switching off had
  // made that request void.
  EXPECT_EQ(model->notice(), refused);
  model->setAppleMusicEnabled(true);
  // Switching on asks again at once: the forgotten request no longer counts as open.
  EXPECT_EQ(music.authorizations.size(), 4u);
  EXPECT_EQ(model->musicState(), kWaiting);
}

// A switch is stored whether or not the helper is ready. Without a helper nothing is sent, because
// the configure sent once it becomes ready carries the current values.
TEST_F(ModelTest, SourceSwitchesReconfigureOnlyAReadyHelper) {
  make();
  model->setRoonEnabled(true);
  EXPECT_TRUE(helper.sent.empty());
  EXPECT_TRUE(prefs.booleans.at(QStringLiteral("roonEnabled")));
  helper.isReady = true;
  model->setRoonEnabled(false);
  ASSERT_EQ(helper.count(QStringLiteral("configure")), 1);
  EXPECT_EQ(helper.sent.back().payload.value(QStringLiteral("roonEnabled")), JSONValue(false));
}

TEST_F(ModelTest, DiagnosticsGoToTheClipboardWithTheVersions) {
  make();
  model->copyMusicDiagnostics();
  ASSERT_EQ(music.diagnosticRequests.size(), 1u);
  std::thread([&] { music.diagnosticRequests[0](QStringLiteral("{\n  \"schemaVersion\" : 1\n}")); }).join();
  drainEvents();
  EXPECT_EQ(clipboard.clears, 1);
  // The first line is made from the build information given to the model; the controller's report
  // follows unchanged after a line break.
  EXPECT_EQ(clipboard.text, QStringLiteral("KestrelBox Companion 1.2 (34) · TestOS 9\n{\n  \"schemaVersion\" : 1\n}"));
  EXPECT_EQ(model->notice(), platform::text(Text::diagnosticsCopied));
}

TEST_F(ModelTest, ShutdownStopsMusicAndTheHelper) {
  publishing();
  ASSERT_TRUE(music.current);
  model->shutdown();
  EXPECT_EQ(music.current, std::nullopt);
  EXPECT_EQ(helper.shutdowns, 1);
  EXPECT_EQ(model->roonDiscovery(), RoonDiscoveryState::unavailable);
}

// Holds on to a reply completion and the snapshot handler, then destroys the model. Connector and
// controller may still call both from their own side, so each has to notice that the model is gone
// instead of reaching into it.
TEST_F(ModelTest, RepliesAndCallbacksAfterTheModelIsGoneDoNothing) {
  publishing();
  model->connect();
  companion::testing::SentRequest configure = helper.take(QStringLiteral("configure"));
  auto snapshots = music.handler;
  model.reset();
  configure.completion(companion::testing::replyEnvelope(R"({"ok":true})"));
  snapshots(obj(R"({"generation":"RUN-1","state":"playing"})"), "mpv");
  drainEvents();
  helper.becomeReady();
  helper.onNativeCommand(Envelope(QStringLiteral("c"), QStringLiteral("nativeCommand"), obj("{}")));
  // The one start comes from publishing(), since the count includes requests already answered. A
  // second would mean that the late configure reply was still acted on.
  EXPECT_EQ(helper.count(QStringLiteral("start")), 1);
  EXPECT_EQ(helper.count(QStringLiteral("nativeSnapshot")), 0);
  EXPECT_TRUE(helper.replies.empty());
}

}  // namespace
}  // namespace kb::model
