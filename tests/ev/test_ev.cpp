// The test EV's session run: SDP, connection, supportedAppProtocol, then the protocol driver.
#include "test_ev.h"

#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ev_session.h"
#include "exi_codec.hpp"

namespace testev {

namespace {

// Handshake compares whole strings with these two to learn which protocol an accepted offer means,
// so an offer whose namespace differs in a single character is never recognised as ISO or DIN.
const char kIsoNamespace[] = "urn:iso:15118:2:2013:MsgDef";
const char kDinNamespace[] = "urn:din:70121:2012:MsgDef";

// Encodes the configured offer, exchanges it for the station's answer and translates the returned
// SchemaID into s.res->protocol. kEvOk is returned only once that protocol is ISO or DIN, which
// RunSession relies on when it picks the driver.
int Handshake(EvSession& s) {
    auto doc = std::make_unique<appHandEXIDocument>();
    init_appHandEXIDocument(doc.get());
    doc->supportedAppProtocolReq_isUsed = 1;
    auto& list = doc->supportedAppProtocolReq.AppProtocol;
    for (const EvAppProtocol& p : s.cfg.offer) {
        // The codec's array has a fixed size; offers beyond it are neither sent nor logged.
        if (list.arrayLen >= appHandAnonType_supportedAppProtocolReq_AppProtocol_ARRAY_SIZE) break;
        appHandAppProtocolType& e = list.array[list.arrayLen++];
        // The namespace is cut to the codec's field and copied without a terminating NUL, so
        // charactersLen alone tells where it ends.
        const size_t n = std::min(p.nameSpace.size(), sizeof e.ProtocolNamespace.characters);
        memcpy(e.ProtocolNamespace.characters, p.nameSpace.data(), n);
        e.ProtocolNamespace.charactersLen = static_cast<uint16_t>(n);
        e.VersionNumberMajor = p.major;
        e.VersionNumberMinor = p.minor;
        e.SchemaID = p.schemaId;
        e.Priority = p.priority;
        s.Log("offer " + p.nameSpace + " " + std::to_string(p.major) + "." + std::to_string(p.minor) +
              " SchemaID " + std::to_string(p.schemaId) + " Priority " + std::to_string(p.priority));
    }
    std::vector<uint8_t> exi(4096);
    exi_bitstream_t st;
    exi_bitstream_init(&st, exi.data(), exi.size(), 0);
    if (encode_appHandExiDocument(&st, doc.get()) != 0) {
        return s.Fail(kEvErrEncode, "supportedAppProtocolReq cannot be encoded");
    }
    // Trims the 4096-byte buffer to the position the encoder reached; otherwise the zero padding
    // would go out as part of the message.
    exi.resize(st.pos);
    s.Log("-> supportedAppProtocolReq");
    EvMessageRecord* rec = nullptr;
    int rc = s.Exchange("supportedAppProtocolReq", exi, &rec);
    if (rc != kEvOk) return rc;
    // The document still holds the request. It is reset before being reused for the answer, so
    // that the isUsed check after decoding speaks about the response alone.
    init_appHandEXIDocument(doc.get());
    exi_bitstream_init(&st, rec->responseExi.data(), rec->responseExi.size(), 0);
    if (decode_appHandExiDocument(&st, doc.get()) != 0 || !doc->supportedAppProtocolRes_isUsed) {
        return s.Fail(kEvErrDecode, "supportedAppProtocolRes cannot be decoded");
    }
    const auto& res = doc->supportedAppProtocolRes;
    rec->response = "supportedAppProtocolRes";
    // Recorded before the code is judged, so a refused negotiation still shows up in handshakeCode
    // and in Summary.
    rec->responseCode = res.ResponseCode;
    s.res->handshakeCode = res.ResponseCode;
    s.Log("<- supportedAppProtocolRes " + std::string(AppHandResponseCodeName(res.ResponseCode)) +
          (res.SchemaID_isUsed ? " SchemaID " + std::to_string(res.SchemaID) : ""));
    // Code 1, success with a minor deviation, passes here as well. A positive code without a
    // SchemaID fails, because nothing would then say which offer was accepted.
    if (res.ResponseCode == appHandresponseCodeType_Failed_NoNegotiation || !res.SchemaID_isUsed) {
        return s.Fail(kEvErrNoNegotiation, "no protocol negotiated");
    }
    // The SchemaID is the EV's own number from the offer, and the first entry carrying it decides.
    // With the default offers, 1 selects ISO and 2 selects DIN. An ID that was not offered, or one
    // whose namespace is neither of the two, leaves kNone for the check below.
    for (const EvAppProtocol& p : s.cfg.offer) {
        if (p.schemaId != res.SchemaID) continue;
        if (p.nameSpace == kIsoNamespace) s.res->protocol = EvProtocol::kIso15118_2;
        if (p.nameSpace == kDinNamespace) s.res->protocol = EvProtocol::kDin70121;
        break;
    }
    if (s.res->protocol == EvProtocol::kNone) {
        return s.Fail(kEvErrNoNegotiation, "SchemaID " + std::to_string(res.SchemaID) + " names no protocol the EV speaks");
    }
    return kEvOk;
}

}  // namespace

EvAppProtocol IsoOffer(uint8_t schemaId, uint8_t priority) {
    return EvAppProtocol{kIsoNamespace, 2, 0, schemaId, priority};
}

EvAppProtocol DinOffer(uint8_t schemaId, uint8_t priority) {
    return EvAppProtocol{kDinNamespace, 2, 0, schemaId, priority};
}

TestEv::TestEv(EvConfig config) : m_config(std::move(config)) {}

int TestEv::Discover(EvSdpAnswer* answer) {
    // The session object is needed only for its Log here; the scratch result is dropped, so the
    // caller learns the outcome from the return code and `answer`.
    EvSessionResult scratch;
    EvSession s(m_config, &scratch);
    return SdpDiscover(m_config, answer, [&s](const std::string& line) { s.Log(line); });
}

// Runs the steps in a fixed order: SDP if configured, connection, handshake, protocol driver. A
// failing step ends the run early and returns the result as filled so far. The session writes into
// `result` through a pointer, which is how the protocol set by Handshake becomes visible here.
EvSessionResult TestEv::RunSession() {
    EvSessionResult result;
    EvSession s(m_config, &result);
    std::string address = m_config.host;
    int port = m_config.port;
    unsigned scope = 0;
    if (m_config.sdp) {
        result.sdpUsed = true;
        int rc = SdpDiscover(m_config, &result.sdp, [&s](const std::string& line) { s.Log(line); });
        if (rc != kEvOk) {
            s.Fail(rc, rc == kEvErrSdp ? "no SDP answer" : "SDP cannot be sent");
            return result;
        }
        address = result.sdp.addressText;
        port = result.sdp.port;
        // A link-local address is reachable only through the interface that SDP used.
        if (!m_config.sdpInterface.empty() && address.rfind("fe80", 0) == 0) {
            // if_nametoindex returns 0 for an unknown interface, the same value as when no scope
            // was chosen.
            scope = if_nametoindex(m_config.sdpInterface.c_str());
        }
    }
    s.Log("connecting to [" + address + "]:" + std::to_string(port) + (m_config.tls ? " over TLS" : " over TCP"));
    std::string error;
    int rc = s.link.Connect(address, port, scope, m_config, &error);
    if (rc != kEvOk) {
        s.Fail(rc, error);
        return result;
    }
    if (Handshake(s) != kEvOk) return result;
    // Two branches are enough: a successful Handshake excludes kNone, so the else branch always
    // means DIN.
    if (result.protocol == EvProtocol::kIso15118_2) {
        s.Log("protocol ISO 15118-2");
        RunIso(s);
    } else {
        s.Log("protocol DIN SPEC 70121");
        RunDin(s);
    }
    s.link.Close();
    return result;
}

// The pointers refer into `messages`, so they hold only while this result lives and its vector is
// not changed. Names must match exactly; an unknown name gives an empty vector.
std::vector<const EvMessageRecord*> EvSessionResult::Find(const std::string& request) const {
    std::vector<const EvMessageRecord*> out;
    for (const EvMessageRecord& m : messages) {
        if (m.request == request) out.push_back(&m);
    }
    return out;
}

std::string EvSessionResult::Summary() const {
    std::string out;
    char line[200];
    int64_t totalUs = 0;
    for (const EvMessageRecord& m : messages) {
        // The handshake has its own numbering and must be told apart before the protocol is looked
        // at: 2 means Failed_NoNegotiation there, but OK_OldSessionJoined in ISO and DIN. A
        // negative code, the default of a record without a response, prints as "-".
        const char* code = m.responseCode < 0 ? "-"
                           : m.request == "supportedAppProtocolReq" ? AppHandResponseCodeName(m.responseCode)
                           : protocol == EvProtocol::kDin70121 ? DinResponseCodeName(m.responseCode)
                                                               : IsoResponseCodeName(m.responseCode);
        // Microseconds are divided by a double to keep the fraction: 1234 prints as 1.23 ms.
        snprintf(line, sizeof line, "  %-30s %-40s %8.2f ms\n", m.request.c_str(), code, m.rttUs / 1000.0);
        out += line;
        totalUs += m.rttUs;
    }
    // The total adds up the round trips of the records, so SDP, connecting and pauses between
    // requests are not in it. snprintf limits the line to the buffer, which cuts a very long error
    // text.
    snprintf(line, sizeof line, "  %zu messages, %.1f ms on the wire; result %d%s%s\n", messages.size(),
             totalUs / 1000.0, rc, error.empty() ? "" : ": ", error.c_str());
    return out + line;
}

// The code is the index into the table, so the order of the names must follow the numbering: 5
// gives FAILED_SequenceError. The bound 26 is the number of entries and has to change with them;
// -1 or 26 gives "?".
const char* IsoResponseCodeName(int code) {
    static const char* const names[] = {
        "OK", "OK_NewSessionEstablished", "OK_OldSessionJoined", "OK_CertificateExpiresSoon", "FAILED",
        "FAILED_SequenceError", "FAILED_ServiceIDInvalid", "FAILED_UnknownSession",
        "FAILED_ServiceSelectionInvalid", "FAILED_PaymentSelectionInvalid", "FAILED_CertificateExpired",
        "FAILED_SignatureError", "FAILED_NoCertificateAvailable", "FAILED_CertChainError",
        "FAILED_ChallengeInvalid", "FAILED_ContractCanceled", "FAILED_WrongChargeParameter",
        "FAILED_PowerDeliveryNotApplied", "FAILED_TariffSelectionInvalid", "FAILED_ChargingProfileInvalid",
        "FAILED_MeteringSignatureNotValid", "FAILED_NoChargeServiceSelected", "FAILED_WrongEnergyTransferMode",
        "FAILED_ContactorError", "FAILED_CertificateNotAllowedAtThisEVSE", "FAILED_CertificateRevoked"};
    return code >= 0 && code < 26 ? names[code] : "?";
}

// Kept apart from the ISO table because the numberings part ways at 20: that is
// FAILED_EVSEPresentVoltageToLow here and FAILED_MeteringSignatureNotValid in ISO, which DIN has
// at 21. The bound 23 is again the number of entries.
const char* DinResponseCodeName(int code) {
    static const char* const names[] = {
        "OK", "OK_NewSessionEstablished", "OK_OldSessionJoined", "OK_CertificateExpiresSoon", "FAILED",
        "FAILED_SequenceError", "FAILED_ServiceIDInvalid", "FAILED_UnknownSession",
        "FAILED_ServiceSelectionInvalid", "FAILED_PaymentSelectionInvalid", "FAILED_CertificateExpired",
        "FAILED_SignatureError", "FAILED_NoCertificateAvailable", "FAILED_CertChainError",
        "FAILED_ChallengeInvalid", "FAILED_ContractCanceled", "FAILED_WrongChargeParameter",
        "FAILED_PowerDeliveryNotApplied", "FAILED_TariffSelectionInvalid", "FAILED_ChargingProfileInvalid",
        "FAILED_EVSEPresentVoltageToLow", "FAILED_MeteringSignatureNotValid", "FAILED_WrongEnergyTransferType"};
    return code >= 0 && code < 23 ? names[code] : "?";
}

const char* AppHandResponseCodeName(int code) {
    switch (code) {
        case 0: return "OK_SuccessfulNegotiation";
        case 1: return "OK_SuccessfulNegotiationWithMinorDeviation";
        case 2: return "Failed_NoNegotiation";
        default: return "?";
    }
}

}  // namespace testev
