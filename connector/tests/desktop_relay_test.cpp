// The native command relay against the service stand-in on 127.0.0.1, with a manual clock for
// the windows and a companion stand-in that answers "nativeCommand" lines.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>

#include "base/json.h"
#include "desktop/merge.h"
#include "desktop/relay.h"
#include "desktop_payload.h"
#include "testing/service/service.h"

namespace kb::desktop {
namespace {

using kb::testing::PayloadOf;

using namespace std::chrono_literals;
using kb::testing::Answer;
using kb::testing::Service;
using kb::testing::ServiceOptions;

// The run every relay in these tests is made with. It has 26 characters like a real generation,
// and a command that names another run gets track_unavailable.
const std::string kRun = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kCommands(kNativeCommandsPath);
const std::string kResults(kNativeResultPath);

// Names the same track, controller and run as command() below, so a command sent after observing
// it finds its track. readOnly() carries no track reference and swaps the two flags: observing it
// counts as a fresh snapshot but neither starts polling nor makes a track writable.
roon::NativeFavorite writable(std::string ref = "ref-1") { return {std::move(ref), "ctl-1", kRun, false, true}; }
roon::NativeFavorite readOnly() { return {"", "ctl-1", kRun, true, false}; }

std::string encoded(const auto& record) {
  auto text = json::Encode(record);
  EXPECT_TRUE(text.ok());
  return text ? *text : std::string();
}

Answer commandAnswer(const nativeCommand& c) { return Answer::Json(200, R"({"command":)" + encoded(c) + "}"); }

// The companion's answer to a command, as the payload of "nativeResult".
std::string answered(const nativeCommand& c, bool ok, std::optional<bool> favorited, std::string code = "") {
  // Echoes both generations from the command, because accept() refuses an answer whose generation
  // differs. Leaving favorited out drops the data member, which gives a deliberately incomplete
  // answer.
  std::string out = R"({"ok":)" + std::string(ok ? "true" : "false") + R"(,"generation":")" + c.Generation +
                    R"(","nativeGeneration":")" + c.NativeGeneration + "\"";
  if (!code.empty()) out += R"(,"code":")" + code + "\"";
  if (favorited) out += R"(,"data":{"favorited":)" + std::string(*favorited ? "true" : "false") + "}";
  return out + "}";
}

// Runs the relay on a loop that turns only inside drive(), runUntil() or an explicit run_for(), so
// lines and accepted are touched by the test's thread alone. Two times are in play: the manual
// clock decides how old tracks, commands and records are, while waiting for the companion takes
// real time.
class RelayTest : public ::testing::Test {
 protected:
  RelayTest() : service(ServiceOptions{.tls = false}) { service.addToken("tok"); }
  ~RelayTest() override {
    // Cancelling first and then running the loop lets coroutines still in flight finish while the
    // relay, the service and the callbacks they use exist. restart() is needed because a loop that
    // ran out of work returns at once from run_for().
    root->cancel();
    io.restart();
    io.run_for(100ms);
  }

  // The default tick of one hour never comes within a test, so polls happen through poll() or
  // after a hint from observe().
  std::shared_ptr<nativeRelay> make(Duration tick = 1h) {
    relay = newNativeRelay(
        root, service.origin(), "tok", kRun,
        [this](std::string_view id, std::string_view type, std::string_view payload) -> kb::Status {
          if (emitFails) return Error("write desktop output: Broken pipe");
          // Copies the three views, which need not outlive this call.
          lines.push_back({std::string(id), std::string(type), std::string(payload)});
          // The companion answers on the loop, after the relay has started waiting.
          if (companion) {
            // Calls the companion at once, inside the relay's emit, but posts its answer to the
            // loop. Accepting it right here would come before the relay waits. The id is copied
            // into the handler because the view may be gone when it runs. No reply means the
            // companion stays silent.
            auto reply = companion(lines.back().payload);
            if (reply) asio::post(io, [this, id = std::string(id), reply = *reply] {
              accepted.push_back(relay->accept(id, PayloadOf(reply)));
            });
          }
          return {};
        },
        clock, tick);
    return relay;
  }

  // Fits writable() in track, controller and run, and expires 20 s ahead on the manual clock,
  // within the 30 s a command may have. Tests change one part at a time to provoke a refusal.
  nativeCommand command(std::string id = "c1", std::string action = "getFavorite") const {
    nativeCommand c{std::move(id), std::move(action), "ref-1", "ctl-1", kRun, UnixMillis(clock.now()) + 20000, {}};
    if (c.Action == "setFavorite") c.DesiredState = true;
    return c;
  }

  template <class T>
  T drive(asio::awaitable<T> op) {
    // Filled when the operation completes, which also ends the loop below. Running one handler at
    // a time stops right then and leaves other work queued. An exception from the operation is
    // rethrown out of run_one() into the test.
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
  }
  void drive(asio::awaitable<void> op) {
    // Wraps the operation so that the overload above has a value to wait for. It is passed as a
    // parameter and not captured, because the coroutine frame keeps parameters alive while the
    // lambda itself is a temporary.
    drive([](asio::awaitable<void> op) -> asio::awaitable<bool> {
      co_await std::move(op);
      co_return true;
    }(std::move(op)));
  }
  // Runs the loop until pred holds or 5 s have passed.
  template <class P>
  bool runUntil(P pred) {
    // Real time, since the manual clock would never reach the limit by itself.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      // Short slices, so pred is asked again even when the loop has nothing to do.
      io.run_for(5ms);
    }
    return true;
  }
  std::vector<std::string> resultBodies() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests(kResults)) out.push_back(r.body);
    return out;
  }

  struct Line {
    std::string id, type, payload;
  };

  // Declared before root, whose context takes this loop's executor, and so destroyed after it.
  asio::io_context io;
  Context::Ptr root = Context::Background(io.get_executor());
  Service service;
  ManualClock clock;
  std::shared_ptr<nativeRelay> relay;
  std::vector<Line> lines;
  std::vector<Result> accepted;
  bool emitFails = false;
  // Given the command's payload, the "nativeResult" payload to answer with, or none.
  std::function<std::optional<std::string>(const std::string&)> companion;
};

TEST_F(RelayTest, NoRequestUntilAWritableFavoriteThenAnImmediatePoll) {
  // A 20 ms tick gives about 15 chances to poll in the 300 ms below; none may be used, because
  // neither no favorite nor a read-only one opens polling.
  make(20ms);
  asio::co_spawn(io, relay->run(), asio::detached);
  relay->observe("ctl-1", std::nullopt);
  relay->observe("ctl-1", readOnly());
  io.restart();
  io.run_for(300ms);  // many ticks
  EXPECT_TRUE(service.requests(kCommands).empty());
  EXPECT_TRUE(service.requests(kResults).empty());
  EXPECT_FALSE(relay->shouldPoll());

  // Another relay whose tick never comes: only the hint can make it poll.
  root->cancel();
  // Lets the first relay's run() end before root and relay are replaced. The new relay needs a new
  // root, as the old one stays cancelled.
  io.restart();
  io.run_for(50ms);
  root = Context::Background(io.get_executor());
  make(1h);
  asio::co_spawn(io, relay->run(), asio::detached);
  relay->observe("ctl-1", writable());
  ASSERT_TRUE(runUntil([&] { return service.requests(kCommands).size() == 1; }));
  auto query = service.requests(kCommands)[0];
  EXPECT_EQ(query.method, "POST");
  // The controller generation comes from the observed favorite, the native one from the relay
  // itself.
  EXPECT_EQ(query.body, R"({"generation":"ctl-1","nativeGeneration":")" + kRun + R"("})");
  EXPECT_EQ(query.header("Authorization"), "Bearer tok");
  EXPECT_EQ(query.header("Content-Type"), "application/json");

  // A track already known asks for no further poll.
  relay->observe("ctl-1", writable());
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(service.requests(kCommands).size(), 1u);
}

TEST_F(RelayTest, PollingStopsFiveMinutesAfterTheLastWritableTrack) {
  make();
  relay->observe("ctl-1", writable());
  clock.advance(299s);
  // A read-only track at 299 s does not start the five minutes again: one second later, at 300 s,
  // polling is over.
  relay->observe("ctl-1", readOnly());
  EXPECT_TRUE(relay->shouldPoll());
  clock.advance(1s);
  EXPECT_FALSE(relay->shouldPoll());
  // poll() applies the same rule itself, so calling it directly sends nothing either.
  drive(relay->poll());
  EXPECT_TRUE(service.requests(kCommands).empty());
}

TEST_F(RelayTest, AGetFavoriteRoundTrip) {
  make();
  relay->observe("ctl-1", writable());
  nativeCommand c = command();
  service.script(kCommands, {commandAnswer(c)});
  companion = [&](const std::string&) { return answered(c, true, true); };
  // One poll covers the whole path: it fetches the command, emits it to the companion, waits for
  // the answer and posts the result.
  drive(relay->poll());

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, "c1");
  EXPECT_EQ(lines[0].type, "nativeCommand");
  EXPECT_EQ(lines[0].payload, R"({"id":"c1","action":"getFavorite","trackRef":"ref-1","generation":"ctl-1",)"
                              R"("nativeGeneration":")" + kRun + R"(","expiresAt":)" + std::to_string(c.ExpiresAt) +
                                  "}");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(accepted[0].OK);
  // A success carries no code member, and the ids are those of the command, so the service can
  // match the result.
  EXPECT_EQ(resultBodies(), std::vector<std::string>{R"({"id":"c1","generation":"ctl-1","nativeGeneration":")" +
                                                     kRun + R"(","ok":true,"favorited":true})"});
  EXPECT_EQ(service.requests(kResults)[0].header("Authorization"), "Bearer tok");
  ASSERT_EQ(relay->completed().count("c1"), 1u);
  EXPECT_TRUE(relay->completed().at("c1").delivered);

  // The answer for a command that has finished is refused.
  EXPECT_EQ(relay->accept("c1", PayloadOf(answered(c, true, true))).Code, "invalid_native_result");
}

TEST_F(RelayTest, ASetFavoriteWhoseReportedStateDiffersIsUncertain) {
  make();
  relay->observe("ctl-1", writable());
  nativeCommand c = command("c2", "setFavorite");
  service.script(kCommands, {commandAnswer(c)});
  // The command asks for true and the companion reports success with false. The relay then claims
  // neither success nor plain failure but native_write_uncertain.
  companion = [&](const std::string&) { return answered(c, true, false); };
  drive(relay->poll());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].payload.find(R"("desiredState":true)"), std::string::npos);
  EXPECT_EQ(resultBodies(), std::vector<std::string>{R"({"id":"c2","generation":"ctl-1","nativeGeneration":")" +
                                                     kRun + R"(","ok":false,"code":"native_write_uncertain"})"});
}

// One command through execute: what the companion was sent and what the service is told.
struct ExecuteCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  std::string name;
  // Runs after the track was observed and before execute(), and may change the command, the clock
  // or the relay.
  std::function<void(nativeCommand&, ManualClock&, nativeRelay&)> setup;
  std::optional<std::string> reply;  // the companion's payload; none: it stays silent
  bool sent;                          // the companion got the command
  nativeCloudResult want;             // id, generation and nativeGeneration are the command's
};

class ExecuteTest : public RelayTest, public ::testing::WithParamInterface<ExecuteCase> {};

TEST_P(ExecuteTest, Outcome) {
  const ExecuteCase& tc = GetParam();
  make();
  relay->observe("ctl-1", writable());
  nativeCommand c = command();
  tc.setup(c, clock, *relay);
  if (tc.reply) {
    companion = [&](const std::string&) -> std::optional<std::string> {
      std::string r = *tc.reply;
      // Puts the run in place of each $GEN. The search ends because kRun does not contain the
      // placeholder.
      for (auto at = r.find("$GEN"); at != std::string::npos; at = r.find("$GEN")) r.replace(at, 4, kRun);
      return r;
    };
  }
  nativeCloudResult got = drive(relay->execute(c));
  nativeCloudResult want = tc.want;
  // Taken from the command after setup, so a case that changed a generation must get the changed
  // one back.
  want.ID = c.ID;
  want.Generation = c.Generation;
  want.NativeGeneration = c.NativeGeneration;
  EXPECT_EQ(encoded(got), encoded(want));
  // Separates a refusal before the companion was asked from a failure it reported. Cases with sent
  // false still have a reply ready, which must stay unused.
  EXPECT_EQ(lines.size(), tc.sent ? 1u : 0u);
}

nativeCloudResult failed(std::string code) { return {"", "", "", false, std::nullopt, std::move(code)}; }
nativeCloudResult favorited(bool f) { return {"", "", "", true, f, ""}; }
const std::string kOK = R"({"ok":true,"generation":"ctl-1","nativeGeneration":"$GEN","data":{"favorited":false}})";
std::string failedWith(const std::string& code) {
  return R"({"ok":false,"code":")" + code + R"(","generation":"ctl-1","nativeGeneration":"$GEN"})";
}
void nothing(nativeCommand&, ManualClock&, nativeRelay&) {}

// Refusals come in three kinds: a malformed command, a bad expiry, and a track, run or controller
// the relay does not hold. Expiry is refused at the current time and at 31,000 ms ahead, while the
// usual 20,000 passes. Codes from the companion pass through when known, like music_timeout; an
// unknown or empty one becomes music_unavailable.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExecuteTest,
    ::testing::Values(
        ExecuteCase{"getFavorite", nothing, kOK, true, favorited(false)},
        ExecuteCase{"setFavorite",
                    [](nativeCommand& c, auto&, auto&) { c.Action = "setFavorite", c.DesiredState = false; }, kOK,
                    true, favorited(false)},
        ExecuteCase{"setWithoutDesiredState", [](nativeCommand& c, auto&, auto&) { c.Action = "setFavorite"; }, kOK,
                    false, failed("invalid_native_command")},
        ExecuteCase{"unknownAction", [](nativeCommand& c, auto&, auto&) { c.Action = "play"; }, kOK, false,
                    failed("invalid_native_command")},
        ExecuteCase{"expiresTooFarAhead",
                    [](nativeCommand& c, ManualClock& k, auto&) { c.ExpiresAt = UnixMillis(k.now()) + 31000; }, kOK,
                    false, failed("native_command_expired")},
        ExecuteCase{"expiresNow", [](nativeCommand& c, ManualClock& k, auto&) { c.ExpiresAt = UnixMillis(k.now()); },
                    kOK, false, failed("native_command_expired")},
        ExecuteCase{"otherController", [](nativeCommand& c, auto&, auto&) { c.Generation = "ctl-2"; }, kOK, false,
                    failed("track_unavailable")},
        ExecuteCase{"otherStart", [](nativeCommand& c, auto&, auto&) { c.NativeGeneration = "OLD"; }, kOK, false,
                    failed("track_unavailable")},
        ExecuteCase{"unknownTrack", [](nativeCommand& c, auto&, auto&) { c.TrackRef = "ref-9"; }, kOK, false,
                    failed("track_unavailable")},
        ExecuteCase{"noSnapshotForTenSeconds", [](auto&, ManualClock& k, auto&) { k.advance(10s); }, kOK, false,
                    failed("track_unavailable")},
        ExecuteCase{"readOfTrackSeen200sAgo",
                    [](nativeCommand& c, ManualClock& k, nativeRelay& r) {
                      k.advance(200s);
                      // After 200 s the first snapshot is far past the 10 s limit, so a new one is
                      // needed. It does not name ref-1, which is then known only from 200 s ago:
                      // enough for a read, too old for the write in the next case.
                      r.observe("ctl-1", readOnly());
                      // The expiry set by command() was 20 s from the start and by now lies 180 s
                      // in the past, so it is renewed; otherwise the command would count as
                      // expired.
                      c.ExpiresAt = UnixMillis(k.now()) + 20000;
                    },
                    kOK, true, favorited(false)},
        ExecuteCase{"writeOfTrackSeen200sAgo",
                    [](nativeCommand& c, ManualClock& k, nativeRelay& r) {
                      k.advance(200s);
                      r.observe("ctl-1", readOnly());
                      c.Action = "setFavorite", c.DesiredState = false;
                      c.ExpiresAt = UnixMillis(k.now()) + 20000;
                    },
                    kOK, false, failed("track_unavailable")},
        ExecuteCase{"companionCodePassed", nothing, failedWith("music_timeout"), true, failed("music_timeout")},
        ExecuteCase{"companionCodeUnknown", nothing, failedWith("disk_full"), true, failed("music_unavailable")},
        ExecuteCase{"companionCodeEmpty", nothing, failedWith(""), true, failed("music_unavailable")},
        ExecuteCase{"readNotAnswered",
                    [](nativeCommand& c, ManualClock& k, auto&) { c.ExpiresAt = UnixMillis(k.now()) + 150; },
                    std::nullopt, true, failed("native_command_expired")},
        ExecuteCase{"writeNotAnswered",
                    [](nativeCommand& c, ManualClock& k, auto&) {
                      // A write that gets no answer may still have been carried out, so it ends as
                      // native_write_uncertain, where the unanswered read above simply expires.
                      c.Action = "setFavorite", c.DesiredState = true;
                      // The manual clock stands still during execute(), so these 150 ms pass in
                      // real time.
                      c.ExpiresAt = UnixMillis(k.now()) + 150;
                    },
                    std::nullopt, true, failed("native_write_uncertain")},
        ExecuteCase{"cancelled", [](auto&, auto&, nativeRelay& r) { r.cancel(); }, kOK, false,
                    failed("track_unavailable")}),
    [](const auto& info) { return info.param.name; });

TEST_F(RelayTest, TheCompanionCannotBeReachedIsReported) {
  make();
  relay->observe("ctl-1", writable());
  emitFails = true;
  // The companion never got the line, so the failure is known at once without waiting, and the
  // command is no longer active when accept() is tried afterwards.
  nativeCloudResult got = drive(relay->execute(command()));
  EXPECT_EQ(got.Code, "native_bridge_unavailable");
  EXPECT_EQ(relay->accept("c1", PayloadOf(answered(command(), true, true))).Code, "invalid_native_result");
}

TEST_F(RelayTest, OnlyTheActiveCommandsAnswerIsTaken) {
  make();
  relay->observe("ctl-1", writable());
  nativeCommand c = command();
  EXPECT_EQ(relay->accept("c1", PayloadOf(answered(c, true, true))).Code, "invalid_native_result");  // none active
  std::vector<std::string> refused;
  companion = [&](const std::string&) -> std::optional<std::string> {
    // Wrong answers, given while the command waits, change nothing.
    nativeCommand other = c;
    other.Generation = "ctl-2";
    struct Try {
      std::string id, payload;
    };
    // Each try breaks one rule: wrong id, wrong generation, success without data, a null
    // favorited, an unknown member, an array, and no payload at all.
    for (const Try& t : std::vector<Try>{
             {"c9", answered(c, true, true)},
             {"c1", answered(other, true, true)},
             {"c1", answered(c, true, std::nullopt)},
             {"c1", R"({"ok":true,"generation":"ctl-1","nativeGeneration":")" + kRun + R"(","data":{"favorited":null}})"},
             {"c1", R"({"ok":true,"generation":"ctl-1","nativeGeneration":")" + kRun +
                        R"(","data":{"favorited":true},"extra":1})"},
             {"c1", "[]"},
             {"c1", ""},
         }) {
      // Called from inside the relay's emit, when the command is already active, so the refusals
      // come from the answers themselves and not from a missing command.
      Result r = relay->accept(t.id, PayloadOf(t.payload));
      if (!r.OK && r.Code == "invalid_native_result") refused.push_back(t.payload);
    }
    return answered(c, true, true);
  };
  nativeCloudResult got = drive(relay->execute(c));
  // All seven were refused and the command survived them, so the correct answer posted afterwards
  // still completes it.
  EXPECT_EQ(refused.size(), 7u);
  EXPECT_TRUE(got.OK);
  EXPECT_EQ(got.Favorited, true);
}

TEST_F(RelayTest, AFailedResultPostIsRepeatedUntilTheRecordExpires) {
  make();
  relay->observe("ctl-1", writable());
  nativeCommand c = command();
  service.script(kCommands, {commandAnswer(c)});
  // The 503 leaves the result undelivered but recorded, so the next poll posts it again with the
  // same body and does not ask the companion a second time.
  service.script(kResults, {Answer::Json(503, R"({"code":"busy"})")});
  companion = [&](const std::string&) { return answered(c, true, false); };
  drive(relay->poll());
  ASSERT_EQ(resultBodies().size(), 1u);
  EXPECT_FALSE(relay->completed().at("c1").delivered);

  drive(relay->poll());
  auto bodies = resultBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], bodies[0]);
  EXPECT_TRUE(relay->completed().at("c1").delivered);
  EXPECT_EQ(lines.size(), 1u);

  // A record is held for 120 s on the manual clock: still there at 119 s, gone at the poll after
  // one more second. Being delivered, it is not posted again in either poll.
  clock.advance(119s);
  relay->observe("ctl-1", writable());
  drive(relay->poll());
  EXPECT_EQ(relay->completed().size(), 1u);
  clock.advance(1s);
  drive(relay->poll());
  EXPECT_TRUE(relay->completed().empty());
  EXPECT_EQ(resultBodies().size(), 2u);
}

TEST_F(RelayTest, TheSameCommandPolledAgainIsNotRunAgain) {
  make();
  relay->observe("ctl-1", writable());
  nativeCommand c = command("c1", "setFavorite");
  // The service hands out the same id twice. The second time the relay finds its record and posts
  // the stored result again, so a write reaches the companion once.
  service.script(kCommands, {commandAnswer(c), commandAnswer(c)});
  companion = [&](const std::string&) { return answered(c, true, true); };
  drive(relay->poll());
  drive(relay->poll());
  EXPECT_EQ(lines.size(), 1u);
  auto bodies = resultBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"id":"c1","generation":"ctl-1","nativeGeneration":")" + kRun +
                           R"(","ok":true,"favorited":true})");
  EXPECT_EQ(bodies[1], bodies[0]);
}

TEST_F(RelayTest, MalformedCommandsAreIgnored) {
  make();
  relay->observe("ctl-1", writable());
  nativeCommand empty = command("");
  nativeCommand longID = command(std::string(129, 'x'));
  nativeCommand control = command("c\u0001");
  service.script(kCommands, {commandAnswer(empty), commandAnswer(longID), commandAnswer(control),
                             Answer::Json(200, R"({"command":{"id":"c1","expiresAt":"soon"}})"),
                             Answer::Json(200, R"({"command":null,"pad":")" + std::string(33000, 'p') + "\"}")});
  // One scripted answer is used per poll, so five requests show that no bad answer stopped the
  // relay from asking again.
  for (int i = 0; i < 5; ++i) drive(relay->poll());
  EXPECT_EQ(service.requests(kCommands).size(), 5u);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(service.requests(kResults).empty());
  EXPECT_TRUE(relay->completed().empty());
}

TEST_F(RelayTest, StoppingWhileACommandWaitsEndsItWithRunChanged) {
  make();
  relay->observe("ctl-1", writable());
  nativeCommand c = command();
  // The expiry is 30 s ahead, so without the cancel the wait would run far past the 10 s checked
  // below.
  c.ExpiresAt = UnixMillis(clock.now()) + 30000;
  service.script(kCommands, {commandAnswer(c)});
  companion = [&](const std::string&) -> std::optional<std::string> {
    // Posted and not called directly, so the cancel arrives when the relay already waits for the
    // answer.
    asio::post(io, [&] { relay->cancel(); });
    return std::nullopt;
  };
  auto started = std::chrono::steady_clock::now();
  drive(relay->poll());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(relay->completed().count("c1"), 1u);
  // The interrupted command is still recorded, with a code of its own, but stays undelivered.
  EXPECT_EQ(relay->completed().at("c1").result.Code, "native_run_changed");
  EXPECT_FALSE(relay->completed().at("c1").delivered);
  EXPECT_TRUE(service.requests(kResults).empty());  // a cancelled relay posts nothing
  EXPECT_EQ(relay->accept("c1", PayloadOf(answered(c, true, true))).Code, "invalid_native_result");
}

TEST_F(RelayTest, RefusedAndRejectedQueriesEndThePoll) {
  make();
  relay->observe("ctl-1", writable());
  service.script(kCommands, {Answer::Json(401, R"({"code":"unauthorized"})"), Answer::Json(500, "{}"),
                             Answer::Dropped(), Answer::Json(200, "not json")});
  // Each failure ends its own poll without a command, and the next poll still asks, hence four
  // requests.
  for (int i = 0; i < 4; ++i) drive(relay->poll());
  EXPECT_EQ(service.requests(kCommands).size(), 4u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(RelayTest, AtMost128RecordsAreHeld) {
  make();
  relay->observe("ctl-1", writable());
  companion = [&](const std::string& payload) -> std::optional<std::string> {
    // Reads the command back from the emitted line, so the answer carries that command's own
    // generations.
    nativeCommand c;
    EXPECT_TRUE(json::Decode(payload, c));
    return answered(c, true, true);
  };
  std::vector<Answer> answers;
  // The bound is inclusive: 129 commands, c0 to c128. The clock stands still, so no record expires
  // to make room.
  for (int i = 0; i <= 128; ++i) answers.push_back(commandAnswer(command("c" + std::to_string(i))));
  service.script(kCommands, answers);
  for (int i = 0; i <= 128; ++i) drive(relay->poll());
  EXPECT_EQ(relay->completed().size(), 128u);
  // The command that finds 128 records held, c128, is neither sent to the companion nor recorded;
  // older records are not pushed out for it.
  EXPECT_EQ(lines.size(), 128u);
  EXPECT_EQ(relay->completed().count("c128"), 0u);
}

}  // namespace
}  // namespace kb::desktop
