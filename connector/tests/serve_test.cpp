// The real `serve` word against the service stand-in and a Roon Core substitute on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/json.h"
#include "bridge/upload.h"
#include "config/store.h"
#include "line_channel.h"
#include "peers.h"
#include "process.h"
#include "testing/roon-core/core.h"
#include "testing/service/service.h"

namespace kb::testing {
namespace {

namespace asio = boost::asio;

const std::string kSnapshot(bridge::kSnapshotPath);
const std::string kArtwork(bridge::kArtworkPath);

// One zone as the Core sends it.
std::string coreZone(const std::string& id, const std::string& name, const std::string& song,
                     const std::string& imageKey) {
  // The arguments are pasted into the JSON without escaping, so a quote or backslash in any of
  // them would break the document. Artist and album are fixed, so two calls with the same song can
  // differ in the image key alone.
  return R"({"zone_id":")" + id + R"(","display_name":")" + name + R"(","state":"playing","now_playing":)" +
         R"({"image_key":")" + imageKey + R"(","three_line":{"line1":")" + song +
         R"(","line2":"Artist","line3":"Album"}}})";
}

// A Roon Core with two playing zones, run on a thread of its own.
struct TwoZoneCore : CoreThread {
  // The keys in s.images have to match the image keys in the zones, since a cover is looked up by
  // that key. The two pictures differ in size so that their bytes differ and a test can tell which
  // cover it received.
  TwoZoneCore()
      : CoreThread([](rooncore::Script& s) {
          s.zones = R"({"zones":[)" + coreZone("z1", "Kitchen", "Song One", "cover-1") + "," +
                    coreZone("z2", "Study", "Song Two", "cover-2") + "]}";
          s.images["cover-1"] = rooncore::MakeJPEG(64, 64);
          s.images["cover-2"] = rooncore::MakeJPEG(96, 64);
        }) {}
};


// One snapshot as the service received it.
struct Posted {
  bridge::Snapshot snapshot;
  // Kept as raw text beside the decoded form so that tests can compare two lists byte for byte.
  std::string zonesJSON;  // the "zones" member as sent
};

// This is not the opposite of masked(): a stopped zone that still has a track is neither, so the
// tests check for each form explicitly.
bool inFull(const roon::Zone& z) { return z.State != "stopped" && z.Track.has_value(); }
bool masked(const roon::Zone& z) { return z.State == "stopped" && !z.Track && !z.NativeFavorite; }

// The pointer reaches into p.snapshot.Zones, so p must outlive it; callers keep the Posted in a
// named variable. A zone missing from the list gives nullptr.
const roon::Zone* zoneOf(const Posted& p, const std::string& id) {
  for (const auto& z : p.snapshot.Zones) {
    if (z.ID == id) return &z;
  }
  return nullptr;
}

class Serve : public ::testing::Test {
 public:
  Service service;
  TwoZoneCore roon;
  TempDir dir;

  // OpenSSL takes its trusted CA certificates from SSL_CERT_FILE. Without it the child process
  // would not accept the certificate that the local service presents.
  std::map<std::string, std::optional<std::string>> env() const { return {{"SSL_CERT_FILE", service.caFile()}}; }

  // Runs one command to its end, for at most 20 seconds. The config directory option goes in front
  // of the word, and input becomes the child's standard input, which is how pair receives its
  // code.
  ProcessResult word(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), {"-config-dir", dir.path()});
    return RunProcess(ConnectorPath(), args, ProcessOptions{.input = std::move(input), .env = env(), .timeoutSeconds = 20});
  }
  void configure() {
    auto r = word({"-bridge", service.origin(), "-roon-host", roon.host, "config"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void configureAndPair() {
    configure();
    auto r = word({"pair"}, "PAIR-1234\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Unlike word(), this returns while the process is still running, so the test has to end it with
  // stop().
  std::unique_ptr<Child> serve() {
    return std::make_unique<Child>(ConnectorPath(), std::vector<std::string>{"-config-dir", dir.path(), "serve"},
                                   env());
  }
  // Reads the file again on each call, so it shows what the connector process has written so far,
  // even while serve is running.
  config::Config stored() {
    config::Config c;
    EXPECT_TRUE(json::Decode(ReadFile(dir / "config.json"), c));
    return c;
  }
  // Rebuilds the list from the service's request log on each call. Tests carry an index from one
  // call over to a later one, which works because new requests are only added at the end.
  std::vector<Posted> snapshots() {
    std::vector<Posted> out;
    for (const auto& r : service.requests(kSnapshot)) {
      Posted p;
      EXPECT_TRUE(json::Decode(r.body, p.snapshot)) << r.body;
      auto at = r.body.find(R"("zones":)");
      // Cuts from the key up to, but not including, the brace that closes the body, so "zones" has
      // to be the last member. For {"sequence":1,"zones":[]} the body has 25 characters and at is
      // 14, so 10 characters remain: "zones":[].
      if (at != std::string::npos) p.zonesJSON = r.body.substr(at, r.body.size() - at - 1);
      out.push_back(std::move(p));
    }
    return out;
  }
  // Waits for a snapshot that shows this zone in full; returns its index.
  std::optional<std::size_t> fullSnapshotOf(const std::string& id, std::size_t from = 0) {
    // Stays empty if the wait runs out, so callers assert on it before using the index. A search
    // from a later index leaves out the snapshots of earlier runs.
    std::optional<std::size_t> found;
    Eventually([&] {
      auto posts = snapshots();
      for (std::size_t i = from; i < posts.size(); ++i) {
        const roon::Zone* z = zoneOf(posts[i], id);
        if (z && inFull(*z)) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // A signal counts as a normal end here: serve has to catch it, finish within 10 seconds and exit
  // with 0 rather than die from the signal.
  static void stop(Child& child, int sig = SIGTERM) {
    child.signal(sig);
    EXPECT_EQ(child.wait(10s), 0) << child.err();
  }
};

TEST_F(Serve, FirstSnapshotIsMaskedThenEnabledZonesFollowWithTheirArtwork) {
  configureAndPair();
  std::string token = stored().Token;
  // Set before serve starts, so that the very first answer already enables z1 and leaves z2 out.
  // The connector learns the enabled zones only from such an answer, which is why its first
  // snapshot has to be masked.
  service.always(kSnapshot, Answer::Json(200, R"({"enabledZoneIds":["z1"]})"));
  auto child = serve();

  ASSERT_TRUE(Eventually([&] { return !snapshots().empty(); })) << child->err();
  Posted first = snapshots().front();
  EXPECT_EQ(first.snapshot.Sequence, 1u);
  for (const auto& z : first.snapshot.Zones) EXPECT_TRUE(masked(z)) << first.zonesJSON;

  auto full = fullSnapshotOf("z1");
  ASSERT_TRUE(full) << child->err();
  Posted shown = snapshots()[*full];
  EXPECT_GT(shown.snapshot.Sequence, first.snapshot.Sequence);
  EXPECT_EQ(zoneOf(shown, "z1")->Track->Name, "Song One");
  const roon::Zone* study = zoneOf(shown, "z2");
  ASSERT_NE(study, nullptr) << shown.zonesJSON;
  // z2 is not in the enabled list, so its playback stays hidden, yet the zone is still listed
  // under its name.
  EXPECT_TRUE(masked(*study));
  EXPECT_EQ(study->Name, "Study");

  ASSERT_TRUE(Eventually([&] { return !service.requests(kArtwork).empty(); })) << child->err();
  auto art = service.requests(kArtwork).front();
  EXPECT_EQ(art.header("X-Zone-Id"), "z1");
  EXPECT_EQ(art.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(art.header("Authorization"), "Bearer " + token);
  // The script is used by the Core's own thread, so it is read through roon.call instead of
  // directly from the test thread.
  EXPECT_EQ(art.body, roon.call([&] { return roon.core.script().images.at("cover-1"); }));
  // The cover belongs to a snapshot that showed its zone in full.
  bool tagged = false;
  // Finds the snapshot whose number the artwork request carries. If no snapshot has that number,
  // tagged stays false and the check fails.
  for (const auto& p : snapshots()) {
    if (std::to_string(p.snapshot.Sequence) != art.header("X-Snapshot-Sequence")) continue;
    const roon::Zone* z = zoneOf(p, "z1");
    tagged = z && inFull(*z);
  }
  EXPECT_TRUE(tagged) << art.header("X-Snapshot-Sequence");
  stop(*child);
  // Checked after the process has ended, so no later request can slip past: no cover of the masked
  // z2 was sent during the whole run.
  for (const auto& a : service.requests(kArtwork)) EXPECT_EQ(a.header("X-Zone-Id"), "z1");
}

TEST_F(Serve, ANewCoverAloneCausesANewSnapshot) {
  configureAndPair();
  auto child = serve();
  std::string coverA = roon.call([&] { return roon.core.script().images.at("cover-1"); });
  // Returns the sequence tag of the upload that carried exactly these bytes for z1. An empty
  // result means not sent yet, which the waits use as their condition.
  auto sentCover = [&](const std::string& bytes) {
    for (const auto& a : service.requests(kArtwork)) {
      if (a.header("X-Zone-Id") == "z1" && a.body == bytes) return a.header("X-Snapshot-Sequence");
    }
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] { return !sentCover(coverA).empty(); })) << child->err();
  Posted before = snapshots().back();

  // Same track, new image key: nothing visible in the zone changes.
  std::string coverB = rooncore::MakeJPEG(128, 32);
  // The picture is stored before the zone change is announced, both on the Core's thread, so the
  // new key can be resolved as soon as the connector asks for it.
  roon.call([&] {
    roon.core.script().images["cover-b"] = coverB;
    roon.core.ChangeZones(R"({"zones_changed":[)" + coreZone("z1", "Kitchen", "Song One", "cover-b") + "]}");
    return 0;
  });
  ASSERT_TRUE(Eventually([&] { return !sentCover(coverB).empty(); })) << child->err();
  std::string tag = sentCover(coverB);
  bool found = false;
  for (const auto& p : snapshots()) {
    if (std::to_string(p.snapshot.Sequence) != tag) continue;
    found = true;
    EXPECT_GT(p.snapshot.Sequence, before.snapshot.Sequence);
    // The sequence lies outside the compared text, so equality shows that the zones read the same
    // and only the cover can have caused this upload.
    EXPECT_EQ(p.zonesJSON, before.zonesJSON);
  }
  EXPECT_TRUE(found) << tag;
  stop(*child);
}

TEST_F(Serve, ListsArrivingWithinTheSecondAfterAnUploadAreCoalesced) {
  configureAndPair();
  auto child = serve();
  // Waits until z1 is enabled, because a masked zone carries no track and the song names below
  // would never show up.
  ASSERT_TRUE(fullSnapshotOf("z1")) << child->err();
  auto playing = [&](const std::string& song) {
    roon.call([&] {
      roon.core.ChangeZones(R"({"zones_changed":[)" + coreZone("z1", "Kitchen", song, "cover-1") + "]}");
      return 0;
    });
  };
  // Searches the whole history and not just the latest snapshot, so a song that was uploaded and
  // then replaced is still found.
  auto uploaded = [&](const std::string& song) {
    for (const auto& p : snapshots()) {
      const roon::Zone* z = zoneOf(p, "z1");
      if (z && z->Track && z->Track->Name == song) return true;
    }
    return false;
  };
  playing("First");
  ASSERT_TRUE(Eventually([&] { return uploaded("First"); })) << child->err();
  // Both arrive while the loop pauses after uploading "First".
  playing("Second");
  playing("Third");
  ASSERT_TRUE(Eventually([&] { return uploaded("Third"); })) << child->err();
  // Checked only once "Third" has arrived: had "Second" been sent on its own, it would have come
  // earlier and already be in the log.
  EXPECT_FALSE(uploaded("Second"));
  stop(*child);
}

TEST_F(Serve, SignalsEndServeAndSequencesKeepRisingAcrossRestarts) {
  configureAndPair();
  for (int sig : {SIGINT, SIGTERM}) {
    // The count before the start is also the index of the first snapshot this run will send.
    std::size_t earlier = snapshots().size();
    auto child = serve();
    auto full = fullSnapshotOf("z1", earlier);
    ASSERT_TRUE(full) << child->err();
    // What the listener enabled is not remembered across runs.
    auto posts = snapshots();
    for (const auto& z : posts[earlier].snapshot.Zones) EXPECT_TRUE(masked(z)) << sig;
    stop(*child, sig);
    // An attempt cut short by the signal may have used a number the service never saw.
    EXPECT_GE(stored().Sequence, snapshots().back().snapshot.Sequence);
    // The lock is free again.
    auto r = word({"reset-roon"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  auto posts = snapshots();
  // Each of the two runs sends at least one masked and one full snapshot, which makes four.
  ASSERT_GE(posts.size(), 4u);
  EXPECT_EQ(posts.front().snapshot.Sequence, 1u);
  // Numbers must rise strictly, also from the last snapshot of one run to the first of the next,
  // but gaps are allowed.
  for (std::size_t i = 1; i < posts.size(); ++i) {
    EXPECT_GT(posts[i].snapshot.Sequence, posts[i - 1].snapshot.Sequence) << i;
  }
}

TEST_F(Serve, RejectedCredentialsPauseUploadsSilently) {
  configure();
  {
    // The credentials are written straight into the store instead of going through pair. The block
    // ends the use of the store before serve opens the same directory.
    auto store = config::Open(dir.path());
    ASSERT_TRUE(store);
    // A token the service does not know: it answers 401 unauthorized.
    ASSERT_TRUE((*store)->Update([](config::Config& c) {
      c.ConnectorID = "connector-9";
      c.Token = "revoked-token";
    }));
  }
  {
    auto child = serve();
    ASSERT_TRUE(Eventually([&] {
      return child->err().find("Reconnect KestrelBox; cloud authorization rejected and uploads paused") !=
             std::string::npos;
    })) << child->err();
    EXPECT_EQ(stored().CloudCode, "authorization_invalid");
    stop(*child);
  }
  // The pause outlives the process: a new run sends nothing and logs nothing about it, though
  // every refused attempt still uses up a sequence number.
  std::size_t sent = service.requests().size();
  std::uint64_t sequence = stored().Sequence;
  auto child = serve();
  // The rising number proves that the new run did attempt an upload. Without this wait, the checks
  // for no requests and no log lines could pass just because nothing had happened yet.
  ASSERT_TRUE(Eventually([&] { return stored().Sequence > sequence; })) << child->err();
  stop(*child);
  EXPECT_EQ(service.requests().size(), sent);
  EXPECT_EQ(child->err().find("Snapshot upload failed"), std::string::npos) << child->err();
  EXPECT_EQ(child->err().find("Reconnect KestrelBox"), std::string::npos) << child->err();
}

TEST_F(Serve, TheCoreGoingAwayPublishesAnEmptyList) {
  configureAndPair();
  auto child = serve();
  // A full z2 shows that a filled list was published first, so the empty list awaited below is a
  // real change.
  ASSERT_TRUE(fullSnapshotOf("z2")) << child->err();
  roon.call([&] {
    roon.core.Stop();
    return 0;
  });
  ASSERT_TRUE(Eventually([&] { return snapshots().back().snapshot.Zones.empty(); })) << child->err();
  // An empty list has to go out as [], not as null or as a missing member.
  EXPECT_EQ(snapshots().back().zonesJSON, R"("zones":[])");
  stop(*child);
}

TEST_F(Serve, RefusesToStartWithoutWhatItNeeds) {
  struct Case {
    std::string name;
    std::function<void(Serve&)> setup;
    std::string message;
  };
  // Declared outside the cases because the last setup fills it through a reference and the process
  // must still be running after the loop.
  std::unique_ptr<Child> running;
  std::vector<Case> cases{
      {"never configured", [](Serve&) {}, "bridge must be an HTTPS origin"},
      {"not paired", [](Serve& t) { t.configure(); }, "run pair before serve"},
      {"another serve on the directory",
       [&running](Serve& t) {
         t.configureAndPair();
         running = t.serve();
         // A received snapshot proves that the first serve is past its startup and is using the
         // directory, so the second one is certain to meet it.
         ASSERT_TRUE(Eventually([&] { return !t.service.requests(kSnapshot).empty(); })) << running->err();
       },
       "another connector command is using this config directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind. The case that leaves a process running has to
    // stay last, or this line would delete the directory under it.
    std::filesystem::remove_all(dir.path());
    c.setup(*this);
    auto r = word({"serve"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  ASSERT_TRUE(running);
  // A wait of 0 ms only polls. An empty result means the process has not exited, so the refused
  // second serve did not disturb it.
  EXPECT_FALSE(running->wait(0ms)) << "the first serve keeps running";
  stop(*running);
}

}  // namespace
}  // namespace kb::testing
