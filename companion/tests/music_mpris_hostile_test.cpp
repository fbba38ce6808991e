// MprisMusicAccess against players that lie about their types, send huge replies or name files that are not
// covers. Runs inside session.sh (a private session bus).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "music/mpris/mpris_mirror.h"
#include "music/mpris/mpris_music_access.h"
#include "music/native_text.h"
#include "music_mpris_test_support.h"

// Puts fake media players on the session bus, each on its own connection, and checks what
// MprisMusicAccess reports when their replies, signals or cover addresses are wrong. A
// HostilePlayer answers property requests through a callback and counts them, so a test can check
// both the reading and how often it was asked for. The fixture keeps a paused, well-behaved player
// beside it and a clock that tests move by hand. Tests change a player, wait in read() until the
// access has caught up, then compare the snapshot. IntPair exists to put an array of structures on
// the wire.
struct IntPair {
  int a = 0;
  int b = 0;
};
// Lets QVariant and the D-Bus type registration in SetUp carry the struct. pairs() depends on
// both.
Q_DECLARE_METATYPE(IntPair)
QDBusArgument& operator<<(QDBusArgument& out, const IntPair& pair) {
  // beginStructure and endStructure give the signature (ii). Without them the two numbers would be
  // written as separate values and the array in pairs() would not be a(ii).
  out.beginStructure();
  out << pair.a << pair.b;
  out.endStructure();
  return out;
}
// Registration with Qt D-Bus needs both directions, even though the tests only send pairs. The
// fields must be read in the order they were written.
const QDBusArgument& operator>>(const QDBusArgument& in, IntPair& pair) {
  in.beginStructure();
  in >> pair.a >> pair.b;
  in.endStructure();
  return in;
}

namespace kb::music::mpris {
namespace {

using kb::testing::SteadyManualClock;
using kb::testing::whileServing;

// A player on a bus connection of its own whose GetAll reply is whatever `answer` puts in it.
class HostilePlayer : public QDBusVirtualObject {
 public:
  using Answer = std::function<void(QDBusMessage&)>;
  // `name` serves both as Qt's name for the connection and as the end of the service name. Two
  // players alive together therefore need different names, or they would share one connection.
  HostilePlayer(const QString& name, Answer answer)
      : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)),
        name_(name),
        answer_(std::move(answer)) {
    // The object is registered before the service name, so a client that asks as soon as the name
    // appears already finds something to answer it.
    EXPECT_TRUE(connection_.registerVirtualObject("/org/mpris/MediaPlayer2", this));
    EXPECT_TRUE(connection_.registerService("org.mpris.MediaPlayer2." + name));
  }
  // Undoes the constructor in reverse: the name goes first, so clients see the player leave while
  // its object still exists. Dropping the connection name at the end lets a later player with the
  // same name open a new connection, as the loop over wrong types does.
  ~HostilePlayer() override {
    connection_.unregisterService("org.mpris.MediaPlayer2." + name_);
    connection_.unregisterObject("/org/mpris/MediaPlayer2");
    QDBusConnection::disconnectFromBus(name_);
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Only GetAll is answered, for whatever interface it names. For anything else, such as a Get
    // of one property, returning false makes Qt send an error reply, so the access must cope
    // without those values.
    if (message.interface() != "org.freedesktop.DBus.Properties" || message.member() != "GetAll") {
      ++otherRequests;
      return false;
    }
    // Counted before the answer is built, so a request counts even if its reply is empty or too
    // large to be delivered.
    ++requests;
    QDBusMessage reply = message.createReply();
    answer_(reply);
    return connection.send(reply);
  }
  // Sends signals from the player's object and waits until the bus has passed them on.
  void emitSignals(const QString& interface, const QString& member, const std::vector<QVariantList>& signalArguments) {
    for (const QVariantList& arguments : signalArguments) {
      QDBusMessage signal = QDBusMessage::createSignal("/org/mpris/MediaPlayer2", interface, member);
      signal.setArguments(arguments);
      EXPECT_TRUE(connection_.send(signal));
    }
    // The bus daemon handles one connection's messages in order, so its answer to this ping means
    // it has already dealt with the signals sent before. It does not mean that the access has
    // processed them; read() waits for that.
    connection_.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus.Peer", "Ping"));
  }
  int requests = 0;  // GetAll
  int otherRequests = 0;

 private:
  QDBusConnection connection_;
  QString name_;
  Answer answer_;
};

// Containers of the given D-Bus types, built by hand so that any signature can be sent.
QVariant stringMap(const QString& key, const QString& value) {
  // The values are plain strings, which gives a{ss}. Proper MPRIS metadata is a{sv}, with each
  // value wrapped in a variant, so the content looks right and only the signature is wrong.
  QDBusArgument argument;
  argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
  argument.beginMapEntry();
  argument << key << value;
  argument.endMapEntry();
  argument.endMap();
  return QVariant::fromValue(argument);
}

// Has the signature a{iv}: the values are variants as they should be, but the keys are numbers.
QVariant intKeyedMap() {
  QDBusArgument argument;
  argument.beginMap(QMetaType::fromType<int>(), QMetaType::fromType<QDBusVariant>());
  argument.beginMapEntry();
  argument << 1 << QDBusVariant(QStringLiteral("xesam:title"));
  argument.endMapEntry();
  argument.endMap();
  return QVariant::fromValue(argument);
}

// Has the signature a(ii). IntPair must be registered first, which SetUp does, because Qt needs
// its signature to open the array.
QVariant pairs() {
  QDBusArgument argument;
  argument.beginArray(QMetaType::fromType<IntPair>());
  argument << IntPair{1, 2} << IntPair{3, 4};
  argument.endArray();
  return QVariant::fromValue(argument);
}

// Has the signature ai. It stands in for whole metadata, for the artist list and for the list of
// invalidated properties.
QVariant integers() {
  QDBusArgument argument;
  argument.beginArray(QMetaType::fromType<int>());
  argument << 1 << 2 << 3;
  argument.endArray();
  return QVariant::fromValue(argument);
}

// Has the signature (si), a structure where a map or a single value is expected.
QVariant structure() {
  QDBusArgument argument;
  argument.beginStructure();
  argument << QStringLiteral("Playing") << 7;
  argument.endStructure();
  return QVariant::fromValue(argument);
}

QVariantMap goodMetadata(const QString& title) {
  // The length is in microseconds, so this is one second, and the cast makes it a 64-bit integer
  // on the bus. Tests here expect positions beyond it, such as 5000 ms after a seek, so the
  // reported position is not held to the track's length.
  return {{"xesam:title", title}, {"xesam:artist", QStringList{"Artist"}}, {"mpris:length", qlonglong(1'000'000)}};
}

// A GetAll answer of a playing player with these properties over the usual ones.
HostilePlayer::Answer playing(const QVariantMap& properties) {
  // The properties are captured by value because the answer runs long after the caller's map is
  // gone.
  return [properties](QDBusMessage& reply) {
    QVariantMap all{{"PlaybackStatus", "Playing"}, {"Metadata", goodMetadata("Hostile Song")}};
    // insert replaces an existing key, so a test that passes only a bad Metadata still sends
    // "Playing". That matters: a playing player wins over the paused good one, so accepting it
    // would show in the snapshot.
    for (auto it = properties.begin(); it != properties.end(); ++it) all.insert(it.key(), it.value());
    reply << all;
  };
}

// Members are built in the order they are declared and destroyed in reverse. The good player is
// thus on the bus before the access is created, and the access is gone before the clock and the
// player it uses.
class MprisHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test has to check for the bus
    // itself.
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run inside session.sh)";
    qDBusRegisterMetaType<IntPair>();
  }
  // A well-behaved paused player beside the hostile one: its reading is what a poll must give.
  HostilePlayer good{"good", [](QDBusMessage& reply) {
                       reply << QVariantMap{{"PlaybackStatus", "Paused"}, {"Metadata", goodMetadata("Good Song")}};
                     }};
  // Moves only when a test advances it, so expected positions can be compared exactly instead of
  // within a tolerance.
  SteadyManualClock clock;
  MprisMusicAccess access{{}, clock.steady()};
  // A reading once the access has taken in what the players said.
  JSONObject read() {
    // The players that must answer live in this same process, so the wait runs inside
    // whileServing. A failed wait marks the test as failed, but the snapshot is still returned.
    EXPECT_TRUE(whileServing([&] { return access.catchUp(std::chrono::seconds(10)); }));
    return access.snapshot();
  }
};

// Each case brings in a playing player with one wrong type. If the player is rejected as a whole,
// the paused good player shows through; if only its track is unusable, the state is still
// "playing" but the track is null.
TEST_F(MprisHostile, WrongTypesAreSkippedNeverDemarshalled) {
  struct Case {
    const char* name;
    HostilePlayer::Answer answer;
    bool absent;  // the player is not considered at all; else it counts, without a track
  };
  // The last two cases have a valid title and only a wrong artist. They show that one bad field
  // costs the player its track, but not its place among the players.
  const Case cases[] = {
      {"Metadata a{ss}", playing({{"Metadata", stringMap("xesam:title", "T")}}), true},
      {"Metadata a{iv}", playing({{"Metadata", intKeyedMap()}}), true},
      {"Metadata a(ii)", playing({{"Metadata", pairs()}}), true},
      {"Metadata ai", playing({{"Metadata", integers()}}), true},
      {"Metadata s", playing({{"Metadata", QStringLiteral("not a map")}}), true},
      {"GetAll a{ss}", [](QDBusMessage& reply) { reply << stringMap("PlaybackStatus", "Playing"); }, true},
      {"GetAll (si)", [](QDBusMessage& reply) { reply << structure(); }, true},
      {"GetAll s", [](QDBusMessage& reply) { reply << QStringLiteral("Playing"); }, true},
      {"GetAll nothing", [](QDBusMessage&) {}, true},
      {"artist ai", playing({{"Metadata", QVariantMap{{"xesam:title", "T"}, {"xesam:artist", integers()}}}}), false},
      {"artist a{ss}",
       playing({{"Metadata", QVariantMap{{"xesam:title", "T"}, {"xesam:artist", stringMap("a", "b")}}}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so it has left the bus before the next case takes the same
    // name.
    HostilePlayer hostile("hostile", c.answer);
    const JSONObject snapshot = read();
    // Exactly one request: a reply of the wrong type must not make the access ask again.
    EXPECT_EQ(hostile.requests, 1);
    if (c.absent) {
      EXPECT_EQ(snapshot.value("state"), JSONValue("paused"));
      ASSERT_TRUE(snapshot.value("track").object());
      EXPECT_EQ(snapshot.value("track").object()->value("name"), JSONValue("Good Song"));
    } else {
      EXPECT_EQ(snapshot.value("state"), JSONValue("playing"));
      // The good player is paused, so "playing" can only come from the hostile one. Its null track
      // shows that the good player's song was not mixed in.
      EXPECT_TRUE(snapshot.value("track").isNull());
    }
    // The artwork side reads the same way.
    EXPECT_NO_THROW(whileServing([&] { return access.artworkSnapshot(); }));
  }
}

TEST_F(MprisHostile, AReplyOverTheLimitLeavesItsPlayerOut) {
  // A title of 5 MB (the players sent 50 MB): the bus library refuses the message before reading it.
  const QString huge(5 << 20, u'x');
  HostilePlayer hostile("hostile", playing({{"Metadata", goodMetadata(huge)}}));
  const JSONObject first = read();
  // value_or turns a missing track into an empty object, so the comparison fails with a message
  // instead of reading an absent value.
  EXPECT_EQ(first.value("track").object().value_or(JSONObject{}).value("name"), JSONValue("Good Song"));
  EXPECT_GE(hostile.requests, 1);
  // Left out from now on, while the others are still followed.
  const int asked = hostile.requests;
  // Nothing has changed on the bus, so this read must neither ask the excluded player again nor
  // lose the good one.
  const JSONObject second = read();
  EXPECT_EQ(second.value("track").object().value_or(JSONObject{}).value("name"), JSONValue("Good Song"));
  EXPECT_EQ(hostile.requests, asked);
  // The arguments are the interface, the changed properties and the invalidated names. The good
  // player's GetAll answer still says "Paused", so the "playing" expected next has to come from
  // the value in this signal.
  good.emitSignals("org.freedesktop.DBus.Properties", "PropertiesChanged",
                   {{"org.mpris.MediaPlayer2.Player", QVariant::fromValue(QVariantMap{{"PlaybackStatus", "Playing"}}),
                     QStringList{}}});
  EXPECT_EQ(read().value("state"), JSONValue("playing"));
  EXPECT_NO_THROW(whileServing([&] { return access.artworkSnapshot(); }));
}

// The good player and kMostPlayers - 1 stopped ones fill the limit exactly, and one more arrives
// after that.
TEST_F(MprisHostile, EveryPlayerIsFollowedUpToTheLimitNewestLeftOut) {
  // Makes the access take in the good player before the others appear.
  read();
  // Names that sort before the real player's no longer hide it.
  std::vector<std::unique_ptr<HostilePlayer>> others;
  // Starts at 1 because the good player takes one place. The names are a01, a02 and so on, which
  // sort before "good".
  for (int i = 1; i < MprisMusicAccess::kMostPlayers; ++i) {
    others.push_back(
        std::make_unique<HostilePlayer>(QStringLiteral("a%1").arg(i, 2, 10, QChar(u'0')), [](QDBusMessage& reply) {
          reply << QVariantMap{{"PlaybackStatus", "Stopped"}};
        }));
  }
  const JSONObject snapshot = read();
  EXPECT_EQ(snapshot.value("state"), JSONValue("paused"));
  EXPECT_EQ(snapshot.value("track").object().value_or(JSONObject{}).value("name"), JSONValue("Good Song"));
  for (const auto& player : others) EXPECT_EQ(player->requests, 1);
  // One too many: the newest is not followed.
  HostilePlayer late("late", playing({}));
  // The late player claims to be playing and would win if it were followed. "paused" together with
  // zero requests shows that it was not even asked.
  EXPECT_EQ(read().value("state"), JSONValue("paused"));
  EXPECT_EQ(late.requests, 0);
}

// Sends signals with a wrong type, a wrong number of arguments or an impossible value, and checks
// after each that state, track and position go on as if it had not come.
TEST_F(MprisHostile, WronglyTypedSignalsAreNotRead) {
  HostilePlayer hostile("hostile", playing({}));
  const QString player = "org.mpris.MediaPlayer2.Player";
  // Differs from the hostile player's real state, so a malformed signal that was applied anyway
  // would turn the snapshot to "paused".
  const auto paused = QVariant::fromValue(QVariantMap{{"PlaybackStatus", "Paused"}});
  struct Case {
    const char* name;
    const char* member;  // PropertiesChanged or Seeked
    QVariantList arguments;
  };
  const Case cases[] = {
      {"interface not a text", "PropertiesChanged", {7, paused, QStringList{}}},
      {"changed a{ss}", "PropertiesChanged", {player, stringMap("PlaybackStatus", "Paused"), QStringList{}}},
      {"changed a(ii)", "PropertiesChanged", {player, pairs(), QStringList{}}},
      {"changed a text", "PropertiesChanged", {player, QStringLiteral("Paused"), QStringList{}}},
      {"invalidated ai", "PropertiesChanged", {player, paused, integers()}},
      {"two arguments", "PropertiesChanged", {player, paused}},
      {"four arguments", "PropertiesChanged", {player, paused, QStringList{}, 1}},
      {"PlaybackStatus a number",
       "PropertiesChanged",
       {player, QVariant::fromValue(QVariantMap{{"PlaybackStatus", 1}}), QStringList{}}},
      {"PlaybackStatus a structure",
       "PropertiesChanged",
       {player, QVariant::fromValue(QVariantMap{{"PlaybackStatus", structure()}}), QStringList{}}},
      {"Metadata a{ss}",
       "PropertiesChanged",
       {player, QVariant::fromValue(QVariantMap{{"Metadata", stringMap("xesam:title", "T")}}), QStringList{}}},
      {"Metadata ai",
       "PropertiesChanged",
       {player, QVariant::fromValue(QVariantMap{{"Metadata", integers()}}), QStringList{}}},
      {"Rate a text", "PropertiesChanged", {player, QVariant::fromValue(QVariantMap{{"Rate", "fast"}}), QStringList{}}},
      {"Rate not a number",
       "PropertiesChanged",
       {player, QVariant::fromValue(QVariantMap{{"Rate", std::nan("")}}), QStringList{}}},
      {"Identity a number",
       "PropertiesChanged",
       {"org.mpris.MediaPlayer2", QVariant::fromValue(QVariantMap{{"Identity", 5}}), QStringList{}}},
      {"Seeked a text", "Seeked", {QStringLiteral("60000000")}},
      {"Seeked a double", "Seeked", {1.5e300}},
      {"Seeked a structure", "Seeked", {structure()}},
      {"Seeked two positions", "Seeked", {qlonglong(1), qlonglong(2)}},
      {"Seeked nothing", "Seeked", {}},
  };
  const JSONObject before = read();
  ASSERT_EQ(before.value("state"), JSONValue("playing"));
  // The starting point for the sums below: GetAll gave no Position and the clock has not moved
  // yet.
  ASSERT_EQ(before.value("positionMs"), JSONValue(0));
  int seconds = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(std::chrono::seconds(1));  // a new second: no case counts as part of a flood
    const QString interface = QString(c.member) == "Seeked" ? player : "org.freedesktop.DBus.Properties";
    hostile.emitSignals(interface, c.member, {c.arguments});
    const JSONObject after = read();
    EXPECT_EQ(after.value("state"), JSONValue("playing"));
    EXPECT_EQ(after.value("track").object().value_or(JSONObject{}).value("name"), JSONValue("Hostile Song"));
    // Playing at rate 1 from 0, a second per case.
    seconds += 1;
    // The third case, for example, expects 3000 ms. A seek or rate that slipped through would
    // break this sum in the same case or in a later one.
    EXPECT_EQ(after.value("positionMs"), JSONValue(1000.0 * seconds));
  }
  // The same signals well typed are read.
  clock.advance(std::chrono::seconds(1));
  // 5,000,000 microseconds are 5000 ms. Without the seek the position would have run on to 20000
  // ms after the 19 cases and this extra second, so 5000 shows that the signal was read.
  hostile.emitSignals(player, "Seeked", {{qlonglong(5'000'000)}});
  EXPECT_EQ(read().value("positionMs").number().value_or(0), 5000);
}

TEST_F(MprisHostile, AnyRateOrPositionStaysANumber) {
  // Rates and positions far outside what a player plays: the position stays a number the connector takes (a
  // conversion out of range would give the smallest one, so 0): far along is the longest it takes, never below 0.
  HostilePlayer hostile("hostile", playing({{"Position", std::numeric_limits<qlonglong>::max()}}));
  struct Case {
    const char* name;
    double rate;
    qlonglong seekedUs;
    bool far;  // far along (the longest position the connector takes), else at 0
  };
  const Case cases[] = {
      {"largest position, huge rate", 1e300, std::numeric_limits<qlonglong>::max(), true},
      {"smallest position, huge negative rate", -1e300, std::numeric_limits<qlonglong>::min(), false},
      {"largest position, rate 1", 1, std::numeric_limits<qlonglong>::max(), true},
  };
  read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(std::chrono::seconds(1));
    // The rate is sent before the seek, so the position is set last and time then runs on from it
    // at the new rate.
    hostile.emitSignals(
        "org.freedesktop.DBus.Properties", "PropertiesChanged",
        {{"org.mpris.MediaPlayer2.Player", QVariant::fromValue(QVariantMap{{"Rate", c.rate}}), QStringList{}}});
    hostile.emitSignals("org.mpris.MediaPlayer2.Player", "Seeked", {{c.seekedUs}});
    // Takes in both signals before the clock jumps, so that the whole year counts at the new rate
    // from the new position.
    read();
    // A year is about 3.2e10 ms. Times a rate of 1e300 that passes the largest double, about
    // 1.8e308, so a plain product in milliseconds would be infinite.
    clock.advance(std::chrono::hours(24 * 365));
    const JSONObject snapshot = read();
    // -1 stands for a missing position, so that it cannot pass for the 0 that the backward case
    // expects.
    const double position = snapshot.value("positionMs").number().value_or(-1);
    EXPECT_TRUE(std::isfinite(position));
    if (c.far) {
      EXPECT_EQ(position, kb::music::kNativeLongestMs);
    } else {
      EXPECT_EQ(position, 0);
    }
  }
}

TEST_F(MprisHostile, APlayerFloodingSignalsIsReadAtMostOnceASecond) {
  QString title = "Before";
  // Captures the title by reference, so each GetAll gives the current one. The Seeked signals
  // carry no title, so "After" can reach the snapshot only through a new GetAll.
  HostilePlayer hostile("hostile", [&](QDBusMessage& reply) {
    reply << QVariantMap{{"PlaybackStatus", "Playing"}, {"Metadata", goodMetadata(title)}};
  });
  EXPECT_EQ(read().value("track").object().value_or(JSONObject{}).value("name"), JSONValue("Before"));
  ASSERT_EQ(hostile.requests, 1);
  std::vector<QVariantList> flood;
  // 500 valid seeks, 0 to 499 seconds, with no clock advance between them, so they all fall within
  // the same second of the test's clock.
  for (int i = 0; i < 500; ++i) flood.push_back({qlonglong(i) * 1'000'000});
  title = "After";
  hostile.emitSignals("org.mpris.MediaPlayer2.Player", "Seeked", flood);
  read();
  // Past the budget its signals only mark it changed; it is read once, within a second.
  for (int i = 0; i < 300 && hostile.requests < 2; ++i) {
    whileServing([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  }
  EXPECT_EQ(hostile.requests, 2);
  EXPECT_EQ(read().value("track").object().value_or(JSONObject{}).value("name"), JSONValue("After"));
  EXPECT_LE(hostile.otherRequests, MprisMirror::kMostSignalsPerSecond + 1) << "Identity, and a Position per Seeked";
  // Longer than a second, so a player that was still marked as changed would be read a third time
  // here.
  whileServing([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  EXPECT_EQ(hostile.requests, 2) << "read again with nothing new";
}

// Makes the folders of `path` and writes a small picture there; empty on failure.
QString picture(const QString& path, QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner) {
  if (!QDir().mkpath(QFileInfo(path).path())) return {};
  QImage image(64, 64, QImage::Format_RGB32);
  image.fill(qRgb(10, 120, 200));
  // Permissions are set after saving, so they do not depend on the process's umask. The default is
  // readable and writable by the owner only.
  if (!image.save(path, "PNG") || !QFile::setPermissions(path, permissions)) return {};
  return path;
}

// Points a variable elsewhere for the life of the object.
class ScopedVariable {
 public:
  // The old value is saved in the initializer list, before the body overwrites it. Only the
  // pointer to the name is kept, so the name must outlive the object, as a string literal does.
  // The change applies to the whole process.
  ScopedVariable(const char* name, const QString& value) : name_(name), old_(qgetenv(name)) {
    qputenv(name, QFile::encodeName(value));
  }
  ~ScopedVariable() { qputenv(name_, old_); }

 private:
  const char* name_;
  QByteArray old_;
};

// Offers one cover address after another through the same player and checks which are delivered.
// Accepted places are the cache, a Flatpak player's cache, the folder of the existing playing
// track, and the user's own files in /tmp. What counts is where a link leads, not where it lies.
TEST_F(MprisHostile, CoversAreReadOnlyFromWherePlayersKeepThem) {
  // A home of its own outside /tmp (session.sh keeps its directories there, where the /tmp rule would apply).
  QTemporaryDir root(QStringLiteral("/var/tmp/kb-mpris-art.XXXXXX"));
  ASSERT_TRUE(root.isValid());
  ASSERT_TRUE(QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QString home = root.filePath("home");
  const QString cache = root.filePath("cache");
  // The access was built with the fixture, before these changes, so the cache cases hold only if
  // it looks the folders up later than its construction.
  ScopedVariable homeVariable("HOME", home);
  ScopedVariable cacheVariable("XDG_CACHE_HOME", cache);
  QTemporaryDir tmp(QStringLiteral("/tmp/kb-mpris-art.XXXXXX"));
  ASSERT_TRUE(tmp.isValid());
  const QString cached = picture(cache + "/player/cover.png");
  const QString album = home + "/Music/Album";
  const QString inAlbum = picture(album + "/cover.png");
  const QString belowAlbum = picture(album + "/Scans/back.png");
  // An empty file is enough, since the cases depend on the track existing and on its folder, not
  // on its sound.
  QFile track(album + "/01.flac");
  ASSERT_TRUE(track.open(QIODevice::WriteOnly));
  track.close();
  const QString secret = picture(home + "/Private/secret.png");
  const QString flatpak = picture(home + "/.var/app/org.example.Player/cache/art/cover.png");
  const QString flatpakData = picture(home + "/.var/app/org.example.Player/data/cover.png");
  const QString ours = picture(tmp.filePath("ours.png"));
  const QString others = picture(tmp.filePath("others.png"));
  // Giving a file to another user needs the privilege to change owners, so without it the test
  // stops here.
  ASSERT_EQ(::chown(QFile::encodeName(others).constData(), 65534, 65534), 0);
  ASSERT_FALSE(cached.isEmpty() || inAlbum.isEmpty() || belowAlbum.isEmpty() || secret.isEmpty() || flatpak.isEmpty() ||
               flatpakData.isEmpty() || ours.isEmpty() || others.isEmpty());
  // Opening a FIFO for reading normally blocks until someone writes, and nobody does here, so a
  // plain open would hang instead of failing.
  const QString fifo = cache + "/player/fifo";
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  // Puts a symbolic link in the player's cache folder, which exists because the cached cover was
  // saved there, and returns the link's own path, not the target's.
  const auto link = [&](const QString& name, const QString& target) {
    const QString path = cache + "/player/" + name;
    EXPECT_TRUE(QFile::link(target, path));
    return path;
  };
  // Encodes a path fully. The %00 cases add their ending after this step, since encoding it here
  // would turn its percent sign into %25.
  const auto url = [](const QString& path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); };

  struct Case {
    const char* name;
    QString artUrl;
    QString trackUrl;
    bool artwork;
  };
  // The private picture belongs to the user and is readable, so its refusal must come from its
  // location and not from file permissions.
  const Case cases[] = {
      {"in the cache", url(cached), {}, true},
      {"in a Flatpak player's cache", url(flatpak), {}, true},
      {"beside the playing track", url(inAlbum), url(album + "/01.flac"), true},
      {"in /tmp, the player's own", url(ours), {}, true},
      {"a link in the cache to the cache", url(link("same.png", cached)), {}, true},
      {"elsewhere in the home, 0600", url(secret), {}, false},
      {"beside a track that does not exist", url(secret), url(home + "/Private/none.flac"), false},
      {"below the track's folder", url(belowAlbum), url(album + "/01.flac"), false},
      {"beside the track, with no track playing", url(inAlbum), {}, false},
      {"in a Flatpak player's data", url(flatpakData), {}, false},
      {"in /tmp, another user's", url(others), {}, false},
      {"a terminal device", "file:///dev/ptmx", {}, false},
      {"a FIFO in the cache", url(fifo), {}, false},
      {"a link in the cache to a private picture", url(link("secret.png", secret)), {}, false},
      {"a link in the cache to a device", url(link("ptmx", "/dev/ptmx")), {}, false},
      {"%00 ends nothing", url(cached) + "%00.txt", {}, false},
      {"%00 before a name that exists", "file://" + cache + "/player/cover.png%00", {}, false},
      {"not a file address", "https://127.0.0.1:9/cover.png", {}, false},
  };
  QVariantMap metadata;
  // Reads the shared metadata by reference, so a GetAll at any moment agrees with the signal sent
  // for the current case.
  HostilePlayer player("art", [&](QDBusMessage& reply) {
    reply << QVariantMap{{"PlaybackStatus", "Playing"}, {"Metadata", metadata}};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Using the case's name as the title lets the check at the end tell this case's cover from one
    // left over from an earlier case.
    metadata = goodMetadata(c.name);
    metadata.insert("mpris:artUrl", c.artUrl);
    if (!c.trackUrl.isEmpty()) metadata.insert("xesam:url", c.trackUrl);
    // Moves to a new second, so this many changes in a row do not use up the signal budget that
    // the flood test exercises.
    clock.advance(std::chrono::seconds(1));
    player.emitSignals(
        "org.freedesktop.DBus.Properties", "PropertiesChanged",
        {{"org.mpris.MediaPlayer2.Player", QVariant::fromValue(QVariantMap{{"Metadata", metadata}}), QStringList{}}});
    read();
    const auto result = whileServing([&] { return access.artworkSnapshot(); });
    // A refused cover still gives a result, which is an empty object. No result at all is a
    // different outcome and fails the test.
    ASSERT_TRUE(result);
    if (!c.artwork) {
      EXPECT_TRUE(result->isEmpty());
      continue;
    }
    const auto track = result->value("track").object().value_or(JSONObject{});
    EXPECT_EQ(track.value("name"), JSONValue(c.name));
    EXPECT_TRUE(track.value("artworkBase64").string());
  }
}

}  // namespace
}  // namespace kb::music::mpris
