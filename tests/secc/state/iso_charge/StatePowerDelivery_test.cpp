// PowerDelivery (start, stop, renegotiate, the charging profile against the schedule), the AC
// ChargingStatus loop, SessionStop with terminate and pause, and the factory's classes.
#include "iso_charge_fixture.h"
#include "state/StateChargingStatus.h"
#include "state/StateFactory.h"
#include "state/StatePowerDelivery.h"
#include "state/StateSessionStop.h"

namespace {

// One step of the vehicle's charging profile: the start in seconds from the beginning and the
// power in kilowatts.
struct Profile {
    uint32_t start;
    int16_t kw;
};

// Without dcStatus the DC element is left out and ready has no effect, which is why the AC rows
// can pass 0. An empty profile leaves out the optional ChargingProfile as well.
Doc PowerDelivery(iso1chargeProgressType progress, uint8_t tuple, bool dcStatus, int ready,
                  std::vector<Profile> profile = {}) {
    Doc d = ChargeFixture::NewRequest();
    d->V2G_Message.Body.PowerDeliveryReq_isUsed = 1;
    auto& r = d->V2G_Message.Body.PowerDeliveryReq;
    init_iso1PowerDeliveryReqType(&r);
    r.ChargeProgress = progress;
    r.SAScheduleTupleID = tuple;
    if (dcStatus) {
        r.DC_EVPowerDeliveryParameter_isUsed = 1;
        r.DC_EVPowerDeliveryParameter.DC_EVStatus = {ready, iso1DC_EVErrorCodeType_NO_ERROR, 50};
        r.DC_EVPowerDeliveryParameter.ChargingComplete = 0;
    }
    if (!profile.empty()) {
        r.ChargingProfile_isUsed = 1;
        auto& entries = r.ChargingProfile.ProfileEntry;
        entries.arrayLen = static_cast<uint16_t>(profile.size());
        for (size_t i = 0; i < profile.size(); ++i) {
            entries.array[i].ChargingProfileEntryStart = profile[i].start;
            // Kilowatts become watts through the multiplier: 11 is sent as 11 x 10^3 = 11000 W.
            entries.array[i].ChargingProfileEntryMaxPower = PV(profile[i].kw, 3, iso1unitSymbolType_W);
            entries.array[i].ChargingProfileEntryMaxNumberOfPhasesInUse_isUsed = 0;
        }
    }
    return d;
}

// Offers a single schedule, tuple 1: 11000 W for the first 3600 seconds, then 7000 W for another
// 1800. It ends at 5400 seconds, and the profile rows are measured against these numbers.
class PowerDeliveryTest : public ChargeFixture {
protected:
    PowerDeliveryTest() {
        auto* s = new SaSchedule(1);
        PMaxScheduleEntry_T e1{11000, 3600}, e2{7000, 1800};
        s->AddEntry(&e1);
        s->AddEntry(&e2);
        m_gun.m_SaScheduleList.AddSchedule(s);
    }
};

TEST_F(PowerDeliveryTest, StartStopAndRenegotiate) {
    // Tuple 3 is refused because only tuple 1 is offered. A profile of 7 kW from 3600 seconds just
    // fits the second step, 8 kW exceeds its 7000 W, and a step starting at 6000 lies past the end
    // at 5400 although its power would be allowed.
    struct Row {
        const char* name;
        bool ac;
        bool started;  // charging already started before the request
        iso1chargeProgressType progress;
        uint8_t tuple;
        int ready;
        std::vector<Profile> profile;
        int adapterCode;
        int code;
        int result;
        EM_SECC_STATE_T next;
        // Tells apart refusals made before the adapter is asked from those the adapter makes
        // itself. Renegotiation is also granted without calling it.
        bool eventCalled;
    } rows[] = {
        {"DC start", false, false, iso1chargeProgressType_Start, 1, 1, {}, 0, 0, 0, EM_SECC_STATE_CURRENT_DEMAND, true},
        {"AC start", true, false, iso1chargeProgressType_Start, 1, 0, {}, 0, 0, 0, EM_SECC_STATE_CHARGING_STATUS, true},
        {"tuple not offered", false, false, iso1chargeProgressType_Start, 3, 1, {}, 0,
         kResponseCodeType_FAILED_TariffSelectionInvalid, ERR_V2G_TARIFF_INVALID, EM_SECC_STATE_UNKNOWN, false},
        {"DC vehicle not ready", false, false, iso1chargeProgressType_Start, 1, 0, {}, 0, kResponseCodeType_FAILED,
         ERR_V2G_EV_NOT_READY, EM_SECC_STATE_UNKNOWN, false},
        {"profile within the schedule", false, false, iso1chargeProgressType_Start, 1, 1, {{0, 11}, {3600, 7}}, 0,
         0, 0, EM_SECC_STATE_CURRENT_DEMAND, true},
        {"profile above the schedule", false, false, iso1chargeProgressType_Start, 1, 1, {{0, 11}, {3600, 8}}, 0,
         kResponseCodeType_FAILED_ChargingProfileInvalid, ERR_V2G_PROFILE_INVALID, EM_SECC_STATE_UNKNOWN, false},
        {"profile beyond the schedule's time", false, false, iso1chargeProgressType_Start, 1, 1, {{0, 7}, {6000, 7}},
         0, kResponseCodeType_FAILED_ChargingProfileInvalid, ERR_V2G_PROFILE_INVALID, EM_SECC_STATE_UNKNOWN, false},
        {"controller refuses start", false, false, iso1chargeProgressType_Start, 1, 1, {}, kResponseCodeType_FAILED_PowerDeliveryNotApplied,
         kResponseCodeType_FAILED_PowerDeliveryNotApplied, ERR_V2G_EVSE_REFUSED, EM_SECC_STATE_UNKNOWN, true},
        {"DC stop", false, true, iso1chargeProgressType_Stop, 1, 1, {}, 0, 0, 0, EM_SECC_STATE_WELDING_DETECTION, true},
        {"AC stop", true, true, iso1chargeProgressType_Stop, 1, 0, {}, 0, 0, 0, EM_SECC_STATE_SESSION_STOP, true},
        {"renegotiate before start", false, false, iso1chargeProgressType_Renegotiate, 1, 1, {}, 0,
         kResponseCodeType_FAILED, ERR_V2G_RENEGOTIATION_REJECTED, EM_SECC_STATE_UNKNOWN, false},
        {"renegotiate while charging", false, true, iso1chargeProgressType_Renegotiate, 1, 1, {}, 0, 0, 0,
         EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.ac) UseAc(); else UseDc();
        // Charging state is forced per row, since an accepted start or stop in an earlier row
        // changes it.
        m_session.m_bChargingStarted = row.started;
        // Cleared so that a vehicle found ready in one row cannot count as ready in the next.
        m_session.m_bEvStatusReady = false;
        m_gun.m_pd = row.adapterCode;
        // The list is the evidence that the power event ran, so it must be empty before each
        // request.
        m_gun.m_progress.clear();
        Doc req = PowerDelivery(row.progress, row.tuple, !row.ac, row.ready, row.profile);
        Answer a = RunNew<StatePowerDelivery>(EM_SECC_STATE_POWER_DELIVERY, *req);
        EXPECT_EQ(a.result, row.result);
        EXPECT_EQ(a.next, row.next);
        EXPECT_EQ(!m_gun.m_progress.empty(), row.eventCalled);
        ASSERT_TRUE(a.decoded);
        const auto& res = a.decoded->V2G_Message.Body.PowerDeliveryRes;
        EXPECT_EQ(static_cast<int>(res.ResponseCode), row.code);
        // A refusal is checked up to its response code; the status element and session changes are
        // checked for accepted requests only.
        if (row.result != 0) continue;
        EXPECT_EQ(res.AC_EVSEStatus_isUsed != 0, row.ac);
        EXPECT_EQ(res.DC_EVSEStatus_isUsed != 0, !row.ac);
        if (row.progress == iso1chargeProgressType_Start) {
            EXPECT_TRUE(m_session.m_bChargingStarted);
            // An accepted start both stores the chosen tuple in the session, where later answers
            // take it from, and hands it to the adapter.
            EXPECT_EQ(m_session.m_nSAScheduleTupleID, row.tuple);
            EXPECT_EQ(m_gun.m_tuple, row.tuple);
        } else if (!row.ac) {
            // After a DC stop or renegotiation the answer reports a ready output with no
            // notification pending.
            EXPECT_EQ(res.DC_EVSEStatus.EVSEStatusCode, iso1DC_EVSEStatusCodeType_EVSE_Ready);
            EXPECT_EQ(res.DC_EVSEStatus.EVSENotification, iso1EVSENotificationType_None);
        }
        if (row.progress == iso1chargeProgressType_Stop) {
            EXPECT_FALSE(m_session.m_bChargingStarted);
        }
    }
}

TEST_F(PowerDeliveryTest, ChargingStatusAsksForAReceiptOnlyWithAContract) {
    UseAc();
    m_session.m_nSAScheduleTupleID = 1;
    m_gun.m_bRCD = true;
    // A receipt is requested only when both conditions hold: payment by contract and the flag set.
    // The second and third rows each remove one of them.
    struct Row {
        EM_PAYMENT_TYPE payment;
        bool flag;
        bool receipt;
    } rows[] = {{EM_PAYMENT_CONTRACT, true, true},
                {EM_PAYMENT_CONTRACT, false, false},
                {EM_PAYMENT_EXTERNAL, true, false}};
    for (const Row& row : rows) {
        m_session.m_emPaymentOption = row.payment;
        m_session.m_bMeteringReceiptReqFlag = row.flag;
        Doc req = NewRequest();
        req->V2G_Message.Body.ChargingStatusReq_isUsed = 1;
        Answer a = RunNew<StateChargingStatus>(EM_SECC_STATE_CHARGING_STATUS, *req);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.next, EM_SECC_STATE_UNKNOWN);
        ASSERT_TRUE(a.decoded);
        const auto& res = a.decoded->V2G_Message.Body.ChargingStatusRes;
        // Either leaving the element out or sending it as false counts as not asking for a
        // receipt.
        EXPECT_EQ(res.ReceiptRequired_isUsed != 0 && res.ReceiptRequired != 0, row.receipt);
        EXPECT_TRUE(res.AC_EVSEStatus.RCD);
        EXPECT_EQ(res.EVSEID.charactersLen, std::strlen("DE*ABC*E1234"));
        EXPECT_EQ(res.SAScheduleTupleID, 1);
    }
    // A refusal of the controller is answered and the loop goes on.
    m_gun.m_cs = kResponseCodeType_FAILED;
    Doc req = NewRequest();
    req->V2G_Message.Body.ChargingStatusReq_isUsed = 1;
    Answer a = RunNew<StateChargingStatus>(EM_SECC_STATE_CHARGING_STATUS, *req);
    // Unlike CurrentDemand, where a refusing controller gives ERR_V2G_EVSE_REFUSED, this state
    // returns 0 and the refusal shows only in the response code.
    EXPECT_EQ(a.result, 0);
    ASSERT_TRUE(a.decoded);
    EXPECT_EQ(a.decoded->V2G_Message.Body.ChargingStatusRes.ResponseCode, iso1responseCodeType_FAILED);
}

TEST_F(PowerDeliveryTest, SessionStopTerminatesOrPauses) {
    // The result is non-zero even on success, because it tells the caller how the session ends. A
    // pause needs the adapter's consent: when it answers FAILED, the requested pause turns into a
    // termination.
    struct Row {
        iso1chargingSessionType kind;
        int adapterCode;
        int result;
    } rows[] = {{iso1chargingSessionType_Terminate, 0, ERR_V2G_SESSION_TERMINATE},
                {iso1chargingSessionType_Pause, 0, ERR_V2G_SESSION_PAUSE},
                {iso1chargingSessionType_Pause, kResponseCodeType_FAILED, ERR_V2G_SESSION_TERMINATE}};
    for (const Row& row : rows) {
        m_gun.m_stop = row.adapterCode;
        Doc req = NewRequest();
        req->V2G_Message.Body.SessionStopReq_isUsed = 1;
        req->V2G_Message.Body.SessionStopReq.ChargingSession = row.kind;
        Answer a = RunNew<StateSessionStop>(EM_SECC_STATE_SESSION_STOP, *req);
        EXPECT_EQ(a.result, row.result);
        ASSERT_TRUE(a.decoded);
        EXPECT_EQ(static_cast<int>(a.decoded->V2G_Message.Body.SessionStopRes.ResponseCode), row.adapterCode);
    }
}

TEST_F(PowerDeliveryTest, TheFactoryMakesEveryEnergyTransferState) {
    // Walks the enum by number, so it depends on these states being consecutive. A state added
    // between the two ends is covered without changing the test.
    for (int n = EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY; n <= EM_SECC_STATE_SESSION_STOP; ++n) {
        std::unique_ptr<SeccState> state(
            CreateSeccState(&m_session, kProtocol15118, static_cast<EM_SECC_STATE_T>(n)));
        // Stops before the dereference below when the factory returns nothing, and prints the
        // number of the state concerned.
        ASSERT_TRUE(state) << n;
        EXPECT_EQ(state->SelfState(), n);
    }
}

}  // namespace
