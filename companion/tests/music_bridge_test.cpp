// The bridge against the simulated Music app, on a test clock.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <set>

#include "music_simulation_fixture.h"

namespace kb::music::bridge {

using simulation::SimulatedMusicApp;

namespace {

using companion::testing::libraryTrack;
using companion::testing::MusicSimulation;
using companion::testing::playing;
using companion::testing::TestTime;

class MusicBridgeTest : public ::testing::Test {
 protected:
  // One track playing; `track` may change any of its fields.
  void playOne(QJsonObject track, QJsonObject extra = {}) {
    // The id is needed twice, in the track and in the timeline entry that plays it, so it is
    // settled before the script is built.
    if (!track.contains("id")) track["id"] = 7;
    QJsonObject script{{"tracks", QJsonArray{track}}, {"timeline", QJsonArray{playing(track["id"].toInteger())}}};
    // The additions go in last and replace keys of the same name, "tracks" and "timeline"
    // included.
    for (auto it = extra.begin(); it != extra.end(); ++it) script[it.key()] = it.value();
    sim.write(script);
  }
  // A failed reading marks the test as failed but does not stop it: the caller goes on with an
  // empty object, and the failure's description is in the message.
  QJsonObject read(KBMusicBridge& bridge) {
    MusicFailure error;
    auto snapshot = bridge.readSnapshot(&error);
    EXPECT_TRUE(snapshot.has_value()) << error.description.toStdString();
    return snapshot.value_or(QJsonObject{});
  }
  // The call reports plain success or failure, so callers pass has_value(): a favorite state of
  // false is still a success. The bridge's failures share one domain and the number 1, so the
  // description is the part that tells them apart.
  QString failureOf(const std::function<bool(MusicFailure*)>& call) {
    MusicFailure error;
    if (call(&error)) return "succeeded";
    EXPECT_EQ(error.domain, kMusicErrorDomain);
    EXPECT_EQ(error.number, 1);
    return error.description;
  }

  // Declared before sim, which is initialised from it.
  TestTime time;
  MusicSimulation sim{time};
};

// The changes win over the base. The merge is one level deep: a nested object such as "artwork" or
// "failures" is replaced whole, not combined.
QJsonObject merged(QJsonObject base, const QJsonObject& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) base[it.key()] = it.value();
  return base;
}

// favorited is a QJsonValue so that null, for a state that was not read, stays different from
// false. trueKeys names diagnostics that must be true; the case says nothing about the other
// flags.
struct CaptureCase {
  const char* name;
  QJsonObject track;   // changes to a library track
  QJsonObject script;  // additions to the script
  bool writable;
  const char* stage;
  QJsonValue favorited;
  std::vector<const char*> trueKeys;
};
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

class CaptureTest : public MusicBridgeTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTest, CapturesWhatItCanAddress) {
  const CaptureCase& c = GetParam();
  // The favorite is set beneath the changes of the case, so that a case could still override it.
  // With true in the app, a state that was really read cannot be confused with a default of false
  // or null.
  playOne(merged(libraryTrack(7), merged(QJsonObject{{"favorite", true}}, c.track)), c.script);
  auto bridge = sim.bridge();
  const QJsonObject snapshot = read(*bridge);
  EXPECT_EQ(snapshot["provider"].toString(), "applemusic");
  EXPECT_EQ(snapshot["state"].toString(), "playing");
  EXPECT_EQ(snapshot["updatedAt"].toInteger(), 1'700'000'000'000 + 1'000'000);
  EXPECT_DOUBLE_EQ(snapshot["positionMs"].toDouble(), 10000);
  EXPECT_DOUBLE_EQ(snapshot["durationMs"].toDouble(), 200500);
  const QJsonObject track = snapshot["track"].toObject();
  EXPECT_EQ(track["name"].toString(), "Song 7");
  EXPECT_EQ(track["favoriteWritable"].toBool(), c.writable);
  EXPECT_EQ(track["favorited"], c.favorited);
  const QString ref = track["trackRef"].toString();
  if (c.writable) {
    // A captured track is named by an upper-case UUID without braces, 36 characters in all, and
    // not by one of the app's own ids.
    EXPECT_TRUE(
        QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(ref).hasMatch())
        << ref.toStdString();
  } else {
    // Writable and having a reference go together: a track that could not be captured has an empty
    // reference.
    EXPECT_EQ(ref, "");
  }
  // Taken before the second reading below, which replaces the diagnostics with its own.
  const QJsonObject diagnostics = bridge->favoriteDiagnostics();
  EXPECT_EQ(diagnostics["stage"].toString(), c.stage);
  EXPECT_EQ(diagnostics["favoriteWritable"].toBool(), c.writable);
  for (const char* key : c.trueKeys) EXPECT_TRUE(diagnostics[key].toBool()) << key;

  // A second reading of the same track finds the capture again and keeps its reference.
  const QJsonObject again = read(*bridge);
  // This also holds for tracks without a capture, where both references are empty.
  EXPECT_EQ(again["track"].toObject()["trackRef"].toString(), ref);
  if (c.writable) {
    EXPECT_TRUE(bridge->favoriteDiagnostics()["cachedReference"].toBool());
  }
}

const QJsonObject kNone;
// The app fails to answer for the favorite state, but the identity of the track can still be read.
const QJsonObject kFavoriteReadTimesOut{{"failures", QJsonObject{{"favoriteRead", "timeout"}}}};
const QJsonObject kLibraryLookupFails{{"failures", QJsonObject{{"libraryLookup", "missing"}}}};

// Capturing and reading the favorite are independent. When the library lookup fails, the state is
// still shown as true but cannot be written; when the favorite times out, the track is writable
// and its state is null. Incomplete ids prevent a capture: a persistent ID of 15 characters, or a
// database ID of 0, ends in reference_unavailable even though the other ids are there. The stream,
// subscription and user playlist cases are captured from the shape of the current reference.
INSTANTIATE_TEST_SUITE_P(
    References, CaptureTest,
    ::testing::Values(
        CaptureCase{
            "library_file", {}, kNone, true, "ready", true, {"libraryReferenceAccepted", "resolvedIdentityMatches"}},
        CaptureCase{"stream", {{"reference", "stream"}}, kNone, true, "ready", true, {"currentStreamShape"}},
        CaptureCase{"subscription",
                    {{"reference", "subscription"}, {"playlist", 4}},
                    kNone,
                    true,
                    "ready",
                    true,
                    {"currentSubscriptionShape"}},
        CaptureCase{"subscription_in_source",
                    {{"reference", "subscription"}, {"playlist", 4}, {"inSource", true}},
                    kNone,
                    true,
                    "ready",
                    true,
                    {"currentSubscriptionShape"}},
        CaptureCase{"user_playlist",
                    {{"reference", "user_playlist"}, {"playlist", 9}},
                    kNone,
                    true,
                    "ready",
                    true,
                    {"currentUserPlaylistShape"}},
        CaptureCase{"by_index_is_not_addressable",
                    {{"reference", "index"}},
                    kNone,
                    false,
                    "reference_unavailable",
                    QJsonValue::Null,
                    {"libraryLookupAttempted"}},
        CaptureCase{"persistent_id_of_15",
                    {{"persistentID", "0123456789ABCDE"}},
                    kNone,
                    false,
                    "reference_unavailable",
                    QJsonValue::Null,
                    {"databaseIdAvailable", "itemIdAvailable"}},
        CaptureCase{"no_database_id",
                    {{"databaseID", 0}},
                    kNone,
                    false,
                    "reference_unavailable",
                    QJsonValue::Null,
                    {"persistentIdAvailable"}},
        // The current track is a library file, but only a library lookup may capture one: shown, not writable.
        CaptureCase{"library_lookup_fails",
                    {},
                    kLibraryLookupFails,
                    false,
                    "reference_unavailable",
                    true,
                    {"currentFileShape", "libraryLookupAttempted"}},
        CaptureCase{"favorite_unreadable",
                    {},
                    kFavoriteReadTimesOut,
                    true,
                    "favorite_read_failed",
                    QJsonValue::Null,
                    {"resolvedIdentityMatches"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One track after another, a second each; returns the references in capture order.
std::vector<QString> readTracksInTurn(MusicSimulation& sim, TestTime& time, KBMusicBridge& bridge, int count) {
  QJsonArray tracks, timeline;
  for (int i = 0; i < count; ++i) {
    tracks.append(libraryTrack(100 + i));
    // Track 100 + i begins at second i, matching the clock step at the end of each round below.
    timeline.append(playing(100 + i, 0, i));
  }
  sim.write(QJsonObject{{"tracks", tracks}, {"timeline", timeline}});
  std::vector<QString> refs;
  for (int i = 0; i < count; ++i) {
    MusicFailure error;
    auto snapshot = bridge.readSnapshot(&error);
    EXPECT_TRUE(snapshot) << i;
    // Stopping early leaves the list short, which the caller's check of its size reports.
    if (!snapshot) break;
    refs.push_back((*snapshot)["track"].toObject()["trackRef"].toString());
    time.now += 1;
  }
  return refs;
}

TEST_F(MusicBridgeTest, OldestCaptureGoesAfter128NewerOnes) {
  struct Case {
    int newer;
    const char* expected;
  };
  // Together with the first track, 127 newer ones make 128 captures, and they fit. With 128 newer
  // ones there are 129, and the first has to go.
  for (const Case& c : {Case{127, "succeeded"}, Case{128, "track_unavailable"}}) {
    // Each case has its own clock, app and bridge. The timeline starts at second 0 again, and no
    // capture of the previous case takes up room.
    TestTime caseTime;
    MusicSimulation caseSim(caseTime);
    auto bridge = caseSim.bridge();
    const std::vector<QString> refs = readTracksInTurn(caseSim, caseTime, *bridge, c.newer + 1);
    ASSERT_EQ(refs.size(), std::size_t(c.newer + 1));
    // The references must differ from each other. If the first one came up again for a later
    // track, it would still resolve and hide the loss of the oldest capture.
    EXPECT_EQ(std::set<QString>(refs.begin(), refs.end()).size(), refs.size());
    MusicFailure error;
    const auto favorite = bridge->favoriteForTrackRef(refs.front(), &error);
    EXPECT_EQ(favorite ? QString("succeeded") : error.description, c.expected) << c.newer;
    // The newest capture must survive, so it is the oldest that makes room and not the one just
    // added.
    EXPECT_TRUE(bridge->favoriteForTrackRef(refs.back(), &error)) << c.newer;
  }
}

TEST_F(MusicBridgeTest, CommandsOnAReferenceThatNoLongerFits) {
  QJsonObject track = libraryTrack(7);
  playOne(track);
  auto bridge = sim.bridge();
  const QString ref = read(*bridge)["track"].toObject()["trackRef"].toString();
  ASSERT_FALSE(ref.isEmpty());
  EXPECT_EQ(failureOf([&](MusicFailure* e) { return bridge->favoriteForTrackRef("unknown", e).has_value(); }),
            "track_unavailable");
  // The app now says the same id is another track.
  track["persistentID"] = "FFFFFFFFFFFFFFFF";
  playOne(track);
  EXPECT_EQ(failureOf([&](MusicFailure* e) { return bridge->favoriteForTrackRef(ref, e).has_value(); }),
            "track_unavailable");
  // The callback admits the write, so the refusal can only come from the identity and not from an
  // expired command.
  EXPECT_EQ(failureOf([&](MusicFailure* e) {
              return bridge
                  ->setFavorite(
                      true, ref, [] { return true; }, e)
                  .has_value();
            }),
            "track_unavailable");
  // The capture was kept: when the app names the track as before, the reference works again.
  playOne(libraryTrack(7));
  MusicFailure error;
  // The optional is compared with false, so a failure, which gives an empty optional, does not
  // pass as "not a favorite".
  EXPECT_EQ(bridge->favoriteForTrackRef(ref, &error), false);
}

struct WriteCase {
  const char* name;
  QJsonObject track;     // changes to a library track that is not a favorite
  QJsonObject failures;  // failures of the app
  int admitCalls;        // the admission callback refuses after this many calls; -1 never
  const char* expected;  // "confirmed" or the failure code
  double minimumAge;     // simulated seconds the write took at least
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class FavoriteWriteTest : public MusicBridgeTest, public ::testing::WithParamInterface<WriteCase> {};

// A write is confirmed only if the wanted state is still there at the end of the confirmation. The
// outcome and the simulated time it took are checked together, since a right answer given too
// early would prove nothing about later changes.
TEST_P(FavoriteWriteTest, ConfirmsOnlyWhatStays) {
  const WriteCase& c = GetParam();
  playOne(merged(libraryTrack(7), c.track));
  auto bridge = sim.bridge();
  const QString ref = read(*bridge)["track"].toObject()["trackRef"].toString();
  ASSERT_FALSE(ref.isEmpty());
  // The failures are added after the reference was captured, so they meet the write and its
  // confirmation and not the reading that prepares them.
  if (!c.failures.isEmpty()) playOne(merged(libraryTrack(7), c.track), QJsonObject{{"failures", c.failures}});
  int calls = 0;
  const double started = time.now;
  MusicFailure error;
  auto result = bridge->setFavorite(
      true, ref, [&] { return c.admitCalls < 0 || ++calls <= c.admitCalls; }, &error);
  EXPECT_EQ(result ? QString("confirmed") : error.description, c.expected);
  if (result) {
    EXPECT_TRUE(*result);
  }
  EXPECT_GE(time.now - started, c.minimumAge);
  // The limit applies to the confirmed and the failed cases alike: no write may hold its caller
  // for more than 10.5 simulated seconds.
  EXPECT_LE(time.now - started, 10.5);
}

// Even a change that shows at once is watched for 5 s, so that a later revert is noticed. A change
// after 7.2 s is confirmed too, and within the 10.5 s limit, so it does not get another full 5 s,
// which would end at 12.2. The codes separate two situations: native_command_expired means that
// nothing was written, while trouble after the attempt, such as a refusal, a timeout, an exception
// or an expiry, is native_write_uncertain because the state in the app is not confirmed.
INSTANTIATE_TEST_SUITE_P(
    Writes, FavoriteWriteTest,
    ::testing::Values(
        WriteCase{"settles_at_once", {}, {}, -1, "confirmed", 5.0},
        WriteCase{"lags_two_seconds", {{"favoriteLag", 2.0}}, {}, -1, "confirmed", 5.0},
        WriteCase{"lags_past_five_seconds", {{"favoriteLag", 7.2}}, {}, -1, "confirmed", 7.2},
        WriteCase{"reverts_at_five_seconds", {{"favoriteRevertAfter", 5.0}}, {}, -1, "native_write_uncertain", 9.5},
        WriteCase{"lags_past_ten_seconds", {{"favoriteLag", 10.5}}, {}, -1, "native_write_uncertain", 9.5},
        WriteCase{"refused_by_the_app", {{"favoriteLocked", true}}, {}, -1, "native_write_uncertain", 0},
        WriteCase{"set_times_out", {}, {{"favoriteWrite", "timeout"}}, -1, "native_write_uncertain", 0},
        WriteCase{"read_back_fails", {}, {{"favoriteRead", -1}}, -1, "native_write_uncertain", 0},
        WriteCase{"exception_while_writing", {}, {{"favoriteWrite", "exception"}}, -1, "native_write_uncertain", 0},
        WriteCase{"expired_before_writing", {}, {}, 0, "native_command_expired", 0},
        WriteCase{"expired_while_confirming", {}, {}, 4, "native_write_uncertain", 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MusicBridgeTest, ConfirmedWriteReachesTheAppAndHoldsLaterCommandsBack) {
  playOne(libraryTrack(7));
  auto bridge = sim.bridge();
  const QString ref = read(*bridge)["track"].toObject()["trackRef"].toString();
  MusicFailure error;
  ASSERT_EQ(bridge->setFavorite(
                true, ref, [] { return true; }, &error),
            true)
      << error.description.toStdString();
  // The simulation keeps favorites in a file by track id, and the key is text because JSON keys
  // are strings. This looks at the app's own record, and the next check at what the bridge reads
  // from it.
  EXPECT_EQ(sim.favoritesFile()["tracks"].toObject()["7"].toObject()["favorite"], QJsonValue(true));
  EXPECT_EQ(read(*bridge)["track"].toObject()["favorited"], QJsonValue(true));

  // A write starts a new settling window: the next read waits 5 s after the write, the next write too.
  const double writeEnded = time.now;
  // Writes the opposite value, so success cannot come from the state that the first write left
  // behind.
  ASSERT_EQ(bridge->setFavorite(
                false, ref, [] { return true; }, &error),
            false);
  EXPECT_GE(time.now - writeEnded, 5.0);
  // Taken when the second write has returned, so the time its confirmation needed lies before it.
  const double secondWrite = time.now;
  time.now += 1;
  EXPECT_EQ(bridge->favoriteForTrackRef(ref, &error), false);
  // An upper bound only: the read may return sooner, but not 5.5 s or more after the second write
  // returned.
  EXPECT_LT(time.now - secondWrite, 5.0 + 0.5);
  EXPECT_EQ(sim.favoritesFile()["tracks"].toObject()["7"].toObject()["favorite"], QJsonValue(false));
}

// snapshot and favorite are the expected outcomes of a full reading and of a command on a
// reference captured earlier, either "succeeded" or a code. stage is where the diagnostics say
// that the full reading ended.
struct FailureCase {
  const char* name;
  QJsonObject script;  // additions to a script with one library track playing
  const char* snapshot;
  const char* favorite;
  const char* stage;
  const char* playback = nullptr;  // the reading without captures, when it differs from `snapshot`
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureCodeTest : public MusicBridgeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureCodeTest, NamesTheCause) {
  const FailureCase& c = GetParam();
  // The first reading runs on a healthy app, since a reference is needed to try a command. The
  // failure of the case comes with the second script.
  playOne(libraryTrack(7));
  auto bridge = sim.bridge();
  const QString ref = read(*bridge)["track"].toObject()["trackRef"].toString();
  playOne(libraryTrack(7), c.script);
  EXPECT_EQ(failureOf([&](MusicFailure* e) { return bridge->readSnapshot(e).has_value(); }), c.snapshot);
  // Asked directly after the reading it describes, before the command and the other bridge come
  // into play.
  EXPECT_EQ(bridge->favoriteDiagnostics()["stage"].toString(), c.stage);
  EXPECT_EQ(failureOf([&](MusicFailure* e) { return bridge->favoriteForTrackRef(ref, e).has_value(); }), c.favorite);
  // A separate bridge that has captured nothing, as the artwork uses it.
  auto artworkBridge = sim.bridge();
  EXPECT_EQ(failureOf([&](MusicFailure* e) { return artworkBridge->readPlaybackSnapshot(e).has_value(); }),
            c.playback ? c.playback : c.snapshot);
}

// The paths fail separately. A player state that times out spoils the readings, but a command on a
// captured reference still succeeds. When the events time out, the reading succeeds without a
// reference and the command cannot verify its track. A favorite that times out leaves the reading
// intact, but an exception at the same place costs the whole reading. The reading without captures
// does not ask for the favorite, so it succeeds even then. A permission status of -1 counts as
// denied.
INSTANTIATE_TEST_SUITE_P(
    Codes, FailureCodeTest,
    ::testing::Values(
        FailureCase{"not_running", {{"running", false}}, "music_not_running", "music_not_running", "connection_failed"},
        FailureCase{"permission_not_asked",
                    {{"permission", "not_asked"}},
                    "automation_required",
                    "automation_required",
                    "connection_failed"},
        FailureCase{"permission_denied",
                    {{"permission", "denied"}},
                    "automation_denied",
                    "automation_denied",
                    "connection_failed"},
        FailureCase{"permission_other_status",
                    {{"permission", -1}},
                    "automation_denied",
                    "automation_denied",
                    "connection_failed"},
        FailureCase{"player_times_out",
                    {{"failures", QJsonObject{{"playerState", "timeout"}}}},
                    "music_timeout",
                    "succeeded",
                    "reading_playback"},
        FailureCase{"player_refuses",
                    {{"failures", QJsonObject{{"playerState", "denied"}}}},
                    "automation_denied",
                    "succeeded",
                    "reading_playback"},
        FailureCase{"track_read_fails",
                    {{"failures", QJsonObject{{"trackProperties", -10000}}}},
                    "music_unavailable",
                    "succeeded",
                    "reading_playback"},
        FailureCase{"track_read_throws",
                    {{"failures", QJsonObject{{"trackProperties", "exception"}}}},
                    "music_unavailable",
                    "succeeded",
                    "reading_playback"},
        FailureCase{"every_event_times_out",
                    {{"failures", QJsonObject{{"events", "timeout"}}}},
                    "succeeded",
                    "track_unavailable",
                    "reference_unavailable"},
        FailureCase{"favorite_read_times_out",
                    {{"failures", QJsonObject{{"favoriteRead", "timeout"}}}},
                    "succeeded",
                    "music_timeout",
                    "favorite_read_failed"},
        FailureCase{"favorite_read_refused",
                    {{"failures", QJsonObject{{"favoriteRead", "denied"}}}},
                    "succeeded",
                    "automation_denied",
                    "favorite_read_failed"},
        FailureCase{"favorite_read_throws",
                    {{"failures", QJsonObject{{"favoriteRead", "exception"}}}},
                    "music_unavailable",
                    "track_unavailable",
                    "reading_playback",
                    "succeeded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MusicBridgeTest, PermissionRequestAsksOnce) {
  struct Case {
    const char* whenAsked;
    const char* expected;
    const char* readingAfterwards;
  };
  for (const Case& c :
       {Case{"allowed", "succeeded", "succeeded"}, Case{"denied", "automation_denied", "automation_denied"}}) {
    // The permission starts as not asked, and the simulated user's answer is waiting in
    // "permissionWhenAsked".
    playOne(libraryTrack(7), QJsonObject{{"permission", "not_asked"}, {"permissionWhenAsked", c.whenAsked}});
    auto bridge = sim.bridge();
    EXPECT_EQ(failureOf([&](MusicFailure* e) { return bridge->readSnapshot(e).has_value(); }), "automation_required");
    // The Apple Event status for consent that has not been asked for yet. It shows that the
    // reading checked the permission without bringing up the question.
    EXPECT_EQ(bridge->favoriteDiagnostics()["automationStatus"].toInteger(), -1744);
    EXPECT_EQ(failureOf([&](MusicFailure* e) { return bridge->requestPermission(e); }), c.expected);
    // The answer lasts: the reading now succeeds or reports automation_denied, and no longer
    // automation_required.
    EXPECT_EQ(failureOf([&](MusicFailure* e) { return bridge->readSnapshot(e).has_value(); }), c.readingAfterwards);
  }
}

TEST_F(MusicBridgeTest, StoppedAndEmptyReadings) {
  // The timeline names a track although the player is stopped, and the reading must leave it out.
  sim.write(QJsonObject{{"tracks", QJsonArray{libraryTrack(7)}},
                        {"timeline", QJsonArray{QJsonObject{{"at", 0}, {"state", "stopped"}, {"track", 7}}}}});
  auto bridge = sim.bridge();
  QJsonObject snapshot = read(*bridge);
  EXPECT_EQ(snapshot["state"].toString(), "stopped");
  // isNull() is false for a missing key, so the reading has to carry an explicit null.
  EXPECT_TRUE(snapshot["track"].isNull());
  EXPECT_EQ(bridge->favoriteDiagnostics()["stage"].toString(), "stopped");
  EXPECT_TRUE(bridge->favoriteDiagnostics()["automationAllowed"].toBool());

  // Paused with no track at all. The reading succeeds with a null track as before, but its stage
  // stays at "reading_playback", because "stopped" describes the player and not the absence of a
  // track.
  sim.write(QJsonObject{{"timeline", QJsonArray{QJsonObject{{"at", 0}, {"state", "paused"}}}}});
  snapshot = read(*bridge);
  EXPECT_EQ(snapshot["state"].toString(), "paused");
  EXPECT_TRUE(snapshot["track"].isNull());
  EXPECT_EQ(bridge->favoriteDiagnostics()["stage"].toString(), "reading_playback");
}

TEST_F(MusicBridgeTest, TextLimits) {
  struct Case {
    const char* name;
    QJsonObject track;
    bool hasTrack;
    QString album;
  };
  const QString b1000(1000, 'a');
  const QString b1001(1001, 'a');
  // The limit counts bytes of UTF-8 and not characters: 500 letters of 2 bytes make exactly 1000.
  // With one x more the text has 501 characters, far below 1000, but 1001 bytes, and is too long.
  const QString e1000 = QString(500, QChar(0x00e9));  // 2 bytes each
  const QString e1001 = e1000 + "x";
  // A name or artist that is empty or too long costs the whole track, since a track is not
  // published without them. An album that is too long is merely emptied and the track stays.
  // Exactly 1000 bytes are accepted.
  const Case cases[] = {
      {"artist_1000_bytes", {{"artist", b1000}}, true, "Album"},
      {"artist_1001_bytes", {{"artist", b1001}}, false, ""},
      {"name_1001_bytes_in_two_byte_letters", {{"name", e1001}}, false, ""},
      {"name_1000_bytes_in_two_byte_letters", {{"name", e1000}}, true, "Album"},
      {"empty_name", {{"name", ""}}, false, ""},
      {"album_1001_bytes_is_dropped", {{"album", b1001}}, true, ""},
  };
  for (const Case& c : cases) {
    playOne(merged(libraryTrack(7), c.track));
    // A new bridge for each case, so no capture of the same id 7 with other texts is left over.
    auto bridge = sim.bridge();
    const QJsonObject snapshot = read(*bridge);
    EXPECT_EQ(snapshot["state"].toString(), "playing") << c.name;
    EXPECT_GT(snapshot["updatedAt"].toInteger(), 0) << c.name;
    EXPECT_EQ(!snapshot["track"].isNull(), c.hasTrack) << c.name;
    if (c.hasTrack) {
      EXPECT_EQ(snapshot["track"].toObject()["album"].toString(), c.album) << c.name;
      EXPECT_GT(snapshot["positionMs"].toDouble(), 0) << c.name;
    } else {
      // Position and duration go together with the track: without one they are 0, although the
      // player is still playing.
      EXPECT_EQ(snapshot["positionMs"].toDouble(), 0) << c.name;
      EXPECT_EQ(snapshot["durationMs"].toDouble(), 0) << c.name;
    }
  }
}

TEST_F(MusicBridgeTest, ReadingWithoutCapturesNeverWrites) {
  // The track is a favorite in the app, so a null below shows that this reading did not ask for
  // the state.
  playOne(merged(libraryTrack(7), QJsonObject{{"favorite", true}}));
  auto bridge = sim.bridge();
  MusicFailure error;
  const auto snapshot = bridge->readPlaybackSnapshot(&error);
  ASSERT_TRUE(snapshot);
  const QJsonObject track = (*snapshot)["track"].toObject();
  EXPECT_TRUE(track["favorited"].isNull());
  // The default of true makes a missing key fail the check: the reading must say outright that the
  // track is not writable.
  EXPECT_FALSE(track["favoriteWritable"].toBool(true));
  EXPECT_EQ(track["trackRef"].toString(), "");
  // The key has to be present and false here too. No library lookup means that no reference was
  // sought.
  EXPECT_FALSE(bridge->favoriteDiagnostics()["libraryLookupAttempted"].toBool(true));
}

TEST_F(MusicBridgeTest, DiagnosticsCarryOnlyTheirKeys) {
  // The complete list of permitted keys. A key added to the diagnostics fails this test until it
  // is listed here, which is the moment to make sure that it reveals nothing about the user's
  // music. Keys that are absent from a reading are not an error.
  const std::set<QString> allowed = {"stage",
                                     "automationStatus",
                                     "automationAllowed",
                                     "identifierReadError",
                                     "persistentIdAvailable",
                                     "databaseIdAvailable",
                                     "itemIdAvailable",
                                     "cachedReference",
                                     "libraryLookupAttempted",
                                     "libraryLookupError",
                                     "libraryDescriptorType",
                                     "libraryReferenceClass",
                                     "libraryReferenceAccepted",
                                     "currentReferenceError",
                                     "currentReferenceChain",
                                     "currentDescriptorType",
                                     "currentReferenceClass",
                                     "currentReferenceForm",
                                     "currentContainerClass",
                                     "currentFileShape",
                                     "currentStreamShape",
                                     "currentSubscriptionShape",
                                     "currentUserPlaylistShape",
                                     "resolvedIdentityMatches",
                                     "resolvedIdentityError",
                                     "capturedIdentityError",
                                     "favoriteReadError",
                                     "favoriteReadable",
                                     "favoriteWritable"};
  // A stream passes through both attempts, the library lookup and then the current reference, so
  // one reading fills the keys of both.
  playOne(merged(libraryTrack(7), QJsonObject{{"reference", "stream"}}));
  auto bridge = sim.bridge();
  // The whole object is compared, so before the first reading there is no other key, not even one
  // set to false.
  EXPECT_EQ(bridge->favoriteDiagnostics(), (QJsonObject{{"stage", "not_observed"}}));
  read(*bridge);
  const QJsonObject d = bridge->favoriteDiagnostics();
  for (auto it = d.begin(); it != d.end(); ++it) EXPECT_TRUE(allowed.contains(it.key())) << it.key().toStdString();
  // A stream: the library lookup fails with "no such object" and the current reference is taken.
  EXPECT_EQ(d["libraryLookupError"].toInteger(), -1728);
  EXPECT_FALSE(d["libraryReferenceAccepted"].toBool(true));
  EXPECT_EQ(d["currentReferenceError"].toInteger(), 0);
  // The reference that was taken is an object specifier for a URL track, addressed by unique id
  // and contained in a source. The checks here follow it from the outside in.
  EXPECT_EQ(d["currentDescriptorType"].toInteger(), code::kObjectSpecifier);
  EXPECT_EQ(d["currentReferenceClass"].toInteger(), code::kUrlTrack);
  EXPECT_EQ(d["currentReferenceForm"].toInteger(), code::kFormUniqueId);
  EXPECT_EQ(d["currentContainerClass"].toInteger(), code::kSource);
  EXPECT_EQ(d["automationStatus"].toInteger(), 0);
  const QJsonArray chain = d["currentReferenceChain"].toArray();
  // Three entries: the track, the source that contains it and the null that ends the chain. The
  // size must be certain before the last entry is looked at.
  ASSERT_EQ(chain.size(), 3);
  EXPECT_EQ(chain[2].toObject()["termination"].toString(), "null");
  // No names or identifiers anywhere in it.
  const QByteArray text = QJsonDocument(d).toJson();
  // Searching the written text also covers nested values such as the entries of the reference
  // chain, which a check of the top-level keys would miss.
  for (const char* secret : {"Song 7", "Artist", "Album", "0000000000000007"}) {
    EXPECT_FALSE(text.contains(secret)) << secret;
  }
}

// The app's artwork operations with fixed results, to put the size limits exactly.
class SizedArtworkApp : public SimulatedMusicApp {
 public:
  using SimulatedMusicApp::SimulatedMusicApp;
  // Ignores the data, which need not be an image, and counts the calls. The count tells whether a
  // cover was refused before or after the conversion.
  std::optional<QImage> thumbnail(const QByteArray& data) override {
    ++thumbnails;
    return QImage(4, 4, QImage::Format_RGB32);
  }
  // Bytes of exactly the wanted length, not a real JPEG, so the limit can be met to the byte.
  QByteArray jpeg(const QImage&) override { return QByteArray(jpegSize, 'j'); }
  int thumbnails = 0;
  qsizetype jpegSize = 100;
};

TEST_F(MusicBridgeTest, ArtworkSizeLimits) {
  struct Case {
    qsizetype raw;
    qsizetype jpeg;
    bool delivered;
  };
  // Both limits are inclusive: 8388608 bytes, or 8 * 1024 * 1024, for the cover and 65536 for the
  // JPEG. The other two cases exceed one limit each by a single byte while the other size is
  // small, so it is clear which limit refused.
  for (const Case& c : {Case{8'388'608, 65'536, true}, Case{8'388'609, 100, false}, Case{1000, 65'537, false}}) {
    QFile raw(sim.dir().filePath("cover.bin"));
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    raw.write(QByteArray(c.raw, 'r'));
    // Closing writes out what is still buffered. Without it the app might find a shorter file and
    // the size would no longer be exact.
    raw.close();
    playOne(merged(libraryTrack(7), QJsonObject{{"artwork", QJsonObject{{"file", "cover.bin"}}}}));
    auto app = std::make_shared<SizedArtworkApp>(sim.path(), time.clock());
    app->jpegSize = c.jpeg;
    KBMusicBridge bridge(app, time.timing());
    MusicFailure error;
    // The artwork belongs to the track of the latest reading, so a reading has to come first.
    ASSERT_TRUE(bridge.readPlaybackSnapshot(&error));
    const QJsonObject artwork = bridge.readArtworkSnapshot(&error);
    EXPECT_EQ(!artwork.isEmpty(), c.delivered) << c.raw << " " << c.jpeg;
    if (c.delivered) {
      // The limit applies to the JPEG itself and not to its base64 text, which is a third longer:
      // 65536 bytes become 87384 characters.
      EXPECT_EQ(QByteArray::fromBase64(artwork["track"].toObject()["artworkBase64"].toString().toLatin1()).size(),
                c.jpeg);
    }
    // A cover that is too large is refused without being decoded. In the third case the conversion
    // did run, and its result was too large.
    EXPECT_EQ(app->thumbnails, c.raw <= 8'388'608 ? 1 : 0);
  }
}

TEST_F(MusicBridgeTest, ArtworkIsConvertedOnceAndDroppedOnATrackChange) {
  QJsonObject first = merged(libraryTrack(7), QJsonObject{{"artwork", QJsonObject{{"width", 1200}, {"height", 600}}}});
  QJsonObject second = merged(libraryTrack(8), QJsonObject{{"artwork", QJsonObject{{"color", "#aa2233"}}}});
  sim.write(
      QJsonObject{{"tracks", QJsonArray{first, second}}, {"timeline", QJsonArray{playing(7), playing(8, 0, 30)}}});
  // Both bridges share this app, so its counter would also show a conversion caused by the main
  // bridge.
  auto app = std::make_shared<SizedArtworkApp>(sim.path(), time.clock());
  KBMusicBridge artworkBridge(app, time.timing());
  KBMusicBridge bridge(app, time.timing());
  MusicFailure error;
  EXPECT_TRUE(artworkBridge.readArtworkSnapshot(&error).isEmpty());  // no reading yet
  ASSERT_TRUE(artworkBridge.readPlaybackSnapshot(&error));
  EXPECT_FALSE(artworkBridge.readArtworkSnapshot(&error).isEmpty());
  // Reading the same track again must not discard the image already made. The artwork is still
  // there afterwards and the counter stays at 1.
  ASSERT_TRUE(artworkBridge.readPlaybackSnapshot(&error));
  const QJsonObject again = artworkBridge.readArtworkSnapshot(&error);
  EXPECT_TRUE(again["track"].toObject().contains("artworkBase64"));
  EXPECT_EQ(app->thumbnails, 1);
  // The main bridge's readings stay free of it.
  EXPECT_FALSE(read(bridge)["track"].toObject().contains("artworkBase64"));
  // Track 8 begins at 30 s, so it is current from here on.
  time.now += 31;
  const auto next = artworkBridge.readPlaybackSnapshot(&error);
  ASSERT_TRUE(next);
  // The first reading of the new track must not carry the cover of the previous one. Its own comes
  // with the next artwork reading, which raises the counter to 2.
  EXPECT_FALSE((*next)["track"].toObject().contains("artworkBase64"));
  EXPECT_FALSE(artworkBridge.readArtworkSnapshot(&error).isEmpty());
  EXPECT_EQ(app->thumbnails, 2);
}

TEST_F(MusicBridgeTest, ArtworkIsAThumbnailJpeg) {
  playOne(merged(libraryTrack(7), QJsonObject{{"artwork", QJsonObject{{"width", 1200}, {"height", 600}}}}));
  auto bridge = sim.bridge();
  MusicFailure error;
  ASSERT_TRUE(bridge->readPlaybackSnapshot(&error));
  const QJsonObject artwork = bridge->readArtworkSnapshot(&error);
  const QByteArray jpeg = QByteArray::fromBase64(artwork["track"].toObject()["artworkBase64"].toString().toLatin1());
  // FF D8 opens every JPEG file.
  ASSERT_TRUE(jpeg.startsWith("\xff\xd8"));
  const QImage image = QImage::fromData(jpeg, "JPEG");
  // The longer side is reduced to 256 and the proportions are kept: 1200 by 600 becomes 256 by
  // 128.
  EXPECT_EQ(image.size(), QSize(256, 128));
}

// The app answering favorite reads with a given reply, to exercise how replies are read.
class ReplyingApp : public SimulatedMusicApp {
 public:
  using SimulatedMusicApp::SimulatedMusicApp;
  // Replaces the answer to one question, a get-data event whose selector is the loved property,
  // and passes other events on to the simulation. The selector is checked for null first, because
  // an event may come without one.
  EventReply sendEvent(FourCharCode eventId, const Descriptor& direct, const Descriptor* data) override {
    const Descriptor* seld = direct.param(code::kSeld);
    if (eventId == code::kGetData && seld != nullptr && seld->dataAsUInt32() == code::kLoved && lovedReply) {
      return *lovedReply;
    }
    return SimulatedMusicApp::sendEvent(eventId, direct, data);
  }
  // While this is empty the simulation answers favorite reads as well, so a track can be captured
  // before the prepared reply is put in place.
  std::optional<EventReply> lovedReply;
};

TEST_F(MusicBridgeTest, ReadsRepliesStrictly) {
  // Builds a reply whose sending succeeded, with status 0. An error number inside the record is a
  // second, separate way for the app to report a failure, and parts that are not given are left
  // out.
  auto reply = [](std::optional<Descriptor> errn, std::optional<Descriptor> direct) {
    Descriptor r = Descriptor::record(code::kAppleEvent);
    if (errn) r.putParam(code::kErrorNumber, *errn);
    if (direct) r.putParam(code::kDirectObject, *direct);
    return EventReply{0, r};
  };
  struct Case {
    const char* name;
    EventReply reply;
    const char* expected;  // "true", "false" or the failure code
  };
  // An error number outweighs a value: -1712 gives a timeout although true is there too. A zero
  // error number is accepted as a 32-bit integer, but a 64-bit zero has the wrong shape and makes
  // the reply unusable. The type alone can carry a boolean, so true and false without data count,
  // while the integer 1 is not taken for true. A failure of the sending itself is reported with
  // the same code as one inside the record.
  const Case cases[] = {
      {"bool_true", reply(std::nullopt, Descriptor::boolean(true)), "true"},
      {"errn_zero_and_fals", reply(Descriptor::int32(0), Descriptor::withData(code::kFalse, {})), "false"},
      {"true_without_data", reply(std::nullopt, Descriptor::withData(code::kTrue, {})), "true"},
      {"errn_timeout", reply(Descriptor::int32(-1712), Descriptor::boolean(true)), "music_timeout"},
      {"errn_not_permitted", reply(Descriptor::int32(-1743), std::nullopt), "automation_denied"},
      {"errn_of_another_shape", reply(Descriptor::int64(0), Descriptor::boolean(true)), "music_unavailable"},
      {"no_direct_object", reply(std::nullopt, std::nullopt), "music_unavailable"},
      {"direct_not_a_boolean", reply(std::nullopt, Descriptor::int32(1)), "music_unavailable"},
      {"send_timed_out", EventReply{-1712, {}}, "music_timeout"},
  };
  playOne(libraryTrack(7));
  for (const Case& c : cases) {
    auto app = std::make_shared<ReplyingApp>(sim.path(), time.clock());
    KBMusicBridge bridge(app, time.timing());
    const QString ref = read(bridge)["track"].toObject()["trackRef"].toString();
    ASSERT_FALSE(ref.isEmpty()) << c.name;
    // Set after the capture, on the app object that the bridge already holds, so the reply meets
    // the command and not the reading before it.
    app->lovedReply = c.reply;
    MusicFailure error;
    const auto value = bridge.favoriteForTrackRef(ref, &error);
    EXPECT_EQ(value ? QString(*value ? "true" : "false") : error.description, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kb::music::bridge
