/*
 * Loads a session's NMK and NID into the modem by building one request in the caller's buffer,
 * sending it, and reusing the same buffer to read frames until one passes the checks. The fresh
 * nonce ties the two halves together, and the reading stops on an answer, on too many empty reads
 * or on a deadline.
 */
#include "cm_set_key.h"

#include <sys/random.h>

#include <cstring>

#include "mono_clock.h"

namespace {

constexpr int kEmptyReads = 11;
constexpr int64_t kMinTotalWaitMs = 1000;

// A fresh nonce per request. The nonce only pairs the confirmation with this request, so any
// unpredictable value serves; getrandom never blocks once the system is up.
void MakeNonce(uint8_t nonce[4]) {
    if (getrandom(nonce, 4, GRND_NONBLOCK) == 4) return;
    const int64_t t = station::MonoClock::MonoNowUs();
    std::memcpy(nonce, &t, 4);
}

}  // namespace

int evse_cm_set_key(SlacSession* session, const Channel* ch, uint8_t* buffer, uint8_t* modemMac) {
    if (session == nullptr || ch == nullptr || buffer == nullptr) return kSetKeySendFailed;

    uint8_t nonce[4];
    MakeNonce(nonce);

    // Fields not written below, such as YourNonce, PRN, PMN and CCoCap, go out as zero because of
    // this.
    std::memset(buffer, 0, kEtherMaxFrame);
    uint8_t* p = buffer;
    p += EthernetHeader(p, ch->peer, ch->host, kEthertypeHomePlug);
    p += HomePlugHeader1(p, kMMVHomePlugAV, CM_SET_KEY | MMTYPE_REQ);
    buffer[kSetKeyReqKeyType] = 0x01;
    std::memcpy(buffer + kSetKeyReqMyNonce, nonce, sizeof nonce);
    buffer[kSetKeyReqPID] = 0x04;
    std::memcpy(buffer + kSetKeyReqNID, session->NID, kHPAVKeyNIDLen);
    buffer[kSetKeyReqNewEKS] = 0x01;
    std::memcpy(buffer + kSetKeyReqNewKey, session->NMK, kHPAVKeyNMKLen);

    const ssize_t sent = sendmessage(ch, buffer, kSetKeyReqLength);
    // Wiped before the result is tested, so a failed send leaves no key behind either.
    explicit_bzero(buffer, kSetKeyReqLength);
    if (sent <= 0) return kSetKeySendFailed;

    // With a 50 ms poll time this gives 550 ms, which the floor raises to 1000 ms; silence still
    // ends the loop after 11 empty reads.
    int64_t totalMs = static_cast<int64_t>(ch->timeout) * kEmptyReads;
    if (totalMs < kMinTotalWaitMs) totalMs = kMinTotalWaitMs;
    station::MonoDeadline deadline;
    deadline.Start(totalMs);
    int empty = 0;
    while (empty < kEmptyReads && !deadline.Expired()) {
        const ssize_t got = readpacket(ch, buffer, kEtherMaxFrame);
        if (got <= 0) {
            ++empty;  // a read error counts like an empty read, so the wait stays bounded
            continue;
        }
        const size_t len = static_cast<size_t>(got);
        // At least 33 bytes guarantees that every offset read below, up to the nonce's last byte
        // at 27, was received.
        if (len < kSetKeyCnfMinLength || len > kEtherMaxCheck) continue;
        if (buffer[kOffEthertype] != (kEthertypeHomePlug >> 8) ||
            buffer[kOffEthertype + 1] != (kEthertypeHomePlug & 0xFF))
            continue;
        if (buffer[kOffMMV] != kMMVHomePlugAV) continue;
        if (FrameMMTYPE(buffer) != (CM_SET_KEY | MMTYPE_CNF)) continue;
        if (std::memcmp(buffer + kOffDestination, ch->host, kEtherAddrLen) != 0) continue;
        if (std::memcmp(buffer + kSetKeyCnfYourNonce, nonce, sizeof nonce) != 0) continue;
        // A refusal returns before modemMac is written.
        if (buffer[kSetKeyCnfResult] == 0) return kSetKeyRefused;
        if (modemMac != nullptr) std::memcpy(modemMac, buffer + kOffSource, kEtherAddrLen);
        return kSetKeyOk;
    }
    return kSetKeyNoConfirm;
}
