// The ISO 15118-2 request cycle of the state base on a real loopback connection: SessionID and
// sequence checks with the table of state changes, the answers they send, the header checks,
// and the signature information rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "exi_codec.hpp"
#include "secc_main.h"
#include "ipv6/ipv6.h"
#include "state/SeccState.h"
#include "station_states.h"
#include "transport_test_util.h"

namespace {

// An encoded ISO 15118-2 request of kind `kind` with the given header.
Bytes IsoRequest(EM_SECC_STATE_T kind, const unsigned char* sessionId, bool notification) {
    auto doc = std::make_unique<iso1EXIDocument>();
    init_iso1EXIDocument(doc.get());
    doc->V2G_Message_isUsed = 1;
    iso1MessageHeaderType& h = doc->V2G_Message.Header;
    // Exactly eight bytes are read from sessionId, so the caller must pass an array of at least
    // that size; bytesLen has to agree with it, because the encoder writes as many bytes as it
    // says.
    std::memcpy(h.SessionID.bytes, sessionId, 8);
    h.SessionID.bytesLen = 8;
    // The flag alone decides whether the Notification is encoded, so the FaultCode on the next
    // line can be set in both cases.
    h.Notification_isUsed = notification ? 1 : 0;
    h.Notification.FaultCode = iso1faultCodeType_UnknownError;
    iso1BodyType& b = doc->V2G_Message.Body;
    // All body flags are cleared first, and the switch then turns on one. A kind without a case
    // leaves the body with no request at all, so a new row in a test table may need a case here.
    init_iso1BodyType(&b);
    switch (kind) {
        case EM_SECC_STATE_SESSION_SETUP:
            b.SessionSetupReq_isUsed = 1;
            b.SessionSetupReq.EVCCID.bytesLen = 6;
            std::memset(b.SessionSetupReq.EVCCID.bytes, 0x42, 6);
            break;
        case EM_SECC_STATE_SERVICE_DISCOVERY:
            b.ServiceDiscoveryReq_isUsed = 1;
            b.ServiceDiscoveryReq.ServiceScope_isUsed = 0;
            b.ServiceDiscoveryReq.ServiceCategory_isUsed = 0;
            break;
        case EM_SECC_STATE_PAYMENT_SERVICE_SELECTION:
            b.PaymentServiceSelectionReq_isUsed = 1;
            b.PaymentServiceSelectionReq.SelectedPaymentOption = iso1paymentOptionType_ExternalPayment;
            // The list has a fixed capacity; arrayLen tells the encoder that only entry 0 counts,
            // and that entry must therefore be filled in completely.
            b.PaymentServiceSelectionReq.SelectedServiceList.SelectedService.arrayLen = 1;
            b.PaymentServiceSelectionReq.SelectedServiceList.SelectedService.array[0].ServiceID = 1;
            b.PaymentServiceSelectionReq.SelectedServiceList.SelectedService.array[0].ParameterSetID_isUsed = 0;
            break;
        case EM_SECC_STATE_CABLE_CHECK:
            b.CableCheckReq_isUsed = 1;
            std::memset(&b.CableCheckReq.DC_EVStatus, 0, sizeof(b.CableCheckReq.DC_EVStatus));
            break;
        case EM_SECC_STATE_SESSION_STOP:
            b.SessionStopReq_isUsed = 1;
            b.SessionStopReq.ChargingSession = iso1chargingSessionType_Terminate;
            break;
        default: break;
    }
    uint8_t buffer[4096];
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, buffer, sizeof(buffer), 0);
    // An empty result means that encoding failed.
    if (encode_iso1ExiDocument(&stream, doc.get()) != 0) return Bytes();
    // After encoding, stream.pos is the number of bytes used, so the unused rest of the buffer is
    // not sent along.
    return Bytes(buffer, buffer + stream.pos);
}

// Holds one session on the server end of a loopback connection while the test keeps the client
// end. Tests call Respond on a state directly and then read from m_client what really went over
// the wire.
class IsoCycle : public ::testing::Test {
protected:
    void SetUp() override {
        unsigned char mac[6];
        MacOfAddress("::1", mac);
        MatchMac(mac);
        int server = -1;
        ASSERT_TRUE(LoopbackPair(&m_client, &server));
        // The session takes over the TCP_Client and with it the server socket, which is why
        // TearDown closes only m_client.
        m_session = new SeccSession(new TCP_Client(server));
        m_session->SetStateFactory(&StationStates());
        m_session->BindEVSEEntity(TestGun());
        ASSERT_TRUE(m_session->Initialize());
        // Protocol and handshake result are set by hand because no handshake runs here. Tests that
        // change them work on this same session and must set them again before the next check.
        m_session->m_emPotocol = kProtocol15118;
        m_session->m_handResult = kAppHandResponse_OK_SuccessfulNegotiation;
    }
    void TearDown() override {
        m_session->UnbindEVSEEntity();
        delete m_session;
        close(m_client);
    }
    // The state and ResponseCode of the answer that arrived, "none" when none came.
    std::string Answer() {
        uint8_t head[8];
        pollfd p{m_client, POLLIN, 0};
        // Up to 200 ms are allowed for an answer to start, so each expected "none" costs that
        // wait. A header that does not arrive whole also counts as "none".
        if (poll(&p, 1, 200) <= 0 || !ReadExactly(m_client, head, 8, 1000)) return "none";
        // Bytes 4 to 7 of the V2GTP header hold the payload length, highest byte first: 00 00 01
        // 2C gives 256 + 44 = 300.
        const size_t n = (size_t{head[4]} << 24) | (size_t{head[5]} << 16) | (size_t{head[6]} << 8) | head[7];
        Bytes body(n);
        // A header without its full payload gets its own word, so that a broken answer cannot pass
        // for a missing one.
        if (!ReadExactly(m_client, body.data(), n, 1000)) return "cut";
        auto doc = std::make_unique<iso1EXIDocument>();
        exi_bitstream_t stream;
        exi_bitstream_init(&stream, body.data(), body.size(), 0);
        if (decode_iso1ExiDocument(&stream, doc.get()) != 0) return "undecodable";
        const iso1BodyType& b = doc->V2G_Message.Body;
        // The number before the slash is the state the answer belongs to, the one after it the
        // numeric ResponseCode: a CableCheckRes with FAILED_UnknownSession reads "11/7". Only
        // three responses are told apart; a row expecting another kind needs a branch here, or it
        // gets "other".
        if (b.SessionSetupRes_isUsed) return "2/" + std::to_string(b.SessionSetupRes.ResponseCode);
        if (b.CableCheckRes_isUsed) return "11/" + std::to_string(b.CableCheckRes.ResponseCode);
        if (b.SessionStopRes_isUsed) return "18/" + std::to_string(b.SessionStopRes.ResponseCode);
        return "other";
    }
    SeccSession* m_session = nullptr;
    int m_client = -1;
};

// All rows share one session and one socket, so each row has to read its answer before the next
// starts; a leftover answer would be taken for the next row's.
TEST_F(IsoCycle, RequestChecks) {
    struct Case {
        const char* name;
        EM_SECC_STATE_T self;
        EM_SECC_STATE_T request;
        // False sends the foreign ID instead of the session's.
        bool ownId;
        bool notification;
        bool handshakeFailed;
        int result;
        EM_SECC_STATE_T next;
        const char* answer;  // "state/ResponseCode" or "none"
    };
    // A refusal is answered in the form of the request, not of the current state: SessionSetupReq
    // during ServiceDiscovery gives "2/5". In the two ERR_V2G_STATE_CHANGE rows this state sends
    // nothing and only names the state that the request belongs to.
    const Case cases[] = {
        {"SessionSetup takes any SessionID", EM_SECC_STATE_SESSION_SETUP, EM_SECC_STATE_SESSION_SETUP,
         false, false, false, 0, EM_SECC_STATE_UNKNOWN, "2/0"},
        {"own request in its state", EM_SECC_STATE_CABLE_CHECK, EM_SECC_STATE_CABLE_CHECK, true,
         false, false, 0, EM_SECC_STATE_UNKNOWN, "11/0"},
        {"foreign SessionID later", EM_SECC_STATE_CABLE_CHECK, EM_SECC_STATE_CABLE_CHECK, false,
         false, false, ERR_V2G_UNKNOWN_SESSION, EM_SECC_STATE_UNKNOWN, "11/7"},
        {"second SessionSetupReq", EM_SECC_STATE_SERVICE_DISCOVERY, EM_SECC_STATE_SESSION_SETUP,
         true, false, false, ERR_V2G_SEQUENCE_ERROR, EM_SECC_STATE_UNKNOWN, "2/5"},
        {"other request in SessionSetup", EM_SECC_STATE_SESSION_SETUP, EM_SECC_STATE_SESSION_STOP,
         true, false, false, ERR_V2G_SEQUENCE_ERROR, EM_SECC_STATE_UNKNOWN, "18/5"},
        {"selection during ServiceDetail", EM_SECC_STATE_SERVICE_DETAIL,
         EM_SECC_STATE_PAYMENT_SERVICE_SELECTION, true, false, false, ERR_V2G_STATE_CHANGE,
         EM_SECC_STATE_PAYMENT_SERVICE_SELECTION, "none"},
        {"SessionStop during WeldingDetection", EM_SECC_STATE_WELDING_DETECTION,
         EM_SECC_STATE_SESSION_STOP, true, false, false, ERR_V2G_STATE_CHANGE,
         EM_SECC_STATE_SESSION_STOP, "none"},
        {"header Notification", EM_SECC_STATE_CABLE_CHECK, EM_SECC_STATE_CABLE_CHECK, true, true,
         false, ERR_V2G_SEQUENCE_TIMEOUT, EM_SECC_STATE_UNKNOWN, "none"},
        {"after Failed_NoNegotiation", EM_SECC_STATE_CABLE_CHECK, EM_SECC_STATE_CABLE_CHECK, true,
         false, true, ERR_V2G_HANDSHAKE_FAILED, EM_SECC_STATE_UNKNOWN, "none"},
    };
    const unsigned char foreign[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    for (const Case& c : cases) {
        // Set in every row, since the failed handshake of one row would otherwise carry over into
        // later ones.
        m_session->m_handResult = c.handshakeFailed ? kAppHandResponse_Failed_NoNegotiation
                                                    : kAppHandResponse_OK_SuccessfulNegotiation;
        const Bytes exi = IsoRequest(c.request, c.ownId ? m_session->m_sessionID : foreign, c.notification);
        ASSERT_FALSE(exi.empty()) << c.name;
        // A new state for each row keeps the NextState of an earlier row from showing up in this
        // one.
        SeccState state(m_session);
        state.m_selfState = c.self;
        state.m_nMaxPerformaceTime = 1500;
        V2GTP_HEAD_T head;
        // The head only points into exi, which must stay alive until Respond has returned.
        head.payload = exi.data();
        head.payload_length = static_cast<int>(exi.size());
        EXPECT_EQ(state.Respond(&head), c.result) << c.name;
        EXPECT_EQ(state.NextState(), c.next) << c.name;
        EXPECT_EQ(Answer(), c.answer) << c.name;
    }
}

TEST_F(IsoCycle, WrongProtocolAndUndecodableRequestsGetNoAnswer) {
    const Bytes exi = IsoRequest(EM_SECC_STATE_CABLE_CHECK, m_session->m_sessionID, false);
    SeccState state(m_session);
    state.m_selfState = EM_SECC_STATE_CABLE_CHECK;
    V2GTP_HEAD_T head;
    head.payload = exi.data();
    head.payload_length = static_cast<int>(exi.size());
    // The request itself is valid here, so the session's protocol is the only reason left for the
    // refusal.
    m_session->m_emPotocol = kProtocol70121;
    EXPECT_EQ(state.Respond(&head), ERR_V2G_WRONG_PROTOCOL);
    // Restored so that the junk gets past the protocol check and fails in decoding.
    m_session->m_emPotocol = kProtocol15118;
    const Bytes junk = Hex("80 ff ff ff");
    head.payload = junk.data();
    head.payload_length = static_cast<int>(junk.size());
    EXPECT_EQ(state.Respond(&head), ERR_V2G_DECODE);
    // One read covers both calls, as an answer to either would still be waiting in the socket.
    EXPECT_EQ(Answer(), "none");
}

// Fills its answer with a ResponseCode the schema does not have, so it cannot be encoded.
class UnencodableAnswerState : public SeccState {
public:
    using SeccState::SeccState;
    // Returning 0 reports success, so the negative result the test expects must come from the
    // encoding step after Analyze.
    int Analyze(const iso1EXIDocument*, iso1EXIDocument* response) override {
        response->V2G_Message.Body.CableCheckRes.ResponseCode = static_cast<iso1responseCodeType>(99);
        return 0;
    }
};

TEST_F(IsoCycle, AnAnswerThatCannotBeEncodedEndsTheSession) {
    const Bytes exi = IsoRequest(EM_SECC_STATE_CABLE_CHECK, m_session->m_sessionID, false);
    UnencodableAnswerState state(m_session);
    state.m_selfState = EM_SECC_STATE_CABLE_CHECK;
    V2GTP_HEAD_T head;
    head.payload = exi.data();
    head.payload_length = static_cast<int>(exi.size());
    // Only the sign is checked; the exact code is left open.
    EXPECT_LT(state.Respond(&head), 0);
    EXPECT_EQ(Answer(), "none");
}

TEST_F(IsoCycle, CodesAboveTheIsoRangeAreAnsweredFailed) {
    SeccState state(m_session);
    // PrepareResponse returns a raw pointer that the caller owns. Code 26 has no counterpart in
    // the ISO enumeration and comes back as the general FAILED.
    std::unique_ptr<iso1EXIDocument> doc(
        state.PrepareResponse(EM_SECC_STATE_CABLE_CHECK, 26));  // the DIN-only code
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->V2G_Message.Body.CableCheckRes.ResponseCode, iso1responseCodeType_FAILED);
    // This state has no response in the ISO body, so there is no document and nothing to free.
    EXPECT_EQ(state.PrepareResponse(EM_SECC_STATE_SUPPORTED_APP_PROTOCOL, 0), nullptr);
}

TEST_F(IsoCycle, SignatureInformationNeedsExactSizes) {
    struct Case {
        const char* name;
        const char* uri;
        uint16_t digestLen;
        uint16_t signatureLen;
        int result;
    };
    // Each refused row differs from the first in a single value, so its result can be traced to
    // that value: the reference name, a digest one byte short of 32, or a signature 8 bytes over
    // 64.
    const Case cases[] = {
        {"matching reference", "id1", 32, 64, 0},
        {"other reference", "id2", 32, 64, ERR_V2G_EVSE_REFUSED},
        {"short digest", "id1", 31, 64, ERR_V2G_EVSE_REFUSED},
        {"long signature", "id1", 32, 72, ERR_V2G_EVSE_REFUSED},
    };
    SeccState state(m_session);
    for (const Case& c : cases) {
        auto doc = std::make_unique<iso1EXIDocument>();
        init_iso1EXIDocument(doc.get());
        iso1MessageHeaderType& h = doc->V2G_Message.Header;
        h.Signature_isUsed = 1;
        iso1SignedInfoType& info = h.Signature.SignedInfo;
        info.Reference.arrayLen = 1;
        iso1ReferenceType& ref = info.Reference.array[0];
        ref.URI_isUsed = 1;
        // The length leaves out the terminating null, so "id1" is stored as 3 characters.
        ref.URI.charactersLen = static_cast<uint16_t>(std::strlen(c.uri));
        std::memcpy(ref.URI.characters, c.uri, ref.URI.charactersLen);
        ref.DigestValue.bytesLen = c.digestLen;
        std::memset(ref.DigestValue.bytes, 0xD1, c.digestLen);
        h.Signature.SignatureValue.CONTENT.bytesLen = c.signatureLen;
        std::memset(h.Signature.SignatureValue.CONTENT.bytes, 0x51, c.signatureLen);
        // Both buffers have exactly the accepted sizes and start as zeros, so a fill byte found in
        // them must have been copied from the document.
        uint8_t digest[32] = {};
        uint8_t signature[64] = {};
        EXPECT_EQ(state.ExtractSignInfo(doc.get(), "id1", digest, signature), c.result) << c.name;
        if (c.result == 0) {
            // Checking the last byte of each buffer, index 31 and 63, shows that the copy reached
            // the full length.
            EXPECT_EQ(digest[31], 0xD1) << c.name;
            EXPECT_EQ(signature[63], 0x51) << c.name;
        }
    }
}

}  // namespace
