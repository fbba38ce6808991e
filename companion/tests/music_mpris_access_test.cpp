/*
 * Checks how player state read over D-Bus through MPRIS becomes the snapshot, name, artwork and
 * failure codes that MprisMusicAccess gives out. One part feeds snapshotOf() plain values without
 * a bus; the fixture tests put FakePlayer objects on the session bus, each under its own
 * connection, and let the access follow them. Calls that may need an answer from a fake run inside
 * whileServing(), since the fakes live in the same process and must be served meanwhile. The usual
 * order is to change the fake's fields, send the signal, settle(), move the manual clock, then
 * read. Positions depend on that clock and not on real time, so the expected milliseconds are
 * exact.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QTemporaryDir>
#include <QUrl>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "music/mpris/mpris_music_access.h"
#include "music/music_error.h"
#include "music/source/default_music_access.h"
#include "music_mpris_test_support.h"

namespace kb::music::mpris {

using protocol::JSONObject;
using protocol::JSONValue;
using source::makeMusicAccess;

namespace {

using kb::testing::musicFailure;
using kb::testing::SteadyManualClock;
using kb::testing::whileServing;

// The artist is a QVariant because players may give a list or a single text, and both are tested.
// The track id is the same for all maps made here, so tests that switch tracks differ in title and
// artist, not in id. The length of 245'000'000 microseconds shows up as a durationMs of 245000.
QVariantMap metadata(const QString& title, const QVariant& artist, const QString& album = "Album") {
  return QVariantMap{{"mpris:trackid", QVariant::fromValue(QDBusObjectPath("/track/1"))},
                     {"xesam:title", title},
                     {"xesam:artist", artist},
                     {"xesam:album", album},
                     {"mpris:length", qlonglong(245'000'000)}};
}

// The map is taken by value, so the caller's copy stays as it was. Length is a QVariant to allow
// types other than the usual 64-bit integer; the caller below passes the double 1e18.
QVariantMap withLength(QVariantMap metadata, const QVariant& length) {
  metadata.insert("mpris:length", length);
  return metadata;
}

// Needs no bus: the player's values go straight into snapshotOf(), so this pins the conversion and
// its limits apart from any signal handling.
TEST(MprisSnapshot, ShapeOfAReading) {
  struct Case {
    const char* name;
    QString status;
    QVariantMap metadata;
    // Microseconds, as MPRIS counts them, while the snapshot has whole milliseconds: 12'345'678
    // becomes 12345. Negative and huge values are given on purpose; -3 must come out as 0.
    qint64 positionUs;
    std::string expected;  // JSON of the snapshot without "updatedAt"
  };
  // One byte past the longest text accepted, used for both an artist and an album.
  const QString long1001(1001, 'a');
  const QString long1000 = QString(998, 'a') + QChar(0xE9);  // 1000 bytes
  // A title or artist that is empty, too long or invisible gives a null track with both times 0,
  // while the state stays "playing". An album that is too long costs only the album, which becomes
  // empty. Times past a week are held at 7 * 24 * 3600 * 1000 = 604800000 ms. An unknown status
  // counts as stopped, and stopped drops the track even though its metadata is valid.
  const Case cases[] = {
      {"playing", "Playing", metadata("Song", QStringList{"A", "B"}), 12'345'678,
       R"({"provider":"applemusic","state":"playing","positionMs":12345,"durationMs":245000,"track":{"trackRef":"",
           "name":"Song","artist":"A, B","album":"Album","favorited":null,"favoriteWritable":false}})"},
      {"paused, artist as one text", "Paused", metadata("Song", QString("Solo")), 0,
       R"({"provider":"applemusic","state":"paused","positionMs":0,"durationMs":245000,"track":{"trackRef":"",
           "name":"Song","artist":"Solo","album":"Album","favorited":null,"favoriteWritable":false}})"},
      {"stopped", "Stopped", metadata("Song", QStringList{"A"}), 5'000'000,
       R"({"provider":"applemusic","state":"stopped","positionMs":0,"durationMs":0,"track":null})"},
      {"unknown status", "Buffering", metadata("Song", QStringList{"A"}), 5'000'000,
       R"({"provider":"applemusic","state":"stopped","positionMs":0,"durationMs":0,"track":null})"},
      {"no title", "Playing", metadata("", QStringList{"A"}), 5'000'000,
       R"({"provider":"applemusic","state":"playing","positionMs":0,"durationMs":0,"track":null})"},
      {"no artist", "Playing", metadata("Song", QStringList{}), 5'000'000,
       R"({"provider":"applemusic","state":"playing","positionMs":0,"durationMs":0,"track":null})"},
      {"artist of 1001 bytes", "Playing", metadata("Song", QStringList{long1001}), 5'000'000,
       R"({"provider":"applemusic","state":"playing","positionMs":0,"durationMs":0,"track":null})"},
      {"album of 1001 bytes", "Playing", metadata(long1000, QStringList{"A"}, long1001), -3,
       (R"({"provider":"applemusic","state":"playing","positionMs":0,"durationMs":245000,"track":{"trackRef":"",
           "name":")" +
        long1000.toStdString() + R"(","artist":"A","album":"","favorited":null,
           "favoriteWritable":false}})")},
      // The connector refuses times past seven days and names that are only invisible characters.
      {"position past a week", "Playing", metadata("Song", QStringList{"A"}), 650'000'000'000'000'000,
       R"({"provider":"applemusic","state":"playing","positionMs":604800000,"durationMs":245000,"track":{"trackRef":"",
           "name":"Song","artist":"A","album":"Album","favorited":null,"favoriteWritable":false}})"},
      {"length past a week", "Playing", withLength(metadata("Song", QStringList{"A"}), 1e18), 1'000,
       R"({"provider":"applemusic","state":"playing","positionMs":1,"durationMs":604800000,"track":{"trackRef":"",
           "name":"Song","artist":"A","album":"Album","favorited":null,"favoriteWritable":false}})"},
      {"control character artist", "Playing", metadata("Song", QStringList{QString(QChar(0x15))}), 5'000'000,
       R"({"provider":"applemusic","state":"playing","positionMs":0,"durationMs":0,"track":null})"},
      {"title of spaces", "Playing", metadata("  \u3000", QStringList{"A"}), 5'000'000,
       R"({"provider":"applemusic","state":"playing","positionMs":0,"durationMs":0,"track":null})"},
      {"title of U+FEFF and a tab", "Playing", metadata("\ufeff\t", QStringList{"A"}), 5'000'000,
       R"({"provider":"applemusic","state":"playing","positionMs":0,"durationMs":0,"track":null})"},
  };
  for (const auto& c : cases) {
    MprisMusicAccess::Player player{"org.mpris.MediaPlayer2.test", c.status, c.metadata, c.positionUs};
    JSONObject snapshot = MprisMusicAccess::snapshotOf(player, 1'700'000'000'123.9);
    // The fraction of the time is cut off, not rounded: 123.9 at the end becomes 123. Taking the
    // entry out also leaves the remaining object ready to be compared as a whole below.
    EXPECT_EQ(snapshot.take("updatedAt"), JSONValue(1'700'000'000'123.0)) << c.name;
    // Both sides are compared as JSON values, so the line breaks and indentation inside the raw
    // strings above make no difference.
    EXPECT_EQ(JSONValue(snapshot), JSONValue::fromJSON(QByteArray::fromStdString(c.expected))) << c.name;
  }
}

TEST(DefaultMusicAccess, WithoutASimulationTheSystemsPlayersAreRead) {
  // A default QProcessEnvironment is empty, so variables set on the machine running the test
  // cannot influence which access is made.
  const auto access = makeMusicAccess(QProcessEnvironment());
  EXPECT_NE(dynamic_cast<MprisMusicAccess*>(access.get()), nullptr);
}

// A player on a bus connection of its own that answers Properties.GetAll of the player interface, Get of its
// Position, and Get of the root interface's Identity when it has one; and sends the signals a test asks for.
class FakePlayer : public QDBusVirtualObject {
 public:
  // The name serves both as Qt's name for the connection and as the end of the service name, so
  // two fakes alive at once need different names. In the initializers, status and metadata inside
  // the parentheses are the parameters, which hide the members of the same name.
  FakePlayer(const QString& name, QString status, QVariantMap metadata)
      : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)),
        name_(name),
        status(std::move(status)),
        metadata(std::move(metadata)) {
    // The object is registered before the service name, so that whoever sees the name appear and
    // asks at once finds an object that answers.
    EXPECT_TRUE(connection_.registerVirtualObject("/org/mpris/MediaPlayer2", this));
    EXPECT_TRUE(connection_.registerService("org.mpris.MediaPlayer2." + name));
  }
  ~FakePlayer() override { leave(); }
  void leave() {
    // The destructor calls this again after a test has already made the player leave; the flag
    // keeps the second call from touching a connection that is closed.
    if (left_) return;
    left_ = true;
    connection_.unregisterService("org.mpris.MediaPlayer2." + name_);
    connection_.unregisterObject("/org/mpris/MediaPlayer2");
    QDBusConnection::disconnectFromBus(name_);
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Counted before anything is looked at, so refused messages count too. Tests that claim
    // nothing was sent compare this number.
    ++requests;
    if (message.interface() != "org.freedesktop.DBus.Properties") return false;
    // Without an identity this falls through to the end and returns false, which Qt answers with
    // an error, so the fake then acts like a player that has no such property.
    if (message.member() == "Get" && message.arguments() == QVariantList{"org.mpris.MediaPlayer2", "Identity"} &&
        identity) {
      ++identityRequests;
      return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(*identity))));
    }
    if (message.member() == "Get" && message.arguments() == QVariantList{"org.mpris.MediaPlayer2.Player", "Position"}) {
      ++positionRequests;
      return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(positionUs))));
    }
    // The interface named in the arguments is not looked at: any GetAll gets the player's
    // properties and is counted.
    if (message.member() != "GetAll") return false;
    ++allRequests;
    QDBusMessage reply = message.createReply();
    reply << QVariantMap{{"PlaybackStatus", status},
                         {"Metadata", QVariant::fromValue(metadata)},
                         {"Position", positionUs},
                         {"Rate", rate}};
    return connection.send(reply);
  }

  // Sends a signal from the player's object and waits until the bus has passed it on.
  void emitSignal(const QString& interface, const QString& member, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/mpris/MediaPlayer2", interface, member);
    signal.setArguments(arguments);
    EXPECT_TRUE(connection_.send(signal));
    // The bus handles one connection's messages in order: once it answered this, it has sent the signal on.
    connection_.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus.Peer", "Ping"));
  }
  // Only sends the signal and leaves the fake's own fields alone. A test that expects the
  // properties to be asked afterwards must set those fields first, or the answer will contradict
  // the signal. The last parameter lets a test announce properties of the root interface, such as
  // Identity.
  void changed(const QVariantMap& properties, const QStringList& invalidated = {},
               const QString& interface = "org.mpris.MediaPlayer2.Player") {
    emitSignal("org.freedesktop.DBus.Properties", "PropertiesChanged",
               {interface, QVariant::fromValue(properties), invalidated});
  }
  // Unlike changed(), this also moves the fake's own position, so a later question gets the same
  // value the signal carried.
  void seeked(qlonglong us) {
    positionUs = us;
    emitSignal("org.mpris.MediaPlayer2.Player", "Seeked", {us});
  }

  QDBusConnection connection_;
  QString name_;
  bool left_ = false;
  QString status;
  QVariantMap metadata;
  // Seven seconds, which is the 7000 ms that tests expect from a fake whose position they have not
  // set.
  qlonglong positionUs = 7'000'000;
  double rate = 1.0;
  // Unset means that asking for the Identity is refused.
  std::optional<QString> identity;
  int requests = 0;
  int allRequests = 0;
  int positionRequests = 0;
  int identityRequests = 0;
};

class MprisBusTest : public ::testing::Test {
 protected:
  // Fixture members are constructed before SetUp(), so the access already exists when a missing
  // bus is noticed; skipping here keeps the test body from running.
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run inside session.sh)";
  }
  // Lets the access take in what the players said, serving them meanwhile.
  void settle() {
    // The five seconds are a limit, not a wait. Running into it fails the test, so a missing
    // answer is reported here and not only as a wrong value later.
    EXPECT_TRUE(whileServing([&] { return access.catchUp(std::chrono::seconds(5)); }));
  }
  // The snapshot is taken outside whileServing(), so it has to come from what settle() already
  // took in.
  JSONObject read() {
    settle();
    return access.snapshot();
  }
  // Must be declared before the access, whose initializer calls clock.steady().
  SteadyManualClock clock;
  MprisMusicAccess access{{}, clock.steady()};
};

TEST_F(MprisBusTest, NoPlayerIsNotRunning) {
  // The controller's reading tells it without raising it (every second while no player runs).
  const auto reading = whileServing([&] { return access.reading(); });
  // reading() returns the failure code as a QString in place of a snapshot, whereas snapshot()
  // raises it, which is what musicFailure() catches further down.
  ASSERT_TRUE(std::holds_alternative<QString>(reading));
  EXPECT_EQ(std::get<QString>(reading), "music_not_running");
  EXPECT_EQ(whileServing([&] { return musicFailure([&] { access.snapshot(); }); }), "music_not_running");
  EXPECT_EQ(access.favoriteDiagnostics().value("stage"), JSONValue("connection_failed"));
  EXPECT_TRUE(access.playerName().isEmpty());
  EXPECT_EQ(whileServing([&] { return musicFailure([&] { access.artworkSnapshot(); }); }), "music_not_running");
}

TEST_F(MprisBusTest, PrefersAPlayingPlayerAndReadsEachOnceWhenItAppears) {
  // The playing one is started between the other two, so choosing simply the first or the last
  // player would fail the test.
  FakePlayer paused("paused", "Paused", metadata("Paused Song", QStringList{"P"}));
  FakePlayer playing("playing", "Playing", metadata("Playing Song", QStringList{"Q"}));
  FakePlayer stopped("stopped", "Stopped", metadata("Stopped Song", QStringList{"S"}));
  const JSONObject snapshot = whileServing([&] { return access.snapshot(); });
  EXPECT_EQ(snapshot.value("state"), JSONValue("playing"));
  EXPECT_EQ(snapshot.value("track").object()->value("name"), JSONValue("Playing Song"));
  EXPECT_EQ(snapshot.value("positionMs"), JSONValue(7000));
  // One GetAll for each of the three players: the ones not chosen are read too, so that a later
  // switch can do without asking.
  EXPECT_EQ(paused.allRequests + playing.allRequests + stopped.allRequests, 3);

  // Readings send nothing on the bus.
  const int asked = paused.requests + playing.requests + stopped.requests;
  for (int i = 0; i < 3; ++i) read();
  EXPECT_EQ(paused.requests + playing.requests + stopped.requests, asked);

  // Two players are now stopped and one is paused, which shows that paused comes before stopped.
  playing.status = "Stopped";
  playing.changed({{"PlaybackStatus", "Stopped"}});
  const JSONObject next = read();
  EXPECT_EQ(next.value("track").object()->value("name"), JSONValue("Paused Song"));
  EXPECT_EQ(next.value("state"), JSONValue("paused"));

  const JSONObject diagnostics = access.favoriteDiagnostics();
  EXPECT_EQ(diagnostics.value("stage"), JSONValue("reference_unavailable"));
  EXPECT_EQ(diagnostics.value("favoriteWritable"), JSONValue(false));
  EXPECT_EQ(diagnostics.value("automationAllowed"), JSONValue(true));
}

// One player through its life, each step a signal (or none) and the reading after it. Time is the test's clock.
TEST_F(MprisBusTest, TheMirrorFollowsThePlayersSignals) {
  EXPECT_EQ(musicFailure([&] { read(); }), "music_not_running");  // following, no player yet
  using namespace std::chrono_literals;
  // Empty until the first step creates the player. The steps hold it by reference and build on one
  // another, so their order cannot be changed freely.
  std::unique_ptr<FakePlayer> player;
  struct Step {
    const char* name;
    std::function<void()> act;
    std::chrono::milliseconds then;  // time passing after the signal was taken in
    std::string state;               // or a failure code
    std::string title;
    double positionMs;
  };
  // While playing, the position is the last known one plus elapsed time times rate. At 9000 the
  // rate becomes 2, and one second later it is 11000; asking the fake, still at 7000, would have
  // given 9000. Paused, the position stands still. Playing again from 60000, half a second at rate
  // 2 gives 61000. The invalidated property brings in the new rate and position as well, although
  // the signal names only Metadata, so the next second adds 1000 to 5000.
  const Step steps[] = {
      {"appears playing",
       [&] { player = std::make_unique<FakePlayer>("life", "Playing", metadata("One", QStringList{"A"})); }, 0ms,
       "playing", "One", 7000},
      {"two seconds later", [] {}, 2s, "playing", "One", 9000},
      {"plays at twice the rate",
       [&] {
         player->rate = 2;
         player->changed({{"Rate", 2.0}});
       },
       1s, "playing", "One", 11000},
      {"pauses (its position is asked)",
       [&] {
         player->status = "Paused";
         player->positionUs = 11'200'000;
         player->changed({{"PlaybackStatus", "Paused"}});
       },
       3s, "paused", "One", 11200},
      {"seeks while paused", [&] { player->seeked(60'000'000); }, 1s, "paused", "One", 60000},
      {"plays again",
       [&] {
         player->status = "Playing";
         player->positionUs = 60'000'000;
         player->changed({{"PlaybackStatus", "Playing"}});
       },
       500ms, "playing", "One", 61000},
      {"a new track",
       [&] {
         player->metadata = metadata("Two", QStringList{"B"});
         player->positionUs = 0;
         player->changed({{"Metadata", QVariant::fromValue(player->metadata)}});
       },
       0ms, "playing", "Two", 0},
      {"a property invalidated is read again",
       [&] {
         player->metadata = metadata("Three", QStringList{"C"});
         player->rate = 1;
         player->positionUs = 5'000'000;
         player->changed({}, {"Metadata"});
       },
       0ms, "playing", "Three", 5000},
      {"the same track's metadata again (a stream's length grows) asks nothing",
       [&] {
         player->positionUs = 999'000'000;  // would show if it were asked
         QVariantMap longer = player->metadata;
         longer.insert("mpris:length", qlonglong(300'000'000));
         player->changed({{"Metadata", QVariant::fromValue(longer)}});
       },
       1s, "playing", "Three", 6000},
      {"seeks while playing, then plays on", [&] { player->seeked(30'000'000); }, 1s, "playing", "Three", 31000},
      {"leaves", [&] { player->leave(); }, 0ms, "music_not_running", "", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    settle();
    // Time moves only after the signal was taken in; advanced earlier, it would be counted under
    // the old state, rate or position.
    clock.advance(step.then);
    JSONObject snapshot;
    const std::string failure = musicFailure([&] { snapshot = access.snapshot(); });
    // "(none)" stands for a call that raised nothing. On a failure there is no snapshot to check,
    // so the code is compared with the step's state and the rest is skipped. If an expected
    // failure does not come, the state comparison below fails instead.
    if (failure != "(none)") {
      EXPECT_EQ(failure, step.state);
      continue;
    }
    EXPECT_EQ(snapshot.value("state"), JSONValue(QString::fromStdString(step.state)));
    // A null track becomes an empty object here, so it fails the comparison instead of
    // dereferencing an empty optional.
    EXPECT_EQ(snapshot.value("track").object().value_or(JSONObject{}).value("name"),
              JSONValue(QString::fromStdString(step.title)));
    EXPECT_EQ(snapshot.value("positionMs"), JSONValue(step.positionMs));
  }
}

TEST_F(MprisBusTest, APlayerThatNeverSaysItSeekedIsReadAgainWhilePlayingOnly) {
  // Its position is asked every interval while it plays; here the interval is short and the clock the test's.
  MprisMusicAccess quick({}, clock.steady(), std::chrono::milliseconds(20));
  FakePlayer player("silent", "Playing", metadata("Song", QStringList{"A"}));
  // Does for this second access what settle() and read() do for the fixture's own.
  const auto readQuick = [&] {
    EXPECT_TRUE(whileServing([&] { return quick.catchUp(std::chrono::seconds(5)); }));
    return quick.snapshot().value("positionMs");
  };
  EXPECT_EQ(readQuick(), JSONValue(7000));
  player.positionUs = 100'000'000;  // jumped, without Seeked
  clock.advance(std::chrono::milliseconds(20));
  JSONValue position;
  // The new question goes out in real time, so the test polls, for at least two seconds before it
  // gives up. The clock stands still meanwhile: without a new question the position would stay at
  // 7000 + 20 = 7020, and with it the value is exactly 100000.
  for (int i = 0; i < 200 && position != JSONValue(100000); ++i) {
    whileServing([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    position = readQuick();
  }
  EXPECT_EQ(position, JSONValue(100000));

  // Paused, nothing is asked however long it stays so.
  player.status = "Paused";
  player.changed({{"PlaybackStatus", "Paused"}});
  // Takes in the pause and whatever it makes the access ask, so that those messages are not
  // counted against the quiet time that follows.
  readQuick();
  const int asked = player.requests;
  // Both kinds of time pass: 60 seconds on the test's clock and 200 real milliseconds, each many
  // times the 20 ms interval. The fake is served meanwhile, so a question would be seen.
  clock.advance(std::chrono::seconds(60));
  whileServing([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  readQuick();
  EXPECT_EQ(player.requests, asked);
}

TEST_F(MprisBusTest, NamesThePlayerItReadAskingItsIdentityOncePerPlayer) {
  FakePlayer paused("paused", "Paused", metadata("Paused Song", QStringList{"P"}));
  FakePlayer playing("playing", "Playing", metadata("Playing Song", QStringList{"Q"}));
  paused.identity = "Paused Player";
  playing.identity = "Playing Player";
  const auto readName = [&] {
    read();
    return access.playerName();
  };
  EXPECT_EQ(readName().toStdString(), "Playing Player");
  // Read a second time on purpose: the count below must still be one.
  EXPECT_EQ(readName().toStdString(), "Playing Player");
  EXPECT_EQ(playing.identityRequests, 1);
  // The fake's own status stays "Playing"; the switch to the other player comes from the value in
  // the signal alone.
  playing.changed({{"PlaybackStatus", "Stopped"}});
  EXPECT_EQ(readName().toStdString(), "Paused Player");
  EXPECT_EQ(paused.identityRequests, 1);
}

TEST_F(MprisBusTest, APlayerWithoutIdentityHasNoNameUntilItGivesOne) {
  FakePlayer player("player", "Playing", metadata("Song", QStringList{"A"}));
  read();
  EXPECT_TRUE(access.playerName().isEmpty());
  // The fake still refuses to give an Identity, so this name can only come from the signal.
  player.changed({{"Identity", "Now Named"}}, {}, "org.mpris.MediaPlayer2");
  read();
  EXPECT_EQ(access.playerName().toStdString(), "Now Named");
  // An Identity invalidated is asked.
  player.identity = "Renamed";
  player.changed({}, {"Identity"}, "org.mpris.MediaPlayer2");
  read();
  EXPECT_EQ(access.playerName().toStdString(), "Renamed");
}

TEST_F(MprisBusTest, FavoritesCannotBeReadOrWritten) {
  FakePlayer player("player", "Playing", metadata("Song", QStringList{"A"}));
  const JSONObject snapshot = read();
  const auto track = *snapshot.value("track").object();
  EXPECT_EQ(track.value("favoriteWritable").kind(), JSONValue::Kind::boolean);
  EXPECT_EQ(track.value("favoriteWritable"), JSONValue(false));
  EXPECT_EQ(track.value("trackRef"), JSONValue(""));
  EXPECT_EQ(musicFailure([&] { access.favorite("REF"); }), "track_unavailable");
  // The callback's consent changes nothing: with or without it the failure code is the same.
  EXPECT_EQ(musicFailure([&] { access.favorite("REF", [] { return true; }); }), "track_unavailable");
  EXPECT_EQ(musicFailure([&] { access.setFavorite("REF", true, [] { return true; }); }), "track_unavailable");
  EXPECT_NO_THROW(access.requestAuthorization());
}

TEST_F(MprisBusTest, ArtworkSideSendsNothingToThePlayer) {
  FakePlayer player("player", "Playing", metadata("Song", QStringList{"A"}));
  read();
  const int asked = player.requests;
  // Run while serving, so that a question to the player would arrive and be counted instead of
  // going unnoticed.
  const auto artwork = whileServing([&] { return access.artworkSnapshot(); });
  EXPECT_EQ(player.requests, asked);
  // The result must be present but empty; that is how a track without a cover is told.
  ASSERT_TRUE(artwork);
  EXPECT_TRUE(artwork->isEmpty()) << "the player names no cover";
}

TEST_F(MprisBusTest, ArtworkFromALocalFileOnly) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QImage cover(1200, 800, QImage::Format_RGB32);
  cover.fill(qRgb(200, 40, 40));
  const QString coverPath = dir.filePath("cover.png");
  ASSERT_TRUE(cover.save(coverPath));
  const QString fifoPath = dir.filePath("fifo");
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. Code
  // that opened it like a plain file would hang the test.
  ASSERT_EQ(mkfifo(QFile::encodeName(fifoPath).constData(), 0600), 0);
  const QString textPath = dir.filePath("notes.txt");
  QFile text(textPath);
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not an image");
  // Closing writes out what is buffered, so the file has its text before the access looks at it.
  text.close();

  struct Case {
    const char* name;
    QString artUrl;
    bool artwork;
  };
  const Case cases[] = {
      {"local file", QUrl::fromLocalFile(coverPath).toString(), true},
      {"remote address", "https://127.0.0.1:9/cover.png", false},
      {"missing file", QUrl::fromLocalFile(dir.filePath("missing.png")).toString(), false},
      {"a FIFO is never waited on", QUrl::fromLocalFile(fifoPath).toString(), false},
      {"not an image", QUrl::fromLocalFile(textPath).toString(), false},
      {"a directory", QUrl::fromLocalFile(dir.path()).toString(), false},
  };
  FakePlayer player("art", "Playing", {});
  // Where a reading says its cover comes from: the controller asks again for a track only when this changes.
  std::set<QString> sources;
  for (const auto& c : cases) {
    // The case's name is the title, so each case is a new track and the name can be checked in the
    // result.
    player.metadata = metadata(c.name, QStringList{"Artist"});
    player.metadata.insert("mpris:artUrl", c.artUrl);
    player.changed({{"Metadata", QVariant::fromValue(player.metadata)}});
    settle();
    read();
    const auto source = access.artworkSource();
    ASSERT_TRUE(source) << c.name;
    // Insertion fails if an earlier case gave the same source, so covers with different addresses
    // must have different sources, even those that yield no picture.
    EXPECT_TRUE(sources.insert(*source).second) << c.name;
    read();
    // Reading the same track again must leave the source as it was.
    EXPECT_EQ(access.artworkSource(), source) << c.name;
    const auto result = whileServing([&] { return access.artworkSnapshot(); });
    ASSERT_TRUE(result) << c.name;
    if (!c.artwork) {
      EXPECT_TRUE(result->isEmpty()) << c.name;
      continue;
    }
    const auto track = *result->value("track").object();
    EXPECT_EQ(track.value("name"), JSONValue(c.name));
    const auto base64 = track.value("artworkBase64").string();
    ASSERT_TRUE(base64) << c.name;
    // The cover was saved as PNG and is decoded here as JPEG, so it must have been converted on
    // the way.
    const QImage jpeg = QImage::fromData(QByteArray::fromBase64(base64->toLatin1()), "jpeg");
    // The longer side is reduced to 256 and the other follows: 800 * 256 / 1200 = 170.67, cut to
    // 170.
    EXPECT_EQ(jpeg.size(), QSize(256, 170)) << c.name;
  }
}

}  // namespace
}  // namespace kb::music::mpris
