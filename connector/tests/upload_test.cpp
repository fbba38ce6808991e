// The upload loop against the service stand-in on 127.0.0.1, with its waits shortened.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "bridge/upload.h"
#include "cloud/client.h"
#include "config/store.h"
#include "process.h"
#include "testing/roon-core/core.h"
#include "testing/service/service.h"

namespace kb {
namespace {

using namespace std::chrono_literals;
using bridge::ZoneList;
using testing::LoggedRequest;

// Everything except the ID and the cover is fixed, the time included, so two calls with the same
// arguments give equal zones. The name is built from z.ID because id has already been moved from.
roon::Zone playing(std::string id, std::string cover) {
  roon::Zone z;
  z.ID = std::move(id);
  z.Name = "Zone " + z.ID;
  z.Provider = "roon";
  z.State = "playing";
  z.UpdatedAt = 1700000000000;
  z.Track = roon::Track{.Name = "Song", .Artist = "Artist", .Album = "Album", .Cover = std::move(cover)};
  return z;
}

class UploadLoop : public ::testing::Test {
 protected:
  // Prepares a paired directory without running pair: the service is told about the token and the
  // store gets the same one together with the service's origin.
  void SetUp() override {
    service.addToken("tok");
    auto opened = config::Open(dir.path());
    ASSERT_TRUE(opened);
    store = *opened;
    ASSERT_TRUE(store->Update([&](config::Config& c) {
      c.BridgeOrigin = service.origin();
      c.Token = "tok";
    }));
    options.tick = 10ms;
    options.pauseAfterSuccess = 30ms;
    options.retry = 50ms;
    options.unpairedRetry = 100ms;
    // Longer than the 5 seconds a run may take, so no periodic refresh adds uploads that the tests
    // would count.
    options.refresh = 10s;
    // The sink captures this fixture, so TearDown has to put the old one back before the fixture
    // is destroyed. The lock covers lines logged from another thread.
    oldSink = SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override { SetLogSink(oldSink); }

  // Runs the loop until done() holds (checked every few ms) or 5 s pass, feeding lists from feed().
  void run(const std::function<bool()>& done, const std::function<void(Latest<ZoneList>&, int tick)>& feed = {}) {
    // The upload loop and the driver below are coroutines on one io_context run by this thread.
    // feed() and done() therefore run only while the loop is suspended.
    asio::io_context io;
    auto root = Context::Background(io.get_executor());
    auto ctx = cloud::WithClient(root, cloud::New(store));
    Latest<ZoneList> zones;
    bool finished = false;
    // An exception from the loop is rethrown out of io.run() and fails the test. finished is set
    // only when the loop returns normally.
    asio::co_spawn(io, bridge::Run(ctx, store, zones, options), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      finished = true;
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(io);
          // 1000 rounds of 5 ms make the 5 second limit. Running out of rounds is not reported
          // here; the caller's own checks have to notice that the condition was not met.
          for (int tick = 0; tick < 1000; ++tick) {
            if (feed) feed(zones, tick);
            if (done()) break;
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          // Reached both on success and on timeout. Cancelling the root context is what makes
          // bridge::Run return; without it io.run() would keep going for as long as the loop does.
          root->cancel();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(finished);
  }

  std::vector<LoggedRequest> snapshots() { return service.requests(bridge::kSnapshotPath); }
  std::vector<LoggedRequest> artworks() { return service.requests(bridge::kArtworkPath); }
  // Returns a copy, which callers store in a variable before they take references into it. Invalid
  // JSON fails the test and yields an empty value.
  json::Value body(const LoggedRequest& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value{};
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu);
    return logs;
  }

  // Members are destroyed in reverse order, so the fixture gives up its store before the temporary
  // directory goes away.
  testing::TempDir dir;
  testing::Service service{testing::ServiceOptions{.tls = false}};
  std::shared_ptr<config::Store> store;
  bridge::UploadOptions options;
  std::mutex logMu;
  std::vector<std::string> logs;
  LogSink oldSink;
  std::string jpeg = rooncore::MakeJPEG(8, 8);
};

TEST_F(UploadLoop, MaskedFirstThenEnabledZoneInFullThenItsArtwork) {
  service.always(std::string(bridge::kSnapshotPath), testing::Answer::Json(200, R"({"enabledZoneIds":["a"]})"));
  ZoneList list{playing("a", jpeg), playing("b", jpeg)};
  list[0].NativeFavorite = roon::NativeFavorite{.TrackRef = "t", .Writable = true};
  run([&] { return snapshots().size() >= 2 && !artworks().empty(); },
      [&](Latest<ZoneList>& q, int tick) {
        // The list is put only once. The second snapshot therefore comes from the answer that
        // enabled "a", not from new zone data.
        if (tick == 0) q.put(list);
      });

  auto snaps = snapshots();
  ASSERT_GE(snaps.size(), 2u);
  // Before the first answer every zone is masked.
  auto first = body(snaps[0]);
  EXPECT_EQ(first.find("sequence")->text, "1");
  const auto& zones1 = first.find("zones")->items;
  ASSERT_EQ(zones1.size(), 2u);
  for (const auto& z : zones1) {
    EXPECT_EQ(z.find("state")->text, "stopped");
    EXPECT_TRUE(z.find("track")->isNull());
    EXPECT_EQ(z.find("nativeFavorite"), nullptr);
    EXPECT_NE(z.find("updatedAt"), nullptr);
  }
  auto second = body(snaps[1]);
  EXPECT_EQ(second.find("sequence")->text, "2");
  const auto& zones2 = second.find("zones")->items;
  EXPECT_EQ(zones2[0].find("state")->text, "playing");
  EXPECT_EQ(zones2[0].find("track")->find("name")->text, "Song");
  EXPECT_NE(zones2[0].find("nativeFavorite"), nullptr);
  EXPECT_EQ(zones2[1].find("state")->text, "stopped");

  // Only the enabled zone's cover, tagged with the snapshot that enabled it in full.
  auto arts = artworks();
  // Zone "b" has the same valid cover but is masked, so one request in all shows that masked zones
  // send no artwork.
  ASSERT_EQ(arts.size(), 1u);
  EXPECT_EQ(arts[0].header("X-Zone-Id"), "a");
  EXPECT_EQ(arts[0].header("X-Snapshot-Sequence"), "2");
  EXPECT_EQ(arts[0].header("Content-Type"), "image/jpeg");
  EXPECT_EQ(arts[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(arts[0].body, jpeg);
  // Each snapshot used exactly one number, and the stored value is the last one used.
  EXPECT_EQ(store->Get().Sequence, snaps.size());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(UploadLoop, ListsWithinThePauseAreCoalescedAndANewCoverAloneUploadsAgain) {
  // Long compared with the 5 ms between calls of feed(), so the three lists are put well before
  // the pause is over.
  options.pauseAfterSuccess = 300ms;
  std::string otherJpeg = rooncore::MakeJPEG(16, 16);
  // feed() runs every few milliseconds, so this step counter makes sure that each group of lists
  // is put only once.
  int fed = 0;
  run([&] { return snapshots().size() >= 4; },
      [&](Latest<ZoneList>& q, int tick) {
        auto sent = snapshots().size();
        if (tick == 0) q.put({playing("a", jpeg)});
        // Three lists within the pause after the first upload: only the newest goes out.
        if (sent == 1 && fed == 0) {
          q.put({playing("a", jpeg), playing("b", jpeg)});
          q.put({playing("a", jpeg), playing("c", jpeg)});
          q.put({playing("a", jpeg), playing("d", jpeg)});
          fed = 1;
        }
        // Same zones and tracks, only a new cover.
        if (sent == 3 && fed == 1) {
          q.put({playing("a", otherJpeg), playing("d", jpeg)});
          fed = 2;
        }
      });
  auto snaps = snapshots();
  ASSERT_GE(snaps.size(), 4u);
  // Joins the zone IDs in the order sent, so a list with zones "a" and "d" gives "ad".
  auto ids = [&](const LoggedRequest& r) {
    std::string out;
    json::Value v = body(r);
    for (const auto& z : v.find("zones")->items) out += z.find("id")->text;
    return out;
  };
  EXPECT_EQ(ids(snaps[0]), "a");
  EXPECT_EQ(ids(snaps[1]), "ad");  // b and c never went out
  EXPECT_EQ(ids(snaps[2]), "ad");  // enabled now: sent in full
  EXPECT_EQ(ids(snaps[3]), "ad");  // the cover changed, nothing else
  json::Value third = body(snaps[2]);
  EXPECT_EQ(third.find("zones")->items[0].find("track")->find("name")->text, "Song");
  // The sequence is the first member, so cutting at the first comma removes the only part that may
  // differ. Bodies starting with {"sequence":3, and {"sequence":4, must be the same from there on.
  EXPECT_EQ(snaps[3].body.substr(snaps[3].body.find(',')), snaps[2].body.substr(snaps[2].body.find(',')));
}

TEST_F(UploadLoop, PausedCredentialsKeepRequestsLocalAndQuietWhileTheSequenceRises) {
  service.script(std::string(bridge::kSnapshotPath), {testing::Answer::Json(401, R"({"code":"unauthorized"})")});
  // No list is fed, yet the loop still makes attempts. Reaching sequence 4 means at least four of
  // them, and only the first got as far as the service.
  run([&] { return store->Get().Sequence >= 4; });
  EXPECT_EQ(snapshots().size(), 1u);
  EXPECT_EQ(store->Get().CloudCode, "authorization_invalid");
  // The pause and the failed upload are reported once; the refusals that follow are silent.
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Reconnect KestrelBox; cloud authorization rejected and uploads paused"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Snapshot upload failed: "), std::string::npos) << lines[1];
}

TEST_F(UploadLoop, BackoffAfter503RefusesLocally) {
  service.script(std::string(bridge::kSnapshotPath),
                 {testing::Answer{.status = 503, .body = "{}", .headers = {{"Retry-After", "120"}}}});
  run([&] { return store->Get().Sequence >= 4; });
  EXPECT_EQ(snapshots().size(), 1u);
  auto lines = logLines();
  // Only the real failure is logged; the local refusals that follow add no lines. Unlike a 401, it
  // brings no message about reconnecting.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Snapshot upload failed: bridge returned HTTP 503"), std::string::npos) << lines[0];
}

TEST_F(UploadLoop, UnpairedDirectoryWaitsAndSaysSo) {
  ASSERT_TRUE(store->Update([](config::Config& c) { c.Token.clear(); }));
  // Two lines mean that the loop waited once and tried again. This message is repeated on each
  // try, unlike the one for rejected credentials.
  run([&] { return logLines().size() >= 2; });
  EXPECT_TRUE(snapshots().empty());
  // Without a token no sequence number is used up, in contrast to attempts that are refused during
  // a pause or backoff.
  EXPECT_EQ(store->Get().Sequence, 0u);
  for (const auto& l : logLines()) EXPECT_NE(l.find("Bridge credentials missing; run pair"), std::string::npos) << l;
}

TEST_F(UploadLoop, ArtworkSkipsBadZonesAndKeepsSendingTheOthers) {
  asio::io_context io;
  auto ctx = Context::Background(io.get_executor());
  // The first zone fails because of the line break in its ID, which would be sent as a header
  // value, and the third because its cover is not a JPEG. Only the middle one can be uploaded.
  bridge::artworkJob job{service.origin(), "tok", 7, {playing("bad\nid", jpeg), playing("good", jpeg), playing("c", "not a jpeg")}};
  std::vector<std::string> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto& z : job.zones) {
          auto st = co_await bridge::uploadArtwork(ctx, job, z, options);
          results.push_back(st ? "ok" : st.error().message());
        }
        bridge::artworkJob badOrigin = job;
        badOrigin.origin = "http://kestrelbox.example";
        auto st = co_await bridge::uploadArtwork(ctx, badOrigin, job.zones[1], options);
        results.push_back(st ? "ok" : st.error().message());
        // Set only now, so that the earlier upload of the same zone succeeds and just this last
        // one is turned down by the service.
        service.always(std::string(bridge::kArtworkPath), testing::Answer::Json(400, "{}"));
        st = co_await bridge::uploadArtwork(ctx, job, job.zones[1], options);
        results.push_back(st ? "ok" : st.error().message());
      },
      asio::detached);
  io.run();
  // One entry for each call in order: the three zones of the job, then the wrong origin, then the
  // 400 answer.
  EXPECT_EQ(results, (std::vector<std::string>{"invalid artwork", "ok", "invalid artwork",
                                               "bridge requires HTTPS (HTTP allowed for loopback development only)",
                                               "artwork upload rejected"}));
  auto arts = artworks();
  // Of the five calls only the good upload and the one answered with 400 reached the service; the
  // other three were refused locally.
  ASSERT_EQ(arts.size(), 2u);
  EXPECT_EQ(arts[0].header("X-Zone-Id"), "good");
  EXPECT_EQ(arts[0].header("X-Snapshot-Sequence"), "7");
}

TEST(UploadMask, KeepsIdentityAndDropsPlayback) {
  roon::Zone z = playing("a", "x");
  z.NativeFavorite = roon::NativeFavorite{.TrackRef = "t"};
  // An empty set of enabled IDs masks every zone. With "a" in the set, as further below, the same
  // zone has to come back unchanged.
  auto masked = bridge::mask({z}, {});
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked[0].ID, "a");
  EXPECT_EQ(masked[0].Name, "Zone a");
  EXPECT_EQ(masked[0].Provider, "roon");
  EXPECT_EQ(masked[0].UpdatedAt, z.UpdatedAt);
  EXPECT_EQ(masked[0].State, "stopped");
  EXPECT_FALSE(masked[0].Track);
  EXPECT_FALSE(masked[0].NativeFavorite);
  EXPECT_EQ(bridge::mask({z}, {"a"}), std::vector<roon::Zone>{z});
  // Covers count in the hash although they are not in the JSON.
  roon::Zone other = z;
  other.Track->Cover = "y";
  // This difference is what lets a new cover alone trigger an upload.
  EXPECT_NE(bridge::contentHash({z}), bridge::contentHash({other}));
  // Masking drops the track and the cover with it, so a cover change in a zone that is not enabled
  // causes no upload.
  EXPECT_EQ(bridge::contentHash(bridge::mask({z}, {})), bridge::contentHash(bridge::mask({other}, {})));
  // The same bytes fetched again are no change.
  roon::Zone again = z;
  // Builds a separate string with equal content, so the hash has to depend on the bytes and not on
  // which buffer holds them.
  again.Track->Cover = std::string(z.Track->Cover.str());
  EXPECT_EQ(bridge::contentHash({z}), bridge::contentHash({again}));
}

}  // namespace
}  // namespace kb
