// ManualClock: a SupervisorClock driven by hand.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "supervisor/supervisor_clock.h"

namespace kb::companion::testing {

using supervisor::SupervisorClock;

// A clock that moves only when told; due tasks run inside advance(), in time order.
class ManualClock : public SupervisorClock {
 public:
  TimePoint now() const override { return state_->now; }

  std::unique_ptr<Task> after(Duration delay, std::function<void()> work) override {
    const std::uint64_t serial = ++state_->serial;
    // The serial breaks ties: two tasks due at the same moment have distinct keys and run in the
    // order they were scheduled.
    state_->tasks[{state_->now + delay, serial}] = std::move(work);
    return std::make_unique<Handle>(state_, serial);
  }

  void advance(Duration by) {
    const TimePoint target = state_->now + by;
    for (;;) {
      // Looked up afresh each turn, since work may add or cancel tasks. In advance(10), a task due
      // at 4 that schedules another 5 later gets that one run at 9, in the same call.
      auto next = state_->tasks.begin();
      if (next == state_->tasks.end() || next->first.first > target) break;
      auto [key, work] = *next;
      // Removed before it runs, so work may destroy its own handle.
      state_->tasks.erase(next);
      state_->now = key.first;
      work();
    }
    state_->now = target;
  }

  std::size_t scheduled() const { return state_->tasks.size(); }

 private:
  struct State {
    TimePoint now{};
    std::uint64_t serial = 0;
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> tasks;
  };
  class Handle : public Task {
   public:
    Handle(std::weak_ptr<State> state, std::uint64_t serial) : state_(std::move(state)), serial_(serial) {}
    // Destroying the handle cancels the task, so the caller must keep it until the work has run.
    ~Handle() override {
      auto state = state_.lock();
      if (!state) return;
      std::erase_if(state->tasks, [this](const auto& task) { return task.first.second == serial_; });
    }

   private:
    // Weak, so a handle may outlive the clock.
    std::weak_ptr<State> state_;
    std::uint64_t serial_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kb::companion::testing
