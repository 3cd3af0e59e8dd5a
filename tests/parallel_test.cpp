#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ParallelTest, EveryTaskRunsOnceWhateverTheThreads) {
  static const struct {
    size_t tasks;
    unsigned threads;
  } cases[] = {{0, 4}, {1, 4}, {5, 1}, {1000, 3}, {3, 16}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> runs(c.tasks);
    forEachOnThreads(c.tasks, c.threads, [&](size_t i) { ++runs[i]; });
    for (size_t i = 0; i < c.tasks; ++i) {
      ASSERT_EQ(runs[i].load(), 1)
          << c.tasks << " tasks on " << c.threads << " threads, task " << i;
    }
  }
}

TEST(ParallelTest, TheLowestFailingTaskIsRethrown) {
  for (unsigned threads : {1u, 4u}) {
    try {
      forEachOnThreads(200, threads, [](size_t i) {
        if (i == 7 || i == 150) throw std::runtime_error(std::to_string(i));
      });
      ADD_FAILURE() << "nothing thrown on " << threads << " threads";
    } catch (const std::runtime_error& e) {
      // Task 150 may run before 7 fails, or not at all; 7 always runs.
      EXPECT_STREQ(e.what(), "7") << threads << " threads";
    }
  }
}

TEST(ParallelTest, ThreadsForNeverExceedsTheTasksOrTheCap) {
  EXPECT_EQ(threadsFor(0, 8), 1u);
  EXPECT_EQ(threadsFor(1, 8), 1u);
  EXPECT_LE(threadsFor(1000, 3), 3u);
  EXPECT_GE(threadsFor(1000, 3), 1u);
}

}  // namespace
