#include "music/work_queue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QObject>
#include <QPointer>
#include <QTimer>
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

// A timer on the owner's loop. A cancel on another thread stops its events at once and the timer itself on its own
// thread, where it lives.
class WorkQueue::LoopTimerHandle final : public RepeatingTimer {
 public:
  LoopTimerHandle(WorkQueue* queue, QTimer* timer, std::shared_ptr<std::atomic<bool>> cancelled)
      : queue_(queue), timer_(timer), cancelled_(std::move(cancelled)) {}
  ~LoopTimerHandle() override { cancel(); }
  void cancel() override {
    if (cancelled_->exchange(true)) return;
    const auto stop = [timer = timer_] {
      if (!timer) return;
      timer->stop();
      timer->deleteLater();  // not delete: the cancel may come from the timer's own event
    };
    if (queue_->isCurrent()) {
      stop();
    } else {
      QMetaObject::invokeMethod(queue_->loop_.get(), stop, Qt::QueuedConnection);
    }
  }

 private:
  WorkQueue* queue_;
  QPointer<QTimer> timer_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

WorkQueue::WorkQueue(std::string label, Runner runner) : label_(std::move(label)) {
  if (runner == Runner::ownerLoop) {
    loop_ = std::make_unique<QObject>();
    workerId_ = std::this_thread::get_id();
  }
}

WorkQueue::~WorkQueue() { shutdown(); }

void WorkQueue::async(Task task) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    tasks_.push_back(std::move(task));
    if (loop_) {
      post = !drainPosted_;
      drainPosted_ = true;
    } else {
      startWorker();
    }
  }
  if (post) postDrain();
  if (!loop_) wake_.notify_one();
}

void WorkQueue::postDrain() {
  QMetaObject::invokeMethod(
      loop_.get(), [this] { drain(); }, Qt::QueuedConnection);
}

bool WorkQueue::runNext(std::unique_lock<std::mutex>& lock) {
  if (tasks_.empty()) return false;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  task();
  task = nullptr;  // captured state dies off the lock
  lock.lock();
  return true;
}

void WorkQueue::drain() {
  std::unique_lock lock(mutex_);
  // Only what is queued now: tasks queued meanwhile take the next turn, so the loop's other events are not starved.
  for (size_t left = tasks_.size(); left > 0 && runNext(lock); --left) {
  }
  drainPosted_ = !tasks_.empty();
  if (!drainPosted_) return;
  lock.unlock();
  postDrain();
}

std::unique_ptr<RepeatingTimer> WorkQueue::repeat(std::chrono::nanoseconds interval, Task event) {
  if (loop_) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex_);
      if (closing_) {
        *cancelled = true;
        return std::make_unique<LoopTimerHandle>(this, nullptr, cancelled);
      }
    }
    // Precise: the reading is due every interval, not roughly; the first event comes at once.
    auto* timer = new QTimer(loop_.get());
    timer->setTimerType(Qt::PreciseTimer);
    const auto period = std::chrono::ceil<std::chrono::milliseconds>(interval);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, period, cancelled, first = true, event = std::move(event)]() mutable {
                       if (*cancelled) return;
                       if (first) timer->start(period);
                       first = false;
                       event();
                     });
    timer->start(0);
    return std::make_unique<LoopTimerHandle>(this, timer, std::move(cancelled));
  }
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
  if (loop_) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    for (QTimer* timer : loop_->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) timer->stop();
    // What is left runs here, on the owner's thread.
    std::unique_lock lock(mutex_);
    while (runNext(lock)) {
    }
    return;
  }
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
    if (runNext(lock)) continue;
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
