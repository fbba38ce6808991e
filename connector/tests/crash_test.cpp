// The real connector killed with SIGKILL at random instants while it rewrites its sealed
// config or its scrobbling state: every kill must leave a directory that opens with the same
// key, with settings that are the old or the new ones, a snapshot sequence that never goes
// back, and every play it had reported as queued still in the queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "config/store.h"
#include "config/temp_names.h"
#include "line_channel.h"
#include "process.h"
#include "scrobbling/tracker.h"
#include "testing/service/service.h"

namespace kb::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKeyHex(64, 'c');
const std::string kKey(32, '\xcc');
constexpr int kKills = 200;
constexpr int kFlood = 120;  // configure requests per run; far more than a run gets through
constexpr int kFirstPort = 1000;

std::string request(const std::string& id, const std::string& type, const std::string& payload) {
  return R"({"v":1,"id":")" + id + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

std::string configure(const std::string& origin, int port) {
  return request("c" + std::to_string(port), "configure",
                 R"({"bridgeOrigin":")" + origin + R"(","roonHost":"127.0.0.1:)" + std::to_string(port) +
                     R"(","roonEnabled":false,"appleMusicEnabled":false})");
}

// The port of the stored Roon host; 0 for the one the test started with.
int storedPort(const config::Config& c) {
  auto colon = c.Host.rfind(':');
  return colon == std::string::npos ? -1 : std::stoi(c.Host.substr(colon + 1)) - kFirstPort + 1;
}

// The directory and our children's states, for a start that does not answer.
std::string describe(const std::string& dir) {
  std::string out = "\ndirectory:";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out += " " + e.path().filename().string() + "(" + std::to_string(e.is_regular_file() ? e.file_size() : 0) + ")";
  }
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (pid_t pid; children >> pid;) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string w;
    wchan >> w;
    out += "\nchild " + std::to_string(pid) + " waits in " + w;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream tw(t.path() / "wchan");
      std::string x;
      tw >> x;
      out += " [" + t.path().filename().string() + ":" + x + "]";
    }
  }
  return out;
}

std::uint64_t highestPosted(const Service& service) {
  std::uint64_t high = 0;
  for (const auto& r : service.requests("/api/connectors/roon/snapshot")) {
    auto body = json::Parse(r.body);
    const json::Value* seq = body ? body->find("sequence") : nullptr;
    if (seq) high = std::max<std::uint64_t>(high, std::stoull(seq->text));
  }
  return high;
}

// The temporary files of the store's naming in dir.
std::set<std::string> temporaries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (config::IsTempName(e.path().filename().string())) names.insert(e.path().filename().string());
  }
  return names;
}

// A sealed directory paired with the service, with further settings.
void pairDirectory(const std::string& dir, const Service& service, const std::function<void(config::Config&)>& more) {
  auto store = config::OpenEncrypted(dir, kKey);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->Update([&](config::Config& c) {
    c.BridgeOrigin = service.origin();
    c.ConnectorID = "connector-crash";
    c.Token = "token-crash";
    more(c);
  }));
}

TEST(CrashConsistency, KilledWhileWritingConfigTheDirectoryOpensWithOldOrNewContent) {
  Service service;
  service.addToken("token-crash");
  TempDir dir;
  pairDirectory(dir.path(), service, [](config::Config& c) {
    c.Host = "127.0.0.1:" + std::to_string(kFirstPort - 1);
    c.RoonDisabled = true;
  });
  const std::map<std::string, std::optional<std::string>> env{{"SSL_CERT_FILE", service.caFile()}};

  std::mt19937 random(std::random_device{}());
  // ms after the requests are written; a start alone posts about 100 ms later on a loaded machine
  std::uniform_int_distribution<int> floodInstant(0, 250), startInstant(0, 400);
  int lastPort = 0, midFlood = 0;
  std::uint64_t lastSequence = 0;
  std::size_t leftByKills = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const std::set<std::string> leftBefore = temporaries(dir.path());
    leftByKills += leftBefore.size();
    Child child(ConnectorPath(), {"-config-dir", dir.path(), "desktop"}, env);
    // Whatever the previous kill left, including a temporary file, must not stop a start.
    ASSERT_TRUE(child.io().write(request("i", "initialize", R"({"storageKey":")" + kKeyHex + "\"}")));
    auto init = child.io().readLine(30s);
    ASSERT_TRUE(init) << "kill " << kill << ": " << child.err() << describe(dir.path());
    ASSERT_NE(init->find(R"("ok":true)"), std::string::npos) << "kill " << kill << ": " << *init;
    // The start took the lock, so what the previous kill left is gone (names are random, never reused).
    for (const auto& name : temporaries(dir.path())) {
      EXPECT_FALSE(leftBefore.contains(name)) << "kill " << kill << ": " << name << " was left in place";
    }

    // Every other run: a start, then settings that change on every request (each restarts the
    // upload loop, which raises the sequence before its first post, so posts rarely finish).
    // The others: a start alone, whose upload loop raises the sequence and posts.
    const bool flooding = kill % 2 == 0;
    std::string flood = request("s", "start", "{}");
    if (flooding) {
      for (int i = 1; i <= kFlood; ++i) flood += configure(service.origin(), kFirstPort + lastPort + i - 1);
    }
    ASSERT_TRUE(child.io().write(flood));
    std::this_thread::sleep_for(std::chrono::milliseconds(flooding ? floodInstant(random) : startInstant(random)));
    child.signal(SIGKILL);
    ASSERT_EQ(child.wait(), -1) << "kill " << kill;

    auto store = config::OpenEncrypted(dir.path(), kKey);
    ASSERT_TRUE(store) << "kill " << kill << ": " << store.error().message();
    config::Config c = (*store)->Get();
    const int port = storedPort(c);
    EXPECT_GE(port, lastPort) << "kill " << kill << ": settings went back to " << c.Host;
    EXPECT_LE(port, lastPort + kFlood) << "kill " << kill << ": " << c.Host;
    EXPECT_EQ(c.Token, "token-crash");
    EXPECT_EQ(c.BridgeOrigin, service.origin());
    EXPECT_GE(c.Sequence, lastSequence) << "kill " << kill;
    // The sequence is stored before the snapshot that carries it is posted.
    EXPECT_GE(c.Sequence, highestPosted(service)) << "kill " << kill;
    if (flooding && port > lastPort && port < lastPort + kFlood) ++midFlood;
    lastPort = port;
    lastSequence = c.Sequence;
  }
  // Enough kills must land while settings were being written, or this test tests nothing.
  EXPECT_GT(midFlood, kKills / 8);
  EXPECT_GT(highestPosted(service), 0u);
  // One more start that ends normally: nothing is left for the user to clean up.
  const std::size_t leftByLastKill = temporaries(dir.path()).size();
  leftByKills += leftByLastKill;
  {
    Child child(ConnectorPath(), {"-config-dir", dir.path(), "desktop"}, env);
    ASSERT_TRUE(child.io().write(request("i", "initialize", R"({"storageKey":")" + kKeyHex + "\"}")));
    auto init = child.io().readLine(30s);
    ASSERT_TRUE(init && init->find(R"("ok":true)") != std::string::npos) << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
  }
  const std::size_t left = temporaries(dir.path()).size();
  EXPECT_EQ(left, 0u) << describe(dir.path());
  std::printf(
      "kills %d, mid-flood %d, settings written %d, sequence %llu (posted %llu), temporary files left by kills %zu "
      "(removed at the next start), left at the end %zu\n",
      kKills, midFlood, lastPort, static_cast<unsigned long long>(lastSequence),
      static_cast<unsigned long long>(highestPosted(service)), leftByKills, left);
}

// Line replies of one desktop connector, skipping lines that are not results.
json::Value resultOf(Child& child, const std::string& id) {
  for (;;) {
    auto line = child.io().readLine(30s);
    if (!line) return {};
    auto v = json::Parse(*line);
    if (!v) return {};
    const json::Value* got = v->find("id");
    if (got && got->text == id) {
      const json::Value* payload = v->find("payload");
      return payload ? *payload : json::Value{};
    }
  }
}

const json::Value* member(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) {
    at = at ? at->find(key) : nullptr;
  }
  return at;
}

// A result payload with "ok": true.
bool succeeded(const json::Value& payload) {
  const json::Value* ok = member(payload, {"ok"});
  return ok && ok->boolean;
}

struct PlayRuns {
  int runs = 0;
  int queuedBeforeKill = 0;  // runs whose play the connector reported as queued before the kill
};

// One directory: runs of the connector, each playing a new 30.001-s track until it is killed
// around the moment the play reaches its listening threshold (15.001 s).
void killWhilePlaysQualify(const Service& service, int runs, unsigned seed, PlayRuns& tally) {
  TempDir dir;
  pairDirectory(dir.path(), service, [](config::Config& c) {
    c.RoonDisabled = true;
    c.AppleMusicEnabled = true;
  });
  const std::map<std::string, std::optional<std::string>> env{{"SSL_CERT_FILE", service.caFile()}};
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> killAt(14600, 16200);  // ms after the first snapshot
  std::set<std::string> onDisk;

  for (int run = 0; run < runs; ++run) {
    const std::set<std::string> leftBefore = temporaries(dir.path());
    Child child(ConnectorPath(), {"-config-dir", dir.path(), "desktop"}, env);
    ASSERT_TRUE(child.io().write(request("i", "initialize", R"({"storageKey":")" + kKeyHex + "\"}")));
    ASSERT_TRUE(succeeded(resultOf(child, "i"))) << child.err();
    for (const auto& name : temporaries(dir.path())) {
      EXPECT_FALSE(leftBefore.contains(name)) << "run " << run << ": " << name << " was left in place";
    }
    ASSERT_TRUE(child.io().write(request("s", "start", "{}")));
    const json::Value started = resultOf(child, "s");
    const json::Value* nativeGeneration = member(started, {"data", "nativeGeneration"});
    ASSERT_TRUE(nativeGeneration) << child.err();
    const std::string generation = nativeGeneration->text;

    const std::string song = "Song " + std::to_string(seed) + "-" + std::to_string(run);
    const auto first = std::chrono::steady_clock::now();
    const auto kill = first + std::chrono::milliseconds(killAt(random));
    int sequence = 0;
    bool reported = false;
    while (std::chrono::steady_clock::now() < kill) {
      auto position = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
      auto wall =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      ++sequence;
      std::string id = "n" + std::to_string(sequence);
      ASSERT_TRUE(child.io().write(
          request(id, "nativeSnapshot",
                  R"({"sequence":)" + std::to_string(sequence) +
                      R"(,"provider":"applemusic","generation":"ctl","nativeGeneration":")" + generation +
                      R"(","state":"playing","updatedAt":)" + std::to_string(wall.count()) + R"(,"positionMs":)" +
                      std::to_string(position.count()) + R"(,"durationMs":30001,"track":{"name":")" + song +
                      R"(","artist":"Artist","album":"Album"}})")));
      ASSERT_TRUE(succeeded(resultOf(child, id))) << child.err();
      ASSERT_TRUE(child.io().write(request("q" + id, "status", "{}")));
      json::Value status = resultOf(child, "q" + id);
      const json::Value* pending = member(status, {"data", "scrobbling", "pending"});  // the whole queue
      ASSERT_TRUE(pending) << child.err();
      // Nothing is ever accepted, so a longer queue holds this run's play.
      reported = reported || std::stoi(pending->text) > static_cast<int>(onDisk.size());
      std::this_thread::sleep_until(std::min(kill, std::chrono::steady_clock::now() + 400ms));
    }
    child.signal(SIGKILL);
    ASSERT_EQ(child.wait(), -1);

    auto store = config::OpenEncrypted(dir.path(), kKey);
    ASSERT_TRUE(store) << store.error().message();
    auto data = (*store)->PrivateState(std::nullopt);
    ASSERT_TRUE(data) << data.error().message();
    scrobbling::state state;
    ASSERT_TRUE(*data && json::Decode(**data, state)) << "run " << run << ": the scrobbling state does not read";
    std::set<std::string> queued;
    for (const auto& q : state.Queue) queued.insert(q.Play.Track.Name);
    EXPECT_EQ(queued.size(), state.Queue.size()) << "run " << run << ": a play is queued twice";
    for (const auto& earlier : onDisk) EXPECT_TRUE(queued.contains(earlier)) << earlier << " was lost";
    if (reported) {
      EXPECT_TRUE(queued.contains(song)) << song << " was reported queued and then lost; on disk " << **data;
    }
    onDisk = queued;
    ++tally.runs;
    tally.queuedBeforeKill += reported ? 1 : 0;
  }
}

TEST(CrashConsistency, KilledWhilePlaysQualifyNoQueuedPlayIsLost) {
  Service service;
  service.addToken("token-crash");
  service.always("/api/connectors/scrobbling",
                 Answer::Json(200, R"({"binding":"b1","enabled":true,"status":"ready"})"));
  service.always("/api/connectors/scrobbling/plays", Answer::Json(503, "{}"));  // nothing is ever accepted

  // A play needs 15 s of real listening, so several directories run side by side.
  constexpr int kDirectories = 8, kRuns = 4;
  std::vector<PlayRuns> tallies(kDirectories);
  std::vector<std::thread> threads;
  const unsigned base = std::random_device{}();
  for (int d = 0; d < kDirectories; ++d) {
    threads.emplace_back([&, d] { killWhilePlaysQualify(service, kRuns, base + d, tallies[d]); });
  }
  for (auto& t : threads) t.join();
  PlayRuns all;
  for (const auto& t : tallies) {
    all.runs += t.runs;
    all.queuedBeforeKill += t.queuedBeforeKill;
  }
  EXPECT_EQ(all.runs, kDirectories * kRuns);
  // Kills must land on both sides of the threshold, or this test tests nothing.
  EXPECT_GT(all.queuedBeforeKill, 0);
  EXPECT_LT(all.queuedBeforeKill, all.runs);
  std::printf("kills %d, plays reported queued before the kill %d\n", all.runs, all.queuedBeforeKill);
}

}  // namespace
}  // namespace kb::testing
