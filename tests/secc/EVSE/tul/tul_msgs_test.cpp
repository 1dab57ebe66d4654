/*
 * Each request runs on a second thread while the test thread plays the board: it collects the
 * request frame, compares it, sends a scripted reply and then takes the request's return value.
 * Two tables of cases drive this, one with usable replies and one where the reply is absent or cut
 * short, and two single tests send replies with values that cannot be stored. A reply carries the
 * request's command plus 0x80. The last test works without pty and second thread and delivers the
 * reply from inside the send itself.
 */
#include <ostream>
// Tul V2G request messages against a scripted board on a pty: each request's payload bytes, the
// reply fields it stores and the result it returns, and the missing or short reply.
#include <cmath>
#include <functional>
#include <future>

#include "tul_fixture.h"

namespace tul_test {
namespace {

// DIN SPEC 70121 unit codes of the 4-byte physical values.
constexpr int kDinS = 2, kDinA = 3, kDinV = 5, kDinW = 7, kDinWh = 9;

// A physical value inside a payload: where, what and in which unit.
struct Physical {
    // Counts payload bytes from zero and points at the first of four: multiplier, unit, value low
    // byte, value high byte.
    int offset;
    double value;
    int dinUnit;
};

// Turns four payload bytes into a number and hands the unit code back through `unit`. FF 05 A1 0F
// gives multiplier -1, unit 5 (volt) and 0x0FA1 = 4001, so 400.1. There is no bounds check here:
// the caller must make sure that offset + 3 lies inside the payload.
double DecodePhysical(const Bytes& p, int offset, int* unit) {
    // The multiplier is a signed power of ten. Without the cast, FF would count as 255 instead of
    // -1.
    const int multiplier = static_cast<int8_t>(p[offset]);
    *unit = p[offset + 1];
    const int value = p[offset + 2] | p[offset + 3] << 8;
    return value * std::pow(10.0, multiplier);
}

// The vehicle's values that the payloads carry.
void FillSession(SeccSession& s) {
    // The numbers differ from field to field, so a payload that takes a value from the wrong field
    // fails its comparison. kEvStatus holds the first three as bytes: 01 for ready, 03 for the
    // error code and 2A for the charge level 42. A change here must be carried over to kEvStatus
    // and to the table below.
    s.m_bEvStatusReady = true;
    s.m_emEvStatusErrorCode = kDC_EVErrorCodeType_FAILED_ChargerConnectorLockFault;  // 3
    s.m_nEvStatusSoc = 42;
    const unsigned char evcc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(s.m_evccID, evcc, 8);
    s.m_eEnergyTransferMode = kEnergyTransferModeType_DC_extended;
    s.m_fEVMaximumCurrentLimit = 125;
    s.m_fEVMaximumPowerLimit = 50000;
    s.m_fEVMaximumVoltageLimit = 500;
    s.m_fEVEnergyCapcity = 80000;
    s.m_fEVEnergyRequest = 20000;
    // These two travel as plain bytes, not as physical values: 100 and 80 are the 64 50 near the
    // end of the charge_parameter payload.
    s.m_ucEVFullSSOC = 100;
    s.m_ucEVBulkSSOC = 80;
    // Both targets have a fraction, so they reach the payload intact only with a negative
    // multiplier, for example 4005 with -1 and 1025 with -2.
    s.m_fEVTargetVoltage = 400.5;
    s.m_fEVTargetCurrent = 10.25;
    // Just one of the two flags is set, so swapping them in the payload would show.
    s.m_bBulkChargeComplete = true;
    s.m_bChargeComplete = false;
    s.m_nRemainingTimeToFullSoC = 3600;
    s.m_nRemainingTimeToBulkSoC = 1800;
}

// The EV status block of FillSession.
const char* const kEvStatus = "01 00 00 03 2A 00 00 00";

// One row of the request table: the call to make, the frame it must produce, the reply to feed
// back and what must come of it.
struct RequestCase {
    const char* name;
    std::function<int(TulInterface&)> call;
    // Command byte of the request; the test derives the reply's command from it.
    uint8_t cmd;
    std::string payload;               // expected bytes, physical values as 00 00 00 00
    std::vector<Physical> physicals;   // checked by value
    std::string reply;                 // the board's reply body
    int result;
    std::function<void(TulInterface&)> check;  // what the reply stored (may be null)
};
// Test names show the case's name, not the bytes of the whole row.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Each byte brings its own leading space, so the result can be appended straight to other hex
// text: Zeros(2) is " 00 00".
std::string Zeros(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " 00";
    return s;
}

// Every row runs on a fresh fixture object, so nothing stored by one reply is seen by the next
// case.
class TulRequestTest : public TulTest, public ::testing::WithParamInterface<RequestCase> {};

// The order matters: the session is filled before the call, the frame is read before the reply
// goes out, and the stored fields are looked at only after the call has returned.
TEST_P(TulRequestTest, SendsPayloadAndReturnsTheBoardsCode) {
    const RequestCase& c = GetParam();
    FillSession(m_session);
    Connect();
    // The call blocks until its reply arrives, and this thread is the one that sends it, so a
    // direct call would run into its time-out. The async policy forces a real thread; a deferred
    // call would not start before get(). If an ASSERT leaves the test early, the future's
    // destructor still waits for the call, so the captured references stay valid.
    auto result = std::async(std::launch::async, [&] { return c.call(m_evse); });
    const std::vector<TulFrame> frames = Frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, c.cmd);
    // A copy, because checked physical values are blanked in it below.
    Bytes payload = frames[0].payload;
    for (const Physical& p : c.physicals) {
        // Must stay an ASSERT: with a payload that is too short, the decoding and the fill below
        // would run past its end.
        ASSERT_LE(static_cast<size_t>(p.offset + 4), payload.size());
        int unit = 0;
        // The same value can be written with different multipliers, so the number is compared and
        // not its bytes. The tolerance is 0.1 percent, 50 for 50000 W, and the small constant
        // keeps it above zero for a value of 0.
        EXPECT_NEAR(DecodePhysical(payload, p.offset, &unit), p.value, std::fabs(p.value) * 1e-3 + 1e-9)
            << c.name << " at " << p.offset;
        EXPECT_EQ(unit, p.dinUnit) << c.name << " at " << p.offset;
        // Once checked, the four bytes become zero to match the 00 00 00 00 that the expected
        // payload has in their place.
        std::fill(payload.begin() + p.offset, payload.begin() + p.offset + 4, 0);
    }
    // Sending the expected text through Hex and back evens out its spacing, and a mismatch is
    // printed as readable bytes.
    EXPECT_EQ(ToHex(payload), ToHex(Hex(c.payload))) << c.name;
    BoardSend(static_cast<uint8_t>(c.cmd + 0x80), Hex(c.reply));
    // get() waits for the request to finish, so the check that follows sees everything the reply
    // stored.
    EXPECT_EQ(result.get(), c.result) << c.name;
    if (c.check) c.check(m_evse);
    // A missing reply would have terminated the session, so this also shows that the reply was
    // accepted, even when its code is a failure as in session_stop.
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_ACTIVE) << c.name;
}

// Eight bytes with a leading space, to be appended to the four bytes of the response code.
// power_delivery_start spells the block out with other contents: in 01 01 02 00 0A 00 00 00 the 02
// is the notification and 0A the delay of 10.
const std::string kStatusReady = " 01 01 00 00 00 00 00 00";  // Valid, EVSE_Ready, no notification

// An empty reply body is still a reply: session_setup and payment_selection get one and return a
// success code. Physical values in the replies have the layout that DecodePhysical reads, so 03 07
// 32 00 is 50 times 10^3 W.
INSTANTIATE_TEST_SUITE_P(
    Requests, TulRequestTest,
    ::testing::Values(
        RequestCase{"session_setup", [](TulInterface& e) { return e.EventSession(nullptr); },
                    kTulSessionSetupReq, "08 00 00 00 01 02 03 04 05 06 07 08", {}, "",
                    kResponseCodeType_OK_NewSessionEstablished, nullptr},
        RequestCase{"service_discovery",
                    [](TulInterface& e) { return e.EventServiceDiscovery("", kServiceCategoryType_EVCharging); },
                    kTulServiceDiscoveryReq, "00 00 00 00", {}, "09", 0, nullptr},
        RequestCase{"payment_selection",
                    [](TulInterface& e) { return e.EventStatePaymentServiceSelection(EM_PAYMENT_CONTRACT); },
                    kTulServicePaymentSelectionReq, "01 01 01 00 00 00 00 00", {}, "", 0, nullptr},
        RequestCase{"authorization", [](TulInterface& e) { return e.EventAuthorizationReq(nullptr, nullptr); },
                    kTulContractAuthenticationReq, "", {}, "00 01", 0,
                    [](TulInterface& e) { EXPECT_EQ(e.m_emProcess.load(), kEVSEProcessingType_Ongoing); }},
        RequestCase{"charge_parameter", [](TulInterface& e) { return e.EventChargeParameterDiscoveryReq(); },
                    kTulChargeParameterDiscoveryReq,
                    std::string("03 00 00 00 ") + kEvStatus + Zeros(20) + " 64 50 00 00",
                    {{12, 125, kDinA}, {16, 50000, kDinW}, {20, 500, kDinV}, {24, 80000, kDinWh}, {28, 20000, kDinWh}},
                    // code, processing, status block, then max I 200 A, max P 50 kW, max V 500 V,
                    // min I 1 A, min V 150 V, tolerance 5 A, ripple 2 A, energy 0 Wh
                    "00 00 00 00 00 00 00 00 01 01 00 00 00 00 00 00 00 03 C8 00 03 07 32 00 00 05 F4 01 "
                    "00 03 01 00 00 05 96 00 00 03 05 00 00 03 02 00 00 09 00 00",
                    0,
                    [](TulInterface& e) {
                        EXPECT_FLOAT_EQ(e.m_fMaximumCurrentLimit.load(), 200);
                        EXPECT_FLOAT_EQ(e.m_fMaximumPowerLimit.load(), 50000);
                        EXPECT_FLOAT_EQ(e.m_fMaximumVoltageLimit.load(), 500);
                        EXPECT_FLOAT_EQ(e.m_fMinimumCurrentLimit.load(), 1);
                        EXPECT_FLOAT_EQ(e.m_fMinimumVoltageLimit.load(), 150);
                        EXPECT_FLOAT_EQ(e.m_fCurrentRegulationTolerance.load(), 5);
                        EXPECT_FLOAT_EQ(e.m_fPeakCurrentRipple.load(), 2);
                        EXPECT_EQ(e.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Ready);
                    }},
        // In State A the base refuses (4), the request still goes out and the board decides.
        RequestCase{"cable_check", [](TulInterface& e) { return e.EventCableCheckReq(); }, kTulCableCheckReq,
                    kEvStatus, {}, "00 00 00 00 00 00 00 00 01 04 00 00 00 00 00 00", 0,
                    [](TulInterface& e) {
                        // Byte 4 of the reply is the processing state, here 0 for finished. The
                        // status block starts at byte 8 with isolation 01 and status code 04.
                        EXPECT_EQ(e.m_emProcess.load(), kEVSEProcessingType_Finished);
                        EXPECT_EQ(e.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
                        EXPECT_EQ(e.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_IsolationMonitoringActive);
                    }},
        RequestCase{"pre_charge", [](TulInterface& e) { return e.EventPreChargeReq(); }, kTulPreChargeReq,
                    std::string(kEvStatus) + Zeros(8), {{8, 400.5, kDinV}, {12, 10.25, kDinA}},
                    "00 00 00 00" + kStatusReady + " FF 05 A1 0F", 0,
                    [](TulInterface& e) { EXPECT_NEAR(e.m_fPresentVoltage.load(), 400.1, 1e-3); }},
        RequestCase{"power_delivery_start",
                    [](TulInterface& e) { return e.EventPowerDeliveryReq(kChargeProgressType_Start, 1); },
                    kTulPowerDeliveryReq, std::string("01 00 00 00 ") + kEvStatus + " 01 00" + Zeros(90), {},
                    "00 00 00 00 01 01 02 00 0A 00 00 00", 0,
                    [](TulInterface& e) {
                        EXPECT_EQ(e.Notification(), kEVSENotificationType_ReNegotiation);
                        EXPECT_EQ(e.m_nNotificationDelay.load(), 10);
                    }},
        RequestCase{"power_delivery_renegotiate",
                    [](TulInterface& e) { return e.EventPowerDeliveryReq(kChargeProgressType_Renegotiate, 1); },
                    kTulPowerDeliveryReq, std::string("02 00 00 00 ") + kEvStatus + " 01 00" + Zeros(90), {},
                    "00 00 00 00" + kStatusReady, 0, nullptr},
        RequestCase{"current_demand", [](TulInterface& e) { return e.EventCurrentDemandReq(); },
                    kTulCurrentDemandReq,
                    std::string(kEvStatus) + Zeros(16) + " 01 00 00 00" + Zeros(12),
                    {{8, 10.25, kDinA}, {12, 500, kDinV}, {16, 125, kDinA}, {20, 50000, kDinW},
                     {28, 3600, kDinS}, {32, 1800, kDinS}, {36, 400.5, kDinV}},
                    // present 399 V 10 A; limit flags current 0, voltage 5, power 0; max 450 V 80 A 36 kW
                    "00 00 00 00" + kStatusReady + " 00 05 8F 01 00 03 0A 00 00 05 00 00 00 05 C2 01 "
                    "00 03 50 00 03 07 24 00",
                    0,
                    [](TulInterface& e) {
                        // 00 05 8F 01 is 0x018F = 399 V with multiplier 0.
                        EXPECT_FLOAT_EQ(e.m_fPresentVoltage.load(), 399);
                        EXPECT_FLOAT_EQ(e.m_fPresentCurrent.load(), 10);
                        EXPECT_FALSE(e.m_bMaximumCurrentAchieved.load());
                        // The flag byte is 05: any value other than zero has to count as true, not
                        // just 1.
                        EXPECT_TRUE(e.m_bMaximumVoltageAchieved.load());
                        EXPECT_FALSE(e.m_bMaximumPowerAchieved.load());
                        // This reply lists voltage, current, power, while the charge parameter
                        // reply has current, power, voltage. The last one, 03 07 24 00, is 36
                        // times 10^3 W.
                        EXPECT_FLOAT_EQ(e.m_fMaximumVoltageLimit.load(), 450);
                        EXPECT_FLOAT_EQ(e.m_fMaximumCurrentLimit.load(), 80);
                        EXPECT_FLOAT_EQ(e.m_fMaximumPowerLimit.load(), 36000);
                    }},
        RequestCase{"welding_detection", [](TulInterface& e) { return e.EventWeldingDetectionReq(); },
                    kTulWeldingDetectionReq, kEvStatus, {}, "00 00 00 00" + kStatusReady + " FF 05 7B 00", 0,
                    [](TulInterface& e) { EXPECT_NEAR(e.m_fPresentVoltage.load(), 12.3, 1e-4); }},
        // the board's code is returned unchanged
        RequestCase{"session_stop", [](TulInterface& e) { return e.EventSessionStopReq(); }, kTulSessionStopReq,
                    "", {}, "06", kResponseCodeType_FAILED_ServiceIDInvalid, nullptr}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// Physical values of a reply are taken one by one: an unknown unit leaves that one limit as it
// was, while the others are stored and the request still succeeds.
TEST_F(TulTest, UnreadablePhysicalValueKeepsTheLimit) {
    Connect();
    // Both presets differ from the 500 V and 200 A in the reply, so a kept limit can be told from
    // a stored one.
    m_evse.m_fMaximumVoltageLimit = 111;
    m_evse.m_fMaximumCurrentLimit = 22;
    auto result = std::async(std::launch::async, [this] { return m_evse.EventChargeParameterDiscoveryReq(); });
    ASSERT_EQ(Frames(1).size(), 1u);
    // max current 200 A readable; max voltage with a unit code outside the table (0x0F)
    BoardSend(kTulChargeParameterDiscoveryRes,
              Hex("00 00 00 00 00 00 00 00 01 01 00 00 00 00 00 00 00 03 C8 00 03 07 32 00 00 0F F4 01" +
                  Zeros(20)));
    EXPECT_EQ(result.get(), 0);
    EXPECT_FLOAT_EQ(m_evse.m_fMaximumCurrentLimit.load(), 200);
    EXPECT_FLOAT_EQ(m_evse.m_fMaximumVoltageLimit.load(), 111);
}

// Out-of-range status bytes are dropped field by field, but the reply as a whole counts: the
// request returns its code 0.
TEST_F(TulTest, StatusValuesOutsideTheirTypesAreNotStored) {
    Connect();
    // Known valid values come first; only against them can the test show that nothing was
    // overwritten.
    m_evse.m_emIsolationLevel = kIsolationLevelType_Warning;
    m_evse.m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Ready;
    m_evse.m_emProcess = kEVSEProcessingType_Ongoing;
    m_evse.SetNotification(kEVSENotificationType_None, 0);
    auto result = std::async(std::launch::async, [this] { return m_evse.EventCableCheckReq(); });
    ASSERT_EQ(Frames(1).size(), 1u);
    // processing 5, isolation 9, status code 0x20, notification 7: none of them a value of its type
    BoardSend(kTulCableCheckRes, Hex("00 00 00 00 05 00 00 00 09 20 07 00 0A 00 00 00"));
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Ongoing);
    EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_Warning);
    EXPECT_EQ(m_evse.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Ready);
    EXPECT_EQ(m_evse.Notification(), kEVSENotificationType_None);
}

// One row for a request that gets no usable reply.
struct MissingCase {
    const char* name;
    std::function<int(TulInterface&)> call;
    uint8_t cmd;
    // The adapter's own error code, returned because there is no response code from the board;
    // power_delivery has a separate one.
    int result;
    const char* converted;  // the second error report: the stop's code for the board
    const char* reply;      // nullptr: no reply at all; else a reply too short for its fields
};
// Test names show the case's name, not the bytes of the whole row.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class TulMissingReplyTest : public TulTest, public ::testing::WithParamInterface<MissingCase> {};

// After the failed wait the adapter must send two reports, first the time-out and then the
// converted stop code, terminate the session and switch SLAC off.
TEST_P(TulMissingReplyTest, StopsTheSessionAndReportsToTheBoard) {
    const MissingCase& c = GetParam();
    Connect();
    // Switched on first, so that finding it off at the end is the work of the stop.
    m_evse.EnableSLAC(true);
    // The short cable check reply ends in an isolation byte of 03, so a partly stored reply would
    // replace this Warning.
    m_evse.m_emIsolationLevel = kIsolationLevelType_Warning;
    auto result = std::async(std::launch::async, [&] { return c.call(m_evse); });
    std::vector<TulFrame> frames = Frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, c.cmd);
    if (c.reply != nullptr) BoardSend(static_cast<uint8_t>(c.cmd + 0x80), Hex(c.reply));
    EXPECT_EQ(result.get(), c.result) << c.name;
    frames = Frames(2);
    ASSERT_EQ(frames.size(), 2u) << c.name;
    EXPECT_EQ(frames[0].cmd, kTulMsgReportV2G);
    EXPECT_EQ(ToHex(frames[0].payload), "57 00 00 00") << "87: time-out";
    EXPECT_EQ(frames[1].cmd, kTulMsgReportV2G);
    // The table text is compared as it stands, without a pass through Hex, so it must have exactly
    // the form that ToHex prints.
    EXPECT_EQ(ToHex(frames[1].payload), c.converted) << c.name;
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load());
    if (c.cmd != kTulSessionSetupReq) {  // SessionSetup resets the EVSE status before its request
        EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_Warning) << "nothing of it stored";
    }
}

// The stop code depends on the request: 0x50 = 80 in three rows, 0x47 = 71 for session_setup. The
// short reply has 9 bytes where a full cable check reply has 16, and it ends in the same error as
// silence.
INSTANTIATE_TEST_SUITE_P(
    Requests, TulMissingReplyTest,
    ::testing::Values(
        MissingCase{"current_demand", [](TulInterface& e) { return e.EventCurrentDemandReq(); },
                    kTulCurrentDemandReq, ERR_EVSE_NO_REPLY, "50 00 00 00", nullptr},
        MissingCase{"power_delivery",
                    [](TulInterface& e) { return e.EventPowerDeliveryReq(kChargeProgressType_Stop, 1); },
                    kTulPowerDeliveryReq, ERR_TUL_POWER_DELIVERY_TIMEOUT, "50 00 00 00", nullptr},
        MissingCase{"session_setup", [](TulInterface& e) { return e.EventSession(nullptr); },
                    kTulSessionSetupReq, ERR_EVSE_NO_REPLY, "47 00 00 00", nullptr},
        MissingCase{"short_cable_check_reply", [](TulInterface& e) { return e.EventCableCheckReq(); },
                    kTulCableCheckReq, ERR_EVSE_NO_REPLY, "50 00 00 00", "00 00 00 00 00 00 00 00 03"}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

// A board that answers before the request's thread gets to wait: the reply frame is decoded
// from within the write, as when the adapter thread runs first. No adapter thread runs here.
class ImmediateTul : public TulInterface {
public:
    ImmediateTul() : TulInterface(0) {}
    // Byte 2 of a frame is its command. Commands below 0x70 are answered at once, so adding 0x80
    // cannot overflow a byte; higher ones get no reply. Returning len reports a complete write.
    int SendToEVSE(const unsigned char* data, int len) override {
        if (len >= 4 && data[2] < 0x70) {
            const Bytes reply = TulBoardLink::Frame(static_cast<uint8_t>(data[2] + 0x80), m_body);
            // Runs on the requesting thread while it is still inside its send, so the request must
            // have registered its wait before sending, or the reply finds nobody waiting.
            Decode(reply.data(), static_cast<int>(reply.size()), &m_msg);
        } else if (len >= 4 && data[2] == kTulMsgReportV2G) {
            ++m_reports;  // error reports of a time-out
        }
        return len;
    }
    Bytes m_body{0x03};  // ResponseCode 3 (OK_CertificateExpiresSoon)
    int m_reports = 0;
};

TEST(TulImmediateReply, IsTakenByTheWaitingRequest) {
    ImmediateTul evse;
    SeccSession session;
    // The SLAC match and the session are given the same vehicle MAC before the session is
    // registered.
    evse.EventSLAC(kSLACStateMatched, 10, kTulEvMac);
    std::memcpy(session.m_usRemoteMAC, kTulEvMac, 6);
    ASSERT_EQ(evse.RegisterSession(&session), &evse);
    EXPECT_EQ(evse.EventSessionStopReq(), 3) << "the board's code, not a time-out";
    EXPECT_EQ(evse.m_reports, 0);
    EXPECT_EQ(session.m_emSessionStatus.load(), EM_SESSION_ACTIVE);
    // The session is declared after the adapter and so destroyed first; the link between them has
    // to end while both exist.
    evse.UnRegisterSession(&session);
}

}  // namespace
}  // namespace tul_test
