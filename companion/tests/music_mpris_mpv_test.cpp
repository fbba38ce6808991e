// MPRIS access against a real player: mpv with its MPRIS plugin, on the private session bus of session.sh.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>

#include "fakes/scripted_music_access.h"
#include "fakes/wait_for.h"
#include "music/native_music_controller.h"
#include "music_mpris_mpv_fixture.h"
#include "music_mpris_test_support.h"

namespace kb::music::mpris {

namespace {

using kb::testing::musicFailure;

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
  // Each reading with the name of its player, delivered together, and whether it came on this thread.
  kb::testing::Inbox<std::pair<JSONObject, QString>> published;
  std::atomic<int> elsewhere{0};
  NativeMusicController controller(access);
  const QString generation = controller.start([&](const JSONObject& snapshot, const QString& player) {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++elsewhere;
    published.push({snapshot, player});
  });
  // The mirror never blocks, so the controller reads and publishes on this thread's event loop.
  std::pair<JSONObject, QString> withTrack;
  kb::companion::testing::waitFor(
      [&] {
        for (const auto& reading : published.all()) {
          if (!trackOf(reading.first).isEmpty()) withTrack = reading;
        }
        return !withTrack.first.isEmpty();
      },
      std::chrono::seconds(100));
  controller.stop();
  ASSERT_FALSE(withTrack.first.isEmpty()) << "no snapshot with the player's track";
  EXPECT_EQ(elsewhere.load(), 0) << "published off the owner's thread";
  EXPECT_EQ(trackOf(withTrack.first).value("name"), JSONValue("Kestrel Test Tone"));
  EXPECT_EQ(withTrack.first.value("generation"), JSONValue(generation));
  EXPECT_GE(withTrack.first.value("sequence").number().value_or(0), 1);
  // The name mpv gives itself over MPRIS.
  EXPECT_EQ(withTrack.second.toStdString(), "mpv");
}

// The published position after a few seconds of playback and two seeks; music_mpris_mpv_slow_test.cpp plays a
// minute first.
TEST_F(MpvTest, ThePositionFollowsPlaybackAndSeeks) { checkPositionAfter(std::chrono::seconds(5)); }

}  // namespace
}  // namespace kb::music::mpris
