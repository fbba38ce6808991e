/*
 * Drives NativeMusicController through a scripted music access and checks what it publishes and
 * answers. In the fixture tests the clock and the timers move only by hand: startRun() opens a
 * run, tick() fires one poll and waits for it, and send() queues a command whose answer result()
 * collects. A gate holds access calls open, so a test can stop a run, fill the queue or change the
 * track while work is in flight. Separate tests cover the controller's own timer, an access that
 * never blocks and is therefore served by the owner's event loop, and the static helpers for error
 * codes, diagnostic reports and artwork keys.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "fakes/scripted_music_access.h"
#include "fakes/wait_for.h"
#include "music/music_error.h"
#include "music/native_error.h"
#include "music/native_music_controller.h"

namespace kb::music {

using protocol::Envelope;
using protocol::JSONObject;
using protocol::JSONValue;

namespace {

using kb::companion::testing::waitFor;
using kb::testing::Gate;
using kb::testing::Inbox;
using kb::testing::ManualClock;
using kb::testing::ManualTimers;
using kb::testing::ScriptedMusicAccess;

// The reference decides whether the favorite is writable: with an empty trackRef, favoriteWritable
// is false. Passing nullopt for favorited gives a JSON null, that is, a state not known. Artist
// and album are fixed, so two snapshots with the same name share one artwork key, and changing the
// name is enough to change tracks.
JSONObject playing(const QString& name, const QString& trackRef = {}, std::optional<bool> favorited = false) {
  return JSONObject{{"provider", "applemusic"},
                    {"state", "playing"},
                    {"updatedAt", 1.0},
                    {"positionMs", 1000},
                    {"durationMs", 200000},
                    {"track", JSONObject{{"trackRef", trackRef},
                                         {"name", name},
                                         {"artist", "Artist"},
                                         {"album", "Album"},
                                         {"favorited", favorited ? JSONValue(*favorited) : JSONValue(nullptr)},
                                         {"favoriteWritable", !trackRef.isEmpty()}}}};
}

// The snapshot comes in by value, so the caller's copy stays as it was. The track has to be taken
// out, changed and put back, because the changed object is itself a copy. Needs a snapshot whose
// track is an object, as playing() makes them; a null track would dereference an empty optional.
JSONObject withArtwork(JSONObject snapshot, const QString& base64) {
  auto track = *snapshot.value("track").object();
  track.insert("artworkBase64", base64);
  snapshot.insert("track", track);
  return snapshot;
}

// Gives nullopt when the track is null or missing and when the artwork is absent or not a text, so
// a test can ask any snapshot, offline ones included.
std::optional<QString> artworkOf(const JSONObject& snapshot) {
  return snapshot.value("track").object().value_or(JSONObject{}).value("artworkBase64").string();
}

// Shared setup for tests that poll by hand. Callbacks and scripted calls may run on the
// controller's queues, so they hand their findings over through inboxes, and the test thread waits
// on those rather than reading plain variables.
class ControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedMusicAccess> access = std::make_shared<ScriptedMusicAccess>();
  ManualClock clock;
  ManualTimers timers;
  Inbox<JSONObject> published;
  Inbox<QString> players;
  Inbox<Envelope> results;
  // Holds a scripted access call inside the access until the test releases it; each release lets a
  // given number of calls through.
  Gate gate;
  // The run opened by the latest startRun(). payload() copies it, so a payload built before a
  // restart belongs to the old run.
  QString generation;
  // Last, so it is gone (queues drained and joined) before anything it calls.
  std::unique_ptr<NativeMusicController> controller =
      std::make_unique<NativeMusicController>(access, clock.now(), timers.factory());

  // A test that ends early, for example on a failed ASSERT, can leave an access call held at the
  // gate. Destroying the controller joins its queues and would then hang, so the gate is opened
  // wide first.
  void TearDown() override {
    gate.release(100);
    controller.reset();
  }

  // Snapshot and player name are pushed in the same callback, so the n-th entry of one inbox
  // belongs to the n-th entry of the other.
  void startRun() {
    generation = controller->start([this](const JSONObject& snapshot, const QString& player) {
      published.push(snapshot);
      players.push(player);
    });
  }
  // Runs one polling tick to its end (publication included).
  void tick() {
    // A false from fire() means no timer is running, for instance after stop(). The ASSERT leaves
    // only this helper: the test goes on, marked as failed.
    ASSERT_TRUE(timers.fire());
    sync();
  }
  // Waits until everything queued on the music queue so far has run.
  void sync() {
    // The diagnostics request serves as a marker: it needs no run, and its answer comes after the
    // work queued before it. Artwork is fetched on a queue of its own, so a fetch may still be
    // running when this returns.
    Inbox<QString> done;
    controller->diagnostics([&](const QString& report) { done.push(report); });
    ASSERT_EQ(done.waitFor(1).size(), 1u);
  }
  // Builds a command that is valid by default and expires 10 s after the manual clock's present
  // time. Passing nullopt for trackRef or desired leaves the key out altogether, which is a
  // different case from sending a value of the wrong type.
  JSONObject payload(const QString& action, const std::optional<JSONValue>& trackRef = JSONValue("REF"),
                     const std::optional<JSONValue>& desired = std::nullopt, double expiresIn = 10000) {
    JSONObject p{{"generation", generation},
                 {"nativeGeneration", "NATIVE"},
                 {"action", action},
                 {"expiresAt", double(clock.ms) + expiresIn}};
    if (trackRef) p.insert("trackRef", *trackRef);
    if (desired) p.insert("desiredState", *desired);
    return p;
  }
  // Answers land in one shared inbox in the order they are given, whatever their ids, so result(n)
  // counts answers and not commands sent.
  void send(const JSONObject& payload, const QString& type = "nativeCommand", const QString& id = "C1") {
    controller->command(Envelope(id, type, payload), [this](const Envelope& result) { results.push(result); });
  }
  // The result of the n-th command answered (1-based), waiting for it.
  Envelope result(size_t n = 1) {
    // If the wait runs out, an empty envelope is returned instead of indexing past the end;
    // codeOf() then reads "(none)" and the caller's own checks fail with a readable value.
    auto all = results.waitFor(n);
    EXPECT_GE(all.size(), n);
    return all.size() >= n ? all[n - 1] : Envelope();
  }
  // A successful answer has no code and reads "(none)", so an unexpected success shows up as a
  // plain mismatch.
  static QString codeOf(const Envelope& result) { return result.payload.value("code").string().value_or("(none)"); }
};

// The player's name reaches the handler beside the snapshot, once per publication.
TEST_F(ControllerTest, EachReadingCarriesTheNameOfItsPlayer) {
  startRun();
  access->onSnapshot = [] { return playing("Song"); };
  access->onPlayerName = [] { return QString("Player A"); };
  tick();
  // A failed reading names no player, even if the access would.
  access->onSnapshot = []() -> JSONObject { throw std::runtime_error("gone"); };
  // onPlayerName still returns "Player A" here, so the empty name below can only come from the
  // failed reading.
  tick();
  const auto names = players.waitFor(2);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].toStdString(), "Player A");
  EXPECT_EQ(names[1].toStdString(), "");
  // A failed reading is published as well, as an offline snapshot; it is not skipped.
  EXPECT_EQ(published.all().at(1).value("state"), JSONValue("offline"));
}

// These refusals are decided inside command() itself, before anything is queued, and the callback
// has run by the time the call returns.
TEST_F(ControllerTest, EarlyRepliesOnTheCallersThreadWithoutTouchingTheMusicApp) {
  startRun();
  struct Case {
    const char* name;
    std::function<void(JSONObject&)> change;
    QString type;
    QString code;
  };
  // Each case spoils one thing in an otherwise valid command. The deadline must lie after the
  // present and at most 30000 ms ahead: 30001 is refused, and so is a deadline equal to the clock.
  // An infinite deadline is a malformed command, not an expired one.
  const Case cases[] = {
      {"wrong envelope type", [](JSONObject&) {}, "status", "invalid_native_command"},
      {"no generation", [](JSONObject& p) { p.remove("generation"); }, "nativeCommand", "invalid_native_command"},
      {"generation not a text", [](JSONObject& p) { p.insert("generation", 7); }, "nativeCommand",
       "invalid_native_command"},
      {"no expiresAt", [](JSONObject& p) { p.remove("expiresAt"); }, "nativeCommand", "invalid_native_command"},
      {"expiresAt a text", [](JSONObject& p) { p.insert("expiresAt", "soon"); }, "nativeCommand",
       "invalid_native_command"},
      {"expiresAt not finite", [](JSONObject& p) { p.insert("expiresAt", std::numeric_limits<double>::infinity()); },
       "nativeCommand", "invalid_native_command"},
      {"another run", [](JSONObject& p) { p.insert("generation", "OTHER"); }, "nativeCommand", "native_run_changed"},
      {"30001 ms ahead", [this](JSONObject& p) { p.insert("expiresAt", double(clock.ms + 30001)); }, "nativeCommand",
       "native_command_expired"},
      {"expires now", [this](JSONObject& p) { p.insert("expiresAt", double(clock.ms)); }, "nativeCommand",
       "native_command_expired"},
      {"already past", [this](JSONObject& p) { p.insert("expiresAt", double(clock.ms - 1)); }, "nativeCommand",
       "native_command_expired"},
  };
  for (const auto& c : cases) {
    JSONObject p = payload("getFavorite");
    c.change(p);
    // Filled by the callback through a reference, without any wait, so a reply that came later
    // from a queue would fail the ASSERT below.
    std::optional<Envelope> reply;
    controller->command(Envelope("ID", c.type, p), [&](const Envelope& r) { reply = r; });
    ASSERT_TRUE(reply) << c.name << ": not answered at once";
    EXPECT_EQ(reply->type, "nativeResult") << c.name;
    EXPECT_EQ(reply->id, "ID") << c.name;
    EXPECT_EQ(reply->payload.value("ok"), JSONValue(false)) << c.name;
    EXPECT_EQ(codeOf(*reply), c.code) << c.name;
    EXPECT_EQ(reply->payload.value("nativeGeneration"), JSONValue("NATIVE")) << c.name;
    // The generation is echoed just as it was sent: the case with the number 7 gets 7 back, and
    // the case without one gets none.
    EXPECT_EQ(reply->payload.value("generation"), p.value("generation")) << c.name;
  }
  // No refused command reached the access, so a bad or late command costs the music app nothing.
  EXPECT_EQ(access->favorites, 0);
}

TEST_F(ControllerTest, CommandWindowOfExactly30000MsIsAccepted) {
  startRun();
  access->onFavorite = [](const QString&) { return true; };
  // The upper edge of the window, one millisecond inside the refused 30001. The manual clock
  // stands still, so the command is still in time when the queue gets to it.
  send(payload("getFavorite", JSONValue("REF"), std::nullopt, 30000));
  const Envelope r = result();
  EXPECT_EQ(r.payload.value("ok"), JSONValue(true));
  EXPECT_EQ(r.payload.value("data"), JSONValue(JSONObject{{"favorited", true}}));
  EXPECT_EQ(access->favorites, 1);
}

// These commands have a valid run and deadline, so they pass the early checks; action, reference
// and desired state are judged later, on the queue, and the answer has to be waited for.
TEST_F(ControllerTest, CommandsAreValidatedOnTheQueue) {
  startRun();
  struct Case {
    const char* name;
    QString action;
    std::optional<JSONValue> trackRef;
    std::optional<JSONValue> desired;
    QString code;  // empty: success
  };
  // The limit on a reference is 128 bytes of UTF-8, not 128 characters: 43 characters of three
  // bytes make 129 and are refused, while 64 characters of two bytes make exactly 128 and pass.
  const QString ref128(128, 'r');
  const Case cases[] = {
      {"set without desiredState", "setFavorite", JSONValue("REF"), std::nullopt, "invalid_native_command"},
      {"desiredState not a bool", "setFavorite", JSONValue("REF"), JSONValue(1), "invalid_native_command"},
      {"trackRef of 129 bytes", "getFavorite", JSONValue(QString(129, 'r')), std::nullopt, "invalid_native_command"},
      {"trackRef of 43 three-byte characters", "getFavorite", JSONValue(QString(43, QChar(0x20AC))), std::nullopt,
       "invalid_native_command"},
      {"trackRef of 128 bytes", "getFavorite", JSONValue(ref128), std::nullopt, ""},
      {"trackRef of 64 two-byte characters", "getFavorite", JSONValue(QString(64, QChar(0xE9))), std::nullopt, ""},
      {"empty trackRef", "getFavorite", JSONValue(""), std::nullopt, "invalid_native_command"},
      {"trackRef not a text", "getFavorite", JSONValue(5), std::nullopt, "invalid_native_command"},
      {"no trackRef", "getFavorite", std::nullopt, std::nullopt, "invalid_native_command"},
      {"unknown action", "toggleFavorite", JSONValue("REF"), JSONValue(true), "invalid_native_command"},
      {"set", "setFavorite", JSONValue("REF"), JSONValue(true), ""},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    send(payload(c.action, c.trackRef, c.desired));
    // Waiting for each answer before sending the next keeps the pending count at one, so the limit
    // on waiting commands never interferes.
    const Envelope r = result(++n);
    if (c.code.isEmpty()) {
      EXPECT_EQ(r.payload.value("ok"), JSONValue(true)) << c.name << " " << codeOf(r).toStdString();
    } else {
      EXPECT_EQ(codeOf(r), c.code) << c.name;
    }
  }
  // Only the accepted cases reached the access: two reads, with the references of exactly 128
  // bytes, and one write.
  EXPECT_EQ(access->favorites + access->writes, 3);
}

// Eight commands may be pending, and the one being worked on counts: here one is held inside the
// access and seven wait behind it.
TEST_F(ControllerTest, NinthPendingCommandIsBusyUntilOneIsAnswered) {
  startRun();
  access->onFavorite = [this](const QString&) {
    gate.pass();
    return true;
  };
  for (int i = 0; i < 8; ++i) send(payload("getFavorite"), "nativeCommand", QString::number(i));
  ASSERT_TRUE(gate.waitForWaiting(1));
  std::optional<Envelope> ninth;
  // The ninth gets its own callback because the refusal comes at once on this thread; it never
  // enters the shared inbox, which must still be empty.
  controller->command(Envelope("9", "nativeCommand", payload("getFavorite")), [&](const Envelope& r) { ninth = r; });
  ASSERT_TRUE(ninth);
  EXPECT_EQ(codeOf(*ninth), "native_busy");
  EXPECT_EQ(results.size(), 0u);

  // One permit finishes command "0" alone. Its place must be free by the time its answer arrives,
  // or command "10" would be refused as busy too.
  gate.release();
  EXPECT_EQ(result(1).id, "0");
  send(payload("getFavorite"), "nativeCommand", "10");
  // Eight permits for the seven commands still waiting and the one just added.
  gate.release(8);
  const auto all = results.waitFor(9);
  // Nine answers: "0" to "7" and "10". Commands are worked off in the order sent, so "10" comes
  // last.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.back().id, "10");
  for (const auto& r : all) EXPECT_EQ(r.payload.value("ok"), JSONValue(true)) << r.id.toStdString();
}

// stop() does not drop pending commands: each still gets its answer, but none may report success
// for a run that has ended.
TEST_F(ControllerTest, StopWhileACommandWaitsAnswersRunChanged) {
  startRun();
  access->onFavorite = [this](const QString&) {
    gate.pass();
    return true;
  };
  send(payload("getFavorite"), "nativeCommand", "running");
  // The first command has to be inside the access before stop() is called, otherwise both would be
  // merely waiting and the running case would go untested.
  ASSERT_TRUE(gate.waitForWaiting(1));
  send(payload("setFavorite", JSONValue("REF"), JSONValue(true)), "nativeCommand", "waiting");
  controller->stop();
  gate.release();
  const auto all = results.waitFor(2);
  ASSERT_EQ(all.size(), 2u);
  // The read itself returned true, yet the run had ended by then, so its result is withheld.
  EXPECT_EQ(codeOf(all[0]), "native_run_changed");
  EXPECT_EQ(codeOf(all[1]), "native_run_changed");
  EXPECT_EQ(all[1].id, "waiting");
  // The waiting write was never passed on: the run is checked again before the work starts, not
  // only when the command is accepted.
  EXPECT_EQ(access->writes, 0);
  EXPECT_FALSE(controller->isCurrent(generation));
}

// What happens inside the access decides the code. A read that ends too late is just expired, but
// a write that returns too late may have taken effect, so it is answered as uncertain. A write
// that throws is answered with the code of its error.
TEST_F(ControllerTest, ExpiryAndFailuresDuringTheWork) {
  startRun();
  struct Case {
    const char* name;
    QString action;
    std::function<void()> during;  // runs inside the access call
    QString code;
  };
  // Commands are given 10000 ms, so a step of 20000 ms during the call puts the deadline well in
  // the past. The last case calls start() from within an access call, so start() must not wait for
  // the music queue.
  const Case cases[] = {
      // The interface's default read asks the admission again once the read is done.
      {"read outlives the command", "getFavorite", [this] { clock.ms += 20000; }, "native_command_expired"},
      {"write outlives the command", "setFavorite", [this] { clock.ms += 20000; }, "native_write_uncertain"},
      {"coded failure passes", "getFavorite", [] { throw MusicError::failure(music::code::kMusicTimeout); },
       "music_timeout"},
      {"event status failure", "setFavorite", [] { throw MusicError::eventStatus(-1712); }, "music_unavailable"},
      {"unknown failure text", "getFavorite", [] { throw std::runtime_error("disk on fire"); }, "music_unavailable"},
      {"run replaced meanwhile", "getFavorite", [this] { controller->start({}); }, "native_run_changed"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    // A fresh run for each case, so that a case that replaces the run or moves the clock leaves
    // nothing behind for the next.
    startRun();
    access->onFavorite = [&](const QString&) {
      c.during();
      return true;
    };
    access->onSetFavorite = [&](const QString&, bool desired, const Admission&) {
      c.during();
      return desired;
    };
    // Reads are sent with a desiredState as well; it does not make them invalid.
    send(payload(c.action, JSONValue("REF"), JSONValue(true)));
    EXPECT_EQ(codeOf(result(++n)), c.code) << c.name;
  }
}

TEST_F(ControllerTest, AdmissionAnswersForTheRunAndTheDeadline) {
  startRun();
  std::vector<bool> answers;
  // The access can call the admission as often as it likes during a write, and each call looks at
  // the clock anew. With a window of 10000 ms it still holds after 9999 and fails at 10000, the
  // same edge as for a command that "expires now".
  access->onSetFavorite = [&](const QString&, bool desired, const Admission& admitted) {
    answers.push_back(admitted());
    clock.ms += 9999;
    answers.push_back(admitted());
    clock.ms += 1;
    answers.push_back(admitted());
    return desired;
  };
  send(payload("setFavorite", JSONValue("REF"), JSONValue(false)));
  EXPECT_EQ(codeOf(result()), "native_write_uncertain");
  // The vector is filled on the music queue and read here only after the answer has arrived, so
  // the two threads do not touch it at the same time.
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
}

// After a confirmed write the controller changes the flag in its latest snapshot and publishes it
// again without a new reading, so the new state shows before the next poll.
TEST_F(ControllerTest, ConfirmedWriteRepublishesTheLatestSnapshotAtOnce) {
  startRun();
  access->onSnapshot = [] { return playing("Song", "R1", false); };
  tick();
  ASSERT_EQ(published.size(), 1u);

  send(payload("setFavorite", JSONValue("R1"), JSONValue(true)));
  const Envelope r = result();
  EXPECT_EQ(r.payload.value("data"), JSONValue(JSONObject{{"favorited", true}}));
  // Published before the answer left.
  const auto all = published.all();
  // No wait is needed: the republication comes before the answer, which has already been received.
  ASSERT_EQ(all.size(), 2u);
  const auto track = *all[1].value("track").object();
  EXPECT_EQ(track.value("favorited"), JSONValue(true));
  // Checks the kind besides the value, so that the flag goes out as a JSON boolean.
  EXPECT_EQ(track.value("favorited").kind(), JSONValue::Kind::boolean);
  // The republished snapshot takes a sequence number of its own instead of reusing that of the
  // reading it came from.
  EXPECT_EQ(all[1].value("sequence"), JSONValue(2));
  EXPECT_EQ(all[1].value("generation"), JSONValue(generation));

  // A command for another track changes nothing that was published.
  send(payload("setFavorite", JSONValue("R2"), JSONValue(true)));
  // The write to "R2" succeeds, but the latest snapshot shows "R1", so there is nothing to correct
  // and nothing to publish.
  EXPECT_EQ(result(2).payload.value("ok"), JSONValue(true));
  EXPECT_EQ(published.size(), 2u);
}

// A reading is either a snapshot or a failure, and a failure may be thrown or returned as a text.
// Both ways must end in the same offline snapshot.
TEST_F(ControllerTest, PollingPublishesReadingsAndOfflineSnapshots) {
  startRun();
  ASSERT_EQ(timers.intervals.size(), 1u);
  EXPECT_EQ(timers.intervals[0], std::chrono::seconds(1));
  using Reading = MusicAccess::Reading;
  struct Case {
    const char* name;
    std::function<Reading()> read;
    QString code;  // empty: the reading is published as it came
  };
  // A text the controller does not know, here "secret track title", could contain private data. It
  // is replaced by music_unavailable, whether it was thrown or returned.
  const Case cases[] = {
      {"reading", [] { return playing("Song"); }, ""},
      {"not running", []() -> Reading { throw MusicError::failure(music::code::kMusicNotRunning); },
       "music_not_running"},
      {"permission", []() -> Reading { throw MusicError::failure(music::code::kAutomationDenied); },
       "automation_denied"},
      {"event status", []() -> Reading { throw MusicError::eventStatus(-600); }, "music_unavailable"},
      {"other text", []() -> Reading { throw MusicError::failure("secret track title"); }, "music_unavailable"},
      {"not running, told", [] { return Reading(QStringLiteral("music_not_running")); }, "music_not_running"},
      {"other text, told", [] { return Reading(QStringLiteral("secret track title")); }, "music_unavailable"},
  };
  double sequence = 0;
  for (const auto& c : cases) {
    access->onReading = c.read;
    tick();
    const auto snapshot = published.all().back();
    // Offline snapshots use up sequence numbers like any other. The increment inside the macro is
    // fine, since EXPECT_EQ evaluates its arguments once.
    EXPECT_EQ(snapshot.value("sequence"), JSONValue(++sequence)) << c.name;
    EXPECT_EQ(snapshot.value("generation"), JSONValue(generation)) << c.name;
    if (c.code.isEmpty()) {
      EXPECT_EQ(snapshot.value("state"), JSONValue("playing")) << c.name;
      continue;
    }
    // Compares the whole object, so an extra key, such as the original error text, would fail too.
    // updatedAt is the controller's clock, as there is no reading to take it from.
    const JSONObject expected{{"provider", "applemusic"}, {"state", "offline"},       {"updatedAt", double(clock.ms)},
                              {"track", nullptr},         {"positionMs", 0},          {"durationMs", 0},
                              {"code", c.code},           {"generation", generation}, {"sequence", sequence}};
    EXPECT_EQ(snapshot, expected) << c.name;
  }
}

TEST_F(ControllerTest, RunsCarryTheirGenerationAndSequencesNeverRestart) {
  access->onSnapshot = [] { return playing("Song"); };
  startRun();
  const QString first = generation;
  // A generation is a UUID written in capitals; a receiver comparing it as text needs the same
  // spelling each time.
  EXPECT_TRUE(QUuid::fromString(first).isNull() == false);
  EXPECT_EQ(first, first.toUpper());
  tick();
  controller->stop();
  EXPECT_FALSE(controller->isCurrent(first));
  EXPECT_FALSE(timers.fire());

  startRun();
  EXPECT_NE(generation, first);
  EXPECT_TRUE(controller->isCurrent(generation));
  tick();
  const auto all = published.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].value("generation"), JSONValue(generation));
  // The sequence belongs to the controller and not to the run: the second run's first snapshot is
  // number 2, so numbers can be ordered across a restart.
  EXPECT_EQ(all[1].value("sequence"), JSONValue(2));
}

TEST_F(ControllerTest, ReadingFinishedAfterStopIsDropped) {
  startRun();
  // Stops the run from inside the reading, the latest moment at which the result can still become
  // stale. The snapshot is returned as usual and must be thrown away.
  access->onSnapshot = [this] {
    controller->stop();
    return playing("Song");
  };
  tick();
  EXPECT_EQ(access->snapshots, 1);
  EXPECT_EQ(published.size(), 0u);
}

// Uses the controller's own clock and timer, not the manual ones, to show that a run does not wait
// a full interval for its first reading. Further polls may follow, hence at least one snapshot and
// not exactly one.
TEST(ControllerTimer, FirstReadingFiresAtOnce) {
  auto access = std::make_shared<ScriptedMusicAccess>();
  access->onSnapshot = [] { return playing("Song"); };
  Inbox<JSONObject> published;
  NativeMusicController controller(access);
  const QString generation =
      controller.start([&](const JSONObject& snapshot, const QString&) { published.push(snapshot); });
  const auto first = published.waitFor(1);
  ASSERT_GE(first.size(), 1u);
  EXPECT_EQ(first[0].value("generation"), JSONValue(generation));
  controller.stop();
}

TEST(ControllerTimer, FirstReadingOfANonBlockingAccessComesAtOnceOnTheOwnersThread) {
  auto access = std::make_shared<ScriptedMusicAccess>();
  access->nonBlocking = true;
  // Neither this set nor the vector below has a lock: reading and publishing are both expected on
  // this thread, and waitFor() turns the event loop that carries them.
  std::set<std::thread::id> readers;
  access->onSnapshot = [&] {
    readers.insert(std::this_thread::get_id());
    return playing("Song");
  };
  std::vector<JSONObject> published;
  NativeMusicController controller(access);
  const QString generation =
      controller.start([&](const JSONObject& snapshot, const QString&) { published.push_back(snapshot); });
  ASSERT_TRUE(waitFor([&] { return !published.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(published[0].value("generation"), JSONValue(generation));
  EXPECT_EQ(readers, std::set<std::thread::id>{std::this_thread::get_id()});
  controller.stop();
}

// Linux keeps one directory per thread of the process under /proc/self/task, so counting them also
// finds threads started inside libraries.
int threadCount() {
  return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// With an access that never blocks, the owner's event loop is the music queue: the tick, the publication, the
// artwork's completion and the commands all run on this thread, and no music thread is started.
TEST(ControllerOnOwnerLoop, ReadsAndPublishesHereAndDropsStaleWork) {
  auto access = std::make_shared<ScriptedMusicAccess>();
  access->nonBlocking = true;
  ManualClock clock;
  ManualTimers timers;
  Gate preparing;
  access->onPrepare = [&] { preparing.pass(); };
  // The artwork fetch runs on another thread and writes to fetchers, so the sets filled by the
  // access are locked. The publications below need no lock, as the handler runs here.
  std::mutex mutex;
  std::set<std::thread::id> readers, fetchers;
  access->onSnapshot = [&] {
    std::lock_guard lock(mutex);
    readers.insert(std::this_thread::get_id());
    return playing("Song");
  };
  access->onArtwork = [&]() -> std::optional<JSONObject> {
    std::lock_guard lock(mutex);
    fetchers.insert(std::this_thread::get_id());
    return withArtwork(playing("Song"), "AAAA");
  };
  std::vector<JSONObject> published;
  std::set<std::thread::id> publishers;
  const auto handler = [&](const JSONObject& snapshot, const QString&) {
    published.push_back(snapshot);
    publishers.insert(std::this_thread::get_id());
  };
  const auto here = std::this_thread::get_id();
  const int threadsBefore = threadCount();
  auto controller = std::make_unique<NativeMusicController>(access, clock.now(), timers.factory());

  // The timer waits for prepare(), which runs off this thread; a run replaced meanwhile never gets one.
  const QString replaced = controller->start(handler);
  ASSERT_TRUE(preparing.waitForWaiting(1));
  const QString generation = controller->start(handler);
  // Nothing is expected to happen: the predicate is never true, so the event loop simply turns for
  // 50 ms and gives a timer started too early the chance to show itself.
  waitFor([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(timers.fire()) << "a timer before prepare() returned";
  // One permit for the prepare() of each of the two runs, the replaced one included.
  preparing.release(2);
  ASSERT_TRUE(waitFor([&] { return timers.intervals.size() == 1; }, std::chrono::seconds(5)));
  // Another 50 ms of event loop, since the replaced run's prepare() may return after the timer of
  // the current run was made.
  waitFor([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(timers.intervals.size(), 1u) << "the replaced run started a timer";
  EXPECT_EQ(timers.intervals[0], std::chrono::seconds(1));

  // A reading, then its cover fetched on the artwork queue and published back here.
  ASSERT_TRUE(timers.fire());
  EXPECT_TRUE(published.empty()) << "the tick ran inside fire(), not on the event loop";
  // Two publications from a single tick: the reading itself, then the same track again once its
  // cover has arrived.
  ASSERT_TRUE(waitFor([&] { return published.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(published[0].value("generation"), JSONValue(generation));
  EXPECT_EQ(artworkOf(published[1]), QString("AAAA"));
  EXPECT_EQ(published[1].value("sequence"), JSONValue(2));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(readers, std::set<std::thread::id>{here});
    ASSERT_EQ(fetchers.size(), 1u);
    EXPECT_NE(*fetchers.begin(), here);
  }
  EXPECT_EQ(publishers, std::set<std::thread::id>{here});
  EXPECT_EQ(threadCount(), threadsBefore + 1) << "only the artwork queue has a thread";

  // Commands are answered from the event loop too, never inside command().
  access->onFavorite = [&](const QString&) { return true; };
  std::vector<Envelope> results;
  const auto send = [&](const QString& run, const QString& id) {
    controller->command(Envelope(id, "nativeCommand",
                                 JSONObject{{"generation", run},
                                            {"action", "getFavorite"},
                                            {"trackRef", "REF"},
                                            {"expiresAt", double(clock.ms) + 10000}}),
                        [&](const Envelope& result) { results.push_back(result); });
  };
  send(generation, "C1");
  // command() has only queued the work. A caller that sends from this thread is not called back
  // before command() returns.
  EXPECT_TRUE(results.empty());
  ASSERT_TRUE(waitFor([&] { return results.size() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(results[0].payload.value("ok"), JSONValue(true));

  // A tick already queued when the run stops reads nothing; the stopped timer fires no more.
  ASSERT_TRUE(timers.fire());
  send(generation, "C2");
  controller->stop();
  EXPECT_FALSE(timers.fire());
  waitFor([&] { return results.size() == 2; }, std::chrono::seconds(5));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].payload.value("code"), JSONValue("native_run_changed"));
  // Still the single reading from before: the queued tick found its run over and did not touch the
  // access. The queued command is answered all the same.
  EXPECT_EQ(access->snapshots, 1);
  EXPECT_EQ(published.size(), 2u);

  // A new run continues the sequence; what is still queued when the controller goes is answered.
  const QString restarted = controller->start(handler);
  // Each start() calls prepare() again, so the new run needs a permit of its own before its timer
  // can start.
  preparing.release();
  ASSERT_TRUE(waitFor([&] { return timers.intervals.size() == 2; }, std::chrono::seconds(5)));
  ASSERT_TRUE(timers.fire());
  ASSERT_TRUE(waitFor([&] { return published.size() == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(published[2].value("generation"), JSONValue(restarted));
  EXPECT_EQ(published[2].value("sequence"), JSONValue(3));
  send(restarted, "C3");
  // The destructor answers what is still queued before it returns, so the result is checked
  // without turning the event loop again.
  controller.reset();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].id, "C3");
  EXPECT_EQ(results[2].payload.value("code"), JSONValue("native_run_changed"));
  EXPECT_NE(replaced, generation);
}

TEST_F(ControllerTest, ArtworkIsFetchedOnceAndServedFromTheCache) {
  startRun();
  access->onSnapshot = [] { return playing("Song"); };
  // Holds the fetch on the artwork queue. The music queue stays free meanwhile, so the ticks below
  // complete and publish without a cover.
  access->onArtwork = [this]() -> std::optional<JSONObject> {
    gate.pass();
    return withArtwork(playing("Song"), "QUJD");
  };
  tick();
  ASSERT_TRUE(gate.waitForWaiting(1));
  tick();
  tick();  // still in flight: no second fetch
  gate.release();
  // Three ticks make three snapshots without a cover; the fourth is published when the fetch
  // completes, with no tick of its own.
  const auto withCover = published.waitFor(4);
  ASSERT_EQ(withCover.size(), 4u);
  EXPECT_EQ(artworkOf(withCover[3]), "QUJD");
  EXPECT_FALSE(artworkOf(withCover[2]));

  tick();
  // The cover is now part of the tick's own publication, taken from the cache under the track's
  // key, and the count of fetches stays at one.
  EXPECT_EQ(artworkOf(published.all().back()), "QUJD");
  EXPECT_EQ(access->artworks, 1);
}

TEST_F(ControllerTest, ArtworkOfATrackNoLongerPlayingIsNeitherPublishedNorCached) {
  startRun();
  std::atomic<int> calls{0};
  // Read by the scripted snapshot on the music queue and changed here only between ticks. tick()
  // waits for the reading to end, so no lock is needed.
  QString current = "Old";
  access->onSnapshot = [&] { return playing(current); };
  access->onArtwork = [&]() -> std::optional<JSONObject> {
    // Later fetches find nothing, so any cover that turned up in the snapshots could only be the
    // stale one.
    if (++calls > 1) return std::nullopt;
    gate.pass();
    return withArtwork(playing("Old"), "T0xE");
  };
  tick();
  ASSERT_TRUE(gate.waitForWaiting(1));
  // The cover of "Old" is still held at the gate while "New" becomes the latest snapshot, so it
  // arrives for a track that is no longer shown.
  current = "New";
  tick();
  gate.release();
  // A new fetch can only start once the stale one has completed.
  for (int i = 0; i < 10000 && calls < 2; ++i) tick();
  ASSERT_EQ(calls, 2);
  // Going back to "Old" tests the cache: had the late cover been stored, this tick would publish
  // it.
  current = "Old";
  tick();
  const auto all = published.all();
  EXPECT_EQ(all.back().value("track").object()->value("name"), JSONValue("Old"));
  for (const auto& snapshot : all) EXPECT_FALSE(artworkOf(snapshot));
}

// A fetched cover counts only if it comes as a text and with a track whose name, artist and album
// match the one asked for, since the player may have moved on between the reading and the fetch.
TEST_F(ControllerTest, ArtworkWhoseKeyDiffersOrWithoutTextIsDropped) {
  startRun();
  struct Case {
    const char* name;
    std::optional<JSONObject> result;
  };
  const Case cases[] = {
      {"none", std::nullopt},
      {"empty object", JSONObject{}},
      {"another album",
       [] {
         auto s = withArtwork(playing("Song"), "QUJD");
         auto t = *s.value("track").object();
         t.insert("album", "Other");
         s.insert("track", t);
         return s;
       }()},
      {"artwork not a text",
       [] {
         auto s = playing("Song");
         auto t = *s.value("track").object();
         t.insert("artworkBase64", 12);
         s.insert("track", t);
         return s;
       }()},
  };
  access->onSnapshot = [] { return playing("Song"); };
  int fetches = 0;
  for (const auto& c : cases) {
    access->onArtwork = [&] { return c.result; };
    ++fetches;
    // A tick that comes while the previous fetch's completion is still on its way asks nothing: tick again.
    while (access->artworks < fetches) tick();
    sync();
    EXPECT_FALSE(artworkOf(published.all().back())) << c.name;
  }
  // Nothing was cached, so every tick asked again.
  EXPECT_EQ(access->artworks, fetches);
}

// "No artwork" is remembered together with the track and its source, so a player without covers is
// not asked every second. A fetch that failed, reported as nullopt, is not remembered.
TEST_F(ControllerTest, ArtworkFoundMissingIsAskedAgainOnlyWhenTheTrackOrItsSourceChanges) {
  startRun();
  // The scripted functions run on the controller's queues while the test changes these values, so
  // every access to them takes the lock.
  std::mutex mutex;
  QString track = "Song", source = "player\nfile:///cover.png";
  bool fails = false;
  access->onSnapshot = [&] {
    std::lock_guard lock(mutex);
    return playing(track);
  };
  access->onArtworkSource = [&]() -> std::optional<QString> {
    std::lock_guard lock(mutex);
    return source;
  };
  access->onArtwork = [&]() -> std::optional<JSONObject> {
    std::lock_guard lock(mutex);
    if (fails) return std::nullopt;
    // "No artwork" both ways an access may say it: an empty object, or the track without a cover.
    return track == "Other" ? playing(track) : JSONObject{};
  };
  const auto set = [&](QString* field, const QString& value) {
    std::lock_guard lock(mutex);
    *field = value;
  };
  // Ticks until the n-th fetch, then more: a fetch that found nothing is not repeated.
  const auto fetchedOnce = [&](int n, const char* step) {
    // A tick during a fetch starts no new one, so it may take several to reach the n-th. The bound
    // ends the loop if the fetch never comes, and the five further ticks would reveal a repeat.
    for (int i = 0; i < 10000 && access->artworks < n; ++i) tick();
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(access->artworks, n) << step;
  };
  fetchedOnce(1, "first ask");
  set(&source, "player\nfile:///other.png");
  fetchedOnce(2, "the source changed");
  set(&track, "Other");
  fetchedOnce(3, "the track changed, same source");
  set(&track, "Song");
  // "Song" with this same source was already found empty in the second step, yet it is asked
  // again: the answer does not outlast a change of track.
  fetchedOnce(4, "back to the first track");
  {
    // Both values change under one lock, so no fetch can see the new track while still answering
    // "no artwork" for it, which would be remembered.
    std::lock_guard lock(mutex);
    fails = true;
    track = "Third";
  }
  // A failed fetch is no answer: asked again.
  for (int i = 0; i < 10000 && access->artworks < 7; ++i) tick();
  // Four fetches from the steps above and three for "Third", each of which failed and was
  // therefore followed by another.
  EXPECT_EQ(access->artworks, 7);
  for (const auto& snapshot : published.all()) EXPECT_FALSE(artworkOf(snapshot));
}

// The cache holds 32 covers and has no order of age: when a 33rd key is to be stored, all entries
// are dropped first.
TEST_F(ControllerTest, ThirtyThirdArtworkKeyEmptiesTheCacheFirst) {
  startRun();
  // Atomic because the snapshot and the artwork are produced on different queues while the test
  // sets the number.
  std::atomic<int> track{0};
  access->onSnapshot = [&] { return playing(QString::number(track)); };
  access->onArtwork = [&]() -> std::optional<JSONObject> {
    return withArtwork(playing(QString::number(track)), "QUJD");
  };
  // Shows track n for one tick; true when its cover had to be fetched (it was not in the cache).
  const auto fetched = [&](int n) {
    track = n;
    // Index of the snapshot this tick will publish. With a cover in it, the cache served it;
    // without one, a second publication follows when the fetch is done.
    const size_t before = published.size();
    tick();
    // The tick's own publication; the completion of a fetch may already have followed it.
    const bool cached = artworkOf(published.all().at(before)).has_value();
    // Every fetch here succeeds and publishes again, so waiting for that leaves no fetch in flight.
    if (!cached) {
      EXPECT_EQ(published.waitFor(before + 2).size(), before + 2) << n;
    }
    return !cached;
  };
  for (int n = 1; n <= 32; ++n) ASSERT_TRUE(fetched(n)) << n;
  // The first and the last entry are both still there, so 32 entries fit without any being pushed
  // out.
  for (int n : {1, 32}) EXPECT_FALSE(fetched(n)) << n << " is cached";
  EXPECT_TRUE(fetched(33));
  EXPECT_FALSE(fetched(33));
  // Emptied before the 33rd entry went in: the first 32 are fetched again.
  EXPECT_TRUE(fetched(1));
  EXPECT_TRUE(fetched(32));
  // 32 fetches to fill the cache, one for track 33, and one each for tracks 1 and 32 after it was
  // emptied.
  EXPECT_EQ(access->artworks, 35);
}

// Asking for access works without a run. An access that returns normally means granted and is
// answered with nullopt; one that throws is answered with a code. A bare event status carries no
// code, so it becomes music_unavailable.
TEST_F(ControllerTest, AuthorizationAnswersNoneOrACode) {
  struct Case {
    std::function<void()> ask;
    std::optional<QString> code;
  };
  const Case cases[] = {
      {[] {}, std::nullopt},
      {[] { throw MusicError::failure(music::code::kAutomationRequired); }, QString("automation_required")},
      {[] { throw MusicError::eventStatus(-1743); }, QString("music_unavailable")},
  };
  for (const auto& c : cases) {
    access->onAuthorization = c.ask;
    Inbox<std::optional<QString>> answers;
    controller->requestAuthorization([&](const std::optional<QString>& code) { answers.push(code); });
    const auto all = answers.waitFor(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], c.code);
  }
}

TEST(SafeCode, OnlyKnownCodesLeaveTheController) {
  // Takes the error by value and of any type, since C++ can throw anything: the 42 below stands
  // for an exception that is not derived from std::exception.
  const auto codeOf = [](auto error) { return NativeMusicController::safeCode(std::make_exception_ptr(error)); };
  for (const char* known :
       {"music_not_running", "automation_required", "automation_denied", "music_timeout", "music_unavailable",
        "track_unavailable", "native_write_uncertain", "native_command_expired"}) {
    EXPECT_EQ(codeOf(MusicError::failure(known)), known);
  }
  EXPECT_EQ(codeOf(NativeError::invalidCommand), "invalid_native_command");
  // A code counts only where it is expected: native_busy is a valid answer of the controller, but
  // not one that a music failure may carry.
  EXPECT_EQ(codeOf(MusicError::failure("native_busy")), "music_unavailable");
  // The match is exact, capitals included.
  EXPECT_EQ(codeOf(MusicError::failure("Track_Unavailable")), "music_unavailable");
  EXPECT_EQ(codeOf(MusicError::eventStatus(-1728)), "music_unavailable");
  EXPECT_EQ(codeOf(std::runtime_error("/Users/someone/Music/secret.m4a")), "music_unavailable");
  EXPECT_EQ(codeOf(42), "music_unavailable");
}

// The report is built from a list of permitted keys, each with its expected type, so a key nobody
// thought of is left out by default.
TEST(DiagnosticReport, KeepsOnlyKeysWithoutTrackOrAccountData) {
  struct Case {
    const char* name;
    const char* diagnostics;
    const char* report;
  };
  // A key survives only with the right type: a status given as text and a flag given as 1 both
  // vanish. In the chain, -1 and 4.5 are dropped while 4294967295 is kept, and the text entry and
  // the entry with an unknown termination together leave a single {}. A chain of ten entries is
  // cut to eight.
  const Case cases[] = {
      {"empty", "{}", R"({"schemaVersion":1})"},
      {"identifying keys", R"({"name":"Song","persistentID":"0123456789ABCDEF","stage":"ready"})",
       R"({"schemaVersion":1,"stage":"ready"})"},
      {"unknown stage", R"({"stage":"Song by Artist"})", R"({"schemaVersion":1})"},
      {"types must match",
       R"({"automationStatus":"-1743","favoriteWritable":1,"favoriteReadable":true,"favoriteReadError":-1728})",
       R"({"favoriteReadError":-1728,"favoriteReadable":true,"schemaVersion":1})"},
      {"chain entries reduced",
       R"({"currentReferenceChain":[{"descriptorType":1869832224,"referenceClass":-1,"fieldCount":4.5,
           "classValid":true,"termination":"null","name":"x","identifierSize":4294967295},
           "text",{"termination":"secret"},{"formValid":false}]})",
       R"({"currentReferenceChain":[{"classValid":true,"descriptorType":1869832224,"identifierSize":4294967295,
           "termination":"null"},{},{"formValid":false}],"schemaVersion":1})"},
      {"chain of ten keeps eight", R"({"currentReferenceChain":[{},{},{},{},{},{},{},{},{},{}]})",
       R"({"currentReferenceChain":[{},{},{},{},{},{},{},{}],"schemaVersion":1})"},
  };
  for (const auto& c : cases) {
    const QString report =
        NativeMusicController::diagnosticReport(*JSONValue::fromJSON(QByteArray(c.diagnostics)).object());
    const auto parsed = QJsonDocument::fromJson(report.toUtf8());
    ASSERT_TRUE(parsed.isObject()) << c.name;
    // Compares parsed objects, so the order of keys and the spacing do not matter here; the
    // indentation is checked separately below.
    EXPECT_EQ(parsed.object(), QJsonDocument::fromJson(c.report).object()) << c.name << "\n" << report.toStdString();
    EXPECT_TRUE(report.contains("\n    \"schemaVersion\": 1")) << c.name << ": indented";
  }
}

TEST_F(ControllerTest, DiagnosticsFallBackToUnavailable) {
  // The failure has a known code, but the report does not carry it: it shrinks to the schema
  // version and the stage "unavailable", so the caller still gets a valid report. No run is needed
  // for it.
  access->onDiagnostics = []() -> JSONObject { throw MusicError::failure(music::code::kMusicNotRunning); };
  Inbox<QString> reports;
  controller->diagnostics([&](const QString& report) { reports.push(report); });
  const auto all = reports.waitFor(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(QJsonDocument::fromJson(all[0].toUtf8()).object(),
            QJsonDocument::fromJson(R"({"schemaVersion":1,"stage":"unavailable"})").object());
}

// The key is a JSON array, which keeps the fields apart: "A,B" with "C" cannot be confused with
// "A" and "B,C". A missing album counts as empty text, but without a track there is no key, and
// then nothing to look a cover up by.
TEST(ArtworkKey, TextOfNameArtistAndAlbum) {
  auto noAlbum = playing("Song");
  auto track = *noAlbum.value("track").object();
  track.remove("album");
  noAlbum.insert("track", track);
  EXPECT_EQ(NativeMusicController::artworkKey(playing("Song")), QString(R"(["Song","Artist","Album"])"));
  EXPECT_EQ(NativeMusicController::artworkKey(noAlbum), QString(R"(["Song","Artist",""])"));
  EXPECT_FALSE(NativeMusicController::artworkKey(JSONObject{{"track", nullptr}}));
  // The album is already gone from this track, and that alone was accepted above, so the missing
  // key is due to the artist not being a text.
  track.insert("artist", 3);
  EXPECT_FALSE(NativeMusicController::artworkKey(JSONObject{{"track", track}}));
}

}  // namespace
}  // namespace kb::music
