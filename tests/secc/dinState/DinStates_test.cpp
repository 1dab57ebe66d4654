// Response building of the DIN states, field by field: the fixed EVSEID, external payment only,
// DC only, schedules only when Finished (clamped to DIN's 16-bit PMax), the CableCheck and
// PreCharge loops, the charging loop's optional maxima and a refused WeldingDetection.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "../../common/pilot_files.h"
#include "din_fixture.h"
#include "EVSE/driver.h"
#include "dinState/DinStateCableCheck.h"
#include "dinState/DinStateChargeParameterDiscovery.h"
#include "dinState/DinStateCurrentDemand.h"
#include "dinState/DinStatePaymentServiceSelection.h"
#include "dinState/DinStatePowerDelivery.h"
#include "dinState/DinStatePreCharge.h"
#include "dinState/DinStateServiceDiscovery.h"
#include "dinState/DinStateSessionSetup.h"
#include "dinState/DinStateWeldDetectionReq.h"

namespace dintest {
namespace {

// The station root of this test program: a fresh folder holding the PWM files of gun 0. It must
// be in force before the first path is resolved (the root is read once per process).
std::string MakeRoot() {
    // mkdtemp writes the unique suffix into this array, so it cannot be a string literal. The path
    // is copied to a string before the array is gone.
    char templ[] = "/tmp/din_states_XXXXXX";
    const char* dir = mkdtemp(templ);
    if (dir == nullptr) return "";
    const std::string root = dir;
    station_test_paths::KeepPilotFilesInMemory(root);
    std::system(("mkdir -p " + root + "/sys/class/pwm/pwmchip0/pwm0").c_str());
    // With 1 as the last argument a STATION_ROOT already set in the environment is replaced.
    setenv("STATION_ROOT", root.c_str(), 1);
    return root;
}
// Initialised before main, and so before the first test body. An empty string means the folder
// could not be created.
const std::string kRoot = MakeRoot();

// Returns a reference into the given document, which must outlive it. The parameter does not bind
// to a temporary, which is why the tests first keep the decoded answer in a local variable.
dinBodyType& Body(dinEXIDocument& d) { return d.V2G_Message.Body; }

TEST_F(DinFixture, SessionSetupAlwaysStartsANewSessionWithTheFixedEvseId) {
    // adapterCode is what the fake EVSE answers to the session setup, result is what Respond
    // returns, dinCode is what the vehicle reads, and next is the state named afterwards.
    struct Row {
        int adapterCode;
        int result;
        int dinCode;
        EM_SECC_STATE_T next;
    };
    const Row rows[] = {
        {kResponseCodeType_OK_NewSessionEstablished, 0, dinresponseCodeType_OK_NewSessionEstablished, EM_SECC_STATE_SERVICE_DISCOVERY},
        // A DIN session never joins a paused one.
        {kResponseCodeType_OK_OldSessionJoined, ERR_V2G_FAILED, dinresponseCodeType_FAILED, EM_SECC_STATE_UNKNOWN},
    };
    for (const Row& row : rows) {
        m_evse.session = row.adapterCode;
        // A new state object for each row, so the next state named by the first row cannot be
        // mistaken for that of the second.
        auto state = Make<DinStateSessionSetup>(EM_SECC_STATE_SESSION_SETUP);
        dinEXIDocument req = Request([](dinBodyType& b) {
            b.SessionSetupReq_isUsed = 1;
            b.SessionSetupReq.EVCCID.bytesLen = 6;
            // The last of the six bytes is marked, so the check on m_evccID[5] below shows that
            // the identity reaches the session at full length and unshifted.
            b.SessionSetupReq.EVCCID.bytes[5] = 0x42;
        });
        EXPECT_EQ(row.result, Respond(state.get(), req));
        EXPECT_EQ(row.next, state->NextState());
        dinEXIDocument a = LastAnswer();
        const dinSessionSetupResType& r = Body(a).SessionSetupRes;
        EXPECT_EQ(row.dinCode, r.ResponseCode);
        ASSERT_EQ(5, r.EVSEID.bytesLen);
        // Checked for both rows: the refused answer carries the same five EVSEID bytes as the
        // accepted one. The length is asserted first, and the compare leaves out the literal's
        // terminator.
        EXPECT_EQ(0, std::memcmp(r.EVSEID.bytes, "\x49\xA8\x99\xA3\x60", 5));
        EXPECT_TRUE(r.DateTimeNow_isUsed);
        EXPECT_EQ(0x42, m_session->m_evccID[5]);
    }
    // A vehicle without an identity is refused in an answer that carries the mandatory parts.
    m_client->sent.clear();
    auto state = Make<DinStateSessionSetup>(EM_SECC_STATE_SESSION_SETUP);
    EXPECT_EQ(ERR_V2G_EMPTY_EVCCID, Respond(state.get(), Request([](dinBodyType& b) { b.SessionSetupReq_isUsed = 1; })));
    dinEXIDocument a = LastAnswer();
    ASSERT_TRUE(Body(a).SessionSetupRes_isUsed);
    EXPECT_EQ(dinresponseCodeType_FAILED, Body(a).SessionSetupRes.ResponseCode);
    EXPECT_EQ(5, Body(a).SessionSetupRes.EVSEID.bytesLen);
    EXPECT_EQ(EM_SECC_STATE_UNKNOWN, state->NextState());
}

TEST_F(DinFixture, ServiceDiscoveryWithoutExternalPaymentIsAnsweredFailed) {
    m_config->m_bEIM_Support = false;
    // Contract payment is switched on so that one payment method is configured. The refusal shows
    // that it does not count as a substitute for external payment.
    m_config->m_bContract_Support = true;  // never offered in DIN
    auto state = Make<DinStateServiceDiscovery>(EM_SECC_STATE_SERVICE_DISCOVERY);
    EXPECT_EQ(ERR_V2G_PAYMENT_REJECTED,
              Respond(state.get(), Request([](dinBodyType& b) { b.ServiceDiscoveryReq_isUsed = 1; })));
    dinEXIDocument a = LastAnswer();
    const dinServiceDiscoveryResType& r = Body(a).ServiceDiscoveryRes;
    EXPECT_EQ(dinresponseCodeType_FAILED, r.ResponseCode);
    // The failed answer still lists one payment option, because the message requires the list to
    // be filled in whatever the response code is.
    ASSERT_EQ(1, r.PaymentOptions.PaymentOption.arrayLen);
    EXPECT_EQ(dinpaymentOptionType_ExternalPayment, r.PaymentOptions.PaymentOption.array[0]);
    EXPECT_EQ(EM_SECC_STATE_UNKNOWN, state->NextState());
}

TEST_F(DinFixture, ServiceDiscoveryOffersExternalPaymentOnly) {
    // Contract is enabled next to external payment, so the single option found below proves that
    // it was left out and not merely unconfigured.
    m_config->m_bContract_Support = true;
    auto state = Make<DinStateServiceDiscovery>(EM_SECC_STATE_SERVICE_DISCOVERY);
    EXPECT_EQ(0, Respond(state.get(), Request([](dinBodyType& b) { b.ServiceDiscoveryReq_isUsed = 1; })));
    dinEXIDocument a = LastAnswer();
    const dinServiceDiscoveryResType& r = Body(a).ServiceDiscoveryRes;
    EXPECT_EQ(dinresponseCodeType_OK, r.ResponseCode);
    ASSERT_EQ(1, r.PaymentOptions.PaymentOption.arrayLen);
    EXPECT_EQ(dinpaymentOptionType_ExternalPayment, r.PaymentOptions.PaymentOption.array[0]);
    // The same ID that the payment selection test sends back as its valid service, where 9 stands
    // for an unknown one.
    EXPECT_EQ(1, r.ChargeService.ServiceTag.ServiceID);
    EXPECT_EQ(dinEVSESupportedEnergyTransferType_DC_extended, r.ChargeService.EnergyTransferType);
    EXPECT_FALSE(r.ServiceList_isUsed);
    EXPECT_EQ(EM_SECC_STATE_SERVICE_DETAIL, state->NextState());
}

TEST_F(DinFixture, PaymentSelectionAcceptsExternalPaymentOnly) {
    struct Row {
        const char* name;
        dinpaymentOptionType option;
        bool eim;
        uint16_t service;
        int result;
        int dinCode;
    };
    // Each refused row differs from the first in one field, so its error can be put down to that
    // field. The two payment refusals share one code, and the unknown service has another.
    const Row rows[] = {
        {"external", dinpaymentOptionType_ExternalPayment, true, 1, 0, dinresponseCodeType_OK},
        {"contract", dinpaymentOptionType_Contract, true, 1, ERR_V2G_PAYMENT_REJECTED, dinresponseCodeType_FAILED_PaymentSelectionInvalid},
        {"no EIM configured", dinpaymentOptionType_ExternalPayment, false, 1, ERR_V2G_PAYMENT_REJECTED, dinresponseCodeType_FAILED_PaymentSelectionInvalid},
        {"unknown service", dinpaymentOptionType_ExternalPayment, true, 9, ERR_V2G_SERVICE_ID_INVALID, dinresponseCodeType_FAILED_ServiceSelectionInvalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_config->m_bEIM_Support = row.eim;
        // Contract support is on in every row, so the contract row is refused by the DIN state
        // itself and not because of the configuration.
        m_config->m_bContract_Support = true;
        auto state = Make<DinStatePaymentServiceSelection>(EM_SECC_STATE_PAYMENT_SERVICE_SELECTION);
        EXPECT_EQ(row.result, Respond(state.get(), Request([&](dinBodyType& b) {
                      b.ServicePaymentSelectionReq_isUsed = 1;
                      b.ServicePaymentSelectionReq.SelectedPaymentOption = row.option;
                      b.ServicePaymentSelectionReq.SelectedServiceList.SelectedService.arrayLen = 1;
                      b.ServicePaymentSelectionReq.SelectedServiceList.SelectedService.array[0].ServiceID = row.service;
                  })));
        dinEXIDocument a = LastAnswer();
        EXPECT_EQ(row.dinCode, Body(a).ServicePaymentSelectionRes.ResponseCode);
        // An accepted selection leads to authorization. A refused one names no next state, which
        // UNKNOWN stands for.
        EXPECT_EQ(row.result == 0 ? EM_SECC_STATE_AUTHORIZATION : EM_SECC_STATE_UNKNOWN, state->NextState());
    }
}


class DinChargeParameter : public DinFixture {
protected:
    // Builds a request whose DC limits and status are valid whatever transfer type is passed, so a
    // refusal of an AC type cannot be blamed on the other values.
    dinEXIDocument Req(dinEVRequestedEnergyTransferType type) {
        return Request([&](dinBodyType& b) {
            b.ChargeParameterDiscoveryReq_isUsed = 1;
            b.ChargeParameterDiscoveryReq.EVRequestedEnergyTransferType = type;
            b.ChargeParameterDiscoveryReq.DC_EVChargeParameter_isUsed = 1;
            dinDC_EVChargeParameterType& p = b.ChargeParameterDiscoveryReq.DC_EVChargeParameter;
            p.DC_EVStatus.EVReady = 1;
            p.DC_EVStatus.EVRESSSOC = 40;
            // The fields are multiplier, unit, value and the flag for the unit: 125 times 10 to
            // the power 0 is 125 A.
            p.EVMaximumCurrentLimit = {0, dinunitSymbolType_A, 125, 1};
            p.EVMaximumVoltageLimit = {0, dinunitSymbolType_V, 450, 1};
        });
    }
    // The entries are pairs of power and duration that follow each other without gaps. With 3600 s
    // and then 1800 s, the second entry starts at 3600 in the answer.
    void AddSchedule(uint8_t id, std::vector<PMaxScheduleEntry_T> entries) {
        auto* s = new SaSchedule(id);
        for (const auto& e : entries) s->AddEntry(&e);
        m_evse.m_SaScheduleList.AddSchedule(s);
    }
};

TEST_F(DinChargeParameter, AnAcTransferTypeIsRefusedWithTheZeroDcParameter) {
    // The station is also configured for AC here, so the type is refused because DIN offers DC
    // only and not because the mode is missing from the list.
    m_config->m_EnergyTransferModeArray[1] = kEnergyTransferModeType_AC_three_phase_core;
    m_config->m_nTransferModeCount = 2;
    auto state = Make<DinStateChargeParameterDiscovery>(EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY);
    EXPECT_EQ(ERR_V2G_TRANSFER_MODE_UNSUPPORTED,
              Respond(state.get(), Req(dinEVRequestedEnergyTransferType_AC_three_phase_core)));
    dinEXIDocument a = LastAnswer();
    const dinChargeParameterDiscoveryResType& r = Body(a).ChargeParameterDiscoveryRes;
    EXPECT_EQ(dinresponseCodeType_FAILED_WrongEnergyTransferType, r.ResponseCode);
    // The DC parameter is present although the request failed, with each of the six limits at
    // zero. The schedule list is left out.
    ASSERT_TRUE(r.DC_EVSEChargeParameter_isUsed);
    EXPECT_FALSE(r.SAScheduleList_isUsed);
    const dinDC_EVSEChargeParameterType& dc = r.DC_EVSEChargeParameter;
    for (const dinPhysicalValueType* v : {&dc.EVSEMaximumCurrentLimit, &dc.EVSEMaximumVoltageLimit,
                                          &dc.EVSEMaximumPowerLimit, &dc.EVSEMinimumCurrentLimit,
                                          &dc.EVSEMinimumVoltageLimit, &dc.EVSEPeakCurrentRipple}) {
        EXPECT_EQ(0, v->Value);
    }
    // A zero value still needs its proper unit, so the fields are filled in one by one and not
    // just cleared.
    EXPECT_EQ(dinunitSymbolType_W, dc.EVSEMaximumPowerLimit.Unit);
    EXPECT_EQ(EM_SECC_STATE_UNKNOWN, state->NextState());
}

TEST_F(DinChargeParameter, SchedulesGoOutOnlyWithTheFinishedAnswerAndAreClampedToPMax) {
    AddSchedule(1, {{50000.0f, 3600}, {7000.0f, 1800}});
    m_evse.m_fMaximumCurrentLimit = 125;
    m_evse.m_fMaximumPowerLimit = 50000;
    m_evse.m_fMaximumVoltageLimit = 500;
    auto state = Make<DinStateChargeParameterDiscovery>(EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY);

    // The first round keeps the vehicle polling. The answer is OK but holds the empty SASchedules
    // element in place of the list, and the state names no successor.
    m_evse.m_emProcess = kEVSEProcessingType_Ongoing;
    EXPECT_EQ(0, Respond(state.get(), Req(dinEVRequestedEnergyTransferType_DC_extended)));
    dinEXIDocument a = LastAnswer();
    EXPECT_EQ(dinEVSEProcessingType_Ongoing, Body(a).ChargeParameterDiscoveryRes.EVSEProcessing);
    EXPECT_FALSE(Body(a).ChargeParameterDiscoveryRes.SAScheduleList_isUsed);
    EXPECT_TRUE(Body(a).ChargeParameterDiscoveryRes.SASchedules_isUsed);
    EXPECT_EQ(EM_SECC_STATE_UNKNOWN, state->NextState());

    m_evse.m_emProcess = kEVSEProcessingType_Finished;
    // The same state object answers the second request, as it would in a session where the vehicle
    // repeats the message until the processing is Finished.
    EXPECT_EQ(0, Respond(state.get(), Req(dinEVRequestedEnergyTransferType_DC_extended)));
    // The variable is reused, so the reference r is bound after this assignment and reads the
    // second answer.
    a = LastAnswer();
    const dinChargeParameterDiscoveryResType& r = Body(a).ChargeParameterDiscoveryRes;
    EXPECT_EQ(dinresponseCodeType_OK, r.ResponseCode);
    EXPECT_EQ(dinEVSEProcessingType_Finished, r.EVSEProcessing);
    ASSERT_TRUE(r.SAScheduleList_isUsed);
    ASSERT_EQ(1, r.SAScheduleList.SAScheduleTuple.arrayLen);
    const dinSAScheduleTupleType& t = r.SAScheduleList.SAScheduleTuple.array[0];
    EXPECT_EQ(1, t.SAScheduleTupleID);
    // The PMax schedule takes over the ID of its tuple.
    EXPECT_EQ(1, t.PMaxSchedule.PMaxScheduleID);
    ASSERT_EQ(2, t.PMaxSchedule.PMaxScheduleEntry.arrayLen);
    const dinPMaxScheduleEntryType& e0 = t.PMaxSchedule.PMaxScheduleEntry.array[0];
    const dinPMaxScheduleEntryType& e1 = t.PMaxSchedule.PMaxScheduleEntry.array[1];
    EXPECT_EQ(32767, e0.PMax);  // 50000 W does not fit: clamped, not wrapped
    EXPECT_EQ(0u, e0.RelativeTimeInterval.start);
    // Only the last entry carries a duration. The first ends where the second starts, at 3600 s,
    // and the second ends after its own 1800 s, at 5400 s.
    EXPECT_FALSE(e0.RelativeTimeInterval.duration_isUsed);
    EXPECT_EQ(7000, e1.PMax);
    EXPECT_EQ(3600u, e1.RelativeTimeInterval.start);
    ASSERT_TRUE(e1.RelativeTimeInterval.duration_isUsed);
    EXPECT_EQ(1800u, e1.RelativeTimeInterval.duration);
    // The EVSE's 50000 W limit is carried with a larger multiplier, not wrapped either.
    const dinPhysicalValueType& p = r.DC_EVSEChargeParameter.EVSEMaximumPowerLimit;
    // A value such as 5000 with multiplier 1 gives 50000 and fits 16 bits. DinValue applies the
    // multiplier, so the test does not depend on which pair was chosen.
    EXPECT_DOUBLE_EQ(50000.0, DinValue(p).GetFloatValue());
    EXPECT_EQ(EM_SECC_STATE_CABLE_CHECK, state->NextState());
    // Besides building the answer, the state stores the vehicle's limits and state of charge from
    // the request in the session.
    EXPECT_DOUBLE_EQ(125.0, m_session->m_fEVMaximumCurrentLimit);
    EXPECT_EQ(40, m_session->m_nEvStatusSoc);
}

TEST_F(DinFixture, CableCheckStaysWhileOngoingAndNamesPreChargeWhenFinished) {
    auto state = Make<DinStateCableCheck>(EM_SECC_STATE_CABLE_CHECK);
    m_evse.m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_IsolationMonitoringActive;
    // One state object answers all three requests, so the test also shows that two Ongoing rounds
    // leave it able to finish.
    for (EVSEProcessingType p : {kEVSEProcessingType_Ongoing, kEVSEProcessingType_Ongoing, kEVSEProcessingType_Finished}) {
        m_evse.m_emProcess = p;
        EXPECT_EQ(0, Respond(state.get(), Request([](dinBodyType& b) { b.CableCheckReq_isUsed = 1; })));
        dinEXIDocument a = LastAnswer();
        const dinCableCheckResType& r = Body(a).CableCheckRes;
        EXPECT_EQ(p == kEVSEProcessingType_Finished ? dinEVSEProcessingType_Finished : dinEVSEProcessingType_Ongoing,
                  r.EVSEProcessing);
        // The status code comes from the adapter and is passed on in each round, also in the
        // Finished one. The optional isolation status is left out throughout.
        EXPECT_EQ(dinDC_EVSEStatusCodeType_EVSE_IsolationMonitoringActive, r.DC_EVSEStatus.EVSEStatusCode);
        EXPECT_FALSE(r.DC_EVSEStatus.EVSEIsolationStatus_isUsed);
        // UNKNOWN means that the state stays and waits for the next CableCheckReq. PRE_CHARGE is
        // named only along with Finished.
        EXPECT_EQ(p == kEVSEProcessingType_Finished ? EM_SECC_STATE_PRE_CHARGE : EM_SECC_STATE_UNKNOWN,
                  state->NextState());
    }
}

TEST_F(DinFixture, RefusedPreChargeIsNotAnswered) {
    auto state = Make<DinStatePreCharge>(EM_SECC_STATE_PRE_CHARGE);
    // The controller itself refuses here, which ends in an error with nothing sent. A PreChargeReq
    // with wrong values is different: it is answered, as the table in the last test shows.
    m_evse.preCharge = kResponseCodeType_FAILED;
    EXPECT_EQ(ERR_V2G_EVSE_REFUSED, Respond(state.get(), Request([](dinBodyType& b) { b.PreChargeReq_isUsed = 1; })));
    EXPECT_TRUE(m_client->sent.empty());
}

TEST_F(DinFixture, PowerDeliveryStartAndStop) {
    struct Row {
        int ready;
        EM_SECC_STATE_T next;
        int progress;
    };
    // The ready flag decides both results: 1 starts charging and leads to the current demand loop,
    // 0 stops it and leads to welding detection.
    for (const Row& row : {Row{1, EM_SECC_STATE_CURRENT_DEMAND, kChargeProgressType_Start},
                           Row{0, EM_SECC_STATE_WELDING_DETECTION, kChargeProgressType_Stop}}) {
        auto state = Make<DinStatePowerDelivery>(EM_SECC_STATE_POWER_DELIVERY);
        EXPECT_EQ(0, Respond(state.get(), Request([&](dinBodyType& b) {
                      b.PowerDeliveryReq_isUsed = 1;
                      b.PowerDeliveryReq.ReadyToChargeState = row.ready;
                  })));
        dinEXIDocument a = LastAnswer();
        EXPECT_TRUE(Body(a).PowerDeliveryRes.DC_EVSEStatus_isUsed);
        EXPECT_EQ(row.next, state->NextState());
        // The fake EVSE records the progress it was given, which shows that the request reached
        // the controller and not just the answer.
        EXPECT_EQ(row.progress, m_evse.progress);
    }
    // A profile for a tuple that was never offered.
    auto state = Make<DinStatePowerDelivery>(EM_SECC_STATE_POWER_DELIVERY);
    // The vehicle wants to start but refers to tuple 3. The refusal has its own DIN code, so the
    // vehicle can tell a bad tariff choice from a general failure.
    EXPECT_EQ(ERR_V2G_TARIFF_INVALID, Respond(state.get(), Request([](dinBodyType& b) {
                  b.PowerDeliveryReq_isUsed = 1;
                  b.PowerDeliveryReq.ReadyToChargeState = 1;
                  b.PowerDeliveryReq.ChargingProfile_isUsed = 1;
                  b.PowerDeliveryReq.ChargingProfile.SAScheduleTupleID = 3;
                  b.PowerDeliveryReq.ChargingProfile.ProfileEntry.arrayLen = 1;
              })));
    dinEXIDocument a = LastAnswer();
    EXPECT_EQ(dinresponseCodeType_FAILED_TariffSelectionInvalid, Body(a).PowerDeliveryRes.ResponseCode);
}

TEST_F(DinFixture, CurrentDemandSendsOnlyTheMaximaTheAdapterHas) {
    // Zero stands for a limit the adapter does not have. The optional field is then omitted,
    // because a maximum of 0 A would tell the vehicle to draw nothing.
    m_evse.m_fMaximumCurrentLimit = 0;
    m_evse.m_fMaximumVoltageLimit = 500;
    m_evse.m_fMaximumPowerLimit = 30000;
    m_evse.m_fPresentVoltage = 398.5f;
    m_evse.m_fPresentCurrent = 49;
    // Only the power flag is set, so the two checks on the achieved flags below would notice if
    // they were swapped or derived from one another.
    m_evse.m_bMaximumPowerAchieved = true;
    auto state = Make<DinStateCurrentDemand>(EM_SECC_STATE_CURRENT_DEMAND);
    EXPECT_EQ(0, Respond(state.get(), Request([](dinBodyType& b) {
                  b.CurrentDemandReq_isUsed = 1;
                  b.CurrentDemandReq.EVTargetVoltage = {0, dinunitSymbolType_V, 400, 1};
                  b.CurrentDemandReq.EVTargetCurrent = {0, dinunitSymbolType_A, 50, 1};
              })));
    dinEXIDocument a = LastAnswer();
    const dinCurrentDemandResType& r = Body(a).CurrentDemandRes;
    EXPECT_FALSE(r.EVSEMaximumCurrentLimit_isUsed);
    ASSERT_TRUE(r.EVSEMaximumVoltageLimit_isUsed);
    EXPECT_DOUBLE_EQ(500.0, DinValue(r.EVSEMaximumVoltageLimit).GetFloatValue());
    ASSERT_TRUE(r.EVSEMaximumPowerLimit_isUsed);
    EXPECT_DOUBLE_EQ(30000.0, DinValue(r.EVSEMaximumPowerLimit).GetFloatValue());
    // The value travels as an integer with a decimal multiplier, for example 3985 with multiplier
    // -1, so the comparison allows a small rounding difference.
    EXPECT_NEAR(398.5, DinValue(r.EVSEPresentVoltage).GetFloatValue(), 0.01);
    EXPECT_DOUBLE_EQ(49.0, DinValue(r.EVSEPresentCurrent).GetFloatValue());
    EXPECT_TRUE(r.EVSEPowerLimitAchieved);
    EXPECT_FALSE(r.EVSECurrentLimitAchieved);
    // The targets of the request are kept in the session as plain volts and amperes, with the
    // multiplier already applied.
    EXPECT_DOUBLE_EQ(400.0, m_session->m_fEVTargetVoltage);
    EXPECT_DOUBLE_EQ(50.0, m_session->m_fEVTargetCurrent);
}

TEST_F(DinFixture, RefusedWeldingDetectionStopsThePwmAndHoldsThreeSeconds) {
    ASSERT_FALSE(kRoot.empty());
    m_evse.welding = kResponseCodeType_FAILED;
    auto state = Make<DinStateWeldDetectionReq>(EM_SECC_STATE_WELDING_DETECTION);
    // The clock runs around a single Respond call, so the three seconds are spent inside it and
    // the caller is blocked for that time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ERR_V2G_EVSE_REFUSED,
              Respond(state.get(), Request([](dinBodyType& b) { b.WeldingDetectionReq_isUsed = 1; })));
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(held.count(), 3000);
    std::ifstream duty(kRoot + "/sys/class/pwm/pwmchip0/pwm0/duty_cycle");
    // Stays at -1 if the file was never written, so a missing file fails the comparison below.
    long ns = -1;
    duty >> ns;
    // The file holds the high time in nanoseconds, and 100 percent makes the line constant with no
    // pulses. The controller's own duty value must agree with it.
    EXPECT_EQ(static_cast<long>(kCpPwmNsPerPercent) * 100, ns);
    EXPECT_EQ(100, m_evse.CpPwmDuty());
    dinEXIDocument a = LastAnswer();
    // Unlike a refused PreCharge, a refused welding detection is answered.
    EXPECT_EQ(dinresponseCodeType_FAILED, Body(a).WeldingDetectionRes.ResponseCode);
}

// Request values that are not what they say (negative, a multiplier or unit code outside the
// tables, the wrong unit) are refused with FAILED_WrongChargeParameter in an answer that encodes;
// none reaches the session's targets or the controller.
TEST_F(DinFixture, ValuesThatAreNotWhatTheySayAreRefusedWrongChargeParameter) {
    using Edit = std::function<void(dinBodyType&)>;
    // Valid values shared by the base requests. The lambdas capture them by copy.
    const dinPhysicalValueType volts{0, dinunitSymbolType_V, 400, 1};
    const dinPhysicalValueType amps{0, dinunitSymbolType_A, 50, 1};
    const Edit currentDemand = [=](dinBodyType& b) {
        b.CurrentDemandReq_isUsed = 1;
        b.CurrentDemandReq.EVTargetVoltage = volts;
        b.CurrentDemandReq.EVTargetCurrent = amps;
    };
    // Pre-charge asks for full voltage at a small current, here 400 V and 2 A. Both values are
    // valid, so a row's fault is the only thing wrong.
    const Edit preCharge = [=](dinBodyType& b) {
        b.PreChargeReq_isUsed = 1;
        b.PreChargeReq.EVTargetVoltage = volts;
        b.PreChargeReq.EVTargetCurrent = {0, dinunitSymbolType_A, 2, 1};
    };
    const Edit chargeParameter = [](dinBodyType& b) {
        b.ChargeParameterDiscoveryReq_isUsed = 1;
        b.ChargeParameterDiscoveryReq.EVRequestedEnergyTransferType = dinEVRequestedEnergyTransferType_DC_extended;
        b.ChargeParameterDiscoveryReq.DC_EVChargeParameter_isUsed = 1;
        dinDC_EVChargeParameterType& p = b.ChargeParameterDiscoveryReq.DC_EVChargeParameter;
        p.DC_EVStatus.EVReady = 1;
        p.EVMaximumCurrentLimit = {0, dinunitSymbolType_A, 125, 1};
        p.EVMaximumVoltageLimit = {0, dinunitSymbolType_V, 450, 1};
    };
    // base fills in a complete valid request and fault then spoils one value in it. The state
    // selects the class under test in the switch below.
    struct Row {
        const char* name;
        EM_SECC_STATE_T state;
        Edit base;
        Edit fault;
    };
    const Row rows[] = {
        {"CurrentDemand target current -5 A", EM_SECC_STATE_CURRENT_DEMAND, currentDemand,
         [](dinBodyType& b) { b.CurrentDemandReq.EVTargetCurrent.Value = -5; }},
        {"CurrentDemand target voltage in W", EM_SECC_STATE_CURRENT_DEMAND, currentDemand,
         [](dinBodyType& b) { b.CurrentDemandReq.EVTargetVoltage.Unit = dinunitSymbolType_W; }},
        {"CurrentDemand unit VA", EM_SECC_STATE_CURRENT_DEMAND, currentDemand,
         [](dinBodyType& b) { b.CurrentDemandReq.EVTargetVoltage.Unit = dinunitSymbolType_VA; }},
        {"CurrentDemand remaining time to full SoC in W", EM_SECC_STATE_CURRENT_DEMAND, currentDemand,
         [](dinBodyType& b) {
             // The time is optional and is looked at only when its flag is set, so the fault has
             // to set the flag together with the bad value.
             b.CurrentDemandReq.RemainingTimeToFullSoC_isUsed = 1;
             b.CurrentDemandReq.RemainingTimeToFullSoC = {0, dinunitSymbolType_W, 600, 1};
         }},
        {"CurrentDemand remaining time to bulk SoC negative", EM_SECC_STATE_CURRENT_DEMAND, currentDemand,
         [](dinBodyType& b) {
             b.CurrentDemandReq.RemainingTimeToBulkSoC_isUsed = 1;
             // The unit is right here and only the sign is wrong, while the row above has a good
             // value in the wrong unit. The two checks are covered separately.
             b.CurrentDemandReq.RemainingTimeToBulkSoC = {0, dinunitSymbolType_s, -1, 1};
         }},
        {"CurrentDemand maximum power negative", EM_SECC_STATE_CURRENT_DEMAND, currentDemand,
         [](dinBodyType& b) {
             b.CurrentDemandReq.EVMaximumPowerLimit_isUsed = 1;
             b.CurrentDemandReq.EVMaximumPowerLimit = {0, dinunitSymbolType_W, -100, 1};
         }},
        {"PreCharge target voltage -400 V", EM_SECC_STATE_PRE_CHARGE, preCharge,
         [](dinBodyType& b) { b.PreChargeReq.EVTargetVoltage.Value = -400; }},
        {"PreCharge target current in V", EM_SECC_STATE_PRE_CHARGE, preCharge,
         [](dinBodyType& b) { b.PreChargeReq.EVTargetCurrent.Unit = dinunitSymbolType_V; }},
        {"ChargeParameter maximum current -1 A", EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, chargeParameter,
         [](dinBodyType& b) { b.ChargeParameterDiscoveryReq.DC_EVChargeParameter.EVMaximumCurrentLimit.Value = -1; }},
        {"ChargeParameter energy request in s", EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, chargeParameter,
         [](dinBodyType& b) {
             auto& p = b.ChargeParameterDiscoveryReq.DC_EVChargeParameter;
             p.EVEnergyRequest_isUsed = 1;
             // The energy request is optional too. Twenty would be a fine amount, but seconds are
             // not a unit of energy.
             p.EVEnergyRequest = {0, dinunitSymbolType_s, 20, 1};
         }},
        {"PowerDelivery profile power negative", EM_SECC_STATE_POWER_DELIVERY,
         [](dinBodyType& b) {
             // This base is written in place because a single row uses it. It announces one
             // profile entry, whose power the fault then sets to -5.
             b.PowerDeliveryReq_isUsed = 1;
             b.PowerDeliveryReq.ReadyToChargeState = 1;
             b.PowerDeliveryReq.ChargingProfile_isUsed = 1;
             b.PowerDeliveryReq.ChargingProfile.SAScheduleTupleID = 1;
             b.PowerDeliveryReq.ChargingProfile.ProfileEntry.arrayLen = 1;
         },
         [](dinBodyType& b) { b.PowerDeliveryReq.ChargingProfile.ProfileEntry.array[0].ChargingProfileEntryMaxPower = -5; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The client, session and fake EVSE are shared by all rows. Without this reset an answer
        // or a value left by one row could hide a failure in the next.
        m_client->sent.clear();
        m_session->m_fEVTargetVoltage = 0;
        m_session->m_fEVTargetCurrent = 0;
        m_session->m_fEVMaximumCurrentLimit = 0;
        // A marker that neither a start nor a stop leaves behind, so it shows whether the
        // controller was called.
        m_evse.progress = -1;
        std::unique_ptr<DinSeccState> state;
        switch (row.state) {
            case EM_SECC_STATE_CURRENT_DEMAND: state = Make<DinStateCurrentDemand>(row.state); break;
            case EM_SECC_STATE_PRE_CHARGE: state = Make<DinStatePreCharge>(row.state); break;
            case EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY: state = Make<DinStateChargeParameterDiscovery>(row.state); break;
            // PowerDelivery is the one state in the table without a case of its own. A row for
            // another state needs a new case, or it would run against the wrong class.
            default: state = Make<DinStatePowerDelivery>(row.state); break;
        }
        const dinEXIDocument req = Request([&](dinBodyType& b) {
            // The base must come first: it assigns whole values and would overwrite the fault.
            row.base(b);
            row.fault(b);
        });
        EXPECT_EQ(ERR_V2G_EXCHANGE_PARAM, Respond(state.get(), req));
        // Exactly one answer is required before it is decoded, so a silent refusal stops the test
        // here.
        ASSERT_EQ(1u, m_client->sent.size()) << "the refusal is answered";
        dinEXIDocument a = LastAnswer();
        // Each state answers with its own body, and the flags below pick the one that is present.
        // If none is, -1 remains and the comparison fails.
        int code = -1;
        if (Body(a).CurrentDemandRes_isUsed) code = Body(a).CurrentDemandRes.ResponseCode;
        if (Body(a).PreChargeRes_isUsed) code = Body(a).PreChargeRes.ResponseCode;
        if (Body(a).ChargeParameterDiscoveryRes_isUsed) code = Body(a).ChargeParameterDiscoveryRes.ResponseCode;
        if (Body(a).PowerDeliveryRes_isUsed) code = Body(a).PowerDeliveryRes.ResponseCode;
        EXPECT_EQ(dinresponseCodeType_FAILED_WrongChargeParameter, code);
        // A refusal is all or nothing. In the row with -5 A the 400 V target is valid, yet it must
        // not be stored either, so the state has to check every value before it writes the first.
        EXPECT_EQ(0.0, m_session->m_fEVTargetVoltage);
        EXPECT_EQ(0.0, m_session->m_fEVTargetCurrent);
        // The same holds for the charge parameters: with the energy request in seconds, the valid
        // 125 A limit must not reach the session.
        EXPECT_EQ(0.0, m_session->m_fEVMaximumCurrentLimit);
        EXPECT_EQ(-1, m_evse.progress) << "the controller was asked";
        EXPECT_EQ(EM_SECC_STATE_UNKNOWN, state->NextState());
    }
}

}  // namespace
}  // namespace dintest
