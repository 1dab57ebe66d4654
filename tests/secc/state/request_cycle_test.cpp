// The request cycle's tables, for both protocols at once: every response that the cycle prepares
// for a refusal encodes, in every state; the result codes are one set without repeats. This file
// also includes the state headers of both protocols together, which must compile side by side.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "config/result_codes.h"
#include "dinState/DinProtocol.h"
#include "dinState/DinSeccState.h"
#include "ipv6/ipv6.h"
#include "secc_main.h"
#include "session/session.h"
#include "state/ChargeStateCommon.h"
#include "state/IsoAuthCommon.h"
#include "state/IsoProtocol.h"

namespace {

// A connection that keeps what is sent.
class CaptureClient : public TCP_Client {
public:
    CaptureClient() : TCP_Client(-1) {}
    int Send(const unsigned char* data, int length) override {
        sent.emplace_back(data, data + length);
        return length;
    }
    std::vector<std::vector<unsigned char>> sent;
};

class QuietEvse : public EvseInterface {
public:
    QuietEvse() : EvseInterface(0) {}
};

// A DIN state with no work of its own (DinSeccState's Analyze is pure).
class PlainDinState : public DinSeccState {
public:
    using DinSeccState::DinSeccState;
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument*, dinEXIDocument*) override { return 0; }
};

template <typename P>
struct PlainState;
template <>
struct PlainState<IsoProtocol> {
    using Type = SeccState;
};
template <>
struct PlainState<DinProtocol> {
    using Type = PlainDinState;
};

template <typename P>
class CycleTables : public ::testing::Test {
protected:
    void SetUp() override {
        m_config = std::make_unique<SeccConfigs>("");
        m_config->m_serviceList[0].m_serviceID = 1;
        m_config->m_nServiceCount = 1;
        m_config->m_EnergyTransferModeArray[0] = kEnergyTransferModeType_DC_extended;
        m_config->m_nTransferModeCount = 1;
        m_client = new CaptureClient;
        m_session = std::make_unique<SeccSession>(m_client);
        m_session->SetConfigs(*m_config);
        m_session->m_emPotocol = P::kProtocol;
        // No schedule selected yet: the tuple ID that an answer carries must still be in 1..255.
        m_session->m_nSAScheduleTupleID = 0;
        m_session->BindEVSEEntity(&m_evse);
        m_initialStatus = m_session->m_emSessionStatus.load();
    }
    void TearDown() override {
        // A handed-over session leaves its connection to the session that took it over; this one
        // was never taken, so the session must close and delete it as usual.
        m_session->m_emSessionStatus = m_initialStatus;
        m_session->UnbindEVSEEntity();
        m_session.reset();
    }

    QuietEvse m_evse;
    CaptureClient* m_client = nullptr;  // owned by the session
    EM_SESSION_STATUS_T m_initialStatus{};
    std::unique_ptr<SeccConfigs> m_config;
    std::unique_ptr<SeccSession> m_session;
};

using Protocols = ::testing::Types<IsoProtocol, DinProtocol>;
TYPED_TEST_SUITE(CycleTables, Protocols);

// Whatever the state and the refusal (the DIN-only code 26 included), the prepared answer
// encodes: its mandatory parts are present and within their ranges. Outside 2..18 there is none.
TYPED_TEST(CycleTables, EveryPreparedRefusalEncodes) {
    using P = TypeParam;
    typename PlainState<P>::Type state(this->m_session.get());
    for (int s = EM_SECC_STATE_SESSION_SETUP; s <= EM_SECC_STATE_SESSION_STOP; ++s) {
        for (int code = kResponseCodeType_FAILED; code <= 26; ++code) {
            std::unique_ptr<typename P::Document> doc(
                state.PrepareResponse(static_cast<EM_SECC_STATE_T>(s), code));
            ASSERT_TRUE(doc) << "state " << s;
            uint8_t buffer[4096];
            exi_bitstream_t stream;
            exi_bitstream_init(&stream, buffer, sizeof(buffer), 0);
            EXPECT_EQ(P::Encode(&stream, doc.get()), 0) << "state " << s << " code " << code;
        }
    }
    EXPECT_EQ(nullptr, std::unique_ptr<typename P::Document>(
                           state.PrepareResponse(EM_SECC_STATE_SUPPORTED_APP_PROTOCOL, 4)));
    EXPECT_EQ(nullptr, std::unique_ptr<typename P::Document>(
                           state.PrepareResponse(static_cast<EM_SECC_STATE_T>(19), 4)));
}

// A paused ISO session that a vehicle resumes answers with the vehicle's (the old session's) ID;
// DIN sessions are never paused, so a DIN answer always carries the session's own ID.
TYPED_TEST(CycleTables, OnlyAPausingProtocolAnswersWithTheRequestsSessionId) {
    using P = TypeParam;
    typename PlainState<P>::Type state(this->m_session.get());
    state.m_selfState = EM_SECC_STATE_SESSION_SETUP;
    state.m_nMaxPerformaceTime = 100000;
    this->m_session->m_handResult = kAppHandResponse_OK_SuccessfulNegotiation;
    this->m_session->m_emSessionStatus = EM_SESSION_HANDED_OVER;
    for (int i = 0; i < SeccSession::kSessionIdSize; ++i) this->m_session->m_sessionID[i] = 0x11;

    auto request = std::make_unique<typename P::Document>();
    P::Init(request.get());
    request->V2G_Message_isUsed = 1;
    auto& header = request->V2G_Message.Header;
    std::memset(header.SessionID.bytes, 0x22, SeccSession::kSessionIdSize);
    header.SessionID.bytesLen = SeccSession::kSessionIdSize;
    P::InitBody(&request->V2G_Message.Body);
    request->V2G_Message.Body.SessionSetupReq_isUsed = 1;
    request->V2G_Message.Body.SessionSetupReq.EVCCID.bytesLen = 6;
    uint8_t exi[4096];
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, exi, sizeof(exi), 0);
    ASSERT_EQ(0, P::Encode(&stream, request.get()));
    V2GTP_HEAD_T head{};
    head.payload = exi;
    head.payload_length = static_cast<int>(stream.pos);
    EXPECT_EQ(0, state.Respond(&head));

    ASSERT_EQ(1u, this->m_client->sent.size());
    const std::vector<unsigned char>& packet = this->m_client->sent[0];
    auto answer = std::make_unique<typename P::Document>();
    exi_bitstream_init(&stream, const_cast<uint8_t*>(packet.data() + 8), packet.size() - 8, 0);
    ASSERT_EQ(0, P::Decode(&stream, answer.get()));
    ASSERT_TRUE(answer->V2G_Message.Body.SessionSetupRes_isUsed);
    const uint8_t expected = std::is_same<P, IsoProtocol>::value ? 0x22 : 0x11;
    EXPECT_EQ(expected, answer->V2G_Message.Header.SessionID.bytes[0]);
    EXPECT_EQ(expected, answer->V2G_Message.Header.SessionID.bytes[7]);
}

// Every result code names one value; only the table adapter's lost board shares the Nolt
// heartbeat loss on purpose.
TEST(ResultCodes, NoValueHasTwoNames) {
#define CODE(n) {#n, n}
    const std::pair<const char*, int> codes[] = {
        CODE(ERR_V2G_FAILED), CODE(ERR_V2G_STATE_CHANGE), CODE(ERR_V2G_SESSION_TERMINATE),
        CODE(ERR_V2G_SESSION_PAUSE), CODE(ERR_V2G_SEQUENCE_ERROR), CODE(ERR_V2G_SESSION_HANDED_OVER),
        CODE(ERR_V2G_UNKNOWN_STATE), CODE(ERR_V2G_SERVICE_ID_INVALID), CODE(ERR_V2G_PAYMENT_REJECTED),
        CODE(ERR_V2G_NO_CHARGE_SERVICE), CODE(ERR_V2G_CERTIFICATE_REJECTED),
        CODE(ERR_V2G_PAYMENT_NOT_SECURE), CODE(ERR_V2G_NO_NEGOTIATION), CODE(ERR_V2G_EVSE_REFUSED),
        CODE(ERR_V2G_EXCHANGE_PARAM), CODE(ERR_V2G_CONNECTION_LOST), CODE(ERR_V2G_WRONG_PROTOCOL),
        CODE(ERR_V2G_SESSION_INIT), CODE(ERR_V2G_SESSION_REGISTER), CODE(ERR_V2G_NO_MATCHING_DEVICE),
        CODE(ERR_V2G_V2GTP_VERSION), CODE(ERR_V2G_PAYLOAD_TYPE), CODE(ERR_V2G_V2GTP_LENGTH),
        CODE(ERR_V2G_EMPTY_EVCCID), CODE(ERR_V2G_DECODE), CODE(ERR_V2G_UNKNOWN_SESSION),
        CODE(ERR_V2G_HANDSHAKE_FAILED), CODE(ERR_V2G_SEQUENCE_TIMEOUT),
        CODE(ERR_V2G_RENEGOTIATION_REJECTED), CODE(ERR_V2G_WELDING_REFUSED),
        CODE(ERR_V2G_EV_NOT_READY), CODE(ERR_V2G_EV_ERROR), CODE(ERR_V2G_PROFILE_INVALID),
        CODE(ERR_V2G_TARIFF_INVALID), CODE(ERR_V2G_TRANSFER_MODE_UNSUPPORTED),
        CODE(ERR_V2G_AUTHORIZATION_TIMEOUT), CODE(ERR_EVSE_NO_REPLY),
        CODE(ERR_TUL_SESSION_SETUP_TIMEOUT), CODE(ERR_TUL_SERVICE_DISCOVERY_TIMEOUT),
        CODE(ERR_TUL_PAYMENT_SELECTION_TIMEOUT), CODE(ERR_TUL_CHARGE_PARAMETER_TIMEOUT),
        CODE(ERR_TUL_POWER_DELIVERY_TIMEOUT), CODE(ERR_TUL_AUTHORIZATION_TIMEOUT),
        CODE(ERR_TUL_CABLE_CHECK_TIMEOUT), CODE(ERR_TUL_PRE_CHARGE_TIMEOUT),
        CODE(ERR_TUL_CURRENT_DEMAND_TIMEOUT), CODE(ERR_TUL_WELDING_DETECTION_TIMEOUT),
        CODE(ERR_TUL_SESSION_STOP_TIMEOUT), CODE(ERR_SLAC_NO_EV), CODE(ERR_SLAC_MATCH_TIMEOUT),
        CODE(ERR_SLAC_LINK_TIMEOUT), CODE(ERR_SLAC_SDP_TIMEOUT), CODE(ERR_NOLT_HEARTBEAT_LOST),
        CODE(ERR_NOLT_SLAC_RESULT_TIMEOUT), CODE(ERR_NOLT_PAYMENT_SELECTION_TIMEOUT),
        CODE(ERR_NOLT_AUTHORIZATION_TIMEOUT), CODE(ERR_NOLT_CABLE_CHECK_TIMEOUT),
        CODE(ERR_NOLT_CHARGE_PARAMETER_TIMEOUT), CODE(ERR_NOLT_PRE_CHARGE_TIMEOUT),
        CODE(ERR_NOLT_POWER_DELIVERY_TIMEOUT), CODE(ERR_NOLT_CURRENT_DEMAND_TIMEOUT),
        CODE(ERR_NOLT_WELDING_STOP_TIMEOUT), CODE(ERR_CP_ERROR_CHARGING), CODE(ERR_PLUG_OUT),
        CODE(ERR_WAKEUP_AFTER_EIM),
    };
#undef CODE
    std::map<int, std::string> seen;
    for (const auto& c : codes) {
        EXPECT_LT(c.second, 0) << c.first;
        const auto at = seen.emplace(c.second, c.first);
        EXPECT_TRUE(at.second) << c.first << " repeats " << at.first->second;
    }
    EXPECT_EQ(ERR_TABLE_BOARD_LOST, ERR_NOLT_HEARTBEAT_LOST);
}

}  // namespace
