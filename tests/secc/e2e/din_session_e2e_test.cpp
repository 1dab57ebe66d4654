// Whole DIN SPEC 70121 DC sessions from the handshake to SessionStop: the test EV offers only DIN
// and speaks to the station's own TCP server on ::1, whose sessions run the DIN states against the
// simulated controller. The controller's pilot follows the EV's S2 switch, so the CP checks of
// CableCheck, PreCharge and WeldingDetection run. Each answer is decoded with the DIN codec and
// checked field by field.
#include <ctime>

#include "din_e2e_fixture.h"

namespace dine2e {
namespace {

// ---- cases that differ only in configuration and expectations ---------------------------------

struct DinCase {
    // The text behind the last slash of the generated test name, so gtest needs it unique and made
    // of letters, digits and underscores.
    const char* name;
    // Passed unchanged to RunSession, which builds the configuration file, the gun and the EV from
    // it; a default StationSetup gives a complete DC session with external payment.
    StationSetup setup;
    // expectations
    int evRc;
    // Name of the last answer the EV got. It also selects a block of checks:
    // "ChargeParameterDiscoveryRes" marks the rows whose transfer type is refused and turns on the
    // all-zero DC parameter checks.
    const char* lastResponse;
    int lastCode;        // DIN numbering
    // Compared with the reason of the first StopChargProcess call only; DinGun ignores the reasons
    // of later calls.
    int endingReason;    // the session's ending code
    // A lower bound in milliseconds, checked with 50 ms of slack; 0 for the rows that expect no
    // hold.
    int holdMs;          // at least this long between the last request and the ending
    long dutyNsAtEnding; // what the session left on the PWM before its forced stop
    // Counts the Ongoing answers alone, so the test expects one more for the closing Finished: 7
    // means 8 CableCheck answers, and 0 would mean a single Finished one.
    int ongoingCableChecks;  // -1: no CableCheck answered
    // In watts, as DIN's 16-bit field carries it. A value of 0 or more also states that exactly
    // one ChargeParameterDiscovery answer came and that it was Finished.
    int pmax;            // -1: no schedule reached; else the PMax of the only schedule entry
    // Read only when pmax is not -1; the rows without a schedule put 0 here. It is expected both
    // as the tuple's ID and as the PMaxSchedule's ID.
    int scheduleId;
};

// The rows are positional, so a field inserted in the middle of DinCase shifts every value behind
// it. The 7 Ongoing answers of the default set-up come from the controller's request count: it
// starts at 0, Authorization and ChargeParameterDiscovery bring it to 2, the CableChecks counted 3
// to 9 are Ongoing and the tenth is Finished.
const DinCase kCases[] = {
    {"WholeSession", StationSetup{}, testev::kEvOk, "SessionStopRes", dinresponseCodeType_OK,
     ERR_V2G_SESSION_TERMINATE, SeccSession::kTerminateDelayMs, kDutyNsSlac, 7, 25000, 1},
    // Authorization and ChargeParameterDiscovery bring the count to 7: 8 and 9 are Ongoing.
    {"CableCheckOngoingTwice", With({}, [](StationSetup& s) { s.requestsCountedBefore = 5; }), testev::kEvOk,
     "SessionStopRes", dinresponseCodeType_OK, ERR_V2G_SESSION_TERMINATE, SeccSession::kTerminateDelayMs,
     kDutyNsSlac, 2, 25000, 1},
    // 50 kW does not fit DIN's 16-bit PMax: clamped; the PMaxSchedule is named by the tuple's ID.
    {"Schedule50kW", With({}, [](StationSetup& s) { s.schedulePowerW = 50000; s.scheduleId = 7; }), testev::kEvOk,
     "SessionStopRes", dinresponseCodeType_OK, ERR_V2G_SESSION_TERMINATE, SeccSession::kTerminateDelayMs,
     kDutyNsSlac, 7, 32767, 7},
    {"ContractRefused", With({}, [](StationSetup& s) { s.payment = testev::EvPayment::kContract; }),
     testev::kEvErrFailedResponse, "ServicePaymentSelectionRes", dinresponseCodeType_FAILED_PaymentSelectionInvalid,
     ERR_V2G_PAYMENT_REJECTED, 0, kDutyNsSlac, -1, -1, 0},
    {"ContractRefusedThoughConfigured",
     With({}, [](StationSetup& s) { s.payment = testev::EvPayment::kContract; s.contractConfigured = true; }),
     testev::kEvErrFailedResponse, "ServicePaymentSelectionRes", dinresponseCodeType_FAILED_PaymentSelectionInvalid,
     ERR_V2G_PAYMENT_REJECTED, 0, kDutyNsSlac, -1, -1, 0},
    {"AcTypeRefused",
     With({}, [](StationSetup& s) { s.dinTransferType = dinEVRequestedEnergyTransferType_AC_three_phase_core; }),
     testev::kEvErrFailedResponse, "ChargeParameterDiscoveryRes", dinresponseCodeType_FAILED_WrongEnergyTransferType,
     ERR_V2G_TRANSFER_MODE_UNSUPPORTED, 0, kDutyNsSlac, -1, -1, 0},
    {"AcTypeRefusedThoughConfigured",
     With({}, [](StationSetup& s) {
         // The EV's side of the case: it asks for AC although the next line makes the station list
         // that very mode, so the refusal cannot come from a missing configuration entry.
         s.dinTransferType = dinEVRequestedEnergyTransferType_AC_three_phase_core;
         // WriteConfig puts this list in place of the template's TransferMode value. DC_extended
         // stays in it, so the station still has a DC mode to offer.
         s.transferModes = "DC_extended,AC_three_phase_core";
     }),
     testev::kEvErrFailedResponse, "ChargeParameterDiscoveryRes", dinresponseCodeType_FAILED_WrongEnergyTransferType,
     ERR_V2G_TRANSFER_MODE_UNSUPPORTED, 0, kDutyNsSlac, -1, -1, 0},
    // Answered OK, but out of order: the session ends 1.5 s later as a sequence error.
    {"SessionStopDuringCableCheck", With({}, [](StationSetup& s) { s.stopInsteadOf = "CableCheckReq"; }),
     testev::kEvErrFaultAnswered, "SessionStopRes", dinresponseCodeType_OK, ERR_V2G_SEQUENCE_ERROR,
     DinSeccState::kDisorderStopDelayMs, kDutyNsSlac, -1, 25000, 1},
    // The state itself sets 100 % duty before the session's forced stop, and holds 3 s.
    {"WeldingDetectionRefused", With({}, [](StationSetup& s) { s.refuseWelding = true; }),
     testev::kEvErrFailedResponse, "WeldingDetectionRes", dinresponseCodeType_FAILED, ERR_V2G_EVSE_REFUSED,
     DinSeccState::kWeldingRefusedDelayMs, kDutyNsFull, 7, 25000, 1},
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// DinCase; without it a failing case would be printed as raw bytes.
void PrintTo(const DinCase& c, std::ostream* os) { *os << c.name; }

// DinE2E already derives from testing::Test, so only the parameter interface is added. The suite
// hooks are inherited too: gtest runs them for this suite separately from the plain DinE2E tests,
// which gives each suite its own server, while TearDown frees the gun after each case.
class DinCases : public DinE2E, public ::testing::WithParamInterface<DinCase> {};

// Runs one row and checks it in two parts: first how the session ended, then the answers it
// collected. The -1 values of a row and its last response decide which answer blocks apply, so a
// session cut short is not held to answers it never reached.
TEST_P(DinCases, SessionEndsAsConfigured) {
    const DinCase& c = GetParam();
    // RunSession waits for the gun to become free before it copies the ending, so the reason, time
    // and duty below belong to the finished session and not to the moment the EV hung up.
    const SessionRun run = RunSession(c.setup);
    const testev::EvSessionResult& r = run.ev;
    // Fatal, because a session that ended elsewhere would only bury the cause under failures of
    // the later checks; the summary shows how far it came.
    ASSERT_EQ(r.rc, c.evRc) << r.error << "\n" << r.Summary();
    EXPECT_EQ(r.protocol, testev::EvProtocol::kDin70121);
    // Guards the back() calls below, which are undefined on an empty vector.
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().response, c.lastResponse) << r.Summary();
    EXPECT_EQ(r.messages.back().responseCode, c.lastCode) << r.Summary();
    EXPECT_EQ(run.endingReason, c.endingReason);
    // The slack is needed because HoldMs tends to come out short: it places the last request one
    // round trip before the EV returned, and any time the EV spent after the answer moves that
    // point later. A hold of 1500 ms thus passes from 1450 ms. There is no upper bound.
    EXPECT_GE(run.HoldMs(), c.holdMs - 50) << "ended " << run.endedAtMs << ", EV done " << run.evEndMs;
    // Sampled in DinGun before the simulated controller handles the stop: still the 5 % that
    // RunSession set, except where the refused WeldingDetection has already moved it to 100 %.
    EXPECT_EQ(run.dutyNsAtEnding, c.dutyNsAtEnding);
    // Whatever the forced stop did, the pilot ends at 100 %.
    EXPECT_EQ(kRoot.DutyNs(), kDutyNsFull);

    // Every answer after the handshake carries the session's ID.
    ASSERT_EQ(r.sessionId.size(), 8u);
    for (const auto& m : r.messages) {
        // The handshake uses a schema of its own, without the V2G header, so it can neither be
        // decoded as DIN nor carry a session ID.
        if (m.request == "supportedAppProtocolReq") continue;
        bool ok = false;
        const dinEXIDocument d = e2e::DecodeDin(m.responseExi, &ok);
        ASSERT_TRUE(ok) << m.request;
        const auto& id = d.V2G_Message.Header.SessionID;
        // The vector is built from bytesLen, so an ID of the wrong length fails as well as one
        // with wrong bytes.
        EXPECT_EQ(std::vector<uint8_t>(id.bytes, id.bytes + id.bytesLen), r.sessionId) << m.request;
    }

    // Contract is never offered in DIN, whatever the configuration says.
    const std::vector<dinEXIDocument> discovery = Answers(run, "ServiceDiscoveryReq");
    // Holds for every row: the earliest refusal among the cases comes at ServicePaymentSelection,
    // one step after discovery.
    ASSERT_EQ(discovery.size(), 1u);
    const auto& options = discovery[0].V2G_Message.Body.ServiceDiscoveryRes.PaymentOptions.PaymentOption;
    ASSERT_EQ(options.arrayLen, 1);
    EXPECT_EQ(options.array[0], dinpaymentOptionType_ExternalPayment);

    const std::vector<dinEXIDocument> cable = Answers(run, "CableCheckReq");
    // Covers the rows refused before CableCheck and the one where the EV sends SessionStopReq in
    // its place.
    if (c.ongoingCableChecks < 0) {
        EXPECT_TRUE(cable.empty());
    } else {
        ASSERT_EQ(cable.size(), static_cast<size_t>(c.ongoingCableChecks) + 1);
        for (size_t i = 0; i < cable.size(); ++i) {
            const auto& res = cable[i].V2G_Message.Body.CableCheckRes;
            // Only the final answer may be Finished, so an early Finished or a trailing Ongoing
            // fails at its index.
            const bool last = i + 1 == cable.size();
            EXPECT_EQ(res.ResponseCode, dinresponseCodeType_OK);
            EXPECT_EQ(res.EVSEProcessing, last ? dinEVSEProcessingType_Finished : dinEVSEProcessingType_Ongoing) << i;
            // The status code moves together with EVSEProcessing, while ResponseCode stays OK
            // throughout: an unfinished insulation test is not reported as an error.
            EXPECT_EQ(res.DC_EVSEStatus.EVSEStatusCode,
                      last ? dinDC_EVSEStatusCodeType_EVSE_Ready : dinDC_EVSEStatusCodeType_EVSE_IsolationMonitoringActive)
                << i;
            EXPECT_FALSE(res.DC_EVSEStatus.EVSEIsolationStatus_isUsed);
        }
    }

    // Fetched outside both blocks because each needs it. In the contract rows it is empty, and
    // neither block runs.
    const std::vector<dinEXIDocument> cpd = Answers(run, "ChargeParameterDiscoveryReq");
    if (c.pmax >= 0) {
        ASSERT_EQ(cpd.size(), 1u);
        const auto& res = cpd[0].V2G_Message.Body.ChargeParameterDiscoveryRes;
        EXPECT_EQ(res.EVSEProcessing, dinEVSEProcessingType_Finished);
        // SAScheduleList and SASchedules are alternatives of one choice in the schema, so exactly
        // one of the two flags may be set; the refused transfer types below expect the opposite
        // pair.
        ASSERT_TRUE(res.SAScheduleList_isUsed);
        EXPECT_FALSE(res.SASchedules_isUsed);
        ASSERT_EQ(res.SAScheduleList.SAScheduleTuple.arrayLen, 1);
        const auto& tuple = res.SAScheduleList.SAScheduleTuple.array[0];
        EXPECT_EQ(tuple.SAScheduleTupleID, c.scheduleId);
        EXPECT_EQ(tuple.PMaxSchedule.PMaxScheduleID, c.scheduleId);
        EXPECT_FALSE(tuple.SalesTariff_isUsed);
        ASSERT_EQ(tuple.PMaxSchedule.PMaxScheduleEntry.arrayLen, 1);
        const auto& entry = tuple.PMaxSchedule.PMaxScheduleEntry.array[0];
        // 25000 fits the signed 16-bit field as it is; 50000 exceeds its maximum and arrives as
        // 32767.
        EXPECT_EQ(entry.PMax, c.pmax);
        // The interval is a choice as well: an offset from now or an absolute time. The station
        // uses the offset, here from 0 for 86400 s, which is 24 hours and the duration DinGun
        // gives its own schedule.
        ASSERT_TRUE(entry.RelativeTimeInterval_isUsed);
        EXPECT_FALSE(entry.TimeInterval_isUsed);
        EXPECT_EQ(entry.RelativeTimeInterval.start, 0u);
        ASSERT_TRUE(entry.RelativeTimeInterval.duration_isUsed);
        EXPECT_EQ(entry.RelativeTimeInterval.duration, 86400u);
    }
    // Converted to std::string so that the text is compared and not two pointers. The rows that
    // get here have a pmax of -1, so the schedule block above was skipped for them.
    if (std::string(c.lastResponse) == "ChargeParameterDiscoveryRes") {
        // A refused transfer type still gets a DC charge parameter that encodes: all zeros.
        ASSERT_EQ(cpd.size(), 1u);
        const auto& res = cpd[0].V2G_Message.Body.ChargeParameterDiscoveryRes;
        EXPECT_FALSE(res.SAScheduleList_isUsed);
        EXPECT_TRUE(res.SASchedules_isUsed);
        EXPECT_FALSE(res.AC_EVSEChargeParameter_isUsed);
        // The DC element is expected although the EV asked for AC.
        ASSERT_TRUE(res.DC_EVSEChargeParameter_isUsed);
        const auto& dc = res.DC_EVSEChargeParameter;
        EXPECT_EQ(Value(dc.EVSEMaximumCurrentLimit), 0);
        EXPECT_EQ(Value(dc.EVSEMaximumVoltageLimit), 0);
        // The power limit is optional in DIN, unlike the other limits here, so its flag is checked
        // before the value is read.
        ASSERT_TRUE(dc.EVSEMaximumPowerLimit_isUsed);
        EXPECT_EQ(Value(dc.EVSEMaximumPowerLimit), 0);
        EXPECT_EQ(Value(dc.EVSEMinimumCurrentLimit), 0);
        EXPECT_EQ(Value(dc.EVSEMinimumVoltageLimit), 0);
        EXPECT_EQ(Value(dc.EVSEPeakCurrentRipple), 0);
    }
}

// Yields names such as Din/DinCases.SessionEndsAsConfigured/WholeSession, which a test filter can
// select.
INSTANTIATE_TEST_SUITE_P(Din, DinCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DinCase>& info) { return std::string(info.param.name); });

// ---- one whole session, answer by answer ----------------------------------------------------

TEST_F(DinE2E, WholeSessionAnswersFieldByField) {
    // Taken before the session starts, so that the station's DateTimeNow must fall between this
    // reading and one made after the session.
    const int64_t wallBefore = static_cast<int64_t>(std::time(nullptr));
    const SessionRun run = RunSession(StationSetup{});
    const testev::EvSessionResult& r = run.ev;
    ASSERT_EQ(r.rc, testev::kEvOk) << r.error << "\n" << r.Summary();
    // Repeated answers in a row appear once in this list: the same session has 8 CableCheck and 3
    // CurrentDemand answers. PowerDeliveryRes is there twice because CurrentDemand lies between
    // Start and Stop. The exact counts are checked below.
    const std::vector<std::string> expected = {
        "supportedAppProtocolRes", "SessionSetupRes", "ServiceDiscoveryRes", "ServicePaymentSelectionRes",
        "ContractAuthenticationRes", "ChargeParameterDiscoveryRes", "CableCheckRes", "PreChargeRes",
        "PowerDeliveryRes", "CurrentDemandRes", "PowerDeliveryRes", "WeldingDetectionRes", "SessionStopRes"};
    EXPECT_EQ(Names(run), expected) << r.Summary();

    auto setup = Answers(run, "SessionSetupReq");
    ASSERT_EQ(setup.size(), 1u);
    // A reference into the named vector, which must therefore outlive it; the same holds for the
    // other answers below.
    const auto& ss = setup[0].V2G_Message.Body.SessionSetupRes;
    EXPECT_EQ(ss.ResponseCode, dinresponseCodeType_OK_NewSessionEstablished);
    // The DIN default EVSEID, not the configured text.
    EXPECT_EQ(std::vector<uint8_t>(ss.EVSEID.bytes, ss.EVSEID.bytes + ss.EVSEID.bytesLen),
              (std::vector<uint8_t>{0x49, 0xA8, 0x99, 0xA3, 0x60}));
    ASSERT_TRUE(ss.DateTimeNow_isUsed);
    // Both sides are whole seconds, so one second of tolerance at each end absorbs truncation.
    EXPECT_GE(ss.DateTimeNow, wallBefore - 1);
    EXPECT_LE(ss.DateTimeNow, static_cast<int64_t>(std::time(nullptr)) + 1);

    auto discovery = Answers(run, "ServiceDiscoveryReq");
    ASSERT_EQ(discovery.size(), 1u);
    const auto& sd = discovery[0].V2G_Message.Body.ServiceDiscoveryRes;
    EXPECT_EQ(sd.ResponseCode, dinresponseCodeType_OK);
    EXPECT_EQ(sd.ChargeService.ServiceTag.ServiceID, 1);  // [Charging] ID=1, the first service
    EXPECT_EQ(sd.ChargeService.ServiceTag.ServiceCategory, dinserviceCategoryType_EVCharging);
    EXPECT_FALSE(sd.ChargeService.ServiceTag.ServiceName_isUsed);
    EXPECT_FALSE(sd.ChargeService.ServiceTag.ServiceScope_isUsed);
    EXPECT_FALSE(sd.ChargeService.FreeService);
    EXPECT_EQ(sd.ChargeService.EnergyTransferType, dinEVSESupportedEnergyTransferType_DC_core);  // the first mode
    ASSERT_TRUE(sd.ServiceList_isUsed);  // [Internet] ID=3
    // The charging service has its own element and is not repeated here, which leaves one entry.
    ASSERT_EQ(sd.ServiceList.Service.arrayLen, 1);
    EXPECT_EQ(sd.ServiceList.Service.array[0].ServiceTag.ServiceID, 3);
    EXPECT_EQ(sd.ServiceList.Service.array[0].ServiceTag.ServiceCategory, dinserviceCategoryType_Internet);

    auto payment = Answers(run, "ServicePaymentSelectionReq");
    ASSERT_EQ(payment.size(), 1u);
    EXPECT_EQ(payment[0].V2G_Message.Body.ServicePaymentSelectionRes.ResponseCode, dinresponseCodeType_OK);

    auto auth = Answers(run, "ContractAuthenticationReq");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].V2G_Message.Body.ContractAuthenticationRes.ResponseCode, dinresponseCodeType_OK);
    EXPECT_EQ(auth[0].V2G_Message.Body.ContractAuthenticationRes.EVSEProcessing, dinEVSEProcessingType_Finished);

    // The simulated EVSE offers what the EV asks (125 A, 450 V, 50 kW), up to its own ratings.
    auto cpd = Answers(run, "ChargeParameterDiscoveryReq");
    ASSERT_EQ(cpd.size(), 1u);
    const auto& cp = cpd[0].V2G_Message.Body.ChargeParameterDiscoveryRes;
    EXPECT_EQ(cp.ResponseCode, dinresponseCodeType_OK);
    EXPECT_FALSE(cp.AC_EVSEChargeParameter_isUsed);
    ASSERT_TRUE(cp.DC_EVSEChargeParameter_isUsed);
    const auto& dc = cp.DC_EVSEChargeParameter;
    EXPECT_EQ(dc.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_Ready);
    EXPECT_EQ(dc.DC_EVSEStatus.EVSENotification, dinEVSENotificationType_None);
    EXPECT_EQ(dc.EVSEMaximumCurrentLimit.Unit, dinunitSymbolType_A);
    // The limit offered is the smaller of wish and rating: the current is expected at the
    // controller's rating, the voltage and power below at the EV's own 450 V and 50 kW.
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMaximumCurrentLimit), DummyInterface::kMaxCurrentA);
    EXPECT_EQ(dc.EVSEMaximumVoltageLimit.Unit, dinunitSymbolType_V);
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMaximumVoltageLimit), 450.0);
    ASSERT_TRUE(dc.EVSEMaximumPowerLimit_isUsed);
    EXPECT_EQ(dc.EVSEMaximumPowerLimit.Unit, dinunitSymbolType_W);
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMaximumPowerLimit), 50000.0);
    // The minimum limits and the ripple are the controller's constants and do not depend on the
    // EV's request.
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMinimumCurrentLimit), DummyInterface::kMinCurrentA);
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMinimumVoltageLimit), DummyInterface::kMinVoltageV);
    EXPECT_DOUBLE_EQ(Value(dc.EVSEPeakCurrentRipple), DummyInterface::kPeakCurrentRippleA);

    auto pre = Answers(run, "PreChargeReq");
    ASSERT_EQ(pre.size(), 1u);  // the simulated output follows at once
    const auto& pc = pre[0].V2G_Message.Body.PreChargeRes;
    EXPECT_EQ(pc.ResponseCode, dinresponseCodeType_OK);
    EXPECT_EQ(pc.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_Ready);
    EXPECT_DOUBLE_EQ(Value(pc.EVSEPresentVoltage), 400.0);

    auto delivery = Answers(run, "PowerDeliveryReq");
    ASSERT_EQ(delivery.size(), 2u);  // Start, Stop
    for (const auto& d : delivery) {
        const auto& pd = d.V2G_Message.Body.PowerDeliveryRes;
        EXPECT_EQ(pd.ResponseCode, dinresponseCodeType_OK);
        // DIN lets this answer carry the DC, the AC or the general status, so the DC flag must be
        // the only one set.
        EXPECT_TRUE(pd.DC_EVSEStatus_isUsed);
        EXPECT_FALSE(pd.EVSEStatus_isUsed);
        EXPECT_FALSE(pd.AC_EVSEStatus_isUsed);
        EXPECT_EQ(pd.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_Ready);
    }

    auto demand = Answers(run, "CurrentDemandReq");
    // Matches the chargeLoops of 3 that RunSession gives the EV.
    ASSERT_EQ(demand.size(), 3u);
    for (const auto& d : demand) {
        const auto& cd = d.V2G_Message.Body.CurrentDemandRes;
        EXPECT_EQ(cd.ResponseCode, dinresponseCodeType_OK);
        EXPECT_DOUBLE_EQ(Value(cd.EVSEPresentVoltage), 400.0);
        EXPECT_DOUBLE_EQ(Value(cd.EVSEPresentCurrent), 50.0);
        // No limit is reached at 400 V and 50 A: the voltage is below 450 V, and the power is
        // 20000 W of the 50000 W allowed.
        EXPECT_FALSE(cd.EVSECurrentLimitAchieved);
        EXPECT_FALSE(cd.EVSEVoltageLimitAchieved);
        EXPECT_FALSE(cd.EVSEPowerLimitAchieved);
        // The limits are optional in this answer; they must repeat what ChargeParameterDiscovery
        // offered.
        ASSERT_TRUE(cd.EVSEMaximumCurrentLimit_isUsed);
        EXPECT_DOUBLE_EQ(Value(cd.EVSEMaximumCurrentLimit), DummyInterface::kMaxCurrentA);
        ASSERT_TRUE(cd.EVSEMaximumVoltageLimit_isUsed);
        EXPECT_DOUBLE_EQ(Value(cd.EVSEMaximumVoltageLimit), 450.0);
        ASSERT_TRUE(cd.EVSEMaximumPowerLimit_isUsed);
        EXPECT_DOUBLE_EQ(Value(cd.EVSEMaximumPowerLimit), 50000.0);
    }

    auto welding = Answers(run, "WeldingDetectionReq");
    ASSERT_EQ(welding.size(), 1u);
    const auto& wd = welding[0].V2G_Message.Body.WeldingDetectionRes;
    EXPECT_EQ(wd.ResponseCode, dinresponseCodeType_OK);
    EXPECT_EQ(wd.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_Ready);
    // The simulated output still reports 400 V after the PowerDelivery Stop, so this checks the
    // reported field and not a discharge.
    EXPECT_DOUBLE_EQ(Value(wd.EVSEPresentVoltage), 400.0);

    auto stop = Answers(run, "SessionStopReq");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].V2G_Message.Body.SessionStopRes.ResponseCode, dinresponseCodeType_OK);
}

}  // namespace
}  // namespace dine2e
