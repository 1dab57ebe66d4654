/*
 * Sets up, copies and averages the session record that the message checkers and writers share.
 * SlacSessionInit has to run before an exchange, because the checkers compare frames with the
 * defaults it stores. Setup and copy both point the links at the record itself, which a plain
 * struct assignment would not do.
 */
#include "slac_session.h"

#include <cstring>

void SlacSessionInit(SlacSession* session, const uint8_t ownMac[kEtherAddrLen],
                     const uint8_t nid[kHPAVKeyNIDLen], const uint8_t nmk[kHPAVKeyNMKLen]) {
    // nid and nmk must not point into this record, as they are read only after it has been
    // cleared.
    std::memset(session, 0, sizeof *session);
    session->next = session;
    session->prev = session;
    // The originals are taken from the cleared record: they stay zero.
    std::memcpy(session->original_nmk, session->NMK, sizeof session->NMK);
    std::memcpy(session->original_nid, session->NID, sizeof session->NID);
    std::memcpy(session->EVSE_MAC, ownMac, kEtherAddrLen);
    session->NUM_SOUNDS = kSlacNumSounds;
    session->TIME_OUT = kSlacTimeOut;
    session->RESP_TYPE = kSlacRespType;
    session->state = kSlacSessionUnoccupied;
    std::memcpy(session->NID, nid, kHPAVKeyNIDLen);
    std::memcpy(session->NMK, nmk, kHPAVKeyNMKLen);
}

void SlacSessionCopy(SlacSession* to, const SlacSession& from) {
    // memcpy must not be given overlapping memory, so copying a record onto itself ends here.
    if (to == &from) return;
    std::memcpy(to, &from, sizeof *to);
    to->next = to;
    to->prev = to;
}

int SlacAverageAttenuation(const SlacSession& session) {
    const size_t groups = session.NumGroups < kSlacGroups ? session.NumGroups : kSlacGroups;
    if (groups == 0) return 0;
    unsigned sum = 0;
    for (size_t i = 0; i < groups; ++i) sum += session.AAG[i];
    return static_cast<int>(sum / groups);
}
