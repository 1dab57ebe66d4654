// Fixture of the energy-transfer state tests: a session bound to a scripted adapter (each request
// event returns the code a test sets), the configured transfer modes, request builders and a run
// helper that lets a state answer one decoded request and hands back the answer after an EXI
// encode/decode round trip, so that every check is made on what the vehicle would read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "exi_codec.hpp"
#include "secc_main.h"
#include "session/session.h"
#include "state/ChargeStateCommon.h"
#include "state/SeccState.h"

class ScriptedGun : public EvseInterface {
public:
    ScriptedGun() : EvseInterface(1) {}
    int EventChargeParameterDiscoveryReq() override { return Count(m_cpd); }
    int EventCableCheckReq() override { return Count(m_cable); }
    int EventPreChargeReq() override { return Count(m_pre); }
    int EventPowerDeliveryReq(EMChargeProgressType progress, short tuple) override {
        m_progress.push_back(progress);
        m_tuple = tuple;
        return Count(m_pd);
    }
    int EventChargingStatusReq() override { return Count(m_cs); }
    int EventCurrentDemandReq() override { return Count(m_cd); }
    int EventMeteringReceiptReq() override { return Count(0); }
    int EventWeldingDetectionReq() override { return Count(m_weld); }
    int EventSessionStopReq() override { return Count(m_stop); }
    CP_STATUS_T CPStatus() override { return m_cp; }

    int m_cpd = 0, m_cable = 0, m_pre = 0, m_pd = 0, m_cs = 0, m_cd = 0, m_weld = 0, m_stop = 0;
    int m_events = 0;
    short m_tuple = -1;
    std::vector<EMChargeProgressType> m_progress;
    CP_STATUS_T m_cp = kCPVol_6V;

private:
    int Count(int code) {
        ++m_events;
        return code;
    }
};

using Doc = std::unique_ptr<iso1EXIDocument>;

// What one Analyze gave: its result, the next state it named, the answer as decoded from its EXI
// encoding (null when it did not encode).
struct Answer {
    int result;
    EM_SECC_STATE_T next;
    Doc decoded;
};

inline iso1PhysicalValueType PV(int16_t value, int8_t multiplier, iso1unitSymbolType unit) {
    return iso1PhysicalValueType{multiplier, unit, value};
}
inline double Num(const iso1PhysicalValueType& v) {
    double out = -1;
    EXPECT_TRUE(charge::ReadPhysical(v, &out));
    return out;
}

class ChargeFixture : public ::testing::Test {
protected:
    ChargeFixture() : m_config("/nonexistent/secc.ini") {
        m_config.m_EnergyTransferModeArray[0] = kEnergyTransferModeType_DC_extended;
        m_config.m_EnergyTransferModeArray[1] = kEnergyTransferModeType_AC_three_phase_core;
        m_config.m_nTransferModeCount = 2;
        m_session.SetConfigs(m_config);
        m_session.BindEVSEEntity(&m_gun);
        m_session.m_emPotocol = kProtocol15118;
        m_session.m_handResult = kAppHandResponse_OK_SuccessfulNegotiation;
        for (int i = 0; i < 8; ++i) m_session.m_sessionID[i] = static_cast<unsigned char>(0xA0 + i);
        std::strcpy(m_gun.m_evseID, "DE*ABC*E1234");
    }
    ~ChargeFixture() override {
        m_session.UnbindEVSEEntity();
    }

public:
    static Doc NewRequest() {
        Doc d(new iso1EXIDocument);
        init_iso1EXIDocument(d.get());
        d->V2G_Message_isUsed = 1;
        init_iso1BodyType(&d->V2G_Message.Body);
        return d;
    }

protected:
    void UseAc() { m_session.m_eEnergyTransferMode = kEnergyTransferModeType_AC_three_phase_core; }
    void UseDc() { m_session.m_eEnergyTransferMode = kEnergyTransferModeType_DC_extended; }

    // Lets `state` answer `request` (as Respond would after CheckRequest).
    Answer Run(SeccState& state, EM_SECC_STATE_T self, const iso1EXIDocument& request) {
        state.m_selfState = self;
        Doc response(state.PrepareResponse(self, kResponseCodeType_OK));
        Answer a{state.Analyze(&request, response.get()), state.NextState(), nullptr};
        a.decoded = RoundTrip(*response);
        return a;
    }
    template <typename S>
    Answer RunNew(EM_SECC_STATE_T self, const iso1EXIDocument& request) {
        S state(&m_session);
        return Run(state, self, request);
    }

    static Doc RoundTrip(const iso1EXIDocument& doc) {
        std::vector<uint8_t> buffer(4096);
        exi_bitstream_t out;
        exi_bitstream_init(&out, buffer.data(), buffer.size(), 0);
        if (encode_iso1ExiDocument(&out, &doc) != 0) return nullptr;
        Doc decoded(new iso1EXIDocument);
        init_iso1EXIDocument(decoded.get());
        exi_bitstream_t in;
        exi_bitstream_init(&in, buffer.data(), out.pos, 0);
        if (decode_iso1ExiDocument(&in, decoded.get()) != 0) return nullptr;
        return decoded;
    }

    SeccConfigs m_config;
    ScriptedGun m_gun;
    SeccSession m_session;
};
