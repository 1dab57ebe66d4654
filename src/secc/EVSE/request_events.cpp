// EvseInterface: the default request events of the message states (what an adapter without a
// board answers).
#include <chrono>
#include <cstring>
#include <thread>

#include "EVSE/EVSE.h"
#include "JxUtils.h"
#include "mono_clock.h"
#include "debug_log.h"
#include "muart.h"

namespace {

// ChargeParameterDiscovery: the EV maximum current a request may carry, and the one schedule the
// base offers (25 kW for the vehicle's departure time, else a whole day).
constexpr double kEvMaxCurrentLimitA = 10000.0;
constexpr float kDefaultSchedulePowerW = 25000.0f;
constexpr int kScheduleDayS = 86400;
// PreCharge current above which the vehicle is warned about (IEC 61851-23: at most 2 A).
constexpr double kPreChargeMaxCurrentA = 2.0;
// A request that waits for the CP state looks at the adapter's clock and run flag this often.
constexpr int kPilotPollMs = 5;

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

}  // namespace

// ---- request events --------------------------------------------------------------------------

int EvseInterface::EventSDPRequest(int port, unsigned char security, unsigned char transport) {
    DBG_OUT(DBG_NOTICE, "E %d:SDP Request port = %d, security = %02x, protocol = %02x\n", m_gunID,
            port, security, transport);
    // The base answer is 0, which is not negative, so an override that tests for a negative result
    // carries on with its own work.
    return 0;
}

// Answers "new session" unless the registry finds another session under the vehicle's id. In that
// case the found session takes over this connection and becomes the registered one. Both ways end
// in the same reset of the charging state below.
int EvseInterface::EventSession(const unsigned char* sessionId) {
    int result = kResponseCodeType_OK_NewSessionEstablished;
    EvseSession* current = RegisteredSession();
    // A null or blank id asks for a new session, so the registry is not searched.
    if (sessionId != nullptr && !check_blank(sessionId, EvseSession::kSessionIdSize)) {
        DBG_OUT(DBG_INFO, "E %d:Search Old Session:", m_gunID);
        DBG_HEX(DBG_INFO, sessionId, EvseSession::kSessionIdSize);
        DBG_OUT_RAW(DBG_INFO, "\n");
        EvseSession* old = m_pSessionRegistry != nullptr ? m_pSessionRegistry->LookupSession(sessionId)
                                                         : nullptr;
        // A session that finds itself under the id needs no hand-over. Without a current session
        // there is no connection to pass on, so the result stays "new session".
        if (old != nullptr && old != current && DBG_ASSERT(current != nullptr)) {
            result = kResponseCodeType_OK_OldSessionJoined;
            // The old session takes the connection from the current one before that one is marked
            // as handed over.
            old->Resume(this, current->Connection());
            current->MarkHandedOver();
            std::lock_guard<std::mutex> lock(m_muteSession);
            const unsigned char* r = old->RemoteMac();
            DBG_OUT(DBG_ALWAYS, "E %d:: Resume old session.  MAC %02x:%02x:%02x:%02x:%02x:%02x\n",
                    m_gunID, r[0], r[1], r[2], r[3], r[4], r[5]);
            // Set directly, because Admit refuses while a session is registered. From here on
            // Release no longer matches the replaced session, so its UnRegisterSession returns
            // without touching the SLAC link.
            m_pSession = old;
            // Started only once the old session is the registered one, so that its turns find it
            // through RegisteredSession.
            old->StartTurns(kSessionThreadIntervalUs);
        }
    }
    // Asked again because the block above may have swapped the session. Its lock on m_muteSession
    // is released by now; RegisteredSession takes the same non-recursive mutex.
    EvseSession* registered = RegisteredSession();
    DBG_OUT(DBG_NOTICE, "E %d:Session Setup EVCC_ID:", m_gunID);
    if (registered != nullptr) {
        const EvRequestValues v = registered->RequestValues();
        DBG_HEX(DBG_NOTICE, v.evccId, 8);
    }
    DBG_OUT_RAW(DBG_NOTICE, "\n");

    // New and resumed sessions both start from here. Finished is the resting value of m_emProcess;
    // an adapter that has to ask its board sets it to Ongoing.
    m_emIsolationLevel = kIsolationLevelType_Invalid;
    m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_NotReady;
    SetNotification(kEVSENotificationType_None, 0);
    m_emProcess = kEVSEProcessingType_Finished;
    return result;
}

// A null scope is replaced by an empty text, since printing a null pointer with %s is undefined.
int EvseInterface::EventServiceDiscovery(const char* scope, EMServiceCategoryType category) {
    DBG_OUT(DBG_NOTICE, "E %d:ServiceDiscovery scope = %s category = %d\n", m_gunID,
            scope != nullptr ? scope : "", static_cast<int>(category));
    return 0;
}

// Any option other than EM_PAYMENT_EXTERNAL is logged as PnC.
int EvseInterface::EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option) {
    DBG_OUT(DBG_NOTICE, "E %d:PaymentSelect %s\n", m_gunID,
            option == EM_PAYMENT_EXTERNAL ? "EIM" : "PnC");
    return 0;
}

int EvseInterface::EventSupportedAppProtocolReq() {
    DBG_OUT(DBG_NOTICE, "E %d:EventSupportedAppProtocolReq\n", m_gunID);
    return 0;
}

int EvseInterface::EventServiceDetailReq() {
    DBG_OUT(DBG_NOTICE, "E %d:EventServiceDetailReq\n", m_gunID);
    return 0;
}

int EvseInterface::EventPaymentDetailsReq() {
    DBG_OUT(DBG_NOTICE, "E %d:EventPaymentDetailsReq\n", m_gunID);
    return 0;
}

// Neither id nor challenge is read here, and m_emProcess keeps its value. After EventSession that
// is Finished, until an override changes it.
int EvseInterface::EventAuthorizationReq(const char* id, const unsigned char* challenge) {
    DBG_OUT(DBG_NOTICE, "E %d:EventAuthorizationReq\n", m_gunID);
    return 0;
}

// Checks the vehicle's maximum current and then rebuilds the schedule list with a single entry.
// Without a registered session it fails before anything is changed.
int EvseInterface::EventChargeParameterDiscoveryReq() {
    EvseSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    const EvRequestValues v = s->RequestValues();
    DBG_OUT(DBG_NOTICE,
            "E %d:: ChargeParameterDiscovery SOC %3d FullSoc %3d BulkSoc %3d DepartureTime %d\n"
            "        MaxCurrent %10.3fA MaxPower %10.3fW MaxVoltage %10.3fV\n"
            "        EnergyCapacity %10.3fWh EnergyRequest %10.3fWh\n",
            m_gunID, v.soc, v.fullSoc, v.bulkSoc, v.departureTime,
            v.maxCurrent, v.maxPower, v.maxVoltage,
            v.energyCapacity, v.energyRequest);
    const double current = v.maxCurrent;
    // Both limits are allowed: 0 A and 10000 A pass, while -1 A or 10001 A is refused. The refusal
    // comes before CleanUp, so the previous schedule list survives it.
    if (current < 0 || current > kEvMaxCurrentLimitA) {
        DBG_OUT(DBG_CRIT, "E %d:: Wrong current value. %f\n", m_gunID, current);
        return kResponseCodeType_FAILED_WrongChargeParameter;
    }
    // The vehicle may repeat this request; emptying the list first keeps schedules from piling up.
    m_SaScheduleList.CleanUp();
    auto schedule = std::make_unique<SaSchedule>(1);
    const int departure = v.departureTime;
    // A departure time of 3600 gives 25 kW for 3600 s. Values of 0 or less, and 86400 or more,
    // give the whole day of 86400 s.
    PMaxScheduleEntry_T entry{kDefaultSchedulePowerW,
                              (departure >= 1 && departure < kScheduleDayS) ? departure : kScheduleDayS};
    schedule->AddEntry(&entry);
    // The list owns the schedule only if it accepted it. Otherwise release() is not called and the
    // unique_ptr deletes it.
    if (m_SaScheduleList.AddSchedule(schedule.get())) schedule.release();
    return kResponseCodeType_OK;
}

// CableCheck and PreCharge need the vehicle's S2 closed (State C or D); WeldingDetection and
// SessionStop come after the vehicle opened it (State B).
static bool InChargingState(CP_STATUS_T cp) { return cp == kCPVol_6V || cp == kCPVol_3V; }
// Only 9 V fits; the 6 V and 3 V that InChargingState accepts do not.
static bool InConnectedState(CP_STATUS_T cp) { return cp == kCPVol_9V; }

// Returns the CP state as soon as `fits` accepts it, waiting at most kPilotSettleMs for that.
// After a time-out or a thread stop it returns the last state read, so the caller has to test the
// result again.
CP_STATUS_T EvseInterface::SettledCPStatus(bool (*fits)(CP_STATUS_T)) {
    // The adapter thread's turns change the state; a stopped (or stopping) thread changes nothing.
    auto mayChange = [this] { return IsRunning() && !ThreadEnded() && !OnOwnThread(); };
    // The count is taken before the state is read. A change that falls between the two makes the
    // first wait return at once instead of being missed.
    uint64_t seen;
    {
        std::lock_guard<std::mutex> lock(m_muteCp);
        seen = m_nCPChanges;
    }
    CP_STATUS_T cp = CPStatus();
    // Waiting is pointless when no adapter turn can follow. On the adapter's own thread it would
    // even block the turn that brings the change.
    if (fits(cp) || !mayChange()) return cp;
    // The limit runs on the adapter's clock, while wait_for below sleeps in real time. The two may
    // differ, so the limit is checked again after each slice.
    station::MonoDeadline limit(*m_pClock);
    limit.Start(kPilotSettleMs);
    // Counts the threads inside this wait. The loop is left only by its condition or by break, so
    // the decrement below is reached in both cases.
    ++m_nPilotWaiters;
    // The state is read without m_muteCp (CPStatus may be an adapter's own and take its locks);
    // the change count read before it tells whether a change came in between. The waits are
    // short slices, so that a stop of the adapter thread and the adapter's clock are seen soon.
    while (!limit.Expired() && mayChange()) {
        {
            std::unique_lock<std::mutex> lock(m_muteCp);
            // With the predicate a spurious wake-up does not end the slice; a counted change or
            // the end of the 5 ms does.
            m_cpChanged.wait_for(lock, std::chrono::milliseconds(kPilotPollMs),
                                 [&] { return m_nCPChanges != seen; });
            // Updated under the lock and before the state is read again, so a change during
            // CPStatus ends the next wait immediately.
            seen = m_nCPChanges;
        }
        // Read after a slice without a counted change too, so a state that an adapter's own
        // CPStatus reports without counting is still noticed.
        cp = CPStatus();
        if (fits(cp)) break;
    }
    --m_nPilotWaiters;
    return cp;
}

// The decision rests on the CP state alone; ready flag, error code and SOC are only logged.
int EvseInterface::EventCableCheckReq() {
    EvseSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    const EvRequestValues v = s->RequestValues();
    DBG_OUT(DBG_NOTICE, "E %d: EventCableCheckReq EVReady %s ErrorCode %d SOC %d\n", m_gunID,
            TrueFalse(v.evReady), static_cast<int>(v.errorCode),
            v.soc);
    // The vehicle may send the request just before its S2 closes, so the state gets time to
    // settle.
    const CP_STATUS_T cp = SettledCPStatus(InChargingState);
    if (InChargingState(cp)) return kResponseCodeType_OK;
    DBG_OUT(DBG_CRIT, "E %d: CP Voltage Error! %d\n", m_gunID, static_cast<int>(cp));
    return kResponseCodeType_FAILED;
}

// Passing true lets the check wait for the CP state; with false PreChargeChecks judges the state
// as it stands and does not block.
int EvseInterface::EventPreChargeReq() { return PreChargeChecks(true); }

// Excess current and voltage only produce warnings. The result depends on the session being there
// and on the CP state.
int EvseInterface::PreChargeChecks(bool settle) {
    EvseSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    const EvRequestValues v = s->RequestValues();
    DBG_OUT(DBG_NOTICE,
            "E %d: EventPreChargeReq EVReady %s ErrorCode %2d SOC %3d Demand %10.3fV %10.3fA\n",
            m_gunID, TrueFalse(v.evReady), static_cast<int>(v.errorCode),
            v.soc, v.targetVoltage, v.targetCurrent);
    if (v.targetCurrent >= kPreChargeMaxCurrentA) {
        DBG_OUT(DBG_WARNIG,
                "E %d: PreCharge overcurrent! EVDemandCurrent = %10.3f. MaxCurrent = 2.0A\n",
                m_gunID, v.targetCurrent);
    }
    // Loaded once, so that the comparison and the logged limit use the same number even if another
    // thread changes it.
    const double maxVoltage = m_fMaximumVoltageLimit.load();
    if (v.targetVoltage >= maxVoltage) {
        DBG_OUT(DBG_WARNIG,
                "E %d: PreCharge overvoltage! EVDemandVoltage = %10.3f MaxVoltage = %10.3f\n",
                m_gunID, v.targetVoltage, maxVoltage);
    }
    const CP_STATUS_T cp = settle ? SettledCPStatus(InChargingState) : CPStatus();
    if (InChargingState(cp)) return kResponseCodeType_OK;
    DBG_OUT(DBG_CRIT, "E %d: CP Voltage Error! %d\n", m_gunID, static_cast<int>(cp));
    return kResponseCodeType_FAILED;
}

// Only Start and Stop are accepted. Any other progress value fails before the session is looked up
// and leaves the start time and flags alone.
int EvseInterface::EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) {
    if (progress != kChargeProgressType_Start && progress != kChargeProgressType_Stop) {
        DBG_OUT(DBG_ERR, "E %d: PowerDeliveryReq parameter error! chargeProcess = %d\n", m_gunID,
                static_cast<int>(progress));
        return kResponseCodeType_FAILED;
    }
    EvseSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    const EvRequestValues v = s->RequestValues();
    DBG_OUT(DBG_NOTICE,
            "E %d: EventPowerDeliveryReq chargeProcess = %s BulkComplete %s ChargeComplete %s\n",
            m_gunID, progress == kChargeProgressType_Start ? "Enable" : "Disable",
            TrueFalse(v.bulkComplete), TrueFalse(v.chargeComplete));
    // Stop leaves the start time of the running charge in place.
    if (progress == kChargeProgressType_Start) m_nChargeStartTime = jx_get_uptime();
    // exchange reads and clears the flag in one atomic step, so the switch is logged once per
    // setting. On a station that is not AC the flag is not touched, because && stops at the first
    // false.
    if (IsACStation() && m_bEIMDone.exchange(false)) {
        DBG_OUT(DBG_NOTICE, "E %d:Switch to HLE charge mode!\n", m_gunID);
    }
    return kResponseCodeType_OK;
}

int EvseInterface::EventChargingStatusReq() {
    DBG_OUT(DBG_NOTICE, "E %d:EventChargingStatusReq\n", m_gunID);
    return 0;
}

// Demands above the limits are logged but not refused. The three "achieved" flags come from the
// measured output, not from the demand.
int EvseInterface::EventCurrentDemandReq() {
    EvseSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    const EvRequestValues v = s->RequestValues();
    DBG_OUT(DBG_NOTICE,
            "E %d: EventCurrentDemandReq Demand: \n\t%10.3fV %10.3fA Max: %10.3fV %10.3fA %10.3fW\n"
            "\tSOC %3d BulkComplete %s ChargeComplete %s \n\tremainTimeToFull %5d remainTimeToBulk %5d\n",
            m_gunID, v.targetVoltage, v.targetCurrent, v.maxVoltage,
            v.maxCurrent, v.maxPower, v.soc,
            TrueFalse(v.bulkComplete), TrueFalse(v.chargeComplete),
            v.remainingToFull, v.remainingToBulk);
    // Voltage and current are loaded as one value, so both belong to the same setting.
    const VoltageCurrent maximum = m_maximum.load();
    const double maxCurrent = maximum.current;
    const double maxVoltage = maximum.voltage;
    const double maxPowerLimit = m_fMaximumPowerLimit.load();
    if (v.targetCurrent > maxCurrent) {
        DBG_OUT(DBG_WARNIG,
                "E %d: EventCurrentDemandReq overcurrent! EVDemandCurrent = %10.3f. MaxCurrent = %10.3f\n",
                m_gunID, v.targetCurrent, maxCurrent);
    }
    if (v.targetVoltage > maxVoltage) {
        DBG_OUT(DBG_WARNIG,
                "E %d: EventCurrentDemandReq overvoltage! EVDemandVoltage = %10.3f MaxVoltage = %10.3f\n",
                m_gunID, v.targetVoltage, maxVoltage);
    }
    // Without a power limit the product of the maxima is used: 100 A and 500 V give 50000 W. A
    // limit of 30000 W replaces that product.
    const double powerLimit = maxPowerLimit > 0 ? maxPowerLimit : maxCurrent * maxVoltage;
    // Power needs its own check: 400 V at 100 A is 40000 W, above a 30000 W limit even when
    // voltage and current are each within theirs.
    const double demandPower = v.targetVoltage * v.targetCurrent;
    if (demandPower > powerLimit) {
        DBG_OUT(DBG_WARNIG,
                "E %d: EventCurrentDemandReq overload! EVDemandPower = %10.3f MaxPower = %10.3f\n",
                m_gunID, demandPower, powerLimit);
    }
    const VoltageCurrent present = m_present.load();
    const double presentVoltage = present.voltage;
    const double presentCurrent = present.current;
    // Recomputed on each request, so a flag goes back to false once the measured value has
    // dropped.
    m_bMaximumCurrentAchieved = presentCurrent > maxCurrent;
    m_bMaximumVoltageAchieved = presentVoltage > maxVoltage;
    // Tests the configured limit, not the product used for the warning above; with no limit set
    // this flag stays false.
    m_bMaximumPowerAchieved = maxPowerLimit > 0 && presentVoltage * presentCurrent > maxPowerLimit;
    return kResponseCodeType_OK;
}

int EvseInterface::EventMeteringReceiptReq() {
    DBG_OUT(DBG_NOTICE, "E %d:EventMeteringReceiptReq\n", m_gunID);
    return 0;
}

// Needs no registered session: the answer depends only on whether the CP state settles at 9 V,
// that is, on S2 being open.
int EvseInterface::EventWeldingDetectionReq() {
    DBG_OUT(DBG_NOTICE, "E %d:EventWeldingDetectionReq\n", m_gunID);
    const CP_STATUS_T cp = SettledCPStatus(InConnectedState);
    if (InConnectedState(cp)) return kResponseCodeType_OK;
    DBG_OUT(DBG_ERR, "E %d:CP Status error %d\n", m_gunID, static_cast<int>(cp));
    return kResponseCodeType_FAILED;
}

// The same 9 V test as for welding detection. It does not unregister the session; that is left to
// UnRegisterSession.
int EvseInterface::EventSessionStopReq() {
    DBG_OUT(DBG_NOTICE, "E %d:EventSessionStopReq\n", m_gunID);
    const CP_STATUS_T cp = SettledCPStatus(InConnectedState);
    if (InConnectedState(cp)) return kResponseCodeType_OK;
    DBG_OUT(DBG_ERR, "E %d:CP Status error %d\n", m_gunID, static_cast<int>(cp));
    return kResponseCodeType_FAILED;
}

int EvseInterface::EventCertificateInstallationReq(const unsigned char* exi, int length,
                                                   const unsigned char* buffer, int* bufferLength) {
    // The request is not read, and *bufferLength keeps the value the caller gave it.
    DBG_OUT(DBG_NOTICE, "E %d:EventCertificateInstallationReq\n", m_gunID);
    return 0;
}

int EvseInterface::EventCertificateUpdateReq(const unsigned char* exi, int length,
                                             const unsigned char* buffer, int* bufferLength) {
    // As for the installation request, *bufferLength is left unchanged.
    DBG_OUT(DBG_NOTICE, "E %d:EventCertificateUpdateReq\n", m_gunID);
    return 0;
}

int EvseInterface::ACChargeOutput(bool on) {
    DBG_OUT(DBG_NOTICE, "E %d:AC Charger mode\xEF\xBC\x8C %s AC output\n", m_gunID,
            on ? "Enable" : "Disable");
    return 0;
}
