// Response builders of the scripted station. The answer to one V2G request is written once for
// ISO 15118-2 and DIN SPEC 70121 (AnswerV2g over a protocol traits type: decoding, the SessionID
// and order checks, the response table, the ResponseCode, the header, encoding), together with the
// responses whose fields are the same in both schemas. Each protocol's file holds its traits
// (scripted_secc_iso.cpp: IsoStation, scripted_secc_din.cpp: DinStation):
//
//   Document, Body, Code              the codec's types and its responseCodeType
//   kOk, kFailed, kUnknownSession, kSequenceError   response codes the cycle answers with
//   kOngoing, kFinished, kStopCharging, kVolt, kAmpere   values of the shared responses
//   Clear / ClearBody / Encode / Decode   the codec
//   RequestName(body)                 the request's name ("" for none the station knows)
//   Responses()                       table of response builders by request name
//   SetCode(body, code)               ResponseCode of the response in the body
//   Phys(value, int16, multiplier, unit), DcStatus(status)
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exi_codec.hpp"
#include "scripted_secc.h"

struct ScriptedSecc::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    int protocol = 0;  // 0 before the handshake, 1 ISO 15118-2, 2 DIN SPEC 70121
    std::vector<uint8_t> request;           // EXI of the request being answered
    std::string lastName;                   // its name
    std::string accepted;                   // last request answered in order
    std::vector<uint8_t> sessionId;
    std::vector<uint8_t> requestSessionId;
    int signatureOk = -1;
    bool closeAfter = false;
    bool contract = false;
    int authorizations = 0, chargeParameters = 0, cableChecks = 0, preCharges = 0, loops = 0;
    std::vector<uint8_t> challenge;
    std::vector<uint8_t> contractLeaf;      // DER from PaymentDetailsReq
    std::vector<std::pair<uint8_t, std::string>> offered;  // SchemaID, namespace

    ~Conn() = default;
};

struct MsgHooks {
    const ScriptedSeccConfig& config;
    std::set<std::vector<uint8_t>>& paused;
    uint32_t& nextSession;
    std::vector<uint8_t>& lastChallenge;
};

bool SequenceAllowed(const std::string& last, const std::string& next);
bool AnswerHandshake(const ScriptedSeccConfig& config, ScriptedSecc::Conn& c, std::vector<uint8_t>* out);
bool AnswerIso(MsgHooks& h, ScriptedSecc::Conn& c, std::vector<uint8_t>* out);
bool AnswerDin(MsgHooks& h, ScriptedSecc::Conn& c, std::vector<uint8_t>* out);
// Verifies an ECDSA P-256 r||s signature of `data` with the public key of a DER certificate.
bool VerifyRs(const std::vector<uint8_t>& certDer, const uint8_t* data, size_t n, const uint8_t* rs, size_t rsLen);

// Fills the response to one request with every mandatory field; returns the code the station
// answers with.
template <typename P>
struct ResponseBuilder {
    const char* name;
    typename P::Code (*fill)(MsgHooks& h, ScriptedSecc::Conn& c, const typename P::Document& rq,
                             typename P::Body& b);
};

// --- Responses with the same fields in both schemas.

// Ongoing for the first `ongoing` requests of a kind, Finished from then on.
template <typename P>
auto Processing(int& count, int ongoing) {
    return count++ < ongoing ? P::kOngoing : P::kFinished;
}

template <typename P, typename R>
void FillDcLimits(R& p) {
    P::DcStatus(p.DC_EVSEStatus);
    P::Phys(p.EVSEMaximumCurrentLimit, 200, 0, P::kAmpere);
    P::Phys(p.EVSEMaximumVoltageLimit, 500, 0, P::kVolt);
    P::Phys(p.EVSEMinimumCurrentLimit, 0, 0, P::kAmpere);
    P::Phys(p.EVSEMinimumVoltageLimit, 150, 0, P::kVolt);
    P::Phys(p.EVSEPeakCurrentRipple, 1, 0, P::kAmpere);
}

template <typename P>
typename P::Code FillCableCheck(MsgHooks& h, ScriptedSecc::Conn& c, const typename P::Document&, typename P::Body& b) {
    b.CableCheckRes_isUsed = 1;
    P::DcStatus(b.CableCheckRes.DC_EVSEStatus);
    b.CableCheckRes.EVSEProcessing = Processing<P>(c.cableChecks, h.config.cableCheckOngoing);
    return P::kOk;
}

template <typename P>
typename P::Code FillPreCharge(MsgHooks& h, ScriptedSecc::Conn& c, const typename P::Document& rq,
                               typename P::Body& b) {
    b.PreChargeRes_isUsed = 1;
    P::DcStatus(b.PreChargeRes.DC_EVSEStatus);
    // The voltage ramps towards the EV's target and reaches it at the configured step.
    const auto& t = rq.V2G_Message.Body.PreChargeReq.EVTargetVoltage;
    const int steps = h.config.preChargeSteps;
    const int step = ++c.preCharges;
    const int value = step >= steps ? t.Value : t.Value * step / (steps + 1);
    P::Phys(b.PreChargeRes.EVSEPresentVoltage, static_cast<int16_t>(value), t.Multiplier, P::kVolt);
    return P::kOk;
}

// CurrentDemandRes: the present values follow the EV's targets; StopCharging from the configured
// loop on.
template <typename P>
void FillCurrentDemandValues(MsgHooks& h, ScriptedSecc::Conn& c, const typename P::Document& rq, typename P::Body& b) {
    b.CurrentDemandRes_isUsed = 1;
    auto& r = b.CurrentDemandRes;
    P::DcStatus(r.DC_EVSEStatus);
    ++c.loops;
    if (h.config.stopChargingAfter > 0 && c.loops >= h.config.stopChargingAfter) {
        r.DC_EVSEStatus.EVSENotification = P::kStopCharging;
    }
    r.EVSEPresentVoltage = rq.V2G_Message.Body.CurrentDemandReq.EVTargetVoltage;
    r.EVSEPresentCurrent = rq.V2G_Message.Body.CurrentDemandReq.EVTargetCurrent;
}

template <typename P>
typename P::Code FillWeldingDetection(MsgHooks&, ScriptedSecc::Conn&, const typename P::Document&,
                                      typename P::Body& b) {
    b.WeldingDetectionRes_isUsed = 1;
    P::DcStatus(b.WeldingDetectionRes.DC_EVSEStatus);
    P::Phys(b.WeldingDetectionRes.EVSEPresentVoltage, 0, 0, P::kVolt);
    return P::kOk;
}

// --- One answer.

template <typename P>
bool AnswerV2g(MsgHooks& h, ScriptedSecc::Conn& c, std::vector<uint8_t>* out) {
    using Document = typename P::Document;
    auto rq = std::make_unique<Document>();
    auto rs = std::make_unique<Document>();
    P::Clear(*rq);
    exi_bitstream_t s;
    exi_bitstream_init(&s, c.request.data(), c.request.size(), 0);
    if (P::Decode(&s, rq.get()) != 0) return false;
    c.lastName = P::RequestName(rq->V2G_Message.Body);
    const auto& sid = rq->V2G_Message.Header.SessionID;
    c.requestSessionId.assign(sid.bytes, sid.bytes + sid.bytesLen);
    P::Clear(*rs);
    rs->V2G_Message_isUsed = 1;
    P::ClearBody(rs->V2G_Message.Body);
    auto fill = [&] {
        for (const ResponseBuilder<P>& r : P::Responses()) {
            if (c.lastName == r.name) return r.fill(h, c, *rq, rs->V2G_Message.Body);
        }
        return P::kOk;
    };
    typename P::Code code;
    const bool known = c.lastName != "SessionSetupReq" && !c.sessionId.empty();
    if (known && c.requestSessionId != c.sessionId) {
        fill();
        code = P::kUnknownSession;
        c.closeAfter = true;
    } else if (!SequenceAllowed(c.accepted, c.lastName)) {
        fill();
        code = P::kSequenceError;
        c.closeAfter = true;
    } else {
        code = fill();
        c.accepted = c.lastName;
        if (code >= P::kFailed) c.closeAfter = true;
    }
    P::SetCode(rs->V2G_Message.Body, code);
    const std::vector<uint8_t>& id = c.sessionId.empty() ? c.requestSessionId : c.sessionId;
    std::copy_n(id.begin(), std::min<size_t>(id.size(), 8), rs->V2G_Message.Header.SessionID.bytes);
    rs->V2G_Message.Header.SessionID.bytesLen = static_cast<uint16_t>(std::min<size_t>(id.size(), 8));
    out->assign(8192, 0);
    exi_bitstream_init(&s, out->data(), out->size(), 0);
    if (P::Encode(&s, rs.get()) != 0) return false;
    out->resize(s.pos);
    return true;
}
