// Shared pieces of the ISO 15118-2 set-up states (SessionSetup to Authorization): the result
// codes they add, the context that their response builders work on, and small text helpers.
//
// Each state class is thin (its Analyze picks the builder and names the next state); the
// builders are plain functions over the decoded request and the session's data, so that they are
// tested without threads or sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "exi_codec.hpp"
#include "session/session.h"

class EvseInterface;
class SeccConfigs;

// Result codes of the set-up states.
constexpr int ERR_V2G_SERVICE_ID_INVALID = -1014;
constexpr int ERR_V2G_NO_CHARGE_SERVICE = -1016;
constexpr int ERR_V2G_CERTIFICATE_REJECTED = -1017;
constexpr int ERR_V2G_EMPTY_EVCCID = -10004;
constexpr int ERR_V2G_AUTHORIZATION_TIMEOUT = -10017;

// What a response builder works on.
struct IsoAuthContext {
    SeccSession& session;
    EvseInterface& evse;
    const SeccConfigs& config;
    // Set by the builder: the state the session must create after the answer (0 = stay).
    EM_SECC_STATE_T next = EM_SECC_STATE_UNKNOWN;
};

// Copies at most the field's capacity of `text` into an EXI string field.
template <typename Field>
void SetExiText(Field& field, const char* text, size_t length) {
    const size_t n = length < sizeof field.characters ? length : sizeof field.characters;
    if (n > 0) std::memcpy(field.characters, text, n);
    field.charactersLen = static_cast<uint16_t>(n);
}
template <typename Field>
void SetExiText(Field& field, const std::string& text) {
    SetExiText(field, text.data(), text.size());
}
template <typename Field>
std::string ExiText(const Field& field) {
    return std::string(reinterpret_cast<const char*>(field.characters), field.charactersLen);
}

// Seconds since 1970 for EVSETimeStamp (a time of day, so the wall clock).
int64_t UnixTimeNow();
// The gun number for the "I %d:" log prefix.
int GunOf(const IsoAuthContext& ctx);
// The V2G root certificate file below the station root.
std::string V2GRootFile();
// Contract payment is offered only on a TLS connection and only with a V2G root to check the
// vehicle's contract chain against: without either, Plug and Charge cannot be trusted.
bool ContractPossible(const SeccConfigs& config, bool secureConnection);
