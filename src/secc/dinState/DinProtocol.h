// DinProtocol: DIN SPEC 70121 as the request cycle (RequestCycle.h) sees it: the din documents,
// the transition table of the DIN states, the response table, and every rule in which DIN
// differs from ISO 15118-2, each named here once.
#pragma once

#include "exi_codec.hpp"
#include "dinState/DinSeccState.h"
#include "state/RequestCycle.h"

struct DinProtocol {
    using State = DinSeccState;
    using Document = dinEXIDocument;
    using Body = dinBodyType;

    static constexpr EM_PROTOCOL_TYPE kProtocol = kProtocol70121;
    static void Init(Document* d) { init_dinEXIDocument(d); }
    static void InitBody(Body* b) { init_dinBodyType(b); }
    static int Decode(exi_bitstream_t* stream, Document* d) { return decode_dinExiDocument(stream, d); }
    static int Encode(exi_bitstream_t* stream, const Document* d) { return encode_dinExiDocument(stream, d); }

    // Log texts: the DIN cycle's own lines carry no gun number ("Wrong protocol", "DecodeExi
    // Error!", "Message header", "UNKNOWN EVSE STATE", "Processing timeout! allow ..."); the
    // lines it shares with ISO ("EncodeExi Error!", "Disorder", "EncodeV2GTP Error!") do.
    static constexpr bool kCycleTextsNameTheGun = false;
    static constexpr int kWrongProtocolLevel = DBG_CRIT;
    static constexpr const char* kCodecName = "din";
    static constexpr const char* kBudgetName = "allow";

    // DIN sessions are never paused: SessionStop always ends the session, SessionSetup never
    // joins a paused one, so no answer carries another session's ID.
    static constexpr bool kSessionsPause = false;
    // CurrentDemand takes the vehicle's values without the EV-ready and EV-error check.
    static constexpr bool kCurrentDemandChecksEvReady = false;

    // A vehicle that wants to stop out of order (a SessionStopReq in any state from SessionSetup
    // to MeteringReceipt) gets its SessionStopRes with OK; the session still ends as out of
    // sequence, DinSeccState::kDisorderStopDelayMs after the answer, so that the vehicle has time
    // to read it. True when it answered.
    static bool AnswerOutOfOrder(State& s, EM_SECC_STATE_T self, EM_SECC_STATE_T request);

    // The adapter's code mapped onto DIN's enumeration (DinSeccState::ConvertResponseCode).
    static dinresponseCodeType ResponseCode(State& s, int code) { return s.DinCode(code); }

    // A refused ChargeParameterDiscovery: the DC charge parameter of zeros.
    static void CompleteChargeParameterDiscovery(State& s, Body& b);

    static const TableOf<StateSwitch> kSwitches;
    static const TableOf<RequestKind<Body>> kRequestKinds;
    static const TableOf<ResponseRow<DinProtocol>> kResponses;
};
