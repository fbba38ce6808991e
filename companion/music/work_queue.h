// WorkQueue and RepeatingTimer: a serial queue on one worker thread, and a timer that runs on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kb::music {

// A repeating timer whose events run on a work queue; cancelling it stops every later event.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual void cancel() = 0;
};

// A serial work queue: one worker thread runs its tasks one at a time, in the order they were queued, and also
// delivers the events of its repeating timers. The thread starts with the first task or timer, so a queue that is
// never used costs no thread. Destroying the queue runs what is still queued, then joins the thread.
class WorkQueue {
 public:
  using Task = std::function<void()>;

  explicit WorkQueue(std::string label);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void async(Task task);
  // Runs `event` at once and then every `interval` (fixed rate; missed deadlines are coalesced, never queued up).
  std::unique_ptr<RepeatingTimer> repeat(std::chrono::nanoseconds interval, Task event);
  // Stops taking tasks, runs those already queued and joins the worker. Called by the destructor; idempotent.
  void shutdown();
  bool isCurrent() const { return std::this_thread::get_id() == workerId_.load(); }

 private:
  struct Timer;
  class TimerHandle;
  void run();
  // Starts the worker if it has not started; called with `mutex_` held.
  void startWorker();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::vector<std::shared_ptr<Timer>> timers_;
  bool closing_ = false;
  std::thread worker_;
  std::atomic<std::thread::id> workerId_;
};

}  // namespace kb::music
