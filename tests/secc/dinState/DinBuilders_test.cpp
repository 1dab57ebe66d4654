// The response builders of the DIN states: the set-up answers over the configuration and the
// adapter's code, the energy-transfer answers over a view of the adapter's values (the next state,
// the DC status, and the optional elements: schedules, EVSE maxima).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "config/config.h"

#include "dinState/DinStateAuthorization.h"
#include "dinState/DinStateCableCheck.h"
#include "dinState/DinStateChargeParameterDiscovery.h"
#include "dinState/DinStateCurrentDemand.h"
#include "dinState/DinStateMeteringReceipt.h"
#include "dinState/DinStatePowerDelivery.h"
#include "dinState/DinStatePreCharge.h"
#include "dinState/DinStatePaymentServiceSelection.h"
#include "dinState/DinStateServiceDiscovery.h"
#include "dinState/DinStateServiceServiceDetail.h"
#include "dinState/DinStateSessionSetup.h"
#include "dinState/DinStateWeldDetectionReq.h"

namespace {

// The code goes in twice, as statusCode and inside the nested status, so a builder sees the same
// answer whichever of the two it reads. Fields that are not set here keep ChargeView's own
// defaults; a test that needs a limit or a present value sets it on the returned copy.
ChargeView View(EVSEProcessingType processing, DC_EVSEStatusCodeType code = kDC_EVSEStatusCodeType_EVSE_Ready) {
    ChargeView v;
    v.processing = processing;
    v.statusCode = code;
    v.status.EVSEStatusCode = code;
    // Two tests look at this from opposite sides: ChargeParameterDiscovery must leave the
    // isolation status out although the view has one, and WeldingDetection must carry the warning
    // through.
    v.status.EVSEIsolationStatus = kIsolationLevelType_Warning;
    // A value other than zero, so that a status copied from the view can be told from a cleared
    // one.
    v.status.NotificationMaxDelay = 5;
    return v;
}

// Compares the number a physical value stands for, not its raw fields, so the tests do not depend
// on the multiplier a builder picks: 125 × 10^0 and 1250 × 10^-1 both read as 125.
double Num(const dinPhysicalValueType& v) { return DinValue(v).GetFloatValue(); }

// The builders report "no state change" as EM_SECC_STATE_UNKNOWN. Tests with an output parameter
// also preset it to this value, so there a refusal passes whether the builder writes it or leaves
// it alone.
constexpr EM_SECC_STATE_T kStay = EM_SECC_STATE_UNKNOWN;
constexpr auto kOk = dinresponseCodeType_OK;
constexpr auto kFailed = dinresponseCodeType_FAILED;
constexpr auto kFinished = kEVSEProcessingType_Finished;
constexpr auto kOngoing = kEVSEProcessingType_Ongoing;
constexpr auto kWaiting = kEVSEProcessingType_Ongoing_WaitingForCustomerInteraction;

}  // namespace

// One lambda per builder reduces its arguments to the ones that decide the next state. The
// builders run while the table is being initialised, so all the results exist before the first
// comparison.
TEST(DinBuilders, NextStateFollowsProcessingStatusAndCode) {
    struct Row {
        const char* what;
        EM_SECC_STATE_T got;
        EM_SECC_STATE_T want;
    };
    const auto auth = [](EVSEProcessingType p, dinresponseCodeType c) {
        dinContractAuthenticationResType r{};
        const EM_SECC_STATE_T next = BuildDinContractAuthenticationRes(p, c, r);
        // DIN has no "waiting for the customer": it is Ongoing there.
        EXPECT_EQ(r.EVSEProcessing, p == kFinished ? dinEVSEProcessingType_Finished : dinEVSEProcessingType_Ongoing);
        return next;
    };
    // This builder takes no response code: only the view's processing value differs between its
    // two rows.
    const auto cpd = [](EVSEProcessingType p) {
        dinChargeParameterDiscoveryResType r{};
        return BuildDinChargeParameterDiscoveryRes(View(p), r);
    };
    const auto cable = [](EVSEProcessingType p, dinresponseCodeType c) {
        dinCableCheckResType r{};
        return BuildDinCableCheckRes(View(p), c, r);
    };
    // The same view serves as the moment before and the moment after the event, so only the status
    // code and the response code can decide here. MomentsAndRefusalCompletion tells the two
    // moments apart.
    const auto pre = [](DC_EVSEStatusCodeType s, dinresponseCodeType c) {
        dinPreChargeResType r{};
        const ChargeView v = View(kFinished, s);
        return BuildDinPreChargeRes(v, v, c, r);
    };
    const auto pd = [](bool start) {
        dinPowerDeliveryResType r{};
        return BuildDinPowerDeliveryRes(View(kFinished), start, r);
    };
    dinMeteringReceiptResType receipt{};
    const Row rows[] = {
        {"Authorization finished", auth(kFinished, kOk), EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY},
        {"Authorization ongoing", auth(kOngoing, kOk), kStay},
        {"Authorization waiting", auth(kWaiting, kOk), kStay},
        {"Authorization refused", auth(kFinished, kFailed), kStay},
        {"CPD finished", cpd(kFinished), EM_SECC_STATE_CABLE_CHECK},
        {"CPD ongoing", cpd(kOngoing), kStay},
        {"CableCheck finished", cable(kFinished, kOk), EM_SECC_STATE_PRE_CHARGE},
        {"CableCheck ongoing", cable(kOngoing, kOk), kStay},
        {"CableCheck refused", cable(kFinished, kFailed), kStay},
        {"PreCharge ready", pre(kDC_EVSEStatusCodeType_EVSE_Ready, kOk), EM_SECC_STATE_POWER_DELIVERY},
        {"PreCharge not ready", pre(kDC_EVSEStatusCodeType_EVSE_NotReady, kOk), kStay},
        {"PreCharge refused", pre(kDC_EVSEStatusCodeType_EVSE_Ready, kFailed), kStay},
        {"PowerDelivery start", pd(true), EM_SECC_STATE_CURRENT_DEMAND},
        {"PowerDelivery stop", pd(false), EM_SECC_STATE_WELDING_DETECTION},
        {"MeteringReceipt", BuildDinMeteringReceiptRes(receipt), EM_SECC_STATE_CHARGING_STATUS},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the text names
    // the row, since the states print as bare numbers.
    for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

// The schedules go out only with a Finished answer and only when the adapter has some; otherwise
// the empty SASchedules element. A refusal carries all-zero limits with the status.
TEST(DinBuilders, ChargeParameterSchedulesAndRefusal) {
    SaScheduleList list;
    auto* schedule = new SaSchedule(2);
    // Each entry is a power and a duration. 50000 is above 32767, the largest signed 16-bit value,
    // and would turn into -15536 if it were simply cut to 16 bits; 7000 fits.
    const PMaxScheduleEntry_T entries[] = {{50000, 600}, {7000, 1800}};
    for (const auto& e : entries) schedule->AddEntry(&e);
    // The loop below reads the first tuple out of this list, so there is no point in going on
    // without it.
    ASSERT_TRUE(list.AddSchedule(schedule));
    struct Row {
        EVSEProcessingType processing;
        bool schedules;
        // The list is expected in just one combination, Finished with schedules present. Each of
        // the other two rows takes away one of the conditions.
        bool listSent;
    } rows[] = {{kFinished, true, true}, {kOngoing, true, false}, {kFinished, false, false}};
    for (const Row& row : rows) {
        ChargeView v = View(row.processing);
        v.maxCurrent = 125;
        v.maxPower = 30000;
        // A null pointer is how the view says that the adapter has no schedules.
        v.schedules = row.schedules ? &list : nullptr;
        dinChargeParameterDiscoveryResType r{};
        BuildDinChargeParameterDiscoveryRes(v, r);
        // The two schedule elements are alternatives: exactly one of the flags is set in each row,
        // whatever the processing value.
        EXPECT_EQ(r.SAScheduleList_isUsed, row.listSent ? 1 : 0);
        EXPECT_EQ(r.SASchedules_isUsed, row.listSent ? 0 : 1);
        EXPECT_EQ(r.DC_EVSEChargeParameter_isUsed, 1);
        EXPECT_EQ(r.AC_EVSEChargeParameter_isUsed, 0);
        EXPECT_EQ(r.DC_EVSEChargeParameter.EVSEMaximumPowerLimit_isUsed, 1);
        EXPECT_DOUBLE_EQ(Num(r.DC_EVSEChargeParameter.EVSEMaximumCurrentLimit), 125);
        // The view holds a Warning, so a clear flag shows that the builder drops the isolation
        // status on purpose here and does not merely find none.
        EXPECT_EQ(r.DC_EVSEChargeParameter.DC_EVSEStatus.EVSEIsolationStatus_isUsed, 0);
        if (row.listSent) {
            const auto& t = r.SAScheduleList.SAScheduleTuple.array[0];
            EXPECT_EQ(t.PMaxSchedule.PMaxScheduleEntry.array[0].PMax, 32767);  // clamped, not wrapped
            // The view gives durations, the answer gives start times: the first entry lasts 600,
            // so the second starts at 600.
            EXPECT_EQ(t.PMaxSchedule.PMaxScheduleEntry.array[1].RelativeTimeInterval.start, 600u);
        }
    }

    ChargeView v = View(kFinished);
    // Set so that the zero limit expected below cannot have come from the view.
    v.maxCurrent = 125;
    dinChargeParameterDiscoveryResType refused{};
    // The caller chooses the reason before the builder runs, and the builder must keep it instead
    // of writing a general FAILED over it.
    refused.ResponseCode = dinresponseCodeType_FAILED_WrongChargeParameter;
    // Both flags are set beforehand to imitate a half-filled answer. The builder has to clear
    // them, or elements without content would be sent.
    refused.EVSEChargeParameter_isUsed = 1;
    refused.SAScheduleList_isUsed = 1;
    BuildDinChargeParameterError(v, refused);
    EXPECT_EQ(refused.ResponseCode, dinresponseCodeType_FAILED_WrongChargeParameter);
    EXPECT_EQ(refused.EVSEChargeParameter_isUsed, 0);
    EXPECT_EQ(refused.SAScheduleList_isUsed, 0);
    EXPECT_EQ(refused.SASchedules_isUsed, 1);
    EXPECT_DOUBLE_EQ(Num(refused.DC_EVSEChargeParameter.EVSEMaximumCurrentLimit), 0);
    // Only the limits are zeroed; the status is still the view's.
    EXPECT_EQ(refused.DC_EVSEChargeParameter.DC_EVSEStatus.NotificationMaxDelay, 5);
}

// CurrentDemand sends each EVSE maximum only when the adapter has one.
TEST(DinBuilders, CurrentDemandMaximaOnlyWhenAboveZero) {
    // The rows cover none, current alone, voltage with power, and all three, so a flag tied to the
    // wrong maximum shows up.
    struct Row {
        float current, voltage, power;
    } rows[] = {{0, 0, 0}, {200, 0, 0}, {0, 500, 60000}, {200, 500, 60000}};
    for (const Row& row : rows) {
        ChargeView v = View(kFinished);
        v.maxCurrent = row.current;
        v.maxVoltage = row.voltage;
        v.maxPower = row.power;
        v.presentCurrent = 80;
        v.presentVoltage = 410;
        // Only the power flag is raised. The current flag checked at the end must stay 0, which
        // shows that the two are not mixed up.
        v.powerAchieved = true;
        dinCurrentDemandResType r{};
        BuildDinCurrentDemandRes(v, kOk, r);
        EXPECT_EQ(r.EVSEMaximumCurrentLimit_isUsed, row.current > 0);
        EXPECT_EQ(r.EVSEMaximumVoltageLimit_isUsed, row.voltage > 0);
        EXPECT_EQ(r.EVSEMaximumPowerLimit_isUsed, row.power > 0);
        if (row.power > 0) {
            // 60000 does not fit the signed 16-bit number of a DIN physical value, so it can only
            // come back exact through a multiplier, for instance 6000 × 10^1.
            EXPECT_DOUBLE_EQ(Num(r.EVSEMaximumPowerLimit), row.power);
        }
        EXPECT_DOUBLE_EQ(Num(r.EVSEPresentCurrent), 80);
        EXPECT_DOUBLE_EQ(Num(r.EVSEPresentVoltage), 410);
        EXPECT_EQ(r.EVSEPowerLimitAchieved, 1);
        EXPECT_EQ(r.EVSECurrentLimitAchieved, 0);
    }
}

// PreCharge's status is the one before the event, its voltage the one after; a refused
// PowerDelivery completes its answer with the DC status only.
TEST(DinBuilders, MomentsAndRefusalCompletion) {
    // The two views differ in status, and only the later one is given a voltage, so a builder that
    // took a field from the wrong moment would be noticed.
    ChargeView before = View(kFinished, kDC_EVSEStatusCodeType_EVSE_NotReady);
    ChargeView after = View(kFinished, kDC_EVSEStatusCodeType_EVSE_Ready);
    after.presentVoltage = 395;
    dinPreChargeResType pre{};
    // The next state follows the later view: its status is Ready, so PowerDelivery comes next,
    // although the status sent with the same answer is still NotReady.
    EXPECT_EQ(BuildDinPreChargeRes(before, after, kOk, pre), EM_SECC_STATE_POWER_DELIVERY);
    EXPECT_EQ(pre.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_NotReady);
    EXPECT_DOUBLE_EQ(Num(pre.EVSEPresentVoltage), 395);

    dinPowerDeliveryResType pd{};
    // Set beforehand: the error builder must take this element out again and leave the DC status
    // as the one in use.
    pd.EVSEStatus_isUsed = 1;
    BuildDinPowerDeliveryError(after, pd);
    EXPECT_EQ(pd.EVSEStatus_isUsed, 0);
    EXPECT_EQ(pd.DC_EVSEStatus_isUsed, 1);
    EXPECT_EQ(pd.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_Ready);

    dinWeldingDetectionResType weld{};
    // A refusal does not empty this answer. The code is passed on as given, and the voltage and
    // the status are filled in as for an accepted request.
    BuildDinWeldingDetectionRes(after, kFailed, weld);
    EXPECT_EQ(weld.ResponseCode, kFailed);
    EXPECT_DOUBLE_EQ(Num(weld.EVSEPresentVoltage), 395);
    EXPECT_EQ(weld.DC_EVSEStatus.EVSEIsolationStatus, dinisolationLevelType_Warning);
}

// SessionSetup: the fixed EVSEID and the time in every answer; only a new session goes on.
TEST(DinBuilders, SessionSetupOnlyStartsNewSessions) {
    // Of the adapter's codes only OK_NewSessionEstablished is accepted. A joined old session and a
    // plain OK are positive answers too, but both go out as FAILED and leave the state as it is.
    struct Row {
        int code;
        int result;
        dinresponseCodeType sent;
        EM_SECC_STATE_T next;
    } rows[] = {
        {kResponseCodeType_OK_NewSessionEstablished, 0, dinresponseCodeType_OK_NewSessionEstablished,
         EM_SECC_STATE_SERVICE_DISCOVERY},
        {kResponseCodeType_OK_OldSessionJoined, ERR_V2G_FAILED, dinresponseCodeType_FAILED, kStay},
        {kResponseCodeType_OK, ERR_V2G_FAILED, dinresponseCodeType_FAILED, kStay},
        {kResponseCodeType_FAILED, ERR_V2G_FAILED, dinresponseCodeType_FAILED, kStay},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        dinSessionSetupResType r{};
        EM_SECC_STATE_T next = kStay;
        // The time is an argument, so the answer can be compared with an exact value.
        EXPECT_EQ(BuildDinSessionSetupRes(row.code, 1700000000, r, &next), row.result);
        EXPECT_EQ(r.ResponseCode, row.sent);
        EXPECT_EQ(next, row.next);
        // The length is settled first, so that the five bytes compared next are known to belong to
        // the ID.
        ASSERT_EQ(r.EVSEID.bytesLen, 5);
        EXPECT_EQ(0, std::memcmp(r.EVSEID.bytes, DinSeccState::kDefaultEvseId, 5));
        EXPECT_EQ(r.DateTimeNow_isUsed, 1);
        EXPECT_EQ(r.DateTimeNow, 1700000000);
    }
}

// ServiceDiscovery: ExternalPayment only (never Contract), refused without EIM; the further
// services pass the request's category filter; ServiceDetail only for a configured service.
TEST(DinBuilders, ServiceDiscoveryAndDetailFollowTheConfiguration) {
    auto cfg = std::make_unique<SeccConfigs>("");
    // Service 1 is the charging service and is answered in ChargeService, not in the list of
    // further services. That is why two configured services give a list of only one, service 62.
    cfg->m_serviceList[0].m_serviceID = 1;
    cfg->m_serviceList[0].m_categoryType = kServiceCategoryType_EVCharging;
    cfg->m_serviceList[1].m_serviceID = 62;
    cfg->m_serviceList[1].m_categoryType = kServiceCategoryType_Internet;
    cfg->m_nServiceCount = 2;
    cfg->m_EnergyTransferModeArray[0] = kEnergyTransferModeType_DC_extended;
    cfg->m_nTransferModeCount = 1;
    struct Row {
        const char* what;
        bool eim;
        int code;
        bool filterCharging;  // the request asks for the EVCharging category only
        int result;
        dinresponseCodeType sent;
        int services;
    } rows[] = {
        {"EIM", true, kResponseCodeType_OK, false, 0, dinresponseCodeType_OK, 1},
        {"EIM, charging only", true, kResponseCodeType_OK, true, 0, dinresponseCodeType_OK, 0},
        {"EIM, adapter refuses", true, kResponseCodeType_FAILED, false, ERR_V2G_EVSE_REFUSED, dinresponseCodeType_FAILED, 0},
        {"no EIM", false, kResponseCodeType_OK, false, ERR_V2G_PAYMENT_REJECTED, dinresponseCodeType_FAILED, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cfg->m_bEIM_Support = row.eim;
        dinServiceDiscoveryReqType q{};
        q.ServiceCategory_isUsed = row.filterCharging ? 1 : 0;
        // The category is filled in for every row but counts only with its flag: the first row
        // names EVCharging here as well and still gets the Internet service.
        q.ServiceCategory = dinserviceCategoryType_EVCharging;
        dinServiceDiscoveryResType r{};
        EM_SECC_STATE_T next = kStay;
        EXPECT_EQ(BuildDinServiceDiscoveryRes(cfg.get(), q, row.code, r, &next), row.result);
        EXPECT_EQ(r.ResponseCode, row.sent);
        EXPECT_EQ(next, row.result == 0 ? EM_SECC_STATE_SERVICE_DETAIL : kStay);
        // The payment option and the charge service are expected in refused answers too; only the
        // service list is left out there.
        ASSERT_EQ(r.PaymentOptions.PaymentOption.arrayLen, 1);
        EXPECT_EQ(r.PaymentOptions.PaymentOption.array[0], dinpaymentOptionType_ExternalPayment);
        EXPECT_EQ(r.ChargeService.ServiceTag.ServiceID, 1);
        EXPECT_EQ(r.ChargeService.EnergyTransferType, dinEVSESupportedEnergyTransferType_DC_extended);
        EXPECT_EQ(r.ServiceList_isUsed, row.services > 0 ? 1 : 0);
        if (row.services > 0) {
            EXPECT_EQ(r.ServiceList.Service.arrayLen, row.services);
            EXPECT_EQ(r.ServiceList.Service.array[0].ServiceTag.ServiceID, 62);
        }
    }

    // 1 and 62 are configured, 7 is not. The loop above ends with m_bEIM_Support false, so these
    // rows also show that ServiceDetail does not depend on it.
    for (const int id : {1, 62, 7}) {
        dinServiceDetailReqType q{};
        q.ServiceID = static_cast<uint16_t>(id);
        dinServiceDetailResType r{};
        const bool known = id != 7;
        EXPECT_EQ(BuildDinServiceDetailRes(cfg.get(), q, r), known ? 0 : ERR_V2G_SERVICE_ID_INVALID) << id;
        // The requested ID is echoed even when it is refused.
        EXPECT_EQ(r.ServiceID, id);
        EXPECT_EQ(r.ResponseCode, known ? dinresponseCodeType_OK : dinresponseCodeType_FAILED_ServiceIDInvalid) << id;
    }
    dinServiceDetailReqType q{};
    q.ServiceID = 1;
    dinServiceDetailResType r{};
    // Without a configuration no service is known, so even ID 1 is refused, and the null pointer
    // must not be followed.
    EXPECT_EQ(BuildDinServiceDetailRes(nullptr, q, r), ERR_V2G_SERVICE_ID_INVALID);
}

// ServicePaymentSelection once the option is settled: every selected service must be configured
// (the charging service need not be selected).
TEST(DinBuilders, PaymentSelectionNeedsConfiguredServices) {
    auto cfg = std::make_unique<SeccConfigs>("");
    cfg->m_serviceList[0].m_serviceID = 1;
    cfg->m_serviceList[1].m_serviceID = 62;
    cfg->m_nServiceCount = 2;
    struct Row {
        const char* what;
        // Whether the payment option was accepted is decided before the builder is called. The row
        // that sets it to false selects a configured service, so its refusal can only come from
        // this flag.
        bool taken;
        std::vector<uint16_t> services;
        int result;
        dinresponseCodeType sent;
    } rows[] = {
        {"charging", true, {1}, 0, dinresponseCodeType_OK},
        {"internet only", true, {62}, 0, dinresponseCodeType_OK},
        {"none", true, {}, 0, dinresponseCodeType_OK},
        {"unknown service", true, {1, 9}, ERR_V2G_SERVICE_ID_INVALID, dinresponseCodeType_FAILED_ServiceSelectionInvalid},
        {"option not taken", false, {1}, ERR_V2G_PAYMENT_REJECTED, dinresponseCodeType_FAILED_PaymentSelectionInvalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        dinServicePaymentSelectionReqType q{};
        for (uint16_t id : row.services) {
            // arrayLen is both the write position and the count: {1, 9} fills slots 0 and 1 and
            // leaves it at 2. This relies on the request starting out zeroed.
            q.SelectedServiceList.SelectedService.array[q.SelectedServiceList.SelectedService.arrayLen++].ServiceID = id;
        }
        dinServicePaymentSelectionResType r{};
        EM_SECC_STATE_T next = kStay;
        EXPECT_EQ(BuildDinPaymentServiceSelectionRes(cfg.get(), q, row.taken, r, &next), row.result);
        EXPECT_EQ(r.ResponseCode, row.sent);
        EXPECT_EQ(next, row.result == 0 ? EM_SECC_STATE_AUTHORIZATION : kStay);
    }
}
