// NoltEVSE: one request to the board per V2G event.
//
// Each hook runs in the thread of the session (EventSLAC in the SLAC thread), calls the base
// class's check first (a negative result ends there, any other is not used), sends the request
// built from a snapshot of the session's values (nolt_mapping.h) and, where the board answers,
// waits up to 3000 ms for the reply of the same command. The reply's ResponseCode becomes the V2G
// response's; no reply (or a short one) stops the charge with the request's own code, which also
// goes to the board as the stop reason, and the hook answers ERR_EVSE_NO_REPLY. A reply whose
// ResponseCode or status bytes lie outside their types is logged with the values and answered
// FAILED; none of its values is used: it is an answer all the same, so the charge is not stopped
// as if the board were silent.
#include <cstring>
#include <mutex>

#include "EVSE/nolt/NoltEVSE.h"
#include "EVSE/nolt/nolt_mapping.h"
#include "debug_log.h"

EvRequestValues NoltEVSE::SessionValues() {
    std::lock_guard<std::mutex> lock(m_muteSession);
    return RequestValuesOf(m_pSession);
}

void NoltEVSE::FillEVStatus(unsigned char* block) { NoltEvStatusOf(SessionValues()).Put(block); }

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
    const EvRequestValues v = SessionValues();
    if (!DBG_ASSERT(v.present)) return base;
    const NoltHandshake req = NoltHandshakeOf(v);
    uint8_t data[kNoltHandshakeLen];
    SendMsg(kNoltMsgHandShake, data, req.Encode(data, sizeof data));
    return base;
}

int NoltEVSE::EventSession(const unsigned char* sessionId) {
    const int base = EvseInterface::EventSession(sessionId);
    if (base < 0) return base;
    // The base may have handed the gun to a resumed session: report the one registered now.
    const EvRequestValues v = SessionValues();
    if (!DBG_ASSERT(v.present)) return base;
    const NoltSessionSetup req = NoltSessionSetupOf(v);
    uint8_t data[kNoltSessionSetupLen];
    SendMsg(kNoltMsgSessionSetup, data, req.Encode(data, sizeof data));
    return base;
}

int NoltEVSE::EventServiceDiscovery(const char* scope, EMServiceCategoryType category) {
    const int base = EvseInterface::EventServiceDiscovery(scope, category);
    if (base < 0) return base;
    const NoltServiceDiscovery req = NoltServiceDiscoveryOf(scope, category);
    uint8_t data[kNoltServiceDiscoveryLen];
    NoltResponseCodeReply reply;
    if (!Ask(kNoltMsgServiceDiscovery, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_SLAC_RESULT_TIMEOUT);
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
    if (!CheckReplyEnums("PaymentServiceSelection", reply.responseCode, -1, nullptr)) return kResponseCodeType_FAILED;
    return reply.responseCode;
}

int NoltEVSE::EventAuthorizationReq(const char* id, const unsigned char* challenge) {
    const int base = EvseInterface::EventAuthorizationReq(id, challenge);
    if (base < 0) return base;
    // The states hand the challenge over as a text (an empty one in every session they run, of
    // one byte): NoltAuthorizationOf reads it up to its terminator, at most the field's 16 bytes.
    const NoltAuthorization req = NoltAuthorizationOf(id, challenge);
    uint8_t data[kNoltAuthorizationLen];
    NoltAuthorizationReply reply;
    if (!Ask(kNoltMsgAutheration, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_AUTHORIZATION_TIMEOUT);
    if (!CheckReplyEnums("Authorization", reply.responseCode, reply.processing, nullptr)) return kResponseCodeType_FAILED;
    Apply(NoltReplyValues(reply));
    return reply.responseCode;
}

int NoltEVSE::EventChargeParameterDiscoveryReq() {
    const int base = EvseInterface::EventChargeParameterDiscoveryReq();
    if (base < 0) return base;
    const EvRequestValues v = SessionValues();
    if (!DBG_ASSERT(v.present)) return kResponseCodeType_FAILED;
    const NoltChargeParameter req = NoltChargeParameterOf(v);
    uint8_t data[kNoltChargeParameterLen];
    NoltChargeParameterReply reply;
    if (!Ask(kNoltMsgChargeParameterDiscovery, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_CHARGE_PARAMETER_TIMEOUT);
    if (!CheckReplyEnums("ChargeParameterDiscovery", reply.responseCode, reply.processing, &reply.evse)) return kResponseCodeType_FAILED;
    Apply(NoltReplyValues(reply));
    DBG_OUT(DBG_NOTICE, "ChargeParameterDiscovery:\n\t ResponseCode %d \n\tProcessing = %d\n",
            reply.responseCode, reply.processing);
    DumpEVSEChargeParameter();
    return reply.responseCode;
}

int NoltEVSE::EventCableCheckReq() {
    const int base = EvseInterface::EventCableCheckReq();
    if (base < 0) return base;
    const NoltCableCheck req{NoltEvStatusOf(SessionValues())};
    uint8_t data[kNoltCableCheckLen];
    NoltCableCheckReply reply;
    if (!Ask(kNoltMsgCableCheck, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_CABLE_CHECK_TIMEOUT);
    if (!CheckReplyEnums("CableCheck", reply.responseCode, reply.processing, &reply.evse)) return kResponseCodeType_FAILED;
    Apply(NoltReplyValues(reply));
    return reply.responseCode;
}

int NoltEVSE::EventPreChargeReq() {
    const int base = EvseInterface::EventPreChargeReq();
    if (base < 0) return base;
    const EvRequestValues v = SessionValues();
    if (!DBG_ASSERT(v.present)) return kResponseCodeType_FAILED;
    const NoltPreCharge req = NoltPreChargeOf(v);
    uint8_t data[kNoltPreChargeLen];
    NoltPreChargeReply reply;
    if (!Ask(kNoltMsgPrecharge, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_PRE_CHARGE_TIMEOUT);
    if (!CheckReplyEnums("PreCharge", reply.responseCode, -1, &reply.evse)) return kResponseCodeType_FAILED;
    Apply(NoltReplyValues(reply));
    DBG_OUT(DBG_NOTICE, "EventPreChargeRes: ResponseCode %d PresentVoltage %10.3f\n",
            reply.responseCode, m_fPresentVoltage.load());
    return reply.responseCode;
}

int NoltEVSE::EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) {
    const int base = EvseInterface::EventPowerDeliveryReq(progress, saScheduleTupleId);
    if (base < 0) return base;
    const EvRequestValues v = SessionValues();
    if (!DBG_ASSERT(v.present)) return kResponseCodeType_FAILED;
    const NoltPowerDelivery req = NoltPowerDeliveryOf(v, progress, saScheduleTupleId);
    uint8_t data[kNoltPowerDeliveryLen];
    NoltPowerDeliveryReply reply;
    if (!Ask(kNoltMsgPowerDelivery, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_POWER_DELIVERY_TIMEOUT);
    if (!CheckReplyEnums("PowerDelivery", reply.responseCode, -1, &reply.evse)) return kResponseCodeType_FAILED;
    Apply(NoltReplyValues(reply));
    return reply.responseCode;
}

int NoltEVSE::EventCurrentDemandReq() {
    const int base = EvseInterface::EventCurrentDemandReq();
    if (base < 0) return base;
    const EvRequestValues v = SessionValues();
    if (!DBG_ASSERT(v.present)) return kResponseCodeType_FAILED;
    const NoltCurrentDemand req = NoltCurrentDemandOf(v);
    uint8_t data[kNoltCurrentDemandLen];
    NoltCurrentDemandReply reply;
    if (!Ask(kNoltMsgCurrentDemand, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_CURRENT_DEMAND_TIMEOUT);
    if (!CheckReplyEnums("CurrentDemand", reply.responseCode, -1, &reply.evse)) return kResponseCodeType_FAILED;
    // A maximum of 0 or less means "no change": the limits of ChargeParameterDiscovery stay.
    Apply(NoltReplyValues(reply));
    return reply.responseCode;
}

int NoltEVSE::EventWeldingDetectionReq() {
    // The board judges the welding; the base's PreCharge check logs the vehicle's values here.
    // Its result is not used, so it takes the CP state as it stands (no wait for a State C that
    // the vehicle, with S2 open, will not show).
    const int base = PreChargeChecks(false);
    if (base < 0) return base;
    const NoltWeldingDetection req{NoltEvStatusOf(SessionValues())};
    uint8_t data[kNoltWeldingDetectionLen];
    NoltWeldingDetectionReply reply;
    if (!Ask(kNoltMsgWeddingDetecting, data, req.Encode(data, sizeof data), &reply)) return NoReply(ERR_NOLT_WELDING_STOP_TIMEOUT);
    if (!CheckReplyEnums("WeldingDetection", reply.responseCode, -1, &reply.evse)) return kResponseCodeType_FAILED;
    Apply(NoltReplyValues(reply));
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
    if (!CheckReplyEnums("SessionStop", reply.responseCode, -1, nullptr)) return kResponseCodeType_FAILED;
    DBG_OUT(DBG_NOTICE, "EventSessionStopReq: ResponseCode %d\n", reply.responseCode);
    return reply.responseCode;
}
