// EvseInterface's session gate: one session per gun, only for the vehicle that SLAC matched.
#include "EVSE/EVSE.h"

#include <cstring>

#include "debug_log.h"

EvseSession* EvseInterface::RegisteredSession() {
    std::lock_guard<std::mutex> lock(m_muteSession);
    return m_pSession;
}

EvseInterface* EvseInterface::RegisterSession(EvseSession* session) {
    if (!DBG_ASSERT(session != nullptr)) return nullptr;
    std::lock_guard<std::mutex> lock(m_muteSession);
    if (m_pSession != nullptr) {
        const unsigned char* r = m_pSession->RemoteMac();
        DBG_OUT(DBG_CRIT, "E %d:Have been register by %02x:%02x:%02x:%02x:%02x:%02x\n", m_gunID,
                r[0], r[1], r[2], r[3], r[4], r[5]);
        return nullptr;
    }
    const unsigned char* m = m_usEVCCMac;
    if (std::memcmp(session->RemoteMac(), m_usEVCCMac, sizeof(m_usEVCCMac)) != 0) {
        DBG_OUT(DBG_CRIT, "E %d:Failure! Only allow %02x:%02x:%02x:%02x:%02x:%02x\n", m_gunID, m[0],
                m[1], m[2], m[3], m[4], m[5]);
        return nullptr;
    }
    m_pSession = session;
    DBG_OUT(DBG_INFO, "E %d:Register OK.   MAC %02x:%02x:%02x:%02x:%02x:%02x\n", m_gunID, m[0], m[1],
            m[2], m[3], m[4], m[5]);
    return this;
}

int EvseInterface::UnRegisterSession(EvseSession* session) {
    int errCode = 0;
    EM_SESSION_STATUS_T status = EM_SESSION_ACTIVE;
    {
        std::lock_guard<std::mutex> lock(m_muteSession);
        if (session == nullptr || session != m_pSession) return 0;
        errCode = session->ErrCode();
        status = session->SessionStatus();
        const unsigned char* r = session->RemoteMac();
        DBG_OUT(DBG_INFO,
                "E %d:unRegister session. MAC %02x:%02x:%02x:%02x:%02x:%02x ErrCode %d SessionStatus %d\n",
                m_gunID, r[0], r[1], r[2], r[3], r[4], r[5], errCode, static_cast<int>(status));
        m_pSession = nullptr;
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
