// The response builders of the energy-transfer states over a view of the adapter's values: which
// state follows, which status element an answer carries and from which moment, and which optional
// fields go out. No session, adapter or codec round trip: the builders are plain functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "state/ChargeStateCommon.h"
#include "state/ChargeView.h"
#include "state/StateCableCheck.h"
#include "state/StateChargeParameterDiscovery.h"
#include "state/StateChargingStatus.h"
#include "state/StateCurrentDemand.h"
#include "state/StateMeteringReceipt.h"
#include "state/StatePowerDelivery.h"
#include "state/StatePreCharge.h"
#include "state/StateSessionStop.h"
#include "state/StateWeldDetectionReq.h"

namespace {

// Makes a view that is finished and ready unless told otherwise. The status code is set both on
// the view and inside its status element, as the builders may use either. Delay 7 and StopCharging
// differ from the neutral values 0 and None, so a test can see whether an answer copied them or
// replaced them.
ChargeView View(bool ac, EVSEProcessingType processing = kEVSEProcessingType_Finished,
                DC_EVSEStatusCodeType code = kDC_EVSEStatusCodeType_EVSE_Ready) {
    ChargeView v;
    v.ac = ac;
    v.processing = processing;
    v.statusCode = code;
    v.status.EVSEStatusCode = code;
    v.status.EVSEIsolationStatus = kIsolationLevelType_Valid;
    v.status.NotificationMaxDelay = 7;
    v.status.EVSENotification = kEVSENotificationType_StopCharging;
    return v;
}

// Reads a physical value back into a plain number. EXPECT is used because a fatal assertion is not
// possible in a function that returns a value; a failed read is recorded and the test carries on.
double Num(const iso1PhysicalValueType& v) {
    double out = -1;
    EXPECT_TRUE(charge::ReadPhysical(v, &out));
    return out;
}

// The builders name no successor when the session should remain in its present state.
constexpr EM_SECC_STATE_T kStay = EM_SECC_STATE_UNKNOWN;
constexpr int kOk = kResponseCodeType_OK;
constexpr int kFailed = kResponseCodeType_FAILED;

}  // namespace

// Which state each builder names after its answer, for the vehicle kinds, the EVSE's processing
// and status code, and the adapter's code.
TEST(ChargeBuilders, NextStateFollowsVehicleKindProcessingAndCode) {
    using Build = std::function<EM_SECC_STATE_T(const ChargeView&, int)>;
    // The wrappers give builders with different parameters one signature, so a single table can
    // drive them. A builder that takes no adapter code ignores the second argument, and each
    // wrapper starts from a zeroed response.
    const Build cpd = [](const ChargeView& v, int) {
        iso1ChargeParameterDiscoveryResType res{};
        return BuildChargeParameterDiscoveryRes(v, res);
    };
    const Build cable = [](const ChargeView& v, int code) {
        iso1CableCheckResType res{};
        return BuildCableCheckRes(v, code, res);
    };
    const Build pre = [](const ChargeView& v, int code) {
        iso1PreChargeResType res{};
        // The same view serves as the state before and after the event; the difference between the
        // two has its own test further down.
        return BuildPreChargeRes(v, v, code, res);
    };
    const Build start = [](const ChargeView& v, int) {
        iso1PowerDeliveryResType res{};
        return BuildPowerDeliveryStartRes(v, res);
    };
    const Build receipt = [](const ChargeView& v, int) {
        iso1MeteringReceiptResType res{};
        return BuildMeteringReceiptRes(v, res);
    };
    const auto ongoing = kEVSEProcessingType_Ongoing;
    const auto finished = kEVSEProcessingType_Finished;
    // Counts as unfinished just like plain Ongoing, so a builder has to test for Finished rather
    // than for not Ongoing.
    const auto waiting = kEVSEProcessingType_Ongoing_WaitingForCustomerInteraction;
    const auto ready = kDC_EVSEStatusCodeType_EVSE_Ready;
    const auto notReady = kDC_EVSEStatusCodeType_EVSE_NotReady;
    struct Row {
        const char* what;
        // Refers to one of the wrappers above, which live as long as the table.
        const Build& build;
        bool ac;
        EVSEProcessingType processing;
        DC_EVSEStatusCodeType statusCode;
        int code;
        EM_SECC_STATE_T next;
    } rows[] = {
        {"CPD AC finished", cpd, true, finished, ready, kOk, EM_SECC_STATE_POWER_DELIVERY},
        {"CPD DC finished", cpd, false, finished, ready, kOk, EM_SECC_STATE_CABLE_CHECK},
        {"CPD DC ongoing", cpd, false, ongoing, ready, kOk, kStay},
        {"CPD AC waiting for the customer", cpd, true, waiting, ready, kOk, kStay},
        {"CableCheck finished", cable, false, finished, ready, kOk, EM_SECC_STATE_PRE_CHARGE},
        {"CableCheck ongoing", cable, false, ongoing, ready, kOk, kStay},
        {"CableCheck refused though finished", cable, false, finished, ready, kFailed, kStay},
        {"PreCharge ready", pre, false, finished, ready, kOk, EM_SECC_STATE_POWER_DELIVERY},
        {"PreCharge not ready", pre, false, finished, notReady, kOk, kStay},
        {"PreCharge refused though ready", pre, false, finished, ready, kFailed, kStay},
        {"PowerDelivery Start AC", start, true, finished, ready, kOk, EM_SECC_STATE_CHARGING_STATUS},
        {"PowerDelivery Start DC", start, false, finished, ready, kOk, EM_SECC_STATE_CURRENT_DEMAND},
        {"MeteringReceipt AC", receipt, true, finished, ready, kOk, EM_SECC_STATE_CHARGING_STATUS},
        {"MeteringReceipt DC", receipt, false, finished, ready, kOk, EM_SECC_STATE_CURRENT_DEMAND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The two "refused though" rows show the order of precedence: a failing adapter code keeps
        // the state even when processing is finished or the EVSE is ready.
        EXPECT_EQ(row.build(View(row.ac, row.processing, row.statusCode), row.code), row.next);
    }
}

// An answer carries the status element of the vehicle's kind only, filled from the view.
TEST(ChargeBuilders, StatusElementMatchesTheVehicleKind) {
    for (const bool ac : {true, false}) {
        SCOPED_TRACE(ac ? "AC" : "DC");
        ChargeView v = View(ac);
        // These DC limits are set for the AC pass too. If they leaked into the AC answer, its
        // maximum current would be 200 instead of the expected 32.
        v.maxCurrent = 200;
        v.maxPower = 50000;
        v.maxVoltage = 500;
        v.minCurrent = 1;
        v.minVoltage = 150;
        v.peakRipple = 2.5f;
        iso1ChargeParameterDiscoveryResType res{};
        BuildChargeParameterDiscoveryRes(v, res);
        EXPECT_EQ(res.AC_EVSEChargeParameter_isUsed, ac ? 1 : 0);
        EXPECT_EQ(res.DC_EVSEChargeParameter_isUsed, ac ? 0 : 1);
        // In the ISO 15118-2 schema this element is only the abstract head that the AC and DC
        // elements stand in for, so it must not be sent itself.
        EXPECT_EQ(res.EVSEChargeParameter_isUsed, 0);
        if (ac) {
            // The nominal AC values, never the controller's DC limits.
            EXPECT_EQ(res.AC_EVSEChargeParameter.AC_EVSEStatus.NotificationMaxDelay, 7);
            EXPECT_DOUBLE_EQ(Num(res.AC_EVSEChargeParameter.EVSENominalVoltage), 230);
            EXPECT_DOUBLE_EQ(Num(res.AC_EVSEChargeParameter.EVSEMaxCurrent), 32);
        } else {
            const iso1DC_EVSEChargeParameterType& dc = res.DC_EVSEChargeParameter;
            EXPECT_EQ(dc.DC_EVSEStatus.EVSEStatusCode, iso1DC_EVSEStatusCodeType_EVSE_Ready);
            EXPECT_EQ(dc.DC_EVSEStatus.EVSEIsolationStatus, iso1isolationLevelType_Valid);
            EXPECT_EQ(dc.DC_EVSEStatus.EVSEIsolationStatus_isUsed, 1);
            EXPECT_DOUBLE_EQ(Num(dc.EVSEMaximumCurrentLimit), 200);
            EXPECT_DOUBLE_EQ(Num(dc.EVSEMaximumPowerLimit), 50000);
            EXPECT_DOUBLE_EQ(Num(dc.EVSEMaximumVoltageLimit), 500);
            EXPECT_DOUBLE_EQ(Num(dc.EVSEMinimumCurrentLimit), 1);
            EXPECT_DOUBLE_EQ(Num(dc.EVSEMinimumVoltageLimit), 150);
            EXPECT_DOUBLE_EQ(Num(dc.EVSEPeakCurrentRipple), 2.5);
            // The view offers no value for these optional elements, so they stay absent.
            EXPECT_EQ(dc.EVSECurrentRegulationTolerance_isUsed, 0);
            EXPECT_EQ(dc.EVSEEnergyToBeDelivered_isUsed, 0);
        }

        iso1PowerDeliveryResType started{};
        // Set beforehand so that the builder has to clear it; on a zeroed response the check below
        // would pass without the builder doing anything.
        started.EVSEStatus_isUsed = 1;
        BuildPowerDeliveryStartRes(v, started);
        EXPECT_EQ(started.EVSEStatus_isUsed, 0);
        EXPECT_EQ(started.AC_EVSEStatus_isUsed, ac ? 1 : 0);
        EXPECT_EQ(started.DC_EVSEStatus_isUsed, ac ? 0 : 1);

        // Stopped: nothing pending whatever the adapter says, the DC output reported ready.
        iso1PowerDeliveryResType stopped{};
        // Takes only the vehicle kind, not the view, so the delay and notification of the adapter
        // cannot reach this answer.
        BuildPowerDeliveryStoppedRes(ac, stopped);
        EXPECT_EQ(stopped.AC_EVSEStatus_isUsed, ac ? 1 : 0);
        EXPECT_EQ(stopped.DC_EVSEStatus_isUsed, ac ? 0 : 1);
        if (ac) {
            // The view carries 7 and StopCharging, so 0 and None show that the builder supplies
            // its own values.
            EXPECT_EQ(stopped.AC_EVSEStatus.NotificationMaxDelay, 0);
            EXPECT_EQ(stopped.AC_EVSEStatus.EVSENotification, iso1EVSENotificationType_None);
        } else {
            EXPECT_EQ(stopped.DC_EVSEStatus.EVSEStatusCode, iso1DC_EVSEStatusCodeType_EVSE_Ready);
            // The answer to a stop leaves isolation out, whereas the charge parameters above do
            // send it.
            EXPECT_EQ(stopped.DC_EVSEStatus.EVSEIsolationStatus_isUsed, 0);
            EXPECT_EQ(stopped.DC_EVSEStatus.EVSENotification, iso1EVSENotificationType_None);
        }

        iso1MeteringReceiptResType receipt{};
        // Preset for the same reason as in the start answer: the builder must actively clear the
        // abstract element.
        receipt.EVSEStatus_isUsed = 1;
        BuildMeteringReceiptRes(v, receipt);
        EXPECT_EQ(receipt.EVSEStatus_isUsed, 0);
        EXPECT_EQ(receipt.AC_EVSEStatus_isUsed, ac ? 1 : 0);
        EXPECT_EQ(receipt.DC_EVSEStatus_isUsed, ac ? 0 : 1);
        if (!ac) {
            // The receipt answer takes only part of the DC status from the view: isolation is
            // passed on, but the delay goes out as 0 instead of the view's 7.
            EXPECT_EQ(receipt.DC_EVSEStatus.EVSEIsolationStatus, iso1isolationLevelType_Valid);
            EXPECT_EQ(receipt.DC_EVSEStatus.NotificationMaxDelay, 0);
        }
    }
}

// PreCharge shows the status in which the request arrived and the voltage the event left.
TEST(ChargeBuilders, PreChargeTakesStatusBeforeAndVoltageAfterTheEvent) {
    // The two views disagree in both status and voltage, so each expectation below shows which of
    // them was used.
    ChargeView before = View(false, kEVSEProcessingType_Finished, kDC_EVSEStatusCodeType_EVSE_NotReady);
    before.presentVoltage = 10;
    ChargeView after = View(false, kEVSEProcessingType_Finished, kDC_EVSEStatusCodeType_EVSE_Ready);
    after.presentVoltage = 398;
    iso1PreChargeResType res{};
    // The successor follows the later view: the EVSE became ready during the event, so the session
    // moves on although the answer still says NotReady.
    EXPECT_EQ(BuildPreChargeRes(before, after, kOk, res), EM_SECC_STATE_POWER_DELIVERY);
    EXPECT_EQ(res.DC_EVSEStatus.EVSEStatusCode, iso1DC_EVSEStatusCodeType_EVSE_NotReady);
    EXPECT_DOUBLE_EQ(Num(res.EVSEPresentVoltage), 398);
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_OK);

    // A code outside ISO's 0..25 goes out as FAILED.
    EXPECT_EQ(BuildPreChargeRes(before, after, 26, res), kStay);
    // The response is reused from the call above, so this also shows that an earlier OK is
    // overwritten. The later view is still ready, and yet the state stays.
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_FAILED);
}

// CurrentDemand: present values, flags, EVSEID and tuple; the meter's optional values only when
// they hold something; the receipt only when the view asks for it.
TEST(ChargeBuilders, CurrentDemandCarriesTheViewAndOnlyMeterValuesThatHoldSomething) {
    ChargeView v = View(false);
    v.presentCurrent = 120;
    v.presentVoltage = 400;
    v.maxCurrent = 200;
    v.maxVoltage = 500;
    v.maxPower = 60000;
    v.voltageAchieved = true;
    v.evseId = "DE*ABC*E1234";
    // The tuple ID must fit one byte and start at 1. The values 3 and 255 pass unchanged, while 0
    // and 256 fall back to 1; a plain cast would have turned 256 into 0.
    struct TupleRow {
        int tupleId;
        uint8_t sent;
    } tuples[] = {{0, 1}, {3, 3}, {255, 255}, {256, 1}};
    for (const TupleRow& t : tuples) {
        v.tupleId = t.tupleId;
        // A new zeroed response for each row, so nothing from the previous tuple can satisfy the
        // checks.
        iso1CurrentDemandResType res{};
        BuildCurrentDemandRes(v, kOk, res);
        EXPECT_EQ(res.SAScheduleTupleID, t.sent) << t.tupleId;
        EXPECT_DOUBLE_EQ(Num(res.EVSEPresentCurrent), 120);
        EXPECT_DOUBLE_EQ(Num(res.EVSEPresentVoltage), 400);
        EXPECT_DOUBLE_EQ(Num(res.EVSEMaximumPowerLimit), 60000);
        // Each flag is 0 or 1, so the sum reaches 3 only when all three limits are present.
        EXPECT_EQ(res.EVSEMaximumCurrentLimit_isUsed + res.EVSEMaximumVoltageLimit_isUsed +
                      res.EVSEMaximumPowerLimit_isUsed,
                  3);
        // Only the voltage flag is set in the view, so a mix-up between voltage and either of the
        // others would show here.
        EXPECT_EQ(res.EVSECurrentLimitAchieved, 0);
        EXPECT_EQ(res.EVSEVoltageLimitAchieved, 1);
        EXPECT_EQ(res.EVSEPowerLimitAchieved, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(res.EVSEID.characters), res.EVSEID.charactersLen),
                  "DE*ABC*E1234");
    }

    // Each value doubles as the expectation: zero means that the element is left out, anything
    // else that it is sent. A meter that really reads 0 is therefore reported without a reading.
    struct MeterRow {
        const char* what;
        uint64_t reading;
        int64_t time;
        int16_t status;
        uint8_t signatureByte;
        bool receipt;
    } meters[] = {
        {"empty record", 0, 0, 0, 0, false},
        {"reading only", 12345, 0, 0, 0, false},
        {"everything, receipt asked", 99, 1700000000, 3, 0x5A, true},
    };
    for (const MeterRow& m : meters) {
        SCOPED_TRACE(m.what);
        // Zeroing the record makes every optional value count as empty until the row fills it.
        MeterInfo_T meter{};
        std::strcpy(meter.meterID, "METER-1");
        meter.meterReading = m.reading;
        meter.TMeter = m.time;
        meter.meterStatus = m.status;
        // The last of the 64 signature bytes is the only one set, so a search for content that
        // stops early would take the signature for empty.
        meter.sigMeterReading[63] = m.signatureByte;
        v.receiptRequired = m.receipt;
        iso1CurrentDemandResType res{};
        FillCurrentDemandMeter(v, meter, res);
        EXPECT_EQ(res.MeterInfo_isUsed, 1);
        // The receipt element is present in every row; only its value follows the view.
        EXPECT_EQ(res.ReceiptRequired_isUsed, 1);
        EXPECT_EQ(res.ReceiptRequired, m.receipt ? 1 : 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(res.MeterInfo.MeterID.characters),
                              res.MeterInfo.MeterID.charactersLen),
                  "METER-1");
        EXPECT_EQ(res.MeterInfo.MeterReading_isUsed, m.reading != 0);
        EXPECT_EQ(res.MeterInfo.TMeter_isUsed, m.time != 0);
        EXPECT_EQ(res.MeterInfo.MeterStatus_isUsed, m.status != 0);
        EXPECT_EQ(res.MeterInfo.SigMeterReading_isUsed, m.signatureByte != 0);
        if (m.signatureByte != 0) {
            // The signature goes out at its full length, leading zeros included, although just one
            // byte holds something.
            EXPECT_EQ(res.MeterInfo.SigMeterReading.bytesLen, 64);
            EXPECT_EQ(res.MeterInfo.SigMeterReading.bytes[63], m.signatureByte);
        }
    }
}

// ChargingStatus and WeldingDetection on the adapter's values; SessionStop's result table.
TEST(ChargeBuilders, LoopAndEndAnswers) {
    ChargeView ac = View(true);
    ac.rcd = true;
    ac.receiptRequired = true;
    ac.tupleId = 2;
    ac.evseId = "DE*XYZ";
    iso1ChargingStatusResType cs{};
    // Preset so that the check further down proves the builder removes the meter element.
    cs.MeterInfo_isUsed = 1;
    BuildChargingStatusRes(ac, kResponseCodeType_FAILED_ContactorError, cs);
    // The adapter's specific code is passed on unchanged, and the rest of the answer is filled in
    // as for a good one.
    EXPECT_EQ(cs.ResponseCode, iso1responseCodeType_FAILED_ContactorError);
    EXPECT_EQ(cs.ReceiptRequired_isUsed, 1);
    EXPECT_EQ(cs.AC_EVSEStatus.RCD, 1);
    EXPECT_EQ(cs.AC_EVSEStatus.NotificationMaxDelay, 7);
    EXPECT_EQ(cs.SAScheduleTupleID, 2);
    EXPECT_EQ(cs.MeterInfo_isUsed, 0);
    // The optional current limit is not sent in this answer.
    EXPECT_EQ(cs.EVSEMaxCurrent_isUsed, 0);
    // The length counts the six characters of "DE*XYZ" without a terminator.
    EXPECT_EQ(cs.EVSEID.charactersLen, 6);

    ChargeView dc = View(false);
    dc.presentVoltage = 12;
    iso1WeldingDetectionResType weld{};
    BuildWeldingDetectionRes(dc, kOk, weld);
    EXPECT_EQ(weld.ResponseCode, iso1responseCodeType_OK);
    EXPECT_DOUBLE_EQ(Num(weld.EVSEPresentVoltage), 12);
    EXPECT_EQ(weld.DC_EVSEStatus.EVSEStatusCode, iso1DC_EVSEStatusCodeType_EVSE_Ready);

    // Covers all four combinations of adapter code and request. Only an accepted pause ends as a
    // pause; any failure ends the session, whatever the vehicle asked for.
    struct StopRow {
        int code;
        iso1chargingSessionType request;
        int result;
    } stops[] = {
        {kOk, iso1chargingSessionType_Pause, ERR_V2G_SESSION_PAUSE},
        {kOk, iso1chargingSessionType_Terminate, ERR_V2G_SESSION_TERMINATE},
        {kFailed, iso1chargingSessionType_Pause, ERR_V2G_SESSION_TERMINATE},
        {kFailed, iso1chargingSessionType_Terminate, ERR_V2G_SESSION_TERMINATE},
    };
    for (const StopRow& s : stops) {
        EXPECT_EQ(SessionStopResult(s.code, s.request), s.result) << s.code << " " << s.request;
    }
}

// The schedule list goes out only when the adapter has schedules; entries follow each other.
TEST(ChargeBuilders, SchedulesGoOutOnlyWhenTheAdapterHasThem) {
    SaScheduleList list;
    // Allocated with new and handed to the list, after which the test neither uses nor deletes the
    // pointer.
    auto* schedule = new SaSchedule(4);
    // Each entry holds a power in watts and a duration in seconds, not a start time.
    const PMaxScheduleEntry_T entries[] = {{11000, 3600}, {7000, 1800}};
    // The order of the calls matters, because an entry's start follows from the durations of those
    // before it.
    for (const auto& e : entries) schedule->AddEntry(&e);
    ASSERT_TRUE(list.AddSchedule(schedule));
    for (const bool with : {false, true}) {
        ChargeView v = View(false);
        // A null pointer is how a view says that the adapter has no schedules.
        v.schedules = with ? &list : nullptr;
        iso1ChargeParameterDiscoveryResType res{};
        // Preset so that the builder must clear it in both passes; the concrete SAScheduleList is
        // sent in its place when there are schedules.
        res.SASchedules_isUsed = 1;
        BuildChargeParameterDiscoveryRes(v, res);
        EXPECT_EQ(res.SASchedules_isUsed, 0);
        EXPECT_EQ(res.SAScheduleList_isUsed, with ? 1 : 0);
        if (!with) continue;
        const auto& tuple = res.SAScheduleList.SAScheduleTuple.array[0];
        EXPECT_EQ(tuple.SAScheduleTupleID, 4);
        // Fatal on a wrong count, because the next line reads the second entry.
        ASSERT_EQ(tuple.PMaxSchedule.PMaxScheduleEntry.arrayLen, 2);
        // The second entry starts where the first one ends: 0 + 3600 = 3600 seconds.
        EXPECT_EQ(tuple.PMaxSchedule.PMaxScheduleEntry.array[1].RelativeTimeInterval.start, 3600u);
    }
}
