#include "supervisor/supervisor_clock.h"

#include <QObject>
#include <QTimerEvent>
#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace kb::supervisor {

namespace {

// One object carries the timers of every task, so scheduling and cancelling create no object and post no event (a
// timer object per task had to be deleted later, which woke the event loop once more after every answer).
class TimerHost : public QObject {
 public:
  struct Handle {
    int id = 0;
    std::uint64_t serial = 0;  // timer ids are reused once killed
  };

  Handle schedule(SupervisorClock::Duration delay, std::function<void()> work) {
    // Qt refuses a negative interval (the task would never run); a delay already past runs at once.
    const int id = startTimer(std::max(delay, SupervisorClock::Duration::zero()), Qt::CoarseTimer);
    if (id == 0) return {};
    work_[id] = Entry{++serial_, std::move(work)};
    return Handle{id, serial_};
  }

  void cancel(const Handle& handle) {
    const auto it = work_.find(handle.id);
    if (it == work_.end() || it->second.serial != handle.serial) return;
    work_.erase(it);
    killTimer(handle.id);
  }

 protected:
  void timerEvent(QTimerEvent* event) override {
    const auto it = work_.find(event->timerId());
    if (it == work_.end()) return;
    // Out of the table first: the work may cancel its own task or schedule others.
    std::function<void()> work = std::move(it->second.work);
    work_.erase(it);
    killTimer(event->timerId());
    work();
  }

 private:
  struct Entry {
    std::uint64_t serial;
    std::function<void()> work;
  };
  std::unordered_map<int, Entry> work_;
  std::uint64_t serial_ = 0;
};

class TimerTask : public SupervisorClock::Task {
 public:
  TimerTask(std::shared_ptr<TimerHost> host, SupervisorClock::Duration delay, std::function<void()> work)
      : host_(std::move(host)), handle_(host_->schedule(delay, std::move(work))) {}
  // May run inside the task's own work, which is then already out of the host's table.
  ~TimerTask() override { host_->cancel(handle_); }

 private:
  std::shared_ptr<TimerHost> host_;
  TimerHost::Handle handle_;
};

class SystemClock : public SupervisorClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Task> after(Duration delay, std::function<void()> work) override {
    return std::make_unique<TimerTask>(host_, delay, std::move(work));
  }

 private:
  std::shared_ptr<TimerHost> host_ = std::make_shared<TimerHost>();
};

}  // namespace

std::shared_ptr<SupervisorClock> SupervisorClock::system() { return std::make_shared<SystemClock>(); }

}  // namespace kb::supervisor
