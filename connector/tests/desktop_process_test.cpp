// The real connector in desktop mode, driven over its pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>


#include "base/json.h"
#include "line_channel.h"
#include "peers.h"
#include "process.h"
#include "testing/roon-core/core.h"
#include "testing/service/service.h"

namespace kb::testing {
namespace {

namespace asio = boost::asio;

// Valid as a storage key because it is 64 hexadecimal digits; 63 or 65 characters, or a 'g' among
// them, give invalid_storage_key below.
const std::string kKey(64, 'a');

// Pastes v and payload in as raw JSON, so v "2" becomes a number and a payload must already be
// valid JSON; id and type are quoted without escaping. An empty payload leaves the member out
// altogether.
std::string line(const std::string& type, const std::string& payload = "", const std::string& id = "r",
                 const std::string& v = "1") {
  std::string s = R"({"v":)" + v + R"(,"id":")" + id + R"(","type":")" + type + "\"";
  if (!payload.empty()) s += R"(,"payload":)" + payload;
  return s + "}\n";
}

struct Reply {
  std::string id, code;
  bool ok = false;
  json::Value data;
};

class Desktop {
 public:
  explicit Desktop(const std::string& dir, std::map<std::string, std::optional<std::string>> env = {})
      : child_(ConnectorPath(), {"-config-dir", dir, "desktop"}, env) {}

  // Returns the next line the connector writes, whatever its id, so earlier replies must have been
  // read first.
  Reply send(const std::string& text, std::chrono::milliseconds limit = 15s) {
    EXPECT_TRUE(child_.io().write(text));
    return read(limit);
  }
  // Records a timeout or a line that is no JSON as a failure without ending the test; the caller
  // goes on with a default Reply, which is not ok and has no code.
  Reply read(std::chrono::milliseconds limit = 15s) {
    Reply r;
    auto got = child_.io().readLine(limit);
    if (!got) {
      ADD_FAILURE() << "no reply; stderr: " << child_.err();
      return r;
    }
    auto v = json::Parse(*got);
    EXPECT_TRUE(v) << *got;
    if (!v) return r;
    // Compares raw text, so v must be the first member and a bare number.
    EXPECT_EQ(got->substr(0, 7), R"({"v":1,)") << *got;
    EXPECT_EQ(v->find("type")->text, "result");
    r.id = v->find("id")->text;
    const json::Value& p = *v->find("payload");
    r.ok = p.find("ok")->boolean;
    if (auto c = p.find("code")) r.code = c->text;
    if (auto d = p.find("data")) r.data = *d;
    return r;
  }
  Reply request(const std::string& type, const std::string& payload = "") { return send(line(type, payload)); }
  Reply initialize(const std::string& key = kKey) {
    return request("initialize", R"({"storageKey":")" + key + R"("})");
  }
  Child& child() { return child_; }

 private:
  Child child_;
};

// A missing member counts as false, so EXPECT_FALSE(flag(...)) also holds when the key is absent.
bool flag(const Reply& r, std::string_view key) {
  auto v = r.data.find(key);
  return v && v->boolean;
}
std::string text(const Reply& r, std::string_view key) {
  auto v = r.data.find(key);
  return v ? v->text : "";
}

// Nothing is initialized here, so not_initialized means the envelope itself passed. Version and id
// are checked before that, the command name after it: "bogus" gets not_initialized here but
// unsupported_command once a key is set.
TEST(DesktopProcess, EnvelopeChecksComeBeforeEverythingElse) {
  TempDir dir;
  Desktop d(dir.path());
  struct Case {
    std::string line, id, code;
  };
  // An id may have 1 to 128 characters; the one with 129 is refused yet still echoed in the reply.
  std::string id128(128, 'i'), id129(129, 'i');
  for (const Case& c : std::vector<Case>{
           {line("status"), "r", "not_initialized"},
           {line("bogus"), "r", "not_initialized"},
           {line("initialize", R"({"storageKey":")" + kKey + "\"}", "x", "2"), "x", "invalid_request"},
           {line("status", "", id128), id128, "not_initialized"},
           {line("status", "", id129), id129, "invalid_request"},
           {line("status", "", ""), "", "invalid_request"},
           {"null\n", "", "invalid_request"},
           {"{\"v\":1,\"id\":\"crlf\",\"type\":\"status\",\"unknown\":[1]}\r\n", "crlf", "not_initialized"},
       }) {
    auto r = d.send(c.line);
    EXPECT_FALSE(r.ok) << c.line;
    EXPECT_EQ(r.id, c.id) << c.line;
    EXPECT_EQ(r.code, c.code) << c.line;
  }
  // The longest line the connector reads: 262,143 bytes of JSON and the line feed.
  std::string head = R"({"v":1,"id":"long","type":"status","payload":{"pad":")";
  // The 3 stands for the closing quote and two braces, so the padding brings the text to 262,143
  // bytes whatever the length of head.
  std::string big = head + std::string(262143 - head.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(big.size(), 262143u);
  EXPECT_EQ(d.send(big + "\n").code, "not_initialized");

  // Two requests written at once are answered in order.
  ASSERT_TRUE(d.child().io().write(line("status", "", "first") + line("bogus", "", "second")));
  EXPECT_EQ(d.read().id, "first");
  EXPECT_EQ(d.read().id, "second");

  d.child().io().closeWrite();
  EXPECT_EQ(d.child().wait(), 0);
}

// Unlike a wrong version or id, which gets an invalid_request reply, these lines end the process
// with code 1.
TEST(DesktopProcess, LinesThatAreNoEnvelopeEndTheProcessWithoutReply) {
  std::string head = R"({"v":1,"id":"long","type":"status","payload":{"pad":")";
  // One byte more than the longest line that is read: 262,144 bytes before the line feed.
  std::string tooLong = head + std::string(262144 - head.size() - 3, 'x') + "\"}}\n";
  for (std::string bad : {std::string("\n"), std::string("   \n"), std::string("[1]\n"), std::string("{\"v\":\"1\"}\n"),
                          std::string("{\"v\":1,\"id\":\"a\"\n"), tooLong}) {
    TempDir dir;
    Desktop d(dir.path());
    // An answered request shows that the process was up and reading, so the exit below comes from
    // the bad line.
    auto first = d.send(line("status"));
    EXPECT_EQ(first.code, "not_initialized");
    // The valid request goes out in the same write, right behind the bad line, and must get no
    // reply.
    ASSERT_TRUE(d.child().io().write(bad + line("status", "", "after")));
    EXPECT_TRUE(d.child().io().readEOF()) << bad.substr(0, 20);
    EXPECT_EQ(d.child().wait(), 1) << bad.substr(0, 20);
    EXPECT_NE(d.child().err().find(bad == tooLong ? "desktop line too long" : "invalid desktop message"),
              std::string::npos)
        << d.child().err();
  }
}

TEST(DesktopProcess, InitializeOpensASealedConfig) {
  TempDir dir;
  {
    Desktop d(dir.path());
    // A string that is no key gives invalid_storage_key; the next loop sends an unknown member, a
    // number and no payload, which give invalid_request. None of these refusals stops the later
    // initialize from succeeding.
    for (std::string payload : {R"({"storageKey":")" + std::string(63, 'a') + "\"}",
                                R"({"storageKey":")" + std::string(65, 'a') + "\"}",
                                R"({"storageKey":")" + std::string(63, 'a') + "g\"}", std::string(R"({"storageKey":""})")}) {
      EXPECT_EQ(d.request("initialize", payload).code, "invalid_storage_key") << payload;
    }
    for (std::string payload : {R"({"storageKey":")" + kKey + R"(","x":1})", std::string(R"({"storageKey":1})"),
                                std::string()}) {
      EXPECT_EQ(d.request("initialize", payload).code, "invalid_request") << payload;
    }
    // Upper and lower case are mixed here, while the second process opens the same config with
    // kKey, all lower case: the case of the digits must not matter.
    auto r = d.initialize(std::string(32, 'A') + std::string(32, 'a'));
    ASSERT_TRUE(r.ok) << r.code;
    EXPECT_EQ(text(r, "bridgeOrigin"), KB_DEFAULT_BRIDGE_ORIGIN);
    EXPECT_FALSE(flag(r, "paired"));
    EXPECT_FALSE(flag(r, "running"));
    EXPECT_TRUE(flag(r, "roonEnabled"));
    EXPECT_EQ(r.data.find("cloud")->find("state")->text, "ready");
    EXPECT_EQ(r.data.find("nativeGeneration"), nullptr);
    EXPECT_EQ(d.initialize().code, "already_initialized");
    EXPECT_EQ(d.request("bogus").code, "unsupported_command");
    EXPECT_EQ(d.request("nativeResult", "{}").code, "native_bridge_unavailable");
    EXPECT_TRUE(d.request("retryCloud").ok);
  }
  auto sealed = json::Parse(ReadFile(dir / "config.json"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("version")->text, "1");
  // Searches the raw bytes rather than parsed members, so the word must not show anywhere in the
  // file.
  EXPECT_EQ(ReadFile(dir / "config.json").find("kestrelbox"), std::string::npos);
  {
    Desktop d(dir.path());
    // A wrong key leaves the process uninitialized, so the right one can still follow.
    EXPECT_EQ(d.initialize(std::string(64, 'b')).code, "cannot_unlock_config");
    EXPECT_TRUE(d.initialize(kKey).ok);
  }
}

TEST(DesktopProcess, SignalEndsTheProcessCleanly) {
  TempDir dir;
  Desktop d(dir.path());
  ASSERT_TRUE(d.initialize().ok);
  d.child().signal(SIGTERM);
  EXPECT_EQ(d.child().wait(), 0);
}

// A Roon Core on its own thread.
struct OneZoneCore : CoreThread {
  OneZoneCore()
      : CoreThread([](rooncore::Script& s) {
          s.zones = R"({"zones":[{"zone_id":"z1","display_name":"Kitchen","state":"playing","now_playing":)"
                    R"({"three_line":{"line1":"Song","line2":"Artist","line3":"Album"}}}]})";
        }) {}
};

template <class F>
bool eventually(F pred) {
  return Eventually(pred, 20s, 50ms);
}

// Judges the latest snapshot alone and wants the same ids in the same order, with none extra. No
// post yet, or a body that is no JSON, gives false, so eventually() asks again.
bool snapshotHas(const Service& service, const std::vector<std::string>& ids) {
  auto posts = service.requests("/api/connectors/roon/snapshot");
  if (posts.empty()) return false;
  auto body = json::Parse(posts.back().body);
  if (!body) return false;
  std::vector<std::string> got;
  for (const auto& z : body->find("zones")->items) got.push_back(z.find("id")->text);
  return got == ids;
}

TEST(DesktopProcess, ACompanionDrivesTheWholeLifecycle) {
  Service service;
  OneZoneCore roon;
  TempDir dir;
  Desktop d(dir.path(), {{"SSL_CERT_FILE", service.caFile()}});
  ASSERT_TRUE(d.initialize().ok);

  // The origin is sent with a slash behind it and must come back without.
  std::string configure = R"({"bridgeOrigin":")" + service.origin() + R"(/","roonHost":")" + roon.core.host() +
                          R"(","roonEnabled":true,"appleMusicEnabled":false})";
  auto r = d.request("configure", configure);
  ASSERT_TRUE(r.ok) << r.code;
  EXPECT_EQ(text(r, "bridgeOrigin"), service.origin());
  EXPECT_EQ(d.request("start").code, "not_paired");

  r = d.request("pair", R"({"code":"PAIR-123","replace":false})");
  ASSERT_TRUE(r.ok) << r.code;
  EXPECT_TRUE(flag(r, "paired"));
  EXPECT_FALSE(flag(r, "running"));

  r = d.request("start");
  ASSERT_TRUE(r.ok) << r.code;
  EXPECT_TRUE(flag(r, "running"));
  std::string generation = text(r, "nativeGeneration");
  EXPECT_EQ(generation.size(), 26u);
  EXPECT_TRUE(eventually([&] { return snapshotHas(service, {"z1"}); })) << d.child().err();
  EXPECT_TRUE(roon.call([&] { return roon.core.connections(); }) >= 1);

  // The Music app source adds its idle zone after the Roon zones.
  r = d.request("configure", R"({"bridgeOrigin":")" + service.origin() + R"(","roonHost":")" + roon.core.host() +
                                 R"(","appleMusicEnabled":true})");
  ASSERT_TRUE(r.ok) << r.code;
  EXPECT_TRUE(flag(r, "running"));
  // Configuring a running connector keeps it running but gives it a new generation. The request
  // leaves roonEnabled out and z1 is still expected below, so an omitted member must not switch
  // Roon off.
  EXPECT_NE(text(r, "nativeGeneration"), generation);
  EXPECT_TRUE(eventually([&] { return snapshotHas(service, {"z1", "applemusic"}); })) << d.child().err();
  EXPECT_TRUE(flag(d.request("status"), "running"));
  EXPECT_EQ(d.request("nativeSnapshot", "{}").code, "invalid_native_snapshot");  // the bridge is up now

  r = d.request("resetRoon");
  ASSERT_TRUE(r.ok) << r.code;
  EXPECT_TRUE(flag(r, "running"));

  r = d.request("stop");
  ASSERT_TRUE(r.ok) << r.code;
  EXPECT_FALSE(flag(r, "running"));
  EXPECT_EQ(r.data.find("nativeGeneration"), nullptr);
  EXPECT_EQ(r.data.find("cloud")->find("state")->text, "ready");
  EXPECT_TRUE(r.data.find("scrobbling")->isObject());
  EXPECT_TRUE(d.request("stop").ok);

  ASSERT_TRUE(d.request("start").ok);
  // Input ends while the sources are running, and the process must still finish with code 0 inside
  // 10 s.
  d.child().io().closeWrite();
  EXPECT_EQ(d.child().wait(10s), 0) << d.child().err();
}

TEST(DesktopDumps, NotDumpableWhileItHoldsTheKey) {
  // /proc/<pid> of a dumpable process belongs to the process's user, of a non-dumpable one to root:
  // run the connector as another user to tell them apart.
  if (::geteuid() != 0) GTEST_SKIP() << "running the connector as another user needs root";
  // Must match the number in the setpriv arguments; the directory is handed to this user so the
  // connector can write its config there.
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  // setpriv executes the connector in its own place, so child.pid() is the connector's pid.
  Child child("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", ConnectorPath(),
                                   "-config-dir", dir.path(), "desktop"});
  ASSERT_TRUE(child.io().write(line("initialize", R"({"storageKey":")" + kKey + R"("})")));
  auto reply = child.io().readLine(15s);
  ASSERT_TRUE(reply) << child.err();
  auto v = json::Parse(*reply);
  ASSERT_TRUE(v && v->find("payload") && v->find("payload")->find("ok")) << *reply;
  ASSERT_TRUE(v->find("payload")->find("ok")->boolean) << *reply;

  const std::string status = "/proc/" + std::to_string(child.pid()) + "/status";
  std::string text = ReadFile(status);
  // The four numbers are the real, effective, saved and file system user ids. Were they 0, the
  // root owner checked below would prove nothing.
  EXPECT_NE(text.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the connector holding the storage key can be dumped or traced by its user";
  child.io().closeWrite();
  EXPECT_EQ(child.wait(10s), 0) << child.err();
}

}  // namespace
}  // namespace kb::testing
