// Play tracking: what Observe counts, when a play qualifies, the sealed state file and its
// saves, restarts and foreign state. Time comes from a manual clock.
#include <sys/stat.h>

#include <vector>

#include "scrobbling_fixture.h"

namespace kb::scrobbling::test {
namespace {

// One snapshot after the first. The time is relative to the previous snapshot, while the position
// is absolute within the track.
struct Step {
  std::int64_t elapsedMs;
  std::int64_t position;  // the snapshot's position after elapsedMs
};

// Plays from position 10000 of a 200-s track, then each step; returns the listened time.
class ListeningTest : public TrackerTest {
 protected:
  // Each call seeds a new state and starts a new tracker, so a test can use it for many cases.
  // stepDuration replaces the duration in the steps but not in the first snapshot; -1 keeps it the
  // same.
  std::int64_t listened(std::int64_t duration, const std::vector<Step>& steps, std::int64_t stepDuration = -1) {
    seed(bound());
    start();
    // Play ids come from this counter. Setting it back makes the first play of each call idOf(1),
    // so a step that started a second play by mistake would show as idOf(2).
    draws = 0;
    observe("playing", 10000, duration, song);
    for (const Step& s : steps) {
      clock.advance(std::chrono::milliseconds(s.elapsedMs));
      observe("playing", s.position, stepDuration < 0 ? duration : stepDuration, song);
    }
    // A few seconds of playback may still be only in memory, so load would miss them without this.
    tracker->Flush();
    state s = load();
    EXPECT_TRUE(s.Active.has_value());
    EXPECT_EQ(s.Active->ID, idOf(1)) << "all steps belong to one play";
    return s.Active ? s.Active->Listened : -1;
  }
};

// A step counts the smaller of the position's advance and the elapsed time, and only if the
// advance is at most 1 s more than the elapsed time and the gap is at most 3 s. So 500 ms of
// advance in 1 s gives 500, 2000 gives 1000 and 2001 gives 0. With a duration of 10999 the
// position 12000 is more than 1 s past the end and counts nothing, though its advance alone would
// be allowed.
TEST_F(ListeningTest, OnlyRealPlaybackCounts) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t want;
    std::int64_t duration = 200000;
  };
  const Case cases[] = {
      {"normal speed, one snapshot a second", {{1000, 11000}, {1000, 12000}, {1000, 13000}}, 3000},
      {"slower than real time counts the advance", {{1000, 10500}}, 500},
      {"advance up to elapsed + 1 s counts the elapsed time", {{1000, 12000}}, 1000},
      {"a forward seek counts nothing", {{1000, 12001}}, 0},
      {"a stall counts nothing", {{1000, 10000}}, 0},
      {"a seek backwards counts nothing", {{1000, 5000}}, 0},
      {"a gap of more than 3 s counts nothing", {{3001, 13001}}, 0},
      {"a gap of exactly 3 s counts", {{3000, 13000}}, 3000},
      {"less than a millisecond counts nothing", {{0, 10000}, {1000, 11000}}, 1000},
      {"a position past the end counts nothing", {{1000, 12000}}, 0, 10999},
      {"a position within 1 s past the end counts", {{1000, 11000}}, 1000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listened(c.duration, c.steps), c.want);
  }
}

TEST_F(ListeningTest, UnknownDurationCountsNothing) {
  // The first snapshot has a real duration and the steps have 0. They add no time but still belong
  // to the same play, which the helper checks.
  EXPECT_EQ(listened(200000, {{1000, 11000}, {1000, 12000}}, 0), 0);
}

// notYet and enough lie 1 ms apart where the play can qualify, so each row pins the exact limit
// for its duration.
struct Threshold {
  std::int64_t duration;
  std::int64_t notYet;  // listened ms that do not qualify
  std::int64_t enough;  // listened ms that do (-1: never)
};

class QualifyTest : public TrackerTest, public ::testing::WithParamInterface<Threshold> {};

TEST_P(QualifyTest, QualifiesOnceAtHalfOrFourMinutes) {
  const Threshold t = GetParam();
  seed(bound());
  start();
  observe("playing", 0, t.duration, song);
  // Whole seconds first, then the rest as one short step: 99999 ms is 99 steps of 1 s and one of
  // 999 ms. Single steps must stay at or below 3 s, or they would not count. A rest of 0 is a step
  // that adds nothing.
  std::int64_t pos = play(song, t.duration, 0, static_cast<int>(t.notYet / 1000));
  pos = play(song, t.duration, pos, 1, t.notYet % 1000);
  EXPECT_TRUE(load().Queue.empty()) << "not qualified at " << t.notYet;
  // For the 30 s track this plays the last second too, so even listening to all of it must not
  // queue the play.
  if (t.enough < 0) {
    play(song, t.duration, pos, static_cast<int>((t.duration - pos) / 1000));
    tracker->Flush();
    EXPECT_TRUE(load().Queue.empty());
    EXPECT_FALSE(load().Qualified);
    return;
  }
  pos = play(song, t.duration, pos, 1, t.enough - t.notYet);
  state s = load();
  ASSERT_EQ(s.Queue.size(), 1u);
  EXPECT_TRUE(s.Qualified);
  EXPECT_EQ(s.Queue[0].Play.ID, idOf(1));
  EXPECT_EQ(s.Queue[0].Play.Listened, t.enough) << "the queued copy holds the time at qualification";
  EXPECT_FALSE(s.Queue[0].Checking);
  // Ten more seconds go to the active play only. Its time keeps growing, while the queue still
  // holds one entry.
  play(song, t.duration, pos, 10);
  tracker->Flush();
  EXPECT_EQ(load().Queue.size(), 1u) << "a play qualifies at most once";
  EXPECT_EQ(load().Active->Listened, t.enough + 10000);
}

// A track must be longer than 30 s: 30000 never qualifies, 30001 does. Half is rounded up, so
// 200001 needs 100001. Four minutes is the upper limit: 600000 needs 240000 and not 300000.
INSTANTIATE_TEST_SUITE_P(Thresholds, QualifyTest,
                         ::testing::Values(Threshold{30000, 29000, -1}, Threshold{30001, 15000, 15001},
                                           Threshold{200000, 99999, 100000}, Threshold{200001, 100000, 100001},
                                           Threshold{600000, 239999, 240000}));

// A replay needs four things at once: the old position within 3 s of the end, the new one under 3
// s, snapshots at most 3 s apart and a jump back of more than 10 s. Each row that expects no new
// play breaks just one of them. In the last row 10000 is within 3 s of the end at 12000, but the
// jump is exactly 10 s.
TEST_F(TrackerTest, ReplayOfTheSameTrackIsANewPlay) {
  struct Case {
    const char* name;
    std::int64_t duration, from, gapMs, to;
    bool newPlay;
  };
  const Case cases[] = {
      {"from the end back to the start", 200000, 198000, 1000, 1000, true},
      {"exactly 3 s before the end", 200000, 197000, 1000, 2999, true},
      {"more than 3 s before the end", 200000, 196999, 1000, 0, false},
      {"new position not under 3 s", 200000, 199000, 1000, 3000, false},
      {"seek back to the start in the middle", 200000, 100000, 1000, 0, false},
      {"snapshots more than 3 s apart", 200000, 199000, 3001, 500, false},
      {"jump back of 10 s or less", 12000, 10000, 1000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(bound());
    start();
    draws = 0;
    // Two ordinary snapshots come before the jump, so the play already exists as idOf(1) and a
    // replay has to draw idOf(2).
    observe("playing", c.from - 1000, c.duration, song);
    clock.advance(1s);
    observe("playing", c.from, c.duration, song);
    clock.advance(std::chrono::milliseconds(c.gapMs));
    observe("playing", c.to, c.duration, song);
    tracker->Flush();
    EXPECT_EQ(load().Active->ID, idOf(c.newPlay ? 2 : 1));
  }
}

// Three seconds are played before the loop and two after each break, which gives 3000 + 2 x 2000 =
// 7000. "offline" comes without a track and still keeps the play, whereas "stopped" ends it.
TEST_F(TrackerTest, PauseKeepsThePlayStopEndsIt) {
  seed(bound());
  start();
  observe("playing", 0, 200000, song);
  std::int64_t pos = play(song, 200000, 0, 3);
  for (const char* word : {"paused", "offline"}) {
    SCOPED_TRACE(word);
    clock.advance(1s);
    observe(word, pos, 200000, word == std::string("paused") ? std::optional(song) : std::nullopt);
    clock.advance(1s);
    observe("playing", pos, 200000, song);  // resuming adds nothing for the pause
    pos = play(song, 200000, pos, 2);
    tracker->Flush();
    EXPECT_EQ(load().Active->ID, idOf(1));
  }
  EXPECT_EQ(load().Active->Listened, 7000);

  clock.advance(1s);
  observe("stopped", 0, 0, std::nullopt);
  EXPECT_FALSE(load().Active.has_value()) << "stop is saved at once";
  clock.advance(1s);
  observe("playing", 0, 200000, song);
  tracker->Flush();
  EXPECT_EQ(load().Active->ID, idOf(2)) << "the same track after a stop is a new play";
}

TEST_F(TrackerTest, AnyChangedFieldOfTheTrackIsANewPlay) {
  seed(bound());
  start();
  observe("playing", 0, 200000, song);
  // Each row changes one field compared with the row before: the album, then the name, then the
  // artist. The artist differs only in case, so the comparison is case-sensitive. Reading without
  // a Flush also shows that a new play is saved at once.
  const Track changes[] = {{"Artist", "Song", "Other album"},
                           {"Artist", "Other song", "Other album"},
                           {"artist", "Other song", "Other album"}};
  int n = 1;
  for (const Track& t : changes) {
    clock.advance(1s);
    observe("playing", 1000, 200000, t);
    EXPECT_EQ(load().Active->ID, idOf(++n));
    EXPECT_EQ(load().Active->Track, t);
  }
}

TEST_F(TrackerTest, NewPlayRecordsStartAndDuration) {
  seed(bound());
  start();
  // The extra 500 ms show that the start is stored in whole seconds. It is the time of the first
  // snapshot, and the 4000 ms already played are not subtracted.
  clock.advance(1500ms);
  const std::int64_t startedAt =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  observe("playing", 4000, 180000, song);
  play(song, 181000, 4000, 1);  // the duration is taken from the latest snapshot
  tracker->Flush();
  const Play p = *load().Active;
  EXPECT_EQ(p.ID, "00000000000000000000000000000001");
  EXPECT_EQ(p.StartedAt, startedAt);
  EXPECT_EQ(p.Duration, 181000);
  EXPECT_EQ(p.Listened, 1000);
}

// The failing source does not advance the counter, so the retry still gets idOf(1). The failed
// snapshot leaves no half-made play behind, and the next one starts it from position 1000.
TEST_F(TrackerTest, RandomFailureStartsNoPlayAndTheNextSnapshotRetries) {
  seed(bound());
  start();
  randomFails = true;
  observe("playing", 0, 200000, song);
  EXPECT_EQ(tracker->Status().Code, "random_unavailable");
  tracker->Flush();
  EXPECT_FALSE(load().Active.has_value());
  randomFails = false;
  clock.advance(1s);
  observe("playing", 1000, 200000, song);
  tracker->Flush();
  EXPECT_EQ(load().Active->ID, idOf(1));
}

// Listened time grows by 1000 with each step, but the disk follows only at 5000 and 10000. The
// eleventh second is in memory until the pause saves it; the 500 ms before the paused snapshot are
// not counted.
TEST_F(TrackerTest, SavesOnChangesAndEveryFiveSecondsOfPlayback) {
  seed(bound());
  start();
  observe("playing", 0, 200000, song);
  EXPECT_EQ(load().Active->Listened, 0) << "a new play is saved at once";
  std::vector<std::int64_t> seen;
  std::int64_t pos = 0;
  for (int i = 0; i < 11; ++i) {
    pos = play(song, 200000, pos, 1);
    seen.push_back(load().Active->Listened);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 0, 0, 0, 5000, 5000, 5000, 5000, 5000, 10000, 10000}));
  clock.advance(500ms);
  observe("paused", pos, 200000, song);
  EXPECT_EQ(load().Active->Listened, 11000) << "the first paused snapshot saves";
  const std::string before = fileBytes();
  clock.advance(10s);
  observe("paused", pos, 200000, song);
  EXPECT_EQ(fileBytes(), before) << "nothing changed while paused";
}

// The queue holds at most 10000 plays. The seeded ones are a minute old, so none expires and makes
// room, and their ids start far above those the counter gives out.
TEST_F(TrackerTest, FullQueueCountsADropAndStillMarksThePlayQualified) {
  state s = bound();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  for (int i = 0; i < 10000; ++i) s.Queue.push_back({makePlay(100000 + i, now - 60), false});
  seed(s);
  start();
  // A 40 s track qualifies at 20 s. The play is marked as qualified although it was not queued,
  // otherwise the ten further seconds below would try again and count a second drop.
  observe("playing", 0, 40000, song);
  std::int64_t pos = play(song, 40000, 0, 21);
  state after = load();
  EXPECT_EQ(after.Queue.size(), 10000u);
  EXPECT_EQ(after.Dropped, 1);
  EXPECT_TRUE(after.Qualified);
  play(song, 40000, pos, 10);
  EXPECT_EQ(load().Dropped, 1) << "a dropped play is never retried";
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 10000, 0, 1, 0, ""}));
}

// The seeded document ends 100 bytes short of the limit, too little room for one more encoded
// play. The new play is dropped and counted as with a full queue, and the tracker goes on working.
TEST_F(TrackerTest, PlayThatWouldMakeTheStateTooLargeIsDropped) {
  constexpr std::size_t kLimit = 33546240;
  state s = bound();
  s.Queue.push_back({makePlay(500, 0), false});
  // Set before the size is measured, so the number of digits is final. With the start time of 0
  // given above, the play would expire and leave the state small.
  s.Queue[0].Play.StartedAt = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const std::size_t base = json::Encode(s)->size();
  // base includes the four letters of "Song", so base - 4 is the size with an empty name. Each x
  // takes one byte in JSON, which makes the result exactly kLimit - 100; the ASSERT below confirms
  // it.
  s.Queue[0].Play.Track.Name = std::string(kLimit - 100 - (base - 4), 'x');  // replaces "Song"
  ASSERT_EQ(json::Encode(s)->size(), kLimit - 100);
  seed(s);
  start();
  observe("playing", 0, 40000, song);
  play(song, 40000, 0, 21);
  state after = load();
  EXPECT_EQ(after.Queue.size(), 1u);
  EXPECT_EQ(after.Dropped, 1);
  EXPECT_TRUE(after.Qualified);
  EXPECT_EQ(tracker->Status().Code, "") << "the save after the drop still fits";
}

// Expiry also happens on a paused snapshot, without playback or delivery. Play 1 is one second
// over 604800 s and goes at the first snapshot. Play 2 is exactly at the limit and goes one second
// later, taking the dropped count from 4 to 5 and then 6.
TEST_F(TrackerTest, QueuedPlaysExpireAfterSevenDays) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  state s = bound();
  s.Dropped = 4;
  s.Queue = {{makePlay(1, now - 604801), true}, {makePlay(2, now - 604800), false}, {makePlay(3, now - 10), false}};
  s.Active = makePlay(9, now - 700000);
  s.Qualified = true;
  seed(s);
  start();
  observe("paused", 0, 200000, song);
  state after = load();
  ASSERT_EQ(after.Queue.size(), 2u);
  EXPECT_EQ(after.Queue[0].Play.ID, idOf(2));
  EXPECT_EQ(after.Dropped, 5);
  EXPECT_EQ(after.Active->ID, idOf(9)) << "the active play never expires";
  clock.advance(1s);
  observe("paused", 0, 200000, song);
  EXPECT_EQ(load().Queue.size(), 1u) << "a second later the next one has expired";
  EXPECT_EQ(load().Dropped, 6);
}

// 30 s of a 40 s track would qualify if the tracker were bound. Without a binding neither the play
// nor the stop is written, and the status stays empty.
TEST_F(TrackerTest, UnboundTrackerLeavesTheFileAlone) {
  seed(bound(""));
  start();
  const std::string before = fileBytes();
  observe("playing", 0, 40000, song);
  play(song, 40000, 0, 30);
  observe("stopped", 0, 0, std::nullopt);
  EXPECT_EQ(fileBytes(), before);
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{false, 0, 0, 0, 0, ""}));
}

TEST_F(TrackerTest, RestartResetsUnqualifiedListeningButKeepsQualifiedPlays) {
  seed(bound());
  start();
  observe("playing", 0, 200000, song);
  play(song, 200000, 0, 50);
  tracker->Flush();
  ASSERT_EQ(load().Active->Listened, 50000);
  tracker.reset();

  reopen(kOrigin, kConnectorID);
  start();
  // The reset to 0 happens in memory at start. This writes it out so that load can show it.
  tracker->Flush();
  EXPECT_EQ(load().Active->Listened, 0) << "listening never carries over for an unqualified play";
  clock.advance(1s);
  // The first snapshot after a restart has nothing to be measured against and counts nothing. The
  // 100 steps that follow then give exactly the 100000 ms needed.
  std::int64_t pos = play(song, 200000, 50000, 1);
  EXPECT_EQ(load().Active->ID, idOf(1)) << "the same play continues";
  pos = play(song, 200000, pos, 100);
  ASSERT_EQ(load().Queue.size(), 1u);
  EXPECT_EQ(load().Queue[0].Play.Listened, 100000);
  tracker.reset();

  reopen(kOrigin, kConnectorID);
  start();
  clock.advance(1s);
  // Again the first of the 40 snapshots only sets the starting point, so 39 s are added. A
  // qualified play keeps its earlier 100000 ms, unlike the unqualified one above.
  play(song, 200000, pos, 40);
  tracker->Flush();
  state s = load();
  EXPECT_TRUE(s.Qualified);
  EXPECT_EQ(s.Queue.size(), 1u) << "a qualified play is not queued twice";
  EXPECT_EQ(s.Active->Listened, 100000 + 39000);
}

// The identity is the bridge origin and the connector id together, and a change in either discards
// everything, including both counters. The new identity is on disk right after start, before any
// snapshot.
TEST_F(TrackerTest, StateOfAnotherConnectorIsDiscarded) {
  struct Case {
    const char* name;
    std::string origin, connectorID;
    bool kept;
  };
  const Case cases[] = {{"same identity", kOrigin, kConnectorID, true},
                        {"another bridge origin", "https://other.example", kConnectorID, false},
                        {"another connector id", kOrigin, "connector-8", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state s = bound();
    s.Queue = {{makePlay(1, 1767225000), true}};
    s.Active = makePlay(2, 1767225000);
    s.Qualified = true;
    s.Dropped = 3;
    s.Ignored = 4;
    seed(s);
    reopen(c.origin, c.connectorID);
    start();
    state after = load();
    EXPECT_EQ(after.Connector, c.origin + "/" + c.connectorID);
    if (c.kept) {
      EXPECT_EQ(tracker->Status(), (scrobbling::Status{true, 1, 1, 3, 4, ""}));
    } else {
      EXPECT_EQ(tracker->Status(), (scrobbling::Status{false, 0, 0, 0, 0, ""}));
      EXPECT_TRUE(after.Binding.empty());
      EXPECT_FALSE(after.Active.has_value());
      EXPECT_FALSE(after.Qualified);
    }
    // bound writes the default identity into the seeded state, so the config has to return to it
    // before the next case.
    reopen(kOrigin, kConnectorID);
  }
}

TEST_F(TrackerTest, FreshDirectoryStartsReadyAndStoresItsIdentity) {
  start();
  // load gives an empty state when there is no document, so a filled-in connector proves that
  // start alone has saved one.
  EXPECT_EQ(load().Connector, kOrigin + "/" + kConnectorID);
  EXPECT_EQ(tracker->Status(), (scrobbling::Status{}));
}

TEST_F(TrackerTest, UnreadableStateLeavesTheFileAndTheTrackerIdle) {
  // Seals the text in a store in a directory of its own and returns the raw file. This gives
  // contents that this test's store cannot open, or opens but cannot decode.
  auto sealedWith = [&](const std::string& key, const std::string& plaintext) {
    kb::testing::TempDir other;
    auto s = config::OpenEncrypted(other.path(), key);
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE((*s)->Update([](config::Config& c) { c.BridgeOrigin = kOrigin; }));
    EXPECT_TRUE((*s)->PrivateState(std::string_view(plaintext)));
    return kb::testing::ReadFile(other / "scrobbling.enc");
  };
  const std::string good = *json::Encode(bound());
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;
  };
  // Two codes are kept apart: storage_unavailable when the file cannot be unsealed, as with a
  // wrong key or one flipped bit, and storage_invalid when it opens but is not a valid state
  // document.
  const Case cases[] = {
      {"sealed with another key", sealedWith(std::string(32, 'k'), good), "storage_unavailable"},
      {"altered", [&] { std::string b = sealedWith(kKey, good); b[20] ^= 1; return b; }(), "storage_unavailable"},
      {"shorter than a nonce", "short", "storage_unavailable"},
      {"not JSON", sealedWith(kKey, "{\"binding\":"), "storage_invalid"},
      {"wrong types", sealedWith(kKey, R"({"binding":"b1","queue":{"a":1}})"), "storage_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kb::testing::WriteFile(dir / "scrobbling.enc", c.bytes);
    start();
    EXPECT_EQ(tracker->Status().Code, c.code);
    // Enough playback to qualify, and a Flush, which would both save in a working tracker. The
    // file must stay as it was, byte for byte.
    observe("playing", 0, 40000, song);
    play(song, 40000, 0, 30);
    tracker->Flush();
    EXPECT_EQ(fileBytes(), c.bytes) << "the file is left as it is";
  }
}

TEST_F(TrackerTest, FailedSaveStopsTheTracker) {
  seed(bound());
  start();
  observe("playing", 0, 200000, song);
  // Replaces the source the store uses for sealing, not the one that gives play ids. The new track
  // still gets its id, and it is the save that fails.
  store->setRandom([](std::span<std::uint8_t>) -> kb::Status { return Error("random source failed"); });
  clock.advance(1s);
  observe("playing", 0, 200000, Track{"Other", "Song", ""});
  EXPECT_EQ(tracker->Status().Code, "storage_unavailable");
  // Saving would work again from here on, but the tracker stays stopped. The disk keeps the play
  // from before the failure.
  store->setRandom(SecureRandom);
  clock.advance(1s);
  observe("playing", 0, 200000, Track{"Third", "Song", ""});
  tracker->Flush();
  EXPECT_EQ(load().Active->Track.Artist, "Artist") << "a tracker that failed to save does nothing more";
}

TEST_F(TrackerTest, StateDocumentShape) {
  state s = bound();
  s.Queue = {{makePlay(1, 1767225000), false}, {makePlay(2, 1767225001), true}};
  seed(s);
  start();
  observe("playing", 0, 200000, Track{"A<b>", "N&m", ""});
  auto data = store->PrivateState(std::nullopt);
  ASSERT_TRUE(data.ok() && *data);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  EXPECT_EQ(**data,
            R"({"binding":"b1","connector":"https://bridge.example/connector-7","active":{"playId":")" + idOf(1) +
                R"(","startedAt":)" + std::to_string(now) +
                R"(,"durationMs":200000,"listenedMs":0,"track":{"artist":"A\u003cb\u003e","name":"N\u0026m","album":""}},)"
                R"("qualified":false,"queue":[{"play":{"playId":")" +
                idOf(1) +
                R"(","startedAt":1767225000,"durationMs":200000,"listenedMs":100000,"track":{"artist":"Artist 1","name":"Song","album":"Album"}}},)"
                R"({"play":{"playId":")" +
                idOf(2) +
                R"(","startedAt":1767225001,"durationMs":200000,"listenedMs":100000,"track":{"artist":"Artist 2","name":"Song","album":"Album"}},"checking":true}],)"
                R"("dropped":0,"ignored":0})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "scrobbling.enc").c_str(), &st), 0);
  // The state file may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kb::scrobbling::test
