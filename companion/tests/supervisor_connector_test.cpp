// The supervisor driving the real connector in desktop mode, in a private directory with a key from memory.
#include <gtest/gtest.h>

#include "supervisor_harness.h"

namespace kb::supervisor {

using protocol::Envelope;
using protocol::JSONValue;

namespace {

using namespace companion::testing;
using namespace std::chrono_literals;

class RealConnector : public ::testing::Test {
 protected:
  // Ready, and the status asked for on ready has come back.
  void launchAndSettle() {
    s.launch();
    ASSERT_TRUE(h.waitForReady()) << s.message().toStdString();
    ASSERT_TRUE(waitFor([&] { return s.pendingCount() == 0 && !s.status().isEmpty(); }));
  }

  // Moves the clock a second at a time, letting the connector answer each "status" as it goes out.
  void runFor(std::chrono::seconds duration) {
    for (auto left = duration; left > 0s; left -= 1s) {
      h.clock->advance(1s);
      ASSERT_TRUE(waitFor([&] { return s.pendingCount() == 0; }));
    }
  }

  SupervisorHarness h{QStringLiteral(KB_CONNECTOR_PATH)};
  HelperSupervisor& s = *h.supervisor;
};

TEST_F(RealConnector, LaunchBecomesReadyAndStatusFlows) {
  launchAndSettle();
  EXPECT_EQ(s.message(), QStringLiteral("Local helper ready"));
  EXPECT_EQ(h.readyCalls, 1);
  EXPECT_EQ(s.status().value("paired"), JSONValue(false));
  EXPECT_EQ(s.status().value("running"), JSONValue(false));
  ASSERT_TRUE(s.status().value("cloud").object());
  EXPECT_EQ(s.status().value("cloud").object()->value("state"), JSONValue("ready"));

  // Every 5 seconds of ready time another "status" goes out and is answered.
  for (int round = 0; round < 3; ++round) {
    h.clock->advance(5s);
    EXPECT_EQ(s.pendingCount(), 1);
    ASSERT_TRUE(waitFor([&] { return s.pendingCount() == 0; }));
  }
  EXPECT_TRUE(s.ready());

  // A request of the model's kind gets its own reply.
  std::optional<Envelope> reply;
  bool called = false;
  s.send("configure",
         {{"bridgeOrigin", "https://bridge.example"},
          {"roonHost", ""},
          {"roonEnabled", false},
          {"appleMusicEnabled", false}},
         [&](const std::optional<Envelope>& r) {
           called = true;
           reply = r;
         });
  ASSERT_TRUE(waitFor([&] { return called; }));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload.value("ok"), JSONValue(true));
  ASSERT_TRUE(reply->payload.value("data").object());
  EXPECT_EQ(reply->payload.value("data").object()->value("bridgeOrigin"), JSONValue("https://bridge.example"));
}

TEST_F(RealConnector, KilledFromOutsideIsRelaunchedWithBackoff) {
  launchAndSettle();
  bool configured = false;
  s.send("configure",
         {{"bridgeOrigin", "https://kept.example"},
          {"roonHost", ""},
          {"roonEnabled", false},
          {"appleMusicEnabled", false}},
         [&](const std::optional<Envelope>& reply) { configured = reply && reply->payload.value("ok") == true; });
  ASSERT_TRUE(waitFor([&] { return configured; }));
  ASSERT_TRUE(QFile::exists(h.dir.file("config.json")));
  struct Step {
    std::chrono::seconds ranFor;
    std::chrono::seconds delay;
  };
  // Two quick deaths back off; one after two minutes of running starts again at one second.
  const Step steps[] = {{0s, 1s}, {0s, 2s}, {120s, 1s}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.ranFor.count());
    runFor(step.ranFor);
    const qint64 pid = s.processId();
    ASSERT_GT(pid, 0);
    const int unavailable = h.unavailableCalls;
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(h.waitForExit());
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(s.ready());
    EXPECT_GT(h.unavailableCalls, unavailable);
    EXPECT_EQ(s.message(), QStringLiteral("Connector stopped. Reconnecting…"));
    ASSERT_TRUE(s.restartScheduled());
    h.clock->advance(step.delay - 1ms);
    EXPECT_EQ(s.processId(), 0);
    h.clock->advance(1ms);
    EXPECT_NE(s.processId(), 0);
    ASSERT_TRUE(h.waitForReady());
  }
  // Each relaunch opened the settings sealed by the first one with the same stored key.
  EXPECT_EQ(h.store.count(), 1u);
  ASSERT_TRUE(waitFor([&] { return s.pendingCount() == 0; }));
  EXPECT_EQ(s.status().value("bridgeOrigin"), JSONValue("https://kept.example"));
}

TEST_F(RealConnector, ShutdownLeavesNoProcessBehind) {
  launchAndSettle();
  const qint64 pid = s.processId();
  s.shutdown();
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(s.processId(), 0);
  EXPECT_FALSE(s.ready());
  h.clock->advance(60s);
  EXPECT_EQ(s.processId(), 0);
}

TEST_F(RealConnector, ReconnectRestartsAfterOneSecond) {
  launchAndSettle();
  const qint64 pid = s.processId();
  s.reconnect();
  EXPECT_FALSE(s.ready());
  ASSERT_TRUE(h.waitForExit());  // input closed and SIGTERM: the connector ends by itself
  EXPECT_FALSE(processExists(pid));
  h.clock->advance(1s);
  ASSERT_TRUE(h.waitForReady());
  EXPECT_NE(s.processId(), pid);
}

}  // namespace
}  // namespace kb::supervisor
