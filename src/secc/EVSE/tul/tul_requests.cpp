// TulInterface: the V2G request messages. Each event runs the base class's event, sends one
// request frame with the vehicle's values (tul_mapping.h builds it from the session snapshot),
// waits up to 3000 ms for the reply (command + 0x80), stores what the reply carries and returns
// the board's ResponseCode (body byte 0). The base's refusals (4, 16) are not returned: the
// board's answer decides. The layouts are the codec's (frame/tul_msg.h).
#include <mutex>

#include "EVSE/tul/TulEVSE.h"
#include "EVSE/tul/tul_mapping.h"
#include "debug_log.h"

namespace tul_msg {

// Does the same mapping as TulEvStatusOf, but from loose values instead of a snapshot, and writes
// the encoded block straight to the output. The caller provides the room for it.
void PutEvStatus(unsigned char* out, bool evReady, int errorCode, int soc) {
    TulEvStatus ev;
    ev.ready = evReady ? 1 : 0;
    ev.errorCode = static_cast<uint8_t>(errorCode);
    ev.soc = static_cast<uint8_t>(soc);
    ev.Put(out);
}

// Writes the four-byte wire form, so the output must have at least four bytes left.
void PutPhysical(unsigned char* out, double value, UnitSymbolType unit) {
    TulPhysicalOf(value, unit).Put(out);
}

}  // namespace tul_msg

namespace {

// Encodes a request record into its payload buffer; the payload's length.
template <class Request>
int Payload(const Request& request, unsigned char (&out)[kTulMaxPayload]) {
    // The buffer is taken as a reference to an array, so sizeof gives the full kTulMaxPayload.
    // With a plain pointer parameter it would give the size of the pointer.
    return request.Encode(out, sizeof out);
}

}  // namespace

// Collects the vehicle's values under the session lock and returns them by value. The lock is
// released on return, before the request is sent, so a wait of up to three seconds for the board
// does not hold up other users of the session.
EvRequestValues TulInterface::SessionValues() {
    std::lock_guard<std::mutex> lock(m_muteSession);
    return RequestValuesOf(m_pSession);
}

// Sends one request and waits for its reply. It returns true only if the reply came in time and
// its body has at least minBody bytes; the caller may use the reply only then. A failure has
// already gone through TimeoutAction with the caller's code when false is returned.
bool TulInterface::Transact(uint8_t cmd, const unsigned char* payload, int len, int minBody,
                            int timeoutCode, EVSE_MSG_T* reply) {
    // The reply type is the only thing that ties an answer to its request here: command 0x05, for
    // example, waits for 0x85. The sum is an int, hence the cast back to one byte.
    const unsigned char replyType = static_cast<unsigned char>(cmd + kTulReplyOffset);
    // Armed before the frame goes out: the board may answer before this thread begins to wait.
    ArmWaitMsg(replyType);
    SendMsg(cmd, payload, len);
    if (WaitMsg(reply, replyType, kEvseReplyTimeoutMs)) {
        // This is a lower bound only: a longer body passes, and a minBody of 0 accepts an empty
        // one.
        if (reply->length >= minBody) return true;
        // Too short for its fields: nothing of it is stored, and it counts as no reply.
        DBG_OUT(DBG_ERR, "E %d:Reply %02x too short: %d < %d bytes\n", m_gunID, reply->msg_type,
                reply->length, minBody);
    }
    // Reached both when the wait fails and when the reply is too short, so the two cases are
    // reported with the same code.
    TimeoutAction(timeoutCode);
    return false;
}

// Adds decoding to Transact for replies whose fields are needed. The record's own kLen is the
// minimum length, so Decode is not called on a body shorter than its fields.
template <class Reply>
bool TulInterface::Ask(uint8_t cmd, const unsigned char* payload, int len, int timeoutCode,
                       Reply* reply) {
    EVSE_MSG_T msg;
    if (!Transact(cmd, payload, len, Reply::kLen, timeoutCode, &msg)) return false;
    // A body that arrives but does not decode also gives false. TimeoutAction is not run for it,
    // since it is called only inside Transact.
    return reply->Decode(msg.body, msg.length) == 0;
}

// ---- requests whose reply body is not read ------------------------------------------------

int TulInterface::EventSession(const unsigned char* sessionId) {
    // The base event has to run first: it registers the session from which SessionValues then
    // reads the ID.
    const int r = EvseInterface::EventSession(sessionId);
    // Only a negative result ends the event before anything is sent. Positive results, the base's
    // refusals among them, still go on to the board.
    if (r < 0) return r;
    // After a resumption the registered session is the resumed one: its EVCC ID goes out.
    unsigned char p[kTulMaxPayload];
    EVSE_MSG_T reply;
    // Payload fills p while the arguments are being evaluated. That is complete before Transact
    // starts, in whatever order the compiler takes the arguments, so the frame sees the finished
    // bytes. The minimum length 0 means that the arrival of the reply is enough.
    if (!Transact(kTulSessionSetupReq, p, Payload(TulSessionSetupOf(SessionValues()), p), 0,
                  ERR_TUL_SESSION_SETUP_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    // The reply body is not read, so there is no board code to return and the base's result
    // stands.
    return r;
}

int TulInterface::EventServiceDiscovery(const char* scope, EMServiceCategoryType category) {
    const int r = EvseInterface::EventServiceDiscovery(scope, category);
    if (r < 0) return r;
    unsigned char p[kTulMaxPayload];
    EVSE_MSG_T reply;
    // Scope and category go to the base only; the board gets a default-constructed record without
    // any of the vehicle's values.
    if (!Transact(kTulServiceDiscoveryReq, p, Payload(TulServiceDiscovery{}, p), 0,
                  ERR_TUL_SERVICE_DISCOVERY_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    return r;
}

int TulInterface::EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option) {
    const int r = EvseInterface::EventStatePaymentServiceSelection(option);
    if (r < 0) return r;
    // The board's message has one fixed form, whichever option the vehicle chose.
    unsigned char p[kTulMaxPayload];
    EVSE_MSG_T reply;
    if (!Transact(kTulServicePaymentSelectionReq, p, Payload(TulPaymentSelection{}, p), 0,
                  ERR_TUL_PAYMENT_SELECTION_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    // As in EventSession, the base's result is returned because the board's body is not read.
    return r;
}

// ---- requests answered by the board --------------------------------------------------------

int TulInterface::EventAuthorizationReq(const char* id, const unsigned char* challenge) {
    const int r = EvseInterface::EventAuthorizationReq(id, challenge);
    if (r < 0) return r;
    TulAuthorizationReply reply;
    // This request has no payload: the ID and the challenge are handled by the base event and do
    // not go to the board.
    if (!Ask(kTulContractAuthenticationReq, nullptr, 0, ERR_TUL_AUTHORIZATION_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    // The values are stored before the log line, which prints the members and not the reply. If
    // the processing byte was out of range, the log therefore shows the value kept from before.
    ApplyReplyValues(*this, TulReplyValues(reply));
    DBG_OUT(DBG_NOTICE, "E %d:AuthorizationResult: responseCode %d, EVSEProcessing %d\n", m_gunID,
            reply.responseCode, static_cast<int>(m_emProcess.load()));
    return reply.responseCode;
}

int TulInterface::EventChargeParameterDiscoveryReq() {
    const int r = EvseInterface::EventChargeParameterDiscoveryReq();
    if (r < 0) return r;
    unsigned char p[kTulMaxPayload];
    TulChargeParameterReply reply;
    // The snapshot is taken after the base event has run, so the limits sent are those the session
    // holds at that moment.
    if (!Ask(kTulChargeParameterDiscoveryReq, p, Payload(TulChargeParameterOf(SessionValues()), p),
             ERR_TUL_CHARGE_PARAMETER_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    // Limits that the board sent in an unreadable form keep their stored values, and the response
    // code is returned all the same.
    ApplyReplyValues(*this, TulReplyValues(reply));
    DBG_OUT(DBG_NOTICE,
            "E %d:ChargeParameterDiscoveryResult: responseCode %d, IsolateStatus %d, EVSEProcessing %d, "
            "EVSEStatus %d, Notification %d t %d\nMaxCurrent %10.3f MaxVoltage %10.3f MaxPower %10.3f "
            "MinCurrent %10.3f MinVoltage %10.3f CurrentTolerance %10.3f PeakCurrentRipple %10.3f "
            "EnergyToBdeliverd %10.3f\n",
            m_gunID, reply.responseCode, static_cast<int>(m_emIsolationLevel.load()),
            static_cast<int>(m_emProcess.load()), static_cast<int>(m_emStatusCode.load()),
            static_cast<int>(m_emNotification.load()), static_cast<int>(m_nNotificationDelay.load()),
            m_fMaximumCurrentLimit.load(), m_fMaximumVoltageLimit.load(), m_fMaximumPowerLimit.load(),
            m_fMinimumCurrentLimit.load(), m_fMinimumVoltageLimit.load(),
            m_fCurrentRegulationTolerance.load(), m_fPeakCurrentRipple.load(),
            m_fEnergyToBeDelivered.load());
    return reply.responseCode;
}

int TulInterface::EventCableCheckReq() {
    const int r = EvseInterface::EventCableCheckReq();
    if (r < 0) return r;
    unsigned char p[kTulMaxPayload];
    TulCableCheckReply reply;
    // The record is made of the status block alone; no voltage or current goes out with this
    // request.
    if (!Ask(kTulCableCheckReq, p, Payload(TulCableCheck{TulEvStatusOf(SessionValues())}, p),
             ERR_TUL_CABLE_CHECK_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    ApplyReplyValues(*this, TulReplyValues(reply));
    DBG_OUT(DBG_NOTICE,
            "E %d:CableCheckResult: responseCode %d, IsolateStatus %d, EVSEProcessing %d, EVSEStatus %d, "
            "Notification %d t %d\n",
            m_gunID, reply.responseCode, static_cast<int>(m_emIsolationLevel.load()),
            static_cast<int>(m_emProcess.load()), static_cast<int>(m_emStatusCode.load()),
            static_cast<int>(m_emNotification.load()), static_cast<int>(m_nNotificationDelay.load()));
    return reply.responseCode;
}

int TulInterface::EventPreChargeReq() {
    const int r = EvseInterface::EventPreChargeReq();
    if (r < 0) return r;
    unsigned char p[kTulMaxPayload];
    TulPreChargeReply reply;
    if (!Ask(kTulPreChargeReq, p, Payload(TulPreChargeOf(SessionValues()), p), ERR_TUL_PRE_CHARGE_TIMEOUT,
             &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    // Storing comes before the return, so a caller that gets the response code can already read
    // the new present voltage from the members.
    ApplyReplyValues(*this, TulReplyValues(reply));
    DBG_OUT(DBG_NOTICE,
            "E %d:PreChargeResult: responseCode %d, IsolateStatus %d, EVSEProcessing %d, EVSEStatus %d, "
            "Notification %d t %d Voltage %10.3f\n",
            m_gunID, reply.responseCode, static_cast<int>(m_emIsolationLevel.load()),
            static_cast<int>(m_emProcess.load()), static_cast<int>(m_emStatusCode.load()),
            static_cast<int>(m_emNotification.load()), static_cast<int>(m_nNotificationDelay.load()),
            m_fPresentVoltage.load());
    return reply.responseCode;
}

// The schedule tuple ID goes to the base only. The progress is used twice: by the base event and
// in the frame for the board.
int TulInterface::EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) {
    const int r = EvseInterface::EventPowerDeliveryReq(progress, saScheduleTupleId);
    if (r < 0) return r;
    unsigned char p[kTulMaxPayload];
    TulPowerDeliveryReply reply;
    if (!Ask(kTulPowerDeliveryReq, p, Payload(TulPowerDeliveryOf(SessionValues(), progress), p),
             ERR_TUL_POWER_DELIVERY_TIMEOUT, &reply)) {
        // Unlike the other events, this one returns its own timeout code and not
        // ERR_EVSE_NO_REPLY, so a caller that looks for a missing reply has to know both values.
        return ERR_TUL_POWER_DELIVERY_TIMEOUT;
    }
    ApplyReplyValues(*this, TulReplyValues(reply));
    DBG_OUT(DBG_NOTICE,
            "E %d:PowerDeliveryRes: responseCode %d, IsolateStatus %d, EVSEProcessing %d, EVSEStatus %d, "
            "Notification %d t %d\n",
            m_gunID, reply.responseCode, static_cast<int>(m_emIsolationLevel.load()),
            static_cast<int>(m_emProcess.load()), static_cast<int>(m_emStatusCode.load()),
            static_cast<int>(m_emNotification.load()), static_cast<int>(m_nNotificationDelay.load()));
    return reply.responseCode;
}

// Blocks the calling thread until the board has answered or the wait has run out. Each call takes
// a new snapshot, so changed targets go out with the next request.
int TulInterface::EventCurrentDemandReq() {
    const int r = EvseInterface::EventCurrentDemandReq();
    if (r < 0) return r;
    unsigned char p[kTulMaxPayload];
    TulCurrentDemandReply reply;
    if (!Ask(kTulCurrentDemandReq, p, Payload(TulCurrentDemandOf(SessionValues()), p),
             ERR_TUL_CURRENT_DEMAND_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    // Updates the present voltage and current and also the stored maximum limits, which this reply
    // carries as well.
    ApplyReplyValues(*this, TulReplyValues(reply));
    DBG_OUT(DBG_NOTICE,
            "E %d:EventCurrentDemandRes: responseCode %d, IsolateStatus %d, EVSEProcessing %d, "
            "EVSEStatus %d, Notification %d t %d\nVoltage %10.3f Current %10.3f VoltageLimit %10.3f "
            "CurrentLimit %10.3f PowerLimit %10.3f\n",
            m_gunID, reply.responseCode, static_cast<int>(m_emIsolationLevel.load()),
            static_cast<int>(m_emProcess.load()), static_cast<int>(m_emStatusCode.load()),
            static_cast<int>(m_emNotification.load()), static_cast<int>(m_nNotificationDelay.load()),
            m_fPresentVoltage.load(), m_fPresentCurrent.load(), m_fMaximumVoltageLimit.load(),
            m_fMaximumCurrentLimit.load(), m_fMaximumPowerLimit.load());
    return reply.responseCode;
}

int TulInterface::EventWeldingDetectionReq() {
    const int r = EvseInterface::EventWeldingDetectionReq();
    if (r < 0) return r;
    unsigned char p[kTulMaxPayload];
    TulWeldingDetectionReply reply;
    if (!Ask(kTulWeldingDetectionReq, p, Payload(TulWeldingDetection{TulEvStatusOf(SessionValues())}, p),
             ERR_TUL_WELDING_DETECTION_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    // The log line below reads the present voltage from the member, so it relies on this call
    // having run first.
    ApplyReplyValues(*this, TulReplyValues(reply));
    DBG_OUT(DBG_NOTICE, "E %d:WeldingDetectionRes: responseCode %d, Voltage %10.3f \n", m_gunID,
            reply.responseCode, m_fPresentVoltage.load());
    return reply.responseCode;
}

// Sends an empty payload and reads just the response code. No ApplyReplyValues follows, so this
// reply changes none of the stored EVSE values.
int TulInterface::EventSessionStopReq() {
    const int r = EvseInterface::EventSessionStopReq();
    if (r < 0) return r;
    TulResponseCodeReply reply;
    if (!Ask(kTulSessionStopReq, nullptr, 0, ERR_TUL_SESSION_STOP_TIMEOUT, &reply)) {
        return ERR_EVSE_NO_REPLY;
    }
    return reply.responseCode;
}
