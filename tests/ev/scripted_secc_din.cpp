// Scripted station: DIN SPEC 70121 responses (DC, external payment).
#include <algorithm>
#include <cstring>
#include <memory>

#include "exi_codec.hpp"
#include "scripted_secc_msgs.h"

namespace {

void Phys(dinPhysicalValueType& p, int16_t value, int8_t multiplier, dinunitSymbolType unit) {
    p.Value = value;
    p.Multiplier = multiplier;
    p.Unit = unit;
    p.Unit_isUsed = 1;
}

void DcStatus(dinDC_EVSEStatusType& s) {
    s.EVSEStatusCode = dinDC_EVSEStatusCodeType_EVSE_Ready;
    s.EVSENotification = dinEVSENotificationType_None;
    s.NotificationMaxDelay = 0;
}

const char* RequestName(const dinBodyType& b) {
#define DIN_REQ(N) \
    if (b.N##_isUsed) return #N;
    DIN_REQ(SessionSetupReq) DIN_REQ(ServiceDiscoveryReq) DIN_REQ(ServiceDetailReq)
    DIN_REQ(ServicePaymentSelectionReq) DIN_REQ(PaymentDetailsReq) DIN_REQ(ContractAuthenticationReq)
    DIN_REQ(ChargeParameterDiscoveryReq) DIN_REQ(PowerDeliveryReq) DIN_REQ(ChargingStatusReq)
    DIN_REQ(MeteringReceiptReq) DIN_REQ(SessionStopReq) DIN_REQ(CertificateUpdateReq)
    DIN_REQ(CertificateInstallationReq) DIN_REQ(CableCheckReq) DIN_REQ(PreChargeReq)
    DIN_REQ(CurrentDemandReq) DIN_REQ(WeldingDetectionReq)
#undef DIN_REQ
    return "";
}

dinresponseCodeType Fill(MsgHooks& h, ScriptedSecc::Conn& c, const std::string& name, const dinBodyType& q,
                         dinBodyType& b) {
    const ScriptedSeccConfig& cfg = h.config;
    dinresponseCodeType code = dinresponseCodeType_OK;
    if (name == "SessionSetupReq") {
        b.SessionSetupRes_isUsed = 1;
        static const uint8_t kEvseId[] = {0x49, 0xA8, 0x99, 0xA3, 0x60};
        memcpy(b.SessionSetupRes.EVSEID.bytes, kEvseId, sizeof kEvseId);
        b.SessionSetupRes.EVSEID.bytesLen = sizeof kEvseId;
        const uint32_t n = h.nextSession++;
        c.sessionId = {0xD1, 0x2E, 0, 2, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        code = dinresponseCodeType_OK_NewSessionEstablished;
    } else if (name == "ServiceDiscoveryReq") {
        b.ServiceDiscoveryRes_isUsed = 1;
        auto& r = b.ServiceDiscoveryRes;
        r.PaymentOptions.PaymentOption.arrayLen = 1;
        r.PaymentOptions.PaymentOption.array[0] = dinpaymentOptionType_ExternalPayment;
        r.ChargeService.ServiceTag.ServiceID = 1;
        r.ChargeService.ServiceTag.ServiceCategory = dinserviceCategoryType_EVCharging;
        r.ChargeService.EnergyTransferType = dinEVSESupportedEnergyTransferType_DC_extended;
    } else if (name == "ServicePaymentSelectionReq") {
        b.ServicePaymentSelectionRes_isUsed = 1;
        if (q.ServicePaymentSelectionReq.SelectedPaymentOption != dinpaymentOptionType_ExternalPayment) {
            code = dinresponseCodeType_FAILED_PaymentSelectionInvalid;
        }
    } else if (name == "ContractAuthenticationReq") {
        b.ContractAuthenticationRes_isUsed = 1;
        b.ContractAuthenticationRes.EVSEProcessing = c.authorizations++ < cfg.authorizationOngoing
                                                         ? dinEVSEProcessingType_Ongoing
                                                         : dinEVSEProcessingType_Finished;
    } else if (name == "ChargeParameterDiscoveryReq") {
        b.ChargeParameterDiscoveryRes_isUsed = 1;
        auto& r = b.ChargeParameterDiscoveryRes;
        r.EVSEProcessing = c.chargeParameters++ >= cfg.chargeParameterOngoing ? dinEVSEProcessingType_Finished
                                                                              : dinEVSEProcessingType_Ongoing;
        r.SAScheduleList_isUsed = 1;
        auto& t = r.SAScheduleList.SAScheduleTuple;
        t.arrayLen = 1;
        t.array[0].SAScheduleTupleID = 3;
        t.array[0].PMaxSchedule.PMaxScheduleID = 3;
        auto& e = t.array[0].PMaxSchedule.PMaxScheduleEntry;
        for (const auto& s : cfg.schedule) {
            auto& x = e.array[e.arrayLen++];
            x.RelativeTimeInterval_isUsed = 1;
            x.RelativeTimeInterval.start = s.first;
            x.PMax = static_cast<int16_t>(s.second > 32767 ? 32767 : s.second);
        }
        r.DC_EVSEChargeParameter_isUsed = 1;
        auto& p = r.DC_EVSEChargeParameter;
        DcStatus(p.DC_EVSEStatus);
        Phys(p.EVSEMaximumCurrentLimit, 200, 0, dinunitSymbolType_A);
        Phys(p.EVSEMaximumVoltageLimit, 500, 0, dinunitSymbolType_V);
        Phys(p.EVSEMinimumCurrentLimit, 0, 0, dinunitSymbolType_A);
        Phys(p.EVSEMinimumVoltageLimit, 150, 0, dinunitSymbolType_V);
        Phys(p.EVSEPeakCurrentRipple, 1, 0, dinunitSymbolType_A);
        const auto type = q.ChargeParameterDiscoveryReq.EVRequestedEnergyTransferType;
        if (cfg.refuseAc && (type == dinEVRequestedEnergyTransferType_AC_single_phase_core ||
                             type == dinEVRequestedEnergyTransferType_AC_three_phase_core)) {
            code = dinresponseCodeType_FAILED_WrongEnergyTransferType;
        }
    } else if (name == "CableCheckReq") {
        b.CableCheckRes_isUsed = 1;
        DcStatus(b.CableCheckRes.DC_EVSEStatus);
        b.CableCheckRes.EVSEProcessing = c.cableChecks++ < cfg.cableCheckOngoing ? dinEVSEProcessingType_Ongoing
                                                                                 : dinEVSEProcessingType_Finished;
    } else if (name == "PreChargeReq") {
        b.PreChargeRes_isUsed = 1;
        DcStatus(b.PreChargeRes.DC_EVSEStatus);
        const auto& t = q.PreChargeReq.EVTargetVoltage;
        const int step = ++c.preCharges;
        const int value = step >= cfg.preChargeSteps ? t.Value : t.Value * step / (cfg.preChargeSteps + 1);
        Phys(b.PreChargeRes.EVSEPresentVoltage, static_cast<int16_t>(value), t.Multiplier, dinunitSymbolType_V);
    } else if (name == "PowerDeliveryReq") {
        b.PowerDeliveryRes_isUsed = 1;
        b.PowerDeliveryRes.DC_EVSEStatus_isUsed = 1;
        DcStatus(b.PowerDeliveryRes.DC_EVSEStatus);
    } else if (name == "CurrentDemandReq") {
        b.CurrentDemandRes_isUsed = 1;
        auto& r = b.CurrentDemandRes;
        DcStatus(r.DC_EVSEStatus);
        ++c.loops;
        if (cfg.stopChargingAfter > 0 && c.loops >= cfg.stopChargingAfter) {
            r.DC_EVSEStatus.EVSENotification = dinEVSENotificationType_StopCharging;
        }
        r.EVSEPresentVoltage = q.CurrentDemandReq.EVTargetVoltage;
        r.EVSEPresentCurrent = q.CurrentDemandReq.EVTargetCurrent;
    } else if (name == "WeldingDetectionReq") {
        b.WeldingDetectionRes_isUsed = 1;
        DcStatus(b.WeldingDetectionRes.DC_EVSEStatus);
        Phys(b.WeldingDetectionRes.EVSEPresentVoltage, 0, 0, dinunitSymbolType_V);
    } else if (name == "SessionStopReq") {
        b.SessionStopRes_isUsed = 1;
        c.closeAfter = true;
    }
    return code;
}

void SetCode(dinBodyType& b, dinresponseCodeType code) {
#define DIN_CODE(N) \
    if (b.N##_isUsed) b.N.ResponseCode = code;
    DIN_CODE(SessionSetupRes) DIN_CODE(ServiceDiscoveryRes) DIN_CODE(ServicePaymentSelectionRes)
    DIN_CODE(ContractAuthenticationRes) DIN_CODE(ChargeParameterDiscoveryRes) DIN_CODE(PowerDeliveryRes)
    DIN_CODE(SessionStopRes) DIN_CODE(CableCheckRes) DIN_CODE(PreChargeRes) DIN_CODE(CurrentDemandRes)
    DIN_CODE(WeldingDetectionRes)
#undef DIN_CODE
}

}  // namespace

bool AnswerDin(MsgHooks& h, ScriptedSecc::Conn& c, std::vector<uint8_t>* out) {
    auto rq = std::make_unique<dinEXIDocument>();
    auto rs = std::make_unique<dinEXIDocument>();
    init_dinEXIDocument(rq.get());
    exi_bitstream_t s;
    exi_bitstream_init(&s, c.request.data(), c.request.size(), 0);
    if (decode_dinExiDocument(&s, rq.get()) != 0) return false;
    c.lastName = RequestName(rq->V2G_Message.Body);
    const auto& sid = rq->V2G_Message.Header.SessionID;
    c.requestSessionId.assign(sid.bytes, sid.bytes + sid.bytesLen);
    init_dinEXIDocument(rs.get());
    rs->V2G_Message_isUsed = 1;
    init_dinBodyType(&rs->V2G_Message.Body);
    dinresponseCodeType code;
    const bool known = c.lastName != "SessionSetupReq" && !c.sessionId.empty();
    if (known && c.requestSessionId != c.sessionId) {
        Fill(h, c, c.lastName, rq->V2G_Message.Body, rs->V2G_Message.Body);
        code = dinresponseCodeType_FAILED_UnknownSession;
        c.closeAfter = true;
    } else if (!SequenceAllowed(c.accepted, c.lastName)) {
        Fill(h, c, c.lastName, rq->V2G_Message.Body, rs->V2G_Message.Body);
        code = dinresponseCodeType_FAILED_SequenceError;
        c.closeAfter = true;
    } else {
        code = Fill(h, c, c.lastName, rq->V2G_Message.Body, rs->V2G_Message.Body);
        c.accepted = c.lastName;
        if (code >= dinresponseCodeType_FAILED) c.closeAfter = true;
    }
    SetCode(rs->V2G_Message.Body, code);
    const std::vector<uint8_t>& id = c.sessionId.empty() ? c.requestSessionId : c.sessionId;
    std::copy_n(id.begin(), std::min<size_t>(id.size(), 8), rs->V2G_Message.Header.SessionID.bytes);
    rs->V2G_Message.Header.SessionID.bytesLen = static_cast<uint16_t>(std::min<size_t>(id.size(), 8));
    out->assign(8192, 0);
    exi_bitstream_init(&s, out->data(), out->size(), 0);
    if (encode_dinExiDocument(&s, rs.get()) != 0) return false;
    out->resize(s.pos);
    return true;
}
