// Response builders of the scripted station (handshake, ISO 15118-2, DIN SPEC 70121).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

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
