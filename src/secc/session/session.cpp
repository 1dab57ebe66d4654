/*
 * Keeps the data of one vehicle's charging session and covers its teardown, its forced stop and
 * its revival after a pause. Values from the vehicle's requests pass through the setters; those
 * that can refuse a value leave the earlier one in place and say so in their result. The adapter
 * gets the values back as one copy from RequestValues. A stop travels through m_emSessionStatus,
 * which the session manager polls to collect ended sessions. Resume clears the values of the
 * paused charge but keeps the protocol and payment option, because the next state and the later
 * payment check depend on them.
 */
#include "session/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "debug_log.h"
#include "ipv6/ipv6.h"

namespace {

// Gun number for the log lines; 0 stands for a session with no adapter bound.
int GunOf(const SeccSession& s) { return s.m_pEVSE != nullptr ? s.m_pEVSE->m_gunID : 0; }

// Names of the DC_EVErrorCodeType codes 1..11 (the same numbers in DIN SPEC 70121).
const char* const kEvErrorNames[] = {
    "iso1DC_EVErrorCodeType_FAILED_RESSTemperatureInhibit",
    "iso1DC_EVErrorCodeType_FAILED_EVShiftPosition",
    "iso1DC_EVErrorCodeType_FAILED_ChargerConnectorLockFault",
    "iso1DC_EVErrorCodeType_FAILED_EVRESSMalfunction",
    "iso1DC_EVErrorCodeType_FAILED_ChargingCurrentdifferential",
    "iso1DC_EVErrorCodeType_FAILED_ChargingVoltageOutOfRange",
    "iso1DC_EVErrorCodeType_Reserved_A",
    "iso1DC_EVErrorCodeType_Reserved_B",
    "iso1DC_EVErrorCodeType_Reserved_C",
    "iso1DC_EVErrorCodeType_FAILED_ChargingSystemIncompatibility",
    "iso1DC_EVErrorCodeType_NoData",
};

}  // namespace

SeccSession::~SeccSession() {
    // The thread uses this object: stop it before the members go.
    TerminateObserveThread();
    // An ending stopped between two turns still waits out what is left of its pauses (read on
    // the session's clock, waited in real time) and takes its steps: the vehicle gets the last
    // answer before the close, and the adapter its stop, as when the thread runs the ending.
    while (EndingPending()) {
        // ContinueEnding runs after the sleep without a second look at the clock, so a session
        // clock that stands still cannot hold up the destructor. The loop is needed because the
        // forced stop is followed by a second wait, the one before the close.
        const int64_t left = m_nEndingAtMs - m_pClock->NowMs();
        if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
        ContinueEnding();
    }
    delete m_pState;
    m_pState = nullptr;
    // A session that handed its connection over to a resumed one leaves it to that session.
    if (m_nErrCode != ERR_V2G_SESSION_HANDED_OVER &&
        m_emSessionStatus.load() != EM_SESSION_HANDED_OVER) {
        // Either mark is enough to spare the connection: the resumed session holds the same
        // pointer, and deleting it here would leave that session with a dangling one.
        delete m_pConnect;
    }
    m_pConnect = nullptr;
    // Allocated with malloc, so it is freed rather than deleted; free accepts null when no
    // challenge was made.
    std::free(m_pChallenge);
    m_pChallenge = nullptr;
    if (m_pEVSE != nullptr) {
        // Skipped when the owner called UnbindEVSEEntity first, as OpenSession does on its failure
        // paths.
        m_pEVSE->UnRegisterSession(this);
        m_pEVSE = nullptr;
    }
}

void SeccSession::BindEVSEEntity(EvseInterface* evse) {
    // A second bind keeps the first adapter, since that is the one the destructor unregisters
    // from.
    if (!DBG_ASSERT(m_pEVSE == nullptr)) return;
    m_pEVSE = evse;
}

void SeccSession::ForceTerminateSession(int reason) {
    DBG_OUT(DBG_CRIT, "S %d:Force terminate! reason %d\n", m_pEVSE != nullptr ? m_pEVSE->m_gunID : 0,
            reason);
    // Changes nothing but the status, so the caller does not wait for the session's thread. For a
    // pause the call is just logged.
    if (reason != ERR_V2G_SESSION_PAUSE) m_emSessionStatus = EM_SESSION_TERMINATED;
}

EvRequestValues SeccSession::RequestValues() const {
    EvRequestValues v;
    v.present = true;
    v.state = GetState();
    v.evReady = m_bEvStatusReady.load();
    v.errorCode = m_emEvStatusErrorCode;
    v.soc = m_nEvStatusSoc;
    v.protocol = m_emPotocol;
    v.versionMajor = m_versionNumberMajor;
    v.versionMinor = m_versionNumberMinor;
    v.handResult = m_handResult;
    // The lengths are those of the copy's fields, so m_evccID and m_sessionID must be at least
    // that long.
    std::memcpy(v.evccId, m_evccID, sizeof v.evccId);
    std::memcpy(v.sessionId, m_sessionID, sizeof v.sessionId);
    v.paymentOption = m_emPaymentOption;
    v.scheduleTupleId = m_nSAScheduleTupleID;
    v.transferMode = m_eEnergyTransferMode;
    v.departureTime = m_nEvDepartureTime;
    v.maxCurrent = m_fEVMaximumCurrentLimit;
    v.maxPower = m_fEVMaximumPowerLimit;
    v.maxVoltage = m_fEVMaximumVoltageLimit;
    v.energyCapacity = m_fEVEnergyCapcity;
    v.energyRequest = m_fEVEnergyRequest;
    v.fullSoc = m_ucEVFullSSOC;
    v.bulkSoc = m_ucEVBulkSSOC;
    v.targetVoltage = m_fEVTargetVoltage;
    v.targetCurrent = m_fEVTargetCurrent;
    v.bulkComplete = m_bBulkChargeComplete;
    v.chargeComplete = m_bChargeComplete;
    v.remainingToFull = m_nRemainingTimeToFullSoC;
    v.remainingToBulk = m_nRemainingTimeToBulkSoC;
    return v;
}

bool SeccSession::Resume(EvseInterface* evse, TCP_Client* connection) {
    // The old connection was closed when the session paused; its object goes now.
    if (m_pConnect != connection) delete m_pConnect;
    m_bAwaitingConnection = true;
    m_pConnect = connection;
    m_pEVSE = evse;
    // While this status holds, SetPaymentOption refuses any option other than the one kept from
    // before the pause.
    m_emSessionStatus = EM_SESSION_RESUMED;
    m_bChargingStarted = false;
    // Continue at ServiceDiscovery on the new connection; bytes of the old one are gone.
    m_rxStream.Reset();
    // m_emPotocol still holds the protocol negotiated before the pause, so the handshake is not
    // repeated to choose the state's class. The new state is made before the old one is deleted;
    // without a factory the session has no state object.
    SessionState* next =
        m_stateFactory != nullptr
            ? m_stateFactory->MakeState(this, m_emPotocol, EM_SECC_STATE_SERVICE_DISCOVERY)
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

// ---- the vehicle's values ------------------------------------------------------------------

bool SeccSession::SetEVCC_ID(const unsigned char* bytes, int length) {
    std::memset(m_evccID, 0, sizeof(m_evccID));
    // Bounds the copy to the 8-byte field: a 6-byte ID leaves two zero bytes at the end, a 20-byte
    // one is cut to 8. A zero or negative length copies nothing and leaves the field all zero.
    const int n = std::min<int>(length, sizeof(m_evccID));
    if (bytes != nullptr && n > 0) std::memcpy(m_evccID, bytes, static_cast<size_t>(n));
    DBG_OUT(DBG_INFO, "S %d:EVCC_ID :", GunOf(*this));
    DBG_HEX(DBG_INFO, m_evccID, sizeof(m_evccID));
    DBG_OUT_RAW(DBG_INFO, "\n");
    return true;
}

// Every check comes before the store, so a refused option leaves the previous one in force. A
// resumed session that repeats its option still has to pass the configuration and TLS checks.
int SeccSession::SetPaymentOption(EM_PAYMENT_TYPE option, const SeccConfigs* config, bool contractChainCheckable) {
    if (m_emSessionStatus.load() == EM_SESSION_RESUMED && option != m_emPaymentOption) {
        return ERR_V2G_PAYMENT_REJECTED;
    }
    if (option == EM_PAYMENT_CONTRACT) {
        if (config == nullptr || !config->m_bContract_Support) return ERR_V2G_PAYMENT_REJECTED;
        // Tested before the certificate chain, so Contract without TLS reports the missing TLS
        // even when the chain cannot be checked either.
        if (!IsSecureConnection()) return ERR_V2G_PAYMENT_NOT_SECURE;
        if (!contractChainCheckable) return ERR_V2G_PAYMENT_REJECTED;
    } else if (option == EM_PAYMENT_EXTERNAL) {
        if (config == nullptr || !config->m_bEIM_Support) return ERR_V2G_PAYMENT_REJECTED;
    } else {
        return ERR_V2G_PAYMENT_REJECTED;
    }
    m_emPaymentOption = option;
    return 0;
}

bool SeccSession::SetEnergyTransferMode(EnergyTransferModeType mode) {
    // A refused mode leaves the earlier one stored.
    if (m_pConfigs == nullptr || !m_pConfigs->CheckTransferModeSupport(mode)) return false;
    m_eEnergyTransferMode = mode;
    return true;
}

bool SeccSession::SetEvRequireOutput(double voltage, double current) {
    // The tolerance of 0.001 keeps a repeated target from being logged at every request; the
    // target is stored below in either case.
    if (std::abs(voltage - m_fEVTargetVoltage) > 0.001 || std::abs(current - m_fEVTargetCurrent) > 0.001) {
        DBG_OUT(DBG_NOTICE, "S %d:Request output. %10.3f => %10.3fV %10.3f => %10.3fA\n", GunOf(*this),
                m_fEVTargetVoltage, voltage, m_fEVTargetCurrent, current);
        // Loaded once, so that the comparison and the log line use the same pair of maxima.
        const VoltageCurrent maximum =
            m_pEVSE != nullptr ? m_pEVSE->m_maximum.load() : VoltageCurrent{};
        // Warns without limiting: with a maximum of 500 V, a request for 520 V is logged and 520
        // is stored as the target.
        if (m_pEVSE != nullptr && (voltage > maximum.voltage || current > maximum.current)) {
            DBG_OUT(DBG_WARNIG,
                    "S %d:Request output overload. \n\t EVSE: %10.3f V %10.3f A\n\t EVCC  %10.3f V "
                    "%10.3f\n",
                    GunOf(*this), maximum.voltage, maximum.current, voltage, current);
        }
    }
    m_fEVTargetVoltage = voltage;
    m_fEVTargetCurrent = current;
    return true;
}

bool SeccSession::UpdateEvStatus(const DC_EVStatusType& status) {
    const DC_EVErrorCodeType code = status.EVErrorCode;
    const bool ready = status.EVReady != 0;
    const int soc = status.EVRESSSOC;
    // Must be worked out before the stores below, which overwrite the values it compares with.
    const bool changed = code != m_emEvStatusErrorCode || ready != m_bEvStatusReady.load() || soc != m_nEvStatusSoc;
    m_emEvStatusErrorCode = code;
    m_bEvStatusReady = ready;
    // A SoC outside 0..100 is no percentage: the previous one stays.
    if (soc >= 0 && soc <= 100) m_nEvStatusSoc = soc;
    const int c = static_cast<int>(code);
    // The table starts at code 1, hence the index c - 1: code 1 reads entry 0 and code 11 entry
    // 10. Code 0 logs nothing; a nonzero code is logged with every status, changed or not.
    if (c >= 1 && c <= 11) {
        DBG_OUT(DBG_CRIT, "EVErrorCodeType = %s\n", kEvErrorNames[c - 1]);
    } else if (c != 0) {
        DBG_OUT(DBG_CRIT, "EVErrorCodeType = UNKNOWN %d\n", c);
    }
    if (changed) {
        DBG_OUT(DBG_INFO, "S %d:EvStatus Ready %s ErrCode %d SSOC %d\n", GunOf(*this), ready ? "true" : "false", c,
                soc);
    }
    return true;
}

bool SeccSession::SelectSAScheduleTupleID(int id) {
    // The ID is checked against the list as it stands now; MatchChargeProfile looks it up again
    // and fails if the schedule is no longer there.
    if (m_pEVSE == nullptr || m_pEVSE->m_SaScheduleList.GetSaScheduleByID(id) == nullptr) return false;
    m_nSAScheduleTupleID = id;
    DBG_OUT(DBG_INFO, "S %d:SAScheduleTupleID => %d\n", GunOf(*this), id);
    return true;
}

// Walks the profile and the selected schedule side by side. j, last and end carry over from one
// profile entry to the next, so the walk moves forward through the schedule and relies on profile
// starts in ascending order. A profile without entries passes.
bool SeccSession::MatchChargeProfile() {
    const int gun = GunOf(*this);
    const SaSchedule* schedule =
        m_pEVSE != nullptr ? m_pEVSE->m_SaScheduleList.GetSaScheduleByID(m_nSAScheduleTupleID) : nullptr;
    if (schedule == nullptr) return false;
    DBG_OUT(DBG_INFO, "S %d:MatchProfile  sch_id %d\n", gun, m_nSAScheduleTupleID);
    schedule->Dump();
    m_ChargingProfile.Dump();
    const auto& entries = schedule->m_scheduleVect;
    size_t j = 0;
    // Last second covered by the schedule entries taken so far; -1 means none, so a start of 0
    // takes the first entry.
    long end = -1;
    const PMaxScheduleEntry_T* last = nullptr;
    for (const ProfileEntryType& p : m_ChargingProfile.m_entryVect) {
        // Takes schedule entries until one covers the start. With two entries of 3600 s, end goes
        // from -1 to 3599 and then 7199: a start of 3600 takes the second entry, and a start of
        // 7200 finds none left and fails.
        while (p.start > end) {
            if (j >= entries.size()) {
                DBG_OUT(DBG_ERR, "S %d:MatchProfile  False 1\n", gun);
                return false;
            }
            last = &entries[j++];
            end += last->relativeTimes;
            if (last->powerMax < p.max_power) {
                DBG_OUT(DBG_ERR, "S %d:MatchProfile  False 2\n", gun);
                return false;
            }
        }
        // Catches a profile entry that starts inside a span already taken, where the loop above
        // does not run. If the schedule entry allows 50 and covers 0..3599, a start of 1800 with a
        // power of 60 fails here.
        if (last != nullptr && p.max_power > last->powerMax) {
            DBG_OUT(DBG_ERR, "S %d:MatchProfile  False 3\n", gun);
            return false;
        }
    }
    DBG_OUT(DBG_INFO, "S %d:MatchProfile  OK\n", gun);
    return true;
}

bool SeccSession::SetMeterReceiptReqFlag(bool flag) {
    // A refusal leaves the flag as it was.
    if (m_emPaymentOption != EM_PAYMENT_CONTRACT) return false;
    m_bMeteringReceiptReqFlag = flag;
    return true;
}
