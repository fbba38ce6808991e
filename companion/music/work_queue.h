// WorkQueue and RepeatingTimer: a serial queue on one worker thread (or its owner's event loop), and a timer on it.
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

class QObject;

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
//
// A queue on the owner's loop runs its tasks and timers instead on the event loop of the thread that made it (for
// work that never blocks: no thread of its own, no hand-over to wake). Its timers are Qt's precise timers; it is
// made, given timers, shut down and destroyed on that thread, and its shutdown runs what is left right there.
class WorkQueue {
 public:
  using Task = std::function<void()>;
  enum class Runner { worker, ownerLoop };

  explicit WorkQueue(std::string label, Runner runner = Runner::worker);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void async(Task task);
  // Runs `event` at once and then every `interval` (fixed rate; missed deadlines are coalesced, never queued up).
  std::unique_ptr<RepeatingTimer> repeat(std::chrono::nanoseconds interval, Task event);
  // Stops taking tasks, runs those already queued and joins the worker. Called by the destructor; idempotent.
  void shutdown();
  bool isCurrent() const { return std::this_thread::get_id() == workerId_.load(); }
  bool onOwnerLoop() const { return loop_ != nullptr; }

 private:
  struct Timer;
  class TimerHandle;
  class LoopTimerHandle;
  void run();
  // Owner's loop: runs the tasks queued when it starts, and asks for another turn if more came meanwhile.
  void drain();
  // Runs the first queued task with the lock released; false when none is queued. Called with the lock held.
  bool runNext(std::unique_lock<std::mutex>& lock);
  void postDrain();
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
  // Owner's loop only: the receiver of its posted turns and parent of its timers, and whether a turn is posted.
  std::unique_ptr<QObject> loop_;
  bool drainPosted_ = false;
};

}  // namespace kb::music
