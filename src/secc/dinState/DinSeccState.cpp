// The DIN SPEC 70121 request cycle: decoding, the request check with the DIN table of allowed
// state changes, response preparation, encoding and sending, EVSE status and EV status.
#include "dinState/DinSeccState.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "EVSE/EVSE.h"
#include "debug_log.h"

constexpr unsigned char DinSeccState::kDefaultEvseId[5];

namespace {

// Switches of the DIN transition table: in state `from`, request `request` goes to state `to`;
// tested in table order before the state's own request.
struct DinSwitch {
    EM_SECC_STATE_T from;
    EM_SECC_STATE_T request;
    EM_SECC_STATE_T to;
};
constexpr DinSwitch kDinSwitches[] = {
    {EM_SECC_STATE_SERVICE_DETAIL, EM_SECC_STATE_PAYMENT_SERVICE_SELECTION,
     EM_SECC_STATE_PAYMENT_SERVICE_SELECTION},
    {EM_SECC_STATE_PRE_CHARGE, EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_POWER_DELIVERY},
    {EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_PRE_CHARGE, EM_SECC_STATE_PRE_CHARGE},
    {EM_SECC_STATE_CHARGING_STATUS, EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_METERING_RECEIPT},
    {EM_SECC_STATE_CHARGING_STATUS, EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_POWER_DELIVERY},
    {EM_SECC_STATE_CURRENT_DEMAND, EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_POWER_DELIVERY},
    {EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_CHARGING_STATUS, EM_SECC_STATE_CHARGING_STATUS},
    {EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_POWER_DELIVERY},
    {EM_SECC_STATE_WELDING_DETECTION, EM_SECC_STATE_SESSION_STOP, EM_SECC_STATE_SESSION_STOP},
};

}  // namespace

PhysicalValueType DinValue(const dinPhysicalValueType& v) {
    PhysicalValue_T raw;
    raw.Multiplier = v.Multiplier;
    raw.Unit = static_cast<uint8_t>(v.Unit);
    raw.Value = static_cast<uint16_t>(v.Value);
    return PhysicalValueType(&raw, kProtocol70121);
}

bool DinRead(const dinPhysicalValueType& v, UnitSymbolType unit, double* out) {
    if (v.Value < 0) return false;
    PhysicalValue_T raw;
    raw.Multiplier = v.Multiplier;
    raw.Unit = static_cast<uint8_t>(v.Unit_isUsed ? v.Unit : PhysicalValueType::UnitIso1ToDin(unit));
    raw.Value = static_cast<uint16_t>(v.Value);
    const PhysicalValueType pv(&raw, kProtocol70121);
    if (!pv.IsValid() || pv.m_unit != unit) return false;
    *out = pv.GetFloatValue();
    return true;
}

bool DinReadSeconds(const dinPhysicalValueType& v, int* out) {
    if (v.Value < 0) return false;
    PhysicalValue_T raw;
    raw.Multiplier = v.Multiplier;
    raw.Unit = static_cast<uint8_t>(v.Unit_isUsed ? v.Unit : dinunitSymbolType_s);
    raw.Value = static_cast<uint16_t>(v.Value);
    const PhysicalValueType pv(&raw, kProtocol70121);
    const UnitSymbolType u = pv.m_unit;
    if (!pv.IsValid() || (u != kPhysicalType_h && u != kPhysicalType_m && u != kPhysicalType_s)) return false;
    *out = pv.GetSecond();
    return true;
}

void DinSetValue(dinPhysicalValueType* target, double value, UnitSymbolType unit) {
    PhysicalValueType(value, unit).CopyTo70121(target);
}

ResponseCodeType DinSeccState::ConvertResponseCode(ResponseCodeType code) {
    // DIN's enumeration ends at 22 and numbers two codes differently from ISO 15118-2.
    if ((code >= kResponseCodeType_OK && code <= kResponseCodeType_FAILED_ChargingProfileInvalid) ||
        code == kResponseCodeType_FAILED_WrongEnergyTransferMode) {
        return code;
    }
    if (code == kResponseCodeType_FAILED_MeteringSignatureNotValid) {
        return static_cast<ResponseCodeType>(dinresponseCodeType_FAILED_MeteringSignatureNotValid);
    }
    if (static_cast<int>(code) == 26) {
        return static_cast<ResponseCodeType>(dinresponseCodeType_FAILED_EVSEPresentVoltageToLow);
    }
    return kResponseCodeType_FAILED;
}

void DinSeccState::Hold(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void DinSeccState::UpdateEVStatus(const dinDC_EVStatusType& status) {
    // DIN's DC_EVErrorCodeType has the ISO numbering. The DIN states have always logged an
    // error code as its number (the ISO states by name); kept as it is.
    const DC_EVStatusType ev{static_cast<int8_t>(status.EVReady != 0 ? 1 : 0),
                             static_cast<DC_EVErrorCodeType>(status.EVErrorCode), status.EVRESSSOC};
    m_pSession->UpdateEvStatus(ev);
}

int DinSeccState::FillEVSE_Status(dinDC_EVSEStatusType* dc) {
    if (dc == nullptr) return 0;
    const DC_EVSEStatusType status = m_pSession->EvseDcStatus();
    dc->NotificationMaxDelay = status.NotificationMaxDelay;
    dc->EVSENotification = static_cast<dinEVSENotificationType>(status.EVSENotification);
    dc->EVSEIsolationStatus = static_cast<dinisolationLevelType>(status.EVSEIsolationStatus);
    dc->EVSEIsolationStatus_isUsed = 0;
    dc->EVSEStatusCode = static_cast<dinDC_EVSEStatusCodeType>(status.EVSEStatusCode);
    return 0;
}

void DinSeccState::FillErrorMsg(dinEXIDocument* /*response*/) {}

int DinSeccState::convert_EVSEID(unsigned char* buffer, int length) {
    if (buffer == nullptr || length <= 0 || m_pEVSE == nullptr) return 0;
    const int n = static_cast<int>(strnlen(m_pEVSE->m_evseID, sizeof(m_pEVSE->m_evseID)));
    const int copied = n < length ? n : length;
    std::memcpy(buffer, m_pEVSE->m_evseID, static_cast<size_t>(copied));
    return copied;
}

int DinSeccState::DecodeExi(const V2GTP_HEAD_T* request, dinEXIDocument* document) {
    if (m_pSession->m_emPotocol != kProtocol70121) {
        DBG_OUT(DBG_CRIT, "Wrong protocol\n");
        return ERR_V2G_WRONG_PROTOCOL;
    }
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, const_cast<uint8_t*>(request->payload),
                       static_cast<size_t>(request->payload_length), 0);
    const int result = decode_dinExiDocument(&stream, document);
    if (result != 0 || !document->V2G_Message_isUsed) {
        DBG_OUT(DBG_ERR, "DecodeExi Error! errno = %d\n", result);
        return ERR_V2G_DECODE;
    }
    return 0;
}

int DinSeccState::EncodeExi(const dinEXIDocument* document, unsigned char* buffer, int size,
                            int* length) {
    if (m_pSession->m_emPotocol != kProtocol70121) {
        DBG_OUT(DBG_CRIT, "Wrong protocol\n");
        return ERR_V2G_WRONG_PROTOCOL;
    }
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, buffer, static_cast<size_t>(size), 0);
    const int result = encode_dinExiDocument(&stream, document);
    if (result != 0) {
        DBG_OUT(DBG_ERR, "encode_dinExiDocument Error! errno = %d\n", result);
        return ERR_V2G_FAILED;
    }
    *length = static_cast<int>(stream.pos);
    return 0;
}

int DinSeccState::SendPDU(const dinEXIDocument* response) {
    unsigned char exi[kPduBufferSize];
    int length = 0;
    const int encoded = EncodeExi(response, exi, sizeof(exi), &length);
    if (encoded != 0) {
        DBG_OUT(DBG_ERR, "I %d:EncodeExi Error! errno %d\n", Gun(), encoded);
        m_nPduError = encoded;
        return encoded;
    }
    const int sent = FrameAndSend(exi, length);
    if (sent == ERR_V2G_V2GTP_LENGTH) m_nPduError = sent;  // not framed, nothing sent
    return sent;
}

EM_SECC_STATE_T DinSeccState::ExtractStateCode(const dinEXIDocument* request) {
    const dinBodyType& b = request->V2G_Message.Body;
    if (b.SessionSetupReq_isUsed) return EM_SECC_STATE_SESSION_SETUP;
    if (b.ServiceDiscoveryReq_isUsed) return EM_SECC_STATE_SERVICE_DISCOVERY;
    if (b.ServiceDetailReq_isUsed) return EM_SECC_STATE_SERVICE_DETAIL;
    if (b.ServicePaymentSelectionReq_isUsed) return EM_SECC_STATE_PAYMENT_SERVICE_SELECTION;
    if (b.PaymentDetailsReq_isUsed) return EM_SECC_STATE_PAYMENT_DETAILS;
    if (b.ContractAuthenticationReq_isUsed) return EM_SECC_STATE_AUTHORIZATION;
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

int DinSeccState::CheckRequest(const dinEXIDocument* request) {
    const EM_SECC_STATE_T r = ExtractStateCode(request);
    const EM_SECC_STATE_T s = m_selfState;
    const dinMessageHeaderType& header = request->V2G_Message.Header;

    if (m_pSession->m_handResult == kAppHandResponse_Failed_NoNegotiation) return ERR_V2G_HANDSHAKE_FAILED;
    if (header.Notification_isUsed) {
        std::string message = "NULL";
        if (header.Notification.FaultMsg_isUsed) {
            message.assign(reinterpret_cast<const char*>(header.Notification.FaultMsg.characters),
                           header.Notification.FaultMsg.charactersLen);
        }
        DBG_OUT(DBG_CRIT, "Message header : %d, %s\n", static_cast<int>(header.Notification.FaultCode),
                message.c_str());
        return ERR_V2G_SEQUENCE_TIMEOUT;
    }
    if (s == EM_SECC_STATE_SESSION_SETUP) {
        if (r == EM_SECC_STATE_SESSION_SETUP) return 0;
    } else {
        if (header.SessionID.bytesLen != SeccSession::kSessionIdSize ||
            std::memcmp(header.SessionID.bytes, m_pSession->m_sessionID,
                        SeccSession::kSessionIdSize) != 0) {
            std::unique_ptr<dinEXIDocument> answer(
                PrepareResponse(r, kResponseCodeType_FAILED_UnknownSession));
            if (answer) SendPDU(answer.get());
            return ERR_V2G_UNKNOWN_SESSION;
        }
        if (s < EM_SECC_STATE_SERVICE_DISCOVERY || s > EM_SECC_STATE_SESSION_STOP) {
            DBG_OUT(DBG_ERR, "UNKNOWN EVSE STATE %d\n", static_cast<int>(s));
            return ERR_V2G_UNKNOWN_STATE;
        }
        for (const DinSwitch& sw : kDinSwitches) {
            if (sw.from == s && sw.request == r) {
                m_emNextState = sw.to;
                return ERR_V2G_STATE_CHANGE;
            }
        }
        if (r == s) return 0;
    }
    // Sequence error. A vehicle that wants to stop out of order gets its SessionStopRes OK; the
    // session still ends as out of sequence, after the vehicle has had time to read the answer.
    if (r == EM_SECC_STATE_SESSION_STOP && s >= EM_SECC_STATE_SESSION_SETUP &&
        s <= EM_SECC_STATE_METERING_RECEIPT) {
        std::unique_ptr<dinEXIDocument> answer(PrepareResponse(r, kResponseCodeType_OK));
        if (answer) SendPDU(answer.get());
        Hold(kDisorderStopDelayMs);
        DBG_OUT(DBG_ERR, "I %d:Disorder1 curstate = %d , request = %d\n", Gun(), static_cast<int>(s),
                static_cast<int>(r));
        return ERR_V2G_SEQUENCE_ERROR;
    }
    if (r != EM_SECC_STATE_UNKNOWN) {
        std::unique_ptr<dinEXIDocument> answer(
            PrepareResponse(r, kResponseCodeType_FAILED_SequenceError));
        if (answer) SendPDU(answer.get());
    }
    DBG_OUT(DBG_ERR, "I %d:Disorder curstate = %d , request = %d\n", Gun(), static_cast<int>(s),
            static_cast<int>(r));
    return ERR_V2G_SEQUENCE_ERROR;
}

int DinSeccState::Respond(V2GTP_HEAD_T* request) {
    const int64_t start = m_pClock->NowMs();
    std::unique_ptr<dinEXIDocument> req(new (std::nothrow) dinEXIDocument);
    if (!req) return ERR_V2G_FAILED;
    init_dinEXIDocument(req.get());
    int result = DecodeExi(request, req.get());
    if (result != 0) return result;
    result = CheckRequest(req.get());
    if (result < 0) return result;

    std::unique_ptr<dinEXIDocument> res(PrepareResponse(m_selfState, kResponseCodeType_OK));
    // Without a response document nothing can be answered: the session ends.
    if (!res) return ERR_V2G_FAILED;
    result = Analyze(req.get(), res.get());
    if (res->V2G_Message_isUsed) {
        m_nPduError = 0;
        SendPDU(res.get());
        // An answer that could not be encoded or framed was not given.
        if (m_nPduError != 0 && result >= 0) result = m_nPduError;
    }
    const int64_t elapsed = ElapsedMs(start);
    if (elapsed > m_nMaxPerformaceTime) {
        DBG_OUT(DBG_WARNIG, "Processing timeout! allow %d actually %d.\n", m_nMaxPerformaceTime,
                static_cast<int>(elapsed));
    }
    return result;
}
