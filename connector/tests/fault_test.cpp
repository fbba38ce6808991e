// Faults of both peers against the serve loops in this process (short Roon and upload waits,
// real cloud deadlines): for every row the loops keep running, stay near idle while the peer
// misbehaves, log what the fault is, and upload again once the peer behaves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "bridge/serve.h"
#include "bridge/upload.h"
#include "config/store.h"
#include "peers.h"
#include "process.h"
#include "testing/roon-core/core.h"
#include "testing/service/service.h"

namespace kb::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both paths are matched against the service's record of requests, and the rows use them to script
// its answers.
const std::string kSnapshot(bridge::kSnapshotPath);
const std::string kStatus = "/api/connectors/status";
constexpr std::string_view kUploadFailed = "Snapshot upload failed";

// Title and cover key carry the same number: zones(2) plays "Song 2" with image "cover-2".
// uploaded() searches request bodies for that title, and the Rig only has covers for songs 0 to 3.
std::string zones(int song) {
  std::string n = std::to_string(song);
  return R"({"zones":[{"zone_id":"z1","display_name":"Kitchen","state":"playing","now_playing":{"image_key":"cover-)" +
         n + R"(","three_line":{"line1":"Song )" + n + R"(","line2":"Artist","line3":"Album"}}}]})";
}

// CPU time of this whole process (every thread), from /proc.
std::chrono::milliseconds cpuTime() {
  // The second field is the program name in parentheses, which may itself hold spaces or a ')'.
  // Reading therefore starts two characters after the last ')', at field 3.
  std::ifstream f("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  // Skips fields 3 to 13, so the next two reads are fields 14 and 15, user and system time.
  for (int i = 3; i < 14; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both times are clock ticks. Multiplying first keeps the fraction that integer division would
  // drop: 25 ticks at 100 per second give 250 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}


// Both peers and the serve loops, each on a thread of its own.
class Rig {
 public:
  Rig() {
    // Has to equal the token written to the store below.
    service.addToken("tok");
    ::setenv("SSL_CERT_FILE", service.caFile().c_str(), 1);
    for (int i = 0; i < 4; ++i) core.script().images["cover-" + std::to_string(i)] = rooncore::MakeJPEG(16 + i, 16);
    // Set directly because the Core's thread does not run yet; from then on the script is changed
    // through onCore().
    core.script().zones = zones(0);
    EXPECT_TRUE(core.Start());
    coreThread = std::thread([this] { coreIO.run(); });

    auto opened = config::Open(dir.path());
    EXPECT_TRUE(opened);
    store = *opened;
    EXPECT_TRUE(store->Update([&](config::Config& c) {
      c.BridgeOrigin = service.origin();
      c.Token = "tok";
      c.ConnectorID = "connector-1";
      c.Host = core.host();
    }));
    // Installed before the loops are spawned, so their first lines are kept too. The sink is
    // called from other threads than the test's, hence the lock.
    oldSink = SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    });
    bridge::ServeOptions o;
    o.upload.tick = 20ms;
    o.upload.pauseAfterSuccess = 50ms;
    o.upload.retry = 200ms;
    o.roon.handshakeTimeout = 2s;
    // Three ping intervals long, so a Core that stays silent is noticed after a fraction of a
    // second instead of stretching each row.
    o.roon.readTimeout = 600ms;
    o.roon.pingInterval = 200ms;
    o.roon.firstDelay = 100ms;
    o.roon.maxDelay = 400ms;
    root = Context::Background(serveIO.get_executor());
    // The only place that sets `ended`. Every way out leaves a mark, "ok" included, so that an
    // early but clean return also shows up in endedWith().
    asio::co_spawn(serveIO, bridge::ServeCommand(root, store, o), [this](std::exception_ptr e, Status st) {
      std::lock_guard lock(mu);
      ended = e ? std::string("exception") : st ? std::string("ok") : st.error().message();
    });
    // Must follow co_spawn: serveIO has no work guard, and run() on a context without work would
    // return at once.
    serveThread = std::thread([this] { serveIO.run(); });
  }
  ~Rig() {
    // The cancel is posted so that it runs on the serve thread. join() then waits for the loops to
    // wind down, since run() returns once nothing is left to do.
    asio::post(serveIO, [this] { root->cancel(); });
    serveThread.join();
    // Only after the join, because the sink captures this object and the loops may log until they
    // end.
    SetLogSink(oldSink);
    asio::post(coreIO, [this] { core.Stop(); });
    work.reset();
    coreIO.stop();
    coreThread.join();
  }

  // Runs f on the Core's thread.
  template <class F>
  auto onCore(F f) {
    // The handler refers to a task on this stack frame, which get() keeps waiting until the result
    // is there. Called from the Core's own thread, this would wait for itself forever.
    std::packaged_task<decltype(f())()> task(f);
    auto result = task.get_future();
    asio::post(coreIO, [&task] { task(); });
    return result.get();
  }
  void play(int song) {
    // One task for both steps, so nothing else on the Core's thread can run between them.
    onCore([&] {
      core.script().zones = zones(song);  // for a later connection
      core.ChangeZones(zones(song));
    });
  }
  // A snapshot with this song was posted and a cover of it or a later one followed, so its
  // answer was taken.
  bool uploaded(int song) {
    std::string name = "Song " + std::to_string(song);
    // Zero stands for "not posted". Later matches overwrite earlier ones, so the newest snapshot
    // with the song counts.
    std::uint64_t posted = 0;
    for (const auto& r : service.requests(kSnapshot)) {
      auto body = json::Parse(r.body);
      const json::Value* seq = body ? body->find("sequence") : nullptr;
      if (seq && r.body.find(name) != std::string::npos) posted = std::stoull(seq->text);
    }
    if (posted == 0) return false;
    for (const auto& a : service.requests(bridge::kArtworkPath)) {
      std::string seq = a.header("X-Snapshot-Sequence");
      // With the song posted as sequence 5, a cover sent for 5 or 6 counts, but one for 4 belongs
      // to an earlier snapshot and does not.
      if (!seq.empty() && std::stoull(seq) >= posted) return true;
    }
    return false;
  }
  // Taken before a fault is injected, this is the starting index for loggedSince(), which keeps
  // older lines from satisfying the check.
  std::size_t logCount() {
    std::lock_guard lock(mu);
    return logs.size();
  }
  // Whether a line containing text was logged after the first `from` lines.
  bool loggedSince(std::size_t from, std::string_view text) {
    std::lock_guard lock(mu);
    for (std::size_t i = from; i < logs.size(); ++i) {
      if (logs[i].find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string allLogs() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : logs) out += l;
    return out;
  }
  std::string endedWith() {
    std::lock_guard lock(mu);
    return ended;
  }

  Service service;
  TempDir dir;
  std::shared_ptr<config::Store> store;
  asio::io_context coreIO;
  // Keeps coreIO.run() from returning while the Core has nothing pending. Declared after coreIO,
  // whose executor it needs.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{coreIO.get_executor()};
  rooncore::Core core{coreIO.get_executor()};

 private:
  std::thread coreThread;
  asio::io_context serveIO;
  Context::Ptr root;
  std::thread serveThread;
  // Guards `logs` and `ended`, which are written by the loops' side and read by the test's thread.
  std::mutex mu;
  std::vector<std::string> logs;
  std::string ended;
  LogSink oldSink;
};

// One fault of the matrix. Both functions run on the test's thread, so a row that touches the Core
// has to go through onCore().
struct Row {
  const char* name;
  std::function<void(Rig&)> inject;  // the peer starts to misbehave
  std::string_view logged;           // a line that says so; empty when nothing is wrong enough to log
  std::function<void(Rig&)> heal;    // the peer behaves again
  std::chrono::milliseconds patience = 10s;  // until the line shows
};

void alwaysOnSnapshot(Rig& r, Answer a) { r.service.always(kSnapshot, std::move(a)); }
void healSnapshot(Rig& r) { r.service.clear(kSnapshot); }

const Row kRows[] = {
    {"reset mid-answer", [](Rig& r) { alwaysOnSnapshot(r, Answer::Dropped()); }, kUploadFailed, healSnapshot},
    {"redirect is an answer, not followed",
     [](Rig& r) {
       // Points back at the same service, so that a followed redirect would be recorded there; the
       // test's last check looks for it.
       alwaysOnSnapshot(r, Answer{302, "", {{"Location", r.service.origin() + "/elsewhere"}}});
     },
     kUploadFailed, healSnapshot},
    {"non-JSON 2xx", [](Rig& r) { alwaysOnSnapshot(r, Answer::Json(200, "<html>ok</html>")); }, kUploadFailed,
     healSnapshot},
    {"answer over the snapshot answer limit",
     [](Rig& r) {
       // Well-formed JSON of the usual shape, so its length of over 70,000 bytes is what sets it
       // apart from a good answer.
       alwaysOnSnapshot(r, Answer::Json(200, R"({"enabledZoneIds":[")" + std::string(70000, 'z') + R"("]})"));
     },
     kUploadFailed, healSnapshot},
    {"answer over the read limit",
     [](Rig& r) { alwaysOnSnapshot(r, Answer::Json(200, R"({"pad":")" + std::string(3 << 20, 'p') + R"("})")); },
     kUploadFailed, healSnapshot},
    {"error answer over the read limit",
     [](Rig& r) { alwaysOnSnapshot(r, Answer::Json(500, std::string(3 << 20, 'e'))); }, kUploadFailed,
     healSnapshot},
    {"slow answer within the deadline",
     [](Rig& r) {
       // A single late answer, after which nothing needs healing: no log line is expected, and
       // song 2 still has to arrive.
       r.service.script(kSnapshot, {Answer{200, R"({"enabledZoneIds":["z1"]})", {}, 2s}});
     },
     "", [](Rig&) {}},
    {"TLS handshake with an untrusted certificate",
     [](Rig& r) {
       // Static, so its CA file outlives the row's Rig. The row relies on the variable being read
       // again for later connections.
       static Service other;  // a CA that did not sign the service's certificate
       ::setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
     },
     kUploadFailed, [](Rig& r) { ::setenv("SSL_CERT_FILE", r.service.caFile().c_str(), 1); }},
    {"service hangs past every deadline",
     [](Rig& r) {
       // The 40 s delay is longer than this row's patience of 25 s, so the log line has to come
       // from the connector's own deadline and not from the late answer.
       alwaysOnSnapshot(r, Answer{200, "{}", {}, 40s});
       r.service.always(kStatus, Answer{200, R"({"status":"ready"})", {}, 40s});
     },
     kUploadFailed,
     [](Rig& r) {
       healSnapshot(r);
       r.service.clear(kStatus);
     },
     25s},
    {"WebSocket closed mid-conversation", [](Rig& r) { r.onCore([&] { r.core.Disconnect(); }); }, roon::kRetryLine,
     [](Rig&) {}},
    {"malformed MOO frame", [](Rig& r) { r.onCore([&] { r.core.Send("MOO/1 REQUEST\nbroken"); }); },
     roon::kRetryLine, [](Rig&) {}},
    {"MOO frame without its body",
     [](Rig& r) {
       // Announces 500 body bytes but carries only the two of "{}".
       r.onCore([&] { r.core.Send("MOO/1 CONTINUE Changed\nRequest-Id: 1\nContent-Length: 500\n\n{}"); });
     },
     roon::kRetryLine, [](Rig&) {}},
    {"Core stops answering pings",
     [](Rig& r) {
       // The flag is set before the disconnect, so the connection that follows is the one that
       // falls silent.
       r.onCore([&] {
         r.core.script().silentAfterSubscribe = true;
         r.core.Disconnect();
       });
     },
     roon::kRetryLine, [](Rig& r) { r.onCore([&] { r.core.script().silentAfterSubscribe = false; }); }},
};

// GoogleTest finds this by argument type and prints the row's name in failures instead of its raw
// bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Faults : public ::testing::TestWithParam<Row> {};

TEST_P(Faults, LoopsKeepRunningStayIdleLogAndRecover) {
  const Row& row = GetParam();
  Rig rig;
  // A working upload of song 0 comes first; without it a later failure could not be blamed on the
  // fault.
  ASSERT_TRUE(Eventually([&] { return rig.uploaded(0); }, 15s)) << rig.allLogs();

  std::size_t from = rig.logCount();
  row.inject(rig);
  // A new song gives the connector something to upload while the fault lasts.
  rig.play(1);
  if (!row.logged.empty()) {
    EXPECT_TRUE(Eventually([&] { return rig.loggedSince(from, row.logged); }, row.patience)) << rig.allLogs();
  }
  // While the peer misbehaves the process sleeps between attempts.
  auto cpuBefore = cpuTime();
  auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  auto cpu = cpuTime() - cpuBefore;
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wallBefore);
  // For about 1,000 ms of sleep the limit is about 250 ms of CPU. The figure covers every thread,
  // the test peers included, and a loop retrying without a pause would use far more.
  EXPECT_LT(cpu.count(), wall.count() / 4) << "CPU " << cpu.count() << " ms in " << wall.count() << " ms";

  row.heal(rig);
  // Song 2 has not been played before, so an upload of it cannot stem from the time before
  // healing.
  rig.play(2);
  EXPECT_TRUE(Eventually([&] { return rig.uploaded(2); }, 45s)) << rig.allLogs();
  EXPECT_EQ(rig.endedWith(), "") << "the serve loops ended";
  EXPECT_TRUE(rig.service.requests("/elsewhere").empty());
}

INSTANTIATE_TEST_SUITE_P(Matrix, Faults, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string name;
  // GoogleTest accepts only letters, digits and underscores here: "non-JSON 2xx" becomes
  // "non_JSON_2xx". Names must still differ after this. The cast is needed because isalnum is
  // undefined for negative char values.
  for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace kb::testing
