// The state base: timers, banner, hashing, framing, EVSE status and signatures. The request cycle
// itself is RequestCycle.h, run on ISO 15118-2 documents by IsoProtocol.cpp.
#include "state/SeccState.h"

#include <cstring>
#include <memory>

#include <openssl/sha.h>

#include "EVSE/EVSE.h"
#include "debug_log.h"
#include "state/ChargeView.h"

// Gives every message state its timers, log banner, hashing, V2GTP framing and signature
// extraction, around the request cycle that runs elsewhere. Two independent timers read the
// session's clock: the sequence timer bounds the wait for the next request, the ongoing timer
// bounds a longer operation. Outgoing EXI bytes pass through Frame into a packet buffer and then
// to the session's Send. The per-state hooks have neutral defaults here, so a state overrides only
// what it needs.
SeccState::SeccState(SeccSession* session)
    : m_pSession(session),
      m_pEVSE(session != nullptr ? session->m_pEVSE : nullptr),
      m_pClock(session != nullptr ? session->Clock() : &station::MonoClock::Instance()) {
    DBG_ASSERT(m_pSession);
    DBG_ASSERT(m_pEVSE);
    // The first wait counts from construction, so m_pClock must already be set by the initialiser
    // list.
    ResetSeccSquenceTimer();
}

SeccState::~SeccState() = default;

const SeccConfigs* SeccState::Configs() const {
    return m_pSession != nullptr ? m_pSession->Configs() : nullptr;
}

int SeccState::Gun() const {
    return m_pEVSE != nullptr ? m_pEVSE->m_gunID : 0;
}

int64_t SeccState::ElapsedMs(int64_t startMs) const {
    const int64_t elapsed = m_pClock->NowMs() - startMs;
    // The clamp matters to SquenceCheck, which casts to unsigned: a negative difference would
    // become a huge wait and time out at once.
    return elapsed < 0 ? 0 : elapsed;
}

// ---- timers -------------------------------------------------------------------------------------

void SeccState::ResetSeccSquenceTimer() {
    m_beginTime = m_pClock->NowMs();
}

// SetAlarm(0) switches the sequence check off, because SquenceCheck returns early on a zero wait.
// The ongoing timer is not affected.
void SeccState::SetAlarm(unsigned long ms) {
    m_nWaitMs = ms;
    ResetSeccSquenceTimer();
}

int SeccState::SquenceCheck() {
    if (m_nWaitMs == 0) return 0;
    const int64_t elapsed = ElapsedMs(m_beginTime);
    // The limit itself is still in time: with a wait of 60000 ms, 60000 elapsed returns 0 and
    // 60001 goes to TimerOutAction.
    if (static_cast<uint64_t>(elapsed) <= m_nWaitMs) return 0;
    return TimerOutAction(static_cast<unsigned long>(elapsed));
}

int SeccState::TimerOutAction(unsigned long elapsedMs) {
    DBG_OUT(DBG_ERR, "I %d:V2G TimerOut! State %d exceed %lu\n", Gun(), static_cast<int>(m_selfState),
            elapsedMs);
    return ERR_V2G_SEQUENCE_TIMEOUT;
}

// Later calls keep measuring from the first one, since neither SetAlarm nor ResetSeccSquenceTimer
// clears m_bOngoingStarted. Polling therefore does not extend the limit.
bool SeccState::IsOngoingTimeout() {
    if (!m_bOngoingStarted) {
        m_bOngoingStarted = true;
        m_ongoingBeginTime = m_pClock->NowMs();
        return false;
    }
    return ElapsedMs(m_ongoingBeginTime) > m_nSeccOngingTime;
}

// ---- banner, hash, codes ------------------------------------------------------------------------

std::string SeccState::Banner(const char* name) {
    std::string line(79, '=');
    const std::string text = name != nullptr ? std::string(name).substr(0, 80) : std::string();
    // Centres the name as if the line had 80 columns: 12 characters start at index 34. A name cut
    // to 80 starts at 0 and only 79 of its characters are written, so the line keeps its length.
    const size_t at = (80 - text.size()) / 2;
    line.replace(at, std::min(text.size(), line.size() - at), text.substr(0, line.size() - at));
    return line + "\n";
}

void SeccState::StateComment(const char* name) {
    m_szName = name != nullptr ? name : "";
    DBG_OUT(DBG_INFO, "I %d:%s", Gun(), Banner(name).c_str());
}

bool SeccState::Hash(const unsigned char* data, int length, uint8_t* digest) {
    // On refusal the digest buffer is left untouched, so callers must look at the result before
    // using it.
    if (data == nullptr || length <= 0 || digest == nullptr) return false;
    SHA256(data, static_cast<size_t>(length), digest);
    DBG_OUT(DBG_DEBUG, "I %d:Hash256 SRC %d bytes:\n", Gun(), length);
    DBG_HEX(DBG_DEBUG, data, length);
    DBG_OUT(DBG_DEBUG, "I %d:\nSHA256:\n", Gun());
    DBG_HEX(DBG_DEBUG, digest, kDigestSize);
    DBG_OUT_RAW(DBG_DEBUG, "\n");
    return true;
}

ResponseCodeType SeccState::ConvertResponseCode(ResponseCodeType code) {
    // ISO 15118-2 has the codes 0..25; anything above (the DIN-only code 26) is FAILED here.
    return code > kResponseCodeType_FAILED_CertificateRevoked ? kResponseCodeType_FAILED : code;
}

// ---- framing ------------------------------------------------------------------------------------

int SeccState::Frame(const unsigned char* payload, int length, unsigned char* packet, int size) {
    V2GTP_HEAD_T head;
    head.version = kV2gtpVersion;
    head.inverse_version = kV2gtpInverseVersion;
    head.payload_type = kV2gtpPayloadExi;
    head.payload_length = length;
    // The head only borrows the payload, which must stay valid until EncodeV2GTP has copied it
    // into the packet.
    head.payload = payload;
    const int framed = EncodeV2GTP(&head, packet, size);
    if (framed < 0) DBG_OUT(DBG_ERR, "I %d:EncodeV2GTP Error! errno %d\n", Gun(), framed);
    return framed;
}

int SeccState::FrameAndSend(const unsigned char* payload, int length) {
    // The V2GTP header shares this buffer with the payload, so EXI data of the full kPduBufferSize
    // cannot be framed.
    unsigned char packet[kPduBufferSize];
    const int framed = Frame(payload, length, packet, sizeof(packet));
    if (framed < 0) return framed;
    return m_pSession->Send(packet, framed);
}

int SeccState::SendRawExiPDU(const unsigned char* exi, int length) {
    if (exi == nullptr) return 0;
    return FrameAndSend(exi, length);
}

// ---- per-state hooks, EVSE status, signatures ---------------------------------------------------

int SeccState::Analyze(const iso1EXIDocument* /*request*/, iso1EXIDocument* /*response*/) {
    // Zero lets the cycle send the prepared response unchanged.
    return 0;
}

void SeccState::FillErrorMsg(iso1EXIDocument* /*response*/) {
    DBG_OUT(DBG_ALERT, "I %d:Must fill error msg!\n", Gun());
}

int SeccState::FillEVSE_Status(iso1AC_EVSEStatusType* ac, iso1DC_EVSEStatusType* dc) {
    // Both elements are filled from one view, so they describe the same reading of the session.
    const ChargeView view = StatusView(*m_pSession);
    FillAcStatus(view, ac);
    FillDcStatus(view, dc);
    return 0;
}

// Only copies the values out; comparing the digest and verifying the signature remain with the
// caller. Both outputs are written after the last check, so a refusal leaves them unchanged.
int SeccState::ExtractSignInfo(const iso1EXIDocument* request, const char* id, uint8_t* digest,
                               uint8_t* signature) {
    if (request == nullptr || id == nullptr || id[0] == '\0') return ERR_V2G_EVSE_REFUSED;
    const iso1MessageHeaderType& header = request->V2G_Message.Header;
    if (!header.Signature_isUsed) return ERR_V2G_EVSE_REFUSED;
    const iso1SignatureType& sig = header.Signature;
    if (sig.SignedInfo.Reference.arrayLen < 1) return ERR_V2G_EVSE_REFUSED;
    const iso1ReferenceType& ref = sig.SignedInfo.Reference.array[0];
    if (!ref.URI_isUsed) return ERR_V2G_EVSE_REFUSED;
    const size_t idLen = std::strlen(id);
    // The URI is counted, not null-terminated, so lengths are compared first and memcmp then stays
    // within both strings. The match is exact: id "ID1" does not match the URI "#ID1".
    if (ref.URI.charactersLen != idLen || std::memcmp(ref.URI.characters, id, idLen) != 0) {
        return ERR_V2G_EVSE_REFUSED;
    }
    // A SHA-256 digest and an ECDSA P-256 signature (r and s) have exactly these sizes; any other
    // length cannot be checked and is refused rather than copied short or long.
    if (ref.DigestValue.bytesLen != kDigestSize || sig.SignatureValue.CONTENT.bytesLen != kSignatureSize) {
        return ERR_V2G_EVSE_REFUSED;
    }
    std::memcpy(digest, ref.DigestValue.bytes, kDigestSize);
    std::memcpy(signature, sig.SignatureValue.CONTENT.bytes, kSignatureSize);
    return 0;
}
