// TulInterface: the V2G request messages. Each event runs the base class's event, sends one
// request frame with the vehicle's values, waits up to 3000 ms for the reply (command + 0x80) and
// returns the board's ResponseCode (body byte 0). The base's refusals (4, 16) are not returned:
// the board's answer decides. Offsets below count from the first payload / body byte; numbers are
// little-endian; physical values use the 4-byte DIN SPEC 70121 form.
#include <cstring>

#include "config/PhysicalValue.h"
#include "EVSE/tul/TulEVSE.h"
#include "debug_log.h"

namespace tul_msg {

void PutEvStatus(unsigned char* out, bool evReady, int errorCode, int soc) {
    // Clears the whole block, so callers may pass an uninitialised buffer of at least 8 bytes.
    // Error code and SOC keep only their low byte. Ready, no error and SOC 55 gives 01 00 00 00 37
    // 00 00 00.
    std::memset(out, 0, 8);
    out[0] = evReady ? 1 : 0;
    out[3] = static_cast<unsigned char>(errorCode);
    out[4] = static_cast<unsigned char>(soc);
}

void PutPhysical(unsigned char* out, double value, UnitSymbolType unit) {
    PhysicalValueType(value, unit).ToBinaryDin70121(out);
}

}  // namespace tul_msg

using tul_msg::PutEvStatus;
using tul_msg::PutPhysical;

namespace {

// Body bytes each reply must hold for the fields that are read from it.
constexpr int kAuthorizationResBody = 2;
// Each minimum is the end of the last field read, so raise it together with any new read. Here the
// energy value starts at 44 and takes 4 bytes, which gives 48.
constexpr int kChargeParameterResBody = 48;
// The status block starts at 8 and is 8 bytes long.
constexpr int kCableCheckResBody = 16;
// The present voltage starts at 12 and takes 4 bytes.
constexpr int kPreChargeResBody = 16;
// The status block starts at 4, without a processing byte before it, and ends at 12.
constexpr int kPowerDeliveryResBody = 12;
// The power limit is the last field, at 32 to 35.
constexpr int kCurrentDemandResBody = 36;
// Same layout as the pre-charge reply: status at 4, voltage at 12.
constexpr int kWeldingDetectionResBody = 16;
// Only the ResponseCode is read.
constexpr int kSessionStopResBody = 1;

// A physical value of a reply into `target`; a value the reader refuses leaves it unchanged.
void ReadPhysical(const unsigned char* in, std::atomic<float>& target) {
    PhysicalValueType value;
    // The stored values are float, so the reader's result is narrowed here.
    if (value.FromBinaryDin70121(in)) target = static_cast<float>(value.GetFloatValue());
}

// EVSEProcessing of a reply; a value outside the type leaves the stored one unchanged.
void ReadProcessing(unsigned char b, std::atomic<EVSEProcessingType>& target) {
    if (b <= kEVSEProcessingType_Ongoing_WaitingForCustomerInteraction) {
        target = static_cast<EVSEProcessingType>(b);
    }
}

}  // namespace

// Takes one consistent copy under the session lock and releases it on return. The callers then
// build their payload and wait up to 3000 ms for the board without holding that lock.
TulInterface::EvValues TulInterface::SessionValues() {
    EvValues v;
    std::lock_guard<std::mutex> lock(m_muteSession);
    const SeccSession* s = m_pSession;
    // Without a registered session the defaults go back: present is false, the numbers are 0 and
    // the transfer mode is DC extended. The requests do not test present, so they are still sent
    // with these values.
    if (s == nullptr) return v;
    v.present = true;
    v.evReady = s->m_bEvStatusReady.load();
    v.errorCode = s->m_emEvStatusErrorCode;
    v.soc = s->m_nEvStatusSoc;
    // Copies 8 raw bytes, with no terminator expected or added.
    std::memcpy(v.evccId, s->m_evccID, sizeof(v.evccId));
    v.transferMode = s->m_eEnergyTransferMode;
    v.maxCurrent = s->m_fEVMaximumCurrentLimit;
    v.maxPower = s->m_fEVMaximumPowerLimit;
    v.maxVoltage = s->m_fEVMaximumVoltageLimit;
    v.energyCapacity = s->m_fEVEnergyCapcity;
    v.energyRequest = s->m_fEVEnergyRequest;
    v.targetVoltage = s->m_fEVTargetVoltage;
    v.targetCurrent = s->m_fEVTargetCurrent;
    v.fullSoc = s->m_ucEVFullSSOC;
    v.bulkSoc = s->m_ucEVBulkSSOC;
    v.bulkComplete = s->m_bBulkChargeComplete;
    v.chargeComplete = s->m_bChargeComplete;
    v.remainingToFull = s->m_nRemainingTimeToFullSoC;
    v.remainingToBulk = s->m_nRemainingTimeToBulkSoC;
    return v;
}

// The common path of all eleven requests. The reply is decoded on the adapter thread and handed
// over through DispatchMsg, so a caller on that same thread would block the decoding it waits for.
// The contents of reply may be used only after true.
bool TulInterface::Transact(uint8_t cmd, const unsigned char* payload, int len, int minBody,
                            int timeoutCode, EVSE_MSG_T* reply) {
    // Request 0x0F, for example, waits for 0x8F.
    const unsigned char replyType = static_cast<unsigned char>(cmd + 0x80);
    // Armed before the frame goes out: the board may answer before this thread begins to wait.
    ArmWaitMsg(replyType);
    // The result is not looked at: a frame that could not be written gets no reply and ends in the
    // time-out below.
    SendMsg(cmd, payload, len);
    if (WaitMsg(reply, replyType, kEvseReplyTimeoutMs)) {
        // With a minimum of 0 even a reply without body is accepted.
        if (reply->length >= minBody) return true;
        // Too short for its fields: nothing of it is stored, and it counts as no reply.
        DBG_OUT(DBG_ERR, "E %d:Reply %02x too short: %d < %d bytes\n", m_gunID, reply->msg_type,
                reply->length, minBody);
    }
    // Reached both by a missing and by a short reply, so either one is reported to the board as
    // TUL_DIN_ERROR_TIMEOUT.
    TimeoutAction(timeoutCode);
    return false;
}

// Isolation level, status code and notification are checked one by one, so one value out of range
// does not keep the others from being stored. Bytes 3, 6 and 7 are not read.
void TulInterface::StoreEvseStatus(const unsigned char* block) {
    if (block[0] <= kIsolationLevelType_No_IMD) {
        m_emIsolationLevel = static_cast<IsolationLevelType>(block[0]);
    }
    if (block[1] <= kDC_EVSEStatusCodeType_Reserved_C) {
        m_emStatusCode = static_cast<DC_EVSEStatusCodeType>(block[1]);
    }
    // Low byte first and signed: 3C 00 is 60, FF FF is -1.
    const int16_t delay = static_cast<int16_t>(block[4] | block[5] << 8);
    // Notification and delay are handed over together; when the notification is out of range, its
    // delay is dropped too.
    if (block[2] <= kEVSENotificationType_ReNegotiation) {
        SetNotification(static_cast<EVSENotificationType>(block[2]), delay);
    }
}

// ---- requests whose reply body is not read ------------------------------------------------

int TulInterface::EventSession(const unsigned char* sessionId) {
    const int r = EvseInterface::EventSession(sessionId);
    // A negative result of the base ends the event before a frame goes out. The other requests
    // here follow the same rule; a result of 0 or above lets the request go to the board.
    if (r < 0) return r;
    // After a resumption the registered session is the resumed one: its EVCC ID goes out.
    const EvValues v = SessionValues();
    unsigned char payload[12] = {8, 0, 0, 0};
    // The ID fills bytes 4 to 11, the rest of the payload.
    std::memcpy(payload + 4, v.evccId, 8);
    EVSE_MSG_T reply;
    if (!Transact(kTulSessionSetupReq, payload, sizeof(payload), 0, ERR_TUL_SESSION_SETUP_TIMEOUT,
                  &reply)) {
        // The caller gets the general no-reply code; the code naming this request goes only to the
        // time-out action.
        return ERR_EVSE_NO_REPLY;
    }
    // Nothing of the reply body is read, so the result is the base's. The same holds for service
    // discovery and payment selection.
    return r;
}

int TulInterface::EventServiceDiscovery(const char* scope, EMServiceCategoryType category) {
    const int r = EvseInterface::EventServiceDiscovery(scope, category);
    if (r < 0) return r;
    // Scope and category are used by the base only; the board gets the same four zero bytes for
    // every discovery.
    const unsigned char payload[4] = {0, 0, 0, 0};
    EVSE_MSG_T reply;
    if (!Transact(kTulServiceDiscoveryReq, payload, sizeof(payload), 0,
                  ERR_TUL_SERVICE_DISCOVERY_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    return r;
}

int TulInterface::EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option) {
    const int r = EvseInterface::EventStatePaymentServiceSelection(option);
    if (r < 0) return r;
    // The board's message has one fixed form, whichever option the vehicle chose.
    const unsigned char payload[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    EVSE_MSG_T reply;
    // The minimum of 0 makes the arrival of the reply the only thing that counts.
    if (!Transact(kTulServicePaymentSelectionReq, payload, sizeof(payload), 0,
                  ERR_TUL_PAYMENT_SELECTION_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    return r;
}

// ---- requests answered by the board --------------------------------------------------------

int TulInterface::EventAuthorizationReq(const char* id, const unsigned char* challenge) {
    const int r = EvseInterface::EventAuthorizationReq(id, challenge);
    if (r < 0) return r;
    EVSE_MSG_T reply;
    // Sent without payload, so the frame is 8 bytes with a zero checksum; the ID and the challenge
    // go to the base only.
    if (!Transact(kTulContractAuthenticationReq, nullptr, 0, kAuthorizationResBody,
                  ERR_TUL_AUTHORIZATION_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    // Processing is at byte 1 in this reply; in the charge parameter and cable check replies it is
    // at byte 4.
    ReadProcessing(reply.body[1], m_emProcess);
    DBG_OUT(DBG_NOTICE, "E %d:AuthorizationResult: responseCode %d, EVSEProcessing %d\n", m_gunID,
            reply.body[0], static_cast<int>(m_emProcess.load()));
    return reply.body[0];
}

int TulInterface::EventChargeParameterDiscoveryReq() {
    const int r = EvseInterface::EventChargeParameterDiscoveryReq();
    if (r < 0) return r;
    const EvValues v = SessionValues();
    // Zero-filled because the fields leave gaps: bytes 1 to 3 and 34 to 35 are sent as 0.
    unsigned char p[36] = {};
    p[0] = static_cast<unsigned char>(v.transferMode);
    PutEvStatus(p + 4, v.evReady, v.errorCode, v.soc);
    // Five values of 4 bytes each follow the status block without a gap, from 12 to 31, in the
    // order current, power, voltage, capacity, request.
    PutPhysical(p + 12, v.maxCurrent, kPhysicalType_A);
    PutPhysical(p + 16, v.maxPower, kPhysicalType_W);
    PutPhysical(p + 20, v.maxVoltage, kPhysicalType_V);
    PutPhysical(p + 24, v.energyCapacity, kPhysicalType_Wh);
    PutPhysical(p + 28, v.energyRequest, kPhysicalType_Wh);
    p[32] = static_cast<unsigned char>(v.fullSoc);
    p[33] = static_cast<unsigned char>(v.bulkSoc);
    EVSE_MSG_T reply;
    if (!Transact(kTulChargeParameterDiscoveryReq, p, sizeof(p), kChargeParameterResBody,
                  ERR_TUL_CHARGE_PARAMETER_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    const unsigned char* b = reply.body;
    // From here on the reply is stored whatever its ResponseCode says; the code is only returned,
    // not tested.
    ReadProcessing(b[4], m_emProcess);
    StoreEvseStatus(b + 8);
    // Eight values lie back to back from 16 to 47, maxima before minima. Each is stored on its
    // own, so one refused value keeps its old content while its neighbours change.
    ReadPhysical(b + 16, m_fMaximumCurrentLimit);
    ReadPhysical(b + 20, m_fMaximumPowerLimit);
    ReadPhysical(b + 24, m_fMaximumVoltageLimit);
    ReadPhysical(b + 28, m_fMinimumCurrentLimit);
    ReadPhysical(b + 32, m_fMinimumVoltageLimit);
    ReadPhysical(b + 36, m_fCurrentRegulationTolerance);
    ReadPhysical(b + 40, m_fPeakCurrentRipple);
    ReadPhysical(b + 44, m_fEnergyToBeDelivered);
    DBG_OUT(DBG_NOTICE,
            "E %d:ChargeParameterDiscoveryResult: responseCode %d, IsolateStatus %d, EVSEProcessing %d, "
            "EVSEStatus %d, Notification %d t %d\nMaxCurrent %10.3f MaxVoltage %10.3f MaxPower %10.3f "
            "MinCurrent %10.3f MinVoltage %10.3f CurrentTolerance %10.3f PeakCurrentRipple %10.3f "
            "EnergyToBdeliverd %10.3f\n",
            m_gunID, b[0], static_cast<int>(m_emIsolationLevel.load()), static_cast<int>(m_emProcess.load()),
            static_cast<int>(m_emStatusCode.load()), static_cast<int>(m_emNotification.load()),
            static_cast<int>(m_nNotificationDelay.load()), m_fMaximumCurrentLimit.load(),
            m_fMaximumVoltageLimit.load(), m_fMaximumPowerLimit.load(), m_fMinimumCurrentLimit.load(),
            m_fMinimumVoltageLimit.load(), m_fCurrentRegulationTolerance.load(),
            m_fPeakCurrentRipple.load(), m_fEnergyToBeDelivered.load());
    return b[0];
}

int TulInterface::EventCableCheckReq() {
    const int r = EvseInterface::EventCableCheckReq();
    if (r < 0) return r;
    const EvValues v = SessionValues();
    // Needs no initialiser, as the status block covers all 8 bytes.
    unsigned char p[8];
    PutEvStatus(p, v.evReady, v.errorCode, v.soc);
    EVSE_MSG_T reply;
    if (!Transact(kTulCableCheckReq, p, sizeof(p), kCableCheckResBody, ERR_TUL_CABLE_CHECK_TIMEOUT,
                  &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    const unsigned char* b = reply.body;
    // This updates the processing state that later requests only log; the board can send a new one
    // with each cable check reply.
    ReadProcessing(b[4], m_emProcess);
    StoreEvseStatus(b + 8);
    DBG_OUT(DBG_NOTICE,
            "E %d:CableCheckResult: responseCode %d, IsolateStatus %d, EVSEProcessing %d, EVSEStatus %d, "
            "Notification %d t %d\n",
            m_gunID, b[0], static_cast<int>(m_emIsolationLevel.load()), static_cast<int>(m_emProcess.load()),
            static_cast<int>(m_emStatusCode.load()), static_cast<int>(m_emNotification.load()),
            static_cast<int>(m_nNotificationDelay.load()));
    return b[0];
}

int TulInterface::EventPreChargeReq() {
    const int r = EvseInterface::EventPreChargeReq();
    if (r < 0) return r;
    const EvValues v = SessionValues();
    // The status block and two 4-byte values fill all 16 bytes, so nothing uninitialised is sent.
    unsigned char p[16];
    PutEvStatus(p, v.evReady, v.errorCode, v.soc);
    // Voltage comes before current here, while current demand puts the target current at 8 and the
    // target voltage at 36.
    PutPhysical(p + 8, v.targetVoltage, kPhysicalType_V);
    PutPhysical(p + 12, v.targetCurrent, kPhysicalType_A);
    EVSE_MSG_T reply;
    if (!Transact(kTulPreChargeReq, p, sizeof(p), kPreChargeResBody, ERR_TUL_PRE_CHARGE_TIMEOUT,
                  &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    const unsigned char* b = reply.body;
    // This reply has no processing byte, so its status block starts at 4. The EVSEProcessing
    // logged below is the one stored by an earlier reply.
    StoreEvseStatus(b + 4);
    ReadPhysical(b + 12, m_fPresentVoltage);
    DBG_OUT(DBG_NOTICE,
            "E %d:PreChargeResult: responseCode %d, IsolateStatus %d, EVSEProcessing %d, EVSEStatus %d, "
            "Notification %d t %d Voltage %10.3f\n",
            m_gunID, b[0], static_cast<int>(m_emIsolationLevel.load()), static_cast<int>(m_emProcess.load()),
            static_cast<int>(m_emStatusCode.load()), static_cast<int>(m_emNotification.load()),
            static_cast<int>(m_nNotificationDelay.load()), m_fPresentVoltage.load());
    return b[0];
}

int TulInterface::EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) {
    // The schedule tuple ID is used by the base only and is not part of the board's frame.
    const int r = EvseInterface::EventPowerDeliveryReq(progress, saScheduleTupleId);
    if (r < 0) return r;
    const EvValues v = SessionValues();
    // The frame always carries 104 payload bytes; those from 14 on stay 0.
    unsigned char p[104] = {};
    // The board's numbering: 1 Start, 0 Stop, 2 Renegotiate.
    p[0] = progress == kChargeProgressType_Start ? 1 : progress == kChargeProgressType_Renegotiate ? 2 : 0;
    // The progress byte at the front moves the status block to 4; in cable check, pre-charge,
    // current demand and welding detection it starts at 0.
    PutEvStatus(p + 4, v.evReady, v.errorCode, v.soc);
    p[12] = v.bulkComplete ? 1 : 0;
    p[13] = v.chargeComplete ? 1 : 0;
    EVSE_MSG_T reply;
    if (!Transact(kTulPowerDeliveryReq, p, sizeof(p), kPowerDeliveryResBody,
                  ERR_TUL_POWER_DELIVERY_TIMEOUT, &reply)) {
        // A missing reply returns this request's own code, -15005, where the other requests return
        // ERR_EVSE_NO_REPLY.
        return ERR_TUL_POWER_DELIVERY_TIMEOUT;
    }
    const unsigned char* b = reply.body;
    // Besides the ResponseCode, the status block is all that is taken from this reply.
    StoreEvseStatus(b + 4);
    DBG_OUT(DBG_NOTICE,
            "E %d:PowerDeliveryRes: responseCode %d, IsolateStatus %d, EVSEProcessing %d, EVSEStatus %d, "
            "Notification %d t %d\n",
            m_gunID, b[0], static_cast<int>(m_emIsolationLevel.load()), static_cast<int>(m_emProcess.load()),
            static_cast<int>(m_emStatusCode.load()), static_cast<int>(m_emNotification.load()),
            static_cast<int>(m_nNotificationDelay.load()));
    return b[0];
}

int TulInterface::EventCurrentDemandReq() {
    const int r = EvseInterface::EventCurrentDemandReq();
    if (r < 0) return r;
    const EvValues v = SessionValues();
    // Zero-filled for the gap at 26 and 27, between the two flags and the remaining times.
    unsigned char p[40] = {};
    PutEvStatus(p, v.evReady, v.errorCode, v.soc);
    PutPhysical(p + 8, v.targetCurrent, kPhysicalType_A);
    // Bytes 12 to 23 repeat the vehicle's limits in the order voltage, current, power, unlike
    // charge parameter discovery, which sends current, power, voltage.
    PutPhysical(p + 12, v.maxVoltage, kPhysicalType_V);
    PutPhysical(p + 16, v.maxCurrent, kPhysicalType_A);
    PutPhysical(p + 20, v.maxPower, kPhysicalType_W);
    p[24] = v.bulkComplete ? 1 : 0;
    p[25] = v.chargeComplete ? 1 : 0;
    // The remaining times are whole seconds in the session and are sent as physical values like
    // the others.
    PutPhysical(p + 28, v.remainingToFull, kPhysicalType_s);
    PutPhysical(p + 32, v.remainingToBulk, kPhysicalType_s);
    PutPhysical(p + 36, v.targetVoltage, kPhysicalType_V);
    EVSE_MSG_T reply;
    if (!Transact(kTulCurrentDemandReq, p, sizeof(p), kCurrentDemandResBody,
                  ERR_TUL_CURRENT_DEMAND_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    const unsigned char* b = reply.body;
    StoreEvseStatus(b + 4);
    // Present voltage comes first in the reply, although the request starts with the current.
    ReadPhysical(b + 12, m_fPresentVoltage);
    ReadPhysical(b + 16, m_fPresentCurrent);
    // Any non-zero byte counts as reached. The three flags are overwritten by every accepted
    // reply, so they also fall back to false.
    m_bMaximumCurrentAchieved = b[20] != 0;
    m_bMaximumVoltageAchieved = b[21] != 0;
    m_bMaximumPowerAchieved = b[22] != 0;
    // These overwrite the limits stored by charge parameter discovery, so the board can change
    // them during charging. The order is voltage, current, power, and byte 23 before them is not
    // read.
    ReadPhysical(b + 24, m_fMaximumVoltageLimit);
    ReadPhysical(b + 28, m_fMaximumCurrentLimit);
    ReadPhysical(b + 32, m_fMaximumPowerLimit);
    DBG_OUT(DBG_NOTICE,
            "E %d:EventCurrentDemandRes: responseCode %d, IsolateStatus %d, EVSEProcessing %d, "
            "EVSEStatus %d, Notification %d t %d\nVoltage %10.3f Current %10.3f VoltageLimit %10.3f "
            "CurrentLimit %10.3f PowerLimit %10.3f\n",
            m_gunID, b[0], static_cast<int>(m_emIsolationLevel.load()), static_cast<int>(m_emProcess.load()),
            static_cast<int>(m_emStatusCode.load()), static_cast<int>(m_emNotification.load()),
            static_cast<int>(m_nNotificationDelay.load()), m_fPresentVoltage.load(),
            m_fPresentCurrent.load(), m_fMaximumVoltageLimit.load(), m_fMaximumCurrentLimit.load(),
            m_fMaximumPowerLimit.load());
    return b[0];
}

int TulInterface::EventWeldingDetectionReq() {
    const int r = EvseInterface::EventWeldingDetectionReq();
    if (r < 0) return r;
    const EvValues v = SessionValues();
    // Carries the status block alone, as in cable check.
    unsigned char p[8];
    PutEvStatus(p, v.evReady, v.errorCode, v.soc);
    EVSE_MSG_T reply;
    if (!Transact(kTulWeldingDetectionReq, p, sizeof(p), kWeldingDetectionResBody,
                  ERR_TUL_WELDING_DETECTION_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    const unsigned char* b = reply.body;
    StoreEvseStatus(b + 4);
    // Overwrites the same present voltage that pre-charge and current demand store, so the latest
    // reply counts.
    ReadPhysical(b + 12, m_fPresentVoltage);
    DBG_OUT(DBG_NOTICE, "E %d:WeldingDetectionRes: responseCode %d, Voltage %10.3f \n", m_gunID, b[0],
            m_fPresentVoltage.load());
    return b[0];
}

int TulInterface::EventSessionStopReq() {
    const int r = EvseInterface::EventSessionStopReq();
    if (r < 0) return r;
    EVSE_MSG_T reply;
    // No vehicle values are sent, so no session copy is taken. The reply needs at least its
    // ResponseCode byte, because that byte is the result of the event.
    if (!Transact(kTulSessionStopReq, nullptr, 0, kSessionStopResBody, ERR_TUL_SESSION_STOP_TIMEOUT,
                  &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    return reply.body[0];
}
