// IsoProtocol: ISO 15118-2 as the request cycle (RequestCycle.h) sees it: the iso1 documents, the
// transition table of the ISO states, the response table, and the rules that make ISO what it is
// beside DIN SPEC 70121.
#pragma once

#include "exi_codec.hpp"
#include "state/RequestCycle.h"

struct IsoProtocol {
    using State = SeccState;
    using Document = iso1EXIDocument;
    using Body = iso1BodyType;

    static constexpr EM_PROTOCOL_TYPE kProtocol = kProtocol15118;
    static void Init(Document* d) { init_iso1EXIDocument(d); }
    static void InitBody(Body* b) { init_iso1BodyType(b); }
    static int Decode(exi_bitstream_t* stream, Document* d) { return decode_iso1ExiDocument(stream, d); }
    static int Encode(exi_bitstream_t* stream, const Document* d) { return encode_iso1ExiDocument(stream, d); }

    // Log texts: every line of the cycle names the gun ("I <gun>:").
    static constexpr bool kCycleTextsNameTheGun = true;
    static constexpr int kWrongProtocolLevel = DBG_ERR;
    static constexpr const char* kCodecName = "iso1";
    static constexpr const char* kBudgetName = "MaxPerformaceTime";

    // An ISO session may be paused by SessionStop and resumed by a later SessionSetup with its ID.
    static constexpr bool kSessionsPause = true;
    // CurrentDemand refuses a vehicle that is not ready or reports an error.
    static constexpr bool kCurrentDemandChecksEvReady = true;

    // A request out of order always gets FAILED_SequenceError.
    static bool AnswerOutOfOrder(State&, EM_SECC_STATE_T, EM_SECC_STATE_T) { return false; }

    // ISO 15118-2 knows the codes 0..25; a larger one (the DIN-only code 26) is answered FAILED.
    static iso1responseCodeType ResponseCode(State&, int code) {
        if (code < 0 || code > kResponseCodeType_FAILED_CertificateRevoked) code = kResponseCodeType_FAILED;
        return static_cast<iso1responseCodeType>(code);
    }

    static const TableOf<StateSwitch> kSwitches;
    static const TableOf<RequestKind<Body>> kRequestKinds;
    static const TableOf<ResponseRow<IsoProtocol>> kResponses;
};
