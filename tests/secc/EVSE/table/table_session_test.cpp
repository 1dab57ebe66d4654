// A whole DC charging session's adapter events against the scripted board of
// scripted_table_board.h, which acts like the real one. The adapter runs its own
// thread on the monotonic clock; the test thread plays the message states' part.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "EVSE/table/TableEvse.h"
#include "session/session.h"
#include "board_pty.h"
#include "e2e_wait.h"
#include "frame/evse_frame.h"
#include "scripted_table_board.h"

namespace table_test {
namespace {

using board_test::Bytes;
using board_test::Hex;

using e2e::WaitFor;

// The message states poll an Ongoing answer; the board finishes within a few hundred ms.
template <class Call>
bool PollUntilFinished(TableEvse& evse, Call call) {
    // Each attempt makes the request again, as a vehicle repeating it would, and only then looks
    // at the processing state. A wrong response code is recorded as a failure but doesn't end the
    // polling.
    return WaitFor([&] {
        EXPECT_EQ(call(), kResponseCodeType_OK);
        return evse.m_emProcess.load() == kEVSEProcessingType_Finished;
    });
}

TEST(TableSession, WholeDcSessionAgainstTheBoard) {
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The pilot file is set to state A before the adapter's thread exists, so the thread starts
    // from an unplugged vehicle.
    board_test::StationTree::WriteCpRaw(board_test::kRawStateA);
    board_test::PtyBoard pty("/dev/ttymxc7");
    // m_pSlac takes ownership below; this pointer stays valid for the launch count as long as the
    // adapter keeps the object.
    auto* slac = new board_test::FakeSlac;
    // Declared before the adapter, so it is destroyed after it and outlives the pointer handed to
    // RegisterSession.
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
    // The descriptor and the SLAC object are in place before CreateObserveThread, since the thread
    // works with them from then on.
    evse.m_evseFD = pty.OpenAdapterSide();
    ASSERT_GE(evse.m_evseFD, 0);
    ScriptedTableBoard board(pty);
    evse.CreateObserveThread(1000);
    board.Start();

    // Both conditions depend on the board's frames, so the plug-in below happens with a live board
    // that has enabled SLAC.
    ASSERT_TRUE(WaitFor([&] { return evse.m_bSLACEnabled.load() && evse.BoardAlive(); }));
    EXPECT_FALSE(evse.m_bAuthorized.load());
    board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugIn; }));
    // One plug-in must launch SLAC exactly once, not once per pass of the adapter's thread.
    EXPECT_EQ(slac->LaunchCount(kSlacStart), 1);

    evse.EventSLAC(kSLACStateMatched, 12, mac);
    EXPECT_TRUE(evse.m_bHLCEnabled.load());
    ASSERT_EQ(evse.RegisterSession(&session), &evse);
    // No message state runs in this test, so the session's state is moved by hand before the
    // events that belong to it.
    session.SetCurrentState(EM_SECC_STATE_SUPPORTED_APP_PROTOCOL);
    EXPECT_EQ(evse.EventHandshake(), 0);
    EXPECT_EQ(evse.EventSession(nullptr), kResponseCodeType_OK_NewSessionEstablished);
    EXPECT_EQ(evse.EventServiceDiscovery("", kServiceCategoryType_EVCharging), 0);
    EXPECT_EQ(evse.EventStatePaymentServiceSelection(EM_PAYMENT_EXTERNAL), 0);
    // Authorization isn't decided at once: the request is repeated until the board's answer turns
    // the processing state to Finished.
    EXPECT_TRUE(PollUntilFinished(evse, [&] { return evse.EventAuthorizationReq(nullptr, nullptr); }));
    EXPECT_EQ(evse.EventChargeParameterDiscoveryReq(), kResponseCodeType_OK);
    EXPECT_FLOAT_EQ(evse.m_fMaximumVoltageLimit.load(), 500);
    EXPECT_FLOAT_EQ(evse.m_fMaximumCurrentLimit.load(), 100);
    EXPECT_FLOAT_EQ(evse.m_fMinimumVoltageLimit.load(), 150);
    EXPECT_FLOAT_EQ(evse.m_fMaximumPowerLimit.load(), 50000);

    // The vehicle goes to state C before the cable check, and the test waits until the adapter's
    // thread has noticed it.
    board_test::StationTree::WriteCpRaw(board_test::kRawStateC);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugCharging; }));
    EXPECT_TRUE(PollUntilFinished(evse, [&] { return evse.EventCableCheckReq(); }));
    EXPECT_EQ(evse.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
    session.SetCurrentState(EM_SECC_STATE_PRE_CHARGE);
    // The board's output follows the target that PreCharge reports; the vehicle repeats PreCharge
    // until it has.
    EXPECT_TRUE(WaitFor([&] {
        EXPECT_EQ(evse.EventPreChargeReq(), kResponseCodeType_OK);
        // The exact comparison holds because 400 V is 4000 whole tenths, with no remainder to
        // drop.
        return evse.m_fPresentVoltage.load() == 400;
    }));
    EXPECT_EQ(evse.EventPowerDeliveryReq(kChargeProgressType_Start, 1), kResponseCodeType_OK);
    session.SetCurrentState(EM_SECC_STATE_CURRENT_DEMAND);
    // The target rises from 1 A to 50 A, so the wait for 50 below shows that the new target
    // reached the board and its output came back.
    session.m_fEVTargetCurrent = 50;
    for (int i = 0; i < 3; ++i) {
        session.m_nEvStatusSoc = 50 + i;
        EXPECT_EQ(evse.EventCurrentDemandReq(), kResponseCodeType_OK);
        // The pause lets the adapter's thread run between requests while the charge level moves
        // through 50, 51 and 52.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_TRUE(WaitFor([&] { return evse.m_fPresentCurrent.load() == 50; }));
    EXPECT_EQ(evse.EventPowerDeliveryReq(kChargeProgressType_Stop, 1), kResponseCodeType_OK);
    board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugIn; }));
    session.SetCurrentState(EM_SECC_STATE_WELDING_DETECTION);
    EXPECT_EQ(evse.EventWeldingDetectionReq(), kResponseCodeType_OK);
    EXPECT_EQ(evse.EventSessionStopReq(), kResponseCodeType_OK);
    // Let the last reports go out, then end the session as the session would.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(session.m_emSessionStatus.load(), EM_SESSION_ACTIVE) << "no forced stop on the way";
    // The session is detached before the unplugging, so the change to state A meets an adapter
    // without a session.
    evse.UnRegisterSession(&session);
    board_test::StationTree::WriteCpRaw(board_test::kRawStateA);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugOut; }));
    // The adapter's thread ends first and the board's after it, so the board is still there for
    // the last frames and its records are complete when read below.
    evse.TerminateObserveThread();
    board.Stop();

    const std::vector<std::pair<int, int>> expected{{2, 0}, {1, 0}, {3, 0}, {3, 1}};
    // The whole list is compared, so an extra, missing or reordered request fails.
    EXPECT_EQ(board.Requests(), expected);
    const std::vector<uint8_t> reported = board.ReportedRegisters();
    // Only presence is checked, as timing decides how often a register is reported. C0, C2 and C3
    // are the long entries 40, 42 and 43 with 0x80 set.
    for (uint8_t reg : {0xC0, 0x41, 0xC2, 0xC3, 0x45, 0x46, 0x47, 0x48, 0x49, 0x44, 0x52}) {
        EXPECT_NE(std::find(reported.begin(), reported.end(), reg), reported.end()) << std::hex << int(reg);
    }
}

}  // namespace
}  // namespace table_test
