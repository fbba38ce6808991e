#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <set>
#include <thread>

#include "fakes/scripted_music_access.h"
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

}  // namespace
}  // namespace kb::music
