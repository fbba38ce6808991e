// KBMusicSettlingGate and the clock seams it waits with.
#pragma once

#include <functional>

namespace kb::music::bridge {

using MonotonicClock = std::function<double()>;     // seconds
using SleepFunction = std::function<void(double)>;  // blocks the calling thread for seconds
using AdmissionCallback = std::function<bool()>;    // may the command still proceed?

MonotonicClock systemUptimeClock();
SleepFunction threadSleep();

// Keeps favorite operations on one captured track out of the 5-s window after a write, in which the Music app may
// still report the old and new value alternately. Used only from its bridge's thread.
class KBMusicSettlingGate {
 public:
  static constexpr double kSettlingWindow = 5.0;
  static constexpr double kWaitStep = 0.1;

  KBMusicSettlingGate();
  KBMusicSettlingGate(MonotonicClock clock, SleepFunction sleep);

  void markWriteAttempt();
  // True once the window has passed; false when the admission callback refused first. An empty callback admits.
  bool waitWithAdmission(const AdmissionCallback& admission);

  double settlingUntil() const { return settlingUntil_; }

 private:
  MonotonicClock clock_;
  SleepFunction sleep_;
  double settlingUntil_ = 0;
};

}  // namespace kb::music::bridge
