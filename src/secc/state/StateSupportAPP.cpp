/*
 * Answers the first message of a V2G session by settling on a protocol that both sides can speak.
 * Respond decodes the request, logs the vehicle's list, lets ChooseAppProtocol match it against
 * supportProtocol and stores the chosen row in the session. It then encodes, frames and sends the
 * answer; a refused negotiation takes the same way out, so the vehicle is answered then too. A
 * failure to allocate, decode, encode or frame returns before anything is sent.
 */
#include "state/StateSupportAPP.h"

#include <cstring>
#include <memory>
#include <string>

#include "EVSE/EVSE.h"
#include "debug_log.h"

// The "Unknown" row names no protocol that the station can run. It stays in the table so that
// the table reads as the station's list, but it never takes part in a negotiation: an offer of
// only unknown protocols is answered Failed_NoNegotiation.
const SupportProtocol_T supportProtocol[] = {
    {kProtocolUnknown, "Unknown", 0, 0},
    {kProtocol15118, "urn:iso:15118:2:2013:MsgDef", 2, 0},
    {kProtocol70121, "urn:din:70121:2012:MsgDef", 2, 0},
};
// The header declares the array without a size, so sizeof works only here and other files need
// this count.
const int kSupportProtocolCount = sizeof(supportProtocol) / sizeof(supportProtocol[0]);

namespace {

// The decoded characters come with a length, so that is compared first: a mere beginning of the
// row's name fails there, and memcmp stays within the received characters.
bool NamespaceEquals(const appHandAppProtocolType& entry, const char* name) {
    const size_t n = std::strlen(name);
    return entry.ProtocolNamespace.charactersLen == n &&
           std::memcmp(entry.ProtocolNamespace.characters, name, n) == 0;
}

}  // namespace

// Walks the vehicle's list in its own order and keeps the best entry so far in choice. An empty
// list, or one without a match, leaves entry and row at -1 and the code at Failed_NoNegotiation.
AppProtocolChoice ChooseAppProtocol(const appHandAnonType_supportedAppProtocolReq& request) {
    AppProtocolChoice choice;
    const int count = request.AppProtocol.arrayLen;
    for (int i = 0; i < count; ++i) {
        const appHandAppProtocolType& entry = request.AppProtocol.array[i];
        for (int row = 0; row < kSupportProtocolCount; ++row) {
            const SupportProtocol_T& p = supportProtocol[row];
            // Without this skip, an entry with the namespace "Unknown" and major version 0 would
            // match the row.
            if (p.protocol == kProtocolUnknown) continue;
            if (!NamespaceEquals(entry, p.nameSpace) || entry.VersionNumberMajor != p.versionMajor) {
                continue;
            }
            // The first match is taken whatever its minor version; a later one takes over only
            // with an equal or better priority (1 is the highest) and the row's exact minor.
            if (choice.entry < 0 ||
                (entry.Priority <= request.AppProtocol.array[choice.entry].Priority &&
                 entry.VersionNumberMinor == p.versionMinor)) {
                // For example, DIN 2.0 with priority 2 at index 0 is taken first; ISO 2.0 with
                // priority 1 at index 1 then passes 1 <= 2 with an equal minor, so entry and row
                // both become 1.
                choice.entry = i;
                choice.row = row;
            }
        }
    }
    if (choice.entry >= 0) {
        const appHandAppProtocolType& entry = request.AppProtocol.array[choice.entry];
        choice.code = entry.VersionNumberMinor == supportProtocol[choice.row].versionMinor
                          ? appHandresponseCodeType_OK_SuccessfulNegotiation
                          : appHandresponseCodeType_OK_SuccessfulNegotiationWithMinorDeviation;
    }
    return choice;
}

int StateSupportAPP::Respond(V2GTP_HEAD_T* request) {
    // The nothrow form gives null when memory runs out, which turns into an error code instead of
    // an exception.
    std::unique_ptr<appHandEXIDocument> req(new (std::nothrow) appHandEXIDocument);
    std::unique_ptr<appHandEXIDocument> res(new (std::nothrow) appHandEXIDocument);
    if (!req || !res) return ERR_V2G_FAILED;
    init_appHandEXIDocument(req.get());
    exi_bitstream_t in;
    exi_bitstream_init(&in, const_cast<uint8_t*>(request->payload),
                       static_cast<size_t>(request->payload_length), 0);
    int result = decode_appHandExiDocument(&in, req.get());
    // A document that decodes well but holds another message counts as a decoding error.
    if (result == 0 && !req->supportedAppProtocolReq_isUsed) result = EXI_ERROR_NO_ELEMENT;
    if (result != 0) {
        DBG_OUT(DBG_ERR, "I %d:decode_appHandExiDocument Error! Return code = %d\n", Gun(), result);
        return ERR_V2G_FAILED;
    }

    init_appHandEXIDocument(res.get());
    res->supportedAppProtocolRes_isUsed = 1;
    init_appHandAnonType_supportedAppProtocolRes(&res->supportedAppProtocolRes);
    appHandAnonType_supportedAppProtocolRes& answer = res->supportedAppProtocolRes;

    const appHandAnonType_supportedAppProtocolReq& offer = req->supportedAppProtocolReq;
    DBG_OUT(DBG_NOTICE, "I %d:EVCC supported %d protocols:\n ", Gun(), offer.AppProtocol.arrayLen);
    for (int i = 0; i < offer.AppProtocol.arrayLen; ++i) {
        const appHandAppProtocolType& e = offer.AppProtocol.array[i];
        // The namespace is copied by its length, because the %s below needs a terminated string.
        const std::string name(reinterpret_cast<const char*>(e.ProtocolNamespace.characters),
                               e.ProtocolNamespace.charactersLen);
        DBG_OUT(DBG_NOTICE, "I %d:SchemaID: %d Priority: %d NameSpace: %s Major: %u Minor: %u\n",
                Gun(), e.SchemaID, e.Priority, name.c_str(), e.VersionNumberMajor,
                e.VersionNumberMinor);
    }

    const AppProtocolChoice choice = ChooseAppProtocol(offer);
    answer.ResponseCode = choice.code;
    if (choice.entry >= 0) {
        const SupportProtocol_T& row = supportProtocol[choice.row];
        const appHandAppProtocolType& entry = offer.AppProtocol.array[choice.entry];
        // The session gets the station's version, not the vehicle's: an offer of 2.1 is stored as
        // 2.0. The SchemaID, however, is returned from the vehicle's entry, since it tells the
        // vehicle which of its offers was taken.
        m_pSession->m_emPotocol = row.protocol;
        m_pSession->m_versionNumberMajor = row.versionMajor;
        m_pSession->m_versionNumberMinor = row.versionMinor;
        answer.SchemaID = entry.SchemaID;
        answer.SchemaID_isUsed = 1;
        DBG_OUT(DBG_NOTICE, "I %d:SchemaID %d %s\n", Gun(), entry.SchemaID,
                choice.code == appHandresponseCodeType_OK_SuccessfulNegotiation
                    ? "OK_SuccessfulNegotiation"
                    : "OK_SuccessfulNegotiationWithMinorDeviation");
        m_emNextState = EM_SECC_STATE_SESSION_SETUP;
    } else {
        answer.SchemaID = 0;
        answer.SchemaID_isUsed = 0;
        DBG_OUT(DBG_CRIT, "I %d:Failed_NoNegotiation\n", Gun());
        m_emNextState = EM_SECC_STATE_SESSION_STOP;
    }
    m_pSession->m_handResult = static_cast<AppHandResponseCodeType>(choice.code);

    unsigned char exi[kPduBufferSize];
    exi_bitstream_t out;
    exi_bitstream_init(&out, exi, sizeof(exi), 0);
    result = encode_appHandExiDocument(&out, res.get());
    if (result != 0) {
        DBG_OUT(DBG_ERR, "I %d:encode_appHandExiDocument Error! Error code = %d\n", Gun(), result);
        return ERR_V2G_FAILED;
    }
    unsigned char packet[kPduBufferSize];
    V2GTP_HEAD_T head;
    head.version = kV2gtpVersion;
    head.inverse_version = kV2gtpInverseVersion;
    head.payload_type = kV2gtpPayloadExi;
    head.payload_length = static_cast<int>(out.pos);
    // The header only points at exi, so that buffer must stay valid until EncodeV2GTP has built
    // the packet.
    head.payload = exi;
    const int framed = EncodeV2GTP(&head, packet, sizeof(packet));
    if (framed < 0) {
        DBG_OUT(DBG_ERR, "I %d:EncodeV2GTP Error! errno %d\n", Gun(), framed);
        return ERR_V2G_FAILED;
    }
    // The adapter switches high-level communication off before the vehicle can go on.
    if (m_pEVSE != nullptr) m_pEVSE->EventHandshake();
    m_pSession->Send(packet, framed);
    return choice.entry >= 0 ? 0 : ERR_V2G_NO_NEGOTIATION;
}
