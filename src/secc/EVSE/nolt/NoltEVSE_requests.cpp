// NoltEVSE: one request to the board per V2G event.
//
// Each hook runs in the thread of the session (EventSLAC in the SLAC thread), calls the base
// class's check first (a negative result ends there, any other is not used), sends the request
// built from the session's values and, where the board answers, waits up to 3000 ms for the reply
// of the same command. The reply's ResponseCode becomes the V2G response's; no reply (or a short
// one) stops the charge with the request's own code, which also goes to the board as the stop
// reason, and the hook answers ERR_EVSE_NO_REPLY. A reply whose ResponseCode or status bytes lie
// outside their types is logged with the values and answered FAILED; none of its values is used.
#include <cstring>

#include "EVSE/nolt/NoltEVSE.h"
#include "debug_log.h"

namespace {

NoltEvStatus EvStatusOf(const SeccSession* s) {
    NoltEvStatus ev;
    if (s == nullptr) return ev;
    ev.ready = s->m_bEvStatusReady.load() ? 1 : 0;
    ev.errorCode = static_cast<uint8_t>(s->m_emEvStatusErrorCode);
    ev.soc = static_cast<uint8_t>(s->m_nEvStatusSoc);
    return ev;
}

}  // namespace

void NoltEVSE::FillEVStatus(unsigned char* block) { EvStatusOf(RegisteredSession()).Put(block); }

template <class Reply>
bool NoltEVSE::Ask(uint8_t cmd, const uint8_t* data, int len, Reply* reply) {
    EVSE_MSG_T msg;
    if (!Request(cmd, data, len, &msg)) return false;
    if (reply->Decode(msg.body, msg.length) < 0) {
        DBG_OUT(DBG_ERR, "E %d:Short reply cmd=%02X Len=%d\n", m_gunID, cmd, msg.length);
        return false;
    }
    return true;
}

int NoltEVSE::EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) {
    const int base = EvseInterface::EventSLAC(result, attenuation, mac);
    if (base < 0) return base;
    NoltSlacResult req;
    req.result = static_cast<uint8_t>(result);
    req.attenuation = static_cast<uint8_t>(attenuation);
    if (mac != nullptr) std::memcpy(req.evMac, mac, sizeof req.evMac);
    uint8_t data[kNoltSlacResultLen];
    NoltSlacResultReply reply;
    if (!Ask(kNoltMsgSlacResult, data, req.Encode(data, sizeof data), &reply)) {
        return NoReply(ERR_NOLT_SLAC_RESULT_TIMEOUT);
    }
    EnableHLC(reply.allowHlc == 1);  // the board decides whether the vehicle may go on
    return base;
}

int NoltEVSE::EventHandshake() {
    const int base = EvseInterface::EventHandshake();
    if (base < 0) return base;
    SeccSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return base;
    NoltHandshake req;
    req.protocol = static_cast<uint8_t>(s->m_emPotocol);
    req.versionMajor = static_cast<uint8_t>(s->m_versionNumberMajor);
    req.versionMinor = static_cast<uint8_t>(s->m_versionNumberMinor);
    req.result = static_cast<uint8_t>(s->m_handResult);
    uint8_t data[kNoltHandshakeLen];
    SendMsg(kNoltMsgHandShake, data, req.Encode(data, sizeof data));
    return base;
}

int NoltEVSE::EventSession(const unsigned char* sessionId) {
    const int base = EvseInterface::EventSession(sessionId);
    if (base < 0) return base;
    // The base may have handed the gun to a resumed session: report the one registered now.
    SeccSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return base;
    NoltSessionSetup req;
    std::memcpy(req.evccId, s->m_evccID, sizeof req.evccId);
    uint8_t data[kNoltSessionSetupLen];
    SendMsg(kNoltMsgSessionSetup, data, req.Encode(data, sizeof data));
    return base;
}

int NoltEVSE::EventServiceDiscovery(const char* scope, EMServiceCategoryType category) {
    const int base = EvseInterface::EventServiceDiscovery(scope, category);
    if (base < 0) return base;
    NoltServiceDiscovery req;
    req.scope = scope != nullptr ? scope : "";
    req.category = static_cast<uint8_t>(category);
    uint8_t data[kNoltServiceDiscoveryLen];
    NoltResponseCodeReply reply;
    if (!Ask(kNoltMsgServiceDiscovery, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_SLAC_RESULT_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("ServiceDiscovery", reply.responseCode, -1, nullptr)) return kResponseCodeType_FAILED;
    return reply.responseCode;
}

int NoltEVSE::EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option) {
    const int base = EvseInterface::EventStatePaymentServiceSelection(option);
    if (base < 0) return base;
    const NoltServicePayment req;  // always external payment, service 0
    uint8_t data[kNoltServicePaymentLen];
    NoltResponseCodeReply reply;
    if (!Ask(kNoltMsgServicePayment, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_PAYMENT_SELECTION_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("PaymentServiceSelection", reply.responseCode, -1, nullptr)) return kResponseCodeType_FAILED;
    return reply.responseCode;
}

int NoltEVSE::EventAuthorizationReq(const char* id, const unsigned char* challenge) {
    const int base = EvseInterface::EventAuthorizationReq(id, challenge);
    if (base < 0) return base;
    NoltAuthorization req;
    req.id = id != nullptr ? id : "";
    // The states hand the challenge over as a text (an empty one in every session they run, of
    // one byte), so it is read up to its terminator and at most the field's 16 bytes, never past
    // what the caller passed.
    if (challenge != nullptr) {
        const char* text = reinterpret_cast<const char*>(challenge);
        std::memcpy(req.genChallenge, text, strnlen(text, sizeof req.genChallenge));
    }
    uint8_t data[kNoltAuthorizationLen];
    NoltAuthorizationReply reply;
    if (!Ask(kNoltMsgAutheration, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_AUTHORIZATION_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("Authorization", reply.responseCode, reply.processing, nullptr)) return kResponseCodeType_FAILED;
    m_emProcess = static_cast<EVSEProcessingType>(reply.processing);
    return reply.responseCode;
}

int NoltEVSE::EventChargeParameterDiscoveryReq() {
    const int base = EvseInterface::EventChargeParameterDiscoveryReq();
    if (base < 0) return base;
    SeccSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    NoltChargeParameter req;
    req.energyTransferMode = static_cast<uint8_t>(s->m_eEnergyTransferMode);
    req.ev = EvStatusOf(s);
    req.departureTime = static_cast<uint32_t>(s->m_nEvDepartureTime);
    req.maxCurrent = NoltToTenths(s->m_fEVMaximumCurrentLimit);
    req.maxVoltage = NoltToTenths(s->m_fEVMaximumVoltageLimit);
    req.maxPower = NoltToTenths(s->m_fEVMaximumPowerLimit);
    req.energyCapacity = NoltToTenths(s->m_fEVEnergyCapcity);
    req.energyRequest = NoltToTenths(s->m_fEVEnergyRequest);
    req.fullSoc = s->m_ucEVFullSSOC;
    req.bulkSoc = s->m_ucEVBulkSSOC;
    uint8_t data[kNoltChargeParameterLen];
    NoltChargeParameterReply reply;
    if (!Ask(kNoltMsgChargeParameterDiscovery, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_CHARGE_PARAMETER_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("ChargeParameterDiscovery", reply.responseCode, reply.processing, &reply.evse)) return kResponseCodeType_FAILED;
    m_emProcess = static_cast<EVSEProcessingType>(reply.processing);
    ApplyEVSEStatus(reply.evse);
    m_fMaximumCurrentLimit = static_cast<float>(NoltFromTenths(reply.maxCurrent));
    m_fMaximumVoltageLimit = static_cast<float>(NoltFromTenths(reply.maxVoltage));
    m_fMaximumPowerLimit = static_cast<float>(NoltFromTenths(reply.maxPower));
    m_fMinimumCurrentLimit = static_cast<float>(NoltFromTenths(reply.minCurrent));
    m_fMinimumVoltageLimit = static_cast<float>(NoltFromTenths(reply.minVoltage));
    m_fCurrentRegulationTolerance = static_cast<float>(NoltFromTenths(reply.currentRegulationTolerance));
    m_fPeakCurrentRipple = static_cast<float>(NoltFromTenths(reply.peakCurrentRipple));
    m_fEnergyToBeDelivered = static_cast<float>(NoltFromTenths(reply.energyToBeDelivered));
    DBG_OUT(DBG_NOTICE, "ChargeParameterDiscovery:\n\t ResponseCode %d \n\tProcessing = %d\n",
            reply.responseCode, reply.processing);
    DumpEVSEChargeParameter();
    return reply.responseCode;
}

int NoltEVSE::EventCableCheckReq() {
    const int base = EvseInterface::EventCableCheckReq();
    if (base < 0) return base;
    NoltCableCheck req;
    req.ev = EvStatusOf(RegisteredSession());
    uint8_t data[kNoltCableCheckLen];
    NoltCableCheckReply reply;
    if (!Ask(kNoltMsgCableCheck, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_CABLE_CHECK_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("CableCheck", reply.responseCode, reply.processing, &reply.evse)) return kResponseCodeType_FAILED;
    m_emProcess = static_cast<EVSEProcessingType>(reply.processing);
    ApplyEVSEStatus(reply.evse);
    return reply.responseCode;
}

int NoltEVSE::EventPreChargeReq() {
    const int base = EvseInterface::EventPreChargeReq();
    if (base < 0) return base;
    SeccSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    NoltPreCharge req;
    req.ev = EvStatusOf(s);
    req.targetCurrent = NoltToTenths(s->m_fEVTargetCurrent);
    req.targetVoltage = NoltToTenths(s->m_fEVTargetVoltage);
    uint8_t data[kNoltPreChargeLen];
    NoltPreChargeReply reply;
    if (!Ask(kNoltMsgPrecharge, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_PRE_CHARGE_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("PreCharge", reply.responseCode, -1, &reply.evse)) return kResponseCodeType_FAILED;
    ApplyEVSEStatus(reply.evse);
    m_fPresentVoltage = static_cast<float>(NoltFromTenths(reply.presentVoltage));
    DBG_OUT(DBG_NOTICE, "EventPreChargeRes: ResponseCode %d PresentVoltage %10.3f\n",
            reply.responseCode, m_fPresentVoltage.load());
    return reply.responseCode;
}

int NoltEVSE::EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) {
    const int base = EvseInterface::EventPowerDeliveryReq(progress, saScheduleTupleId);
    if (base < 0) return base;
    SeccSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    NoltPowerDelivery req;
    req.chargeProgress = static_cast<uint8_t>(progress);
    req.saScheduleTupleId = static_cast<uint8_t>(saScheduleTupleId);
    req.ev = EvStatusOf(s);
    req.chargeComplete = s->m_bChargeComplete ? 1 : 0;
    req.bulkChargeComplete = s->m_bBulkChargeComplete ? 1 : 0;
    uint8_t data[kNoltPowerDeliveryLen];
    NoltPowerDeliveryReply reply;
    if (!Ask(kNoltMsgPowerDelivery, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_POWER_DELIVERY_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("PowerDelivery", reply.responseCode, -1, &reply.evse)) return kResponseCodeType_FAILED;
    ApplyEVSEStatus(reply.evse);
    return reply.responseCode;
}

int NoltEVSE::EventCurrentDemandReq() {
    const int base = EvseInterface::EventCurrentDemandReq();
    if (base < 0) return base;
    SeccSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    NoltCurrentDemand req;
    req.ev = EvStatusOf(s);
    req.targetCurrent = NoltToTenths(s->m_fEVTargetCurrent);
    req.targetVoltage = NoltToTenths(s->m_fEVTargetVoltage);
    req.maxCurrent = NoltToTenths(s->m_fEVMaximumCurrentLimit);
    req.maxVoltage = NoltToTenths(s->m_fEVMaximumVoltageLimit);
    req.maxPower = NoltToTenths(s->m_fEVMaximumPowerLimit);
    req.bulkChargeComplete = s->m_bBulkChargeComplete ? 1 : 0;
    req.chargeComplete = s->m_bChargeComplete ? 1 : 0;
    req.remainingTimeToFullSoc = s->m_nRemainingTimeToFullSoC;
    req.remainingTimeToBulkSoc = s->m_nRemainingTimeToBulkSoC;
    uint8_t data[kNoltCurrentDemandLen];
    NoltCurrentDemandReply reply;
    if (!Ask(kNoltMsgCurrentDemand, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_CURRENT_DEMAND_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("CurrentDemand", reply.responseCode, -1, &reply.evse)) return kResponseCodeType_FAILED;
    ApplyEVSEStatus(reply.evse);
    m_fPresentCurrent = static_cast<float>(NoltFromTenths(reply.presentCurrent));
    m_fPresentVoltage = static_cast<float>(NoltFromTenths(reply.presentVoltage));
    // A maximum of 0 or less means "no change": the limits of ChargeParameterDiscovery stay.
    if (reply.maxCurrent > 0) m_fMaximumCurrentLimit = static_cast<float>(NoltFromTenths(reply.maxCurrent));
    if (reply.maxVoltage > 0) m_fMaximumVoltageLimit = static_cast<float>(NoltFromTenths(reply.maxVoltage));
    if (reply.maxPower > 0) m_fMaximumPowerLimit = static_cast<float>(NoltFromTenths(reply.maxPower));
    m_bMaximumCurrentAchieved = reply.currentLimitAchieved;
    m_bMaximumVoltageAchieved = reply.voltageLimitAchieved;
    m_bMaximumPowerAchieved = reply.powerLimitAchieved;
    m_nSAScheduleID = reply.saScheduleTupleId;
    return reply.responseCode;
}

int NoltEVSE::EventWeldingDetectionReq() {
    // The board judges the welding; the base's PreCharge check logs the vehicle's values here.
    const int base = EvseInterface::EventPreChargeReq();
    if (base < 0) return base;
    NoltWeldingDetection req;
    req.ev = EvStatusOf(RegisteredSession());
    uint8_t data[kNoltWeldingDetectionLen];
    NoltWeldingDetectionReply reply;
    if (!Ask(kNoltMsgWeddingDetecting, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_WELDING_STOP_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("WeldingDetection", reply.responseCode, -1, &reply.evse)) return kResponseCodeType_FAILED;
    ApplyEVSEStatus(reply.evse);
    m_fPresentVoltage = static_cast<float>(NoltFromTenths(reply.presentVoltage));
    DBG_OUT(DBG_NOTICE, "EventWeldingDetectionRes: ResponseCode %d PresentVoltage %10.3f\n",
            reply.responseCode, m_fPresentVoltage.load());
    return reply.responseCode;
}

int NoltEVSE::EventSessionStopReq() {
    const int base = EvseInterface::EventSessionStopReq();
    if (base < 0) return base;
    const NoltSessionStop req;  // stop type 0
    uint8_t data[kNoltSessionStopLen];
    NoltResponseCodeReply reply;
    if (!Ask(kNoltMsgSessionStop, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_WELDING_STOP_TIMEOUT);
    // A reply with a value outside its type is an answer all the same: the vehicle is
    // refused this request, and the charge is not stopped as if the board were silent.
    if (!CheckReplyEnums("SessionStop", reply.responseCode, -1, nullptr)) return kResponseCodeType_FAILED;
    DBG_OUT(DBG_NOTICE, "EventSessionStopReq: ResponseCode %d\n", reply.responseCode);
    return reply.responseCode;
}
