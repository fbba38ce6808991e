// The engine served over pipes in this process, with its loops and discovery replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "base/json.h"
#include "config/store.h"
#include "desktop/engine.h"
#include "line_channel.h"
#include "process.h"
#include "testing/service/service.h"

namespace kb::desktop {
namespace {

using namespace std::chrono_literals;
using kb::testing::LineChannel;

// Runs the real desktop::Run on its own thread and talks to it in JSON lines over two pipes, as a
// parent process would. A test seals a config, calls run, then initialize with the same key, and
// sends requests one at a time; each reply is read before the next request goes out. The upload,
// Roon, scrobble and discovery hooks are fakes that record their calls in a shared Observed, which
// is locked because the engine's thread writes it and the test thread reads it. What the engine
// saved is checked by reopening the store from disk. TearDown ends the engine by closing its
// input.
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// The 32 raw bytes behind the 64 digits. Tests open the store with these bytes while the engine is
// sent the digits, so both must name the same key for either to read what the other wrote.
std::string keyBytes() {
  std::string out;
  for (std::size_t i = 0; i < kKeyHex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(kKeyHex.substr(i, 2), nullptr, 16)));
  return out;
}

// What the replaced loops saw; shared with the test thread.
struct Observed {
  std::mutex mu;
  // Each list the fake upload loop took from the queue, oldest first.
  std::vector<ZoneList> uploads;
  int uploadStarts = 0, uploadEnds = 0, roonStarts = 0, scrobbleStarts = 0;
  std::chrono::milliseconds linger{0};  // the upload loop keeps running this long after its end
  // Time left on the context when discovery was called; empty until the first call.
  std::optional<Duration> discoverBudget;
  std::string discoverCore;
  // What the fake discovery returns; a test sets it before sending discoverRoon.
  kb::Result<std::string> discovered = Error("nothing answered");

  // Returns a copy, so the caller can examine the list after the lock is released.
  std::optional<ZoneList> lastUpload() {
    std::lock_guard l(mu);
    if (uploads.empty()) return std::nullopt;
    return uploads.back();
  }
};

asio::awaitable<void> fakeUpload(std::shared_ptr<Observed> o, Context::Ptr ctx, std::shared_ptr<ZoneQueue> zones) {
  {
    // The lock sits in its own block so that it is released before the coroutine suspends. A mutex
    // held across co_await would block the test thread, or the engine's own thread when other work
    // there wants it.
    std::lock_guard l(o->mu);
    ++o->uploadStarts;
  }
  // Runs until the wait reports something other than a value, which is how the end of the context
  // stops the loop.
  while (co_await WaitFirst(ctx, *zones, std::nullopt) == Wake::Value) {
    std::lock_guard l(o->mu);
    o->uploads.push_back(*zones->take());
  }
  std::chrono::milliseconds linger;
  {
    std::lock_guard l(o->mu);
    linger = o->linger;
  }
  if (linger.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, linger);
    // This wait does not look at ctx, so cancelling cannot shorten it. That lets a test hold the
    // loop open past the engine's stop limit.
    co_await t.async_wait(asio::use_awaitable);
  }
  std::lock_guard l(o->mu);
  // Counted last, after any linger, so a count of 1 means that the loop has really finished.
  ++o->uploadEnds;
}

asio::awaitable<void> fakeRoon(std::shared_ptr<Observed> o, Context::Ptr ctx, roon::Publisher publish) {
  {
    std::lock_guard l(o->mu);
    ++o->roonStarts;
  }
  roon::Zone z;
  z.Provider = "roon";
  z.ID = "r1";
  z.Name = "Kitchen";
  z.State = "playing";
  // One zone is published up front, so the engine has a Roon entry to merge; after that the fake
  // only waits for its context to end.
  publish({z});
  co_await ctx->wait();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a closed output must show as a failed write
    // in_ carries requests and out_ replies. The engine gets in_[0] and out_[1], the channel the
    // opposite ends.
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    channel_ = std::make_unique<LineChannel>(out_[0], in_[1]);
    observed_ = std::make_shared<Observed>();
  }
  // Closing the input lets Run finish by itself, with up to 10 s allowed. The thread is joined
  // before the engine's pipe ends are closed, so it cannot be using them. If run was never called
  // there is no thread, and only the closing remains.
  void TearDown() override {
    channel_->closeWrite();
    if (thread_.joinable()) {
      if (finished_.valid()) finished_.wait_for(10s);
      // The work guard keeps io_.run() from returning while the context is idle, so it is dropped
      // here. stop() then makes run() return even if work is still pending, without which join
      // could wait forever.
      work_.reset();
      io_.stop();
      thread_.join();
    }
    ::close(in_[0]);
    ::close(out_[1]);
  }

  // Seals a config into the directory before the engine opens it.
  void seal(const std::function<void(config::Config&)>& change) {
    auto store = config::OpenEncrypted(dir_.path(), keyBytes());
    // ASSERT returns only from this helper: the test is marked failed, but its body carries on
    // after the call.
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Update(change));
  }
  // Opens the store afresh instead of asking the engine, so it shows what was written to disk. If
  // opening fails, the failure is recorded and a default Config comes back.
  config::Config stored() {
    auto store = config::OpenEncrypted(dir_.path(), keyBytes());
    EXPECT_TRUE(store);
    return store ? (*store)->Get() : config::Config{};
  }

  // Puts a fake in each hook the test left empty and keeps those it set. The fakes hold their own
  // shared pointer to Observed, so it stays alive for as long as they do.
  void run(Options options = {}) {
    auto o = observed_;
    if (!options.upload) {
      options.upload = [o](Context::Ptr c, std::shared_ptr<config::Store>, std::shared_ptr<ZoneQueue> z) {
        return fakeUpload(o, c, z);
      };
    }
    if (!options.roon) {
      options.roon = [o](Context::Ptr c, std::shared_ptr<config::Store>, roon::Publisher p) {
        return fakeRoon(o, c, std::move(p));
      };
    }
    if (!options.scrobble) {
      // This lambda is itself a coroutine: c is copied into its frame, but o is read from the
      // closure, which must still exist when the body runs. The upload and Roon hooks avoid that
      // by passing o as a parameter to a separate coroutine.
      options.scrobble = [o](Context::Ptr c, std::shared_ptr<scrobbling::Tracker>) -> asio::awaitable<void> {
        {
          std::lock_guard l(o->mu);
          ++o->scrobbleStarts;
        }
        co_await c->wait();
      };
    }
    if (!options.discover) {
      options.discover = [o](Context::Ptr c, std::string core) -> asio::awaitable<kb::Result<std::string>> {
        std::lock_guard l(o->mu);
        // Records the time remaining instead of the deadline, so a test can compare it with a
        // plain duration. The deadline is dereferenced, so the engine must have set one.
        o->discoverBudget = *c->deadline() - std::chrono::steady_clock::now();
        o->discoverCore = core;
        co_return o->discovered;
      };
    }
    options.defaultOrigin = "https://default.example";
    ctx_ = Context::Background(io_.get_executor());
    auto done = std::make_shared<std::promise<kb::Status>>();
    // A shared future can be read more than once. With a plain one, get() in a test would leave
    // nothing for TearDown to wait on.
    finished_ = done->get_future().share();
    asio::co_spawn(io_, desktop::Run(ctx_, dir_.path(), in_[0], out_[1], std::move(options)),
                   [done](std::exception_ptr, kb::Status st) { done->set_value(st); });
    thread_ = std::thread([this] { io_.run(); });
  }

  // Sends one request and returns the reply's payload.
  json::Value request(const std::string& type, const std::string& payload = "{}", const std::string& id = "r") {
    std::string line = R"({"v":1,"id":")" + id + R"(","type":")" + type + "\"";
    // An empty string leaves the payload member out altogether, which the engine may treat
    // differently from {} or null. The text is inserted as it stands, so it must already be JSON.
    if (!payload.empty()) line += R"(,"payload":)" + payload;
    EXPECT_TRUE(channel_->write(line + "}\n"));
    auto reply = channel_->readLine(15s);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << type;
      return {};
    }
    auto v = json::Parse(*reply);
    EXPECT_TRUE(v);
    // With one request outstanding at a time, the next line must be its reply, and the id confirms
    // it.
    EXPECT_EQ(v->find("id")->text, id);
    EXPECT_EQ(v->find("type")->text, "result");
    return *v->find("payload");
  }
  // Gives "" when there is no code, so a table can use "" to mean success.
  static std::string code(const json::Value& r) {
    auto c = r.find("code");
    return c ? c->text : "";
  }
  static bool ok(const json::Value& r) { return r.find("ok") && r.find("ok")->boolean; }
  // Returns a reference into the reply, which must therefore outlive it, or a shared empty value
  // when there is no data.
  static const json::Value& data(const json::Value& r) {
    static json::Value none;
    auto d = r.find("data");
    return d ? *d : none;
  }
  // A missing member and a false one both read as false; a test that needs absence itself calls
  // find and compares with nullptr.
  static bool flag(const json::Value& r, std::string_view key) {
    auto v = data(r).find(key);
    return v && v->boolean;
  }
  static std::string text(const json::Value& r, std::string_view key) {
    auto v = data(r).find(key);
    return v ? v->text : "";
  }
  void initialize() {
    auto r = request("initialize", R"({"storageKey":")" + kKeyHex + R"("})");
    ASSERT_TRUE(ok(r)) << code(r);
  }
  template <class F>
  bool eventually(F pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Takes a pointer to one of the int counters, so a single helper reads any of them under the
  // lock.
  int count(int Observed::*field) {
    std::lock_guard l(observed_->mu);
    return (*observed_).*field;
  }

  kb::testing::TempDir dir_;
  int in_[2], out_[2];
  std::unique_ptr<LineChannel> channel_;
  std::shared_ptr<Observed> observed_;
  asio::io_context io_;
  // Built from io_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  Context::Ptr ctx_;
  std::shared_future<kb::Status> finished_;
  std::thread thread_;
};

// Fills in what start needs: an origin, a token and a connector id. Roon is on unless the test
// sets RoonDisabled.
void paired(config::Config& c, bool music = true) {
  c.BridgeOrigin = "https://bridge.example";
  c.Token = "tok";
  c.ConnectorID = "c1";
  c.AppleMusicEnabled = music;
}

TEST_F(EngineTest, StartRunsTheLoopsAndTheMergeAndStopEndsThem) {
  seal([](config::Config& c) { paired(c); });
  run();
  initialize();
  auto st = request("start");
  ASSERT_TRUE(ok(st)) << code(st);
  EXPECT_TRUE(flag(st, "running"));
  std::string generation = text(st, "nativeGeneration");
  EXPECT_EQ(generation.size(), 26u);
  // Lists may arrive with only one source at first, so this polls for the merged one: the Roon
  // zone first, then Apple Music. The size is tested before the elements are indexed.
  ASSERT_TRUE(eventually([&] {
    auto last = observed_->lastUpload();
    return last && last->size() == 2 && (*last)[0].ID == "r1" && (*last)[1].ID == "applemusic";
  }));
  EXPECT_EQ(count(&Observed::roonStarts), 1);
  EXPECT_EQ(count(&Observed::scrobbleStarts), 1);

  auto again = request("start");
  // Starting a running engine is no error: the same generation comes back and no second upload
  // loop begins.
  EXPECT_EQ(text(again, "nativeGeneration"), generation);
  EXPECT_EQ(count(&Observed::uploadStarts), 1);

  auto stopped = request("stop");
  ASSERT_TRUE(ok(stopped));
  EXPECT_FALSE(flag(stopped, "running"));
  EXPECT_EQ(data(stopped).find("nativeGeneration"), nullptr);
  EXPECT_EQ(data(stopped).find("cloud")->find("state")->text, "ready");
  // Read without polling, because the stop reply must come only after the loops have ended.
  EXPECT_EQ(count(&Observed::uploadEnds), 1);

  auto restarted = request("start");
  EXPECT_TRUE(flag(restarted, "running"));
  EXPECT_NE(text(restarted, "nativeGeneration"), generation);
  EXPECT_TRUE(eventually([&] { return count(&Observed::uploadStarts) == 2; }));
}

TEST_F(EngineTest, SourcesThatAreOffStartNothing) {
  seal([](config::Config& c) {
    paired(c, false);
    c.RoonDisabled = true;
  });
  run();
  initialize();
  ASSERT_TRUE(ok(request("start")));
  // Waits for the first list before checking the counts, since zero would prove little before the
  // engine had got going. Uploading runs even with no source, and sends an empty list.
  ASSERT_TRUE(eventually([&] { return observed_->lastUpload().has_value(); }));
  EXPECT_TRUE(observed_->lastUpload()->empty());
  EXPECT_EQ(count(&Observed::roonStarts), 0);
  EXPECT_EQ(count(&Observed::scrobbleStarts), 0);
  EXPECT_EQ(code(request("nativeSnapshot", "{}")), "native_bridge_unavailable");
  EXPECT_EQ(code(request("nativeResult", "{}")), "native_bridge_unavailable");
}

TEST_F(EngineTest, StartNeedsAPairingAndAnAcceptableOrigin) {
  // An origin but no token, so start is refused, whereas retryCloud still succeeds and starts
  // nothing.
  seal([](config::Config& c) { c.BridgeOrigin = "https://bridge.example"; });
  run();
  initialize();
  EXPECT_EQ(code(request("start")), "not_paired");
  EXPECT_TRUE(ok(request("retryCloud")));
  EXPECT_EQ(count(&Observed::uploadStarts), 0);
}

TEST_F(EngineTest, StartRefusesAStoredOriginThatIsNotAcceptable) {
  seal([](config::Config& c) {
    paired(c);
    // Sealed straight into the store, past the checks configure makes, so start has to check the
    // origin itself.
    c.BridgeOrigin = "http://bridge.example";
  });
  run();
  initialize();
  EXPECT_EQ(code(request("start")), "invalid_origin");
}

TEST_F(EngineTest, StopThatTimesOutLeavesTheEngineStoppingUntilItsLoopsEnd) {
  seal([](config::Config& c) { paired(c); });
  // The loop outlives its context by 1500 ms while a stop may take 200 ms, so the stop must time
  // out. It is set before run, when no engine thread exists yet.
  observed_->linger = 1500ms;
  Options options;
  options.stopLimit = 200ms;
  run(options);
  initialize();
  ASSERT_TRUE(ok(request("start")));
  // Without this wait the stop could come before the loop had begun, and there would be nothing to
  // linger.
  ASSERT_TRUE(eventually([&] { return count(&Observed::uploadStarts) == 1; }));

  EXPECT_EQ(code(request("stop")), "stop_timeout");
  auto stopping = request("status");
  EXPECT_TRUE(flag(stopping, "running"));
  // While stopping, the engine still reports running, but its generation is already gone.
  EXPECT_EQ(data(stopping).find("nativeGeneration"), nullptr);
  // While it is stopping, a start changes nothing and changes that need a stop time out again.
  EXPECT_EQ(count(&Observed::uploadStarts), 1);
  // Each refusal may use up its own 200 ms, so the three stops together take about 600 ms and fit
  // within the 1500 ms linger.
  EXPECT_EQ(code(request("configure", R"({"bridgeOrigin":"https://bridge.example","roonHost":""})")),
            "stop_timeout");
  EXPECT_EQ(code(request("resetRoon")), "stop_timeout");

  ASSERT_TRUE(eventually([&] { return !flag(request("status"), "running"); }));
  EXPECT_EQ(count(&Observed::uploadEnds), 1);
  // Back to zero so that the next loop ends promptly in TearDown.
  observed_->linger = 0ms;
  auto started = request("start");
  EXPECT_TRUE(flag(started, "running"));
  EXPECT_EQ(text(started, "nativeGeneration").size(), 26u);
}

TEST_F(EngineTest, ConfigureChecksStoresAndRestarts) {
  seal([](config::Config& c) {
    c.BridgeOrigin = "https://old.example";
    c.Host = "10.0.0.2:9100";
    c.RoonDisabled = true;
  });
  run();
  initialize();
  struct Case {
    std::string payload, code;
  };
  // Each row breaks one rule. A payload of the wrong shape is reported as invalid_origin too, even
  // when roonHost has the wrong type; invalid_roon_host needs a sound shape and origin.
  for (const Case& c : std::vector<Case>{
           {R"({"bridgeOrigin":"https://a.example","roonHost":"","extra":1})", "invalid_origin"},
           {R"({"bridgeOrigin":"https://a.example","roonHost":5})", "invalid_origin"},
           {R"([])", "invalid_origin"},
           {R"({"bridgeOrigin":"ftp://a.example","roonHost":""})", "invalid_origin"},
           {R"({"bridgeOrigin":"https://a.example","roonHost":"no port"})", "invalid_roon_host"}}) {
    EXPECT_EQ(code(request("configure", c.payload)), c.code) << c.payload;
  }
  EXPECT_EQ(code(request("configure", "")), "invalid_origin");
  // None of the refused requests may have written anything.
  EXPECT_EQ(stored().BridgeOrigin, "https://old.example");

  // Trailing slashes are cut from the origin, an empty roonHost clears the stored host, and an
  // engine that was stopped stays stopped.
  auto r = request("configure", R"({"bridgeOrigin":"https://new.example///","roonHost":"","appleMusicEnabled":true})");
  ASSERT_TRUE(ok(r)) << code(r);
  EXPECT_EQ(text(r, "bridgeOrigin"), "https://new.example");
  EXPECT_EQ(text(r, "roonHost"), "");
  EXPECT_FALSE(flag(r, "roonEnabled"));  // absent: unchanged
  EXPECT_TRUE(flag(r, "appleMusicEnabled"));
  EXPECT_FALSE(flag(r, "running"));
  auto cfg = stored();
  EXPECT_EQ(cfg.BridgeOrigin, "https://new.example");
  EXPECT_TRUE(cfg.Host.empty());
  EXPECT_TRUE(cfg.RoonDisabled);

  // A null appleMusicEnabled counts as absent, so the true stored by the previous request remains.
  // The IPv6 host keeps its brackets.
  r = request("configure", R"({"bridgeOrigin":"https://new.example","roonHost":"[::1]:9100","roonEnabled":true,)"
                           R"("appleMusicEnabled":null})");
  EXPECT_TRUE(flag(r, "roonEnabled"));
  EXPECT_TRUE(flag(r, "appleMusicEnabled"));
  EXPECT_EQ(text(r, "roonHost"), "[::1]:9100");
}

TEST_F(EngineTest, ConfigureOnAPairedRunningEngineKeepsTheOriginAndRestarts) {
  seal([](config::Config& c) { paired(c); });
  run();
  initialize();
  std::string generation = text(request("start"), "nativeGeneration");
  // A paired engine refuses a different origin, and does so before touching its loops, so the
  // upload count stays at 1.
  EXPECT_EQ(code(request("configure", R"({"bridgeOrigin":"https://other.example","roonHost":""})")),
            "paired_origin_locked");
  EXPECT_EQ(count(&Observed::uploadStarts), 1);

  // The same origin with extra slashes is not a change, because it is compared after they are cut.
  auto r = request("configure", R"({"bridgeOrigin":"https://bridge.example//","roonHost":"","roonEnabled":false})");
  ASSERT_TRUE(ok(r)) << code(r);
  EXPECT_TRUE(flag(r, "running"));
  EXPECT_FALSE(flag(r, "roonEnabled"));
  EXPECT_NE(text(r, "nativeGeneration"), generation);
  // The old loop has ended by the time the reply arrives, while the new one may only be about to
  // run, hence the polling that follows.
  EXPECT_EQ(count(&Observed::uploadEnds), 1);
  EXPECT_TRUE(eventually([&] { return count(&Observed::uploadStarts) == 2; }));
}

TEST_F(EngineTest, ResetRoonClearsTheRoonPairingAndRestarts) {
  seal([](config::Config& c) {
    paired(c);
    c.CoreID = "core-1";
    c.RoonToken = "rt";
  });
  run();
  initialize();
  std::string generation = text(request("start"), "nativeGeneration");
  // Sent with no payload at all, which this request accepts. Only the Roon core and token are
  // cleared; the bridge token stays.
  auto r = request("resetRoon", "");
  ASSERT_TRUE(ok(r)) << code(r);
  EXPECT_TRUE(flag(r, "running"));
  EXPECT_NE(text(r, "nativeGeneration"), generation);
  auto cfg = stored();
  EXPECT_TRUE(cfg.CoreID.empty());
  EXPECT_TRUE(cfg.RoonToken.empty());
  EXPECT_EQ(cfg.Token, "tok");
}

TEST_F(EngineTest, DiscoverRoonReportsWhatDiscoveryFound) {
  seal([](config::Config& c) { c.CoreID = "core-9"; });
  run();
  initialize();
  struct Case {
    std::string payload;
    kb::Result<std::string> found;
    std::string code;  // "" for success
  };
  // Payloads {} and null are accepted, an absent one or one with members is not. EPERM and EACCES
  // mean that access was denied, other errors mean not found, and so does an address without a
  // port.
  std::vector<Case> cases{
      {"{}", std::string("192.168.1.20:9330"), ""},
      {"null", std::string("[fe80::1]:9330"), ""},
      {R"({"x":1})", std::string("192.168.1.20:9330"), "invalid_request"},
      {"", std::string("192.168.1.20:9330"), "invalid_request"},
      {"{}", Error::Sys(EPERM, "sendto"), "local_network_denied"},
      {"{}", Error::Sys(EACCES, "bind"), "local_network_denied"},
      {"{}", Error::DeadlineExceeded(), "roon_not_found"},
      {"{}", Error::Sys(ENETUNREACH, "sendto"), "roon_not_found"},
      {"{}", std::string("192.168.1.20"), "roon_not_found"},
  };
  for (const Case& c : cases) {
    {
      // Released before the request is sent, because the fake takes the same mutex on the engine's
      // thread and could not answer while the test held it.
      std::lock_guard l(observed_->mu);
      observed_->discovered = c.found;
    }
    auto r = request("discoverRoon", c.payload);
    EXPECT_EQ(code(r), c.code) << c.payload;
    if (c.code.empty()) {
      EXPECT_TRUE(flag(r, "found"));
      EXPECT_EQ(text(r, "host"), *c.found);
      EXPECT_EQ(data(r).members.size(), 2u);
    }
  }
  std::lock_guard l(observed_->mu);
  EXPECT_EQ(observed_->discoverCore, "core-9");
  ASSERT_TRUE(observed_->discoverBudget);
  // The engine allows 5 s, and a little has passed when the fake reads the clock, so the budget
  // lies just under that.
  EXPECT_GT(*observed_->discoverBudget, 4s);
  EXPECT_LE(*observed_->discoverBudget, 5s);
}

TEST_F(EngineTest, PairClaimsThroughAScratchStoreAndLeavesTheEngineStopped) {
  kb::testing::Service service(kb::testing::ServiceOptions{.tls = false, .port = 0, .dir = ""});
  seal([&](config::Config& c) {
    c.BridgeOrigin = service.origin();
    c.Sequence = 7;
  });
  Options options;
  // Longer than the 100 characters expected in the claim, to show that the name is cut.
  options.hostName = [] { return std::string(150, 'h'); };
  run(options);
  initialize();
  // The first code trims to five characters, one short of the six that pass below. The second is
  // 65 characters long and is refused although trimming would leave six, so the length before
  // trimming counts too.
  for (std::string payload : {std::string(R"({"code":"  12345 ","replace":false})"),
                              R"({"code":")" + std::string(59, ' ') + R"(123456","replace":false})",
                              std::string(R"({"code":"123456","replace":false,"x":1})"), std::string(R"({"code":1})"),
                              std::string()}) {
    EXPECT_EQ(code(request("pair", payload)), "invalid_pairing_code") << payload;
  }
  // Bad codes are turned away before any request reaches the service.
  EXPECT_TRUE(service.requests().empty());

  service.script("/api/connectors/roon/claim", {kb::testing::Answer::Json(500, R"({"code":"boom"})")});
  EXPECT_EQ(code(request("pair", R"({"code":"ABCDEF","replace":false})")), "pairing_failed");
  EXPECT_TRUE(stored().Token.empty());

  auto r = request("pair", R"({"code":"  ABCDEF  ","replace":false})");
  ASSERT_TRUE(ok(r)) << code(r);
  EXPECT_TRUE(flag(r, "paired"));
  EXPECT_FALSE(flag(r, "running"));
  auto claims = service.requests("/api/connectors/roon/claim");
  // The scripted failure and the success after it make two claims; the last holds the trimmed
  // code.
  ASSERT_EQ(claims.size(), 2u);
  auto body = json::Parse(claims.back().body);
  EXPECT_EQ(body->find("code")->text, "ABCDEF");
  EXPECT_EQ(body->find("name")->text, std::string(100, 'h'));
  auto cfg = stored();
  EXPECT_FALSE(cfg.Token.empty());
  EXPECT_FALSE(cfg.ConnectorID.empty());

  // Paired: a new code needs "replace"; a replacement on a running engine leaves it stopped.
  EXPECT_EQ(code(request("pair", R"({"code":"ABCDEF","replace":false})")), "already_paired");
  ASSERT_TRUE(ok(request("start")));
  r = request("pair", R"({"code":"GHIJKL","replace":true})");
  ASSERT_TRUE(ok(r)) << code(r);
  EXPECT_FALSE(flag(r, "running"));
  // cfg was read before the replacement, so a different token shows that the new claim was stored.
  EXPECT_NE(stored().Token, cfg.Token);

  // A failed claim restores a running engine.
  ASSERT_TRUE(ok(request("start")));
  service.script("/api/connectors/roon/claim", {kb::testing::Answer::Json(403, "{}")});
  r = request("pair", R"({"code":"MNOPQR","replace":true})");
  EXPECT_EQ(code(r), "pairing_failed");
  EXPECT_TRUE(flag(request("status"), "running"));
}

TEST_F(EngineTest, RunStopsTheEngineWhenTheInputEnds) {
  seal([](config::Config& c) { paired(c); });
  run();
  initialize();
  ASSERT_TRUE(ok(request("start")));
  // The engine sees end of input, which is a normal finish: Run returns ok, and only once the
  // upload loop has ended.
  channel_->closeWrite();
  ASSERT_EQ(finished_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(finished_.get().ok());
  EXPECT_EQ(count(&Observed::uploadEnds), 1);
}

TEST_F(EngineTest, RunEndsWhenItsContextEnds) {
  run();
  initialize();
  // Posted so that the cancel runs on the engine's thread instead of alongside it.
  asio::post(io_, [this] { ctx_->cancel(); });
  ASSERT_EQ(finished_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(finished_.get().ok());
}

TEST_F(EngineTest, RunReportsAClosedOutput) {
  run();
  channel_->closeRead();
  // Written directly, since request() would wait for a reply that can no longer arrive. With the
  // only reader closed, the engine finds out when it writes its answer, so any request will do,
  // even before initialize.
  ASSERT_TRUE(channel_->write("{\"v\":1,\"id\":\"a\",\"type\":\"status\"}\n"));
  ASSERT_EQ(finished_.wait_for(10s), std::future_status::ready);
  auto st = finished_.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "desktop pipe closed");
}

}  // namespace
}  // namespace kb::desktop
