// A new session's thread being created while the gun stops the session (plug-out): the real TCP
// server, the real session manager on its own thread, the station's states and the adapter's
// plug-out on a thread of its own, as in the program. The thread creation is held (ThreadBase's
// creation seam) until the plug-out has stopped the session and the manager has had its turns;
// then the thread starts or cannot start. Either way nothing uses a deleted session (the
// sanitizer build reports any use), the vehicle's connection is closed, nothing stays registered
// or listed, and the next vehicle's session answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "e2e_wait.h"
#include "ipv6/ipv6.h"
#include "secc_main.h"
#include "session/session_manage.h"
#include "station_states.h"
#include "transport_test_util.h"

namespace {

// Every wait of the test for an event (far above the normal few milliseconds).
constexpr int kEventWaitMs = 20000;

template <class Pred>
bool WaitFor(Pred done) {
    return e2e::WaitFor(done, kEventWaitMs, 1);
}

// Holds the creation of the next session thread until released, then answers `result`.
struct HeldCreation {
    std::mutex mutex;
    std::condition_variable cv;
    bool armed = false;
    bool released = false;
    int result = 0;
    std::atomic<const SeccSession*> session{nullptr};

    static int Seam(const ThreadBase& object);
};
HeldCreation g_held;

int HeldCreation::Seam(const ThreadBase& object) {
    const auto* session = dynamic_cast<const SeccSession*>(&object);
    if (session == nullptr) return 0;
    std::unique_lock<std::mutex> lock(g_held.mutex);
    if (!g_held.armed) return 0;
    g_held.armed = false;
    g_held.session = session;
    g_held.cv.notify_all();
    g_held.cv.wait_for(lock, std::chrono::milliseconds(kEventWaitMs), [] { return g_held.released; });
    return g_held.result;
}

class SessionThreadStart : public ::testing::Test {
protected:
    void SetUp() override {
        EnterPrivateNetns();
        MacOfAddress("::1", m_mac);
        MatchMac(m_mac);
        SeccSession::SetDefaultStateFactory(&StationStates());
        if (!g_sessionManage.HasThread()) g_sessionManage.CreateObserveThread(SeccSessionManage::kIntervalUs);
        ThreadBase::SetCreateSeam(&HeldCreation::Seam);
        m_server.SetLinks(StationLinks());
        m_server.SetPort(0);
        ASSERT_TRUE(m_server.Initialize());
    }
    void TearDown() override {
        ThreadBase::SetCreateSeam(nullptr);
        m_server.TerminateObserveThread();
    }

    // The next vehicle (SLAC matched again) connects and gets its handshake answered.
    void ExpectNextSessionAnswers() {
        MatchMac(m_mac);
        const int fd = Connect6("::1", m_server.m_port);
        ASSERT_GE(fd, 0);
        const Bytes offer = Hex("01fe800100000022"
                                "8000dbab9371d3234b71d1b981899189d191818991d26b9b3a232b30020000040040");
        ASSERT_TRUE(WriteAll(fd, offer.data(), offer.size()));
        uint8_t answer[12];
        EXPECT_TRUE(ReadExactly(fd, answer, sizeof(answer), kEventWaitMs));
        EXPECT_EQ(ToHex(answer, sizeof(answer)), "01fe80010000000480400040");
        close(fd);
        EXPECT_TRUE(WaitFor([] { return TestGun()->RegisteredSession() == nullptr; }));
        EXPECT_TRUE(WaitFor([] { return g_sessionManage.SessionCount() == 0; }));
    }

    unsigned char m_mac[6] = {};
    TCP_Server m_server;
};

TEST_F(SessionThreadStart, PlugOutWhileTheSessionThreadIsCreated) {
    struct Row {
        const char* what;
        int creation;  // the creation's result: 0 the thread starts, else its error
    };
    const Row rows[] = {{"the thread starts", 0}, {"no thread can be created", EAGAIN}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::lock_guard<std::mutex> lock(g_held.mutex);
            g_held.armed = true;
            g_held.released = false;
            g_held.result = row.creation;
            g_held.session = nullptr;
        }
        const int vehicle = Connect6("::1", m_server.m_port);
        ASSERT_GE(vehicle, 0);
        ASSERT_TRUE(WaitFor([] { return g_held.session.load() != nullptr; }))
            << "no session thread was created for the connection";
        const SeccSession* session = g_held.session.load();
        EXPECT_EQ(TestGun()->RegisteredSession(), session);

        // The adapter's plug-out stops the registered session meanwhile.
        std::thread adapter([] { TestGun()->EventPlug(kPlugOut); });
        EXPECT_TRUE(WaitFor([session] { return session->SessionStatus() == EM_SESSION_TERMINATED; }));
        // The manager's turns (every 30 ms) now find a stopped session: ten of them pass before the
        // creation goes on. A manager that could see the session here would delete it under the
        // creation; the sanitizer build then reports the use that follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * SeccSessionManage::kIntervalUs / 1000));
        {
            std::lock_guard<std::mutex> lock(g_held.mutex);
            g_held.released = true;
        }
        g_held.cv.notify_all();
        adapter.join();

        EXPECT_TRUE(PeerClosed(vehicle, kEventWaitMs)) << "the vehicle's connection stayed open";
        close(vehicle);
        EXPECT_TRUE(WaitFor([] { return TestGun()->RegisteredSession() == nullptr; }))
            << "the stopped session stayed registered";
        EXPECT_TRUE(WaitFor([] { return g_sessionManage.SessionCount() == 0; }))
            << "the stopped session stayed listed";
        ExpectNextSessionAnswers();
    }
}

}  // namespace
