// The session gate (SessionGate): one session per gun, only for the vehicle that SLAC matched;
// and EvseInterface's registration calls on it.
#include "EVSE/session_gate.h"

#include <cstring>

#include "EVSE/EVSE.h"
#include "debug_log.h"

EvseSession* SessionGate::RegisteredSession() {
    std::lock_guard<std::mutex> lock(m_muteSession);
    return m_pSession;
}

bool SessionGate::IsMatchedMac(const unsigned char* mac) {
    if (mac == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_muteSession);
    return std::memcmp(mac, m_usEVCCMac, sizeof(m_usEVCCMac)) == 0;
}

bool SessionGate::Admit(EvseSession* session, int gun) {
    if (!DBG_ASSERT(session != nullptr)) return false;
    std::lock_guard<std::mutex> lock(m_muteSession);
    if (m_pSession != nullptr) {
        const unsigned char* r = m_pSession->RemoteMac();
        DBG_OUT(DBG_CRIT, "E %d:Have been register by %02x:%02x:%02x:%02x:%02x:%02x\n", gun, r[0],
                r[1], r[2], r[3], r[4], r[5]);
        return false;
    }
    const unsigned char* m = m_usEVCCMac;
    if (std::memcmp(session->RemoteMac(), m_usEVCCMac, sizeof(m_usEVCCMac)) != 0) {
        DBG_OUT(DBG_CRIT, "E %d:Failure! Only allow %02x:%02x:%02x:%02x:%02x:%02x\n", gun, m[0],
                m[1], m[2], m[3], m[4], m[5]);
        return false;
    }
    m_pSession = session;
    DBG_OUT(DBG_INFO, "E %d:Register OK.   MAC %02x:%02x:%02x:%02x:%02x:%02x\n", gun, m[0], m[1],
            m[2], m[3], m[4], m[5]);
    return true;
}

bool SessionGate::Release(EvseSession* session, int gun, int* errCode,
                          EM_SESSION_STATUS_T* status) {
    std::lock_guard<std::mutex> lock(m_muteSession);
    if (session == nullptr || session != m_pSession) return false;
    *errCode = session->ErrCode();
    *status = session->SessionStatus();
    const unsigned char* r = session->RemoteMac();
    DBG_OUT(DBG_INFO,
            "E %d:unRegister session. MAC %02x:%02x:%02x:%02x:%02x:%02x ErrCode %d SessionStatus %d\n",
            gun, r[0], r[1], r[2], r[3], r[4], r[5], *errCode, static_cast<int>(*status));
    m_pSession = nullptr;
    return true;
}

EvseInterface* EvseInterface::RegisterSession(EvseSession* session) {
    return Admit(session, m_gunID) ? this : nullptr;
}

int EvseInterface::UnRegisterSession(EvseSession* session) {
    int errCode = 0;
    EM_SESSION_STATUS_T status = EM_SESSION_ACTIVE;
    // The release and the leave after it are one step for a plug-in (StartSlacOnPlugIn): a start
    // made between them would be cancelled by the leave.
    std::lock_guard<std::mutex> slacLock(m_muteSlac);
    if (!Release(session, m_gunID, &errCode, &status)) return 0;
    if (m_bSlacStartHeld) {
        // The vehicle was unplugged under this session, and another plug-in waits for it: the
        // plug-out has already left that vehicle's network and dropped its key.
        m_bSlacStartHeld = false;
        if (m_bSLACEnabled.load()) {
            DBG_OUT(DBG_NOTICE, "E %d:Held SLAC start goes on.\n", m_gunID);
            LaunchSlac(kSlacStart);
        }
        return 0;
    }
    if (errCode == 0 || m_pSlac == nullptr) return 0;
    if (status == EM_SESSION_PAUSED) {
        m_pSlac->HangUp();  // keep NID and NMK for the resumption
        m_pSlac->Disconnect();
    } else if (status != EM_SESSION_HANDED_OVER) {
        m_pSlac->Disconnect();
    }
    return 0;
}

bool EvseInterface::IsDataConnectionExists() {
    std::lock_guard<std::mutex> slacLock(m_muteSlac);
    std::lock_guard<std::mutex> sessionLock(m_muteSession);
    return m_pSession != nullptr;
}
