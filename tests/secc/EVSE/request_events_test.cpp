// The default checks of the request events, the SA schedule they build, the limit-achieved flags
// and the AC duty rule.
#include <functional>

#include "adapter_fixture.h"

using namespace evse_test;

namespace {

// Calls the adapter's request events directly and checks the response code and the state each one
// leaves behind. The fixture tests write the pilot state, limits and session values straight into
// the fields and start no adapter thread themselves, so an event judges exactly what the row has
// just set. The last two tests need no vehicle and use an adapter of their own.
const unsigned char kMac[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};

// The base SetUp runs before Connect, so that the session is joined to a fixture that is already
// prepared.
class RequestEvents : public AdapterTest<EvseInterface> {
protected:
    void SetUp() override {
        AdapterTest<EvseInterface>::SetUp();
        Connect(m_session, kMac);
    }
};

// Each row sets the pilot, lets the vehicle change the session, then sends one request. The pilot
// rows pair accepted states with refused ones, and the current rows stand on both sides of the
// range: 0 and 10000.0 A pass, -1 and 10000.1 A are refused with a code of their own.
TEST_F(RequestEvents, DefaultChecks) {
    struct Case {
        const char* name;
        CP_STATUS_T cp;
        std::function<void(SeccSession&)> vehicle;
        std::function<int(EvseInterface&)> event;
        int expected;
    };
    auto none = [](SeccSession&) {};
    auto cableCheck = [](EvseInterface& e) { return e.EventCableCheckReq(); };
    auto preCharge = [](EvseInterface& e) { return e.EventPreChargeReq(); };
    auto welding = [](EvseInterface& e) { return e.EventWeldingDetectionReq(); };
    auto sessionStop = [](EvseInterface& e) { return e.EventSessionStopReq(); };
    auto parameters = [](EvseInterface& e) { return e.EventChargeParameterDiscoveryReq(); };
    // The inner lambda captures the current by value because it runs long after this call has
    // returned; a reference would dangle by then. The same holds for delivery below.
    auto maxCurrent = [](double a) { return [a](SeccSession& s) { s.m_fEVMaximumCurrentLimit = a; }; };
    auto delivery = [](EMChargeProgressType p) {
        return [p](EvseInterface& e) { return e.EventPowerDeliveryReq(p, 1); };
    };
    const Case cases[] = {
        {"CableCheck in C", kCPVol_6V, none, cableCheck, kResponseCodeType_OK},
        {"CableCheck in D", kCPVol_3V, none, cableCheck, kResponseCodeType_OK},
        {"CableCheck in B", kCPVol_9V, none, cableCheck, kResponseCodeType_FAILED},
        {"CableCheck in E/F", kCPVol_0V, none, cableCheck, kResponseCodeType_FAILED},
        {"PreCharge at 2.0 A in C (only a warning)", kCPVol_6V,
         [](SeccSession& s) { s.m_fEVTargetCurrent = 2.0; s.m_fEVTargetVoltage = 2000; }, preCharge,
         kResponseCodeType_OK},
        {"PreCharge in B", kCPVol_9V, none, preCharge, kResponseCodeType_FAILED},
        {"PreCharge in A", kCPVol_12V, none, preCharge, kResponseCodeType_FAILED},
        {"WeldingDetection in B", kCPVol_9V, none, welding, kResponseCodeType_OK},
        {"WeldingDetection in C", kCPVol_6V, none, welding, kResponseCodeType_FAILED},
        {"SessionStop in B", kCPVol_9V, none, sessionStop, kResponseCodeType_OK},
        {"SessionStop in A", kCPVol_12V, none, sessionStop, kResponseCodeType_FAILED},
        {"ChargeParameterDiscovery at 10000.0 A", kCPVol_9V, maxCurrent(10000.0), parameters,
         kResponseCodeType_OK},
        {"ChargeParameterDiscovery at 0 A", kCPVol_9V, maxCurrent(0.0), parameters, kResponseCodeType_OK},
        {"ChargeParameterDiscovery at 10000.1 A", kCPVol_9V, maxCurrent(10000.1), parameters,
         kResponseCodeType_FAILED_WrongChargeParameter},
        {"ChargeParameterDiscovery at -1 A", kCPVol_9V, maxCurrent(-1.0), parameters,
         kResponseCodeType_FAILED_WrongChargeParameter},
        {"PowerDelivery Start", kCPVol_6V, none, delivery(kChargeProgressType_Start), kResponseCodeType_OK},
        {"PowerDelivery Stop", kCPVol_6V, none, delivery(kChargeProgressType_Stop), kResponseCodeType_OK},
        {"PowerDelivery Renegotiate", kCPVol_6V, none, delivery(kChargeProgressType_Renegotiate),
         kResponseCodeType_FAILED},
        {"MeteringReceipt", kCPVol_6V, none, [](EvseInterface& e) { return e.EventMeteringReceiptReq(); },
         kResponseCodeType_OK},
        {"PaymentDetails", kCPVol_9V, none, [](EvseInterface& e) { return e.EventPaymentDetailsReq(); },
         kResponseCodeType_OK},
    };
    for (const Case& c : cases) {
        // All rows share one session, so the values a row may change are cleared before its
        // vehicle step. Otherwise the -1 A of one row would still be there for the rows after it.
        m_session.m_fEVTargetCurrent = 0;
        m_session.m_fEVTargetVoltage = 0;
        m_session.m_fEVMaximumCurrentLimit = 0;
        // Sets the debounced state itself, not the ADC reading. With no adapter thread running
        // nothing overwrites it, and a request in the wrong state is refused without waiting for
        // the pilot to settle.
        m_evse.m_emCPStatus = c.cp;
        c.vehicle(m_session);
        // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
        // failed.
        EXPECT_EQ(c.event(m_evse), c.expected) << c.name;
    }
}

// Sends the request once per departure time on the same adapter, so every row after the first also
// shows that the new schedule replaces the previous one.
TEST_F(RequestEvents, ChargeParameterDiscoveryOffersOneScheduleUntilDeparture) {
    struct Case {
        int departure;
        int relativeTime;
    };
    // A positive departure time is taken over as it is, here up to 86400 s, one day. Zero and
    // negative values give no usable end, so the schedule covers the full day: -5 becomes 86400.
    const Case cases[] = {{0, 86400}, {1, 1}, {3600, 3600}, {86399, 86399}, {86400, 86400}, {-5, 86400}};
    for (const Case& c : cases) {
        m_session.m_nEvDepartureTime = c.departure;
        // Any current from 0 to 10000 A would do; it has to be valid, or the request is refused
        // before the schedule can be checked.
        m_session.m_fEVMaximumCurrentLimit = 100;
        ASSERT_EQ(m_evse.EventChargeParameterDiscoveryReq(), 0);
        ASSERT_EQ(m_evse.m_SaScheduleList.m_nScheduleCount, 1) << "rebuilt, not appended";
        const SaSchedule* schedule = m_evse.m_SaScheduleList.GetSaScheduleByID(1);
        // ASSERT here and on the size below, because the next lines dereference the pointer and
        // index the first entry.
        ASSERT_NE(schedule, nullptr);
        ASSERT_EQ(schedule->m_scheduleVect.size(), 1u);
        EXPECT_EQ(schedule->m_scheduleVect[0].relativeTimes, c.relativeTime) << c.departure;
        EXPECT_EQ(schedule->m_scheduleVect[0].powerMax, 25000.0f);
    }
    // A refused request keeps the last schedule.
    m_session.m_fEVMaximumCurrentLimit = -1;
    EXPECT_EQ(m_evse.EventChargeParameterDiscoveryReq(), kResponseCodeType_FAILED_WrongChargeParameter);
    // The schedule found is the one from the last row, departure -5. Only its presence is checked,
    // not its content.
    EXPECT_NE(m_evse.m_SaScheduleList.GetSaScheduleByID(1), nullptr);
}

// The adapter is shared by the rows, so a flag raised by one row must be cleared by the next: the
// current flag is true at 101 A and false again in the 501 V row.
TEST_F(RequestEvents, CurrentDemandRecomputesTheLimitAchievedFlagsStrictly) {
    struct Case {
        float presentV, presentA, maxV, maxA, maxW;
        bool current, voltage, power;
    };
    // Power is present voltage times present current. 400 V at 126 A is 50400 W, above the 50000 W
    // limit while both other values stay below theirs. The last row has the same 50400 W with a
    // limit of 0, which a plain comparison would report as achieved.
    const Case cases[] = {
        {400, 100, 500, 100, 50000, false, false, false},  // at the limits: not above
        {400, 101, 500, 100, 50000, true, false, false},
        {501, 10, 500, 100, 50000, false, true, false},
        {400, 126, 500, 200, 50000, false, false, true},
        {400, 126, 500, 200, 0, false, false, false},  // no power limit: never achieved
    };
    for (const Case& c : cases) {
        m_evse.m_fPresentVoltage = c.presentV;
        m_evse.m_fPresentCurrent = c.presentA;
        m_evse.m_fMaximumVoltageLimit = c.maxV;
        m_evse.m_fMaximumCurrentLimit = c.maxA;
        m_evse.m_fMaximumPowerLimit = c.maxW;
        EXPECT_EQ(m_evse.EventCurrentDemandReq(), 0);
        EXPECT_EQ(m_evse.m_bMaximumCurrentAchieved.load(), c.current) << c.presentA;
        EXPECT_EQ(m_evse.m_bMaximumVoltageAchieved.load(), c.voltage) << c.presentV;
        EXPECT_EQ(m_evse.m_bMaximumPowerAchieved.load(), c.power) << c.maxW;
    }
}

// The flag is set beforehand so that its clearing can be seen. The elapsed time is read only after
// Start has stored the start time, and the bound of 2 leaves room for a clock step between the
// calls.
TEST_F(RequestEvents, PowerDeliveryStartsTheChargingClockAndEndsBasicCharging) {
    UseAcStation();
    m_evse.m_bEIMDone = true;
    EXPECT_EQ(m_evse.EventPowerDeliveryReq(kChargeProgressType_Start, 1), 0);
    EXPECT_FALSE(m_evse.m_bEIMDone.load()) << "switched to high-level charging";
    EXPECT_GT(m_evse.m_nChargeStartTime.load(), 0);
    EXPECT_GE(m_evse.CumulativeChargingTime(), 0);
    EXPECT_LE(m_evse.CumulativeChargingTime(), 2);
}

// From above 6 A to 51 A the duty is amps / 0.6, above that up to 80 A it is amps / 2.5 + 64, both
// cut to whole percent: 16 A gives 26.67, so 26, and 51.5 A gives 84.6, so 84. Hence the duty
// drops from 85 to 84 just past 51 A. Outside this range the answer is 5.
TEST(AcPwmLimit, DutyFollowsTheIec61851Rule) {
    struct Case {
        float amps;
        int duty;
    };
    // 6.0 A gives 5 %, as the station has always answered (the rule's 10 % would start at 6 A).
    const Case cases[] = {{0, 5},   {6.0f, 5},  {6.1f, 10},  {12, 20},  {16, 26}, {32, 53},
                          {51, 85}, {51.5f, 84}, {63, 89},  {80, 96},  {80.5f, 5}};
    EvseInterface evse(0);
    for (const Case& c : cases) {
        evse.m_fMaximumCurrentLimit = c.amps;
        EXPECT_EQ(evse.GetACPwmLimit(), c.duty) << c.amps << " A";
    }
}

TEST(MeterRecord, ReadingCopiesTheRecordAndNotificationKeepsItsDelay) {
    EvseInterface evse(0);
    MeterInfo_T meter{};
    // Starts at a non-zero value so that the 0 expected below proves the call has overwritten the
    // caller's record.
    meter.meterReading = 1;
    EXPECT_EQ(evse.MeterReading(&meter), 1);
    EXPECT_EQ(meter.meterReading, 0u) << "no adapter fills the record";
    evse.SetNotification(kEVSENotificationType_StopCharging, 30);
    EXPECT_EQ(evse.Notification(), kEVSENotificationType_StopCharging);
    // Notification returns the type alone; the delay is kept in a field of its own and has to be
    // read there.
    EXPECT_EQ(evse.m_nNotificationDelay.load(), 30);
}

}  // namespace
