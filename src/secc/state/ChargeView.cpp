/*
 * Takes a picture of the session and the charging adapter and turns it into the EVSE status
 * elements of ISO 15118-2 and DIN answers. StatusView reads the session alone; ReadChargeView
 * starts from it and adds the adapter's values, most of them through load(). The Fill functions
 * then work on the finished view and touch neither session nor adapter, so an answer shows the
 * moment at which the view was read.
 */
#include "state/ChargeView.h"

#include <cstring>

#include "EVSE/EVSE.h"
#include "session/session.h"

// The adapter fields keep the defaults of the struct (EVSE_NotReady, zero limits, tuple ID 0), so
// such a view suits the status elements but not an answer with measurements.
ChargeView StatusView(const SeccSession& session) {
    ChargeView v;
    v.ac = session.IsAcVehicle();
    v.status = session.EvseDcStatus();
    return v;
}

ChargeView ReadChargeView(const SeccSession& session, const EvseInterface& evse) {
    ChargeView v = StatusView(session);
    v.processing = evse.m_emProcess.load();
    v.statusCode = evse.m_emStatusCode.load();
    // Each pair as one board write set it.
    const VoltageCurrent maximum = evse.m_maximum.load();
    const VoltageCurrent present = evse.m_present.load();
    v.maxCurrent = maximum.current;
    v.maxPower = evse.m_fMaximumPowerLimit.load();
    v.maxVoltage = maximum.voltage;
    v.minCurrent = evse.m_fMinimumCurrentLimit.load();
    v.minVoltage = evse.m_fMinimumVoltageLimit.load();
    v.peakRipple = evse.m_fPeakCurrentRipple.load();
    v.presentVoltage = present.voltage;
    v.presentCurrent = present.current;
    v.currentAchieved = evse.m_bMaximumCurrentAchieved.load();
    v.voltageAchieved = evse.m_bMaximumVoltageAchieved.load();
    v.powerAchieved = evse.m_bMaximumPowerAchieved.load();
    v.rcd = evse.m_bRCD.load();
    v.evseId.assign(evse.m_evseID, strnlen(evse.m_evseID, sizeof(evse.m_evseID)));
    // Points into the adapter's own list rather than copying it, so the view must not outlive the
    // adapter. An empty list becomes nullptr, which spares builders a separate count check.
    v.schedules = evse.m_SaScheduleList.m_nScheduleCount > 0 ? &evse.m_SaScheduleList : nullptr;
    v.tupleId = session.m_nSAScheduleTupleID;
    v.receiptRequired = session.m_bMeteringReceiptReqFlag && session.m_emPaymentOption == EM_PAYMENT_CONTRACT;
    return v;
}

void FillAcStatus(const ChargeView& view, iso1AC_EVSEStatusType* out) {
    if (!view.ac || out == nullptr) return;
    out->NotificationMaxDelay = view.status.NotificationMaxDelay;
    out->EVSENotification = static_cast<iso1EVSENotificationType>(view.status.EVSENotification);
    out->RCD = 0;
}

void FillDcStatus(const ChargeView& view, iso1DC_EVSEStatusType* out) {
    if (view.ac || out == nullptr) return;
    out->NotificationMaxDelay = view.status.NotificationMaxDelay;
    out->EVSENotification = static_cast<iso1EVSENotificationType>(view.status.EVSENotification);
    out->EVSEIsolationStatus = static_cast<iso1isolationLevelType>(view.status.EVSEIsolationStatus);
    out->EVSEIsolationStatus_isUsed = 1;
    // Comes from the session's EvseDcStatus; the adapter's own code is kept apart in
    // view.statusCode.
    out->EVSEStatusCode = static_cast<iso1DC_EVSEStatusCodeType>(view.status.EVSEStatusCode);
}

void FillDinDcStatus(const ChargeView& view, dinDC_EVSEStatusType* out) {
    if (out == nullptr) return;
    out->NotificationMaxDelay = view.status.NotificationMaxDelay;
    out->EVSENotification = static_cast<dinEVSENotificationType>(view.status.EVSENotification);
    out->EVSEIsolationStatus = static_cast<dinisolationLevelType>(view.status.EVSEIsolationStatus);
    out->EVSEIsolationStatus_isUsed = 0;
    out->EVSEStatusCode = static_cast<dinDC_EVSEStatusCodeType>(view.status.EVSEStatusCode);
}
