// The extension session and the Roon loop against the Core substitute on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.h"
#include "base/log.h"
#include "config/store.h"
#include "process.h"
#include "roon/moo.h"
#include "roon/session.h"
#include "roon_fixtures.h"
#include "testing/roon-core/core.h"

namespace kb::roon {
namespace {

using namespace std::chrono_literals;

// Drives a session against a scripted Core on one io_context and checks both ends: the frames the
// Core got, and the zone lists, stored credentials and log lines on the extension's side. A test
// fills in core.script(), opt and the store first, then starts the coroutine, which makes progress
// only while runUntil turns the loop. Request IDs count up from 0 (info, register, zone
// subscription, then images from 3), and several tests rely on those numbers. The last two tests
// use roon::Run, which reconnects and publishes an empty list when there is no connection.
std::string zone(const std::string& id, const std::string& name, const std::string& key = "",
                 const std::string& title = "Song") {
  if (key.empty()) return zoneJSON(id, name, "playing");
  return zoneJSON(id, name, "playing", std::array<std::string, 3>{title, "Artist", ""}, key);
}

// Member order matters: io comes first because core and ctx are built from its executor, and it is
// therefore destroyed after them. The session's callbacks run inside runUntil on the test's own
// thread, so published and logs need no lock.
class RoonSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.Start());
    store = config::Store::InMemory();
    // The times are short to suit a test, yet the read time-out spans forty ping intervals, so one
    // slow pong doesn't end a session by chance. Tests that need a tighter limit change opt before
    // they start the session.
    opt.pingInterval = 50ms;
    opt.readTimeout = 2s;
    opt.firstDelay = 20ms;
    opt.maxDelay = 80ms;
    // The line is copied because a string_view need not outlive the call. TearDown has to put the
    // old sink back, as this one writes into a member of the fixture.
    oldSink = SetLogSink([this](std::string_view line) { logs.emplace_back(line); });
  }
  // After the cancel and the stop, 50 ms of loop time let pending handlers run while the members
  // they use still exist. The sink is swapped back last, so log lines from that phase still land
  // in logs.
  void TearDown() override {
    ctx->cancel();
    core.Stop();
    runUntil([] { return false; }, 50ms);
    SetLogSink(oldSink);
  }

  // Appends every list, so back() is the newest one and size() counts the publications; tests wait
  // on both.
  Publisher publisher() {
    return [this](std::vector<Zone> zones) { published.push_back(std::move(zones)); };
  }
  // Only queues the coroutine; it starts when runUntil next turns the loop. ended stays empty
  // while the session runs and takes its status on return, which is what endedWith waits for.
  void startSession() {
    asio::co_spawn(
        io, [this]() -> asio::awaitable<void> { ended = co_await session(ctx, core.host(), store, publisher(), opt); },
        asio::detached);
  }
  // Runs the loop until pred holds or the limit passes.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      // run_for leaves the context stopped once it is out of work, and a stopped context returns
      // at once. Without the restart, handlers posted after that would not run.
      io.restart();
      io.run_for(5ms);
    }
    // Asks once more, so a condition met in the last 5 ms slice still counts. With a pred that is
    // always false, the call is a plain wait that keeps the loop turning.
    return pred();
  }
  // Folds the three outcomes into one string, so a session that hangs or ends without an error
  // shows up as a text mismatch instead of a read of an empty optional.
  std::string endedWith(std::chrono::milliseconds limit = 5s) {
    if (!runUntil([&] { return ended.has_value(); }, limit)) return "still running";
    return ended->ok() ? "ok" : ended->error().message();
  }
  // Gives a copy of the earliest frame with that name. Tests that count repeated requests, such as
  // get_image, walk core.received() themselves.
  std::optional<rooncore::Frame> received(const std::string& name) const {
    for (const auto& f : core.received()) {
      if (f.name == name) return f;
    }
    return std::nullopt;
  }
  // The extension's answers to a Core request, once they arrived.
  std::vector<rooncore::Frame> answerTo(const std::string& id) {
    // Returns as soon as the first answer is in. A subscription gets further frames under the same
    // ID, and a caller that expects those must wait for them itself. With no answer after 2 s the
    // result is empty, so the caller's size check fails and nothing throws.
    runUntil([&] { return core.answers().contains(id); }, 2s);
    auto it = core.answers().find(id);
    return it == core.answers().end() ? std::vector<rooncore::Frame>{} : it->second;
  }
  // Log lines carry a date prefix.
  long logged(std::string_view text) const {
    return std::count_if(logs.begin(), logs.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // The zone subscription goes out only after registration has succeeded, so its arrival at the
  // Core serves as the sign of success. Tests read the stored credentials right after this
  // returns.
  bool registered() {
    return runUntil([&] { return received("com.roonlabs.transport:2/subscribe_zones").has_value(); });
  }

  asio::io_context io;
  rooncore::Core core{io.get_executor()};
  std::shared_ptr<config::Store> store;
  Options opt;
  Context::Ptr ctx = Context::Background(io.get_executor());
  std::optional<Status> ended;
  std::vector<std::vector<Zone>> published;
  std::vector<std::string> logs;
  LogSink oldSink;
};

TEST_F(RoonSession, RegistersSubscribesAndPersists) {
  // z2 arrives first and Den sorts before Kitchen, so finding z1 in front shows that zones are
  // ordered by ID, not by arrival or name. The blank and the tab around Kitchen must be trimmed.
  core.script().zones = list("zones", {zone("z2", "Den"), zone("z1", " Kitchen\t")});
  startSession();
  ASSERT_TRUE(runUntil([&] { return !published.empty(); }));
  ASSERT_EQ(published.back().size(), 2u);
  EXPECT_EQ(published.back()[0].ID, "z1");
  EXPECT_EQ(published.back()[0].Name, "Kitchen");

  ASSERT_GE(core.received().size(), 3u);
  EXPECT_EQ(core.received()[0].name, "com.roonlabs.registry:1/info");
  EXPECT_EQ(core.received()[0].id, "0");
  EXPECT_EQ(core.received()[0].body, "");
  const auto& reg = core.received()[1];
  EXPECT_EQ(reg.name, "com.roonlabs.registry:1/register");
  EXPECT_EQ(reg.id, "1");
  auto body = json::Parse(reg.body);
  ASSERT_TRUE(body.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->members) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"display_name", "display_version", "email", "extension_id", "optional_services",
                                      "provided_services", "publisher", "required_services", "website"}))
      << "alphabetical, and no token when none is stored";
  EXPECT_EQ(body->find("display_name")->text, "KestrelBox \u00b7 Linux");
  EXPECT_EQ(body->find("display_version")->text, "0.4.6");
  EXPECT_EQ(body->find("extension_id")->text, "com.kestrelbox.roon");
  EXPECT_EQ(body->find("publisher")->text, "KestrelBox");
  // Comparing the encoded text pins the order and the length of the array as well as its entries.
  EXPECT_EQ(json::Encode(*body->find("provided_services")), R"(["com.roonlabs.ping:1","com.roonlabs.pairing:1"])");
  EXPECT_EQ(json::Encode(*body->find("optional_services")), R"(["com.roonlabs.image:1"])");
  EXPECT_EQ(json::Encode(*body->find("required_services")), R"(["com.roonlabs.transport:2"])");
  EXPECT_EQ(core.received()[2].name, "com.roonlabs.transport:2/subscribe_zones");
  EXPECT_EQ(core.received()[2].id, "2");
  EXPECT_EQ(core.received()[2].body, R"({"subscription_key":0})");

  // The script is left at its defaults for identity and token here, which are core-1 and token-1;
  // other tests count on the same defaults.
  EXPECT_EQ(store->Get().CoreID, "core-1");
  EXPECT_EQ(store->Get().RoonToken, "token-1");
  EXPECT_EQ(logged("Roon connected and authorized"), 1);
}

TEST_F(RoonSession, SendsTheStoredTokenAndTakesTheNewOne) {
  // The stored CoreID has to match the Core that answers, core-1 by default. With another ID the
  // session would end with "different Roon server", as the differentCore case shows.
  ASSERT_TRUE(store->Update([](config::Config& c) {
    c.CoreID = "core-1";
    c.RoonToken = "old-token";
  }));
  core.script().token = "new-token";
  startSession();
  ASSERT_TRUE(registered());
  auto body = json::Parse(received("com.roonlabs.registry:1/register")->body);
  ASSERT_TRUE(body.ok() && body->find("token"));
  EXPECT_EQ(body->find("token")->text, "old-token");
  EXPECT_EQ(store->Get().RoonToken, "new-token");
}

// One way for a session to fail. setup gets the store pointer by reference so that it can swap in
// another store, not just edit this one. storesCredentials is true where the failure comes after a
// completed registration, when the credentials are already saved.
struct FailureCase {
  const char* name;
  std::function<void(rooncore::Script&, std::shared_ptr<config::Store>&)> setup;
  std::string error;
  bool storesCredentials;
};

class RoonSessionFailure : public RoonSession, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RoonSessionFailure, EndsWithItsMessage) {
  // setup has to run before the session starts, because startSession hands over whatever store
  // points to by then. coreBefore is read after it for the same reason: differentCore writes
  // core-9, and the failed session must leave that value in place.
  GetParam().setup(core.script(), store);
  std::string coreBefore = store->Get().CoreID;
  startSession();
  EXPECT_EQ(endedWith(), GetParam().error);
  // Where credentials are saved before the failure, the store has changed by design, so the
  // comparison is skipped.
  if (!GetParam().storesCredentials) {
    EXPECT_EQ(store->Get().CoreID, coreBefore);
    EXPECT_EQ(store->Get().RoonToken, "");
  }
}

// The name of each case becomes the suffix of its test name, so it must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, RoonSessionFailure,
                         ::testing::Values(FailureCase{"differentCore",
                                                       [](rooncore::Script&, std::shared_ptr<config::Store>& s) {
                                                         (void)s->Update(
                                                             [](config::Config& c) { c.CoreID = "core-9"; });
                                                       },
                                                       "different Roon server", false},
                                           FailureCase{"emptyToken",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         s.token = "";
                                                       },
                                                       "invalid registration", false},
                                           FailureCase{"otherCoreRegisters",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         // The info answer still says core-1, so the
                                                         // registration names a different Core from the one
                                                         // that introduced itself.
                                                         s.registeredCoreID = "core-2";
                                                       },
                                                       "invalid registration", false},
                                           FailureCase{"noTransport",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         // Transport is a required service, so a Core that
                                                         // offers only images is turned down before anything
                                                         // is stored.
                                                         s.services = {"com.roonlabs.image:1"};
                                                       },
                                                       "transport service unavailable", false},
                                           FailureCase{"identityRefused",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         s.infoName = "InvalidRequest";
                                                       },
                                                       "invalid registry info", false},
                                           FailureCase{"identityWithoutCore",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         s.coreID = "";
                                                       },
                                                       "invalid core ID", false},
                                           FailureCase{"registrationRefused",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         s.registrationEnd = "InvalidRequest";
                                                       },
                                                       "registration ended", false},
                                           FailureCase{"registeredTwice",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         // The first registration is valid and saved; only
                                                         // the second one ends the session, hence true for
                                                         // storesCredentials.
                                                         s.registeredTwice = true;
                                                       },
                                                       "duplicate registration", true},
                                           FailureCase{"credentialsNotStored",
                                                       [](rooncore::Script&, std::shared_ptr<config::Store>& s) {
                                                         // A store whose directory is gone: every write fails.
                                                         testing::TempDir dir;
                                                         // dir is removed when setup returns, while the
                                                         // opened store lives on in s. The session's write
                                                         // then fails, and Get() must still show the old
                                                         // values afterwards.
                                                         auto opened = config::Open(dir.path());
                                                         ASSERT_TRUE(opened) << opened.error().message();
                                                         s = *opened;
                                                       },
                                                       "cannot persist Roon credentials", false},
                                           // A Core can hand out credentials of any size; they end in config.json.
                                           FailureCase{"overlongToken",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         // One byte over the limit; LongestCredentialsAreKept
                                                         // covers the 1,024 bytes that are still accepted.
                                                         s.token = std::string(1025, 't');
                                                       },
                                                       "invalid registration", false},
                                           FailureCase{"hugeToken",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         s.token = std::string(70000, 't');
                                                       },
                                                       "invalid registration", false},
                                           FailureCase{"overlongCoreID",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         // The overlong ID is already rejected in the info
                                                         // answer, so the message is about the core ID and
                                                         // not about the registration.
                                                         s.coreID = std::string(1025, 'c');
                                                       },
                                                       "invalid core ID", false},
                                           FailureCase{"zonesCompleted",
                                                       [](rooncore::Script& s, std::shared_ptr<config::Store>&) {
                                                         // The subscription comes after registration, so the
                                                         // credentials are in the store although the session
                                                         // fails.
                                                         s.completeZones = true;
                                                         s.zones = list("zones", {zone("z1", "Den")});
                                                       },
                                                       "zone subscription ended", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoonSession, CompletedSubscriptionIsPublishedFirst) {
  // The closing answer carries zones too, and they must reach the publisher before the error is
  // returned. The session itself adds no empty list on its way out, so back() still holds Den.
  core.script().completeZones = true;
  core.script().zones = list("zones", {zone("z1", "Den")});
  startSession();
  EXPECT_EQ(endedWith(), "zone subscription ended");
  ASSERT_FALSE(published.empty());
  ASSERT_EQ(published.back().size(), 1u);
  EXPECT_EQ(published.back()[0].Name, "Den");
}

TEST_F(RoonSession, PendingRegistrationAnswersPingsAndRefusesPair) {
  // Registration stays open until core.Authorize() is called below, which gives the test time to
  // send Core requests to an extension that isn't paired yet.
  core.script().authorized = false;
  core.script().pendingContinues = 2;
  startSession();
  ASSERT_TRUE(runUntil([&] { return received("com.roonlabs.registry:1/register").has_value(); }));

  auto ping = answerTo(core.Request("com.roonlabs.ping:1/ping", std::nullopt));
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(ping[0].verb, "COMPLETE");
  EXPECT_EQ(ping[0].name, "Success");
  // While nothing is paired, pair is refused and the subscription reports an empty core ID. The
  // same pair request succeeds once registration is done.
  auto pair = answerTo(core.Request("com.roonlabs.pairing:1/pair", std::nullopt));
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].name, "InvalidRequest");
  auto sub = answerTo(core.Request("com.roonlabs.pairing:1/subscribe_pairing", R"({"subscription_key":"a"})"));
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].verb, "CONTINUE");
  EXPECT_EQ(sub[0].name, "Subscribed");
  EXPECT_EQ(sub[0].body, R"({"paired_core_id":""})");

  core.Authorize();
  ASSERT_TRUE(registered());
  // answerTo returned after the first frame, so the second one needs its own wait. The change is
  // sent under the ID of the original subscribe request, and at() finds that entry because the
  // first answer created it.
  ASSERT_TRUE(runUntil([&] { return core.answers().at(sub[0].id).size() == 2; }));
  const auto& note = core.answers().at(sub[0].id)[1];
  EXPECT_EQ(note.verb, "CONTINUE");
  EXPECT_EQ(note.name, "Changed");
  EXPECT_EQ(note.body, R"({"paired_core_id":"core-1"})");
  auto paired = answerTo(core.Request("com.roonlabs.pairing:1/pair", std::nullopt));
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].name, "Success");
}

TEST_F(RoonSession, AtMostSixteenPairingSubscriptions) {
  startSession();
  ASSERT_TRUE(registered());
  std::vector<std::string> ids;
  // Sixteen is the most the session accepts. Key i belongs to ids[i], which the unsubscribe step
  // below uses.
  for (int i = 0; i < 16; ++i) {
    ids.push_back(
        core.Request("com.roonlabs.pairing:1/subscribe_pairing", "{\"subscription_key\":" + std::to_string(i) + "}"));
  }
  std::string seventeenth = core.Request("com.roonlabs.pairing:1/subscribe_pairing", R"({"subscription_key":99})");
  auto refused = answerTo(seventeenth);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].name, "InvalidRequest");
  // The refusal of the seventeenth must leave the sixteen earlier subscriptions with exactly one
  // answer each. They start with core-1 because registration had finished before they were made.
  for (const auto& id : ids) {
    auto a = answerTo(id);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].name, "Subscribed");
    EXPECT_EQ(a[0].body, R"({"paired_core_id":"core-1"})");
  }
  auto missingKey = answerTo(core.Request("com.roonlabs.pairing:1/subscribe_pairing", "{}"));
  ASSERT_EQ(missingKey.size(), 1u);
  EXPECT_EQ(missingKey[0].name, "InvalidRequest");

  auto unsub = answerTo(core.Request("com.roonlabs.pairing:1/unsubscribe_pairing", R"({"subscription_key":3})"));
  ASSERT_EQ(unsub.size(), 1u);
  EXPECT_EQ(unsub[0].name, "Success");
  // Closing sends a second frame to the subscribe request itself, besides the Success for the
  // unsubscribe request. answerTo doesn't wait for that second frame, so it must be there by the
  // time the unsubscribe answer has been seen.
  auto closedSub = answerTo(ids[3]);
  ASSERT_EQ(closedSub.size(), 2u);
  EXPECT_EQ(closedSub[1].verb, "COMPLETE");
  EXPECT_EQ(closedSub[1].name, "Unsubscribed");

  // Key 99 was refused while all sixteen places were taken; the unsubscribe freed one, so the same
  // request now succeeds.
  auto again = answerTo(core.Request("com.roonlabs.pairing:1/subscribe_pairing", R"({"subscription_key":99})"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, "Subscribed");

  auto pairing = answerTo(core.Request("com.roonlabs.pairing:1/get_pairing", std::nullopt));
  ASSERT_EQ(pairing.size(), 1u);
  EXPECT_EQ(pairing[0].body, R"({"paired_core_id":"core-1"})");
  // A request for a service the extension doesn't provide gets an answer and doesn't cost the
  // connection.
  auto unknown = answerTo(core.Request("com.roonlabs.other:1/thing", std::nullopt));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].name, "InvalidRequest");
  EXPECT_FALSE(this->ended.has_value());
}

TEST_F(RoonSession, LongestCredentialsAreKept) {
  // Both values sit exactly on the limit of 1,024 bytes; one byte more is an error in the
  // overlongToken and overlongCoreID cases.
  core.script().coreID = std::string(1024, 'c');
  core.script().token = std::string(1024, 't');
  startSession();
  ASSERT_TRUE(registered());
  EXPECT_EQ(store->Get().CoreID, std::string(1024, 'c'));
  EXPECT_EQ(store->Get().RoonToken, std::string(1024, 't'));
}

TEST_F(RoonSession, OverlongPeerTextIsNotKept) {
  // A hostile Core: image keys and pairing subscription keys of megabytes would be kept per zone
  // and per subscription, copied into every published list and compared on every message.
  std::string longest(1024, 'k');
  std::string overlong(1025, 'k');
  std::string huge(1900000, 'h');
  core.script().zones = list("zones", {zone("a", "A", longest), zone("b", "B", overlong), zone("c", "C", huge)});
  core.script().images = {{longest, rooncore::MakeJPEG(16, 16)}};
  startSession();
  // Zones are published before their covers are in, so the wait is for a list in which zone a has
  // its image. IDs a, b and c fix the positions 0, 1 and 2.
  ASSERT_TRUE(runUntil([&] {
    return !published.empty() && published.back().size() == 3 && !published.back()[0].Track->Cover.empty();
  }));
  const auto& zones = published.back();
  EXPECT_EQ(zones[0].Track->ImageKey, longest);
  for (const auto& z : {zones[1], zones[2]}) {
    ASSERT_TRUE(z.Track.has_value()) << z.ID << ": the track itself stays";
    EXPECT_EQ(z.Track->ImageKey, "") << z.ID;
    EXPECT_TRUE(z.Track->Cover.empty()) << z.ID;
  }
  std::vector<std::size_t> asked;
  for (const auto& f : core.received()) {
    if (f.name == "com.roonlabs.image:1/get_image") asked.push_back(json::Parse(f.body)->find("image_key")->text.size());
  }
  // Only the 1,024-byte key was asked for. The other two were emptied before a request could be
  // made from them.
  EXPECT_EQ(asked, std::vector<std::size_t>{1024});

  // The limit counts the key as JSON text, quotes included: 1,022 letters plus 2 quotes make 1,024
  // bytes and pass, while 1,023 letters make 1,025 and are refused.
  auto longKey = answerTo(core.Request("com.roonlabs.pairing:1/subscribe_pairing",
                                       R"({"subscription_key":")" + std::string(1022, 's') + "\"}"));
  ASSERT_EQ(longKey.size(), 1u);
  EXPECT_EQ(longKey[0].name, "Subscribed") << "1,024 bytes of JSON text";
  auto tooLong = answerTo(core.Request("com.roonlabs.pairing:1/subscribe_pairing",
                                       R"({"subscription_key":")" + std::string(1023, 's') + "\"}"));
  ASSERT_EQ(tooLong.size(), 1u);
  EXPECT_EQ(tooLong[0].name, "InvalidRequest");
  EXPECT_FALSE(ended.has_value());
}

TEST_F(RoonSession, PublishesAtMost32ZonesAndFollowsChanges) {
  std::vector<std::string> zones;
  // 33 zones, z100 to z132. Three digits throughout keep the text order of the IDs equal to their
  // number order.
  for (int i = 0; i < 33; ++i) zones.push_back(zone("z" + std::to_string(100 + i), "n"));
  core.script().zones = list("zones", zones);
  startSession();
  ASSERT_TRUE(runUntil([&] { return !published.empty(); }));
  ASSERT_EQ(published.back().size(), 32u);
  EXPECT_EQ(published.back().back().ID, "z131");

  // The limit applies to what is published, not to what is remembered. z132 was held back from the
  // first list; with z100 and z101 gone, 31 zones remain and it appears at the end.
  core.ChangeZones(R"({"zones_removed":["z100","z101"]})");
  ASSERT_TRUE(runUntil([&] { return published.size() == 2; }));
  ASSERT_EQ(published.back().size(), 31u);
  EXPECT_EQ(published.back().front().ID, "z102");
  EXPECT_EQ(published.back().back().ID, "z132");
}

TEST_F(RoonSession, FetchesCoversOneAtATime) {
  std::string jpeg = rooncore::MakeJPEG(64, 64);
  core.script().zones = list("zones", {zone("a", "A", "k1"), zone("b", "B", "k1"), zone("c", "C", "k2")});
  core.script().images = {{"k1", jpeg}, {"k2", rooncore::MakeJPEG(32, 32)}};
  startSession();
  // Zone c has the last key to be fetched, so once its cover is there the covers of a and b must
  // be there too.
  auto coversDone = [&] {
    return !published.empty() && published.back().size() == 3 && !published.back()[2].Track->Cover.empty();
  };
  ASSERT_TRUE(runUntil(coversDone));
  EXPECT_EQ(published.back()[0].Track->Cover, jpeg);
  EXPECT_EQ(published.back()[1].Track->Cover, jpeg);
  std::vector<std::string> asked;
  for (const auto& f : core.received()) {
    if (f.name == "com.roonlabs.image:1/get_image")
      asked.push_back(f.id + ":" + json::Parse(f.body)->find("image_key")->text);
  }
  // Two zones share k1, yet it is requested once and its image goes to both. IDs 0 to 2 went to
  // info, register and the zone subscription, so the images get 3 and 4.
  EXPECT_EQ(asked, (std::vector<std::string>{"3:k1", "4:k2"}));
}

TEST_F(RoonSession, WrongContentTypeLeavesNoCoverAndIsNotAskedAgain) {
  core.script().zones = list("zones", {zone("a", "A", "k1")});
  core.script().images = {{"k1", rooncore::MakeJPEG(64, 64)}};
  core.script().imageContentType = "image/png";
  startSession();
  auto count = [&] {
    return std::count_if(core.received().begin(), core.received().end(),
                         [](const auto& f) { return f.name == "com.roonlabs.image:1/get_image"; });
  };
  // No zone change has been sent yet, so the second list follows from the image answer. Waiting
  // for it makes sure the wrong content type was handled before the update goes out.
  ASSERT_TRUE(runUntil([&] { return published.size() >= 2; }));
  // The title differs and the key is the same, so the update gets published but must not lead to a
  // second request for k1.
  core.ChangeZones(list("zones_changed", {zone("a", "A", "k1", "Other Song")}));
  ASSERT_TRUE(runUntil([&] { return published.size() >= 3; }));
  EXPECT_EQ(published.back()[0].Track->Name, "Other Song");
  EXPECT_TRUE(published.back()[0].Track->Cover.empty());
  EXPECT_EQ(count(), 1);
}

TEST_F(RoonSession, TimedOutImageIsSwallowedUnknownAnswerEnds) {
  // Image time-outs are measured on this clock, so 31 s can pass at once. opt.clock has to be set
  // before the session starts, since that is when opt is handed over.
  ManualClock clock;
  opt.clock = &clock;
  core.script().zones = list("zones", {zone("a", "A", "k1"), zone("b", "B", "k2")});
  core.script().images = {{"k2", rooncore::MakeJPEG(16, 16)}};
  // k1 never gets an answer, which blocks k2 because covers are fetched one at a time.
  core.script().silentImages = {"k1"};
  startSession();
  ASSERT_TRUE(runUntil([&] { return received("com.roonlabs.image:1/get_image").has_value(); }));
  runUntil([] { return false; }, 150ms);  // ticks pass, nothing is over its time-out
  EXPECT_EQ(std::count_if(core.received().begin(), core.received().end(),
                          [](const auto& f) { return f.name == "com.roonlabs.image:1/get_image"; }),
            1);
  // Takes the request for k1 over its time-out. The session gives it up without ending and goes on
  // to k2, whose cover then shows up in zone b.
  clock.advance(31s);
  ASSERT_TRUE(runUntil([&] { return !published.empty() && !published.back()[1].Track->Cover.empty(); }));

  // Request 3 was the one for k1. The late answer holds a valid JPEG, but it must neither count as
  // unexpected nor become zone a's cover.
  core.Send(rooncore::EncodeFrame("COMPLETE", "Success", "3", rooncore::MakeJPEG(16, 16), "image/jpeg"));
  runUntil([] { return false; }, 100ms);
  EXPECT_FALSE(ended.has_value()) << "the late answer to request 3 is swallowed";
  EXPECT_TRUE(published.back()[0].Track->Cover.empty());

  // ID 2000 was never handed out, so unlike the late answer to 3 this one ends the session.
  core.Send(rooncore::EncodeFrame("COMPLETE", "Success", "2000", std::nullopt));
  EXPECT_EQ(endedWith(), "unexpected Roon response");
}

TEST_F(RoonSession, ZoneAnswerBeforeRegistrationEnds) {
  core.script().authorized = false;
  startSession();
  ASSERT_TRUE(runUntil([&] { return received("com.roonlabs.registry:1/register").has_value(); }));
  // ID 2 is the one the zone subscription will use, but registration is still pending and nothing
  // was sent under it. That is why the message names the zone response.
  core.Send(rooncore::EncodeFrame("CONTINUE", "Subscribed", "2", R"({"zones":[]})"));
  EXPECT_EQ(endedWith(), "unexpected zone response");
}

TEST_F(RoonSession, MalformedFrameEnds) {
  startSession();
  ASSERT_TRUE(registered());
  // The Request-Id is not a number, so the frame can't be parsed and the connection is given up.
  core.Send("MOO/1 COMPLETE Success\nRequest-Id: x\n\n");
  EXPECT_EQ(endedWith(), "Roon disconnected or invalid protocol");
}

TEST_F(RoonSession, PongsKeepTheConnectionSilenceEndsIt) {
  // Pings still go out every 50 ms, so several pongs fall into each 300 ms. The wait of 800 ms
  // covers more than two such periods and would end a session whose deadline stood still.
  opt.readTimeout = 300ms;
  startSession();
  ASSERT_TRUE(registered());
  runUntil([] { return false; }, 800ms);
  EXPECT_FALSE(ended.has_value()) << "pongs moved the read deadline";
  core.Disconnect();
  // The reader or the next ping notices first; either way the connection ends.
  std::string why = endedWith();
  EXPECT_NE(why, "still running");
  EXPECT_NE(why, "ok");
}

TEST_F(RoonSession, CoreThatStopsAnsweringPingsIsDropped) {
  opt.readTimeout = 300ms;
  core.script().silentAfterSubscribe = true;
  core.script().zones = list("zones", {zone("a", "A")});
  startSession();
  ASSERT_TRUE(registered());
  // Updates arrive every 40 ms, well inside the 300 ms limit, so the session can only end if zone
  // messages don't extend the deadline the way pongs do.
  asio::steady_timer updates(io);
  std::function<void()> tick = [&] {
    // The name takes the count of lists so far, for example A2 after two of them, so the zone
    // keeps changing.
    core.ChangeZones(list("zones_changed", {zone("a", "A" + std::to_string(published.size()))}));
    updates.expires_after(40ms);
    updates.async_wait([&](auto ec) {
      if (!ec) tick();
    });
  };
  tick();
  EXPECT_EQ(endedWith(2s), "Roon disconnected or invalid protocol");
  EXPECT_GE(published.size(), 3u) << "zone updates kept coming until the end";
  // A cancelled wait completes with an error code, and the handler then doesn't call tick again.
  updates.cancel();
}

TEST_F(RoonSession, InvalidHostAndFailedDial) {
  auto r1 = std::optional<Status>();
  // session is spawned directly here because startSession would pass the Core's own address. This
  // one has no port and is rejected with its own message.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r1 = co_await session(ctx, "127.0.0.1", store, publisher(), opt); },
      asio::detached);
  ASSERT_TRUE(runUntil([&] { return r1.has_value(); }));
  EXPECT_EQ(r1->error().message(), "Roon host must be host:port");

  // The port is noted while the Core is up and dialled after it has stopped, when nothing listens
  // there. TearDown calls Stop a second time, so Stop has to bear repeated calls.
  std::string closed = "127.0.0.1:" + std::to_string(core.port());
  core.Stop();
  auto r2 = std::optional<Status>();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r2 = co_await session(ctx, closed, store, publisher(), opt); },
      asio::detached);
  ASSERT_TRUE(runUntil([&] { return r2.has_value(); }));
  EXPECT_EQ(r2->error().message(), "Roon WebSocket connection failed");
}

TEST_F(RoonSession, RunSurvivesTheCoreGoingAway) {
  // Run takes no host argument; it reads the address from the store.
  ASSERT_TRUE(store->Update([&](config::Config& c) { c.Host = core.host(); }));
  core.script().zones = list("zones", {zone("a", "A")});
  asio::co_spawn(io, roon::Run(ctx, store, publisher(), opt), asio::detached);
  ASSERT_TRUE(runUntil([&] { return !published.empty() && !published.back().empty(); }));
  core.Disconnect();
  // The empty list tells the receiver that the zones are gone. Only then does the test wait for
  // the second connection and a filled list, and the single disconnect must log a single retry
  // line.
  ASSERT_TRUE(runUntil([&] { return published.back().empty(); }));
  ASSERT_TRUE(runUntil([&] { return core.connections() == 2 && !published.back().empty(); }));
  EXPECT_EQ(logged(kRetryLine), 1);
}

TEST_F(RoonSession, RunRetriesABadHostWithGrowingDelays) {
  // The host has no port, so each attempt fails without a connection. Every attempt publishes an
  // empty list, and the test takes the time of each as the time of the attempt.
  ASSERT_TRUE(store->Update([](config::Config& c) { c.Host = "bad host"; }));
  std::vector<std::chrono::steady_clock::time_point> attempts;
  asio::co_spawn(io,
                 roon::Run(
                     ctx, store,
                     [&](std::vector<Zone> z) {
                       EXPECT_TRUE(z.empty());
                       attempts.push_back(std::chrono::steady_clock::now());
                     },
                     opt),
                 asio::detached);
  ASSERT_TRUE(runUntil([&] { return attempts.size() >= 5; }));
  EXPECT_GE(logged(kRetryLine), 4);
  // Delays 20, 40, 80, 80 ms: each gap is at least its delay.
  std::vector<std::chrono::milliseconds> minimum{20ms, 40ms, 80ms, 80ms};
  // Five attempts leave four gaps. The delay doubles from firstDelay until maxDelay caps it at 80
  // ms. Only lower bounds are checked, because a busy machine can stretch a gap but not shorten
  // it.
  for (std::size_t i = 0; i < minimum.size(); ++i) EXPECT_GE(attempts[i + 1] - attempts[i], minimum[i]) << i;
  // The callback writes into the local attempts, so Run has to be cancelled before this test
  // returns and TearDown turns the loop again.
  ctx->cancel();
}

}  // namespace
}  // namespace kb::roon
