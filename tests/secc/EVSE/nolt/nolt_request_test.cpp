// The V2G request hooks against the scripted board: the request data each one sends, the reply it
// applies, and every way a request can go unanswered.
#include <cstring>
#include <string>

#include "nolt_fixture.h"

namespace nolt_test {
namespace {

// Takes ints so that literals need no cast in the tables. Each one is cut to its low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}
// The first argument is a copy, so appending leaves shared blocks such as kEvBlock unchanged.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Must agree with the ready flag, error code and SOC that SetEvValues writes, because most
// expected requests contain this block.
const std::vector<uint8_t> kEvBlock = Bytes({0x01, 0x00, 0x37});  // ready, no error, 55 %
// Five bytes: the notification delay in two bytes with the low byte first, then notification,
// isolation and status code.
const std::vector<uint8_t> kReadyStatus = Bytes({0x00, 0x00, 0x00, 0x01, 0x01});  // valid, ready
// The challenge travels as a text of at most 16 bytes.
const unsigned char kChallenge[17] = "0123456789ABCDEF";
// Exactly one byte long, so code that copied a fixed 16 bytes from it would read past the array.
const unsigned char kEmptyChallenge[1] = {0};

// Brings the adapter to the point where a charge can run: board initialised, CP at State C,
// vehicle matched and its session registered. The heartbeat clock is never advanced in these
// tests, so no heartbeat falls due between the frames they look for.
class NoltRequestTest : public NoltTest {
protected:
    void SetUp() override {
        NoltTest::SetUp();
        // Must come after the base's SetUp, which opens the port and settles the CP at State A.
        BoardInit();
        StationTree::WriteAdcRaw(kRawStateC);
        // Gives the adapter several readings to settle on State C before the session is
        // registered.
        Turns(5);
        Connect();
        SetEvValues();
        // Removes the frames and stops that the set-up itself may have caused, so that a test sees
        // just its own.
        m_board.Drain();
        m_evse.ClearStops();
    }
    // The vehicle's values of the request table (each row starts from them).
    void SetEvValues() {
        SeccSession& s = m_session;
        s.m_bEvStatusReady = true;
        s.m_emEvStatusErrorCode = kDC_EVErrorCodeType_NO_ERROR;
        s.m_nEvStatusSoc = 55;
        s.m_emPotocol = kProtocol15118;
        s.m_versionNumberMajor = 2;
        s.m_versionNumberMinor = 0;
        s.m_handResult = kAppHandResponse_OK_SuccessfulNegotiation;
        // Eight bytes are stored but six are sent: SessionSetup expects 0A to 0F and then two zero
        // bytes.
        const unsigned char evcc[8] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11};
        std::memcpy(s.m_evccID, evcc, sizeof evcc);
        s.m_eEnergyTransferMode = kEnergyTransferModeType_DC_extended;
        s.m_nEvDepartureTime = 3600;
        // 1255 tenths, 0x04E7, which the requests carry as E7 04.
        s.m_fEVMaximumCurrentLimit = 125.5;
        s.m_fEVMaximumVoltageLimit = 500;
        s.m_fEVMaximumPowerLimit = 50;
        s.m_fEVEnergyCapcity = 40;
        s.m_fEVEnergyRequest = 20;
        s.m_ucEVFullSSOC = 95;
        s.m_ucEVBulkSSOC = 80;
        s.m_fEVTargetCurrent = 100.0;
        s.m_fEVTargetVoltage = 400.0;
        // This flag and the next differ on purpose, since PowerDelivery sends ChargeComplete
        // before BulkChargeComplete and CurrentDemand sends them the other way round. With equal
        // values a swap would go unnoticed.
        s.m_bBulkChargeComplete = true;
        s.m_bChargeComplete = false;
        // Remaining times travel as whole seconds in four bytes, full before bulk: 1200 is B0 04
        // 00 00 and 600 is 58 02 00 00.
        s.m_nRemainingTimeToFullSoC = 1200;
        s.m_nRemainingTimeToBulkSoC = 600;
    }
};

// One row: what to change first, the hook to call, the frame it must send, the scripted answer and
// the result. Rows are written as positional lists, so the order of the fields matters.
struct RequestCase {
    const char* name;
    std::function<void(NoltEVSE&, SeccSession&)> prepare;  // may be empty
    std::function<int(NoltEVSE&)> call;
    uint8_t cmd;
    std::vector<uint8_t> request;  // the data the adapter must send
    // When false, no reply is scripted, so a hook that waited for one after all would fail the row
    // with a no-reply error and a recorded stop.
    bool waits;                    // the board answers this command
    std::vector<uint8_t> reply;
    // For hooks that wait, other than the SLAC one, this is the ResponseCode in byte 0 of the
    // reply. Session setup awaits nothing and reports a new session by itself.
    int expect;                    // the hook's result
    std::function<void(NoltEVSE&)> check;  // may be empty
};

// The rows share one adapter and run in table order, so the EVSE values set by one row are still
// there in the next. A row that has to show a value left alone or overwritten therefore sets it in
// its prepare step.
TEST_F(NoltRequestTest, EachEventSendsItsRequestAndAppliesTheReply) {
    const std::string scope40 = "abcdefghijABCDEFGHIJabcdefghijABCDEFGHIJ";
    // The expected field is filled to its last byte, with no room for a terminator.
    std::vector<uint8_t> scopeField(scope40.begin(), scope40.begin() + 32);
    std::vector<uint8_t> authId(64, 0);
    // Copies the seven characters without the terminator; the other 57 bytes of the field are
    // already zero.
    std::memcpy(authId.data(), "EMAID-1", 7);

    const RequestCase cases[] = {
        {"SLAC match, board lets HLC start", {},
         [](NoltEVSE& e) { return e.EventSLAC(kSLACStateMatched, 20, kEvMac); }, kNoltMsgSlacResult,
         Bytes({0x03, 0x14, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}), true, Bytes({0x01, 0x03}), 0,
         [](NoltEVSE& e) { EXPECT_TRUE(e.m_bHLCEnabled.load()); }},
        {"SLAC match, board refuses HLC", {},
         [](NoltEVSE& e) { return e.EventSLAC(kSLACStateMatched, 20, kEvMac); }, kNoltMsgSlacResult,
         Bytes({0x03, 0x14, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}), true, Bytes({0x00, 0x00}), 0,
         [](NoltEVSE& e) { EXPECT_FALSE(e.m_bHLCEnabled.load()); }},
        {"handshake, no answer awaited", {}, [](NoltEVSE& e) { return e.EventHandshake(); },
         kNoltMsgHandShake, Bytes({0x01, 0x02, 0x00, 0x00}), false, {}, 0, {}},
        {"session setup, no answer awaited", {},
         [](NoltEVSE& e) { return e.EventSession(nullptr); }, kNoltMsgSessionSetup,
         Bytes({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00, 0x00}), false, {},
         kResponseCodeType_OK_NewSessionEstablished, {}},
        {"service discovery cuts a 40-character scope to 32 without terminator", {},
         [&](NoltEVSE& e) {
             // The reply's first byte, 0x06, comes back as the hook's result. A refusal by the
             // board is a normal answer and stops nothing.
             return e.EventServiceDiscovery(scope40.c_str(), kServiceCategoryType_EVCharging);
         },
         kNoltMsgServiceDiscovery, Cat(scopeField, Bytes({0x00})), true,
         Bytes({0x06, 0x01, 0x01, 0x00, 0x03}), kResponseCodeType_FAILED_ServiceIDInvalid, {}},
        {"payment selection", {},
         [](NoltEVSE& e) { return e.EventStatePaymentServiceSelection(EM_PAYMENT_EXTERNAL); },
         kNoltMsgServicePayment, Bytes({0x01, 0x00}), true, Bytes({0x09}),
         kResponseCodeType_FAILED_PaymentSelectionInvalid, {}},
        {"authorization, processing from byte 1", {},
         [](NoltEVSE& e) { return e.EventAuthorizationReq("EMAID-1", kChallenge); },
         kNoltMsgAutheration, Cat(authId, std::vector<uint8_t>(kChallenge, kChallenge + 16)), true,
         Bytes({0x00, 0x01}), 0,
         [](NoltEVSE& e) { EXPECT_EQ(e.m_emProcess.load(), kEVSEProcessingType_Ongoing); }},
        // What the ISO state passes: an empty text of one byte, which is all that may be read.
        {"authorization with the states' empty challenge text", {},
         [](NoltEVSE& e) { return e.EventAuthorizationReq("", kEmptyChallenge); },
         kNoltMsgAutheration, std::vector<uint8_t>(kNoltAuthorizationLen, 0), true,
         Bytes({0x00, 0x00}), 0, {}},
        {"charge parameters in tenths, EVSE limits from the reply", {},
         [](NoltEVSE& e) { return e.EventChargeParameterDiscoveryReq(); },
         kNoltMsgChargeParameterDiscovery,
         Cat(Cat(Bytes({0x03}), kEvBlock), Bytes({0x10, 0x0E, 0x00, 0x00, 0xE7, 0x04, 0x88, 0x13,
                                                  0xF4, 0x01, 0x90, 0x01, 0xC8, 0x00, 0x5F, 0x50})),
         true,
         Cat(Cat(Bytes({0x00, 0x01}), kReadyStatus),
             Bytes({0xE8, 0x03, 0x88, 0x13, 0x10, 0x27, 0x0A, 0x00, 0xE8, 0x03, 0x0A, 0x00, 0x14,
                    0x00, 0xC8, 0x00})),
         0,
         [](NoltEVSE& e) {
             // Byte 1 of the reply is the processing state, and the five status bytes follow it.
             // The limits begin at byte 7.
             EXPECT_EQ(e.m_emProcess.load(), kEVSEProcessingType_Ongoing);
             EXPECT_EQ(e.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
             EXPECT_EQ(e.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Ready);
             // From here on the checks follow the order of the reply's two-byte fields, all in
             // tenths: E8 03 is 1000 and gives 100 A, 10 27 is 10000 and gives a power of 1000.
             EXPECT_FLOAT_EQ(e.m_fMaximumCurrentLimit.load(), 100.0f);
             EXPECT_FLOAT_EQ(e.m_fMaximumVoltageLimit.load(), 500.0f);
             EXPECT_FLOAT_EQ(e.m_fMaximumPowerLimit.load(), 1000.0f);
             EXPECT_FLOAT_EQ(e.m_fMinimumCurrentLimit.load(), 1.0f);
             EXPECT_FLOAT_EQ(e.m_fMinimumVoltageLimit.load(), 100.0f);
             EXPECT_FLOAT_EQ(e.m_fCurrentRegulationTolerance.load(), 1.0f);
             EXPECT_FLOAT_EQ(e.m_fPeakCurrentRipple.load(), 2.0f);
             EXPECT_FLOAT_EQ(e.m_fEnergyToBeDelivered.load(), 20.0f);
         }},
        {"a power of 80 kW and more saturates instead of wrapping",
         [](NoltEVSE&, SeccSession& s) { s.m_fEVMaximumPowerLimit = 100000; },
         [](NoltEVSE& e) { return e.EventChargeParameterDiscoveryReq(); },
         kNoltMsgChargeParameterDiscovery,
         Cat(Cat(Bytes({0x03}), kEvBlock), Bytes({0x10, 0x0E, 0x00, 0x00, 0xE7, 0x04, 0x88, 0x13,
                                                  0xFF, 0x7F, 0x90, 0x01, 0xC8, 0x00, 0x5F, 0x50})),
         true, std::vector<uint8_t>(23, 0), 0, {}},
        {"cable check", {}, [](NoltEVSE& e) { return e.EventCableCheckReq(); }, kNoltMsgCableCheck,
         kEvBlock, true, Cat(Bytes({0x00, 0x01}), kReadyStatus), 0,
         [](NoltEVSE& e) {
             EXPECT_EQ(e.m_emProcess.load(), kEVSEProcessingType_Ongoing);
             EXPECT_EQ(e.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
         }},
        {"pre-charge, present voltage from bytes 6-7",
         [](NoltEVSE&, SeccSession& s) { s.m_fEVTargetCurrent = 1.5; },
         [](NoltEVSE& e) { return e.EventPreChargeReq(); }, kNoltMsgPrecharge,
         Cat(kEvBlock, Bytes({0x0F, 0x00, 0xA0, 0x0F})), true,
         Bytes({0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x9F, 0x0F}), 0,
         [](NoltEVSE& e) {
             // Status code 4 is the last byte of the status block, at offset 5, directly before
             // the voltage.
             EXPECT_EQ(e.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_IsolationMonitoringActive);
             // 9F 0F is 0x0F9F, 3999 tenths.
             EXPECT_FLOAT_EQ(e.m_fPresentVoltage.load(), 399.9f);
         }},
        {"power delivery: ChargeComplete byte 5, BulkChargeComplete byte 6", {},
         [](NoltEVSE& e) { return e.EventPowerDeliveryReq(kChargeProgressType_Start, 1); },
         kNoltMsgPowerDelivery, Cat(Cat(Bytes({0x00, 0x01}), kEvBlock), Bytes({0x00, 0x01, 0x00})),
         true, Bytes({0x00, 0x00, 0x00, 0x00, 0x01, 0x01}), 0,
         [](NoltEVSE& e) {
             // This reply has no processing byte, so the status block starts right after the
             // ResponseCode, at byte 1.
             EXPECT_EQ(e.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
             EXPECT_EQ(e.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Ready);
             EXPECT_EQ(e.Notification(), kEVSENotificationType_None);
         }},
        {"current demand: maxima of 0 or less leave the limits",
         [](NoltEVSE& e, SeccSession&) {
             // Known limits to start from, different from anything in the reply. Its three maxima
             // are 0, -1 (FF FF) and -32768 (00 80), and none of them may replace these.
             e.m_fMaximumCurrentLimit = 200;
             e.m_fMaximumVoltageLimit = 500;
             e.m_fMaximumPowerLimit = 50000;
         },
         [](NoltEVSE& e) { return e.EventCurrentDemandReq(); }, kNoltMsgCurrentDemand,
         Cat(kEvBlock, Bytes({0xE8, 0x03, 0xA0, 0x0F, 0xE7, 0x04, 0x88, 0x13, 0xF4, 0x01, 0x01,
                              0x00, 0xB0, 0x04, 0x00, 0x00, 0x58, 0x02, 0x00, 0x00})),
         true,
         Cat(Cat(Bytes({0x04}), Bytes({0x3C, 0x00, 0x00, 0x01, 0x01})),
             Bytes({0xE8, 0x03, 0xA0, 0x0F, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x01, 0x00, 0x01,
                    0x02})),
         kResponseCodeType_FAILED,
         [](NoltEVSE& e) {
             // The ResponseCode here is FAILED, yet the reply's values are still applied: a
             // refusal within the valid range is a complete answer, unlike one with a byte outside
             // its type.
             EXPECT_EQ(e.Notification(), kEVSENotificationType_None);
             // 3C 00 is 60, taken as it is and not as tenths.
             EXPECT_EQ(e.m_nNotificationDelay.load(), 60);
             EXPECT_FLOAT_EQ(e.m_fPresentCurrent.load(), 100.0f);
             EXPECT_FLOAT_EQ(e.m_fPresentVoltage.load(), 400.0f);
             EXPECT_FLOAT_EQ(e.m_fMaximumCurrentLimit.load(), 200.0f);
             EXPECT_FLOAT_EQ(e.m_fMaximumVoltageLimit.load(), 500.0f);
             EXPECT_FLOAT_EQ(e.m_fMaximumPowerLimit.load(), 50000.0f);
             // The flag bytes are 01 00 01, so the odd one out in the middle shows that each lands
             // in its own field.
             EXPECT_TRUE(e.m_bMaximumCurrentAchieved.load());
             EXPECT_FALSE(e.m_bMaximumVoltageAchieved.load());
             EXPECT_TRUE(e.m_bMaximumPowerAchieved.load());
             // The last of the 20 bytes.
             EXPECT_EQ(e.m_nSAScheduleID, 2);
         }},
        {"current demand: a maximum of 1250 sets 125.0 A",
         [](NoltEVSE& e, SeccSession&) { e.m_fMaximumCurrentLimit = 200; },
         [](NoltEVSE& e) { return e.EventCurrentDemandReq(); }, kNoltMsgCurrentDemand,
         Cat(kEvBlock, Bytes({0xE8, 0x03, 0xA0, 0x0F, 0xE7, 0x04, 0x88, 0x13, 0xF4, 0x01, 0x01,
                              0x00, 0xB0, 0x04, 0x00, 0x00, 0x58, 0x02, 0x00, 0x00})),
         true,
         Cat(Cat(Bytes({0x00}), Bytes({0x00, 0x00, 0x01, 0x01, 0x02})),
             Bytes({0xE8, 0x03, 0xA0, 0x0F, 0xE2, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x01})),
         0,
         [](NoltEVSE& e) {
             // E2 04 is 1250 tenths. A maximum above 0 does replace the 200 set in the prepare
             // step.
             EXPECT_FLOAT_EQ(e.m_fMaximumCurrentLimit.load(), 125.0f);
             // The board's wish to stop reaches the vehicle through the notification and status
             // code. The hook still returns 0 and the loop checks that no forced stop was
             // recorded.
             EXPECT_EQ(e.Notification(), kEVSENotificationType_StopCharging);
             EXPECT_EQ(e.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Shutdown);
             // The row before left this flag set, so the check also shows that a zero byte clears
             // it.
             EXPECT_FALSE(e.m_bMaximumCurrentAchieved.load());
         }},
        {"welding detection, present voltage from bytes 6-7", {},
         [](NoltEVSE& e) { return e.EventWeldingDetectionReq(); }, kNoltMsgWeddingDetecting,
         kEvBlock, true, Bytes({0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x2C, 0x01}), 0,
         [](NoltEVSE& e) { EXPECT_FLOAT_EQ(e.m_fPresentVoltage.load(), 30.0f); }},
        {"session stop", {}, [](NoltEVSE& e) { return e.EventSessionStopReq(); },
         kNoltMsgSessionStop, Bytes({0x00}), true, Bytes({0x00}), 0, {}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what an earlier row's prepare step changed in the session, such as the power of
        // 100000 or the target current of 1.5. It does not reset the adapter's own values.
        SetEvValues();
        if (c.prepare) c.prepare(m_evse, m_session);
        // Must be scripted before the hook starts, because the board answers while RunHook is
        // polling it.
        if (c.waits) m_board.ReplyTo(c.cmd, c.reply);
        // The hook blocks until its reply is there, so it runs on a second thread while this one
        // keeps the board and the adapter going.
        EXPECT_EQ(RunHook([&] { return c.call(m_evse); }), c.expect);
        PeerFrame frame;
        ASSERT_TRUE(m_board.NextOf(c.cmd, &frame, 1000));
        EXPECT_EQ(frame.data, c.request);
        if (c.check) c.check(m_evse);
        // A reply that was missed or thought too short would show up here as a stop.
        EXPECT_TRUE(m_evse.Stops().empty());
        // Leftover frames must go, or the next row could find one with the same command; the two
        // SLAC rows, for example, follow each other.
        m_board.Drain();
    }
}

TEST_F(NoltRequestTest, AReplyToAnotherCommandIsNotTakenForTheAwaitedOne) {
    // The stray frame is a well-formed CableCheck reply with ResponseCode 4. If the adapter
    // matched replies by arrival alone, the hook could return 4; the proper CurrentDemand reply is
    // 20 zero bytes and gives 0.
    m_board.ReplyTo(kNoltMsgCurrentDemand, Cat(Bytes({0x00}), std::vector<uint8_t>(19, 0)),
                    {{kNoltMsgCableCheck, Cat(Bytes({0x04, 0x00}), kReadyStatus)}});
    EXPECT_EQ(RunHook([&] { return m_evse.EventCurrentDemandReq(); }), 0);
    EXPECT_TRUE(m_evse.Stops().empty());
}

// Replies that count as no reply: the charge stops at once with the request's code, which also
// goes to the board.
TEST_F(NoltRequestTest, ShortRepliesCountAsNoReply) {
    struct BadReply {
        const char* name;
        std::vector<uint8_t> reply;
    };
    // Nineteen zero bytes would read as ResponseCode OK, so the missing last byte is the sole
    // reason to reject them.
    const BadReply cases[] = {
        {"19 of 20 bytes", std::vector<uint8_t>(19, 0)},
        {"no data at all", {}},
    };
    for (const BadReply& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case ended the session, so it is made active again; otherwise the check for
        // TERMINATED below would prove nothing.
        m_session.m_emSessionStatus = EM_SESSION_ACTIVE;
        m_evse.ClearStops();
        m_board.Drain();
        m_board.ReplyTo(kNoltMsgCurrentDemand, c.reply);
        EXPECT_EQ(RunHook([&] { return m_evse.EventCurrentDemandReq(); }), ERR_EVSE_NO_REPLY);
        // Compares the whole list, so a second stop for the same request would fail too.
        EXPECT_EQ(m_evse.Stops(), std::vector<int>{ERR_NOLT_CURRENT_DEMAND_TIMEOUT});
        EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
        PeerFrame frame;
        ASSERT_TRUE(m_board.NextOf(kNoltMsgStopReason, &frame, 1000));
        // The code travels as a positive four-byte number, low byte first: 06 3B is 0x3B06, or
        // 15110.
        EXPECT_EQ(frame.data, Bytes({0x06, 0x3B, 0x00, 0x00}));
    }
}

// A whole reply whose ResponseCode, processing or status bytes lie outside their types is an
// answer all the same: the vehicle is refused that request (FAILED), the value is logged, none of
// the reply's values is taken, and the charge is not stopped as if the board had been silent.
TEST_F(NoltRequestTest, OutOfRangeRepliesAreAnsweredFailed) {
    struct BadReply {
        const char* name;
        uint8_t cmd;
        std::vector<uint8_t> reply;
        // Text that must appear on standard output, naming the field and the rejected value.
        const char* logged;
    };
    // CurrentDemand: code, status block, present current and voltage (0x0FA0 = 400.0), ...
    const std::vector<uint8_t> tail = Cat(Bytes({0xA0, 0x0F, 0x00, 0x00, 0xA0, 0x0F, 0x00, 0x00}), std::vector<uint8_t>(6, 0));
    // The replies have their full length and one byte outside its type, so the range check is what
    // rejects them and not the length check.
    const BadReply cases[] = {
        {"ResponseCode 27", kNoltMsgCurrentDemand, Cat(Cat(Bytes({27}), kReadyStatus), tail), "ResponseCode 27"},
        {"notification 3", kNoltMsgCurrentDemand, Cat(Bytes({0x00, 0x00, 0x00, 0x03, 0x01, 0x01}), tail), "notification 3"},
        {"isolation 5", kNoltMsgCurrentDemand, Cat(Bytes({0x00, 0x00, 0x00, 0x00, 0x05, 0x01}), tail), "isolation 5"},
        {"status code 12", kNoltMsgCurrentDemand, Cat(Bytes({0x00, 0x00, 0x00, 0x00, 0x01, 0x0C}), tail), "status 12"},
        {"processing 3", kNoltMsgCableCheck, Cat(Bytes({0x00, 0x03}), kReadyStatus), "processing 3"},
    };
    for (const BadReply& c : cases) {
        SCOPED_TRACE(c.name);
        m_session.m_emSessionStatus = EM_SESSION_ACTIVE;
        m_evse.ClearStops();
        // Marker values that differ from what the replies carry, for instance 1.0 V against 400.0
        // V. If any part of a rejected reply were applied, a marker would change.
        m_evse.m_fPresentVoltage = 1.0f;
        m_evse.m_emProcess = kEVSEProcessingType_Finished;
        m_evse.m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_NotReady;
        m_board.Drain();
        m_board.ReplyTo(c.cmd, c.reply);
        // Capturing starts before the hook and ends after RunHook has collected its result, so the
        // hook's log lines are complete by then.
        testing::internal::CaptureStdout();
        const int result = RunHook([&] {
            // The processing byte is tested through CableCheck, because a CurrentDemand reply has
            // none.
            return c.cmd == kNoltMsgCableCheck ? m_evse.EventCableCheckReq() : m_evse.EventCurrentDemandReq();
        });
        const std::string log = testing::internal::GetCapturedStdout();
        // FAILED is a ResponseCode that goes to the vehicle; ERR_EVSE_NO_REPLY would mean that the
        // board had not answered.
        EXPECT_EQ(result, kResponseCodeType_FAILED);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_TRUE(m_evse.Stops().empty());
        EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_ACTIVE);
        // Exact comparison is right here: the marker must be untouched, not merely close.
        EXPECT_EQ(m_evse.m_fPresentVoltage.load(), 1.0f);
        EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Finished);
        EXPECT_EQ(m_evse.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_NotReady);
        PeerFrame frame;
        // Waits 200 ms for a frame that must not come, since a stop reason could arrive a little
        // after the hook has returned.
        EXPECT_FALSE(m_board.NextOf(kNoltMsgStopReason, &frame, 200)) << "no stop reason goes to the board";
    }
}

TEST_F(NoltRequestTest, ABoardThatNeverAnswersEndsTheSessionAfterThreeSeconds) {
    // No reply is scripted, so the hook runs into its real-time limit. The manual clock stands
    // still meanwhile, so the heartbeat credit cannot run out and the one stop recorded below
    // belongs to the request.
    EXPECT_EQ(RunHook([&] { return m_evse.EventCurrentDemandReq(); }), ERR_EVSE_NO_REPLY);
    EXPECT_EQ(m_evse.Stops(), std::vector<int>{ERR_NOLT_CURRENT_DEMAND_TIMEOUT});
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
    PeerFrame frame;
    ASSERT_TRUE(m_board.NextOf(kNoltMsgStopReason, &frame, 1000));
    EXPECT_EQ(frame.data, Bytes({0x06, 0x3B, 0x00, 0x00}));
}

// Without a serial port every frame is refused (no assertion, nothing written to a descriptor
// that is not the board's) and each request is unanswered at once, with its own code.
TEST(NoltClosedPort, EveryRequestIsRefusedAndStopsWithItsCode) {
    // The tree is reset and no board is linked into it, so the serial device does not exist and
    // OpenPort fails.
    StationTree::Reset();
    StationTree::WriteAdcRaw(kRawStateC);
    TestNolt evse(0);
    evse.m_pSlac.reset(new FakeSlac);
    ASSERT_EQ(evse.OpenPort(), -1);
    station::ManualClock clock;
    evse.SetHeartbeatClock(clock);
    SeccSession session;
    // Calls the base class directly. The adapter's own EventSLAC would send a SLAC result, which
    // has no port to go to and would already cause a stop.
    evse.EvseInterface::EventSLAC(kSLACStateMatched, 10, kEvMac);
    // The session must carry the same MAC as the SLAC match above.
    std::memcpy(session.m_usRemoteMAC, kEvMac, sizeof kEvMac);
    ASSERT_EQ(evse.RegisterSession(&session), &evse);

    struct Refused {
        const char* name;
        std::function<int(NoltEVSE&)> call;
        int code;
    };
    // Some requests share a code: service discovery stops with the SLAC result's, and session stop
    // with welding detection's. The code alone therefore does not always tell which request
    // failed.
    const Refused cases[] = {
        {"SLAC result", [](NoltEVSE& e) { return e.EventSLAC(kSLACStateMatched, 1, kEvMac); },
         ERR_NOLT_SLAC_RESULT_TIMEOUT},
        {"service discovery",
         [](NoltEVSE& e) { return e.EventServiceDiscovery("", kServiceCategoryType_EVCharging); },
         ERR_NOLT_SLAC_RESULT_TIMEOUT},
        {"payment selection",
         [](NoltEVSE& e) { return e.EventStatePaymentServiceSelection(EM_PAYMENT_EXTERNAL); },
         ERR_NOLT_PAYMENT_SELECTION_TIMEOUT},
        {"authorization", [](NoltEVSE& e) { return e.EventAuthorizationReq("", nullptr); },
         ERR_NOLT_AUTHORIZATION_TIMEOUT},
        {"cable check", [](NoltEVSE& e) { return e.EventCableCheckReq(); },
         ERR_NOLT_CABLE_CHECK_TIMEOUT},
        {"charge parameters", [](NoltEVSE& e) { return e.EventChargeParameterDiscoveryReq(); },
         ERR_NOLT_CHARGE_PARAMETER_TIMEOUT},
        {"pre-charge", [](NoltEVSE& e) { return e.EventPreChargeReq(); }, ERR_NOLT_PRE_CHARGE_TIMEOUT},
        {"power delivery",
         [](NoltEVSE& e) { return e.EventPowerDeliveryReq(kChargeProgressType_Stop, 1); },
         ERR_NOLT_POWER_DELIVERY_TIMEOUT},
        {"current demand", [](NoltEVSE& e) { return e.EventCurrentDemandReq(); },
         ERR_NOLT_CURRENT_DEMAND_TIMEOUT},
        {"welding detection", [](NoltEVSE& e) { return e.EventWeldingDetectionReq(); },
         ERR_NOLT_WELDING_STOP_TIMEOUT},
        {"session stop", [](NoltEVSE& e) { return e.EventSessionStopReq(); },
         ERR_NOLT_WELDING_STOP_TIMEOUT},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is emptied for each row, while the session is not set back to active. The
        // recorder notes the call before it passes it on, so a stop is counted even if the session
        // has already ended.
        evse.ClearStops();
        // Called directly on the test thread: a refused frame leaves no reply to wait for, so
        // nobody has to turn the adapter meanwhile.
        EXPECT_EQ(c.call(evse), ERR_EVSE_NO_REPLY);
        EXPECT_EQ(evse.Stops(), std::vector<int>{c.code});
    }
    // The no-reply hooks and the heartbeat go on without a port.
    EXPECT_EQ(evse.EventHandshake(), 0);
    // One whole heartbeat period, so the next turn is due to send a heartbeat.
    clock.AdvanceMs(1300);
    evse.TskProc();
    // No Init ever arrived, so the credit starts at 0 and the period still takes one away,
    // although the frame cannot be sent.
    EXPECT_EQ(evse.HeartCredit(), -1);
    // Needed before the end of the test: the session is destroyed before the adapter, whose
    // destructor waits for its session to unregister.
    evse.UnRegisterSession(&session);
}

}  // namespace
}  // namespace nolt_test
