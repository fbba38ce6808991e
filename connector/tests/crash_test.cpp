// The real connector killed with SIGKILL at random instants while it rewrites its sealed
// config: every kill must leave a directory that opens with the same key, with settings that
// are the old or the new ones and a snapshot sequence that never goes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "config/store.h"
#include "line_channel.h"
#include "process.h"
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

TEST(CrashConsistency, KilledWhileWritingConfigTheDirectoryOpensWithOldOrNewContent) {
  Service service;
  service.addToken("token-crash");
  TempDir dir;
  {
    auto store = config::OpenEncrypted(dir.path(), kKey);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Update([&](config::Config& c) {
      c.BridgeOrigin = service.origin();
      c.ConnectorID = "connector-crash";
      c.Token = "token-crash";
      c.Host = "127.0.0.1:" + std::to_string(kFirstPort - 1);
      c.RoonDisabled = true;
    }));
  }
  const std::map<std::string, std::optional<std::string>> env{{"SSL_CERT_FILE", service.caFile()}};

  std::mt19937 random(std::random_device{}());
  // ms after the requests are written; a start alone posts about 100 ms later on a loaded machine
  std::uniform_int_distribution<int> floodInstant(0, 250), startInstant(0, 400);
  int lastPort = 0, midFlood = 0;
  std::uint64_t lastSequence = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    Child child(ConnectorPath(), {"-config-dir", dir.path(), "desktop"}, env);
    // Whatever the previous kill left, including a temporary file, must not stop a start.
    ASSERT_TRUE(child.io().write(request("i", "initialize", R"({"storageKey":")" + kKeyHex + "\"}")));
    auto init = child.io().readLine(30s);
    ASSERT_TRUE(init) << "kill " << kill << ": " << child.err() << describe(dir.path());
    ASSERT_NE(init->find(R"("ok":true)"), std::string::npos) << "kill " << kill << ": " << *init;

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
  std::size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind(".config-", 0) == 0) ++left;
  }
  std::printf("kills %d, mid-flood %d, settings written %d, sequence %llu (posted %llu), temporary files left %zu\n",
              kKills, midFlood, lastPort, static_cast<unsigned long long>(lastSequence),
              static_cast<unsigned long long>(highestPosted(service)), left);
}

}  // namespace
}  // namespace kb::testing
