// SessionGate: the gun's one registered session and the vehicle MAC that SLAC matched, under one
// lock. A session is admitted only for the matched vehicle and only while the gun has none.
//
// m_muteSession guards m_pSession and m_usEVCCMac; the adapter takes it after its SLAC lock when
// it holds both.
#pragma once

#include <mutex>

#include "EVSE/evse_session.h"

class SessionGate {
public:
    // The registered session, or none.
    EvseSession* RegisteredSession();
    // True when the 6 bytes equal the MAC that SLAC matched for this gun.
    bool IsMatchedMac(const unsigned char* mac);

protected:
    // Registers the session of the matched vehicle when gun `gun` has none; false (logged)
    // otherwise.
    bool Admit(EvseSession* session, int gun);
    // Unregisters `session` when it is the registered one: true, with its result code and status.
    bool Release(EvseSession* session, int gun, int* errCode, EM_SESSION_STATUS_T* status);

    std::mutex m_muteSession;  // guards m_pSession and m_usEVCCMac
    EvseSession* m_pSession = nullptr;
    unsigned char m_usEVCCMac[6] = {};
};
