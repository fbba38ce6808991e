#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <set>
#include <thread>

#include "fakes/scripted_music_access.h"
#include "fakes/wait_for.h"
#include "music/work_queue.h"

namespace kb::music {
namespace {

TEST(WorkQueue, RunsTasksInOrderOnOneThreadAndFinishesThemOnShutdown) {
  std::vector<int> order;
  std::set<std::thread::id> threads;
  {
    WorkQueue queue("test.serial");
    for (int i = 0; i < 100; ++i) {
      queue.async([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
    }
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[size_t(i)], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

int threadCount() {
  return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

TEST(WorkQueue, StartsItsThreadOnlyWhenFirstUsed) {
  const int before = threadCount();
  WorkQueue queue("test.lazy");
  EXPECT_EQ(threadCount(), before);
  EXPECT_FALSE(queue.isCurrent());
  std::thread::id worker;
  kb::testing::Inbox<bool> ran;
  queue.async([&] {
    worker = std::this_thread::get_id();
    ran.push(queue.isCurrent());
  });
  const std::vector<bool> answers = ran.waitFor(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(threadCount(), before + 1);
  // A queue that was never used shuts down without a thread to join.
  WorkQueue unused("test.unused");
  unused.shutdown();
  unused.async([] { ADD_FAILURE() << "a closed queue ran a task"; });
}

TEST(WorkQueue, RepeatingTimerFiresAtOnceThenEveryIntervalUntilCancelled) {
  WorkQueue queue("test.timer");
  // With an interval of an hour, only an event that fires at once can arrive.
  kb::testing::Inbox<int> first;
  auto hourly = queue.repeat(std::chrono::hours(1), [&] { first.push(0); });
  EXPECT_EQ(first.waitFor(1).size(), 1u);

  kb::testing::Inbox<std::chrono::steady_clock::time_point> events;
  const auto started = std::chrono::steady_clock::now();
  auto timer = queue.repeat(std::chrono::milliseconds(20), [&] {
    EXPECT_TRUE(queue.isCurrent());
    events.push(std::chrono::steady_clock::now());
  });
  const auto firstThree = events.waitFor(3);
  ASSERT_EQ(firstThree.size(), 3u);
  EXPECT_GE(firstThree[2] - started, std::chrono::milliseconds(40));
  timer->cancel();
  // Anything queued before the cancel has run once this task runs; nothing may follow it.
  kb::testing::Inbox<int> barrier;
  queue.async([&] { barrier.push(0); });
  barrier.waitFor(1);
  const size_t count = events.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(events.size(), count);
  EXPECT_EQ(first.size(), 1u);
}

TEST(WorkQueue, TasksQueuedAfterShutdownAreDropped) {
  WorkQueue queue("test.closed");
  queue.shutdown();
  bool ran = false;
  queue.async([&] { ran = true; });
  auto timer = queue.repeat(std::chrono::milliseconds(1), [&] { ran = true; });
  queue.shutdown();
  EXPECT_FALSE(ran);
}

// On the owner's loop: tasks from any thread run here, in order, from the event loop only; no thread is started;
// a shutdown runs what is left at once.
TEST(WorkQueue, OnTheOwnersLoopTasksRunHereInOrderAndShutdownFinishesThem) {
  const int before = threadCount();
  std::vector<int> order;
  std::set<std::thread::id> threads;
  const auto record = [&](int i) {
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
  };
  WorkQueue queue("test.loop", WorkQueue::Runner::ownerLoop);
  EXPECT_TRUE(queue.onOwnerLoop());
  EXPECT_TRUE(queue.isCurrent());
  queue.async([&] { record(0); });
  std::thread([&] {
    EXPECT_FALSE(queue.isCurrent());
    for (int i = 1; i < 50; ++i) queue.async([&, i] { record(i); });
  }).join();
  EXPECT_TRUE(order.empty()) << "a task ran inside async()";
  ASSERT_TRUE(kb::companion::testing::waitFor([&] { return order.size() == 50; }, std::chrono::seconds(5)));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);
  // Queued and not yet run when the queue shuts down: the shutdown runs it.
  queue.async([&] { record(51); });
  queue.shutdown();
  EXPECT_EQ(order.back(), 51);
  queue.async([] { ADD_FAILURE() << "a closed queue ran a task"; });
  QCoreApplication::processEvents();
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(threadCount(), before);
}

TEST(WorkQueue, OnTheOwnersLoopTimersFireAtOnceThenEveryIntervalUntilCancelled) {
  using kb::companion::testing::waitFor;
  WorkQueue queue("test.looptimer", WorkQueue::Runner::ownerLoop);
  int hourly = 0;
  auto once = queue.repeat(std::chrono::hours(1), [&] { ++hourly; });
  EXPECT_EQ(hourly, 0) << "fired inside repeat()";
  ASSERT_TRUE(waitFor([&] { return hourly == 1; }, std::chrono::seconds(5)));

  std::vector<std::chrono::steady_clock::time_point> events;
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<RepeatingTimer> timer;
  // Cancelled from its own third event.
  timer = queue.repeat(std::chrono::milliseconds(20), [&] {
    events.push_back(std::chrono::steady_clock::now());
    if (events.size() == 3) timer.reset();
  });
  ASSERT_TRUE(waitFor([&] { return events.size() == 3; }, std::chrono::seconds(5)));
  EXPECT_GE(events[2] - started, std::chrono::milliseconds(40));
  waitFor([] { return false; }, std::chrono::milliseconds(80));
  EXPECT_EQ(events.size(), 3u);

  // Cancelled from another thread: no event after the cancel returned.
  std::atomic<int> ticks{0};
  std::atomic<bool> cancelled{false};
  auto other = queue.repeat(std::chrono::milliseconds(5), [&] {
    EXPECT_FALSE(cancelled.load()) << "an event after cancel()";
    ++ticks;
  });
  ASSERT_TRUE(waitFor([&] { return ticks >= 2; }, std::chrono::seconds(5)));
  std::thread([&] {
    other->cancel();
    cancelled = true;
  }).join();
  waitFor([] { return false; }, std::chrono::milliseconds(40));

  // A shutdown stops the timers that are left.
  const int hourlyBefore = hourly;
  auto late = queue.repeat(std::chrono::milliseconds(1), [&] { ++hourly; });
  queue.shutdown();
  waitFor([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(hourly, hourlyBefore);
  EXPECT_EQ(hourly, 1);
}

}  // namespace
}  // namespace kb::music
