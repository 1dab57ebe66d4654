// Fixture of the register-table adapter tests: one TableEvse of gun 0 whose port is the slave of
// a pty, a scripted board on the master side, a manual clock for the heartbeat and the board's
// liveness, and adapter turns played by the test thread (no adapter thread).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "EVSE/table/TableEvse.h"
#include "session/session.h"
#include "board_pty.h"
#include "frame/evse_frame.h"
#include "mono_clock.h"

namespace table_test {

using board_test::Bytes;
using board_test::Hex;
using board_test::ToHex;

// Records every forced stop (test thread only: no adapter thread runs).
class TestTable : public TableEvse {
public:
    using TableEvse::TableEvse;
    using TableEvse::m_pSession;
    void StopChargProcess(int reason) override {
        m_stops.push_back(reason);
        m_stopTimes.push_back(m_clock != nullptr ? m_clock->NowMs() : 0);
        TableEvse::StopChargProcess(reason);
    }
    std::vector<int> m_stops;
    std::vector<int64_t> m_stopTimes;
    const station::Clock* m_clock = nullptr;
};

// One frame that secc wrote.
struct Frame {
    uint8_t tag;
    uint8_t cmd;
    Bytes data;
};

class TableTest : public ::testing::Test {
protected:
    static constexpr int64_t kStartMs = 100000;
    static constexpr unsigned char kEvMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

    void SetUp() override {
        board_test::StationTree::WriteCpRaw(board_test::kRawStateA);
        m_evse.SetTableClock(m_clock);
        m_evse.m_clock = &m_clock;
        m_evse.m_heartbeatTime = m_clock.NowMs();
        m_evse.m_pSlac.reset(m_slac);
        m_evse.SetEVSE_ID("DE*ABC*E123");
        m_evse.m_evseFD = m_board.OpenAdapterSide();
        ASSERT_GE(m_evse.m_evseFD, 0);
        // The CP settles in State A (no vehicle) before the test begins.
        Turns(6);
        m_evse.m_stops.clear();
        m_evse.m_stopTimes.clear();
    }
    void TearDown() override { m_evse.UnRegisterSession(m_evse.RegisteredSession()); }

    // The board writes one frame (tag 0x0C) with its own frame numbers.
    void BoardSend(uint8_t cmd, const Bytes& data) {
        uint8_t frame[MAX_EVSE_MSG_SIZE];
        const int n = EvseFrameEncode(kEvseLinkTagTable, cmd, m_boardId++, data.data(),
                                      static_cast<int>(data.size()), frame, sizeof(frame));
        ASSERT_GT(n, 0);
        m_board.Write(Bytes(frame, frame + n));
    }
    void Turns(int n) {
        for (int i = 0; i < n; ++i) m_evse.TskProc();
    }
    // Plays turns until secc has written at least `count` frames (at most `maxTurns` turns), then
    // returns every frame it wrote.
    std::vector<Frame> TurnsUntilFrames(size_t count, int maxTurns = 100) {
        for (int i = 0; i < maxTurns && m_frames.size() < count; ++i) {
            m_evse.TskProc();
            Collect(2);
        }
        return Take();
    }
    // Reads what secc wrote so far into frames.
    void Collect(int ms) {
        const Bytes in = m_board.Read(ms);
        m_pending.insert(m_pending.end(), in.begin(), in.end());
        for (;;) {
            EvseFrameView view{};
            const int r = EvseFrameParse(m_pending.data(), static_cast<int>(m_pending.size()), &view);
            if (r == kEvseFrameShort) break;
            if (r != kEvseFrameOk) {
                ADD_FAILURE() << "malformed frame from secc: " << ToHex(m_pending);
                m_pending.clear();
                break;
            }
            m_frames.push_back(Frame{static_cast<uint8_t>(view.funcCode >> 8),
                                     static_cast<uint8_t>(view.funcCode),
                                     Bytes(view.data, view.data + view.dataLen)});
            m_pending.erase(m_pending.begin(), m_pending.begin() + view.frameLen);
        }
    }
    std::vector<Frame> Take() {
        std::vector<Frame> out;
        out.swap(m_frames);
        return out;
    }
    // A SLAC match and a registered session of the vehicle; the SLAC report is drained.
    void Connect() {
        m_evse.EventSLAC(kSLACStateMatched, 10, kEvMac);
        std::memcpy(m_session.m_usRemoteMAC, kEvMac, 6);
        ASSERT_EQ(m_evse.RegisterSession(&m_session), &m_evse);
        TurnsUntilFrames(1);
    }
    // The board writes its status register (48).
    void BoardStatus(uint8_t flags, uint8_t request) {
        BoardSend(TableEvse::kCmdMultiWrite, Bytes{1, 0x30, flags, request, 0, 0});
    }
    // Turns until the adapter has taken the board's writes (nothing comes back for them).
    void Settle(int turns = 5) { Turns(turns); }

    station::ManualClock m_clock{kStartMs};
    board_test::PtyBoard m_board{"/dev/ttymxc7"};
    board_test::FakeSlac* m_slac = new board_test::FakeSlac;  // owned by the adapter
    SeccSession m_session;
    TestTable m_evse{0};
    uint16_t m_boardId = 0;
    Bytes m_pending;
    std::vector<Frame> m_frames;
};

}  // namespace table_test
