#include "music/work_queue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace kb::music {

using Clock = std::chrono::steady_clock;

struct WorkQueue::Timer {
  std::chrono::nanoseconds interval;
  Task event;
  Clock::time_point deadline;
};

class WorkQueue::TimerHandle final : public RepeatingTimer {
 public:
  TimerHandle(WorkQueue* queue, std::weak_ptr<Timer> timer) : queue_(queue), timer_(std::move(timer)) {}
  ~TimerHandle() override { cancel(); }
  void cancel() override {
    auto timer = timer_.lock();
    if (!timer) return;
    std::lock_guard lock(queue_->mutex_);
    auto& timers = queue_->timers_;
    timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end());
    timer_.reset();
  }

 private:
  WorkQueue* queue_;
  std::weak_ptr<Timer> timer_;
};

WorkQueue::WorkQueue(std::string label) : label_(std::move(label)) {}

WorkQueue::~WorkQueue() { shutdown(); }

void WorkQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    tasks_.push_back(std::move(task));
    startWorker();
  }
  wake_.notify_one();
}

std::unique_ptr<RepeatingTimer> WorkQueue::repeat(std::chrono::nanoseconds interval, Task event) {
  auto timer = std::make_shared<Timer>(Timer{interval, std::move(event), Clock::now()});
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      timers_.push_back(timer);
      startWorker();
    }
  }
  wake_.notify_one();
  return std::make_unique<TimerHandle>(this, timer);
}

void WorkQueue::startWorker() {
  if (worker_.joinable()) return;
  worker_ = std::thread([this] { run(); });
  workerId_ = worker_.get_id();
}

void WorkQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (closing_ && !worker_.joinable()) return;
    closing_ = true;
    timers_.clear();
  }
  wake_.notify_one();
  if (worker_.joinable() && !isCurrent()) worker_.join();
}

void WorkQueue::run() {
  // Background work: a name for debuggers and a lower priority than the UI thread (nice applies per thread).
  const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(pthread_self(), name.c_str());
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured state dies off the lock
      lock.lock();
      continue;
    }
    if (closing_) return;
    auto now = Clock::now();
    std::shared_ptr<Timer> due;
    auto next = Clock::time_point::max();
    for (auto& timer : timers_) {
      if (timer->deadline <= now && !due) {
        due = timer;
      } else {
        next = std::min(next, timer->deadline);
      }
    }
    if (due) {
      // Fixed rate: the next deadline keeps the phase; a late event is not repeated for each missed interval.
      do due->deadline += due->interval;
      while (due->deadline <= now);
      lock.unlock();
      due->event();
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace kb::music
