// A whole DC charging session's adapter events against a scripted board that acts like the real
// one: it configures secc's registers, enables SLAC, answers each request in register 81 with
// OnGoing and then done, and writes its status register every 200 ms. The adapter runs its own
// thread on the monotonic clock; the test thread plays the message states' part.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "TableEvse.h"
#include "board_pty.h"
#include "frame/evse_frame.h"
#include "mono_clock.h"

namespace table_test {
namespace {

using board_test::Bytes;
using board_test::Hex;

// Plays the board on its own thread: Run sends the start-up registers, then loops over reading
// secc's frames, handing reports to OnReport and sending a status when something changed or the
// period ran out. The request in work and its deadline belong to that thread alone, while the
// recorded requests and registers are shared with the test thread under m_lock. The PtyBoard is
// held by reference and must outlive this object.
class ScriptedTableBoard {
public:
    explicit ScriptedTableBoard(board_test::PtyBoard& pty) : m_pty(pty) {}
    ~ScriptedTableBoard() { Stop(); }

    void Start() { m_thread = std::thread([this] { Run(); }); }
    // Runs twice in the test, once by hand and once from the destructor, so the join depends on
    // joinable(). m_stop is never cleared, so a later Start would leave the loop at once.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // (type, para1) of every request secc wrote, repeats of the same request folded.
    std::vector<std::pair<int, int>> Requests() {
        // The copy is made under the lock because the board thread may still be appending.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }
    std::vector<uint8_t> ReportedRegisters() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reported;
    }

private:
    static constexpr int kDoneAfterMs = 100;
    static constexpr int kStatusEveryMs = 200;

    void Send(uint8_t cmd, const Bytes& data) {
        uint8_t frame[MAX_EVSE_MSG_SIZE];
        // Every frame takes the next id, which wraps from 65535 to 0.
        const int n = EvseFrameEncode(kEvseLinkTagTable, cmd, m_id++, data.data(),
                                      static_cast<int>(data.size()), frame, sizeof(frame));
        m_pty.Write(Bytes(frame, frame + n));
    }
    void SendStatus() {
        // m_current is 0 until the first request arrives, so the board reports no work before
        // then. Afterwards it stays set, and a finished request shows as its type without the 0x20
        // flag: 0xA1 while ongoing, 0x81 once done.
        const bool ongoing = m_current != 0 && !m_doneAt.Expired();
        const uint8_t flags = static_cast<uint8_t>(0x80 | (ongoing ? 0x20 : 0) | 0x01);  // ready, isolation valid
        // status, and the present output: 400.0 V, 0.0 A
        Send(TableEvse::kCmdMultiWrite,
             Bytes{2, 0x30, flags, static_cast<uint8_t>(m_current), 0, 0, 0x31, 0xA0, 0x0F, 0, 0});
        // Each status restarts the period, so one sent early for a change also puts off the next
        // periodic one.
        m_lastStatus.Start(kStatusEveryMs);
    }
    void OnReport(const uint8_t* d, int len) {
        std::lock_guard<std::mutex> lock(m_lock);
        // Byte 0 is the register count, so the entries start at 1.
        for (int pos = 1; pos < len;) {
            const uint8_t reg = d[pos];
            // A register with the top bit set carries its own length byte, others have four data
            // bytes. With a length of 4, 0xC0 takes 2 + 4 = 6 bytes, while 0x41 takes 5.
            const int size = (reg & 0x80) ? 2 + d[pos + 1] : 5;
            if (pos + size > len) break;
            m_reported.push_back(reg);
            if (reg == 0x51) {
                const std::pair<int, int> request{d[pos + 1], d[pos + 2]};
                // Only neighbouring repeats are folded; the same request after a different one is
                // recorded again.
                if (m_requests.empty() || m_requests.back() != request) m_requests.push_back(request);
                // A repeat during the work must not restart the deadline, or steady repeats would
                // keep the request ongoing forever. Only the type is compared: {3, 1} arriving
                // within 100 ms of {3, 0} is recorded but shares its deadline, and after that it
                // starts a new one.
                if (m_current != request.first || m_doneAt.Expired()) {
                    m_current = static_cast<uint8_t>(request.first);
                    m_doneAt.Start(kDoneAfterMs);
                    // Needed when one type replaces another still in work: ongoing stays true, so
                    // Run would see no change to report.
                    m_statusNow = true;
                }
            }
            pos += size;
        }
    }
    void Run() {
        // Work control with isolation monitoring, the EVSE limits, requests enabled and SLAC on.
        Send(TableEvse::kCmdMultiWrite,
             Hex("06 10 00 40 04 00 21 88 13 E8 03 20 DC 05 0A 00 22 00 00 F4 01 50 01 01 00 00 50 02 00 00 00"));
        SendStatus();
        Bytes pending;
        bool wasOngoing = false;
        while (!m_stop) {
            const Bytes in = m_pty.Read(10);
            pending.insert(pending.end(), in.begin(), in.end());
            // One read may bring several frames or part of one. Whole frames are consumed here,
            // and a short rest stays in pending for the next read.
            for (;;) {
                EvseFrameView view{};
                const int r = EvseFrameParse(pending.data(), static_cast<int>(pending.size()), &view);
                if (r == kEvseFrameShort) break;
                if (r != kEvseFrameOk) {
                    // Dropping a single byte lets the parser find the next frame start after bytes
                    // it can't accept.
                    pending.erase(pending.begin());
                    continue;
                }
                if ((view.funcCode & 0xFF) == TableEvse::kCmdReport) OnReport(view.data, view.dataLen);
                pending.erase(pending.begin(), pending.begin() + view.frameLen);
            }
            // Taken again on each pass because the deadline runs out without any input; the change
            // from true to false is what sends the done status promptly.
            const bool ongoing = m_current != 0 && !m_doneAt.Expired();
            if (m_statusNow || ongoing != wasOngoing || m_lastStatus.Expired()) {
                m_statusNow = false;
                SendStatus();
            }
            wasOngoing = ongoing;
        }
    }

    board_test::PtyBoard& m_pty;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    uint16_t m_id = 0;
    uint8_t m_current = 0;  // the request the board works on or finished (board thread only)
    bool m_statusNow = false;
    station::MonoDeadline m_doneAt;
    station::MonoDeadline m_lastStatus;
    // Guards m_requests and m_reported only.
    std::mutex m_lock;
    std::vector<std::pair<int, int>> m_requests;
    std::vector<uint8_t> m_reported;
};

// The predicate is tested before the deadline, so it runs at least once.
template <class Pred>
bool WaitFor(Pred pred, int ms = 3000) {
    station::MonoDeadline deadline;
    deadline.Start(ms);
    while (!pred()) {
        if (deadline.Expired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The message states poll an Ongoing answer; the board finishes within a few hundred ms.
template <class Call>
bool PollUntilFinished(TableEvse& evse, Call call) {
    return WaitFor([&] {
        // The event is called anew on each poll, and m_emProcess is read after it so that the
        // answer belongs to this call.
        EXPECT_EQ(call(), kResponseCodeType_OK);
        return evse.m_emProcess.load() == kEVSEProcessingType_Finished;
    });
}

TEST(TableSession, WholeDcSessionAgainstTheBoard) {
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    board_test::StationTree::WriteCpRaw(board_test::kRawStateA);
    board_test::PtyBoard pty("/dev/ttymxc7");
    // The adapter takes ownership through m_pSlac; the raw pointer is kept only to count launches
    // while evse lives.
    auto* slac = new board_test::FakeSlac;
    SeccSession session;
    session.m_emPaymentOption = EM_PAYMENT_EXTERNAL;
    session.m_eEnergyTransferMode = kEnergyTransferModeType_DC_extended;
    session.m_fEVMaximumVoltageLimit = 450;
    session.m_fEVMaximumCurrentLimit = 80;
    session.m_fEVTargetVoltage = 400;
    session.m_fEVTargetCurrent = 1;
    std::memcpy(session.m_usRemoteMAC, mac, 6);
    TableEvse evse(0);
    evse.m_pSlac.reset(slac);
    evse.m_evseFD = pty.OpenAdapterSide();
    ASSERT_GE(evse.m_evseFD, 0);
    // Declared after pty and evse, so when an ASSERT leaves the test early the board's thread is
    // joined before either is destroyed.
    ScriptedTableBoard board(pty);
    // The SLAC controller and the descriptor must be in place before the adapter's thread starts
    // using them.
    evse.CreateObserveThread(1000);
    board.Start();

    ASSERT_TRUE(WaitFor([&] { return evse.m_bSLACEnabled.load() && evse.BoardAlive(); }));
    EXPECT_FALSE(evse.m_bAuthorized.load());
    board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugIn; }));
    EXPECT_EQ(slac->LaunchCount(kSlacStart), 1);

    evse.EventSLAC(kSLACStateMatched, 12, mac);
    EXPECT_TRUE(evse.m_bHLCEnabled.load());
    ASSERT_EQ(evse.RegisterSession(&session), &evse);
    // No session thread runs here, so the test sets the states the adapter looks at by hand.
    session.SetCurrentState(EM_SECC_STATE_SUPPORTED_APP_PROTOCOL);
    EXPECT_EQ(evse.EventHandshake(), 0);
    EXPECT_EQ(evse.EventSession(nullptr), kResponseCodeType_OK_NewSessionEstablished);
    EXPECT_EQ(evse.EventServiceDiscovery("", kServiceCategoryType_EVCharging), 0);
    EXPECT_EQ(evse.EventStatePaymentServiceSelection(EM_PAYMENT_EXTERNAL), 0);
    EXPECT_TRUE(PollUntilFinished(evse, [&] { return evse.EventAuthorizationReq(nullptr, nullptr); }));
    EXPECT_EQ(evse.EventChargeParameterDiscoveryReq(), kResponseCodeType_OK);
    // These come from the board's start-up registers, little-endian in tenths: 88 13 is 5000, so
    // 500.0 V; E8 03 is 1000, so 100.0 A; DC 05 is 1500, so 150.0 V. F4 01 is 500, which stands
    // for 50000 W.
    EXPECT_FLOAT_EQ(evse.m_fMaximumVoltageLimit.load(), 500);
    EXPECT_FLOAT_EQ(evse.m_fMaximumCurrentLimit.load(), 100);
    EXPECT_FLOAT_EQ(evse.m_fMinimumVoltageLimit.load(), 150);
    EXPECT_FLOAT_EQ(evse.m_fMaximumPowerLimit.load(), 50000);

    board_test::StationTree::WriteCpRaw(board_test::kRawStateC);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugCharging; }));
    EXPECT_TRUE(PollUntilFinished(evse, [&] { return evse.EventCableCheckReq(); }));
    EXPECT_EQ(evse.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
    session.SetCurrentState(EM_SECC_STATE_PRE_CHARGE);
    EXPECT_EQ(evse.EventPreChargeReq(), kResponseCodeType_OK);
    // From the status register pair A0 0F, 0x0FA0 = 4000 tenths of a volt.
    EXPECT_FLOAT_EQ(evse.m_fPresentVoltage.load(), 400);
    EXPECT_EQ(evse.EventPowerDeliveryReq(kChargeProgressType_Start, 1), kResponseCodeType_OK);
    session.SetCurrentState(EM_SECC_STATE_CURRENT_DEMAND);
    session.m_fEVTargetCurrent = 50;
    for (int i = 0; i < 3; ++i) {
        session.m_nEvStatusSoc = 50 + i;
        EXPECT_EQ(evse.EventCurrentDemandReq(), kResponseCodeType_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(evse.EventPowerDeliveryReq(kChargeProgressType_Stop, 1), kResponseCodeType_OK);
    board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugIn; }));
    session.SetCurrentState(EM_SECC_STATE_WELDING_DETECTION);
    EXPECT_EQ(evse.EventWeldingDetectionReq(), kResponseCodeType_OK);
    EXPECT_EQ(evse.EventSessionStopReq(), kResponseCodeType_OK);
    // Let the last reports go out, then end the session as the session would.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(session.m_emSessionStatus.load(), EM_SESSION_ACTIVE) << "no forced stop on the way";
    // The session is released before the pilot goes to State A, so the unplugging meets a gun
    // without a session.
    evse.UnRegisterSession(&session);
    board_test::StationTree::WriteCpRaw(board_test::kRawStateA);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugOut; }));
    evse.TerminateObserveThread();
    board.Stop();

    const std::vector<std::pair<int, int>> expected{{2, 0}, {1, 0}, {3, 0}, {3, 1}};
    EXPECT_EQ(board.Requests(), expected);
    const std::vector<uint8_t> reported = board.ReportedRegisters();
    // Checks presence only, not order or number. The cast to int below makes a failure print a hex
    // number instead of a character.
    for (uint8_t reg : {0xC0, 0x41, 0xC2, 0xC3, 0x45, 0x46, 0x47, 0x48, 0x49, 0x44, 0x52}) {
        EXPECT_NE(std::find(reported.begin(), reported.end(), reg), reported.end()) << std::hex << int(reg);
    }
}

}  // namespace
}  // namespace table_test
