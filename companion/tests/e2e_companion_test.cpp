// The whole desktop road for real: the model with the real supervisor runs the real
// `kestrelbox-roon desktop` against the service stand-in over HTTPS and the Roon Core substitute,
// and reads the simulated Music app through the real music controller. Pairing, both sources in
// the uploaded snapshots, a favorite command carried out on the Music app, and a finished play
// delivered for scrobbling.
//
// The supervisor gives the connector only HOME, PATH and LANG, so the test CA reaches it through
// the system bundle, replaced inside a mount namespace of this process alone.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <iostream>

#include "connector/tests/peers.h"
#include "e2e_companion_rig.h"
#include "e2e_private_trust.h"
#include "model/status_texts.h"
#include "platform/texts.h"
#include "supervisor/helper_supervisor.h"
#include "temp_dir.h"
#include "testing/service/service.h"

namespace kb::companion::testing {

using model::CompanionModel;
using model::ConnectionLabels;
using protocol::JSONValue;

namespace {

using namespace std::chrono_literals;
using kb::testing::Answer;
using kb::testing::LoggedRequest;
using kb::testing::Service;

const std::string kSnapshots = "/api/connectors/roon/snapshot";
const std::string kCommands = "/api/connectors/native/commands";
const std::string kResults = "/api/connectors/native/result";
const std::string kPlays = "/api/connectors/scrobbling/plays";
const std::string kClaim = "/api/connectors/roon/claim";
const QString kSong = QStringLiteral("Companion Song");
const char* kRoonZones =
    R"({"zones":[{"zone_id":"living-room","display_name":"Living Room","state":"playing","now_playing":)"
    R"({"image_key":"","three_line":{"line1":"Roon Song","line2":"Roon Artist","line3":"Roon Album"}}}]})";

bool verbose() { return std::getenv("KB_E2E_VERBOSE") != nullptr; }

void step(const std::string& what) {
  if (verbose())
    std::cerr << QDateTime::currentDateTime().toString(u"HH:mm:ss.zzz").toStdString() << "  " << what << "\n";
}

QJsonObject body(const LoggedRequest& r) { return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object(); }

// The zone with this id in the newest snapshot POST.
QJsonObject latestZone(const Service& service, const QString& id) {
  auto posts = service.requests(kSnapshots);
  if (posts.empty()) return {};
  for (const QJsonValue& zone : body(posts.back()).value(u"zones").toArray()) {
    if (zone.toObject().value(u"id").toString() == id) return zone.toObject();
  }
  return {};
}

TEST(CompanionEndToEnd, PairsSharesBothSourcesRelaysAFavoriteAndDeliversAPlay) {
  const std::string why = enterPrivateMountNamespace();
  if (!why.empty())
    GTEST_SKIP() << "a private mount namespace (unshare -m) is not permitted here, so the test CA "
                    "cannot reach the connector: "
                 << why;
  TempDir work;
  Service service;
  ASSERT_EQ(trustInThisNamespace(service.caFile(), work.path().toStdString()), "");
  // Scrobbling is bound and on at the service, so a finished play is delivered. The status word becomes the
  // tracker's code, and any code reads as a problem in the companion, so a healthy service sends none.
  service.always("/api/connectors/scrobbling",
                 Answer::Json(200, R"({"binding":"binding-1","enabled":true,"status":""})"));
  kb::testing::CoreThread roon([](kb::rooncore::Script& s) { s.zones = kRoonZones; });

  const QString script = work.file(QStringLiteral("music.json"));
  // 40 s long: it qualifies after 20 s of listening.
  ASSERT_TRUE(replaceFile(script, musicScript(1, kSong, 40, 0)));

  RigOptions options;
  options.connector = QStringLiteral(KB_BINARY_DIR "/connector/cmd/kestrelbox-roon/kestrelbox-roon");
  options.workDirectory = work.path();
  options.bridgeOrigin = QString::fromStdString(service.origin());
  options.roonHost = QString::fromStdString(roon.host);
  options.simulationScript = script;
  CompanionRig rig(options);
  CompanionModel& model = rig.model();
  rig.start();

  // ready → configure → start: the connector is not paired yet.
  step("waiting for ready, configure and start");
  const QString pairFirst = QStringLiteral(
      "Pair this companion with KestrelBox to connect. Your existing pairing is kept until replacement succeeds.");
  ASSERT_TRUE(CompanionRig::waitFor([&] { return model.notice() == pairFirst; }, 30s)) << model.notice().toStdString();
  EXPECT_FALSE(model.busy());

  step("pairing");
  model.setPairingCode(QStringLiteral("  PAIR-123456 "));
  model.pair(false);
  EXPECT_EQ(model.pairingCode(), QString());
  ASSERT_TRUE(CompanionRig::waitFor([&] { return !service.requests(kClaim).empty(); }, 20s));
  EXPECT_EQ(body(service.requests(kClaim).front()).value(u"code").toString(), QStringLiteral("PAIR-123456"));
  EXPECT_TRUE(CompanionRig::waitFor(
      [&] { return model.notice() == QStringLiteral("Paired. Enable your sources in KestrelBox Settings."); }, 20s));

  // Both sources reach the service in one snapshot: the Music app's track as the Music zone and the Roon zone.
  step("waiting for a snapshot with both sources");
  ASSERT_TRUE(CompanionRig::waitFor(
      [&] {
        QJsonObject music = latestZone(service, QStringLiteral("applemusic"));
        QJsonObject room = latestZone(service, QStringLiteral("living-room"));
        // A zone is posted without its track until the service has listed it as enabled.
        return music.value(u"track").toObject().value(u"name").toString() == kSong &&
               music.value(u"state").toString() == u"playing" &&
               room.value(u"track").toObject().value(u"name").toString() == u"Roon Song";
      },
      30s))
      << (service.requests(kSnapshots).empty() ? "no snapshot" : service.requests(kSnapshots).back().body);
  // The simulated Music app gives no player name.
  EXPECT_EQ(model.musicState(), platform::text(platform::Text::playerStatePrefix) + "playing");
  // The Connection box reads the connector's own status.
  auto labels = [&] {
    return ConnectionLabels::from(rig.supervisor().ready(), rig.supervisor().status(), model.appleMusicEnabled());
  };
  EXPECT_TRUE(CompanionRig::waitFor(
      [&] {
        ConnectionLabels now = labels();
        return now.localHelper == u"Local helper: ready" && now.cloudPairing == u"Cloud: paired" &&
               now.connector == u"Connector: running" && now.scrobbling &&
               now.scrobbling->startsWith(u"Scrobbling to Last.fm");
      },
      20s))
      << JSONValue(rig.supervisor().status()).toJSON().toStdString();
  const QJsonObject musicZone = latestZone(service, QStringLiteral("applemusic"));
  const QJsonObject favorite = musicZone.value(u"nativeFavorite").toObject();
  const QString trackRef = favorite.value(u"trackRef").toString();
  ASSERT_FALSE(trackRef.isEmpty()) << QJsonDocument(musicZone).toJson().toStdString();
  EXPECT_TRUE(favorite.value(u"writable").toBool());
  EXPECT_FALSE(favorite.value(u"favorited").toBool());

  // A favorite command queued at the service goes through the connector to the Music app and back.
  step("waiting for the relay to ask for commands");
  ASSERT_TRUE(CompanionRig::waitFor([&] { return !service.requests(kCommands).empty(); }, 20s));
  const QJsonObject asked = body(service.requests(kCommands).back());
  const QString controllerRun = asked.value(u"generation").toString();
  const QString engineRun = asked.value(u"nativeGeneration").toString();
  ASSERT_FALSE(controllerRun.isEmpty());
  ASSERT_FALSE(engineRun.isEmpty());
  const QJsonObject command{{"id", "favorite-1"},
                            {"action", "setFavorite"},
                            {"trackRef", trackRef},
                            {"generation", controllerRun},
                            {"nativeGeneration", engineRun},
                            {"expiresAt", double(QDateTime::currentMSecsSinceEpoch() + 25000)},
                            {"desiredState", true}};
  step("queueing a favorite command");
  service.script(
      kCommands,
      {Answer::Json(200,
                    QJsonDocument(QJsonObject{{"command", command}}).toJson(QJsonDocument::Compact).toStdString())});
  ASSERT_TRUE(CompanionRig::waitFor([&] { return !service.requests(kResults).empty(); }, 20s));
  const QJsonObject result = body(service.requests(kResults).front());
  EXPECT_EQ(result.value(u"id").toString(), QStringLiteral("favorite-1"));
  EXPECT_TRUE(result.value(u"ok").toBool()) << service.requests(kResults).front().body;
  EXPECT_TRUE(result.value(u"favorited").toBool());
  EXPECT_EQ(result.value(u"generation").toString(), controllerRun);
  EXPECT_EQ(result.value(u"nativeGeneration").toString(), engineRun);
  // The simulated app stored it.
  QFile favorites(script + QStringLiteral(".favorites.json"));
  ASSERT_TRUE(favorites.open(QIODevice::ReadOnly));
  const QJsonObject stored = QJsonDocument::fromJson(favorites.readAll()).object().value(u"tracks").toObject();
  EXPECT_TRUE(stored.value(u"1").toObject().value(u"favorite").toBool())
      << QJsonDocument(stored).toJson().toStdString();
  // And the next snapshots show the track as a favorite.
  EXPECT_TRUE(CompanionRig::waitFor(
      [&] {
        return latestZone(service, QStringLiteral("applemusic"))
            .value(u"nativeFavorite")
            .toObject()
            .value(u"favorited")
            .toBool();
      },
      10s));

  // The play qualifies after half the track and is delivered.
  step("waiting for the play to be delivered");
  ASSERT_TRUE(CompanionRig::waitFor([&] { return !service.requests(kPlays).empty(); }, 75s));
  const QJsonObject plays = body(service.requests(kPlays).front());
  EXPECT_EQ(plays.value(u"binding").toString(), QStringLiteral("binding-1"));
  const QJsonObject play = plays.value(u"plays").toArray().at(0).toObject();
  EXPECT_EQ(play.value(u"track").toObject().value(u"name").toString(), kSong);
  EXPECT_EQ(play.value(u"durationMs").toInteger(), 40000);
  EXPECT_GE(play.value(u"listenedMs").toInteger(), 20000);

  step("shutting down");
  rig.shutdown();
  EXPECT_FALSE(rig.supervisor().ready());
  EXPECT_EQ(rig.connectorPid(), 0);
}

}  // namespace
}  // namespace kb::companion::testing
