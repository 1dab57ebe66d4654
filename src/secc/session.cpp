#include "session.h"

#include <cstdlib>

#include "EVSE.h"
#include "debug_log.h"
#include "ipv6.h"
#include "state/SeccState.h"

SeccSession::~SeccSession() {
    // The thread uses this object: stop it before the members go.
    TerminateObserveThread();
    delete m_pState;
    m_pState = nullptr;
    // A session that handed its connection over to a resumed one leaves it to that session.
    if (m_nErrCode != ERR_V2G_SESSION_HANDED_OVER &&
        m_emSessionStatus.load() != EM_SESSION_HANDED_OVER) {
        delete m_pConnect;
    }
    m_pConnect = nullptr;
    std::free(m_pChallenge);
    m_pChallenge = nullptr;
    if (m_pEVSE != nullptr) {
        m_pEVSE->UnRegisterSession(this);
        m_pEVSE = nullptr;
    }
}

void SeccSession::BindEVSEEntity(EvseInterface* evse) {
    if (!DBG_ASSERT(m_pEVSE == nullptr)) return;
    m_pEVSE = evse;
}

void SeccSession::ForceTerminateSession(int reason) {
    DBG_OUT(DBG_CRIT, "S %d:Force terminate! reason %d\n", m_pEVSE != nullptr ? m_pEVSE->m_gunID : 0,
            reason);
    if (reason != ERR_V2G_SESSION_PAUSE) m_emSessionStatus = EM_SESSION_TERMINATED;
}

bool SeccSession::Resume(EvseInterface* evse, TCP_Client* connection) {
    // The old connection was closed when the session paused; its object goes now.
    if (m_pConnect != connection) delete m_pConnect;
    m_pConnect = connection;
    m_pEVSE = evse;
    m_emSessionStatus = EM_SESSION_RESUMED;
    m_bChargingStarted = false;
    // Continue at ServiceDiscovery on the new connection; bytes of the old one are gone.
    m_rxStream.Reset();
    SeccState* next = m_stateFactory != nullptr
                          ? m_stateFactory(this, m_emPotocol, EM_SECC_STATE_SERVICE_DISCOVERY)
                          : nullptr;
    delete m_pState;
    m_pState = next;
    m_emCurrentState = EM_SECC_STATE_SERVICE_DISCOVERY;

    m_fEVTargetVoltage = 0;
    m_fEVTargetCurrent = 0;
    m_fEVMaximumVoltageLimit = 0;
    m_fEVMaximumCurrentLimit = 0;
    m_fEVMaximumPowerLimit = 0;
    m_fEVEnergyCapcity = 0;
    m_fEVEnergyRequest = 0;
    m_emEvStatusErrorCode = kDC_EVErrorCodeType_NO_ERROR;
    m_ucEVFullSSOC = 0;
    m_ucEVBulkSSOC = 0;
    m_nRemainingTimeToFullSoC = 0;
    m_nRemainingTimeToBulkSoC = 0;
    m_nEvStatusSoc = 0;
    m_bBulkChargeComplete = false;
    m_bChargeComplete = false;
    m_bEvStatusReady = false;
    m_bMeteringReceiptReqFlag = false;
    return true;
}
