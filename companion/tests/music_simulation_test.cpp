// The simulated Music app itself: its script, its timeline, and what it writes back.
#include <gtest/gtest.h>

#include "music/bridge/descriptor_shapes.h"
#include "music_simulation_fixture.h"

namespace kb::music::bridge {

using simulation::parseSimulationScript;
using simulation::SimTrack;

namespace {

using companion::testing::libraryTrack;
using companion::testing::MusicSimulation;
using companion::testing::playing;
using companion::testing::TestTime;

// Each case pairs one unusable script with a fragment of the message it must produce. Matching by
// fragment leaves the rest of the wording free, while fragments such as tracks[0] still pin where
// the error is reported.
TEST(SimulationScript, RejectsWhatItCannotUse) {
  struct Case {
    const char* name;
    QByteArray json;
    const char* says;
  };
  // Each script breaks one rule, so the expected message has one cause: the out-of-order timeline
  // declares track 1, for instance, so that only its times 5 and 1 are wrong. In the artwork cases
  // 4294967301 is 2^32 + 5 and would become a valid 5 if cut to 32 bits, and 4294967295 would
  // become -1. The -1e19 lies below the int64 minimum of about -9.22e18.
  const Case cases[] = {
      {"not_json", "{", "not JSON"},
      {"array", "[]", "must be a JSON object"},
      {"tracks_not_a_list", R"({"tracks":{"id":1}})", "\"tracks\" must be an array"},
      {"failures_not_an_object", R"({"failures":["events"]})", "\"failures\" must be an object"},
      {"track_without_id", R"({"tracks":[{"name":"x"}]})", "tracks[0]: \"id\""},
      {"id_used_twice", R"({"tracks":[{"id":1},{"id":1}]})", "used twice"},
      {"name_not_text", R"({"tracks":[{"id":1,"name":5}]})", "\"name\" must be a string"},
      {"unknown_reference", R"({"tracks":[{"id":1,"reference":"cloud"}]})", "\"reference\""},
      {"unknown_permission", R"({"permission":"maybe"})", "\"permission\""},
      {"unknown_failure", R"({"failures":{"everything":"timeout"}})", "unknown operation"},
      {"bad_failure", R"({"failures":{"events":"slow"}})", "\"failures\".\"events\""},
      {"timeline_unknown_track", R"({"timeline":[{"at":0,"track":3}]})", "no track has the id 3"},
      {"timeline_out_of_order", R"({"tracks":[{"id":1}],"timeline":[{"at":5,"track":1},{"at":1,"track":1}]})",
       "time order"},
      {"bad_state", R"({"timeline":[{"at":0,"state":"spinning"}]})", "\"state\""},
      {"missing_artwork_file", R"({"tracks":[{"id":1,"artwork":{"file":"nope.jpg"}}]})", "nope.jpg"},
      // Numbers are checked before they are converted: no wrap-around, nothing undefined.
      {"id_beyond_int64", R"({"tracks":[{"id":1e300}]})", "tracks[0]: \"id\" must be a whole number"},
      {"id_not_whole", R"({"tracks":[{"id":1.5}]})", "tracks[0]: \"id\" must be a whole number"},
      {"track_beyond_int64", R"({"timeline":[{"at":0,"track":-1e19}]})", "\"track\" must be a whole number"},
      {"width_wrapping_to_5", R"({"tracks":[{"id":1,"artwork":{"width":4294967301}}]})", "1 to 8000"},
      {"height_wrapping_negative", R"({"tracks":[{"id":1,"artwork":{"height":4294967295}}]})", "1 to 8000"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so a message left by one case cannot satisfy the next.
    QString error;
    EXPECT_FALSE(parseSimulationScript(c.json, "/nonexistent", &error)) << c.name;
    EXPECT_TRUE(error.contains(c.says)) << c.name << ": " << error.toStdString();
  }
  // An empty object is a valid script, because every key is optional. The defaults are a running
  // app, permission 0 and no tracks.
  QString error;
  const auto empty = parseSimulationScript("{}", "/", &error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->running);
  EXPECT_EQ(empty->permission, 0);
  EXPECT_TRUE(empty->tracks.empty());
}

// Tests write a script through sim, move time by hand and read the result through a bridge on the
// same clock.
class SimulatedAppTest : public ::testing::Test {
 protected:
  // Must stay above sim, which keeps a reference to it: members are constructed in the order they
  // are declared.
  TestTime time;
  MusicSimulation sim{time};
  // Turns a failed read into an object with only a "failed" key, so tests can compare failures as
  // JSON too. The call to readSnapshot is complete before the argument of value_or is evaluated,
  // so the description is already filled in.
  QJsonObject read(KBMusicBridge& bridge) {
    MusicFailure error;
    return bridge.readSnapshot(&error).value_or(QJsonObject{{"failed", error.description}});
  }
};

TEST_F(SimulatedAppTest, FollowsItsTimeline) {
  QJsonObject second = libraryTrack(8);
  // Shorter than the time the song is left playing, so that the timeline runs past its end.
  second["duration"] = 20.0;
  sim.write(QJsonObject{
      {"tracks", QJsonArray{libraryTrack(7), second}},
      {"timeline",
       QJsonArray{playing(7, 30), QJsonObject{{"at", 10}, {"state", "paused"}, {"track", 7}, {"position", 40}},
                  playing(8, 15, 20), QJsonObject{{"at", 40}, {"state", "stopped"}}}}});
  auto bridge = sim.bridge();
  struct Step {
    double at;
    const char* state;
    const char* name;  // empty: no track
    double positionMs;
  };
  // While playing, the position is the entry's own plus the time since the entry: at 4.5 it is 30
  // + 4.5 s, at 21 it is 15 + 1 s. At 30 the sum would be 25 s, but the position stops at the
  // song's duration of 20 s. A paused position stays at 40 s.
  const Step steps[] = {{0, "playing", "Song 7", 30000},
                        {4.5, "playing", "Song 7", 34500},
                        {10, "paused", "Song 7", 40000},
                        {19.9, "paused", "Song 7", 40000},
                        {21, "playing", "Song 8", 16000},
                        {30, "playing", "Song 8", 20000},
                        {40, "stopped", "", 0}};
  const double start = time.now;
  for (const Step& s : steps) {
    // Set from the start instead of added to, because a sleep inside a read also moves this clock
    // and would shift the later steps.
    time.now = start + s.at;
    const QJsonObject snapshot = read(*bridge);
    EXPECT_EQ(snapshot["state"].toString(), s.state) << s.at;
    EXPECT_EQ(snapshot["track"].toObject()["name"].toString(), s.name) << s.at;
    EXPECT_NEAR(snapshot["positionMs"].toDouble(), s.positionMs, 1e-6) << s.at;
  }
}

TEST_F(SimulatedAppTest, ChangesOfTheScriptTakeEffectWhileItRuns) {
  QJsonObject track = libraryTrack(7);
  sim.write(QJsonObject{{"tracks", QJsonArray{track}}, {"timeline", QJsonArray{playing(7)}}});
  auto bridge = sim.bridge();
  const QString ref = read(*bridge)["track"].toObject()["trackRef"].toString();
  MusicFailure error;
  ASSERT_EQ(bridge->setFavorite(
                true, ref, [] { return true; }, &error),
            true);

  // The script changes something else: the written favorite stays.
  sim.write(QJsonObject{{"tracks", QJsonArray{track}}, {"timeline", QJsonArray{playing(7, 99)}}});
  EXPECT_EQ(read(*bridge)["track"].toObject()["favorited"], QJsonValue(true));
  // The new position shows that the same bridge and app picked up the rewritten script.
  EXPECT_EQ(read(*bridge)["positionMs"].toDouble(), 99000);

  // The script changes the favorite itself, as someone clicking in the app would.
  track["favorite"] = true;
  // The favorite is already true from the write through the bridge, so this step sets up the next
  // one: going from true to false is then a change made by the script, and it overrides the
  // written value.
  sim.write(QJsonObject{{"tracks", QJsonArray{track}}, {"timeline", QJsonArray{playing(7)}}});
  EXPECT_EQ(read(*bridge)["track"].toObject()["favorited"], QJsonValue(true));
  track["favorite"] = false;
  sim.write(QJsonObject{{"tracks", QJsonArray{track}}, {"timeline", QJsonArray{playing(7)}}});
  EXPECT_EQ(read(*bridge)["track"].toObject()["favorited"], QJsonValue(false));

  // A broken script is reported and the app keeps what it had.
  QFile broken(sim.path());
  // Written directly because sim.write() takes a JSON object and so can only produce valid JSON.
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
  broken.write("{\"tracks\": [");
  broken.close();
  EXPECT_EQ(read(*bridge)["track"].toObject()["name"].toString(), "Song 7");
  EXPECT_TRUE(sim.app()->scriptError().contains("not JSON"));
}

TEST_F(SimulatedAppTest, WithoutAScriptNoAppIsRunning) {
  // The app is created here while its script file does not exist yet. The same bridge must find
  // the song once the file appears.
  auto bridge = sim.bridge();
  EXPECT_EQ(read(*bridge)["failed"].toString(), "music_not_running");
  EXPECT_FALSE(sim.app()->scriptError().isEmpty());
  sim.write(QJsonObject{{"tracks", QJsonArray{libraryTrack(7)}}, {"timeline", QJsonArray{playing(7)}}});
  EXPECT_EQ(read(*bridge)["track"].toObject()["name"].toString(), "Song 7");
}

TEST_F(SimulatedAppTest, FavoritesFileListsAcceptedWrites) {
  QJsonObject locked = libraryTrack(8);
  locked["favoriteLocked"] = true;
  // Song 7 plays from 0 and the locked song 8 from 100, so moving the clock by 100 switches songs
  // between the two writes.
  sim.write(QJsonObject{{"tracks", QJsonArray{libraryTrack(7), locked}},
                        {"timeline", QJsonArray{playing(7), playing(8, 0, 100)}}});
  auto bridge = sim.bridge();
  const QString first = read(*bridge)["track"].toObject()["trackRef"].toString();
  MusicFailure error;
  ASSERT_TRUE(bridge->setFavorite(
      true, first, [] { return true; }, &error));
  time.now += 100;
  const QString second = read(*bridge)["track"].toObject()["trackRef"].toString();
  EXPECT_FALSE(bridge->setFavorite(
      true, second, [] { return true; }, &error));
  // Comparing the whole object also proves that the refused write to track 8 left no entry.
  // Entries are keyed by the track id as text.
  EXPECT_EQ(sim.favoritesFile(),
            (QJsonObject{{"tracks", QJsonObject{{"7", QJsonObject{{"favorite", true},
                                                                  {"name", "Song 7"},
                                                                  {"persistentID", "0000000000000007"}}}}}}));
}

TEST_F(SimulatedAppTest, FavoriteLagAndRevert) {
  QJsonObject track = libraryTrack(7);
  track["favoriteLag"] = 1.0;
  track["favoriteRevertAfter"] = 3.0;
  sim.write(QJsonObject{{"tracks", QJsonArray{track}}, {"timeline", QJsonArray{playing(7)}}});
  // Events go straight to the app, which can read the test clock but not move it. Only the loop
  // below therefore decides how much time has passed since the write.
  auto app = sim.app();
  SimTrack addressed;
  addressed.id = 7;
  const Descriptor reference = addressed.referenceDescriptor();
  // With a value this sends a set event, with nullopt a get event that carries no data. Either way
  // the reply must hold no error number.
  auto loved = [&](std::optional<bool> set) {
    const Descriptor property =
        makeObjectSpecifier(code::kFormProperty, reference, code::kFormProperty, Descriptor::typeCode(code::kLoved));
    const Descriptor value = Descriptor::boolean(set.value_or(false));
    const EventReply reply = app->sendEvent(set ? code::kSetData : code::kGetData, property, set ? &value : nullptr);
    EXPECT_EQ(reply.reply.param(code::kErrorNumber), nullptr);
    return KBMusicDescriptorBooleanValue(reply.reply.param(code::kDirectObject));
  };
  loved(true);
  const double start = time.now;
  struct Step {
    double at;
    bool value;
  };
  // Both delays count from the write and include their end point: the old value shows until 1.0,
  // the new one from 1.0 up to 3.0, and from 3.0 on the write is undone.
  for (const Step& s : {Step{0.5, false}, Step{1.0, true}, Step{2.9, true}, Step{3.0, false}, Step{10, false}}) {
    time.now = start + s.at;
    EXPECT_EQ(loved(std::nullopt), std::optional<bool>(s.value)) << s.at;
  }
  // The revert reaches the favorites file as well: the entry stays, with its value back to false.
  EXPECT_EQ(sim.favoritesFile()["tracks"].toObject()["7"].toObject()["favorite"], QJsonValue(false));
}

TEST(SimulationScript, TheDemoScriptIsValid) {
  QFile file(QStringLiteral(KB_SOURCE_DIR "/testing/music-simulation/demo.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QString error;
  const auto script = parseSimulationScript(file.readAll(), "/", &error);
  // Stops here with the parser's message, since the lines below dereference the result.
  ASSERT_TRUE(script) << error.toStdString();
  EXPECT_EQ(script->tracks.size(), 4u);
  EXPECT_TRUE(script->tracks[0].artwork.has_value());
}

}  // namespace
}  // namespace kb::music::bridge
