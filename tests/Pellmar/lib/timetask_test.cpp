// The timed-task scheduler on counted ticks (TimeTaskTick stands in for the 50 ms tick thread),
// with its five real workers; and once with the real tick thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <vector>

#include "timetask.h"

namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Counts the runs of each private word; waits are on the count, never on time.
struct RunLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> runs = std::vector<int>(64, 0);

  void Add(int data) {
    std::lock_guard<std::mutex> lock(mutex);
    ++runs[static_cast<size_t>(data)];
    changed.notify_all();
  }
  bool WaitRuns(int data, int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return runs[static_cast<size_t>(data)] >= count; });
  }
  int Runs(int data) {
    std::lock_guard<std::mutex> lock(mutex);
    return runs[static_cast<size_t>(data)];
  }
};

RunLog* g_log = nullptr;
void Record(int data) { g_log->Add(data); }

class PellmarTimeTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &m_log;
    ASSERT_EQ(InitTimeTaskFunctionManual(), 0);
  }
  void TearDown() override { DeleteTimeTaskFunction(); }

  static void Ticks(int n) {
    for (int i = 0; i < n; ++i) TimeTaskTick();
  }
  RunLog m_log;
};

TEST_F(PellmarTimeTaskTest, PeriodOf6000RunsTwiceThenFreesItsId) {
  const int id = AddTaskToList(Record, 1, 6000, 2);
  ASSERT_EQ(id, 0);
  ASSERT_EQ(StartTimeTask(id), 0);
  Ticks(119);  // 5950 ms
  Ticks(1);    // 6000 ms
  ASSERT_TRUE(m_log.WaitRuns(1, 1));
  Ticks(119);
  EXPECT_EQ(TimeTaskCount(), 1);
  EXPECT_EQ(m_log.Runs(1), 1);
  Ticks(1);    // 12000 ms
  ASSERT_TRUE(m_log.WaitRuns(1, 2));
  EXPECT_EQ(TimeTaskCount(), 0);
  Ticks(400);
  // The next task gets slot 0 again, under a new id; the old id no longer names anything.
  const int next = AddTaskToList(Record, 2, 50, LOOP_ALL_TIME);
  EXPECT_EQ(next & 31, 0);
  EXPECT_NE(next, id);
  EXPECT_LT(StartTimeTask(id), 0);
  EXPECT_LT(DeleteTaskFromList(id), 0);
  EXPECT_EQ(TimeTaskCount(), 1);
  EXPECT_EQ(m_log.Runs(1), 2);
}

TEST_F(PellmarTimeTaskTest, ThirtyTwoTasksFitTheThirtyThirdIsRefused) {
  std::vector<int> ids;
  for (int i = 0; i < MAX_TIME_TASKS; ++i) {
    const int id = AddTaskToList(Record, 3, 1000, LOOP_ALL_TIME);
    ASSERT_EQ(id, i);  // the lowest free id each time
    ids.push_back(id);
  }
  EXPECT_EQ(AddTaskToList(Record, 3, 1000, LOOP_ALL_TIME), -2);
  ASSERT_EQ(DeleteTaskFromList(ids[7]), 0);
  const int again = AddTaskToList(Record, 3, 1000, LOOP_ALL_TIME);
  EXPECT_EQ(again & 31, 7);
  EXPECT_EQ(TimeTaskCount(), MAX_TIME_TASKS);
}

TEST_F(PellmarTimeTaskTest, StaleIdCannotDeleteAnotherModulesTask) {
  // Module A's one-shot task runs and ends; module B then gets the same slot.
  const int a = AddTaskToList(Record, 4, 100, LOOP_FOR_ONCE);
  ASSERT_EQ(StartTimeTask(a), 0);
  Ticks(2);
  ASSERT_TRUE(m_log.WaitRuns(4, 1));
  const int b = AddTaskToList(Record, 5, 100, LOOP_ALL_TIME);
  ASSERT_EQ(b & 31, a & 31);
  ASSERT_EQ(StartTimeTask(b), 0);
  // Module A cleans up with the id it kept.
  EXPECT_LT(DeleteTaskFromList(a), 0);
  EXPECT_LT(StopTimeTask(a), 0);
  Ticks(2);
  EXPECT_TRUE(m_log.WaitRuns(5, 1));
  EXPECT_EQ(DeleteTaskFromList(b), 0);
}

TEST_F(PellmarTimeTaskTest, StoppedTaskKeepsItsTimeAndDoesNotRun) {
  const int id = AddTaskToList(Record, 6, 500, LOOP_ALL_TIME);
  ASSERT_EQ(StartTimeTask(id), 0);
  Ticks(8);  // 400 ms counted
  ASSERT_EQ(StopTimeTask(id), 0);
  Ticks(100);
  // A marker task proves the workers have had every chance to run what was due.
  const int marker = AddTaskToList(Record, 7, 50, LOOP_FOR_ONCE);
  ASSERT_EQ(StartTimeTask(marker), 0);
  Ticks(1);
  ASSERT_TRUE(m_log.WaitRuns(7, 1));
  EXPECT_EQ(m_log.Runs(6), 0);
  ASSERT_EQ(StartTimeTask(id), 0);
  Ticks(2);  // 500 ms with the 400 kept
  EXPECT_TRUE(m_log.WaitRuns(6, 1));
}

TEST_F(PellmarTimeTaskTest, LoopCountZeroRunsOnceAndErrorsWithoutCallback) {
  EXPECT_EQ(AddTaskToList(nullptr, 0, 100, 1), -1);
  const int id = AddTaskToList(Record, 8, 50, 0);
  ASSERT_EQ(StartTimeTask(id), 0);
  Ticks(5);
  ASSERT_TRUE(m_log.WaitRuns(8, 1));
  EXPECT_EQ(TimeTaskCount(), 0);
  EXPECT_EQ(InitTimeTaskFunction(), -1);  // already running
}

// Callbacks may use the scheduler themselves: one adds a task from a worker.
int g_addedId = -100;
void AddFromWorker(int) {
  g_addedId = AddTaskToList(Record, 9, 50, LOOP_FOR_ONCE);
  StartTimeTask(g_addedId);
  g_log->Add(10);
}

TEST_F(PellmarTimeTaskTest, CallbackAddsTaskFromWorker) {
  const int id = AddTaskToList(AddFromWorker, 0, 50, LOOP_FOR_ONCE);
  ASSERT_EQ(StartTimeTask(id), 0);
  Ticks(1);
  ASSERT_TRUE(m_log.WaitRuns(10, 1));
  EXPECT_GE(g_addedId, 0);
  Ticks(1);
  EXPECT_TRUE(m_log.WaitRuns(9, 1));
}

TEST(PellmarTimeTaskThread, RealTicksRunATaskAndTearDownJoins) {
  RunLog log;
  g_log = &log;
  ASSERT_EQ(InitTimeTaskFunction(), 0);
  const int id = AddTaskToList(Record, 11, 100, LOOP_ALL_TIME);
  ASSERT_EQ(StartTimeTask(id), 0);
  EXPECT_TRUE(log.WaitRuns(11, 3));
  DeleteTimeTaskFunction();
  const int after = log.Runs(11);
  EXPECT_EQ(AddTaskToList(Record, 11, 100, 1), -1);  // no scheduler any more
  // Started again, a fresh scheduler works as the first did.
  ASSERT_EQ(InitTimeTaskFunction(), 0);
  EXPECT_EQ(TimeTaskCount(), 0);
  DeleteTimeTaskFunction();
  EXPECT_EQ(log.Runs(11), after);
}

}  // namespace
