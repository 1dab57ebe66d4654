// StateSupportAPP: the supportedAppProtocol handshake (ISO 15118-2 clause 8.2, first message of
// every V2G session). Picks one protocol of the vehicle's list that the station supports, stores
// it in the session and answers supportedAppProtocolRes.
#pragma once

#include <cstdint>

#include "state/SeccState.h"

// One supported protocol.
struct SupportProtocol_T {
    EM_PROTOCOL_TYPE protocol;
    char nameSpace[100];
    uint32_t versionMajor;
    uint32_t versionMinor;
};

// The protocols offered, searched in this order.
extern const SupportProtocol_T supportProtocol[];
extern const int kSupportProtocolCount;

// The choice of a handshake: which request entry and which table row, and the answer.
struct AppProtocolChoice {
    int entry = -1;  // index into the request's list; -1 when nothing matched
    int row = -1;    // index into supportProtocol
    appHandresponseCodeType code = appHandresponseCodeType_Failed_NoNegotiation;
};
// The negotiation rule on a decoded request (no side effects).
AppProtocolChoice ChooseAppProtocol(const appHandAnonType_supportedAppProtocolReq& request);

class StateSupportAPP : public SeccState {
public:
    using SeccState::SeccState;

    // 0 after a successful negotiation, -1030 after Failed_NoNegotiation, -1 when the request
    // cannot be decoded or the answer cannot be encoded or framed (no answer then).
    int Respond(V2GTP_HEAD_T* request) override;
    int Analyze(const iso1EXIDocument*, iso1EXIDocument*) override { return -1; }
};
