// The DIN request cycle: response code mapping, the transition table, SessionID and sequence
// checks, the out-of-order SessionStop, and answers checked against the golden DIN vectors.
#include <atomic>
#include <fstream>
#include <functional>
#include <typeinfo>

#include "din_fixture.h"
#include "dinState/DinStateAuthorization.h"
#include "dinState/DinStateCableCheck.h"
#include "dinState/DinStateCurrentDemand.h"
#include "dinState/DinStateFactory.h"
#include "dinState/DinStatePaymentServiceSelection.h"
#include "dinState/DinStateSessionStop.h"
#include "dinState/DinStateWeldDetectionReq.h"
#include "state/StateFactory.h"

namespace dintest {
namespace {

// A state whose holds are recorded instead of slept.
template <typename T>
class NoHold : public T {
public:
    using T::T;
    // The lengths in milliseconds, in call order. Tests compare the whole vector, so a second hold
    // or a missing one fails as well as a wrong length.
    std::vector<int> held;

protected:
    // Returns at once, so a test with this state neither waits nor needs a moving clock.
    void Hold(int ms) override { held.push_back(ms); }
};

// Each code is checked twice: by asking DinCode directly, and by letting the adapter give it to a
// SessionStop and decoding the answer, which shows that the response path really uses the mapping.
TEST_F(DinFixture, ResponseCodesAreMappedOntoDinsEnumeration) {
    struct Row {
        int adapterCode;
        int dinCode;
    };
    // The rows cover codes that DIN has under the same name, one it has under another name (the
    // wrong energy transfer mode), and codes it lacks, which become plain FAILED. Of the bare
    // numbers, 26 still has a DIN code of its own, while 27 and -3 fall back to FAILED.
    const Row rows[] = {
        {kResponseCodeType_OK, dinresponseCodeType_OK},
        {kResponseCodeType_FAILED_SequenceError, dinresponseCodeType_FAILED_SequenceError},
        {kResponseCodeType_FAILED_ChargingProfileInvalid, dinresponseCodeType_FAILED_ChargingProfileInvalid},
        {kResponseCodeType_FAILED_MeteringSignatureNotValid, dinresponseCodeType_FAILED_MeteringSignatureNotValid},
        {kResponseCodeType_FAILED_NoChargeServiceSelected, dinresponseCodeType_FAILED},
        {kResponseCodeType_FAILED_WrongEnergyTransferMode, dinresponseCodeType_FAILED_WrongEnergyTransferType},
        {kResponseCodeType_FAILED_ContactorError, dinresponseCodeType_FAILED},
        {kResponseCodeType_FAILED_CertificateRevoked, dinresponseCodeType_FAILED},
        {26, dinresponseCodeType_FAILED_EVSEPresentVoltageToLow},
        {27, dinresponseCodeType_FAILED},
        {-3, dinresponseCodeType_FAILED},
    };
    auto state = Make<DinStateSessionStop>(EM_SECC_STATE_SESSION_STOP);
    for (const Row& row : rows) {
        EXPECT_EQ(row.dinCode, static_cast<int>(state->DinCode(row.adapterCode))) << row.adapterCode;
        // And what goes on the wire.
        m_evse.sessionStop = row.adapterCode;
        // LastAnswer must not find the answer of an earlier row if this one sends nothing.
        m_client->sent.clear();
        // The result is the same for every row: the session ends after a SessionStop even when the
        // adapter refuses it. Only the code in the answer differs.
        EXPECT_EQ(ERR_V2G_SESSION_TERMINATE,
                  Respond(state.get(), Request([](dinBodyType& b) { b.SessionStopReq_isUsed = 1; })));
        EXPECT_EQ(row.dinCode, static_cast<int>(LastAnswer().V2G_Message.Body.SessionStopRes.ResponseCode));
    }
}

// Fills a body with the request of state `r` (the fields left zero still encode).
void PutRequest(dinBodyType& b, EM_SECC_STATE_T r) {
    // The isUsed flag is what selects the body element, so each case sets exactly one of them.
    // Content is added only where a zeroed request would not do for these tests.
    switch (r) {
        case EM_SECC_STATE_SESSION_SETUP:
            b.SessionSetupReq_isUsed = 1;
            b.SessionSetupReq.EVCCID.bytesLen = 1;
            break;
        case EM_SECC_STATE_SERVICE_DISCOVERY: b.ServiceDiscoveryReq_isUsed = 1; break;
        case EM_SECC_STATE_SERVICE_DETAIL: b.ServiceDetailReq_isUsed = 1; break;
        case EM_SECC_STATE_PAYMENT_SERVICE_SELECTION:
            b.ServicePaymentSelectionReq_isUsed = 1;
            b.ServicePaymentSelectionReq.SelectedPaymentOption = dinpaymentOptionType_ExternalPayment;
            // One selected service with ID 1. The golden vector test overwrites slot 0 with
            // another ID afterwards and relies on the length set here.
            b.ServicePaymentSelectionReq.SelectedServiceList.SelectedService.arrayLen = 1;
            b.ServicePaymentSelectionReq.SelectedServiceList.SelectedService.array[0].ServiceID = 1;
            break;
        // DIN has no state for this request, but the message can still be built: the transition
        // table uses it as one that has to be refused.
        case EM_SECC_STATE_PAYMENT_DETAILS: b.PaymentDetailsReq_isUsed = 1; break;
        case EM_SECC_STATE_AUTHORIZATION: b.ContractAuthenticationReq_isUsed = 1; break;
        case EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY:
            b.ChargeParameterDiscoveryReq_isUsed = 1;
            b.ChargeParameterDiscoveryReq.EVRequestedEnergyTransferType = dinEVRequestedEnergyTransferType_DC_extended;
            b.ChargeParameterDiscoveryReq.DC_EVChargeParameter_isUsed = 1;
            break;
        case EM_SECC_STATE_CABLE_CHECK: b.CableCheckReq_isUsed = 1; break;
        case EM_SECC_STATE_PRE_CHARGE: b.PreChargeReq_isUsed = 1; break;
        case EM_SECC_STATE_POWER_DELIVERY: b.PowerDeliveryReq_isUsed = 1; break;
        case EM_SECC_STATE_CHARGING_STATUS: b.ChargingStatusReq_isUsed = 1; break;
        case EM_SECC_STATE_CURRENT_DEMAND: b.CurrentDemandReq_isUsed = 1; break;
        case EM_SECC_STATE_METERING_RECEIPT:
            b.MeteringReceiptReq_isUsed = 1;
            b.MeteringReceiptReq.SessionID.bytesLen = 1;
            break;
        case EM_SECC_STATE_WELDING_DETECTION: b.WeldingDetectionReq_isUsed = 1; break;
        case EM_SECC_STATE_SESSION_STOP: b.SessionStopReq_isUsed = 1; break;
        // Any other state leaves the body without a request.
        default: break;
    }
}

// Each row puts one request to a newly made state and expects one of three outcomes: 0 when the
// state handles it itself, ERR_V2G_STATE_CHANGE with the state to switch to, or
// ERR_V2G_SEQUENCE_ERROR with a refusal already sent.
TEST_F(DinFixture, TransitionTableSwitchesOnlyWhereDinAllowsIt) {
    struct Row {
        EM_SECC_STATE_T state;
        EM_SECC_STATE_T request;
        int result;               // of CheckRequest
        EM_SECC_STATE_T next;     // named for a switch
    };
    // PreCharge and PowerDelivery can switch to each other, but CableCheck does not switch on a
    // PreChargeReq: that step comes from its own Finished answer, whose builder names PreCharge as
    // the next state. A PreChargeReq that arrives while CableCheck is still the current state is
    // therefore a sequence error.
    const Row rows[] = {
        {EM_SECC_STATE_SESSION_SETUP, EM_SECC_STATE_SESSION_SETUP, 0, EM_SECC_STATE_UNKNOWN},
        {EM_SECC_STATE_SERVICE_DISCOVERY, EM_SECC_STATE_SESSION_SETUP, ERR_V2G_SEQUENCE_ERROR, EM_SECC_STATE_UNKNOWN},
        {EM_SECC_STATE_SERVICE_DETAIL, EM_SECC_STATE_SERVICE_DETAIL, 0, EM_SECC_STATE_UNKNOWN},
        {EM_SECC_STATE_SERVICE_DETAIL, EM_SECC_STATE_PAYMENT_SERVICE_SELECTION, ERR_V2G_STATE_CHANGE, EM_SECC_STATE_PAYMENT_SERVICE_SELECTION},
        {EM_SECC_STATE_PAYMENT_SERVICE_SELECTION, EM_SECC_STATE_PAYMENT_DETAILS, ERR_V2G_SEQUENCE_ERROR, EM_SECC_STATE_UNKNOWN},
        {EM_SECC_STATE_AUTHORIZATION, EM_SECC_STATE_AUTHORIZATION, 0, EM_SECC_STATE_UNKNOWN},
        {EM_SECC_STATE_CABLE_CHECK, EM_SECC_STATE_PRE_CHARGE, ERR_V2G_SEQUENCE_ERROR, EM_SECC_STATE_UNKNOWN},
        {EM_SECC_STATE_PRE_CHARGE, EM_SECC_STATE_POWER_DELIVERY, ERR_V2G_STATE_CHANGE, EM_SECC_STATE_POWER_DELIVERY},
        {EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_PRE_CHARGE, ERR_V2G_STATE_CHANGE, EM_SECC_STATE_PRE_CHARGE},
        {EM_SECC_STATE_CHARGING_STATUS, EM_SECC_STATE_METERING_RECEIPT, ERR_V2G_STATE_CHANGE, EM_SECC_STATE_METERING_RECEIPT},
        {EM_SECC_STATE_CHARGING_STATUS, EM_SECC_STATE_POWER_DELIVERY, ERR_V2G_STATE_CHANGE, EM_SECC_STATE_POWER_DELIVERY},
        {EM_SECC_STATE_CURRENT_DEMAND, EM_SECC_STATE_POWER_DELIVERY, ERR_V2G_STATE_CHANGE, EM_SECC_STATE_POWER_DELIVERY},
        // No renegotiation in DIN.
        {EM_SECC_STATE_CURRENT_DEMAND, EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, ERR_V2G_SEQUENCE_ERROR, EM_SECC_STATE_UNKNOWN},
        {EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_CHARGING_STATUS, ERR_V2G_STATE_CHANGE, EM_SECC_STATE_CHARGING_STATUS},
        {EM_SECC_STATE_WELDING_DETECTION, EM_SECC_STATE_SESSION_STOP, ERR_V2G_STATE_CHANGE, EM_SECC_STATE_SESSION_STOP},
        {EM_SECC_STATE_WELDING_DETECTION, EM_SECC_STATE_CURRENT_DEMAND, ERR_V2G_SEQUENCE_ERROR, EM_SECC_STATE_UNKNOWN},
        {EM_SECC_STATE_SESSION_STOP, EM_SECC_STATE_SESSION_STOP, 0, EM_SECC_STATE_UNKNOWN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "state " << row.state << " request " << row.request);
        // The factory returns a raw pointer that the caller has to delete.
        std::unique_ptr<SeccState> made(CreateDinSeccState(m_session.get(), row.state));
        ASSERT_TRUE(made);
        auto* state = static_cast<DinSeccState*>(made.get());
        // Set by hand because the DIN factory is called directly here; it has to be in place
        // before the request is checked.
        state->m_selfState = row.state;
        m_client->sent.clear();
        const dinEXIDocument req = Request([&](dinBodyType& b) { PutRequest(b, row.request); });
        // Only the check runs, not the whole response path, so an accepted request produces no
        // answer in this test.
        EXPECT_EQ(row.result, state->CheckRequest(&req));
        EXPECT_EQ(row.next, state->NextState());
        if (row.result == ERR_V2G_SEQUENCE_ERROR) {
            // Answered in the request's own response type with FAILED_SequenceError.
            const dinEXIDocument answer = LastAnswer();
            // PrepareResponse also hands over a raw pointer. The temporary unique_ptr frees it at
            // the end of this statement, after the document has been copied.
            const dinEXIDocument expect = *std::unique_ptr<dinEXIDocument>(
                state->PrepareResponse(row.request, kResponseCodeType_FAILED_SequenceError));
            // Comparing the encodings covers header and body in one go and ignores bytes of the
            // structures that are not part of the message.
            EXPECT_EQ(EncodeHex(expect), EncodeHex(answer));
        } else {
            // Neither a request the state handles itself nor a switch may send anything at this
            // point: the answer is still to be made, and one sent here would be a second one.
            EXPECT_TRUE(m_client->sent.empty());
        }
    }
    // DIN has no state for the certificate and PaymentDetails requests.
    EXPECT_EQ(nullptr, CreateDinSeccState(m_session.get(), EM_SECC_STATE_PAYMENT_DETAILS));
    EXPECT_EQ(nullptr, CreateDinSeccState(m_session.get(), EM_SECC_STATE_CERTIFICATE_INSTALLATION));
}

// The station's factory makes a DIN session's states only through the DIN maker handed in, as
// the DIN classes configured by the shared table; the ISO 15118-2 states do not depend on it.
TEST_F(DinFixture, StationFactoryMakesDinStatesThroughTheMakerHandedIn) {
    const StationStateFactory withDin(CreateDinSeccState);
    const StationStateFactory isoOnly;
    SeccSession* session = m_session.get();
    // Walks through the enumeration by number, so it also reaches the values between the two ends
    // for which DIN has no state.
    for (int n = EM_SECC_STATE_SESSION_SETUP; n <= EM_SECC_STATE_SESSION_STOP; ++n) {
        const auto next = static_cast<EM_SECC_STATE_T>(n);
        SCOPED_TRACE(testing::Message() << "state " << n);
        StateTraits traits{};
        // The shared table is the reference twice over: its result says whether a DIN state must
        // exist at all, and its traits say how that state must be set up.
        const bool dinHasIt = LookupStateTraits(next, kProtocol70121, &traits);
        std::unique_ptr<SessionState> din(withDin.MakeState(session, kProtocol70121, next));
        // Both ways of failing are caught, a state that is missing and one that DIN should not
        // have. It is an ASSERT because the traits mean nothing if the two disagree.
        ASSERT_EQ(dinHasIt, din != nullptr);
        if (din) {
            const auto* made = dynamic_cast<const DinSeccState*>(din.get());
            ASSERT_NE(nullptr, made);
            std::unique_ptr<SeccState> bare(CreateDinSeccState(session, next));
            // typeid on the objects themselves gives their run-time class, so this compares the
            // concrete state classes and not the pointer types.
            EXPECT_EQ(typeid(*bare), typeid(*made));
            EXPECT_EQ(next, made->SelfState());
            EXPECT_EQ(traits.isoName, made->Name());
            EXPECT_EQ(traits.budgetMs, made->m_nMaxPerformaceTime);
        }
        // Without a DIN maker there is no DIN state for any value, not even where the table has an
        // entry. The unique_ptr frees a state that was made against expectation.
        EXPECT_EQ(nullptr, std::unique_ptr<SessionState>(isoOnly.MakeState(session, kProtocol70121, next)));

        std::unique_ptr<SessionState> iso(withDin.MakeState(session, kProtocol15118, next));
        std::unique_ptr<SessionState> isoAlone(isoOnly.MakeState(session, kProtocol15118, next));
        // The ISO states must exist over the whole range, including the values for which the DIN
        // lookup has nothing.
        ASSERT_TRUE(iso && isoAlone);
        EXPECT_EQ(typeid(*isoAlone), typeid(*iso));
        EXPECT_EQ(nullptr, dynamic_cast<const DinSeccState*>(iso.get()));
    }
}

TEST_F(DinFixture, ForeignSessionIdIsAnsweredUnknownSession) {
    auto state = Make<DinStateCurrentDemand>(EM_SECC_STATE_CURRENT_DEMAND);
    dinEXIDocument req = Request([](dinBodyType& b) { b.CurrentDemandReq_isUsed = 1; });
    // Inverting the bits makes the first byte differ whatever the session's ID is (0x00 becomes
    // 0xFF, 0x5A becomes 0xA5). One differing byte has to be enough for a refusal.
    req.V2G_Message.Header.SessionID.bytes[0] ^= 0xFF;
    EXPECT_EQ(ERR_V2G_UNKNOWN_SESSION, Respond(state.get(), req));
    const dinEXIDocument answer = LastAnswer();
    // The refusal goes out as the response type that belongs to the request, so this has to hold
    // before the code in it is read.
    ASSERT_TRUE(answer.V2G_Message.Body.CurrentDemandRes_isUsed);
    EXPECT_EQ(dinresponseCodeType_FAILED_UnknownSession, answer.V2G_Message.Body.CurrentDemandRes.ResponseCode);
}

TEST_F(DinFixture, SessionStopDuringCableCheckIsAnsweredOkThenEndsAfterTheHold) {
    NoHold<DinStateCableCheck> state(m_session.get());
    state.m_selfState = EM_SECC_STATE_CABLE_CHECK;
    // Result and answer differ on purpose: the caller is told of a sequence error, which ends the
    // session, while the vehicle gets an ordinary SessionStopRes with OK.
    EXPECT_EQ(ERR_V2G_SEQUENCE_ERROR,
              Respond(&state, Request([](dinBodyType& b) { b.SessionStopReq_isUsed = 1; })));
    ASSERT_EQ(1u, m_client->sent.size());
    const dinEXIDocument answer = LastAnswer();
    ASSERT_TRUE(answer.V2G_Message.Body.SessionStopRes_isUsed);
    EXPECT_EQ(dinresponseCodeType_OK, answer.V2G_Message.Body.SessionStopRes.ResponseCode);
    // The braces make a vector with the single element 1500, so exactly one hold of 1500 ms is
    // expected.
    EXPECT_EQ(std::vector<int>{1500}, state.held);
}

TEST_F(DinFixture, SessionStopAfterWeldingIsNoDisorder) {
    NoHold<DinStateSessionStop> state(m_session.get());
    state.m_selfState = EM_SECC_STATE_SESSION_STOP;
    // Here the request is in order, so the result is the regular end of the session and no hold
    // follows.
    EXPECT_EQ(ERR_V2G_SESSION_TERMINATE,
              Respond(&state, Request([](dinBodyType& b) { b.SessionStopReq_isUsed = 1; })));
    EXPECT_TRUE(state.held.empty());
}

// A refused WeldingDetection is answered (FAILED, 100 % duty) before its hold: the hold only keeps
// the connection open after the answer. An accepted one is not held.
TEST_F(DinFixture, RefusedWeldingDetectionIsAnsweredBeforeItsHold) {
    // Unlike NoHold, this state also notes how many packets had been sent when the hold began,
    // which is what makes the order of answer and hold visible.
    class Watched : public DinStateWeldDetectionReq {
    public:
        Watched(SeccSession* session, const CaptureClient* client)
            : DinStateWeldDetectionReq(session), m_client(client) {}
        std::vector<int> held;
        std::vector<size_t> sentAtHold;

    protected:
        void Hold(int ms) override {
            held.push_back(ms);
            // 1 means that the answer had already gone out, 0 would mean that the hold came first.
            // Counting after Respond has returned could not tell the two apart.
            sentAtHold.push_back(m_client->sent.size());
        }

    private:
        // Only observed; the fixture's client has to outlive the state.
        const CaptureClient* m_client;
    };
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        m_evse.welding = refused ? kResponseCodeType_FAILED : kResponseCodeType_OK;
        m_client->sent.clear();
        // A new state for each pass, so both records start empty and the accepted case cannot
        // inherit the hold of the refused one.
        Watched state(m_session.get(), m_client);
        state.m_selfState = EM_SECC_STATE_WELDING_DETECTION;
        EXPECT_EQ(refused ? ERR_V2G_EVSE_REFUSED : 0,
                  Respond(&state, Request([](dinBodyType& b) { b.WeldingDetectionReq_isUsed = 1; })));
        ASSERT_EQ(1u, m_client->sent.size());
        EXPECT_EQ(refused ? dinresponseCodeType_FAILED : dinresponseCodeType_OK,
                  LastAnswer().V2G_Message.Body.WeldingDetectionRes.ResponseCode);
        EXPECT_EQ(state.held, refused ? std::vector<int>{DinSeccState::kWeldingRefusedDelayMs} : std::vector<int>{});
        EXPECT_EQ(state.sentAtHold, refused ? std::vector<size_t>{1} : std::vector<size_t>{}) << "answer first";
    }
}

// A clock that moves on by itself: every reading is 250 ms after the one before.
class RunningClock final : public station::Clock {
public:
    // fetch_add returns the value before the addition, so 250 is added once more to give the new
    // time: the first reading is 250, the second 500. The counter is mutable because reading the
    // clock is a const operation that moves it.
    int64_t NowMs() const override { return m_now.fetch_add(250) + 250; }

private:
    mutable std::atomic<int64_t> m_now{0};
};

// The holds are deadlines on the session's clock: a clock that moves covers them, and each ends
// only once that clock has passed its length.
TEST_F(DinFixture, HoldsRunOnTheSessionClock) {
    static RunningClock clock;  // outlives the fixture's session
    m_session->SetClock(clock);
    struct Row {
        const char* what;
        EM_SECC_STATE_T self;
        // A std::function gives the different lambdas one common type, so that they fit into the
        // same table.
        std::function<void(dinBodyType&)> body;
        int result;
        int holdMs;
    } rows[] = {
        {"refused WeldingDetection", EM_SECC_STATE_WELDING_DETECTION,
         [](dinBodyType& b) { b.WeldingDetectionReq_isUsed = 1; }, ERR_V2G_EVSE_REFUSED,
         DinSeccState::kWeldingRefusedDelayMs},
        {"SessionStop during CableCheck", EM_SECC_STATE_CABLE_CHECK,
         [](dinBodyType& b) { b.SessionStopReq_isUsed = 1; }, ERR_V2G_SEQUENCE_ERROR,
         DinSeccState::kDisorderStopDelayMs},
    };
    // An accepted WeldingDetection has no hold, so without this refusal the first row would have
    // nothing to measure.
    m_evse.welding = kResponseCodeType_FAILED;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // These are the real states, not the recording ones, so their own Hold runs against the
        // session's clock.
        std::unique_ptr<DinSeccState> state;
        if (row.self == EM_SECC_STATE_WELDING_DETECTION) {
            state = Make<DinStateWeldDetectionReq>(row.self);
        } else {
            state = Make<DinStateCableCheck>(row.self);
        }
        const int64_t before = clock.NowMs();
        EXPECT_EQ(row.result, Respond(state.get(), Request(row.body)));
        // The two readings alone are 250 ms apart. A hold of 1500 ms needs six such steps, so the
        // clock must have been read at least five more times in between; a hold timed by another
        // clock would leave the difference too small. Only the lower bound is checked, because
        // other readings move the time on as well.
        EXPECT_GE(clock.NowMs() - before, row.holdMs);
    }
}

// The minimal golden vector of a response: its SessionID and hex.
struct Golden {
    // 16 hex digits, the 8 bytes of the session ID.
    std::string sessionId;
    std::string hex;
};
// Takes the first line that has both the message name and the kind "minimal". The lines are
// searched as text and not parsed as JSON, so the spacing after the colons in the vector file has
// to match these patterns.
Golden FindGolden(const std::string& message) {
    const char* root = std::getenv("STATION_SOURCE_DIR");
    // Without the environment variable the path is relative to the working directory, so the test
    // then has to be started three levels below the source root.
    std::ifstream in(std::string(root != nullptr ? root : "../../..") + "/tests/secc/exi/vectors/din.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"message\": \"" + message + "\"") == std::string::npos) continue;
        if (line.find("\"kind\": \"minimal\"") == std::string::npos) continue;
        Golden g;
        // The 8 is the length of the search text itself, so h points to the first hex digit, and
        // the value runs up to the next quote. In the same way 11 skips the <SessionID> tag below.
        const size_t h = line.find("\"hex\": \"") + 8;
        g.hex = line.substr(h, line.find('"', h) - h);
        const size_t s = line.find("<SessionID>") + 11;
        g.sessionId = line.substr(s, 16);
        return g;
    }
    // A file that cannot be opened and a message without a vector both end here with empty
    // strings. The caller has to check hex before it uses the session ID.
    return {};
}

TEST_F(DinFixture, AnswersMatchTheGoldenVectors) {
    struct Row {
        const char* message;
        EM_SECC_STATE_T state;
        EM_SECC_STATE_T request;
        // A pointer to a member, so that each row can name the adapter answer it sets; it is
        // applied to m_evse below.
        int FakeEvse::*event;  // the adapter code to play
        int code;
        EVSEProcessingType process;
    };
    const Row rows[] = {
        // An unknown selected service.
        {"ServicePaymentSelectionRes", EM_SECC_STATE_PAYMENT_SERVICE_SELECTION, EM_SECC_STATE_PAYMENT_SERVICE_SELECTION,
         &FakeEvse::payment, 0, kEVSEProcessingType_Finished},
        {"ContractAuthenticationRes", EM_SECC_STATE_AUTHORIZATION, EM_SECC_STATE_AUTHORIZATION,
         &FakeEvse::authorization, 0, kEVSEProcessingType_Ongoing},
        {"SessionStopRes", EM_SECC_STATE_SESSION_STOP, EM_SECC_STATE_SESSION_STOP, &FakeEvse::sessionStop,
         kResponseCodeType_FAILED_WrongEnergyTransferMode, kEVSEProcessingType_Finished},
        {"CableCheckRes", EM_SECC_STATE_CABLE_CHECK, EM_SECC_STATE_CABLE_CHECK, &FakeEvse::cableCheck,
         kResponseCodeType_FAILED_ServiceIDInvalid, kEVSEProcessingType_Ongoing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const Golden g = FindGolden(row.message);
        ASSERT_FALSE(g.hex.empty());
        // Two digits make one byte: for i = 1, digits 2 and 3 are read, so "1B" gives 27. The
        // session must take over the vector's ID before the request is made, because the ID is
        // part of the encoded answer and has to match in the request too.
        for (int i = 0; i < 8; ++i) {
            m_session->m_sessionID[i] = static_cast<unsigned char>(std::stoi(g.sessionId.substr(2 * i, 2), nullptr, 16));
        }
        // The adapter object is shared by all rows, so a code set by an earlier row stays. Each
        // row sets the one its own state asks for, and the processing value is set anew each time.
        m_evse.*(row.event) = row.code;
        m_evse.m_emProcess = row.process;
        std::unique_ptr<SeccState> made(CreateDinSeccState(m_session.get(), row.state));
        auto* state = static_cast<DinSeccState*>(made.get());
        state->m_selfState = row.state;
        m_client->sent.clear();
        // The result is not looked at: the rows end differently, and only the bytes that were sent
        // matter here.
        Respond(state, Request([&](dinBodyType& b) {
            PutRequest(b, row.request);
            if (row.request == EM_SECC_STATE_PAYMENT_SERVICE_SELECTION) {
                // Replaces the ID 1 that PutRequest put in. The refusal in this row comes from the
                // selected service and not from the adapter's code.
                b.ServicePaymentSelectionReq.SelectedServiceList.SelectedService.array[0].ServiceID = 77;
            }
        }));
        ASSERT_EQ(1u, m_client->sent.size());
        const std::vector<unsigned char>& packet = m_client->sent[0];
        std::string hex;
        // Starts behind the 8-byte V2GTP header, since the vectors hold only the EXI payload.
        for (size_t i = 8; i < packet.size(); ++i) {
            static const char* kHex = "0123456789abcdef";
            // High half first, then the low half: 0x9A becomes "9a". The digits are lower case,
            // and the comparison below depends on the vectors being written the same way.
            hex += kHex[packet[i] >> 4];
            hex += kHex[packet[i] & 15];
        }
        EXPECT_EQ(g.hex, hex);
    }
}

}  // namespace
}  // namespace dintest
