// ChargeParameterDiscovery: DC limits and AC defaults, the schedule list with its sales tariff,
// and the refusals of a wrong transfer mode or an unusable charge parameter.
#include "iso_charge_fixture.h"
#include "state/StateChargeParameterDiscovery.h"

namespace {

// A valid DC request in which each value can be recognised later in the session. The refusal test
// breaks one aspect of it per row, so it must stay acceptable as it stands.
Doc DcRequest() {
    Doc d = ChargeFixture::NewRequest();
    d->V2G_Message.Body.ChargeParameterDiscoveryReq_isUsed = 1;
    iso1ChargeParameterDiscoveryReqType& r = d->V2G_Message.Body.ChargeParameterDiscoveryReq;
    // The init clears the optional-element flags, so it has to come before the fields and flags
    // are set.
    init_iso1ChargeParameterDiscoveryReqType(&r);
    r.RequestedEnergyTransferMode = iso1EnergyTransferModeType_DC_extended;
    r.DC_EVChargeParameter_isUsed = 1;
    iso1DC_EVChargeParameterType& p = r.DC_EVChargeParameter;
    // Ready flag, error code and state of charge; the session is later expected to hold ready and
    // 42.
    p.DC_EVStatus = {1, iso1DC_EVErrorCodeType_NO_ERROR, 42};
    p.EVMaximumCurrentLimit = PV(125, 0, iso1unitSymbolType_A);
    // The arguments are value, power of ten and unit: 4500 x 10^-1 = 450 V. This covers a negative
    // multiplier, while the power limit below covers a positive one with 5000 x 10^1 = 50000 W.
    p.EVMaximumVoltageLimit = PV(4500, -1, iso1unitSymbolType_V);
    p.EVMaximumPowerLimit_isUsed = 1;
    p.EVMaximumPowerLimit = PV(5000, 1, iso1unitSymbolType_W);
    p.EVEnergyRequest_isUsed = 1;
    p.EVEnergyRequest = PV(30, 3, iso1unitSymbolType_Wh);
    p.FullSOC_isUsed = 1;
    p.FullSOC = 95;
    p.DepartureTime_isUsed = 1;
    p.DepartureTime = 7200;
    return d;
}

// The AC counterpart. It fills only the AC parameter, and its energy amount of 20 x 10^3 = 20000
// Wh should reach the same session field as the DC energy request.
Doc AcRequest() {
    Doc d = ChargeFixture::NewRequest();
    d->V2G_Message.Body.ChargeParameterDiscoveryReq_isUsed = 1;
    iso1ChargeParameterDiscoveryReqType& r = d->V2G_Message.Body.ChargeParameterDiscoveryReq;
    init_iso1ChargeParameterDiscoveryReqType(&r);
    r.RequestedEnergyTransferMode = iso1EnergyTransferModeType_AC_three_phase_core;
    r.AC_EVChargeParameter_isUsed = 1;
    iso1AC_EVChargeParameterType& p = r.AC_EVChargeParameter;
    p.EAmount = PV(20, 3, iso1unitSymbolType_Wh);
    p.EVMaxVoltage = PV(400, 0, iso1unitSymbolType_V);
    p.EVMaxCurrent = PV(16, 0, iso1unitSymbolType_A);
    p.EVMinCurrent = PV(6, 0, iso1unitSymbolType_A);
    return d;
}

class CpdTest : public ChargeFixture {
protected:
    // The limits differ from one another, so a mix-up of two fields shows in the answer. They also
    // differ from the 230 V and 32 A that an AC vehicle is told.
    void SetLimits() {
        m_gun.m_fMaximumCurrentLimit = 200;
        m_gun.m_fMaximumPowerLimit = 50000;
        m_gun.m_fMaximumVoltageLimit = 500;
        m_gun.m_fMinimumCurrentLimit = 1;
        m_gun.m_fMinimumVoltageLimit = 150;
        // A fraction needs a negative multiplier, because the message's Value is an integer: 2.5
        // can go out as 25 x 10^-1.
        m_gun.m_fPeakCurrentRipple = 2.5f;
        m_gun.m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_NotReady;
        m_gun.m_emIsolationLevel = kIsolationLevelType_Invalid;
    }
    // Each entry is a power in watts and a duration in seconds, so {11000, 3600} means 11 kW for
    // an hour. The start times are not given here; the state has to derive them.
    void AddSchedule(uint8_t id, std::vector<PMaxScheduleEntry_T> entries) {
        auto* s = new SaSchedule(id);
        for (const auto& e : entries) s->AddEntry(&e);
        // The list keeps the pointer's object from here on, and the test does not delete it. A
        // failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(m_gun.m_SaScheduleList.AddSchedule(s));
    }
};

// The adapter's processing value decides the step that follows. Ongoing names no next state, so
// the vehicle can repeat its request; Finished leads a DC session to the cable check.
TEST_F(CpdTest, DcLimitsGoOutWithMultipliersThatFitAndTheVehicleValuesAreKept) {
    SetLimits();
    struct Row {
        EVSEProcessingType processing;
        EM_SECC_STATE_T next;
    } rows[] = {{kEVSEProcessingType_Ongoing, EM_SECC_STATE_UNKNOWN},
                {kEVSEProcessingType_Finished, EM_SECC_STATE_CABLE_CHECK}};
    for (const Row& row : rows) {
        m_gun.m_emProcess = row.processing;
        Doc req = DcRequest();
        Answer a = RunNew<StateChargeParameterDiscovery>(EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, *req);
        ASSERT_EQ(a.result, 0);
        EXPECT_EQ(a.next, row.next);
        ASSERT_TRUE(a.decoded);
        const auto& res = a.decoded->V2G_Message.Body.ChargeParameterDiscoveryRes;
        EXPECT_EQ(res.ResponseCode, iso1responseCodeType_OK);
        // The station and the codec have separate enums, so they are compared by number.
        EXPECT_EQ(static_cast<int>(res.EVSEProcessing), static_cast<int>(row.processing));
        ASSERT_TRUE(res.DC_EVSEChargeParameter_isUsed);
        EXPECT_FALSE(res.AC_EVSEChargeParameter_isUsed);
        EXPECT_FALSE(res.SAScheduleList_isUsed);  // the adapter offers no schedule
        const auto& dc = res.DC_EVSEChargeParameter;
        EXPECT_DOUBLE_EQ(Num(dc.EVSEMaximumCurrentLimit), 200);
        // 50000 W does not fit a 16-bit Value: it is carried as 5000 x 10^1.
        EXPECT_EQ(dc.EVSEMaximumPowerLimit.Value, 5000);
        EXPECT_EQ(dc.EVSEMaximumPowerLimit.Multiplier, 1);
        EXPECT_EQ(dc.EVSEMaximumPowerLimit.Unit, iso1unitSymbolType_W);
        EXPECT_DOUBLE_EQ(Num(dc.EVSEMaximumVoltageLimit), 500);
        EXPECT_DOUBLE_EQ(Num(dc.EVSEMinimumCurrentLimit), 1);
        EXPECT_DOUBLE_EQ(Num(dc.EVSEMinimumVoltageLimit), 150);
        EXPECT_DOUBLE_EQ(Num(dc.EVSEPeakCurrentRipple), 2.5);
        // SetLimits gives no value for these two optional elements, and they must then be absent
        // rather than sent as zero.
        EXPECT_FALSE(dc.EVSECurrentRegulationTolerance_isUsed);
        EXPECT_FALSE(dc.EVSEEnergyToBeDelivered_isUsed);
        EXPECT_EQ(dc.DC_EVSEStatus.EVSEStatusCode, iso1DC_EVSEStatusCodeType_EVSE_NotReady);
    }
    // The session keeps plain numbers with the multiplier already applied, for example 30 x 10^3 =
    // 30000 Wh for the energy request.
    EXPECT_DOUBLE_EQ(m_session.m_fEVMaximumCurrentLimit, 125);
    EXPECT_DOUBLE_EQ(m_session.m_fEVMaximumVoltageLimit, 450);
    EXPECT_DOUBLE_EQ(m_session.m_fEVMaximumPowerLimit, 50000);
    EXPECT_DOUBLE_EQ(m_session.m_fEVEnergyRequest, 30000);
    EXPECT_EQ(m_session.m_ucEVFullSSOC, 95);
    EXPECT_EQ(m_session.m_nEvDepartureTime, 7200);
    EXPECT_EQ(m_session.m_nEvStatusSoc, 42);
    EXPECT_TRUE(m_session.m_bEvStatusReady.load());
    EXPECT_FALSE(m_session.IsAcVehicle());
}

TEST_F(CpdTest, AcAnswersTheNominalValuesAndTheAdaptersSchedule) {
    // The controller's limits are not what an AC vehicle is told: it gets 230 V / 32 A.
    SetLimits();
    // A single entry of 22 kW that lasts 86400 s, a full day.
    AddSchedule(1, {{22000, 86400}});
    Doc req = AcRequest();
    Answer a = RunNew<StateChargeParameterDiscovery>(EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, *req);
    ASSERT_EQ(a.result, 0);
    // An AC session has no cable check and goes straight to power delivery.
    EXPECT_EQ(a.next, EM_SECC_STATE_POWER_DELIVERY);
    ASSERT_TRUE(a.decoded);
    const auto& res = a.decoded->V2G_Message.Body.ChargeParameterDiscoveryRes;
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_OK);
    ASSERT_TRUE(res.AC_EVSEChargeParameter_isUsed);
    EXPECT_FALSE(res.DC_EVSEChargeParameter_isUsed);
    EXPECT_EQ(res.AC_EVSEChargeParameter.EVSENominalVoltage.Value, 230);
    EXPECT_EQ(res.AC_EVSEChargeParameter.EVSENominalVoltage.Multiplier, 0);
    EXPECT_EQ(res.AC_EVSEChargeParameter.EVSEMaxCurrent.Value, 32);
    // Without a schedule the vehicle could select no tuple at PowerDelivery.
    ASSERT_TRUE(res.SAScheduleList_isUsed);
    EXPECT_EQ(res.SAScheduleList.SAScheduleTuple.arrayLen, 1);
    EXPECT_TRUE(m_session.IsAcVehicle());
    // Comes from EVMaxCurrent; the vehicle's minimum of 6 A must not end up here.
    EXPECT_DOUBLE_EQ(m_session.m_fEVMaximumCurrentLimit, 16);
    EXPECT_DOUBLE_EQ(m_session.m_fEVEnergyRequest, 20000);

    // A refusal of the controller is answered with its code.
    m_gun.m_cpd = kResponseCodeType_FAILED_WrongChargeParameter;
    Answer refused = RunNew<StateChargeParameterDiscovery>(EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, *req);
    EXPECT_EQ(refused.result, ERR_V2G_EVSE_REFUSED);
    ASSERT_TRUE(refused.decoded);
    EXPECT_EQ(refused.decoded->V2G_Message.Body.ChargeParameterDiscoveryRes.ResponseCode,
              iso1responseCodeType_FAILED_WrongChargeParameter);
}

TEST_F(CpdTest, RefusalsAnswerAnEncodableErrorAndEndTheSession) {
    struct Row {
        const char* name;
        // Changes one aspect of the valid request. The lambdas capture nothing, which lets them
        // convert to this plain function pointer.
        void (*mutate)(iso1ChargeParameterDiscoveryReqType&);
        // What the controller answers. It is 0 except in the last row, so the other refusals come
        // from the state's own checks.
        int adapterCode;
        // The code sent to the vehicle. It is separate from result, the error the state returns:
        // several rows send the same code but return different errors.
        int code;
        int result;
    } rows[] = {
        {"mode not configured",
         [](iso1ChargeParameterDiscoveryReqType& r) { r.RequestedEnergyTransferMode = iso1EnergyTransferModeType_DC_core; },
         0, kResponseCodeType_FAILED_WrongEnergyTransferMode, ERR_V2G_TRANSFER_MODE_UNSUPPORTED},
        {"DC mode with AC parameter",
         [](iso1ChargeParameterDiscoveryReqType& r) {
             // The mode stays DC_extended while the parameter kind is switched, so the mode itself
             // is valid and the mismatch is what gets refused.
             r.DC_EVChargeParameter_isUsed = 0;
             r.AC_EVChargeParameter_isUsed = 1;
         },
         0, kResponseCodeType_FAILED_WrongChargeParameter, ERR_V2G_EXCHANGE_PARAM},
        {"multiplier 4",
         [](iso1ChargeParameterDiscoveryReqType& r) { r.DC_EVChargeParameter.EVMaximumCurrentLimit.Multiplier = 4; },
         0, kResponseCodeType_FAILED_WrongChargeParameter, ERR_V2G_EXCHANGE_PARAM},
        {"unit outside the table",
         [](iso1ChargeParameterDiscoveryReqType& r) {
             // The message's units h to Wh are numbered 0 to 6, so 9 lies outside them. The cast
             // is needed to put such a number into the enum.
             r.DC_EVChargeParameter.EVMaximumVoltageLimit.Unit = static_cast<iso1unitSymbolType>(9);
         },
         0, kResponseCodeType_FAILED_WrongChargeParameter, ERR_V2G_EXCHANGE_PARAM},
        {"negative optional value",
         [](iso1ChargeParameterDiscoveryReqType& r) { r.DC_EVChargeParameter.EVEnergyRequest.Value = -1; },
         0, kResponseCodeType_FAILED_WrongChargeParameter, ERR_V2G_EXCHANGE_PARAM},
        {"controller refuses", [](iso1ChargeParameterDiscoveryReqType&) {},
         kResponseCodeType_FAILED_WrongChargeParameter, kResponseCodeType_FAILED_WrongChargeParameter,
         ERR_V2G_EVSE_REFUSED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_gun.m_cpd = row.adapterCode;
        // Built anew for each row, so that one row's change does not carry over into the next.
        Doc req = DcRequest();
        row.mutate(req->V2G_Message.Body.ChargeParameterDiscoveryReq);
        Answer a = RunNew<StateChargeParameterDiscovery>(EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, *req);
        EXPECT_EQ(a.result, row.result);
        // A refusal names no following state.
        EXPECT_EQ(a.next, EM_SECC_STATE_UNKNOWN);
        ASSERT_TRUE(a.decoded) << "the error answer must encode";
        const auto& res = a.decoded->V2G_Message.Body.ChargeParameterDiscoveryRes;
        EXPECT_EQ(static_cast<int>(res.ResponseCode), row.code);
        // The DC element is present even in the row whose request carried an AC parameter.
        EXPECT_TRUE(res.DC_EVSEChargeParameter_isUsed);
        EXPECT_FALSE(res.SAScheduleList_isUsed);
    }
}

TEST_F(CpdTest, SchedulesBecomeTuplesWithRelativeStartsAndATariffPerEntry) {
    SetLimits();
    // The second entry starts when the first ends, so the starts are 0 and 3600 s.
    AddSchedule(1, {{11000, 3600}, {7000, 1800}});
    AddSchedule(2, {{50000, 600}});
    // Seven entries: the codec carries five, the rest is left out.
    AddSchedule(7, {{1000, 10}, {2000, 20}, {3000, 30}, {4000, 40}, {5000, 50}, {6000, 60}, {7000, 70}});
    Doc req = DcRequest();
    Answer a = RunNew<StateChargeParameterDiscovery>(EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, *req);
    ASSERT_EQ(a.result, 0);
    ASSERT_TRUE(a.decoded);
    const auto& res = a.decoded->V2G_Message.Body.ChargeParameterDiscoveryRes;
    ASSERT_TRUE(res.SAScheduleList_isUsed);
    const auto& tuples = res.SAScheduleList.SAScheduleTuple;
    ASSERT_EQ(tuples.arrayLen, 3);

    struct Expect {
        uint8_t id;
        std::vector<double> power;
        // Running sum of the durations before each entry. For schedule 7 this gives 0, 10, 10 + 20
        // = 30, 60 and 100.
        std::vector<uint32_t> start;
        // Duration of the last entry that is sent. For schedule 7 that is the fifth one with 50 s,
        // not the seventh with 70 s.
        uint32_t lastDuration;
    } expect[] = {
        {1, {11000, 7000}, {0, 3600}, 1800},
        {2, {50000}, {0}, 600},
        {7, {1000, 2000, 3000, 4000, 5000}, {0, 10, 30, 60, 100}, 50},
    };
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        const auto& tuple = tuples.array[t];
        const Expect& e = expect[t];
        EXPECT_EQ(tuple.SAScheduleTupleID, e.id);
        const auto& pmax = tuple.PMaxSchedule.PMaxScheduleEntry;
        // An ASSERT, because the loop below indexes the array up to this length.
        ASSERT_EQ(pmax.arrayLen, e.power.size());
        ASSERT_TRUE(tuple.SalesTariff_isUsed);
        const auto& tariff = tuple.SalesTariff;
        // The tariff takes over the number of its tuple, so the two can be matched: 1, 2 and 7,
        // not the positions 0 to 2.
        EXPECT_EQ(tariff.SalesTariffID, e.id);
        EXPECT_FALSE(tariff.Id_isUsed);
        EXPECT_EQ(tariff.NumEPriceLevels, 1);
        ASSERT_EQ(tariff.SalesTariffEntry.arrayLen, e.power.size());
        for (size_t k = 0; k < e.power.size(); ++k) {
            const bool last = k + 1 == e.power.size();
            const auto& p = pmax.array[k];
            // Num applies the multiplier, so the check holds however the power is split. The 50000
            // W of schedule 2 needs a multiplier, while 11000 W fits as it is.
            EXPECT_DOUBLE_EQ(Num(p.PMax), e.power[k]);
            EXPECT_EQ(p.PMax.Unit, iso1unitSymbolType_W);
            ASSERT_TRUE(p.RelativeTimeInterval_isUsed);
            EXPECT_EQ(p.RelativeTimeInterval.start, e.start[k]);
            // An earlier entry ends where the next one starts, so only the last needs a duration:
            // in schedule 1 the first entry has none and the second has 1800 s.
            EXPECT_EQ(p.RelativeTimeInterval.duration_isUsed != 0, last);
            if (last) {
                EXPECT_EQ(p.RelativeTimeInterval.duration, e.lastDuration);
            }
            // Tariff entries run parallel to the power entries: index k has the same start in both
            // lists.
            const auto& entry = tariff.SalesTariffEntry.array[k];
            EXPECT_EQ(entry.RelativeTimeInterval.start, e.start[k]);
            EXPECT_EQ(entry.EPriceLevel, 1);
            ASSERT_EQ(entry.ConsumptionCost.arrayLen, 1);
            const auto& cost = entry.ConsumptionCost.array[0];
            EXPECT_EQ(cost.startValue.Unit, iso1unitSymbolType_s);
            ASSERT_EQ(cost.Cost.arrayLen, 1);
            EXPECT_EQ(cost.Cost.array[0].costKind, iso1costKindType_relativePricePercentage);
            // Every entry has the same price level and a relative price of 1, so the tariff
            // favours no period over another.
            EXPECT_EQ(cost.Cost.array[0].amount, 1u);
            EXPECT_FALSE(cost.Cost.array[0].amountMultiplier_isUsed);
        }
    }
    // The start value of the consumption cost is the entry's duration.
    EXPECT_DOUBLE_EQ(Num(tuples.array[0].SalesTariff.SalesTariffEntry.array[0].ConsumptionCost.array[0].startValue),
                     3600);
}

}  // namespace
