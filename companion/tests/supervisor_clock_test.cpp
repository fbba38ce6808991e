#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "supervisor/supervisor_clock.h"

namespace kb::supervisor {
namespace {

using namespace std::chrono_literals;
using Task = SupervisorClock::Task;

TEST(SystemClock, TasksRunOnceAndAHandleCancelsOnlyItsOwnTask) {
  const auto clock = SupervisorClock::system();
  QEventLoop loop;
  QTimer::singleShot(5s, &loop, &QEventLoop::quit);  // only if a task never comes
  std::vector<std::string> ran;

  auto cancelled = clock->after(1ms, [&] { ran.push_back("cancelled"); });
  cancelled.reset();
  // A delay already past runs at once rather than never.
  auto past = clock->after(-5ms, [&] { ran.push_back("past"); });

  // Rescheduled from inside its own work, as the status refresh does: the new task may get the timer id the old
  // one just freed, and replacing the old handle must not cancel it.
  std::unique_ptr<Task> again;
  int rounds = 0;
  std::function<void()> round = [&] {
    ran.push_back("round");
    if (++rounds < 3) again = clock->after(1ms, round);
  };
  again = clock->after(1ms, round);

  // A task whose handle is dropped inside its work, as the deadline watch does.
  std::unique_ptr<Task> self;
  self = clock->after(20ms, [&] {
    self.reset();
    ran.push_back("self");
    loop.quit();
  });
  loop.exec();

  EXPECT_EQ(ran, (std::vector<std::string>{"past", "round", "round", "round", "self"}));
  EXPECT_EQ(rounds, 3);
}

}  // namespace
}  // namespace kb::supervisor
