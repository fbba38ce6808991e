/*
 * Holds work back until a fixed window after the last write has passed, polling the caller's
 * admission check while it waits.
 */
#include "music/bridge/settling_gate.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kb::music::bridge {

MonotonicClock systemUptimeClock() {
  return [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

SleepFunction threadSleep() {
  return [](double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
}

KBMusicSettlingGate::KBMusicSettlingGate() : KBMusicSettlingGate(systemUptimeClock(), threadSleep()) {}

KBMusicSettlingGate::KBMusicSettlingGate(MonotonicClock clock, SleepFunction sleep)
    : clock_(std::move(clock)), sleep_(std::move(sleep)) {}

void KBMusicSettlingGate::markWriteAttempt() { settlingUntil_ = clock_() + kSettlingWindow; }

bool KBMusicSettlingGate::waitWithAdmission(const AdmissionCallback& admission) {
  for (;;) {
    // Asked before the window is looked at, so a refusal wins even when there is no time left to
    // wait.
    if (admission && !admission()) return false;
    const double remaining = settlingUntil_ - clock_();
    if (remaining <= 0) return true;
    // With 0.05 s left this sleeps 0.05 s, not the full 0.1 s step.
    sleep_(std::min(kWaitStep, remaining));
  }
}

}  // namespace kb::music::bridge
