// MPRIS access against a real player: mpv with its MPRIS plugin, on the private session bus of session.sh.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <thread>

#include "fakes/scripted_music_access.h"
#include "music/mpris/mpris_music_access.h"
#include "music/native_music_controller.h"
#include "music_mpris_test_support.h"

namespace kb::music::mpris {

using protocol::JSONObject;
using protocol::JSONValue;

namespace {

using kb::testing::musicFailure;

QString mprisPlugin() {
  const QString configured = qEnvironmentVariable("KB_MPV_MPRIS");
  if (!configured.isEmpty()) return configured;
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/mpv/scripts/mpris.so", "/usr/lib/mpv/scripts/mpris.so",
                           "/etc/mpv/scripts/mpris.so", "/usr/share/mpv/scripts/mpris.so"}) {
    if (QFileInfo(path).isFile()) return path;
  }
  return {};
}

bool run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Asks until `accept` takes a reading (a real player needs a moment to register and to act on a command).
JSONObject readUntil(MprisMusicAccess& access, const std::function<bool(const JSONObject&)>& accept) {
  JSONObject last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      last = access.snapshot();
      if (accept(last)) return last;
    } catch (const MusicError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

JSONObject trackOf(const JSONObject& snapshot) { return snapshot.value("track").object().value_or(JSONObject{}); }

class MpvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mpv_ = QStandardPaths::findExecutable("mpv");
    playerctl_ = QStandardPaths::findExecutable("playerctl");
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    plugin_ = mprisPlugin();
    if (mpv_.isEmpty() || playerctl_.isEmpty() || ffmpeg.isEmpty() || plugin_.isEmpty()) {
      GTEST_SKIP() << "needs mpv, the mpv-mpris plugin, playerctl and ffmpeg (scripts/setup installs them); found mpv='"
                   << mpv_.toStdString() << "' plugin='" << plugin_.toStdString() << "' playerctl='"
                   << playerctl_.toStdString() << "' ffmpeg='" << ffmpeg.toStdString() << "'";
    }
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run inside session.sh)";
    ASSERT_TRUE(dir_.isValid());
    audio_ = dir_.filePath("tone.flac");
    ASSERT_TRUE(run(ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             "sine=frequency=440:duration=30", "-metadata", "title=Kestrel Test Tone", "-metadata",
                             "artist=The Loopback Players", "-metadata", "album=Private Bus Sessions", audio_}));
    // No user or system configuration: the plugin is loaded exactly once, from where we found it.
    player_.start(mpv_, {"--no-config", "--script=" + plugin_, "--ao=null", "--no-video", "--no-terminal", audio_});
    ASSERT_TRUE(player_.waitForStarted());
  }
  void TearDown() override {
    if (player_.state() != QProcess::NotRunning) {
      player_.terminate();
      if (!player_.waitForFinished(5000)) player_.kill();
      player_.waitForFinished();
    }
  }

  QString mpv_, playerctl_, plugin_, audio_;
  QTemporaryDir dir_;
  QProcess player_;
};

TEST_F(MpvTest, ReadsTheRealPlayerThroughPauseAndQuit) {
  MprisMusicAccess access;
  const JSONObject first = readUntil(access, [](const JSONObject& s) { return !trackOf(s).isEmpty(); });
  const JSONObject track = trackOf(first);
  EXPECT_EQ(first.value("provider"), JSONValue("applemusic"));
  EXPECT_EQ(first.value("state"), JSONValue("playing"));
  EXPECT_EQ(track.value("name"), JSONValue("Kestrel Test Tone"));
  EXPECT_EQ(track.value("artist"), JSONValue("The Loopback Players"));
  EXPECT_EQ(track.value("album"), JSONValue("Private Bus Sessions"));
  EXPECT_EQ(track.value("favoriteWritable"), JSONValue(false));
  const double duration = first.value("durationMs").number().value_or(0);
  EXPECT_GT(duration, 29000);
  EXPECT_LT(duration, 31000);

  const double position = first.value("positionMs").number().value_or(-1);
  const JSONObject later =
      readUntil(access, [&](const JSONObject& s) { return s.value("positionMs").number().value_or(0) > position; });
  EXPECT_GT(later.value("positionMs").number().value_or(0), position) << "the position does not advance";

  ASSERT_TRUE(run(playerctl_, {"pause"}));
  const JSONObject paused =
      readUntil(access, [](const JSONObject& s) { return s.value("state") == JSONValue("paused"); });
  EXPECT_EQ(paused.value("state"), JSONValue("paused"));
  EXPECT_EQ(trackOf(paused).value("name"), JSONValue("Kestrel Test Tone"));

  ASSERT_TRUE(run(playerctl_, {"play"}));
  EXPECT_EQ(
      readUntil(access, [](const JSONObject& s) { return s.value("state") == JSONValue("playing"); }).value("state"),
      JSONValue("playing"));

  player_.terminate();
  ASSERT_TRUE(player_.waitForFinished(10000));
  std::string code;
  for (int attempt = 0; attempt < 50 && code != "music_not_running"; ++attempt) {
    code = musicFailure([&] { access.snapshot(); });
    if (code != "music_not_running") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(code, "music_not_running");
}

TEST_F(MpvTest, ControllerPublishesThePlayersTrack) {
  auto access = std::make_shared<MprisMusicAccess>();
  // Each reading with the name of its player, delivered together.
  kb::testing::Inbox<std::pair<JSONObject, QString>> published;
  NativeMusicController controller(access);
  const QString generation = controller.start([&](const JSONObject& snapshot, const QString& player) {
    published.push({snapshot, player});
  });
  std::pair<JSONObject, QString> withTrack;
  for (int attempt = 0; attempt < 100 && withTrack.first.isEmpty(); ++attempt) {
    for (const auto& reading : published.waitFor(size_t(attempt + 1))) {
      if (!trackOf(reading.first).isEmpty()) withTrack = reading;
    }
  }
  controller.stop();
  ASSERT_FALSE(withTrack.first.isEmpty()) << "no snapshot with the player's track";
  EXPECT_EQ(trackOf(withTrack.first).value("name"), JSONValue("Kestrel Test Tone"));
  EXPECT_EQ(withTrack.first.value("generation"), JSONValue(generation));
  EXPECT_GE(withTrack.first.value("sequence").number().value_or(0), 1);
  // The name mpv gives itself over MPRIS.
  EXPECT_EQ(withTrack.second.toStdString(), "mpv");
}

}  // namespace
}  // namespace kb::music::mpris
