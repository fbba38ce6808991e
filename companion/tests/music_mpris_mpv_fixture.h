// The MPRIS tests' real player: mpv with its MPRIS plugin, on the private session bus of session.sh.
#pragma once

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <functional>
#include <thread>

#include "music/mpris/mpris_music_access.h"
#include "music/music_error.h"

namespace kb::music::mpris {

using protocol::JSONObject;
using protocol::JSONValue;

namespace {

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

inline JSONObject trackOf(const JSONObject& snapshot) {
  return snapshot.value("track").object().value_or(JSONObject{});
}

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
                             QStringLiteral("sine=frequency=440:duration=%1").arg(toneSeconds_), "-metadata",
                             "title=Kestrel Test Tone", "-metadata", "artist=The Loopback Players", "-metadata",
                             "album=Private Bus Sessions", audio_}));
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

  // mpv's own position, in milliseconds, as it answers playerctl; NaN when it gave none.
  double mpvPositionMs() {
    QProcess process;
    process.start(playerctl_, {"position"});
    if (!process.waitForFinished(10000) || process.exitCode() != 0) return std::nan("");
    bool ok = false;
    const double seconds = QString::fromUtf8(process.readAllStandardOutput()).trimmed().toDouble(&ok);
    return ok ? seconds * 1000 : std::nan("");
  }

  // Plays for `playback`, seeks twice (to 20 s, then 5 s back), and checks that the position the access reads is
  // within a second of mpv's own, read between two readings of ours.
  void checkPositionAfter(std::chrono::seconds playback) {
    MprisMusicAccess access;
    const JSONObject first = readUntil(access, [](const JSONObject& s) {
      return s.value("state") == JSONValue("playing") && s.value("track").object().has_value();
    });
    ASSERT_EQ(first.value("state"), JSONValue("playing"));
    std::this_thread::sleep_for(playback);
    ASSERT_TRUE(run(playerctl_, {"position", "20"}));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(run(playerctl_, {"position", "5-"}));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = access.snapshot().value("positionMs").number().value_or(-1);
    const double theirs = mpvPositionMs();
    const double after = access.snapshot().value("positionMs").number().value_or(-1);
    ASSERT_FALSE(std::isnan(theirs)) << "mpv gave no position";
    EXPECT_GT(theirs, 14000) << "the seeks did not happen";
    EXPECT_LT(theirs, 19000) << "the seeks did not happen";
    EXPECT_GE(theirs, before - 1000) << "ours " << before << " ms, mpv's " << theirs << " ms";
    EXPECT_LE(theirs, after + 1000) << "ours " << after << " ms, mpv's " << theirs << " ms";
  }

  int toneSeconds_ = 30;
  QString mpv_, playerctl_, plugin_, audio_;
  QTemporaryDir dir_;
  QProcess player_;
};

}  // namespace
}  // namespace kb::music::mpris
