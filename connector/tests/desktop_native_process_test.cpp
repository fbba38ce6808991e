// The real connector with the Music app source, driven over its pipes by a companion stand-in:
// snapshots reach the upload, and a favorite command from the service goes to the companion
// and its answer back to the service.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "line_channel.h"
#include "peers.h"
#include "process.h"
#include "testing/roon-core/core.h"
#include "testing/service/service.h"

namespace kb::testing {
namespace {

const std::string kKey(64, 'a');
const std::string kCommands = "/api/connectors/native/commands";
const std::string kResults = "/api/connectors/native/result";

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string line(const std::string& type, const std::string& payload, const std::string& id) {
  return R"({"v":1,"id":")" + id + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

template <class F>
bool eventually(F pred) {
  return Eventually(pred, 20s, 50ms);
}

class Companion {
 public:
  Companion(const std::string& dir, const std::string& ca)
      : child_(ConnectorPath(), {"-config-dir", dir, "desktop"}, {{"SSL_CERT_FILE", ca}}) {}

  // The next line as JSON; a failed test when none comes. Commands that came while a request
  // waited for its result are handed out first.
  json::Value next(std::chrono::milliseconds limit = 15s) {
    if (!commands_.empty()) {
      json::Value v = std::move(commands_.front());
      commands_.pop_front();
      return v;
    }
    return read(limit);
  }
  json::Value read(std::chrono::milliseconds limit = 15s) {
    auto got = child_.io().readLine(limit);
    if (!got) {
      ADD_FAILURE() << "no line; stderr: " << child_.err();
      return {};
    }
    auto v = json::Parse(*got);
    EXPECT_TRUE(v) << *got;
    return v ? *v : json::Value{};
  }
  // Sends a request and returns the payload of its result.
  json::Value request(const std::string& type, const std::string& payload = "{}", std::string id = "") {
    if (id.empty()) id = "r" + std::to_string(++ids_);
    EXPECT_TRUE(child_.io().write(line(type, payload, id)));
    json::Value reply = read();
    // A command is a line of its own and may come before the result.
    while (text(reply, "type") == "nativeCommand") {
      commands_.push_back(std::move(reply));
      reply = read();
    }
    EXPECT_EQ(text(reply, "id"), id);
    EXPECT_EQ(text(reply, "type"), "result");
    const json::Value* p = reply.find("payload");
    return p ? *p : json::Value{};
  }
  bool send(const std::string& raw) { return child_.io().write(raw); }
  Child& child() { return child_; }

  static std::string text(const json::Value& v, std::string_view key) {
    auto* m = v.find(key);
    return m ? m->text : "";
  }
  static std::string code(const json::Value& result) { return text(result, "code"); }

 private:
  Child child_;
  int ids_ = 0;
  std::deque<json::Value> commands_;
};

const json::Value* nativeZone(const Service& service) {
  static json::Value last;
  auto posts = service.requests("/api/connectors/roon/snapshot");
  if (posts.empty()) return nullptr;
  auto body = json::Parse(posts.back().body);
  if (!body) return nullptr;
  last = *body;
  for (const auto& z : last.find("zones")->items) {
    if (z.find("id")->text == "applemusic") return &z;
  }
  return nullptr;
}

TEST(DesktopNativeProcess, ACompanionSharesPlaybackAndAnswersAFavoriteCommand) {
  Service service;
  TempDir dir;
  Companion c(dir.path(), service.caFile());
  ASSERT_TRUE(c.request("initialize", R"({"storageKey":")" + kKey + "\"}").find("ok")->boolean);
  auto r = c.request("configure", R"({"bridgeOrigin":")" + service.origin() +
                                      R"(","roonHost":"","roonEnabled":false,"appleMusicEnabled":true})");
  ASSERT_TRUE(r.find("ok")->boolean) << Companion::code(r);
  ASSERT_TRUE(c.request("pair", R"({"code":"PAIR-123","replace":false})").find("ok")->boolean);
  r = c.request("start");
  ASSERT_TRUE(r.find("ok")->boolean) << Companion::code(r);
  const std::string run = Companion::text(*r.find("data"), "nativeGeneration");
  ASSERT_EQ(run.size(), 26u);

  // The service holds one command for the track the companion is about to report.
  const std::string command = R"({"id":"cmd-1","action":"setFavorite","trackRef":"ref-1","generation":"ctl-1",)"
                              R"("nativeGeneration":")" +
                              run + R"(","expiresAt":)" + std::to_string(nowMs() + 25000) + R"(,"desiredState":true})";
  service.script(kCommands, {Answer::Json(200, R"({"command":)" + command + "}")});

  const std::string cover = Base64Encode(rooncore::MakeJPEG(24, 24));
  auto frame = [&](int sequence) {
    return R"({"sequence":)" + std::to_string(sequence) +
           R"(,"provider":"applemusic","generation":"ctl-1","nativeGeneration":")" + run +
           R"(","state":"playing","updatedAt":)" + std::to_string(nowMs()) +
           R"(,"positionMs":1000,"durationMs":240000,"track":{"name":"Song","artist":"Artist","album":"Album",)"
           R"("artworkBase64":")" +
           cover + R"(","trackRef":"ref-1","favorited":false,"favoriteWritable":true}})";
  };
  r = c.request("nativeSnapshot", frame(1));
  ASSERT_TRUE(r.find("ok")->boolean) << Companion::code(r);
  EXPECT_EQ(Companion::code(c.request("nativeSnapshot", frame(1))), "invalid_native_snapshot");

  // The first favoritable snapshot makes the relay ask at once; the command comes as its own line.
  json::Value sent = c.next();
  ASSERT_EQ(Companion::text(sent, "type"), "nativeCommand");
  EXPECT_EQ(Companion::text(sent, "id"), "cmd-1");
  EXPECT_EQ(json::Encode(*sent.find("payload")), command);

  std::string answer =
      R"({"ok":true,"generation":"ctl-1","nativeGeneration":")" + run + R"(","data":{"favorited":true}})";
  r = c.request("nativeResult", answer, "cmd-1");  // the command's own id
  EXPECT_TRUE(r.find("ok")->boolean) << Companion::code(r);
  EXPECT_TRUE(eventually([&] { return !service.requests(kResults).empty(); })) << c.child().err();
  auto results = service.requests(kResults);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body,
            R"({"id":"cmd-1","generation":"ctl-1","nativeGeneration":")" + run + R"(","ok":true,"favorited":true})");
  // A second answer for the finished command is refused.
  EXPECT_EQ(Companion::code(c.request("nativeResult", answer, "cmd-1")), "invalid_native_result");

  // The native zone reached the upload with its track and favorite.
  ASSERT_TRUE(eventually([&] {
    auto* z = nativeZone(service);
    return z && z->find("state")->text == "playing";
  })) << c.child().err();
  const json::Value* z = nativeZone(service);
  EXPECT_EQ(z->find("track")->find("name")->text, "Song");
  EXPECT_EQ(z->find("nativeFavorite")->find("trackRef")->text, "ref-1");
  EXPECT_TRUE(z->find("nativeFavorite")->find("writable")->boolean);

  ASSERT_TRUE(c.request("stop").find("ok")->boolean);
  EXPECT_EQ(Companion::code(c.request("nativeSnapshot", frame(2))), "native_bridge_unavailable");
  EXPECT_EQ(Companion::code(c.request("nativeResult", answer, "cmd-1")), "native_bridge_unavailable");
  c.child().io().closeWrite();
  EXPECT_EQ(c.child().wait(10s), 0) << c.child().err();
}

}  // namespace
}  // namespace kb::testing
