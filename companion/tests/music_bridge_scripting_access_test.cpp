// The scripting access and the controller over the simulated Music app.
#include <gtest/gtest.h>

#include "fakes/scripted_music_access.h"
#include "music/bridge/scripting_music_access.h"
#include "music/music_error.h"
#include "music/native_music_controller.h"
#include "music/source/default_music_access.h"
#include "music_simulation_fixture.h"

namespace kb::music::bridge {

using protocol::Envelope;
using protocol::JSONObject;
using protocol::JSONValue;
using source::kMusicSimulationVariable;
using source::makeMusicAccess;

namespace {

using companion::testing::libraryTrack;
using companion::testing::MusicSimulation;
using companion::testing::playing;
using companion::testing::TestTime;

// The extra keys, such as "running" or "permission", end up at the top level beside the two
// arrays. Since extra is taken by value the caller's object is not changed, and a "tracks" or
// "timeline" already in it is overwritten by the arguments.
QJsonObject script(const QJsonArray& tracks, const QJsonArray& timeline, QJsonObject extra = {}) {
  extra["tracks"] = tracks;
  extra["timeline"] = timeline;
  return extra;
}

QJsonObject favoriteTrack(std::int64_t id, bool favorite) {
  QJsonObject t = libraryTrack(id);
  t["favorite"] = favorite;
  return t;
}

// Turns the outcome of a call into one string, so that a test can compare it directly. An error
// outside kMusicErrorDomain gives "status" and its number, which matches none of the named codes.
// Exceptions other than MusicError are not caught here and fail the test by themselves.
std::string codeOf(const std::function<void()>& call) {
  try {
    call();
    return "succeeded";
  } catch (const MusicError& e) {
    return e.domain() == music::kMusicErrorDomain ? e.description() : "status " + std::to_string(e.code());
  }
}

class ScriptingAccessTest : public ::testing::Test {
 protected:
  // Has to be declared before sim, which is initialised from it: members are constructed in the
  // order of their declaration.
  TestTime time;
  MusicSimulation sim{time};
  // Builds a new access on each call, over the simulation's app and the same test clock. A test
  // that goes on using a trackRef keeps the object that handed it out.
  std::unique_ptr<ScriptingMusicAccess> access() {
    return std::make_unique<ScriptingMusicAccess>(sim.app(), time.timing());
  }
};

TEST_F(ScriptingAccessTest, BooleansStayBooleans) {
  // Both values are tried, because a conversion that turned booleans into numbers would publish 1
  // and 0. The check of the kind catches that whatever the equality of JSONValue allows.
  for (bool favorite : {true, false}) {
    sim.write(script({favoriteTrack(7, favorite)}, {playing(7)}));
    auto a = access();
    const JSONObject snapshot = a->snapshot();
    const JSONObject track = *snapshot.value("track").object();
    EXPECT_EQ(track.value("favorited").kind(), JSONValue::Kind::boolean);
    EXPECT_EQ(track.value("favorited"), JSONValue(favorite));
    EXPECT_EQ(track.value("favoriteWritable"), JSONValue(true));
    EXPECT_EQ(snapshot.value("updatedAt"), JSONValue(1'700'000'000'000.0 + 1'000'000));
    // The diagnostics describe the latest reading, so they are asked for after snapshot(). Before
    // a first reading the bridge has nothing but the stage "not_observed" to tell.
    const JSONObject diagnostics = a->favoriteDiagnostics();
    EXPECT_EQ(diagnostics.value("stage"), JSONValue("ready"));
    EXPECT_EQ(diagnostics.value("favoriteReadable"), JSONValue(true));
    EXPECT_EQ(diagnostics.value("automationStatus"), JSONValue(0));
    // Reads the state a second time by the captured reference, a separate path to the app from the
    // reading above.
    EXPECT_EQ(a->favorite(track.value("trackRef").string().value_or("")), favorite);
  }
}

// What the bridge publishes is what the connector takes: times within seven days, and no track whose name or
// artist is only invisible characters.
TEST_F(ScriptingAccessTest, PublishesOnlyWhatTheConnectorTakes) {
  // Seven days in milliseconds: 7 * 24 * 3600 * 1000.
  constexpr double kWeek = 604800000;
  // position and duration are what the app reports, in seconds. positionMs and durationMs are what
  // must be published, and track tells whether a track object is published at all.
  struct Case {
    const char* name;
    QString title, artist;
    double position, duration;
    bool track;
    double positionMs, durationMs;
  };
  // Times are cut to the range from 0 to a week: 604800.5 s would be 604800500 ms and becomes
  // 604800000, and -5 becomes 0. 1e308 * 1000 overflows a double to infinity and must still come
  // out as a week. Where the name or artist has nothing visible, the times are 0 too, although the
  // app reports 10 and 200 s. One visible character, the x between U+FEFF and a space, is enough
  // to keep the track.
  const Case cases[] = {
      {"plain", "Song", "Artist", 10, 200.5, true, 10000, 200500},
      {"overflowing_position", "Song", "Artist", 1e308, 1e300, true, kWeek, kWeek},
      {"past_a_week", "Song", "Artist", 604800.5, 700000, true, kWeek, kWeek},
      {"negative", "Song", "Artist", -5, -1, true, 0, 0},
      {"control_artist", "Song", QString(QChar(0x15)), 10, 200, false, 0, 0},
      {"spaces_name", QStringLiteral(" \u3000\u00a0 "), "Artist", 10, 200, false, 0, 0},
      {"feff_and_tab_name", QStringLiteral("\ufeff\t\u0085"), "Artist", 10, 200, false, 0, 0},
      {"one_visible_character", QStringLiteral("\ufeff x "), "Artist", 10, 200, true, 10000, 200000},
  };
  for (const Case& c : cases) {
    QJsonObject track = libraryTrack(7);
    track["name"] = c.title;
    track["artist"] = c.artist;
    track["duration"] = c.duration;
    sim.write(script({track}, {playing(7, c.position)}));
    const JSONObject snapshot = access()->snapshot();
    EXPECT_EQ(snapshot.value("track").kind() == JSONValue::Kind::object, c.track) << c.name;
    EXPECT_EQ(snapshot.value("positionMs"), JSONValue(c.positionMs)) << c.name;
    EXPECT_EQ(snapshot.value("durationMs"), JSONValue(c.durationMs)) << c.name;
    // Losing the track does not change the player state: the reading still says that something is
    // playing.
    EXPECT_EQ(snapshot.value("state"), JSONValue("playing")) << c.name;
  }
}

// An unpaired surrogate in a track's text is replaced, not a reason to lose the reading.
TEST(ScriptingAccessConversion, UnpairedSurrogatesBecomeReplacementCharacters) {
  // The x keeps the high and the low surrogate apart. Side by side they would form a valid pair
  // and there would be nothing to replace.
  const QString lone = QString(QChar(0xD800)) + "x" + QChar(0xDC00);
  // One character made of two UTF-16 units that belong together. It has to survive, so replacing
  // surrogates one by one without looking at the neighbour would fail here.
  const QString pair = QStringLiteral("\U0001F3B5");
  // The broken text stands as a value, as a key, inside an array and inside a nested object, so
  // the conversion has to descend into containers and treat keys like values.
  const JSONObject object = toJSONObject(QJsonObject{
      {"name", lone},
      {"album", pair},
      {lone, QJsonArray{lone, true, 1.5}},
      {"nested", QJsonObject{{"artist", QString(QChar(0xDBFF))}}},
  });
  const QString replaced = QStringLiteral("\ufffdx\ufffd");
  EXPECT_EQ(object.value("name"), JSONValue(replaced));
  EXPECT_EQ(object.value("album"), JSONValue(pair));
  EXPECT_EQ(object.value(replaced), JSONValue(protocol::JSONArray{replaced, true, 1.5}));
  EXPECT_EQ(object.value("nested"), JSONValue(JSONObject{{"artist", QStringLiteral("\ufffd")}}));
  // After the replacement the object can be written as JSON and read back without a difference.
  EXPECT_EQ(JSONValue::fromJSON(JSONValue(object).toJSON()), JSONValue(object));
}

TEST_F(ScriptingAccessTest, FailuresKeepTheirCodes) {
  sim.write(script({libraryTrack(7)}, {playing(7)}));
  auto a = access();
  const QString ref = a->snapshot().value("track").object()->value("trackRef").string().value_or("");
  EXPECT_EQ(codeOf([&] { a->favorite("no such reference"); }), "track_unavailable");
  EXPECT_EQ(codeOf([&] { a->favorite(ref, [] { return false; }); }), "native_command_expired");
  // An empty callback refuses a write, although favorite() can be called without one and the
  // settling gate lets a missing callback pass. A caller that wants to write must state that it is
  // still admitted.
  EXPECT_EQ(codeOf([&] { a->setFavorite(ref, true, {}); }), "native_command_expired");
  // The same access goes on under a new script, so the failure is met by an object that has worked
  // before.
  sim.write(script({libraryTrack(7)}, {playing(7)}, {{"running", false}}));
  EXPECT_EQ(codeOf([&] { a->snapshot(); }), "music_not_running");
  EXPECT_EQ(codeOf([&] { a->artworkSnapshot(); }), "music_not_running");
  EXPECT_EQ(a->favoriteDiagnostics().value("stage"), JSONValue("connection_failed"));
  // A reading does not ask for permission by itself; it reports automation_required. The answer in
  // "permissionWhenAsked" comes into play with requestAuthorization().
  sim.write(script({libraryTrack(7)}, {playing(7)}, {{"permission", "not_asked"}, {"permissionWhenAsked", "denied"}}));
  EXPECT_EQ(codeOf([&] { a->snapshot(); }), "automation_required");
  EXPECT_EQ(codeOf([&] { a->requestAuthorization(); }), "automation_denied");
}

TEST_F(ScriptingAccessTest, ArtworkComesFromItsOwnBridge) {
  QJsonObject withCover = libraryTrack(7);
  withCover["artwork"] = QJsonObject{{"width", 640}, {"height", 640}, {"color", "#204080"}};
  // The last argument of playing() is the second at which the entry begins: track 8, which has no
  // artwork, follows at 60.
  sim.write(script({withCover, libraryTrack(8)}, {playing(7), playing(8, 0, 60)}));
  auto a = access();
  const std::optional<JSONObject> artwork = a->artworkSnapshot();
  ASSERT_TRUE(artwork);
  const JSONObject track = *artwork->value("track").object();
  const QByteArray jpeg = QByteArray::fromBase64(track.value("artworkBase64").string().value_or("").toLatin1());
  // The 640 by 640 cover arrives scaled down to 256 by 256.
  EXPECT_EQ(QImage::fromData(jpeg, "JPEG").size(), QSize(256, 256));
  // The artwork reading neither captured nor wrote anything.
  EXPECT_EQ(track.value("trackRef"), JSONValue(""));
  EXPECT_FALSE(a->snapshot().value("track").object()->contains("artworkBase64"));
  time.now += 61;
  // At 61 s track 8 is current. No artwork is an empty object, not an empty optional, and the
  // comparison would fail for the latter.
  EXPECT_EQ(a->artworkSnapshot(), JSONObject{});
}

TEST(DefaultMusicAccess, SimulationVariableChoosesTheSimulatedApp) {
  TestTime time;
  MusicSimulation sim(time);
  sim.write(script({libraryTrack(7)}, {playing(7)}));
  QProcessEnvironment environment;
  // The variable is set in an environment object that is handed over, so the environment of the
  // test process is left alone.
  environment.insert(kMusicSimulationVariable, sim.path());
  std::unique_ptr<MusicAccess> access = makeMusicAccess(environment);
  ASSERT_NE(dynamic_cast<ScriptingMusicAccess*>(access.get()), nullptr);
  EXPECT_EQ(access->snapshot().value("track").object()->value("name"), JSONValue("Song 7"));
}

// The controller publishing and writing through the scripting access on the simulated app.
class ControllerOnSimulationTest : public ScriptingAccessTest {
 protected:
  testing::ManualClock clock;
  testing::ManualTimers timers;
  testing::Inbox<JSONObject> published;
  testing::Inbox<Envelope> results;
  QString generation;
  std::unique_ptr<NativeMusicController> controller;

  // Call it after the first script is written and before tick() or command(). The generation that
  // the controller returns goes into the payload of the commands.
  void start() {
    controller =
        std::make_unique<NativeMusicController>(std::shared_ptr<MusicAccess>(access()), clock.now(), timers.factory());
    generation = controller->start([this](const JSONObject& s, const QString&) { published.push(s); });
  }
  // The controller goes first, while the inboxes and timers that its callbacks use still exist.
  void TearDown() override { controller.reset(); }
  // The count is taken before the timer fires, and the wait is for one publication more, since it
  // may arrive after fire() has returned. If none comes, the result is an empty object.
  JSONObject tick() {
    const size_t before = published.size();
    EXPECT_TRUE(timers.fire());
    auto all = published.waitFor(before + 1);
    return all.size() > before ? all.back() : JSONObject{};
  }
  // Without a desired state the key is left out, as for getFavorite. The expiry is counted on
  // clock, not on the simulation's time, so the seconds that a write spends settling do not use up
  // the 20000 ms.
  Envelope command(const QString& action, const QString& trackRef, std::optional<bool> desired) {
    JSONObject p{{"generation", generation},
                 {"nativeGeneration", "N1"},
                 {"action", action},
                 {"trackRef", trackRef},
                 {"expiresAt", double(clock.ms + 20000)}};
    if (desired) p.insert("desiredState", *desired);
    const size_t before = results.size();
    controller->command(Envelope("C" + QString::number(before), "nativeCommand", p),
                        [this](const Envelope& r) { results.push(r); });
    auto all = results.waitFor(before + 1);
    return all.size() > before ? all.back() : Envelope();
  }
};

TEST_F(ControllerOnSimulationTest, ConfirmedWriteIsRepublishedAndReachesTheApp) {
  sim.write(script({favoriteTrack(7, false)}, {playing(7)}));
  start();
  const JSONObject first = tick();
  const QString ref = first.value("track").object()->value("trackRef").string().value_or("");
  ASSERT_FALSE(ref.isEmpty());

  const Envelope read = command("getFavorite", ref, std::nullopt);
  EXPECT_EQ(read.payload.value("data"), JSONValue(JSONObject{{"favorited", false}}));

  const double before = time.now;
  const Envelope written = command("setFavorite", ref, true);
  EXPECT_EQ(written.payload.value("ok"), JSONValue(true));
  EXPECT_EQ(written.payload.value("data"), JSONValue(JSONObject{{"favorited", true}}));
  EXPECT_GE(time.now - before, 5.0);
  // Each answered command republishes the latest reading with the state it found.
  const auto all = published.all();
  // One publication from the tick, one after getFavorite and one after setFavorite, so the last
  // carries sequence 3.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].value("track").object()->value("favorited"), JSONValue(false));
  EXPECT_EQ(all[2].value("track").object()->value("favorited"), JSONValue(true));
  EXPECT_EQ(all[2].value("sequence"), JSONValue(3));
  EXPECT_EQ(sim.favoritesFile()["tracks"].toObject()["7"].toObject()["favorite"], QJsonValue(true));
}

TEST_F(ControllerOnSimulationTest, FailedWritesAndReadingsCarryTheirCodes) {
  QJsonObject reverting = libraryTrack(7);
  // The app accepts the write and takes it back after 5 s. The state looks right at first, so one
  // early read back would wrongly confirm it.
  reverting["favoriteRevertAfter"] = 5.0;
  sim.write(script({reverting}, {playing(7)}));
  start();
  const QString ref = tick().value("track").object()->value("trackRef").string().value_or("");
  ASSERT_FALSE(ref.isEmpty());
  const Envelope written = command("setFavorite", ref, true);
  EXPECT_EQ(written.payload.value("ok"), JSONValue(false));
  EXPECT_EQ(written.payload.value("code"), JSONValue("native_write_uncertain"));
  EXPECT_EQ(sim.favoritesFile()["tracks"].toObject()["7"].toObject()["favorite"], QJsonValue(false));

  sim.write(script({reverting}, {playing(7)}, {{"failures", QJsonObject{{"playerState", "timeout"}}}}));
  // A failed reading is published as well, as an offline state with the code of the failure, so
  // tick() does get its publication.
  const JSONObject offline = tick();
  EXPECT_EQ(offline.value("state"), JSONValue("offline"));
  EXPECT_EQ(offline.value("code"), JSONValue("music_timeout"));
}

}  // namespace
}  // namespace kb::music::bridge
