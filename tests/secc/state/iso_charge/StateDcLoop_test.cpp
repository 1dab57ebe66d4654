// CableCheck, PreCharge, CurrentDemand and WeldingDetection of a DC vehicle: what the adapter
// reports goes out field by field, the state stays or names its successor, and a vehicle that is
// not ready or reports an error is answered FAILED.
#include "iso_charge_fixture.h"
#include "state/StateCableCheck.h"
#include "state/StateCurrentDemand.h"
#include "state/StatePreCharge.h"
#include "state/StateWeldDetectionReq.h"

namespace {

// Baseline vehicle status that the checks accept. The refusal rows spoil one member of it at a
// time, so a FAILED answer can be traced to that member alone.
const iso1DC_EVStatusType kReady{1, iso1DC_EVErrorCodeType_NO_ERROR, 60};

Doc CableCheck() {
    Doc d = ChargeFixture::NewRequest();
    d->V2G_Message.Body.CableCheckReq_isUsed = 1;
    d->V2G_Message.Body.CableCheckReq.DC_EVStatus = kReady;
    return d;
}

// The voltage is sent as a plain integer with multiplier 0, so 400 means 400 V. Both physical
// values are valid as built here; a test that wants a refusal damages one of them afterwards.
Doc PreCharge(int16_t volts) {
    Doc d = ChargeFixture::NewRequest();
    d->V2G_Message.Body.PreChargeReq_isUsed = 1;
    auto& r = d->V2G_Message.Body.PreChargeReq;
    r.DC_EVStatus = kReady;
    r.EVTargetVoltage = PV(volts, 0, iso1unitSymbolType_V);
    r.EVTargetCurrent = PV(2, 0, iso1unitSymbolType_A);
    return d;
}

// Builds a complete, acceptable loop request with both optional limits present. The multipliers
// are deliberately mixed: 4000 x 10^-1 is 400 V and 60 x 10^3 is 60000 W, so a state that ignored
// the multiplier would store visibly wrong numbers.
Doc CurrentDemand() {
    Doc d = ChargeFixture::NewRequest();
    d->V2G_Message.Body.CurrentDemandReq_isUsed = 1;
    auto& r = d->V2G_Message.Body.CurrentDemandReq;
    // Has to run before the assignments below, because it resets the flags that mark optional
    // elements as present.
    init_iso1CurrentDemandReqType(&r);
    r.DC_EVStatus = kReady;
    r.EVTargetVoltage = PV(4000, -1, iso1unitSymbolType_V);
    r.EVTargetCurrent = PV(120, 0, iso1unitSymbolType_A);
    r.EVMaximumPowerLimit_isUsed = 1;
    r.EVMaximumPowerLimit = PV(60, 3, iso1unitSymbolType_W);
    r.RemainingTimeToFullSoC_isUsed = 1;
    r.RemainingTimeToFullSoC = PV(30, 0, iso1unitSymbolType_m);
    r.ChargingComplete = 0;
    return d;
}

// Puts the session into DC mode before each test body. The tests then set values on the adapter
// double, run one request through a state and compare the return code, the named successor, the
// decoded answer and what was left in the session.
class DcLoopTest : public ChargeFixture {
protected:
    DcLoopTest() { UseDc(); }
};

TEST_F(DcLoopTest, CableCheckStaysWhileOngoingAndNamesPreChargeWhenFinished) {
    // One state object serves all three rows, as in a real polling loop, so a repeated request
    // must not disturb the later transition.
    StateCableCheck state(&m_session);
    struct Row {
        EVSEProcessingType processing;
        IsolationLevelType isolation;
        // EM_SECC_STATE_UNKNOWN means that no successor is named and the session stays where it
        // is.
        EM_SECC_STATE_T next;
    } rows[] = {{kEVSEProcessingType_Ongoing, kIsolationLevelType_Invalid, EM_SECC_STATE_UNKNOWN},
                {kEVSEProcessingType_Ongoing, kIsolationLevelType_Invalid, EM_SECC_STATE_UNKNOWN},
                {kEVSEProcessingType_Finished, kIsolationLevelType_Valid, EM_SECC_STATE_PRE_CHARGE}};
    for (const Row& row : rows) {
        // The adapter values must be in place before Run, since the state takes its answer from
        // them while it handles the request.
        m_gun.m_emProcess = row.processing;
        m_gun.m_emIsolationLevel = row.isolation;
        Doc req = CableCheck();
        Answer a = Run(state, EM_SECC_STATE_CABLE_CHECK, *req);
        ASSERT_EQ(a.result, 0);
        EXPECT_EQ(a.next, row.next);
        ASSERT_TRUE(a.decoded);
        const auto& res = a.decoded->V2G_Message.Body.CableCheckRes;
        EXPECT_EQ(res.ResponseCode, iso1responseCodeType_OK);
        // The two sides are different enum types, so the comparison goes through int and relies on
        // both numbering their values alike.
        EXPECT_EQ(static_cast<int>(res.EVSEProcessing), static_cast<int>(row.processing));
        EXPECT_EQ(static_cast<int>(res.DC_EVSEStatus.EVSEIsolationStatus), static_cast<int>(row.isolation));
    }
    // The adapter still reports Finished and Valid from the last row, so only this code can cause
    // the refusal.
    m_gun.m_cable = kResponseCodeType_FAILED;
    Doc req = CableCheck();
    Answer a = RunNew<StateCableCheck>(EM_SECC_STATE_CABLE_CHECK, *req);
    EXPECT_EQ(a.result, ERR_V2G_EVSE_REFUSED);
    // A refused request still produces an encodable answer; the error result does not replace the
    // response.
    ASSERT_TRUE(a.decoded);
    EXPECT_EQ(a.decoded->V2G_Message.Body.CableCheckRes.ResponseCode, iso1responseCodeType_FAILED);
}

TEST_F(DcLoopTest, PreChargeRepeatsUntilTheEvseIsReady) {
    StatePreCharge state(&m_session);
    // 398.5 is exact in binary floating point, so the strict double comparison below is fair.
    m_gun.m_fPresentVoltage = 398.5f;
    m_gun.m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_NotReady;
    Doc req = PreCharge(400);
    Answer first = Run(state, EM_SECC_STATE_PRE_CHARGE, *req);
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(first.next, EM_SECC_STATE_UNKNOWN);
    ASSERT_TRUE(first.decoded);
    EXPECT_DOUBLE_EQ(Num(first.decoded->V2G_Message.Body.PreChargeRes.EVSEPresentVoltage), 398.5);
    // The targets reach the session even though the EVSE is not ready and the state stays.
    EXPECT_DOUBLE_EQ(m_session.m_fEVTargetVoltage, 400);
    EXPECT_DOUBLE_EQ(m_session.m_fEVTargetCurrent, 2);

    // Nothing but the status code changes; the same request on the same state object now leads
    // onward.
    m_gun.m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Ready;
    Answer second = Run(state, EM_SECC_STATE_PRE_CHARGE, *req);
    EXPECT_EQ(second.next, EM_SECC_STATE_POWER_DELIVERY);

    Doc bad = PreCharge(400);
    // ISO 15118-2 limits the multiplier to -3..3, so -4 is the first value below the range. The
    // EVSE is ready at this point, which leaves the current as the only reason to refuse.
    bad->V2G_Message.Body.PreChargeReq.EVTargetCurrent.Multiplier = -4;
    Answer refused = RunNew<StatePreCharge>(EM_SECC_STATE_PRE_CHARGE, *bad);
    EXPECT_EQ(refused.result, ERR_V2G_EXCHANGE_PARAM);
    ASSERT_TRUE(refused.decoded);
    EXPECT_EQ(refused.decoded->V2G_Message.Body.PreChargeRes.ResponseCode,
              iso1responseCodeType_FAILED_WrongChargeParameter);
}

TEST_F(DcLoopTest, CurrentDemandAnswersLimitsFlagsAndTheSelectedTuple) {
    m_session.m_nSAScheduleTupleID = 2;
    m_gun.m_fPresentVoltage = 399.9f;
    m_gun.m_fPresentCurrent = 118.0f;
    m_gun.m_fMaximumCurrentLimit = 200;
    m_gun.m_fMaximumVoltageLimit = 500;
    m_gun.m_fMaximumPowerLimit = 150000;  // above 32767: carried as 15000 x 10^1
    // Power differs from the other two flags, so an answer that swapped it with either of them
    // would fail below.
    m_gun.m_bMaximumCurrentAchieved = true;
    m_gun.m_bMaximumPowerAchieved = false;
    m_gun.m_bMaximumVoltageAchieved = true;
    m_gun.m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Ready;
    Doc req = CurrentDemand();
    Answer a = RunNew<StateCurrentDemand>(EM_SECC_STATE_CURRENT_DEMAND, *req);
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(a.next, EM_SECC_STATE_UNKNOWN);
    ASSERT_TRUE(a.decoded);
    const auto& res = a.decoded->V2G_Message.Body.CurrentDemandRes;
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_OK);
    // 399.9f is really about 399.899994, some 6e-6 off, which is more than the tolerance. The
    // check passes because the value travels as a decimal: 39990 x 10^-2 would not fit 16 bits, so
    // it is 3999 x 10^-1.
    EXPECT_NEAR(Num(res.EVSEPresentVoltage), 399.9, 1e-6);
    EXPECT_DOUBLE_EQ(Num(res.EVSEPresentCurrent), 118);
    EXPECT_TRUE(res.EVSECurrentLimitAchieved);
    EXPECT_FALSE(res.EVSEPowerLimitAchieved);
    EXPECT_TRUE(res.EVSEVoltageLimitAchieved);
    ASSERT_TRUE(res.EVSEMaximumPowerLimit_isUsed);
    EXPECT_DOUBLE_EQ(Num(res.EVSEMaximumPowerLimit), 150000);
    EXPECT_EQ(res.EVSEMaximumPowerLimit.Multiplier, 1);
    EXPECT_DOUBLE_EQ(Num(res.EVSEMaximumCurrentLimit), 200);
    EXPECT_DOUBLE_EQ(Num(res.EVSEMaximumVoltageLimit), 500);
    EXPECT_EQ(res.SAScheduleTupleID, 2);
    // The EXI character array carries its own length and need not be terminated, so the string is
    // built from pointer and length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(res.EVSEID.characters), res.EVSEID.charactersLen),
              "DE*ABC*E1234");
    // An EIM session never asks for a receipt; the meter has no reading: only its ID goes out.
    ASSERT_TRUE(res.ReceiptRequired_isUsed);
    EXPECT_FALSE(res.ReceiptRequired);
    ASSERT_TRUE(res.MeterInfo_isUsed);
    EXPECT_FALSE(res.MeterInfo.MeterReading_isUsed);
    EXPECT_FALSE(res.MeterInfo.SigMeterReading_isUsed);
    // The session holds plain units: 4000 x 10^-1 gives 400 V, 60 x 10^3 gives 60000 W, and 30
    // minutes become 30 x 60 = 1800 seconds.
    EXPECT_DOUBLE_EQ(m_session.m_fEVTargetVoltage, 400);
    EXPECT_DOUBLE_EQ(m_session.m_fEVMaximumPowerLimit, 60000);
    EXPECT_EQ(m_session.m_nRemainingTimeToFullSoC, 1800);
}

TEST_F(DcLoopTest, CurrentDemandRefusals) {
    // Each row changes a valid request through a captureless lambda and gives the adapter's code,
    // then the expected response code and result. In the first four rows the adapter would accept,
    // so the state itself must refuse; in the last the request is valid and the adapter's own code
    // must come through.
    struct Row {
        const char* name;
        void (*mutate)(iso1CurrentDemandReqType&);
        int adapterCode;
        int code;
        int result;
    } rows[] = {
        {"EV not ready", [](iso1CurrentDemandReqType& r) { r.DC_EVStatus.EVReady = 0; }, 0,
         kResponseCodeType_FAILED, ERR_V2G_EV_NOT_READY},
        {"EV error",
         [](iso1CurrentDemandReqType& r) { r.DC_EVStatus.EVErrorCode = iso1DC_EVErrorCodeType_FAILED_EVShiftPosition; },
         0, kResponseCodeType_FAILED, ERR_V2G_EV_ERROR},
        {"multiplier out of range", [](iso1CurrentDemandReqType& r) { r.EVTargetVoltage.Multiplier = 4; }, 0,
         kResponseCodeType_FAILED_WrongChargeParameter, ERR_V2G_EXCHANGE_PARAM},
        {"remaining time in amperes",
         [](iso1CurrentDemandReqType& r) { r.RemainingTimeToFullSoC.Unit = iso1unitSymbolType_A; }, 0,
         kResponseCodeType_FAILED_WrongChargeParameter, ERR_V2G_EXCHANGE_PARAM},
        {"controller refuses", [](iso1CurrentDemandReqType&) {}, kResponseCodeType_FAILED_ContactorError,
         kResponseCodeType_FAILED_ContactorError, ERR_V2G_EVSE_REFUSED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The adapter double outlives the row, so its code is set again each time.
        m_gun.m_cd = row.adapterCode;
        m_session.m_nSAScheduleTupleID = 1;
        Doc req = CurrentDemand();
        row.mutate(req->V2G_Message.Body.CurrentDemandReq);
        Answer a = RunNew<StateCurrentDemand>(EM_SECC_STATE_CURRENT_DEMAND, *req);
        EXPECT_EQ(a.result, row.result);
        ASSERT_TRUE(a.decoded);
        const auto& res = a.decoded->V2G_Message.Body.CurrentDemandRes;
        EXPECT_EQ(static_cast<int>(res.ResponseCode), row.code);
        // The selected tuple is reported in refusals too, not just in good answers.
        EXPECT_EQ(res.SAScheduleTupleID, 1);
    }
}

TEST_F(DcLoopTest, WeldingDetectionAnswersThePresentVoltage) {
    struct Row {
        int adapterCode;
        int result;
    } rows[] = {{kResponseCodeType_OK, 0}, {kResponseCodeType_FAILED, ERR_V2G_WELDING_REFUSED}};
    m_gun.m_fPresentVoltage = 12.5f;
    for (const Row& row : rows) {
        m_gun.m_weld = row.adapterCode;
        Doc req = NewRequest();
        req->V2G_Message.Body.WeldingDetectionReq_isUsed = 1;
        req->V2G_Message.Body.WeldingDetectionReq.DC_EVStatus = kReady;
        Answer a = RunNew<StateWeldDetectionReq>(EM_SECC_STATE_WELDING_DETECTION, *req);
        EXPECT_EQ(a.result, row.result);
        // The state names no successor in either case, so it stays open for further requests.
        EXPECT_EQ(a.next, EM_SECC_STATE_UNKNOWN);
        ASSERT_TRUE(a.decoded);
        const auto& res = a.decoded->V2G_Message.Body.WeldingDetectionRes;
        EXPECT_EQ(static_cast<int>(res.ResponseCode), row.adapterCode);
        // The measured voltage goes out even when the adapter refuses.
        EXPECT_DOUBLE_EQ(Num(res.EVSEPresentVoltage), 12.5);
    }
}

}  // namespace
