// The test EV's request cycle, written once for ISO 15118-2 and DIN SPEC 70121: the sequence of a
// whole session, the exchange of one request (SessionID, played faults, encoding, record, checks of
// the answer), the Ongoing and PreCharge loops, and the request builders whose messages have the
// same fields in both schemas. Each protocol's file holds its traits type `P` with what differs,
// by name (ev_iso.cpp: IsoTraits, ev_din.cpp: DinTraits):
//
//   Document, Body                   the codec's document and body types
//   Context                          what the driver learns from answers (derives EvDriverState)
//   kFirstSessionIdLength            SessionID bytes of a new SessionSetupReq (all zero)
//   kFailed                          first FAILED response code
//   kPlugAndCharge                   PaymentDetails follows the payment selection for Contract
//   kPaymentSelection, kAuthorization  the protocol's names of these two requests
//   Init / Encode / Decode           the codec (Init: an empty V2G_Message to fill)
//   Inspect(body)                    name, ResponseCode and EVSEProcessing of a response
//   CodeName(code)                   readable response code
//   Requests()                       table of request builders by request name
//   Prepare(session, ctx)            work before SessionSetup (loading the contract)
//   Complete(session, ctx, name, document, sessionId)  the last touches of a built request
//   Dc(cfg), Pauses(cfg)             whether the session runs the DC steps / may end paused
//   ChargeServiceId, LearnChallenge, LearnSchedule, LearnChargeLoop  reading answers
//   Phys(value, double, unit), kVolt, kAmpere, kWatt, kWattHour, kNoError, kContractPayment,
//   kExternalPayment                 values of the shared request builders
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ev_session.h"
#include "exi_codec.hpp"

namespace testev {

// What both protocols' drivers learn from earlier responses and need for the next requests.
struct EvDriverState {
    uint16_t chargeServiceId = 1;
    uint16_t detailServiceId = 0;
    bool startCharging = true;  // PowerDeliveryReq starts (true) or stops the energy transfer
    bool lastLoop = false;      // the charge loop's last request: ChargingComplete
    bool pause = false;         // SessionStopReq asks to pause the session
};

struct EvResponseInfo {
    const char* name = nullptr;
    int code = -1;
    int processing = -1;
};

// What the EV reads from one answer of the charge loop.
struct EvChargeLoopAnswer {
    bool receiptRequired = false;
    bool stopCharging = false;
};

template <typename P>
struct EvRequestBuilder {
    const char* name;
    bool (*build)(const EvConfig& cfg, typename P::Context& c, typename P::Body& b);
};

template <typename T>
void SetText(T& field, const std::string& text) {
    using Char = std::remove_reference_t<decltype(field.characters[0])>;
    const size_t n = std::min(text.size(), sizeof field.characters / sizeof field.characters[0]);
    for (size_t i = 0; i < n; ++i) field.characters[i] = static_cast<Char>(text[i]);
    field.charactersLen = static_cast<uint16_t>(n);
}

template <typename T>
void SetBytes(T& field, const std::vector<uint8_t>& bytes) {
    const size_t n = std::min(bytes.size(), sizeof field.bytes);
    std::copy_n(bytes.begin(), n, field.bytes);
    field.bytesLen = static_cast<uint16_t>(n);
}

// --- Requests with the same fields in both schemas.

template <typename P, typename S>
void EvStatus(const EvConfig& cfg, S& s) {
    s.EVReady = 1;
    s.EVErrorCode = P::kNoError;
    s.EVRESSSOC = static_cast<int8_t>(cfg.soc);
}

template <typename P>
bool BuildSessionSetup(const EvConfig& cfg, typename P::Context&, typename P::Body& b) {
    b.SessionSetupReq_isUsed = 1;
    SetBytes(b.SessionSetupReq.EVCCID, cfg.evccId);
    return true;
}

template <typename P>
bool BuildServiceDiscovery(const EvConfig&, typename P::Context&, typename P::Body& b) {
    b.ServiceDiscoveryReq_isUsed = 1;
    return true;
}

template <typename P>
bool BuildServiceDetail(const EvConfig&, typename P::Context& c, typename P::Body& b) {
    b.ServiceDetailReq_isUsed = 1;
    b.ServiceDetailReq.ServiceID = c.detailServiceId;
    return true;
}

// PaymentServiceSelectionReq (ISO) / ServicePaymentSelectionReq (DIN).
template <typename P, typename R>
void FillPaymentSelection(const EvConfig& cfg, const typename P::Context& c, R& r) {
    r.SelectedPaymentOption = cfg.payment == EvPayment::kContract ? P::kContractPayment : P::kExternalPayment;
    auto& list = r.SelectedServiceList.SelectedService;
    list.arrayLen = 1;
    list.array[0].ServiceID = c.chargeServiceId;
    for (uint16_t id : cfg.extraServices) {
        if (list.arrayLen >= sizeof list.array / sizeof list.array[0]) break;
        list.array[list.arrayLen++].ServiceID = id;
    }
}

template <typename P, typename R>
void FillDcChargeParameter(const EvConfig& cfg, R& p) {
    EvStatus<P>(cfg, p.DC_EVStatus);
    P::Phys(p.EVMaximumCurrentLimit, cfg.maxCurrentA, P::kAmpere);
    P::Phys(p.EVMaximumVoltageLimit, cfg.maxVoltageV, P::kVolt);
    p.EVMaximumPowerLimit_isUsed = 1;
    P::Phys(p.EVMaximumPowerLimit, cfg.maxPowerW, P::kWatt);
    p.EVEnergyRequest_isUsed = 1;
    P::Phys(p.EVEnergyRequest, cfg.energyRequestWh, P::kWattHour);
}

template <typename P, typename R>
void FillAcChargeParameter(const EvConfig& cfg, R& p) {
    P::Phys(p.EAmount, cfg.energyRequestWh, P::kWattHour);
    P::Phys(p.EVMaxVoltage, cfg.acMaxVoltageV, P::kVolt);
    P::Phys(p.EVMaxCurrent, cfg.acMaxCurrentA, P::kAmpere);
    P::Phys(p.EVMinCurrent, 6.0, P::kAmpere);
}

template <typename P>
bool BuildCableCheck(const EvConfig& cfg, typename P::Context&, typename P::Body& b) {
    b.CableCheckReq_isUsed = 1;
    EvStatus<P>(cfg, b.CableCheckReq.DC_EVStatus);
    return true;
}

template <typename P>
bool BuildPreCharge(const EvConfig& cfg, typename P::Context&, typename P::Body& b) {
    b.PreChargeReq_isUsed = 1;
    EvStatus<P>(cfg, b.PreChargeReq.DC_EVStatus);
    P::Phys(b.PreChargeReq.EVTargetVoltage, cfg.targetVoltageV, P::kVolt);
    P::Phys(b.PreChargeReq.EVTargetCurrent, 2.0, P::kAmpere);  // pre-charge stays below 2 A
    return true;
}

template <typename P>
bool BuildCurrentDemand(const EvConfig& cfg, typename P::Context& c, typename P::Body& b) {
    b.CurrentDemandReq_isUsed = 1;
    auto& r = b.CurrentDemandReq;
    EvStatus<P>(cfg, r.DC_EVStatus);
    P::Phys(r.EVTargetCurrent, cfg.targetCurrentA, P::kAmpere);
    P::Phys(r.EVTargetVoltage, cfg.targetVoltageV, P::kVolt);
    r.EVMaximumVoltageLimit_isUsed = 1;
    P::Phys(r.EVMaximumVoltageLimit, cfg.maxVoltageV, P::kVolt);
    r.EVMaximumCurrentLimit_isUsed = 1;
    P::Phys(r.EVMaximumCurrentLimit, cfg.maxCurrentA, P::kAmpere);
    r.EVMaximumPowerLimit_isUsed = 1;
    P::Phys(r.EVMaximumPowerLimit, cfg.maxPowerW, P::kWatt);
    r.ChargingComplete = c.lastLoop;
    return true;
}

template <typename P>
bool BuildChargingStatus(const EvConfig&, typename P::Context&, typename P::Body& b) {
    b.ChargingStatusReq_isUsed = 1;  // no content
    return true;
}

template <typename P>
bool BuildWeldingDetection(const EvConfig& cfg, typename P::Context&, typename P::Body& b) {
    b.WeldingDetectionReq_isUsed = 1;
    EvStatus<P>(cfg, b.WeldingDetectionReq.DC_EVStatus);
    return true;
}

// --- The session.

template <typename P>
class EvDriver {
public:
    using Document = typename P::Document;
    using Body = typename P::Body;

    explicit EvDriver(EvSession& s) : m_s(s), m_req(new Document), m_res(new Document) {}

    int Run();

private:
    using Done = bool (*)(const Body&, const EvConfig&);

    // One request/response. 0 = answered with a non-FAILED code; otherwise the session ends.
    int Step(const std::string& wanted);
    int Loop(const std::string& name, int limit, Done done);
    bool Build(const std::string& name, Body& b);
    const Body& Answer() const { return m_res->V2G_Message.Body; }

    static bool Finished(const Body& b, const EvConfig&) { return P::Inspect(b).processing == 0; }
    static bool PreChargeDone(const Body& b, const EvConfig& cfg) {
        const auto& v = b.PreChargeRes.EVSEPresentVoltage;
        const double present = ScaledValue(v.Value, v.Multiplier);
        return present >= cfg.targetVoltageV - cfg.preChargeToleranceV &&
               present <= cfg.targetVoltageV + cfg.preChargeToleranceV;
    }

    EvSession& m_s;
    typename P::Context m_c;
    std::unique_ptr<Document> m_req;
    std::unique_ptr<Document> m_res;
};

template <typename P>
bool EvDriver<P>::Build(const std::string& name, Body& b) {
    for (const EvRequestBuilder<P>& r : P::Requests()) {
        if (name == r.name) return r.build(m_s.cfg, m_c, b);
    }
    return false;
}

template <typename P>
int EvDriver<P>::Step(const std::string& wanted) {
    const EvConfig& cfg = m_s.cfg;
    std::string name = wanted;
    const EvFault::Kind fault = m_s.FaultAt(wanted);
    if (fault == EvFault::Kind::kSendInstead) {
        name = cfg.fault.instead;
        m_s.Log("fault: sending " + name + " in place of " + wanted);
    }
    Document& req = *m_req;
    P::Init(req);
    std::vector<uint8_t> id = m_s.sessionId;
    if (name == "SessionSetupReq") {
        id = cfg.resumeSessionId.empty() ? std::vector<uint8_t>(P::kFirstSessionIdLength, 0) : cfg.resumeSessionId;
    }
    if (fault == EvFault::Kind::kWrongSessionId) {
        for (auto& byte : id) byte = static_cast<uint8_t>(~byte);
        m_s.Log("fault: " + name + " with the wrong SessionID " + Hex(id));
    }
    id.resize(std::min<size_t>(id.size(), 8));
    SetBytes(req.V2G_Message.Header.SessionID, id);
    if (!Build(name, req.V2G_Message.Body)) return m_s.Fail(kEvErrConfig, "cannot build " + name);
    int rc = P::Complete(m_s, m_c, name, req, id);
    if (rc != kEvOk) return rc;

    std::vector<uint8_t> exi(8192);
    exi_bitstream_t st;
    exi_bitstream_init(&st, exi.data(), exi.size(), 0);
    rc = P::Encode(&st, &req);
    if (rc != 0) return m_s.Fail(kEvErrEncode, name + " cannot be encoded (" + std::to_string(rc) + ")");
    exi.resize(st.pos);

    m_s.Log("-> " + name);
    EvMessageRecord* rec = nullptr;
    rc = m_s.Exchange(name, exi, &rec);
    if (rc != kEvOk) return rc;
    Document& res = *m_res;
    exi_bitstream_init(&st, rec->responseExi.data(), rec->responseExi.size(), 0);
    rc = P::Decode(&st, &res);  // starts from an empty document
    if (rc != 0 || !res.V2G_Message_isUsed) {
        return m_s.Fail(kEvErrDecode, "response to " + name + " cannot be decoded (" + std::to_string(rc) + ")");
    }
    const EvResponseInfo info = P::Inspect(res.V2G_Message.Body);
    rec->response = info.name != nullptr ? info.name : "";
    rec->responseCode = info.code;
    rec->evseProcessing = info.processing;
    m_s.Log("<- " + rec->response + " " + P::CodeName(info.code) +
            (info.processing >= 0 ? (info.processing == 0 ? " Finished" : " Ongoing") : "") + " (" +
            FormatMs(rec->rttUs) + ")");
    const std::string expected = name.substr(0, name.size() - 3) + "Res";
    if (rec->response != expected) {
        return m_s.Fail(kEvErrUnexpected, "expected " + expected + ", got " + rec->response);
    }
    if (info.code >= P::kFailed) {
        return m_s.Fail(kEvErrFailedResponse, name + " answered " + P::CodeName(info.code));
    }
    if (fault != EvFault::Kind::kNone) {
        // The station accepted the fault; the EV goes no further with this session.
        return m_s.Fail(kEvErrFaultAnswered, "station answered the fault at " + wanted + " without FAILED");
    }
    return kEvOk;
}

template <typename P>
int EvDriver<P>::Loop(const std::string& name, int limit, Done done) {
    for (int i = 0; i < limit; ++i) {
        if (i > 0 && m_s.cfg.loopDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_s.cfg.loopDelayMs));
        }
        int rc = Step(name);
        if (rc != kEvOk) return rc;
        if (done(Answer(), m_s.cfg)) return kEvOk;
    }
    return m_s.Fail(kEvErrLoopLimit, name + " not finished after " + std::to_string(limit) + " requests");
}

template <typename P>
int EvDriver<P>::Run() {
    const EvConfig& cfg = m_s.cfg;
    const bool dc = P::Dc(cfg);
    int rc = P::Prepare(m_s, m_c);
    if (rc != kEvOk) return rc;
    if ((rc = Step("SessionSetupReq")) != kEvOk) return rc;
    const auto& sh = m_res->V2G_Message.Header.SessionID;
    m_s.sessionId.assign(sh.bytes, sh.bytes + sh.bytesLen);
    m_s.res->sessionId = m_s.sessionId;
    m_s.Log("SessionID " + Hex(m_s.sessionId));

    if ((rc = Step("ServiceDiscoveryReq")) != kEvOk) return rc;
    m_c.chargeServiceId = P::ChargeServiceId(Answer());
    for (uint16_t id : cfg.serviceDetailIds) {
        m_c.detailServiceId = id;
        if ((rc = Step("ServiceDetailReq")) != kEvOk) return rc;
    }
    if ((rc = Step(P::kPaymentSelection)) != kEvOk) return rc;
    if constexpr (P::kPlugAndCharge) {
        if (cfg.payment == EvPayment::kContract) {
            if ((rc = Step("PaymentDetailsReq")) != kEvOk) return rc;
            P::LearnChallenge(m_c, Answer());
        }
    }
    if ((rc = Loop(P::kAuthorization, cfg.ongoingLimit, Finished)) != kEvOk) return rc;
    if ((rc = Loop("ChargeParameterDiscoveryReq", cfg.ongoingLimit, Finished)) != kEvOk) return rc;
    P::LearnSchedule(m_c, Answer());
    m_s.SetS2(true);
    if (dc) {
        if ((rc = Loop("CableCheckReq", cfg.ongoingLimit, Finished)) != kEvOk) return rc;
        if ((rc = Loop("PreChargeReq", cfg.preChargeLimit, PreChargeDone)) != kEvOk) return rc;
    }
    m_c.startCharging = true;
    if ((rc = Step("PowerDeliveryReq")) != kEvOk) return rc;
    for (int i = 0; i < cfg.chargeLoops; ++i) {
        if (i > 0 && cfg.loopDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg.loopDelayMs));
        m_c.lastLoop = i + 1 == cfg.chargeLoops;
        if ((rc = Step(dc ? "CurrentDemandReq" : "ChargingStatusReq")) != kEvOk) return rc;
        const EvChargeLoopAnswer answer = P::LearnChargeLoop(m_c, Answer(), dc);
        if (answer.receiptRequired && (rc = Step("MeteringReceiptReq")) != kEvOk) return rc;
        if (answer.stopCharging) {
            m_s.Log("station asks to stop charging");
            break;
        }
    }
    m_c.startCharging = false;
    if ((rc = Step("PowerDeliveryReq")) != kEvOk) return rc;
    m_s.SetS2(false);
    if (dc) {
        for (int i = 0; i < cfg.weldingLoops; ++i) {
            if ((rc = Step("WeldingDetectionReq")) != kEvOk) return rc;
        }
    }
    m_c.pause = P::Pauses(cfg);
    if ((rc = Step("SessionStopReq")) != kEvOk) return rc;
    m_s.Log(m_c.pause ? "session paused" : "session terminated");
    return kEvOk;
}

}  // namespace testev
