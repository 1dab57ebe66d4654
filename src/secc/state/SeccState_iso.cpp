// The ISO 15118-2 half of the state base: decoding, the request check with its table of allowed
// state changes, response preparation, encoding and sending, EVSE status and signatures.
#include <cstring>
#include <memory>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "debug_log.h"
#include "secc_main.h"
#include "state/ChargeStateCommon.h"
#include "state/SeccState.h"

namespace {

// Switches of the transition table: in state `from`, request `request` goes to state `to`. The
// rows of one state are tested in table order before the state's own request.
struct StateSwitch {
    // The state whose m_selfState is handling the message; a row for any other state is skipped.
    EM_SECC_STATE_T from;
    // The state code that ExtractStateCode derived from the message body.
    EM_SECC_STATE_T request;
    // Stored in m_emNextState when the row matches. In every row here it equals `request`, so a
    // switch always leads to the state that handles the message just received.
    EM_SECC_STATE_T to;
};
// CheckRequest scans these rows for an exact pair of current state and request. In SERVICE_DETAIL
// a PaymentServiceSelectionReq matches the first row and gives ERR_V2G_STATE_CHANGE, while a
// CableCheckReq matches none and ends as a sequence error. A forward step such as Authorization to
// ChargeParameterDiscovery needs no row, because Analyze sets m_emNextState for it when the answer
// is Finished.
constexpr StateSwitch kSwitches[] = {
    {EM_SECC_STATE_SERVICE_DETAIL, EM_SECC_STATE_PAYMENT_SERVICE_SELECTION,
     EM_SECC_STATE_PAYMENT_SERVICE_SELECTION},
    {EM_SECC_STATE_CERTIFICATE_INSTALLATION, EM_SECC_STATE_CERTIFICATE_UPDATE,
     EM_SECC_STATE_CERTIFICATE_UPDATE},
    {EM_SECC_STATE_CERTIFICATE_INSTALLATION, EM_SECC_STATE_PAYMENT_DETAILS,
     EM_SECC_STATE_PAYMENT_DETAILS},
    {EM_SECC_STATE_CERTIFICATE_UPDATE, EM_SECC_STATE_PAYMENT_DETAILS, EM_SECC_STATE_PAYMENT_DETAILS},
    {EM_SECC_STATE_PAYMENT_DETAILS, EM_SECC_STATE_AUTHORIZATION, EM_SECC_STATE_AUTHORIZATION},
    {EM_SECC_STATE_PAYMENT_DETAILS, EM_SECC_STATE_CERTIFICATE_INSTALLATION,
     EM_SECC_STATE_CERTIFICATE_INSTALLATION},
    {EM_SECC_STATE_PAYMENT_DETAILS, EM_SECC_STATE_CERTIFICATE_UPDATE,
     EM_SECC_STATE_CERTIFICATE_UPDATE},
    {EM_SECC_STATE_PRE_CHARGE, EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_POWER_DELIVERY},
    {EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_PRE_CHARGE, EM_SECC_STATE_PRE_CHARGE},
    {EM_SECC_STATE_CHARGING_STATUS, EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_METERING_RECEIPT},
    {EM_SECC_STATE_CHARGING_STATUS, EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_POWER_DELIVERY},
    {EM_SECC_STATE_CURRENT_DEMAND, EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_POWER_DELIVERY},
    {EM_SECC_STATE_CURRENT_DEMAND, EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY,
     EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY},
    {EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_CHARGING_STATUS, EM_SECC_STATE_CHARGING_STATUS},
    {EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_POWER_DELIVERY},
    {EM_SECC_STATE_WELDING_DETECTION, EM_SECC_STATE_SESSION_STOP, EM_SECC_STATE_SESSION_STOP},
};

// ISO 15118-2 knows the codes 0..25; a larger one (the DIN-only code 26) is answered FAILED.
template <typename T>
void SetResponseCode(T& message, int code) {
    // The clamp comes before the cast, so the encoder is not handed a value outside the schema's
    // enumeration. Negative codes take the same path: -1 and 26 both become FAILED, while 25
    // passes unchanged.
    if (code < 0 || code > kResponseCodeType_FAILED_CertificateRevoked) code = kResponseCodeType_FAILED;
    message.ResponseCode = static_cast<iso1responseCodeType>(code);
}

}  // namespace

// Default for a state without its own Analyze: it reports success and leaves the document as
// PrepareResponse built it, so Respond sends the prepared OK answer with no further fields.
int SeccState::Analyze(const iso1EXIDocument* /*request*/, iso1EXIDocument* /*response*/) {
    return 0;
}

// The base version only logs and does not touch the response; a state that needs an error body has
// to override it.
void SeccState::FillErrorMsg(iso1EXIDocument* /*response*/) {
    DBG_OUT(DBG_ALERT, "I %d:Must fill error msg!\n", Gun());
}

// Turns the payload of a V2GTP packet into `document`, which the caller has already initialised.
// The payload pointer and length come straight from the header structure, so they must describe
// readable memory for the whole call.
int SeccState::DecodeExi(const V2GTP_HEAD_T* request, iso1EXIDocument* document) {
    // The decoder below knows only the ISO 15118-2 grammar, so a session that negotiated another
    // protocol is turned away before any byte is parsed.
    if (m_pSession->m_emPotocol != kProtocol15118) {
        DBG_OUT(DBG_ERR, "I %d:Wrong protocol\n", Gun());
        return ERR_V2G_WRONG_PROTOCOL;
    }
    exi_bitstream_t stream;
    // The decoder only reads the buffer.
    exi_bitstream_init(&stream, const_cast<uint8_t*>(request->payload),
                       static_cast<size_t>(request->payload_length), 0);
    const int result = decode_iso1ExiDocument(&stream, document);
    // Two cases fail here: the decoder reports an error, or it succeeds without finding a
    // V2G_Message. In the second case the log shows errno = 0. Everything after this point may
    // rely on V2G_Message being present.
    if (result != 0 || !document->V2G_Message_isUsed) {
        DBG_OUT(DBG_ERR, "I %d:DecodeExi Error! errno = %d\n", Gun(), result);
        return ERR_V2G_DECODE;
    }
    return 0;
}

// Writes the EXI form of `document` into `buffer`, whose capacity is `size`. `length` is set only
// on success, so a caller must look at the return value before using it.
int SeccState::EncodeExi(const iso1EXIDocument* document, unsigned char* buffer, int size,
                         int* length) {
    if (m_pSession->m_emPotocol != kProtocol15118) {
        DBG_OUT(DBG_ERR, "I %d:Wrong protocol\n", Gun());
        return ERR_V2G_WRONG_PROTOCOL;
    }
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, buffer, static_cast<size_t>(size), 0);
    const int result = encode_iso1ExiDocument(&stream, document);
    if (result != 0) {
        DBG_OUT(DBG_ERR, "I %d:encode_iso1ExiDocument Error! errno = %d\n", Gun(), result);
        return ERR_V2G_FAILED;
    }
    *length = static_cast<int>(stream.pos);
    return 0;
}

// Sends one response in three steps: EXI encoding, V2GTP framing, then the session's Send.
// Failures of the first two steps are also kept in m_nPduError, which lets Respond tell an answer
// that could not be built from the result of the transmission itself.
int SeccState::SendPDU(const iso1EXIDocument* response) {
    unsigned char exi[kPduBufferSize];
    int length = 0;
    const int encoded = EncodeExi(response, exi, sizeof(exi), &length);
    if (encoded != 0) {
        DBG_OUT(DBG_ERR, "I %d:EncodeExi Error! errno %d\n", Gun(), encoded);
        m_nPduError = encoded;
        return encoded;
    }
    unsigned char packet[kPduBufferSize];
    V2GTP_HEAD_T head;
    head.version = kV2gtpVersion;
    head.inverse_version = kV2gtpInverseVersion;
    head.payload_type = kV2gtpPayloadExi;
    head.payload_length = length;
    // The header only points at the EXI bytes, so `exi` has to stay alive and unchanged until
    // EncodeV2GTP has written the packet. That is why the payload and the packet use separate
    // buffers.
    head.payload = exi;
    const int framed = EncodeV2GTP(&head, packet, sizeof(packet));
    if (framed < 0) {
        DBG_OUT(DBG_ERR, "I %d:EncodeV2GTP Error! errno %d\n", Gun(), framed);
        m_nPduError = framed;
        return framed;
    }
    // A non-negative `framed` is the number of packet bytes to transmit, header included, and not
    // the EXI length.
    return m_pSession->Send(packet, framed);
}

// Maps the request in the body to the state that handles it. The flags are tested in turn and the
// first one set wins. Only request flags are looked at, so a body that holds a response, or
// nothing, gives EM_SECC_STATE_UNKNOWN.
EM_SECC_STATE_T SeccState::ExtractStateCode(const iso1EXIDocument* request) {
    const iso1BodyType& b = request->V2G_Message.Body;
    if (b.SessionSetupReq_isUsed) return EM_SECC_STATE_SESSION_SETUP;
    if (b.ServiceDiscoveryReq_isUsed) return EM_SECC_STATE_SERVICE_DISCOVERY;
    if (b.ServiceDetailReq_isUsed) return EM_SECC_STATE_SERVICE_DETAIL;
    if (b.PaymentServiceSelectionReq_isUsed) return EM_SECC_STATE_PAYMENT_SERVICE_SELECTION;
    if (b.PaymentDetailsReq_isUsed) return EM_SECC_STATE_PAYMENT_DETAILS;
    if (b.AuthorizationReq_isUsed) return EM_SECC_STATE_AUTHORIZATION;
    if (b.ChargeParameterDiscoveryReq_isUsed) return EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY;
    if (b.PowerDeliveryReq_isUsed) return EM_SECC_STATE_POWER_DELIVERY;
    if (b.MeteringReceiptReq_isUsed) return EM_SECC_STATE_METERING_RECEIPT;
    if (b.SessionStopReq_isUsed) return EM_SECC_STATE_SESSION_STOP;
    if (b.CertificateUpdateReq_isUsed) return EM_SECC_STATE_CERTIFICATE_UPDATE;
    if (b.CertificateInstallationReq_isUsed) return EM_SECC_STATE_CERTIFICATE_INSTALLATION;
    if (b.ChargingStatusReq_isUsed) return EM_SECC_STATE_CHARGING_STATUS;
    if (b.CableCheckReq_isUsed) return EM_SECC_STATE_CABLE_CHECK;
    if (b.PreChargeReq_isUsed) return EM_SECC_STATE_PRE_CHARGE;
    if (b.CurrentDemandReq_isUsed) return EM_SECC_STATE_CURRENT_DEMAND;
    if (b.WeldingDetectionReq_isUsed) return EM_SECC_STATE_WELDING_DETECTION;
    return EM_SECC_STATE_UNKNOWN;
}

// Decides whether the request may be handled in the current state. The result is 0 when the state
// itself should answer, ERR_V2G_STATE_CHANGE with m_emNextState set when another state must take
// over, and otherwise an error. For a wrong session ID or a recognised request out of order, the
// error answer is sent from here, so the caller must not send a second one.
int SeccState::CheckRequest(const iso1EXIDocument* request) {
    const EM_SECC_STATE_T r = ExtractStateCode(request);
    const EM_SECC_STATE_T s = m_selfState;
    const iso1MessageHeaderType& header = request->V2G_Message.Header;

    // A failed protocol handshake rules out every request, so this test comes before anything in
    // the message is considered.
    if (m_pSession->m_handResult == kAppHandResponse_Failed_NoNegotiation) return ERR_V2G_HANDSHAKE_FAILED;
    // A notification in the header is how the vehicle reports a fault. It ends the check without
    // an answer, whatever request the body carries.
    if (header.Notification_isUsed) {
        std::string message = "NULL";
        if (header.Notification.FaultMsg_isUsed) {
            // The text is taken by its length field because the decoded character array carries no
            // promise of a terminating zero.
            message.assign(reinterpret_cast<const char*>(header.Notification.FaultMsg.characters),
                           header.Notification.FaultMsg.charactersLen);
        }
        DBG_OUT(DBG_CRIT, "I %d:Message header : %d, %s\n", Gun(),
                static_cast<int>(header.Notification.FaultCode), message.c_str());
        return ERR_V2G_SEQUENCE_TIMEOUT;
    }

    bool sequenceError = false;
    // SessionSetup is the one state in which the session ID is not compared, since the vehicle
    // learns this session's ID only from the answer. The transition table is not consulted here
    // either: anything but a SessionSetupReq is out of order.
    if (s == EM_SECC_STATE_SESSION_SETUP) {
        if (r == EM_SECC_STATE_SESSION_SETUP) return 0;
        sequenceError = true;
    } else {
        // The SessionID is compared with its length: a shorter or longer ID is another session.
        if (header.SessionID.bytesLen != SeccSession::kSessionIdSize ||
            std::memcmp(header.SessionID.bytes, m_pSession->m_sessionID,
                        SeccSession::kSessionIdSize) != 0) {
            // The answer has the type of the request received, not of the current state, because
            // the vehicle waits for the response that belongs to its request. A CurrentDemandReq
            // with a foreign ID gets a CurrentDemandRes with FAILED_UnknownSession.
            // PrepareResponse hands over ownership, so the unique_ptr frees the document on every
            // path.
            std::unique_ptr<iso1EXIDocument> answer(
                PrepareResponse(r, kResponseCodeType_FAILED_UnknownSession));
            // The answer is null when the request was not recognised or memory ran out; the error
            // is then returned without anything being sent. The result of SendPDU is not needed,
            // as the request is refused either way.
            if (answer) SendPDU(answer.get());
            return ERR_V2G_UNKNOWN_SESSION;
        }
        // Guards against a state object whose own code lies outside the range of request-handling
        // states; neither the table nor the comparison below would mean anything for it.
        if (s < EM_SECC_STATE_SERVICE_DISCOVERY || s > EM_SECC_STATE_SESSION_STOP) {
            DBG_OUT(DBG_ERR, "I %d:UNKNOWN EVSE STATE %d\n", Gun(), static_cast<int>(s));
            return ERR_V2G_UNKNOWN_STATE;
        }
        // A listed switch is accepted without running this state's Analyze: the next state is
        // recorded and the request still has to be handled there.
        for (const StateSwitch& sw : kSwitches) {
            if (sw.from == s && sw.request == r) {
                m_emNextState = sw.to;
                return ERR_V2G_STATE_CHANGE;
            }
        }
        // The state's own request may be repeated, as polling requires: a CableCheckReq in
        // CABLE_CHECK has no row in the table and returns 0 here, as often as it arrives.
        if (r == s) return 0;
        sequenceError = true;
    }
    if (sequenceError) {
        // An unrecognised request has no matching response type, so it is only logged.
        if (r != EM_SECC_STATE_UNKNOWN) {
            std::unique_ptr<iso1EXIDocument> answer(
                PrepareResponse(r, kResponseCodeType_FAILED_SequenceError));
            if (answer) SendPDU(answer.get());
        }
        DBG_OUT(DBG_ERR, "I %d:Disorder curstate = %d , request = %d\n", Gun(), static_cast<int>(s),
                static_cast<int>(r));
    }
    return ERR_V2G_SEQUENCE_ERROR;
}

// Copies the session's EVSE status into the structure that fits the vehicle. The caller passes
// nullptr for the kind its response lacks; if the vehicle is of that kind, nothing is written and
// the response keeps its earlier values.
int SeccState::FillEVSE_Status(iso1AC_EVSEStatusType* ac, iso1DC_EVSEStatusType* dc) {
    // One local copy is used for all fields, so the status written to the response comes from a
    // single reading.
    const DC_EVSEStatusType status = m_pSession->EvseDcStatus();
    if (m_pSession->IsAcVehicle()) {
        if (ac != nullptr) {
            ac->NotificationMaxDelay = status.NotificationMaxDelay;
            ac->EVSENotification = static_cast<iso1EVSENotificationType>(status.EVSENotification);
            ac->RCD = 0;
        }
    } else if (dc != nullptr) {
        dc->NotificationMaxDelay = status.NotificationMaxDelay;
        dc->EVSENotification = static_cast<iso1EVSENotificationType>(status.EVSENotification);
        dc->EVSEIsolationStatus = static_cast<iso1isolationLevelType>(status.EVSEIsolationStatus);
        // The isolation status is optional in the schema and is left out of the encoded message
        // unless this flag is set.
        dc->EVSEIsolationStatus_isUsed = 1;
        dc->EVSEStatusCode = static_cast<iso1DC_EVSEStatusCodeType>(status.EVSEStatusCode);
    }
    return 0;
}

// Builds a response with the session ID, the one body element that belongs to `state`, and the
// response code. For OK most details are left to Analyze; for some error codes the mandatory
// fields are filled here, because CheckRequest sends those documents without running Analyze. The
// caller owns the result, which is nullptr for a state out of range or when memory runs out.
iso1EXIDocument* SeccState::PrepareResponse(EM_SECC_STATE_T state, int code) {
    if (state < EM_SECC_STATE_SESSION_SETUP || state > EM_SECC_STATE_SESSION_STOP) {
        DBG_OUT(DBG_ERR, "I %d:UNKNOWN EVSE STATE %d\n", Gun(), static_cast<int>(m_selfState));
        return nullptr;
    }
    // The non-throwing form makes a lack of memory come back as nullptr, which the callers test
    // for, rather than as an exception passing through the message handling.
    auto* doc = new (std::nothrow) iso1EXIDocument;
    if (doc == nullptr) return nullptr;
    init_iso1EXIDocument(doc);
    doc->V2G_Message_isUsed = 1;
    iso1MessageHeaderType& header = doc->V2G_Message.Header;
    // The answer carries the ID of this session and not the one from the request, so a vehicle
    // refused for an unknown session still gets this session's ID. Respond replaces it when a
    // paused session was joined.
    std::memcpy(header.SessionID.bytes, m_pSession->m_sessionID, SeccSession::kSessionIdSize);
    header.SessionID.bytesLen = SeccSession::kSessionIdSize;
    header.Notification_isUsed = 0;
    header.Signature_isUsed = 0;
    iso1BodyType& b = doc->V2G_Message.Body;
    // Resets the body before the switch marks a single response as used; the encoder picks the
    // body element by these flags, so a leftover flag could select the wrong one.
    init_iso1BodyType(&b);
    const bool ok = code == kResponseCodeType_OK;
    switch (state) {
        case EM_SECC_STATE_SESSION_SETUP:
            b.SessionSetupRes_isUsed = 1;
            init_iso1SessionSetupResType(&b.SessionSetupRes);
            SetResponseCode(b.SessionSetupRes, code);
            break;
        case EM_SECC_STATE_SERVICE_DISCOVERY: {
            b.ServiceDiscoveryRes_isUsed = 1;
            iso1ServiceDiscoveryResType& r = b.ServiceDiscoveryRes;
            init_iso1ServiceDiscoveryResType(&r);
            SetResponseCode(r, code);
            if (!ok) {
                // The mandatory parts, so that the error answer encodes.
                r.PaymentOptionList.PaymentOption.array[0] = iso1paymentOptionType_ExternalPayment;
                r.PaymentOptionList.PaymentOption.arrayLen = 1;
                r.ChargeService.ServiceName_isUsed = 0;
                r.ChargeService.ServiceScope_isUsed = 0;
                r.ChargeService.FreeService = 0;
                // Without a configuration the service ID, category and energy modes keep what the
                // initialiser gave them.
                if (g_pSeccConfigs != nullptr) {
                    if (g_pSeccConfigs->m_nServiceCount > 0) {
                        const ServiceType& first = g_pSeccConfigs->m_serviceList[0];
                        r.ChargeService.ServiceID = static_cast<uint16_t>(first.m_serviceID);
                        r.ChargeService.ServiceCategory =
                            static_cast<iso1serviceCategoryType>(first.m_categoryType);
                    }
                    auto& modes = r.ChargeService.SupportedEnergyTransferMode.EnergyTransferMode;
                    int n = g_pSeccConfigs->m_nTransferModeCount;
                    // The configured count may exceed what the schema's array can hold. It is cut
                    // to the array size, so the loop stays inside the array and arrayLen matches
                    // the entries written.
                    if (n > iso1SupportedEnergyTransferModeType_EnergyTransferMode_ARRAY_SIZE) {
                        n = iso1SupportedEnergyTransferModeType_EnergyTransferMode_ARRAY_SIZE;
                    }
                    for (int i = 0; i < n; ++i) {
                        modes.array[i] = static_cast<iso1EnergyTransferModeType>(
                            g_pSeccConfigs->m_EnergyTransferModeArray[i]);
                    }
                    modes.arrayLen = static_cast<uint16_t>(n);
                }
            }
            break;
        }
        case EM_SECC_STATE_SERVICE_DETAIL:
            b.ServiceDetailRes_isUsed = 1;
            init_iso1ServiceDetailResType(&b.ServiceDetailRes);
            SetResponseCode(b.ServiceDetailRes, code);
            break;
        case EM_SECC_STATE_PAYMENT_SERVICE_SELECTION:
            b.PaymentServiceSelectionRes_isUsed = 1;
            init_iso1PaymentServiceSelectionResType(&b.PaymentServiceSelectionRes);
            SetResponseCode(b.PaymentServiceSelectionRes, code);
            break;
        case EM_SECC_STATE_CERTIFICATE_INSTALLATION:
            b.CertificateInstallationRes_isUsed = 1;
            init_iso1CertificateInstallationResType(&b.CertificateInstallationRes);
            SetResponseCode(b.CertificateInstallationRes, code);
            break;
        case EM_SECC_STATE_CERTIFICATE_UPDATE:
            b.CertificateUpdateRes_isUsed = 1;
            init_iso1CertificateUpdateResType(&b.CertificateUpdateRes);
            SetResponseCode(b.CertificateUpdateRes, code);
            break;
        case EM_SECC_STATE_PAYMENT_DETAILS:
            b.PaymentDetailsRes_isUsed = 1;
            init_iso1PaymentDetailsResType(&b.PaymentDetailsRes);
            SetResponseCode(b.PaymentDetailsRes, code);
            break;
        case EM_SECC_STATE_AUTHORIZATION:
            b.AuthorizationRes_isUsed = 1;
            init_iso1AuthorizationResType(&b.AuthorizationRes);
            SetResponseCode(b.AuthorizationRes, code);
            break;
        case EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY: {
            b.ChargeParameterDiscoveryRes_isUsed = 1;
            iso1ChargeParameterDiscoveryResType& r = b.ChargeParameterDiscoveryRes;
            init_iso1ChargeParameterDiscoveryResType(&r);
            SetResponseCode(r, code);
            // An error answer still needs a charge parameter element. The DC form is used whatever
            // the vehicle type, with the AC form and the schedule list switched off.
            if (!ok) {
                r.AC_EVSEChargeParameter_isUsed = 0;
                r.SAScheduleList_isUsed = 0;
                r.EVSEChargeParameter_isUsed = 1;
                r.DC_EVSEChargeParameter_isUsed = 1;
                iso1DC_EVSEChargeParameterType& dc = r.DC_EVSEChargeParameter;
                // Writes the DC status only if the vehicle charges DC; for an AC vehicle the
                // structure stays as initialised.
                FillEVSE_Status(nullptr, &dc.DC_EVSEStatus);
                // Pairs each limit inside the response with its unit. The pointers refer to `dc`,
                // so the loop below writes directly into the document.
                const struct {
                    iso1PhysicalValueType* value;
                    iso1unitSymbolType unit;
                } zeros[] = {
                    {&dc.EVSEMaximumCurrentLimit, iso1unitSymbolType_A},
                    {&dc.EVSEMaximumPowerLimit, iso1unitSymbolType_W},
                    {&dc.EVSEMaximumVoltageLimit, iso1unitSymbolType_V},
                    {&dc.EVSEMinimumCurrentLimit, iso1unitSymbolType_A},
                    {&dc.EVSEMinimumVoltageLimit, iso1unitSymbolType_V},
                    {&dc.EVSEPeakCurrentRipple, iso1unitSymbolType_A},
                };
                for (const auto& z : zeros) {
                    // A physical value is Value times ten to the power of Multiplier, so 0 and 0
                    // give plain zero. The unit is set as well, since a zero limit without the
                    // right unit would name the wrong quantity.
                    z.value->Multiplier = 0;
                    z.value->Unit = z.unit;
                    z.value->Value = 0;
                }
            }
            break;
        }
        case EM_SECC_STATE_CABLE_CHECK:
            b.CableCheckRes_isUsed = 1;
            init_iso1CableCheckResType(&b.CableCheckRes);
            SetResponseCode(b.CableCheckRes, code);
            break;
        case EM_SECC_STATE_PRE_CHARGE:
            b.PreChargeRes_isUsed = 1;
            init_iso1PreChargeResType(&b.PreChargeRes);
            SetResponseCode(b.PreChargeRes, code);
            break;
        case EM_SECC_STATE_POWER_DELIVERY:
            b.PowerDeliveryRes_isUsed = 1;
            init_iso1PowerDeliveryResType(&b.PowerDeliveryRes);
            SetResponseCode(b.PowerDeliveryRes, code);
            if (!ok) {
                b.PowerDeliveryRes.EVSEStatus_isUsed = 1;
                b.PowerDeliveryRes.DC_EVSEStatus_isUsed = 1;
            }
            break;
        case EM_SECC_STATE_CHARGING_STATUS:
            b.ChargingStatusRes_isUsed = 1;
        {
            iso1ChargingStatusResType& r = b.ChargingStatusRes;
            init_iso1ChargingStatusResType(&r);
            SetResponseCode(r, code);
            // The mandatory parts, in every state: the EVSE ID, a tuple ID within 1..255 and
            // the AC status (zero unless the vehicle charges AC).
            FillEVSE_Status(&r.AC_EVSEStatus, nullptr);
            // The EVSE ID comes from the adapter object, so it can be filled only when one is
            // attached.
            if (m_pEVSE != nullptr) charge::CopyEvseId(*m_pEVSE, r.EVSEID);
            r.SAScheduleTupleID = charge::ResponseTupleId(m_pSession->m_nSAScheduleTupleID);
            break;
        }
        case EM_SECC_STATE_CURRENT_DEMAND: {
            b.CurrentDemandRes_isUsed = 1;
            iso1CurrentDemandResType& r = b.CurrentDemandRes;
            init_iso1CurrentDemandResType(&r);
            SetResponseCode(r, code);
            // Filled for every code, OK included, so the status is present even if Analyze adds
            // nothing. For an AC vehicle it stays as initialised.
            FillEVSE_Status(nullptr, &r.DC_EVSEStatus);
            if (m_pEVSE != nullptr) charge::CopyEvseId(*m_pEVSE, r.EVSEID);
            r.SAScheduleTupleID = charge::ResponseTupleId(m_pSession->m_nSAScheduleTupleID);
            // Present values with their units, as the charging loop sends them.
            charge::WritePhysical(&r.EVSEPresentVoltage, 0, kPhysicalType_V);
            charge::WritePhysical(&r.EVSEPresentCurrent, 0, kPhysicalType_A);
            break;
        }
        case EM_SECC_STATE_METERING_RECEIPT:
            b.MeteringReceiptRes_isUsed = 1;
            init_iso1MeteringReceiptResType(&b.MeteringReceiptRes);
            SetResponseCode(b.MeteringReceiptRes, code);
            if (!ok) {
                b.MeteringReceiptRes.EVSEStatus_isUsed = 1;
                b.MeteringReceiptRes.DC_EVSEStatus_isUsed = 1;
            }
            break;
        case EM_SECC_STATE_WELDING_DETECTION:
            b.WeldingDetectionRes_isUsed = 1;
            init_iso1WeldingDetectionResType(&b.WeldingDetectionRes);
            SetResponseCode(b.WeldingDetectionRes, code);
            break;
        case EM_SECC_STATE_SESSION_STOP:
            b.SessionStopRes_isUsed = 1;
            init_iso1SessionStopResType(&b.SessionStopRes);
            SetResponseCode(b.SessionStopRes, code);
            break;
        // A state inside the range but without a case gets a document with a valid header and no
        // body element.
        default: break;
    }
    return doc;
}

// Picks the digest and signature for the element `id` out of the message header. It only extracts
// them: no hash is computed and no signature is verified, so a return of 0 says that the values
// are present, not that they are right. `digest` must hold kDigestSize bytes and `signature`
// kSignatureSize bytes.
int SeccState::ExtractSignInfo(const iso1EXIDocument* request, const char* id, uint8_t* digest,
                               uint8_t* signature) {
    if (request == nullptr || id == nullptr || id[0] == '\0') return ERR_V2G_EVSE_REFUSED;
    const iso1MessageHeaderType& header = request->V2G_Message.Header;
    if (!header.Signature_isUsed) return ERR_V2G_EVSE_REFUSED;
    const iso1SignatureType& sig = header.Signature;
    // Only the first reference is used. A request that signs several elements matches only if the
    // wanted one comes first.
    if (sig.SignedInfo.Reference.arrayLen < 1) return ERR_V2G_EVSE_REFUSED;
    const iso1ReferenceType& ref = sig.SignedInfo.Reference.array[0];
    if (!ref.URI_isUsed) return ERR_V2G_EVSE_REFUSED;
    const size_t idLen = std::strlen(id);
    // The whole URI must equal `id`, and nothing is stripped from either side: the URI "#id1" has
    // 4 characters and matches the id "#id1", but not "id1" with 3. The lengths are compared
    // first, so memcmp never reads beyond the shorter text.
    if (ref.URI.charactersLen != idLen || std::memcmp(ref.URI.characters, id, idLen) != 0) {
        return ERR_V2G_EVSE_REFUSED;
    }
    // A SHA-256 digest and an ECDSA P-256 signature (r and s) have exactly these sizes; any other
    // length cannot be checked and is refused rather than copied short or long.
    if (ref.DigestValue.bytesLen != kDigestSize || sig.SignatureValue.CONTENT.bytesLen != kSignatureSize) {
        return ERR_V2G_EVSE_REFUSED;
    }
    // Both copies come after every check, so on a refusal neither output has been touched.
    std::memcpy(digest, ref.DigestValue.bytes, kDigestSize);
    std::memcpy(signature, sig.SignatureValue.CONTENT.bytes, kSignatureSize);
    return 0;
}

// Handles one packet from decoding to the sent answer. The order matters: CheckRequest must accept
// the request before a response is prepared, and Analyze must finish before the document is
// encoded. The result goes back to the caller, while the follow-up state is left in m_emNextState.
int SeccState::Respond(V2GTP_HEAD_T* request) {
    // Taken before decoding, so the time compared at the end covers decoding, checking, Analyze
    // and sending together.
    const int64_t start = m_pClock->NowMs();
    std::unique_ptr<iso1EXIDocument> req(new (std::nothrow) iso1EXIDocument);
    if (!req) return ERR_V2G_FAILED;
    init_iso1EXIDocument(req.get());
    int result = DecodeExi(request, req.get());
    // A packet that cannot be decoded gets no answer, because the response type depends on the
    // request.
    if (result != 0) return result;
    result = CheckRequest(req.get());
    // Any error answer that was due has already been sent by CheckRequest.
    if (result < 0) return result;

    std::unique_ptr<iso1EXIDocument> res(PrepareResponse(m_selfState, kResponseCodeType_OK));
    // Without a response document nothing can be answered: the session ends.
    if (!res) return ERR_V2G_FAILED;
    // A negative result does not stop the answer: the document is still sent below, so the vehicle
    // receives the refusal code before the caller acts on the error.
    result = Analyze(req.get(), res.get());
    // This has to follow Analyze, which can change the session status, and precede SendPDU, which
    // encodes the header.
    if (m_pSession->m_emSessionStatus.load() == EM_SESSION_HANDED_OVER) {
        // The vehicle joined a paused session: the answer carries the old session's ID.
        const iso1MessageHeaderType& in = req->V2G_Message.Header;
        iso1MessageHeaderType& out = res->V2G_Message.Header;
        // The length is limited to the size of the array, so the copy stays in bounds whatever
        // length the request states.
        const uint16_t n = in.SessionID.bytesLen <= iso1MessageHeaderType_SessionID_BYTES_SIZE
                               ? in.SessionID.bytesLen
                               : iso1MessageHeaderType_SessionID_BYTES_SIZE;
        std::memcpy(out.SessionID.bytes, in.SessionID.bytes, n);
        out.SessionID.bytesLen = n;
    }
    // Analyze can suppress the answer by clearing this flag.
    if (res->V2G_Message_isUsed) {
        // The field may still hold a failure from an earlier answer; without the reset it would be
        // blamed on this one.
        m_nPduError = 0;
        SendPDU(res.get());
        // An answer that could not be encoded or framed was not given: the session must not go
        // on as if the vehicle had it.
        if (m_nPduError != 0 && result >= 0) result = m_nPduError;
    }
    const int64_t elapsed = ElapsedMs(start);
    // Exceeding the limit is only logged; the answer has already gone out and the result stays as
    // it is.
    if (elapsed > m_nMaxPerformaceTime) {
        DBG_OUT(DBG_WARNIG, "I %d:Processing timeout! MaxPerformaceTime %d actually %d.\n", Gun(),
                m_nMaxPerformaceTime, static_cast<int>(elapsed));
    }
    return result;
}
