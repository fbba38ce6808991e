// SupervisorClock: the supervisor's time and delayed work, replaceable in tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kb::supervisor {

// Time and delayed work on the main thread, replaceable so that deadlines and backoff can be driven by hand.
class SupervisorClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::milliseconds;

  // A scheduled task; destroying the handle cancels it.
  class Task {
   public:
    virtual ~Task() = default;
  };

  virtual ~SupervisorClock() = default;

  virtual TimePoint now() const = 0;
  // Runs `work` once on the main thread after `delay`.
  virtual std::unique_ptr<Task> after(Duration delay, std::function<void()> work) = 0;

  // The steady clock and Qt timers of the calling thread.
  static std::shared_ptr<SupervisorClock> system();
};

}  // namespace kb::supervisor
