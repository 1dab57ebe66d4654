// A DIN session on a fake adapter and a capturing connection: the states run their whole request
// cycle (decode, check, analyze, encode, send) without threads or sockets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "exi_codec.hpp"
#include "ipv6/ipv6.h"
#include "secc_main.h"
#include "session/session.h"
#include "dinState/DinSeccState.h"

namespace dintest {

// Adapter whose request events answer with the codes a test sets.
class FakeEvse : public EvseInterface {
public:
    FakeEvse() : EvseInterface(0) {}
    int EventSession(const unsigned char*) override { return session; }
    int EventServiceDiscovery(const char*, EMServiceCategoryType) override { return discovery; }
    int EventStatePaymentServiceSelection(EM_PAYMENT_TYPE) override { return payment; }
    int EventAuthorizationReq(const char*, const unsigned char*) override { return authorization; }
    int EventChargeParameterDiscoveryReq() override { return chargeParameter; }
    int EventCableCheckReq() override {
        // Scripted insulation test: the first `cableCheckOngoing` requests stay Ongoing.
        if (cableCheckOngoing >= 0) {
            m_emProcess = cableCheckCalls++ < cableCheckOngoing ? kEVSEProcessingType_Ongoing
                                                                 : kEVSEProcessingType_Finished;
        }
        return cableCheck;
    }
    int cableCheckOngoing = -1;  // -1: m_emProcess as the test sets it
    int cableCheckCalls = 0;
    int EventPreChargeReq() override { return preCharge; }
    int EventPowerDeliveryReq(EMChargeProgressType p, short) override {
        progress = p;
        return powerDelivery;
    }
    int EventCurrentDemandReq() override { return currentDemand; }
    int EventWeldingDetectionReq() override { return welding; }
    int EventSessionStopReq() override { return sessionStop; }

    int session = kResponseCodeType_OK_NewSessionEstablished;
    int discovery = 0, payment = 0, authorization = 0, chargeParameter = 0, cableCheck = 0;
    int preCharge = 0, powerDelivery = 0, currentDemand = 0, welding = 0, sessionStop = 0;
    int progress = -1;
};

// Connection that keeps what the state sends.
class CaptureClient : public TCP_Client {
public:
    CaptureClient() : TCP_Client(-1) {}
    int Send(const unsigned char* data, int length) override {
        sent.emplace_back(data, data + length);
        return length;
    }
    std::vector<std::vector<unsigned char>> sent;
};

class DinFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_config = std::make_unique<SeccConfigs>("");
        m_config->m_bEIM_Support = true;
        m_config->m_serviceList[0].m_serviceID = 1;
        m_config->m_serviceList[0].m_categoryType = kServiceCategoryType_EVCharging;
        m_config->m_nServiceCount = 1;
        m_config->m_EnergyTransferModeArray[0] = kEnergyTransferModeType_DC_extended;
        m_config->m_nTransferModeCount = 1;

        m_client = new CaptureClient;
        m_session = std::make_unique<SeccSession>(m_client);
        m_session->SetConfigs(*m_config);
        m_session->m_emPotocol = kProtocol70121;
        m_session->m_handResult = kAppHandResponse_OK_SuccessfulNegotiation;
        for (int i = 0; i < SeccSession::kSessionIdSize; ++i) m_session->m_sessionID[i] = static_cast<unsigned char>(0x10 + i);
        m_session->BindEVSEEntity(&m_evse);
    }
    void TearDown() override {
        m_session->UnbindEVSEEntity();
        m_session.reset();
    }

    // A request document of the session with `fill` choosing and filling its body element.
    template <typename Fill>
    dinEXIDocument Request(Fill fill) const {
        dinEXIDocument d;
        init_dinEXIDocument(&d);
        d.V2G_Message_isUsed = 1;
        init_dinBodyType(&d.V2G_Message.Body);
        std::memcpy(d.V2G_Message.Header.SessionID.bytes, m_session->m_sessionID, 8);
        d.V2G_Message.Header.SessionID.bytesLen = 8;
        fill(d.V2G_Message.Body);
        return d;
    }

    // Encodes a request and hands it to the state's whole request cycle.
    int Respond(DinSeccState* state, const dinEXIDocument& request) {
        unsigned char exi[4096];
        exi_bitstream_t stream;
        exi_bitstream_init(&stream, exi, sizeof(exi), 0);
        EXPECT_EQ(0, encode_dinExiDocument(&stream, &request));
        V2GTP_HEAD_T head{};
        head.version = 1;
        head.inverse_version = 0xFE;
        head.payload_type = 0x8001;
        head.payload_length = static_cast<int>(stream.pos);
        head.payload = exi;
        return state->Respond(&head);
    }

    // The last answer sent, decoded.
    dinEXIDocument LastAnswer() const {
        dinEXIDocument d;
        init_dinEXIDocument(&d);
        EXPECT_FALSE(m_client->sent.empty());
        if (m_client->sent.empty()) return d;
        const std::vector<unsigned char>& packet = m_client->sent.back();
        exi_bitstream_t stream;
        exi_bitstream_init(&stream, const_cast<unsigned char*>(packet.data() + 8), packet.size() - 8, 0);
        EXPECT_EQ(0, decode_dinExiDocument(&stream, &d));
        return d;
    }

    // A state of class T, numbered as the factory numbers it.
    template <typename T>
    std::unique_ptr<T> Make(EM_SECC_STATE_T self) {
        auto s = std::make_unique<T>(m_session.get());
        s->m_selfState = self;
        s->m_nMaxPerformaceTime = 100000;
        return s;
    }

    FakeEvse m_evse;
    CaptureClient* m_client = nullptr;  // owned by the session
    std::unique_ptr<SeccSession> m_session;
    std::unique_ptr<SeccConfigs> m_config;
};

// Encodes a response document to hex text (lower case).
inline std::string EncodeHex(const dinEXIDocument& d) {
    unsigned char exi[4096];
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, exi, sizeof(exi), 0);
    if (encode_dinExiDocument(&stream, &d) != 0) return "";
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < stream.pos; ++i) {
        out += kHex[exi[i] >> 4];
        out += kHex[exi[i] & 15];
    }
    return out;
}

}  // namespace dintest
