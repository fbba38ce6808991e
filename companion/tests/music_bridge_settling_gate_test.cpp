/*
 * Checks how long the gate holds a caller back after a write attempt: until 5 s after the latest
 * mark, slept through in steps of at most 0.1 s. The admission callback is asked even when there
 * is nothing to wait for, and again between sleeps, so a refusal ends the wait early. Clock and
 * sleep are lambdas over one local variable, so sleeping is what moves the time and the recorded
 * sleeps can be compared step by step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "music/bridge/settling_gate.h"

namespace kb::music::bridge {
namespace {

struct GateCase {
  const char* name;
  double markAt;  // < 0: never marked
  double waitFrom;
  int refuseAfterCalls;  // admission answers false from this call on; -1 always allows; -2 no callback
  bool expected;
  double endsAt;
  std::vector<double> sleeps;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class SettlingGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(SettlingGateTest, Waits) {
  const GateCase& c = GetParam();
  double now = 0;
  std::vector<double> sleeps;
  KBMusicSettlingGate gate([&] { return now; },
                           [&](double s) {
                             sleeps.push_back(s);
                             // A clock of whole microseconds, so that steps of 0.1 s add up exactly.
                             now = std::round((now + s) * 1e6) / 1e6;
                           });
  if (c.markAt >= 0) {
    now = c.markAt;
    gate.markWriteAttempt();
  }
  now = c.waitFrom;
  int calls = 0;
  AdmissionCallback admission;
  if (c.refuseAfterCalls != -2) {
    // With 3, the first three calls are admitted and the fourth is refused: three sleeps of 0.1 s
    // from 102, then false at 102.3. With 0 the first call is already refused.
    admission = [&] { return c.refuseAfterCalls < 0 || ++calls <= c.refuseAfterCalls; };
  }
  EXPECT_EQ(gate.waitWithAdmission(admission), c.expected);
  EXPECT_NEAR(now, c.endsAt, 1e-9);
  ASSERT_EQ(sleeps.size(), c.sleeps.size());
  for (std::size_t i = 0; i < sleeps.size(); ++i) EXPECT_NEAR(sleeps[i], c.sleeps[i], 1e-9) << "sleep " << i;
}

// The count leaves out the last sleep. steps(29, 0.05) adds up to 2.95 s, the way from 102.05 to
// 105.
std::vector<double> steps(int count, double last) {
  std::vector<double> s(count, 0.1);
  s.push_back(last);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettlingGateTest,
    ::testing::Values(
        GateCase{"new_gate_passes_at_once", -1, 50, -1, true, 50, {}},
        GateCase{"marked_at_100_waited_from_102", 100, 102, -1, true, 105, steps(29, 0.1)},
        GateCase{"last_sleep_is_shorter", 100, 102.05, -1, true, 105, steps(29, 0.05)},
        GateCase{"window_over", 100, 105, -1, true, 105, {}}, GateCase{"refused_while_quiet", -1, 50, 0, false, 50, {}},
        GateCase{"refused_while_waiting_is_released_within_a_step", 100, 102, 3, false, 102.3, {0.1, 0.1, 0.1}},
        GateCase{"no_callback_always_ends_true", 100, 104.5, -2, true, 105, steps(4, 0.1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettlingGate, LaterMarkRestartsTheWindow) {
  double now = 10;
  KBMusicSettlingGate gate([&] { return now; }, [&](double s) { now += s; });
  gate.markWriteAttempt();
  now = 13;
  gate.markWriteAttempt();
  // The second mark at 13 moves the end from 15 to 18.
  EXPECT_DOUBLE_EQ(gate.settlingUntil(), 18);
  EXPECT_TRUE(gate.waitWithAdmission([] { return true; }));
  // This clock does not round, so the sum of many 0.1 s steps may miss 18 by a tiny amount.
  EXPECT_NEAR(now, 18, 1e-9);
}

}  // namespace
}  // namespace kb::music::bridge
