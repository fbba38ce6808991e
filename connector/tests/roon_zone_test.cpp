/*
 * Drives the zone list and the cover images with hand-made JSON, a manual clock and generated
 * JPEGs. apply feeds a subscription message into the zoneStore and snapshot gives the list to
 * publish. For images, the zones must be there first, because request takes its keys from their
 * tracks; accept or expired then settles the pending request in the cache, attachCovers carries
 * cached bytes to the tracks, and pruneCache drops entries that are no longer needed. Store, image
 * state and clock belong to the fixture, so each test starts afresh.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "roon_fixtures.h"
#include "base/json.h"
#include "roon/images.h"
#include "roon/moo.h"
#include "roon/zone.h"
#include "testing/roon-core/core.h"

namespace kb::roon {
namespace {

using namespace std::chrono_literals;

struct BoundCase {
  const char* name;
  std::string in;
  std::size_t max;
  std::string out;
};

class BoundedToTable : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundedToTable, Normalises) { EXPECT_EQ(boundedTo(GetParam().in, GetParam().max), GetParam().out); }

// Control characters, a byte order mark and Unicode spaces count as blanks, and a run of them
// becomes one space. The limit counts bytes: 199 letters plus a two-byte character make 201, and
// the cut at 200 drops the whole character. Blanks are trimmed after the cut too, so "abc def" cut
// to 4 gives "abc ", then "abc".
INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedToTable,
    ::testing::Values(BoundCase{"plain", "Kitchen", 200, "Kitchen"},
                      BoundCase{"collapse", "  Living \t\n Room  ", 200, "Living Room"},
                      BoundCase{"controls", "a\x01" "b\x7f" "c\xef\xbb\xbf" "d", 200, "a b c d"},
                      BoundCase{"unicodeSpace", "a\xe3\x80\x80\xc2\xa0" "b", 200, "a b"},
                      BoundCase{"invalidUTF8", "a\xff" "b", 200, "a\xef\xbf\xbd" "b"},
                      BoundCase{"onlySpace", " \t \t ", 200, ""},
                      BoundCase{"cut", std::string(300, 'x'), 200, std::string(200, 'x')},
                      // "é" is two bytes: a cut through it keeps what comes before.
                      BoundCase{"cutInsideCharacter", std::string(199, 'x') + "\xc3\xa9", 200, std::string(199, 'x')},
                      BoundCase{"cutThenTrim", "abc def", 4, "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

struct IDCase {
  const char* name;
  std::string id;
  bool valid;
};

class ValidZoneIDTable : public ::testing::TestWithParam<IDCase> {};

TEST_P(ValidZoneIDTable, Judges) { EXPECT_EQ(validZoneID(GetParam().id), GetParam().valid); }

// IDs are judged as they stand and not repaired: up to 128 bytes, valid UTF-8, no control
// characters and something visible in them. A space between words is allowed.
INSTANTIATE_TEST_SUITE_P(
    IDs, ValidZoneIDTable,
    ::testing::Values(IDCase{"plain", "1601c6a2", true}, IDCase{"max", std::string(128, 'z'), true},
                      IDCase{"tooLong", std::string(129, 'z'), false}, IDCase{"empty", "", false},
                      IDCase{"lineFeed", "a\nb", false}, IDCase{"del", "a\x7f", false},
                      IDCase{"bom", "\xef\xbb\xbf", false}, IDCase{"spaces", " \t ", false},
                      IDCase{"invalidUTF8", "a\xff", false}, IDCase{"innerSpace", "zone one", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The store holds a plain pointer to the clock, so clock is declared first and thus outlives
// store. The start time set here is the one the tests expect in UpdatedAt.
class ZoneStoreTest : public ::testing::Test {
 protected:
  ZoneStoreTest() {
    clock.setWall(WallTime(std::chrono::milliseconds(1700000000000)));
    store.clock = &clock;
  }
  ManualClock clock;
  zoneStore store;
};

// A blank name falls back to the zone ID, and the state "loading" is stored as "stopped". The
// three lines are song, artist and album; a missing album is accepted, a missing artist drops the
// whole track.
TEST_F(ZoneStoreTest, BuildsNormalisedZones) {
  ASSERT_TRUE(apply(store, "Subscribed",
                    list("zones", {zoneJSON("z1", "\t \t", "loading", std::array<std::string, 3>{"Song", "Artist", ""}, "k1"),
                                   zoneJSON("z2", std::string(300, 'n'), "paused",
                                            std::array<std::string, 3>{"Song", "", "Album"}, "k2")})));
  auto zones = snapshot(store);
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].Name, "z1");
  EXPECT_EQ(zones[0].State, "stopped");
  ASSERT_TRUE(zones[0].Track);
  EXPECT_EQ(zones[0].Track->Album, "");
  EXPECT_EQ(zones[0].Track->ImageKey, "k1");
  EXPECT_EQ(zones[0].UpdatedAt, 1700000000000);
  EXPECT_EQ(zones[1].Name, std::string(200, 'n'));
  EXPECT_EQ(zones[1].State, "paused");
  EXPECT_FALSE(zones[1].Track) << "an empty artist line means no track";
  // The image key stays in the store and is not written out, and artwork is null as long as no
  // cover is attached.
  EXPECT_EQ(*json::Encode(zones[0]),
            R"({"id":"z1","name":"z1","state":"stopped","track":{"name":"Song","artist":"Artist","album":"","artwork":null},"updatedAt":1700000000000})");
  EXPECT_EQ(*json::Encode(zones[1]), R"({"id":"z2","name":")" + std::string(200, 'n') +
                                         R"(","state":"paused","track":null,"updatedAt":1700000000000})");
}

TEST_F(ZoneStoreTest, UpdatedAtMovesOnlyOnVisibleChanges) {
  std::array<std::string, 3> song{"Song", "Artist", "Album"};
  ASSERT_TRUE(apply(store, "Subscribed", list("zones", {zoneJSON("z1", "Kitchen", "playing", song, "k1")})));
  clock.advance(5s);
  // Only the image key differs here, and it is not part of the written JSON, so the time stays
  // although the new key is stored.
  ASSERT_TRUE(apply(store, "Changed", list("zones_changed", {zoneJSON("z1", "Kitchen", "playing", song, "k2")})));
  EXPECT_EQ(store.zones["z1"].UpdatedAt, 1700000000000);
  EXPECT_EQ(store.zones["z1"].Track->ImageKey, "k2");
  ASSERT_TRUE(apply(store, "Changed", list("zones_changed", {zoneJSON("z1", "Kitchen", "paused", song, "k2")})));
  EXPECT_EQ(store.zones["z1"].UpdatedAt, 1700000005000);
  // Every other written member moves it too; a cover that came meanwhile does not.
  using Lines = std::optional<std::array<std::string, 3>>;
  const std::vector<std::pair<std::string, Lines>> changes{
      {"Hall", song},
      {"Kitchen", std::array<std::string, 3>{"Other", "Artist", "Album"}},
      {"Kitchen", std::array<std::string, 3>{"Song", "Other", "Album"}},
      {"Kitchen", std::array<std::string, 3>{"Song", "Artist", "Other"}},
      {"Kitchen", std::nullopt},
  };
  for (const auto& [name, lines] : changes) {
    // Each round returns to the same starting zone, since the previous round changed it. That
    // reset may itself move UpdatedAt, so before is read after it. In the second round, for
    // example, the reset stamps 1700000006000 and the change one second later must give
    // 1700000007000.
    ASSERT_TRUE(apply(store, "Subscribed", list("zones", {zoneJSON("z1", "Kitchen", "paused", song, "k2")})));
    store.zones["z1"].Track->Cover = std::string("\xff\xd8");
    const std::int64_t before = store.zones["z1"].UpdatedAt;
    clock.advance(1s);
    ASSERT_TRUE(apply(store, "Changed", list("zones_changed", {zoneJSON("z1", "Kitchen", "paused", song, "k2")})));
    EXPECT_EQ(store.zones["z1"].UpdatedAt, before);
    ASSERT_TRUE(apply(store, "Changed", list("zones_changed", {zoneJSON("z1", name, "paused", lines, "k2")})));
    EXPECT_EQ(store.zones["z1"].UpdatedAt, before + 1000) << name << " " << (lines ? (*lines)[0] + (*lines)[1] + (*lines)[2] : "");
  }
}

TEST_F(ZoneStoreTest, InvalidIDsRemoveTheZoneAndTheRestApplies) {
  ASSERT_TRUE(apply(store, "Subscribed", list("zones", {zoneJSON("a\nb", "x", "playing"), zoneJSON("ok", "x", "playing")})));
  std::string longID(129, 'i');
  // These entries are put into the map directly, because apply would not take such IDs. The
  // following message must then remove them while still adding "new".
  store.zones[longID].ID = longID;
  store.zones["\xef\xbb\xbf"].ID = "\xef\xbb\xbf";
  ASSERT_TRUE(apply(store, "Changed",
                    list("zones_added", {zoneJSON(longID, "x", "playing"), zoneJSON("\xef\xbb\xbf", "x", "playing"),
                                         zoneJSON("new", "x", "playing")})));
  std::vector<std::string> ids;
  for (const auto& z : snapshot(store)) ids.push_back(z.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "ok"}));
}

TEST_F(ZoneStoreTest, SubscribedReplacesChangedKeepsAndRemovedDrops) {
  ASSERT_TRUE(apply(store, "Subscribed", list("zones", {zoneJSON("a", "A", "playing"), zoneJSON("b", "B", "playing")})));
  // zones_removed carries bare IDs, zones_added whole zones. Zone b is in neither list and stays,
  // whereas the next Subscribed message replaces everything.
  ASSERT_TRUE(apply(store, "Changed", R"({"zones_removed":["a"],"zones_added":[)" + zoneJSON("c", "C", "paused") + "]}"));
  EXPECT_EQ(store.zones.size(), 2u);
  EXPECT_TRUE(store.zones.contains("b") && store.zones.contains("c"));
  ASSERT_TRUE(apply(store, "Subscribed", list("zones", {zoneJSON("d", "D", "playing")})));
  EXPECT_EQ(store.zones.size(), 1u);
  auto ended = apply(store, "Unsubscribed", "{}");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "zone subscription ended");
  EXPECT_FALSE(apply(store, "Changed", "{\"zones\":5}"));
}

TEST_F(ZoneStoreTest, LimitsZoneCounts) {
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i) many.push_back(zoneJSON("z" + std::to_string(1000 + i), "n", "playing"));
  auto tooMany = apply(store, "Subscribed", list("zones", many));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "too many zones");

  many.resize(256);
  ASSERT_TRUE(apply(store, "Subscribed", list("zones", many)));
  // The limit of 256 applies to the resulting list and not just to one message: a single added
  // zone fails when 256 are already stored.
  auto overflow = apply(store, "Changed", list("zones_added", {zoneJSON("extra", "n", "playing")}));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "too many zones");

  std::vector<std::string> thirtyThree;
  // 33 zones are stored but only 32 published. They are sent in descending order to show that the
  // choice goes by ID: z132 comes first in the message and is the one left out.
  for (int i = 32; i >= 0; --i) thirtyThree.push_back(zoneJSON("z" + std::to_string(100 + i), "n", "playing"));
  ASSERT_TRUE(apply(store, "Subscribed", list("zones", thirtyThree)));
  auto published = snapshot(store);
  ASSERT_EQ(published.size(), 32u);
  EXPECT_EQ(published.front().ID, "z100");
  EXPECT_EQ(published.back().ID, "z131");
}

// Each side may measure up to 512 pixels, so 512 by 1 passes and 100 by 513 fails. The data may
// have up to 65536 bytes, and padding after the image does not matter within that limit.
TEST(ValidateJPEG, JudgesSizeAndHeader) {
  std::string good = rooncore::MakeJPEG(256, 256);
  EXPECT_TRUE(ValidateJPEG(good));
  EXPECT_TRUE(ValidateJPEG(rooncore::MakeJPEG(512, 1)));
  EXPECT_FALSE(ValidateJPEG(""));
  EXPECT_FALSE(ValidateJPEG(rooncore::MakeJPEG(600, 400)));
  EXPECT_FALSE(ValidateJPEG(rooncore::MakeJPEG(100, 513)));
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0\x90\x91h6", 33);
  EXPECT_FALSE(ValidateJPEG(png));
  EXPECT_FALSE(ValidateJPEG(good.substr(0, 20)));
  // A valid JPEG padded with trailing bytes past the size limit.
  std::string padded = good + std::string(65537 - good.size(), '\0');
  EXPECT_FALSE(ValidateJPEG(padded));
  EXPECT_TRUE(ValidateJPEG(padded.substr(0, 65536)));
}

class ImagesTest : public ::testing::Test {
 protected:
  ImagesTest() {
    state.available = true;
    state.clock = &clock;
    store.clock = &clock;
  }
  // Runs request to its end on an io_context of its own and returns the frame it sent, or an empty
  // string if it sent none. sent is cleared first so that an earlier frame is not mistaken for a
  // new one. io.run() returns once the coroutine is done, so f.get() does not block.
  std::string requestNext() {
    sent.clear();
    asio::io_context io;
    auto f = asio::co_spawn(io, request(state, store, [this](std::string frame) -> asio::awaitable<Status> {
      sent.push_back(frame);
      co_return Status{};
    }), asio::use_future);
    io.run();
    EXPECT_TRUE(f.get().ok());
    return sent.empty() ? std::string() : sent.back();
  }
  // Replaces all zones, as it sends a Subscribed message. A failed ASSERT here leaves only this
  // helper, and the calling test goes on.
  void addZones(std::vector<std::pair<std::string, std::string>> idAndKey) {
    std::vector<std::string> zones;
    for (auto& [id, key] : idAndKey) zones.push_back(zoneJSON(id, id, "playing", std::array<std::string, 3>{"t", "a", ""}, key));
    ASSERT_TRUE(apply(store, "Subscribed", list("zones", zones)));
  }
  // Takes the ID before the name, while Message has them the other way round.
  static Message answer(std::string id, std::string name, std::string type, std::string body) {
    return Message{"COMPLETE", std::move(name), std::move(id), std::move(type), std::move(body)};
  }
  ManualClock clock;
  images state;
  zoneStore store;
  std::vector<std::string> sent;
};

// Zones a and b share k1, so one download serves both. Request IDs start at 3 in a fresh state and
// count up.
TEST_F(ImagesTest, OneRequestPerKeyAndOneInFlight) {
  addZones({{"a", "k1"}, {"b", "k1"}, {"c", "k2"}});
  std::string frame = requestNext();
  auto m = parseMessage(frame);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Name, "com.roonlabs.image:1/get_image");
  EXPECT_EQ(m->ID, "3");
  EXPECT_EQ(m->Body, R"({"format":"image/jpeg","height":256,"image_key":"k1","scale":"fit","width":256})");
  EXPECT_EQ(requestNext(), "") << "a request is pending";

  std::string jpeg = rooncore::MakeJPEG(64, 64);
  EXPECT_TRUE(accept(state, answer("3", "Success", "image/jpeg", jpeg)));
  // accept knows only the image state and fills its cache; the tracks get their covers in this
  // separate step.
  attachCovers(store, state);
  EXPECT_EQ(store.zones["a"].Track->Cover, jpeg);
  EXPECT_EQ(store.zones["b"].Track->Cover, jpeg);
  EXPECT_EQ(parseMessage(requestNext())->ID, "4");
  EXPECT_EQ(state.pendingKey, "k2");
}

TEST_F(ImagesTest, BadAnswersLeaveAnEmptyEntryAndNoRetry) {
  addZones({{"a", "k1"}});
  struct {
    std::string name, type, body;
  } bad[] = {{"Success", "image/png", rooncore::MakeJPEG(8, 8)},
             {"NotFound", "image/jpeg", rooncore::MakeJPEG(8, 8)},
             {"Success", "image/jpeg", rooncore::MakeJPEG(600, 400)},
             {"Success", "image/jpeg", "not a jpeg"}};
  for (const auto& b : bad) {
    // Emptying the cache makes k1 wanted again for the next case. accept returns true even for a
    // bad answer, since it belongs to the pending request; the empty entry it leaves marks the key
    // as tried and blocks a retry.
    state.cache.clear();
    std::string id = parseMessage(requestNext())->ID;
    ASSERT_TRUE(accept(state, answer(id, b.name, b.type, b.body)));
    EXPECT_EQ(state.cache.at("k1"), "");
    EXPECT_EQ(requestNext(), "") << "a failed key is not asked for again";
  }
}

TEST_F(ImagesTest, TimedOutAnswersAreSwallowedOthersRefused) {
  state.timeout = 30s;
  addZones({{"a", "k1"}, {"b", "k2"}});
  ASSERT_EQ(parseMessage(requestNext())->ID, "3");
  clock.advance(30s);
  EXPECT_FALSE(expired(state)) << "not over the time-out yet";
  clock.advance(1ms);
  // expired does more than report: it also stores the empty entry for k1 and frees the slot, so
  // the next request can go out for k2. The limit is strict, so exactly 30 s still counts as in
  // time.
  EXPECT_TRUE(expired(state));
  EXPECT_EQ(state.cache.at("k1"), "");
  ASSERT_EQ(parseMessage(requestNext())->ID, "4");

  EXPECT_TRUE(accept(state, answer("3", "Success", "image/jpeg", rooncore::MakeJPEG(8, 8))));
  EXPECT_EQ(state.pendingID, "4") << "a late answer changes nothing";
  EXPECT_EQ(state.cache.at("k1"), "");
  // 2000 has not been issued yet and 2 lies below the first ID, so neither can be a late answer.
  // CONTINUE is refused even with the pending ID 4.
  EXPECT_FALSE(accept(state, answer("2000", "Success", "image/jpeg", "")));
  EXPECT_FALSE(accept(state, answer("2", "Success", "", "")));
  EXPECT_FALSE(accept(state, Message{"CONTINUE", "Success", "4", "", ""}));
}

TEST_F(ImagesTest, NothingWithoutTheImageService) {
  state.available = false;
  addZones({{"a", "k1"}});
  EXPECT_EQ(requestNext(), "");
}

TEST_F(ImagesTest, PruneKeepsUsedAndPendingKeys) {
  addZones({{"a", "k1"}, {"b", "k2"}});
  requestNext();  // k1 pending
  state.cache["k2"] = "x";
  state.cache["gone"] = "y";
  // Without zone a, no track uses k1 any more, so only the pending request can protect its entry.
  ASSERT_TRUE(apply(store, "Changed", R"({"zones_removed":["a"]})"));
  pruneCache(state, store);
  EXPECT_TRUE(state.cache.contains("k2"));
  EXPECT_FALSE(state.cache.contains("gone"));
  state.cache["k1"] = "";
  pruneCache(state, store);
  EXPECT_TRUE(state.cache.contains("k1")) << "the pending key stays";
}

}  // namespace
}  // namespace kb::roon
