#include "supervisor/supervisor_clock.h"

#include <QTimer>

namespace kb::supervisor {

namespace {

class TimerTask : public SupervisorClock::Task {
 public:
  TimerTask(SupervisorClock::Duration delay, std::function<void()> work) : timer_(new QTimer) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(work));
    timer_->start(delay);
  }
  // The task may be cancelled from inside its own work, while the timer is still delivering it.
  ~TimerTask() override {
    timer_->stop();
    timer_->deleteLater();
  }

 private:
  QTimer* timer_;
};

class SystemClock : public SupervisorClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Task> after(Duration delay, std::function<void()> work) override {
    return std::make_unique<TimerTask>(delay, std::move(work));
  }
};

}  // namespace

std::shared_ptr<SupervisorClock> SupervisorClock::system() { return std::make_shared<SystemClock>(); }

}  // namespace kb::supervisor
