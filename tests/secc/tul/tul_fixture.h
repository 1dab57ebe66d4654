// Fixture of the Tul adapter tests: one TulInterface of gun 0 running its own adapter thread on
// the slave of a pty (/dev/ttymxc6 below the test's station root), and a scripted board on the
// master side that reads secc's "XJ" frames and writes "TL" frames.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "TulEVSE.h"
#include "board_pty.h"
#include "mono_clock.h"

namespace tul_test {

using board_test::Bytes;
using board_test::Hex;
using board_test::ToHex;

struct TulFrame {
    uint8_t cmd;
    Bytes payload;
};

class TulTest : public ::testing::Test {
protected:
    static constexpr unsigned char kEvMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

    void SetUp() override {
        board_test::StationTree::WriteCpRaw(board_test::kRawStateA);
        m_evse.m_pSlac.reset(m_slac);
        m_evse.m_evseFD = m_board.OpenAdapterSide();
        ASSERT_GE(m_evse.m_evseFD, 0);
        m_evse.CreateObserveThread(1000);
        // The CP settles in State A: the plug-out and CP reports that this causes are dropped.
        WaitFor([this] { return m_evse.CPStatus() == kCPVol_12V; });
        Frames(3, 500);  // forced stop report, plug state, CP state
        m_frames.clear();
    }
    void TearDown() override {
        m_evse.UnRegisterSession(m_evse.RegisteredSession());
        m_evse.TerminateObserveThread();
    }

    template <class Pred>
    static bool WaitFor(Pred pred, int ms = 2000) {
        station::MonoDeadline deadline;
        deadline.Start(ms);
        while (!pred()) {
            if (deadline.Expired()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The board's frame: "TL", type, length, body, 32-bit sum (little-endian).
    static Bytes BoardFrame(uint8_t type, const Bytes& body, int sumDelta = 0) {
        Bytes f{'T', 'L', type, static_cast<uint8_t>(body.size())};
        f.insert(f.end(), body.begin(), body.end());
        uint32_t sum = 0;
        for (uint8_t b : body) sum += b;
        sum += static_cast<uint32_t>(sumDelta);
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(sum >> (8 * i)));
        return f;
    }
    void BoardSend(uint8_t type, const Bytes& body) { m_board.Write(BoardFrame(type, body)); }

    // Reads secc's frames until `count` are in or `ms` have passed; returns (and forgets) them.
    std::vector<TulFrame> Frames(size_t count, int ms = 2000) {
        station::MonoDeadline deadline;
        deadline.Start(ms);
        while (m_frames.size() < count && !deadline.Expired()) {
            const Bytes in = m_board.Read(static_cast<int>(deadline.RemainingMs()) + 1, 1);
            m_pending.insert(m_pending.end(), in.begin(), in.end());
            Parse();
        }
        std::vector<TulFrame> out;
        out.swap(m_frames);
        return out;
    }
    // The session of the matched vehicle, registered; the SLAC report is drained.
    void Connect() {
        m_evse.EventSLAC(kSLACStateMatched, 10, kEvMac);
        std::memcpy(m_session.m_usRemoteMAC, kEvMac, 6);
        ASSERT_EQ(m_evse.RegisterSession(&m_session), &m_evse);
        ASSERT_EQ(Frames(1).size(), 1u);
    }
    // Plugs a vehicle in (State B) and drains the plug and CP reports.
    void PlugIn() {
        board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
        ASSERT_TRUE(WaitFor([this] { return m_evse.m_emPlugStatus.load() == kPlugIn; }));
        const std::vector<TulFrame> frames = Frames(2);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(ToHex(frames[0].payload), "02 02 01 00");
        EXPECT_EQ(ToHex(frames[1].payload), "01 09 00 00");
    }

    board_test::PtyBoard m_board{"/dev/ttymxc6"};
    board_test::FakeSlac* m_slac = new board_test::FakeSlac;  // owned by the adapter
    SeccSession m_session;
    TulInterface m_evse{0};

private:
    void Parse() {
        for (;;) {
            // Skip to the start pair; anything before it is not a frame of secc.
            size_t start = 0;
            while (start + 1 < m_pending.size() && !(m_pending[start] == 'X' && m_pending[start + 1] == 'J')) {
                ++start;
            }
            if (start > 0) {
                ADD_FAILURE() << "bytes outside a frame: " << ToHex(Bytes(m_pending.begin(), m_pending.begin() + start));
                m_pending.erase(m_pending.begin(), m_pending.begin() + start);
            }
            if (m_pending.size() < 4) return;
            const size_t n = m_pending[3];
            if (m_pending.size() < 8 + n) return;
            Bytes payload(m_pending.begin() + 4, m_pending.begin() + 4 + n);
            uint32_t sum = 0;
            for (uint8_t b : payload) sum += b;
            uint32_t got = 0;
            for (int i = 0; i < 4; ++i) got |= static_cast<uint32_t>(m_pending[4 + n + i]) << (8 * i);
            EXPECT_EQ(sum, got) << "checksum of secc's frame " << ToHex(m_pending);
            m_frames.push_back(TulFrame{m_pending[2], payload});
            m_pending.erase(m_pending.begin(), m_pending.begin() + 8 + n);
        }
    }
    Bytes m_pending;
    std::vector<TulFrame> m_frames;
};

}  // namespace tul_test
