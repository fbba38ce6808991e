// MprisMusicAccess against players that lie about their types, send huge replies or name files that are not
// covers. Runs inside session.sh (a private session bus).
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <functional>

#include "CompanionCore/MusicAdapter/mpris_music_access.h"
#include "mpris_test_support.h"

struct IntPair {
  int a = 0;
  int b = 0;
};
Q_DECLARE_METATYPE(IntPair)
QDBusArgument& operator<<(QDBusArgument& out, const IntPair& pair) {
  out.beginStructure();
  out << pair.a << pair.b;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, IntPair& pair) {
  in.beginStructure();
  in >> pair.a >> pair.b;
  in.endStructure();
  return in;
}

namespace kb::music {
namespace {

using kb::testing::whileServing;

// A player on a bus connection of its own whose GetAll reply is whatever `answer` puts in it.
class HostilePlayer : public QDBusVirtualObject {
 public:
  using Answer = std::function<void(QDBusMessage&)>;
  HostilePlayer(const QString& name, Answer answer)
      : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)),
        name_(name),
        answer_(std::move(answer)) {
    EXPECT_TRUE(connection_.registerVirtualObject("/org/mpris/MediaPlayer2", this));
    EXPECT_TRUE(connection_.registerService("org.mpris.MediaPlayer2." + name));
  }
  ~HostilePlayer() override {
    connection_.unregisterService("org.mpris.MediaPlayer2." + name_);
    connection_.unregisterObject("/org/mpris/MediaPlayer2");
    QDBusConnection::disconnectFromBus(name_);
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != "org.freedesktop.DBus.Properties" || message.member() != "GetAll") return false;
    ++requests;
    QDBusMessage reply = message.createReply();
    answer_(reply);
    return connection.send(reply);
  }
  int requests = 0;

 private:
  QDBusConnection connection_;
  QString name_;
  Answer answer_;
};

// Containers of the given D-Bus types, built by hand so that any signature can be sent.
QVariant stringMap(const QString& key, const QString& value) {
  QDBusArgument argument;
  argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
  argument.beginMapEntry();
  argument << key << value;
  argument.endMapEntry();
  argument.endMap();
  return QVariant::fromValue(argument);
}

QVariant intKeyedMap() {
  QDBusArgument argument;
  argument.beginMap(QMetaType::fromType<int>(), QMetaType::fromType<QDBusVariant>());
  argument.beginMapEntry();
  argument << 1 << QDBusVariant(QStringLiteral("xesam:title"));
  argument.endMapEntry();
  argument.endMap();
  return QVariant::fromValue(argument);
}

QVariant pairs() {
  QDBusArgument argument;
  argument.beginArray(QMetaType::fromType<IntPair>());
  argument << IntPair{1, 2} << IntPair{3, 4};
  argument.endArray();
  return QVariant::fromValue(argument);
}

QVariant integers() {
  QDBusArgument argument;
  argument.beginArray(QMetaType::fromType<int>());
  argument << 1 << 2 << 3;
  argument.endArray();
  return QVariant::fromValue(argument);
}

QVariant structure() {
  QDBusArgument argument;
  argument.beginStructure();
  argument << QStringLiteral("Playing") << 7;
  argument.endStructure();
  return QVariant::fromValue(argument);
}

QVariantMap goodMetadata(const QString& title) {
  return {{"xesam:title", title}, {"xesam:artist", QStringList{"Artist"}}, {"mpris:length", qlonglong(1'000'000)}};
}

// A GetAll answer of a playing player with these properties over the usual ones.
HostilePlayer::Answer playing(const QVariantMap& properties) {
  return [properties](QDBusMessage& reply) {
    QVariantMap all{{"PlaybackStatus", "Playing"}, {"Metadata", goodMetadata("Hostile Song")}};
    for (auto it = properties.begin(); it != properties.end(); ++it) all.insert(it.key(), it.value());
    reply << all;
  };
}

class MprisHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run inside session.sh)";
    qDBusRegisterMetaType<IntPair>();
  }
  // A well-behaved paused player beside the hostile one: its reading is what a poll must give.
  HostilePlayer good{"good", [](QDBusMessage& reply) {
                       reply << QVariantMap{{"PlaybackStatus", "Paused"}, {"Metadata", goodMetadata("Good Song")}};
                     }};
  MprisMusicAccess access;
};

TEST_F(MprisHostile, WrongTypesAreSkippedNeverDemarshalled) {
  struct Case {
    const char* name;
    HostilePlayer::Answer answer;
    bool absent;  // the player is not considered at all; else it counts, without a track
  };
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
      {"artist a{ss}", playing({{"Metadata", QVariantMap{{"xesam:title", "T"}, {"xesam:artist", stringMap("a", "b")}}}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePlayer hostile("hostile", c.answer);
    const JSONObject snapshot = whileServing([&] { return access.snapshot(); });
    EXPECT_EQ(hostile.requests, 1);
    if (c.absent) {
      EXPECT_EQ(snapshot.value("state"), JSONValue("paused"));
      ASSERT_TRUE(snapshot.value("track").object());
      EXPECT_EQ(snapshot.value("track").object()->value("name"), JSONValue("Good Song"));
    } else {
      EXPECT_EQ(snapshot.value("state"), JSONValue("playing"));
      EXPECT_TRUE(snapshot.value("track").isNull());
    }
    // The artwork side reads the same way.
    EXPECT_NO_THROW(whileServing([&] { return access.artworkSnapshot(); }));
  }
}

}  // namespace
}  // namespace kb::music
