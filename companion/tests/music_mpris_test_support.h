// Helpers for MPRIS tests: run a blocking bus call off the main thread while the main thread serves the bus.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QThread>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "music/music_error.h"

namespace kb::testing {

// Runs `work` on another thread and keeps the Qt event loop turning until it is done, so objects served on this
// thread's connection can answer it.
template <typename F>
auto whileServing(F work) -> decltype(work()) {
  auto future = std::async(std::launch::async, std::move(work));
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return future.get();
}

// A steady clock the test moves.
struct SteadyManualClock {
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> now =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{});
  std::function<std::chrono::steady_clock::time_point()> steady() const {
    return [now = now] { return now->load(); };
  }
  void advance(std::chrono::milliseconds by) { now->store(now->load() + by); }
};

// The code of a music failure thrown by `work`, or "(none)".
inline std::string musicFailure(const std::function<void()>& work) {
  try {
    work();
  } catch (const music::MusicError& e) {
    return e.description();
  }
  return "(none)";
}

}  // namespace kb::testing
