// Fixture of the Nolt adapter tests: one adapter of gun 0 on the scripted board, driven turn by
// turn on the test thread (no adapter thread), with a manual heartbeat clock. A request hook runs
// on a second thread, as a session thread would, while the test thread turns the adapter.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "EVSE/nolt/NoltEVSE.h"
#include "session/session.h"
#include "nolt_board.h"
#include "nolt_cmd.h"

namespace nolt_test {

// Records every forced stop and exposes the session pointer.
class TestNolt : public NoltEVSE {
public:
    using NoltEVSE::NoltEVSE;
    using NoltEVSE::m_pSession;
    void StopChargProcess(int code) override {
        {
            std::lock_guard<std::mutex> lock(m_stopLock);
            m_stops.push_back(code);
        }
        NoltEVSE::StopChargProcess(code);
    }
    void ClearStops() {
        std::lock_guard<std::mutex> lock(m_stopLock);
        m_stops.clear();
    }
    std::vector<int> Stops() {
        std::lock_guard<std::mutex> lock(m_stopLock);
        return m_stops;
    }

private:
    std::mutex m_stopLock;
    std::vector<int> m_stops;
};

inline const unsigned char kEvMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class NoltTest : public ::testing::Test {
protected:
    void SetUp() override {
        StationTree::Reset();
        StationTree::WriteAdcRaw(kRawStateA);
        m_board.Link();
        m_evse.m_pSlac.reset(m_slac);
        m_evse.SetHeartbeatClock(m_clock);
        m_evse.SetEVSE_ID("DE*NLT*E0001");
        ASSERT_EQ(m_evse.OpenPort(), 0);
        // The first readings settle the CP at State A (a plug-out with its CP event and stop).
        Turns(5);
        m_board.Drain();
        m_evse.ClearStops();
    }
    void TearDown() override { m_evse.UnRegisterSession(m_evse.RegisteredSession()); }

    void Turns(int n) {
        for (int i = 0; i < n; ++i) m_evse.TskProc();
    }
    // Moves the heartbeat clock and takes one adapter turn.
    void Advance(int ms) {
        m_clock.AdvanceMs(ms);
        m_evse.TskProc();
    }
    // The board's Init request and the adapter's reply.
    PeerFrame BoardInit() {
        m_board.Send(kNoltMsgInit, std::vector<uint8_t>(kNoltInitRequestLen, 0));
        Turns(2);
        PeerFrame reply;
        EXPECT_TRUE(m_board.NextOf(kNoltMsgInit, &reply, 1000));
        return reply;
    }
    // A SLAC match (the base's part only) and a registered session of that vehicle.
    void Connect() {
        m_evse.EvseInterface::EventSLAC(kSLACStateMatched, 10, kEvMac);
        std::memcpy(m_session.m_usRemoteMAC, kEvMac, sizeof kEvMac);
        ASSERT_EQ(m_evse.RegisterSession(&m_session), &m_evse);
    }
    // Runs `hook` as a session thread would while the test thread turns the adapter and lets the
    // board answer; the hook's result.
    int RunHook(const std::function<int()>& hook) {
        auto result = std::async(std::launch::async, hook);
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            m_board.Poll(0);
            m_evse.TskProc();
        }
        return result.get();
    }

    station::ManualClock m_clock;
    ScriptedBoard m_board;
    FakeSlac* m_slac = new FakeSlac;  // owned by the adapter
    SeccSession m_session;
    TestNolt m_evse{0};
};

}  // namespace nolt_test
