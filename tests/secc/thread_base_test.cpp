// ThreadBase lifecycle, the SLAC arbiter and MAC lookup over a list of guns, and the -p letters.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ThreadBase.h"
#include "plc_slac/gun_arbiter.h"
#include "mono_clock.h"
#include "startup.h"

namespace {

// Waits (polling on the monotonic clock) until `done` holds or 5 s have passed.
template <class Pred>
bool WaitFor(Pred done) {
    station::MonoDeadline deadline;
    deadline.Start(5000);
    while (!done()) {
        if (deadline.Expired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class CountingTask : public ThreadBase {
public:
    explicit CountingTask(int endAfter) : m_endAfter(endAfter) {}
    ~CountingTask() override { TerminateObserveThread(); }
    int TskProc() override { return ++m_turns >= m_endAfter && m_endAfter > 0 ? -1 : 0; }
    const char* ThreadName() const override { return "CountingTask"; }
    std::atomic<int> m_turns{0};
    int m_endAfter;  // 0: never ends by itself
};

TEST(ThreadBase, TaskThatEndsOnItsFirstTurnLogsItsEndOnce) {
    CountingTask task(1);
    testing::internal::CaptureStdout();
    // A long interval: ending at once shows that no pause follows a negative turn.
    ASSERT_TRUE(task.CreateObserveThread(60 * 1000 * 1000));
    // A pause after the negative turn would delay the end by a minute.
    ASSERT_TRUE(WaitFor([&] { return task.ThreadEnded(); }));
    ASSERT_TRUE(task.TerminateObserveThread());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, task.m_turns.load());
    EXPECT_NE(std::string::npos, out.find("Create thread CountingTask id = "));
    const size_t end = out.find("End of thread CountingTask id = ");
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(std::string::npos, out.find("End of thread", end + 1));
}

TEST(ThreadBase, ThreadThatEndedByItselfIsJoinedAndStartedAgain) {
    CountingTask task(3);
    ASSERT_TRUE(task.CreateObserveThread(100));
    ASSERT_TRUE(WaitFor([&] { return task.m_turns.load() >= 3; }));
    ASSERT_TRUE(WaitFor([&] { return task.ThreadEnded(); }));
    EXPECT_TRUE(task.HasThread());  // ended, not yet joined
    ASSERT_TRUE(task.CreateObserveThread(100));  // a resumed session gets a new thread
    ASSERT_TRUE(WaitFor([&] { return task.m_turns.load() == 4 && task.ThreadEnded(); }));
    EXPECT_TRUE(task.TerminateObserveThread());
}

TEST(ThreadBase, RunningThreadIsNotStartedTwiceAndStopsOnTerminate) {
    CountingTask task(0);
    ASSERT_TRUE(task.CreateObserveThread(1000));
    ASSERT_TRUE(WaitFor([&] { return task.m_turns.load() > 2; }));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(task.CreateObserveThread(1000));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Create observe thread error.  threadName = CountingTask"));
    EXPECT_TRUE(task.TerminateObserveThread());
    EXPECT_FALSE(task.HasThread());
    const int turns = task.m_turns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(turns, task.m_turns.load());
    EXPECT_TRUE(task.TerminateObserveThread());  // nothing left to stop: still true
}

// Holds the creation of CountingTask threads (ThreadBase's creation seam) until released, then
// answers `result`.
struct HeldCreation {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    int result = 0;
};
HeldCreation g_held;

int HoldCreation(const ThreadBase& object) {
    if (dynamic_cast<const CountingTask*>(&object) == nullptr) return 0;
    std::unique_lock<std::mutex> lock(g_held.mutex);
    g_held.entered = true;
    g_held.cv.notify_all();
    g_held.cv.wait_for(lock, std::chrono::seconds(20), [] { return g_held.released; });
    return g_held.result;
}

// A thread that ends on its first turn, while someone waits for its end (as the session manager
// does before it deletes an ended session): the waiter returns only after that thread has had its
// turn and ended, and finds it recorded to be joined. A creation that fails leaves no thread.
TEST(ThreadBase, WaitForTheEndOfAThreadBeingCreatedWaitsForThatThread) {
    struct Row {
        const char* what;
        int creation;
        bool started;
    };
    const Row rows[] = {{"the thread starts", 0, true}, {"no thread can be created", EAGAIN, false}};
    ThreadBase::SetCreateSeam(&HoldCreation);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::lock_guard<std::mutex> lock(g_held.mutex);
            g_held.entered = false;
            g_held.released = false;
            g_held.result = row.creation;
        }
        CountingTask task(1);
        std::atomic<bool> created{false};
        std::thread creator([&] { created = task.CreateObserveThread(1000); });
        {
            std::unique_lock<std::mutex> lock(g_held.mutex);
            ASSERT_TRUE(g_held.cv.wait_for(lock, std::chrono::seconds(20), [] { return g_held.entered; }));
        }
        std::atomic<int> turnsSeen{-1};
        std::atomic<bool> threadSeen{false};
        std::thread waiter([&] {
            EXPECT_TRUE(task.WaitThreadEnded(20000));
            turnsSeen = task.m_turns.load();
            threadSeen = task.HasThread();
        });
        // The waiter's chance to return too early (before the creation goes on).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            std::lock_guard<std::mutex> lock(g_held.mutex);
            g_held.released = true;
        }
        g_held.cv.notify_all();
        creator.join();
        waiter.join();
        EXPECT_EQ(row.started, created.load());
        EXPECT_EQ(row.started ? 1 : 0, turnsSeen.load()) << "the waiter returned before the thread's turn";
        EXPECT_EQ(row.started, threadSeen.load()) << "the waiter found no thread to join";
        EXPECT_TRUE(task.TerminateObserveThread());
        EXPECT_FALSE(task.HasThread());
    }
    ThreadBase::SetCreateSeam(nullptr);
}

TEST(ThreadBase, BaseTurnIsAbnormalAndEndsTheThread) {
    ThreadBase base;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(base.CreateObserveThread(1000));
    ASSERT_TRUE(WaitFor([&] { return base.ThreadEnded(); }));
    base.TerminateObserveThread();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Abnormal thread! ThreadBase  thread_id = "));
}

struct FakeSlac {
    bool busy;
    bool IsBusy() const { return busy; }
};
struct FakeGun {
    uint8_t mac[6];
    FakeSlac* m_pSlac;
};
bool Matches(FakeGun* gun, const uint8_t* mac) { return memcmp(gun->mac, mac, 6) == 0; }
bool SlacBusy(FakeGun* gun) { return gun->m_pSlac != nullptr && gun->m_pSlac->IsBusy(); }

TEST(GunArbiter, AnotherBusyGunRefusesARequest) {
    FakeSlac idle{false}, busy{true};
    FakeGun a{{1, 2, 3, 4, 5, 6}, &busy};
    FakeGun b{{9, 9, 9, 9, 9, 9}, &idle};
    FakeGun noSlac{{0}, nullptr};
    FakeGun* one[] = {&a};
    FakeGun* two[] = {&a, &b};
    FakeGun* withoutSlac[] = {&noSlac, &b};
    struct Row {
        const char* what;
        FakeGun* const* guns;
        int count;
        FakeGun* asking;
        EM_SLAC_ARBIT_EVENT_T event;
        bool refused;
    } rows[] = {
        {"one gun, its own controller busy", one, 1, &a, kSlacArbitRequest, false},
        {"the other gun is busy", two, 2, &b, kSlacArbitRequest, true},
        {"the other gun is idle", two, 2, &a, kSlacArbitRequest, false},
        {"a release changes nothing", two, 2, &b, kSlacArbitRelease, false},
        {"the other gun has no controller", withoutSlac, 2, &b, kSlacArbitRequest, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.refused, ArbitrateGun(row.guns, row.count, row.asking, row.event, SlacBusy))
            << row.what;
    }
}

TEST(GunArbiter, LookupFindsTheGunThatMatchedTheMac) {
    FakeGun a{{1, 2, 3, 4, 5, 6}, nullptr};
    FakeGun b{{6, 5, 4, 3, 2, 1}, nullptr};
    FakeGun* guns[] = {nullptr, &a, &b};
    const uint8_t macB[6] = {6, 5, 4, 3, 2, 1};
    const uint8_t stranger[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(&b, LookupGun(guns, 3, macB, Matches));
    EXPECT_EQ(nullptr, LookupGun(guns, 3, stranger, Matches));
    EXPECT_EQ(nullptr, LookupGun(guns, 0, macB, Matches));
}

TEST(Startup, AdapterLetters) {
    struct Row {
        char current;
        const char* argument;
        char chosen;
        bool known;  // the program refuses an argument that names no adapter
    } rows[] = {
        {'d', "s", 's', true}, {'d', "r", 'r', true}, {'d', "t", 't', true}, {'s', "d", 'd', true},
        {'d', "x", 'd', false},  // unknown: the dummy adapter stays
        {'s', "x", 's', false},  // unknown: the choice so far stays
        {'d', "table", 't', true}, {'d', "", 'd', false}, {'r', nullptr, 'r', false},
        {'d', "D", 'd', false},  // letters are compared exactly
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.chosen, SelectAdapter(row.current, row.argument))
            << row.current << " " << (row.argument ? row.argument : "(null)");
        EXPECT_EQ(row.known, KnownAdapter(row.argument)) << (row.argument ? row.argument : "(null)");
    }
}

}  // namespace
