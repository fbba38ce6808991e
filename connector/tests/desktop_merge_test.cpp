// The playback merge: the Music app's zone beside the Roon zones, on a clock the test moves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/merge.h"

namespace kb::desktop {
namespace {

using namespace std::chrono_literals;

// Drives playbackMerge by hand: onRoon takes a Roon zone list, onNative takes the Music app's
// zone, onTick stands for time passing, and each returns the whole merged list. Staleness is
// measured on a ManualClock, so a test reaches the ten-second limit by advancing it. The last test
// runs the mergePlayback coroutine instead, which takes input from two queues and puts lists on a
// third.
roon::Zone roonZone(std::string id, std::string provider = "roon") {
  roon::Zone z;
  z.Provider = std::move(provider);
  z.ID = std::move(id);
  z.Name = "Zone " + z.ID;
  z.State = "playing";
  z.UpdatedAt = 1;
  return z;
}

// UpdatedAt comes from appleIdentity, so the moment of this call is the frame's stamp. Build the
// zone before or after clock.advance to choose its age.
roon::Zone playing(const ManualClock& clock, std::string title = "Song", std::string cover = "") {
  roon::Zone z = appleIdentity(clock);
  z.State = "playing";
  z.Track.emplace();
  z.Track->Name = std::move(title);
  z.Track->Artist = "Artist";
  z.Track->Album = "Album";
  z.Track->Cover = std::move(cover);
  return z;
}

std::vector<std::string> ids(const ZoneList& zones) {
  std::vector<std::string> out;
  for (const auto& z : zones) out.push_back(z.ID);
  return out;
}

TEST(DesktopMerge, IdleNativeZoneHasTheFixedIdentity) {
  ManualClock clock;
  // The odd 123 ms shows that UpdatedAt is in milliseconds and is not rounded to seconds.
  clock.setWall(WallTime(1700000000123ms));
  roon::Zone z = appleIdentity(clock);
  EXPECT_EQ(z.Provider, "applemusic");
  EXPECT_EQ(z.ID, "applemusic");
  EXPECT_EQ(z.Name, "Apple Music on Mac");
  EXPECT_EQ(z.State, "stopped");
  EXPECT_FALSE(z.Track);
  EXPECT_FALSE(z.NativeFavorite);
  EXPECT_EQ(z.UpdatedAt, 1700000000123);
}

TEST(DesktopMerge, PublishesOnlyTheNativeZoneAtFirstOrNothingWhenDisabled) {
  ManualClock clock;
  EXPECT_EQ(ids(playbackMerge(true, clock).initial()), (std::vector<std::string>{"applemusic"}));
  EXPECT_TRUE(playbackMerge(false, clock).initial().empty());
}

TEST(DesktopMerge, DisabledSourcePublishesExactlyTheRoonList) {
  ManualClock clock;
  playbackMerge m(false, clock);
  // Zone "b" has the provider that an enabled merge filters out; here it must survive.
  ZoneList roon{roonZone("a"), roonZone("b", "applemusic")};
  EXPECT_EQ(m.onRoon(roon), roon);
  EXPECT_EQ(m.onNative(playing(clock)), roon);  // ignored
  clock.advance(20s);
  EXPECT_EQ(m.onTick(), roon);
}

TEST(DesktopMerge, NativeZoneFollowsTheRoonZonesAndReplacesTheirMusicAppZone) {
  ManualClock clock;
  playbackMerge m(true, clock);
  m.onNative(playing(clock));
  // "m" goes because of its provider, not its ID. The native zone comes last although it was
  // offered before the Roon list.
  auto list = m.onRoon({roonZone("a"), roonZone("m", "applemusic"), roonZone("z")});
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "z", "applemusic"}));
  EXPECT_EQ(list.back().State, "playing");
}

TEST(DesktopMerge, CapsAtThirtyTwoWithTheNativeZoneLast) {
  ManualClock clock;
  // 30 Roon zones give 31 entries and 31 give 32. With 32 the result stays at 32, so roon[31]
  // gives way to the native zone.
  for (std::size_t count : {30u, 31u, 32u}) {
    playbackMerge m(true, clock);
    ZoneList roon;
    for (std::size_t i = 0; i < count; ++i) roon.push_back(roonZone("z" + std::to_string(100 + i)));
    auto list = m.onRoon(roon);
    EXPECT_EQ(list.size(), std::min<std::size_t>(count + 1, 32)) << count;
    EXPECT_EQ(list.back().ID, "applemusic");
    EXPECT_EQ(list[list.size() - 2].ID, roon[list.size() - 2].ID);
  }
}

TEST(DesktopMerge, StalePlayingGoesIdleAfterTenSeconds) {
  ManualClock clock;
  playbackMerge m(true, clock);
  m.onNative(playing(clock));
  // The limit is inclusive: 9999 ms is still playing, and one more millisecond makes 10000 and
  // goes idle.
  clock.advance(9999ms);
  EXPECT_EQ(m.onTick().back().State, "playing");
  clock.advance(1ms);
  auto idle = m.onTick().back();
  EXPECT_EQ(idle.State, "stopped");
  EXPECT_FALSE(idle.Track);
  EXPECT_EQ(idle.UpdatedAt, UnixMillis(clock.now()));
  // An idle zone keeps its time on later ticks.
  clock.advance(5s);
  EXPECT_EQ(m.onTick().back().UpdatedAt, idle.UpdatedAt);
}

TEST(DesktopMerge, TheStampOfTheLastFrameDecidesNotItsArrival) {
  ManualClock clock;
  playbackMerge m(true, clock);
  // Stamped before the clock moves, so it is exactly ten seconds old when offered.
  roon::Zone old = playing(clock);
  clock.advance(10s);
  // A frame stamped ten seconds ago is already stale when it arrives.
  EXPECT_EQ(m.onNative(old).back().State, "stopped");
  // A paused zone without a track is not stopped, so it also goes idle.
  roon::Zone paused = appleIdentity(clock);
  paused.State = "paused";
  m.onNative(paused);
  clock.advance(10s);
  // A Roon update runs the idle check too; no tick is needed.
  EXPECT_EQ(m.onRoon({}).back().State, "stopped");
}

TEST(DesktopMerge, UnchangedNativeZoneKeepsItsFirstTime) {
  ManualClock clock;
  playbackMerge m(true, clock);
  roon::Zone first = playing(clock, "Song", "cover-1");
  m.onNative(first);
  clock.advance(3s);
  // The second frame has the same content, so the published time stays at the first frame's, three
  // seconds back.
  EXPECT_EQ(m.onNative(playing(clock, "Song", "cover-1")).back().UpdatedAt, first.UpdatedAt);
  // The idle check runs from the newest frame, not the kept time.
  clock.advance(8s);
  // The first frame is now 11 seconds old but the second only 8, so the zone still plays.
  EXPECT_EQ(m.onTick().back().State, "playing");

  clock.advance(1s);
  roon::Zone newCover = playing(clock, "Song", "cover-2");
  EXPECT_EQ(m.onNative(newCover).back().UpdatedAt, newCover.UpdatedAt);
  clock.advance(1s);
  roon::Zone newTitle = playing(clock, "Other", "cover-2");
  EXPECT_EQ(m.onNative(newTitle).back().UpdatedAt, newTitle.UpdatedAt);
}

TEST(DesktopMerge, LoopPublishesAtStartOnEventsAndOnTicks) {
  asio::io_context io;
  ManualClock clock;
  auto ctx = Context::Background(io.get_executor());
  auto roonQ = std::make_shared<ZoneQueue>();
  auto nativeQ = std::make_shared<NativeQueue>();
  auto merged = std::make_shared<ZoneQueue>();
  bool returned = false;
  asio::co_spawn(io, mergePlayback(ctx, true, roonQ, nativeQ, merged, clock, 5ms),
                 [&](std::exception_ptr) { returned = true; });
  auto runUntil = [&](auto pred) {
    // Bounded waiting: 400 rounds of at most 5 ms give up after about two seconds instead of
    // hanging.
    for (int i = 0; i < 400 && !pred(); ++i) io.run_for(5ms);
    return pred();
  };
  ASSERT_TRUE(runUntil([&] { return merged->ready(); }));
  EXPECT_EQ(ids(*merged->take()), (std::vector<std::string>{"applemusic"}));

  nativeQ->put(playing(clock));
  roonQ->put({roonZone("a")});
  std::optional<ZoneList> last;
  ASSERT_TRUE(runUntil([&] {
    // The two inputs may be merged one at a time, so keep the latest list and wait until it shows
    // both.
    if (auto v = merged->take()) last = v;
    return last && last->size() == 2 && last->back().State == "playing";
  }));

  clock.advance(11s);
  // Nothing is queued after the clock moves, so the change to "stopped" has to come from a tick.
  ASSERT_TRUE(runUntil([&] {
    if (auto v = merged->take()) last = v;
    return last->back().State == "stopped";
  }));
  EXPECT_EQ(ids(*last), (std::vector<std::string>{"a", "applemusic"}));

  // Cancelling the context must end the coroutine; its completion handler then sets the flag.
  ctx->cancel();
  EXPECT_TRUE(runUntil([&] { return returned; }));
}

}  // namespace
}  // namespace kb::desktop
