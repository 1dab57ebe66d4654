// The Nolt adapter against the real Kelmby over pseudo-terminals: the adapter runs its own thread
// on the real clock, the test plays the SLAC controller and the session and calls the adapter's
// events in the order of a DC charging session, up to the stop that Kelmby asks for at the 101st
// CurrentDemand; then Kelmby goes away and the heartbeat loss stops the session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "EVSE/nolt/NoltEVSE.h"
#include "e2e_wait.h"
#include "nolt_board.h"
#include "nolt_fixture.h"

namespace nolt_test {
namespace {

// Kelmby asks for the stop in its reply to the 101st CurrentDemand after a PreCharge.
constexpr int kKelmbyStopAt = 101;

template <class Pred>
bool WaitFor(Pred pred, int timeoutMs) {
    return e2e::WaitFor(pred, timeoutMs, 5);
}

TEST(NoltKelmby, DcSessionToKelmbysStopThenHeartbeatLoss) {
    StationTree::Reset();
    StationTree::WriteAdcRaw(kRawStateA);
    KelmbyPeer kelmby;
    TestNolt evse(0);
    auto* slac = new FakeSlac;
    evse.m_pSlac.reset(slac);
    evse.SetEVSE_ID("DE*NLT*E0001");
    ASSERT_EQ(evse.OpenPort(), 0);
    ASSERT_TRUE(kelmby.Start());
    ASSERT_TRUE(evse.CreateObserveThread(1000));
    SeccSession session;
    // The adapter thread ends before the test's recording members go, and the adapter's
    // destructor waits for its session to unregister.
    struct Unregister {
        TestNolt& evse;
        SeccSession& session;
        ~Unregister() {
            evse.TerminateObserveThread();
            evse.UnRegisterSession(&session);
        }
    } unregister{evse, session};

    // The first readings settle the CP at State A (a plug-out and its stop).
    ASSERT_TRUE(WaitFor([&] { return evse.CPStatus() == kCPVol_12V; }, 2000));
    // The adapter thread acts on the new state (plug-out event, stop) just after it shows it.
    ASSERT_TRUE(WaitFor([&] { return !evse.Stops().empty(); }, 2000));
    evse.ClearStops();

    // Init exchange, then heartbeats both ways with SLAC enabled.
    ASSERT_TRUE(kelmby.WaitConsole("SECC_ID=DE*NLT*E0001", 1, 5000)) << kelmby.Console();
    ASSERT_TRUE(WaitFor([&] { return evse.m_bSLACEnabled.load(); }, 2000));
    ASSERT_TRUE(kelmby.WaitConsole("Status=0000", 1, 5000)) << kelmby.Console();

    // Plug-in starts SLAC; the match is reported and Kelmby lets HLC start.
    StationTree::WriteAdcRaw(kRawStateB);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugIn; }, 2000));
    ASSERT_TRUE(WaitFor([&] {
        for (SLAC_TYPE_T t : slac->Launches()) if (t == kSlacStart) return true;
        return false;
    }, 2000));
    EXPECT_EQ(evse.EventSLAC(kSLACStateMatched, 12, kEvMac), 0);
    EXPECT_TRUE(evse.m_bHLCEnabled.load());
    ASSERT_TRUE(kelmby.WaitConsole("SLAC Result: 3 MAC=02 11 22 33 44 55", 1, 2000));

    std::memcpy(session.m_usRemoteMAC, kEvMac, sizeof kEvMac);
    ASSERT_EQ(evse.RegisterSession(&session), &evse);
    session.m_emPotocol = kProtocol15118;
    session.m_versionNumberMajor = 2;
    session.m_bEvStatusReady = true;
    session.m_nEvStatusSoc = 40;
    session.m_fEVMaximumCurrentLimit = 125.5;
    session.m_fEVMaximumVoltageLimit = 500;
    session.m_fEVMaximumPowerLimit = 50000;
    session.m_fEVEnergyRequest = 2000;
    session.m_fEVTargetCurrent = 1.0;
    session.m_fEVTargetVoltage = 380;

    EXPECT_EQ(evse.EventHandshake(), 0);
    EXPECT_EQ(evse.EventSession(nullptr), kResponseCodeType_OK_NewSessionEstablished);
    EXPECT_EQ(evse.EventServiceDiscovery("", kServiceCategoryType_EVCharging), 0);
    EXPECT_EQ(evse.EventStatePaymentServiceSelection(EM_PAYMENT_EXTERNAL), 0);
    EXPECT_EQ(evse.EventAuthorizationReq("", nullptr), 0);
    EXPECT_EQ(evse.m_emProcess.load(), kEVSEProcessingType_Finished);
    EXPECT_EQ(evse.EventChargeParameterDiscoveryReq(), 0);
    EXPECT_FLOAT_EQ(evse.m_fMaximumCurrentLimit.load(), 125.5f);  // Kelmby offers the EV's own
    EXPECT_FLOAT_EQ(evse.m_fMaximumVoltageLimit.load(), 500.0f);

    StationTree::WriteAdcRaw(kRawStateC);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugCharging; }, 2000));
    EXPECT_EQ(evse.EventCableCheckReq(), 0);
    EXPECT_EQ(evse.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
    EXPECT_EQ(evse.EventPreChargeReq(), 0);
    EXPECT_FLOAT_EQ(evse.m_fPresentVoltage.load(), 380.0f);
    EXPECT_EQ(evse.EventPowerDeliveryReq(kChargeProgressType_Start, 1), 0);

    session.m_fEVTargetCurrent = 100.0;
    session.SetCurrentState(EM_SECC_STATE_CURRENT_DEMAND);
    for (int i = 1; i <= kKelmbyStopAt - 1; ++i) {
        ASSERT_EQ(evse.EventCurrentDemandReq(), 0) << "request " << i;
        ASSERT_EQ(evse.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Ready) << "request " << i;
    }
    EXPECT_FLOAT_EQ(evse.m_fPresentCurrent.load(), 100.0f);
    EXPECT_EQ(evse.m_nSAScheduleID, 1);
    EXPECT_EQ(evse.EventCurrentDemandReq(), 0);
    EXPECT_EQ(evse.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Shutdown);
    EXPECT_EQ(evse.Notification(), kEVSENotificationType_StopCharging);
    EXPECT_TRUE(kelmby.WaitConsole("Stop charging...", 1, 2000));

    EXPECT_EQ(evse.EventPowerDeliveryReq(kChargeProgressType_Stop, 1), 0);
    // The vehicle opens S2 on its way to WeldingDetection.
    session.m_bEvStatusReady = false;
    session.SetCurrentState(EM_SECC_STATE_WELDING_DETECTION);
    StationTree::WriteAdcRaw(kRawStateB);
    ASSERT_TRUE(WaitFor([&] { return evse.m_emPlugStatus.load() == kPlugIn; }, 2000));
    EXPECT_EQ(evse.EventWeldingDetectionReq(), 0);
    EXPECT_EQ(evse.EventSessionStopReq(), 0);
    EXPECT_TRUE(evse.Stops().empty()) << "no stop while Kelmby answers";
    EXPECT_EQ(CountOf(kelmby.Console(), "Current Demand Request"), kKelmbyStopAt);
    EXPECT_EQ(session.m_emSessionStatus.load(), EM_SESSION_ACTIVE);

    // Kelmby goes away while the session is still registered: the fifth heartbeat period stops it.
    kelmby.Kill();
    // (The stop and the SLAC switch run on the adapter thread: wait for both.)
    ASSERT_TRUE(WaitFor([&] {
        return session.m_emSessionStatus.load() == EM_SESSION_TERMINATED &&
               !evse.m_bSLACEnabled.load();
    }, 8000));
    EXPECT_EQ(evse.Stops(), std::vector<int>{ERR_NOLT_HEARTBEAT_LOST});
}

}  // namespace
}  // namespace nolt_test
