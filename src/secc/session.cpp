#include "session.h"

#include "EVSE.h"
#include "debug_log.h"

SeccSession::~SeccSession() {
    // The thread uses this object: stop it before the members go.
    TerminateObserveThread();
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
    m_pConnect = connection;
    m_pEVSE = evse;
    m_emSessionStatus = EM_SESSION_RESUMED;
    m_bChargingStarted = false;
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
