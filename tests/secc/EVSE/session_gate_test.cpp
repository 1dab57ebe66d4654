// The session gate: one session per gun, only the vehicle that SLAC matched, the controller calls
// when a session ends, the resumption of a paused session and the switches around SLAC results.
#include <string>
#include <utility>
#include <vector>

#include "adapter_fixture.h"
#include "EVSE/driver.h"
#include "EVSE/dummy/dummyEVSE.h"

using namespace evse_test;
using Strings = std::vector<std::string>;

namespace {

// The first byte 0x02 marks both addresses as locally administered, so neither can be the address
// of a real network card.
const unsigned char kMacA[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const unsigned char kMacB[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};

using SessionGate = AdapterTest<EvseInterface>;

// The refusals have two separate causes, so the steps run in this order: first a foreign MAC on a
// free gun, then the matched MAC on an occupied one. The connection check after the first refusal
// shows that a refused session leaves nothing registered.
TEST_F(SessionGate, OnlyTheMatchedVehicleAndOnlyOneSession) {
    m_evse.EventSLAC(kSLACStateMatched, 10, kMacA);
    SetMac(m_other, kMacB);
    EXPECT_EQ(m_evse.RegisterSession(&m_other), nullptr) << "foreign MAC refused";
    EXPECT_FALSE(m_evse.IsDataConnectionExists());

    SetMac(m_session, kMacA);
    EXPECT_EQ(m_evse.RegisterSession(&m_session), &m_evse);
    EXPECT_TRUE(m_evse.IsDataConnectionExists());

    // The second session now carries the matched MAC, so only the one that is already registered
    // can be the reason for its refusal.
    SetMac(m_other, kMacA);
    EXPECT_EQ(m_evse.RegisterSession(&m_other), nullptr) << "second session refused, same MAC";
    EXPECT_EQ(m_evse.RegisteredSession(), &m_session);

    // Unregistering a session that is not the registered one changes nothing.
    m_evse.UnRegisterSession(&m_other);
    EXPECT_EQ(m_evse.RegisteredSession(), &m_session);
    m_evse.UnRegisterSession(&m_session);
    EXPECT_FALSE(m_evse.IsDataConnectionExists());
}

// An unmatched result with a null MAC overwrites the stored address with six zero bytes. The
// former vehicle therefore no longer matches, while an all-zero address does.
TEST_F(SessionGate, FailedSlacStoresItsMacToo) {
    m_evse.EventSLAC(kSLACStateMatched, 10, kMacA);
    m_evse.EventSLAC(kSLACStateUnmatched, 0, nullptr);
    const unsigned char zero[6] = {};
    EXPECT_FALSE(m_evse.IsMatchedMac(kMacA));
    EXPECT_TRUE(m_evse.IsMatchedMac(zero));
}

// Each row registers the same session, gives it an end code and status, and compares the
// controller calls made by unregistering, including their order. A pause must give HangUp before
// Disconnect, while a handover must give no call at all.
TEST_F(SessionGate, EndingSessionTellsTheControllerByItsStatus) {
    struct Case {
        const char* name;
        int errCode;
        EM_SESSION_STATUS_T status;
        Strings calls;
    };
    const Case cases[] = {
        {"ended without a code", 0, EM_SESSION_TERMINATED, {}},
        {"terminated: leave the network", ERR_V2G_SESSION_TERMINATE, EM_SESSION_TERMINATED, {"Disconnect"}},
        {"paused: keep the key, then leave", ERR_V2G_SESSION_PAUSE, EM_SESSION_PAUSED, {"HangUp", "Disconnect"}},
        {"handed over: the resumed session goes on", ERR_V2G_SESSION_HANDED_OVER, EM_SESSION_HANDED_OVER, {}},
        {"connection lost", ERR_V2G_CONNECTION_LOST, EM_SESSION_TERMINATED, {"Disconnect"}},
    };
    // One match serves all the rows, because ending a session does not make the gun forget the
    // matched MAC. If it did, the second row could not register.
    m_evse.EventSLAC(kSLACStateMatched, 10, kMacA);
    for (const Case& c : cases) {
        SetMac(m_session, kMacA);
        // A fatal check, since the calls compared below mean nothing for a session that was not
        // registered. From the second row on it also shows that the row before left the gun free.
        ASSERT_EQ(m_evse.RegisterSession(&m_session), &m_evse) << c.name;
        m_session.m_nErrCode = c.errCode;
        m_session.m_emSessionStatus = c.status;
        // Cleared directly before the session ends, so that calls from matching, registering or an
        // earlier row do not count.
        m_slac->ClearCalls();
        m_evse.UnRegisterSession(&m_session);
        EXPECT_EQ(m_slac->Calls(), c.calls) << c.name;
        EXPECT_EQ(m_evse.RegisteredSession(), nullptr) << c.name;
    }
}

// The pause code has to come first: it must leave the session active, and the timeout would
// already have terminated it.
TEST_F(SessionGate, ForcedStopTerminatesTheSessionExceptForAPause) {
    Connect(m_session, kMacA);
    m_evse.StopChargProcess(ERR_V2G_SESSION_PAUSE);
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_ACTIVE);
    m_evse.TimeoutAction(ERR_EVSE_NO_REPLY);
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
    EXPECT_EQ(Duty(), 1000000);
}

TEST_F(SessionGate, HandshakeSwitchesHighLevelCommunicationOff) {
    Connect(m_session, kMacA);
    // Switched on beforehand, so that the false value below can only come from the handshake.
    m_evse.EnableHLC(true);
    m_session.m_emPotocol = kProtocol15118;
    EXPECT_EQ(m_evse.EventHandshake(), 0);
    EXPECT_FALSE(m_evse.m_bHLCEnabled.load());
}

// The three ids that fit no paused session come first and must leave the registered session in
// place. Only then is the paused id tried, because joining replaces the registered session and
// would spoil the earlier checks.
TEST_F(SessionGate, SessionSetupJoinsOnlyAPausedSessionWithThatId) {
    Connect(m_session, kMacA);
    const unsigned char zeroId[8] = {};
    const unsigned char pausedId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned char unknownId[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    std::copy(pausedId, pausedId + 8, m_other.m_sessionID);
    SetMac(m_other, kMacA);
    m_other.m_emSessionStatus = EM_SESSION_PAUSED;
    // Both values differ from zero, so the checks after joining can tell the one that is cleared
    // (400 becomes 0) from the one that is kept (1 stays 1).
    m_other.m_fEVTargetVoltage = 400;
    m_other.m_nSAScheduleTupleID = 1;
    m_registry.m_paused = &m_other;

    // Set to ready and valid so that the reset made by a new session shows. Left at their initial
    // values, the two checks below might pass without any reset.
    m_evse.m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Ready;
    m_evse.m_emIsolationLevel = kIsolationLevelType_Valid;
    EXPECT_EQ(m_evse.EventSession(zeroId), kResponseCodeType_OK_NewSessionEstablished);
    EXPECT_EQ(m_evse.EventSession(unknownId), kResponseCodeType_OK_NewSessionEstablished);
    EXPECT_EQ(m_evse.EventSession(nullptr), kResponseCodeType_OK_NewSessionEstablished);
    EXPECT_EQ(m_evse.RegisteredSession(), &m_session) << "registered session unchanged";
    EXPECT_EQ(m_evse.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_NotReady) << "status reset";
    EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_Invalid);

    EXPECT_EQ(m_evse.EventSession(pausedId), kResponseCodeType_OK_OldSessionJoined);
    EXPECT_EQ(m_evse.RegisteredSession(), &m_other);
    // Resumed; its thread, which has neither states nor a connection here, may already have
    // ended it again (and only that can make it terminated).
    const auto status = m_other.m_emSessionStatus.load();
    EXPECT_TRUE(status == EM_SESSION_RESUMED || status == EM_SESSION_TERMINATED) << status;
    EXPECT_EQ(m_other.GetState(), EM_SECC_STATE_SERVICE_DISCOVERY);
    EXPECT_EQ(m_other.m_fEVTargetVoltage, 0.0) << "values of the paused charge forgotten";
    EXPECT_EQ(m_other.m_nSAScheduleTupleID, 1) << "selected schedule kept";
    EXPECT_EQ(m_other.EVSEEntity(), &m_evse);
    // The replaced session ends as handed over, the status whose end makes no controller call in
    // the table test above, so the link stays up for the resumed session.
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_HANDED_OVER);
    EXPECT_TRUE(m_other.HasThread()) << "the resumed session's thread was started";
    // The join started a thread and bound this session to the gun. The thread is ended first, so
    // that it does not run on while the binding is taken away.
    m_other.TerminateObserveThread();
    m_other.UnbindEVSEEntity();
}

// The gun's SLAC controller asks the station's arbiter (handed in by the top); without one every
// request is granted.
TEST_F(SessionGate, SlacArbitrationGoesToTheHandedInArbiter) {
    SlacGun& gun = m_evse;
    // The result is true for a refusal and false for a grant, the reverse of what the name may
    // suggest.
    EXPECT_FALSE(gun.ArbitrateSlac(kSlacArbitRequest)) << "no arbiter: granted";
    std::vector<std::pair<EvseInterface*, EM_SLAC_ARBIT_EVENT_T>> asked;
    m_evse.SetSlacArbiter([&](EvseInterface* asking, EM_SLAC_ARBIT_EVENT_T event) {
        asked.emplace_back(asking, event);
        // Refuses the request and grants the release, so the two checks below show that the
        // arbiter's answer is passed on unchanged both ways.
        return event == kSlacArbitRequest;
    });
    EXPECT_TRUE(gun.ArbitrateSlac(kSlacArbitRequest)) << "the arbiter's refusal";
    EXPECT_FALSE(gun.ArbitrateSlac(kSlacArbitRelease));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].first, &m_evse);
    EXPECT_EQ(asked[0].second, kSlacArbitRequest);
    EXPECT_EQ(asked[1].second, kSlacArbitRelease);
}

using DummyGate = AdapterTest<DummyInterface>;

TEST_F(DummyGate, SlacMatchEnablesHighLevelCommunicationAndClearsTheEmergencyOutput) {
    // Switched on before the match, so that the "0" read from the file afterwards is the work of
    // the match.
    EmergencyOut(true);
    m_evse.EventSLAC(kSLACStateMatched, 15, kMacA);
    EXPECT_TRUE(m_evse.m_bHLCEnabled.load());
    EXPECT_EQ(FakeSysfs::Read(FakeSysfs::EmergencyFile()), "0\n");
    EXPECT_TRUE(m_evse.IsMatchedMac(kMacA));
    m_evse.EventSLAC(kSLACStateUnmatched, 0, kMacB);
    EXPECT_FALSE(m_evse.m_bHLCEnabled.load());
    EXPECT_EQ(FakeSysfs::Read(FakeSysfs::EmergencyFile()), "0\n") << "only a stop switches it on";
}

}  // namespace
