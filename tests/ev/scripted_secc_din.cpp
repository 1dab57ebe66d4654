// Scripted station: DIN SPEC 70121 responses (DC, external payment). The answer cycle is
// AnswerV2g's (scripted_secc_msgs.h); here are DIN's differences: its request names, a binary
// EVSEID, ExternalPayment only, the energy transfer type (an AC type refused when configured),
// PMax without a unit, no session joined after a pause and no answers to the requests a DIN
// station never expects (their responses stay empty).
#include <cstring>

#include "scripted_secc_msgs.h"

namespace {

// Answers DIN requests by giving the shared templates a traits type and a table of response
// builders. DinStation puts DIN's codec types, constants and functions under the names that the
// ISO traits use too, so one template serves both protocols. A builder gets the station's hooks,
// the connection, the decoded request and the response body; it marks its response as used, fills
// it and returns the response code. What must last from one request to the next is kept in the
// connection or the hooks, not in the builders. AnswerDin is the way in from the station's Answer.
struct DinStation {
    using Document = dinEXIDocument;
    using Body = dinBodyType;
    using Code = dinresponseCodeType;

    static constexpr Code kOk = dinresponseCodeType_OK;
    static constexpr Code kFailed = dinresponseCodeType_FAILED;
    static constexpr Code kUnknownSession = dinresponseCodeType_FAILED_UnknownSession;
    static constexpr Code kSequenceError = dinresponseCodeType_FAILED_SequenceError;
    static constexpr dinEVSEProcessingType kOngoing = dinEVSEProcessingType_Ongoing;
    static constexpr dinEVSEProcessingType kFinished = dinEVSEProcessingType_Finished;
    static constexpr dinEVSENotificationType kStopCharging = dinEVSENotificationType_StopCharging;
    static constexpr dinunitSymbolType kVolt = dinunitSymbolType_V;
    static constexpr dinunitSymbolType kAmpere = dinunitSymbolType_A;

    static void Clear(Document& d) { init_dinEXIDocument(&d); }
    static void ClearBody(Body& b) { init_dinBodyType(&b); }
    static int Decode(exi_bitstream_t* s, Document* d) { return decode_dinExiDocument(s, d); }
    static int Encode(exi_bitstream_t* s, const Document* d) { return encode_dinExiDocument(s, d); }

    // DIN's unit is optional; the station always names it.
    static void Phys(dinPhysicalValueType& p, int16_t value, int8_t multiplier, dinunitSymbolType unit) {
        // The quantity is Value times ten to the power of Multiplier, so 40 with multiplier 1
        // means 400.
        p.Value = value;
        p.Multiplier = multiplier;
        p.Unit = unit;
        p.Unit_isUsed = 1;
    }
    // DIN's DC_EVSEStatus has no isolation status of its own.
    static void DcStatus(dinDC_EVSEStatusType& s) {
        s.EVSEStatusCode = dinDC_EVSEStatusCodeType_EVSE_Ready;
        s.EVSENotification = dinEVSENotificationType_None;
        s.NotificationMaxDelay = 0;
    }

    // The macro turns the field name into the returned text, so the names here are spelled like
    // the keys of Responses and of the sequence table. A body with no known request gives an empty
    // name.
    static const char* RequestName(const Body& b) {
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

    // Writes the code into whichever response is marked as used. It covers the same eleven
    // responses that Responses can build; a new builder needs its response listed here as well, or
    // this call leaves its code untouched.
    static void SetCode(Body& b, Code code) {
#define DIN_CODE(N) \
    if (b.N##_isUsed) b.N.ResponseCode = code;
        DIN_CODE(SessionSetupRes) DIN_CODE(ServiceDiscoveryRes) DIN_CODE(ServicePaymentSelectionRes)
        DIN_CODE(ContractAuthenticationRes) DIN_CODE(ChargeParameterDiscoveryRes) DIN_CODE(PowerDeliveryRes)
        DIN_CODE(SessionStopRes) DIN_CODE(CableCheckRes) DIN_CODE(PreChargeRes) DIN_CODE(CurrentDemandRes)
        DIN_CODE(WeldingDetectionRes)
#undef DIN_CODE
    }

    // Defined below the builders, because the table refers to them.
    static const std::vector<ResponseBuilder<DinStation>>& Responses();
};

using Doc = dinEXIDocument;
using Body = dinBodyType;
using Code = dinresponseCodeType;
using Conn = ScriptedSecc::Conn;

// Every SessionSetupReq opens a new session.
Code SessionSetup(MsgHooks& h, Conn& c, const Doc&, Body& b) {
    b.SessionSetupRes_isUsed = 1;
    static const uint8_t kEvseId[] = {0x49, 0xA8, 0x99, 0xA3, 0x60};
    memcpy(b.SessionSetupRes.EVSEID.bytes, kEvseId, sizeof kEvseId);
    b.SessionSetupRes.EVSEID.bytesLen = sizeof kEvseId;
    // The counter fills the last four bytes in big-endian order: its initial value 0x11223300
    // gives the SessionID D1 2E 00 02 11 22 33 00. ISO sessions draw on the same counter but start
    // with other bytes, so the two kinds of ID stay distinct.
    const uint32_t n = h.nextSession++;
    c.sessionId = {0xD1, 0x2E, 0, 2, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    return dinresponseCodeType_OK_NewSessionEstablished;
}

Code ServiceDiscovery(MsgHooks&, Conn&, const Doc&, Body& b) {
    b.ServiceDiscoveryRes_isUsed = 1;
    auto& r = b.ServiceDiscoveryRes;
    r.PaymentOptions.PaymentOption.arrayLen = 1;
    r.PaymentOptions.PaymentOption.array[0] = dinpaymentOptionType_ExternalPayment;
    r.ChargeService.ServiceTag.ServiceID = 1;
    r.ChargeService.ServiceTag.ServiceCategory = dinserviceCategoryType_EVCharging;
    r.ChargeService.EnergyTransferType = dinEVSESupportedEnergyTransferType_DC_extended;
    return dinresponseCodeType_OK;
}

Code ServicePaymentSelection(MsgHooks&, Conn&, const Doc& rq, Body& b) {
    // Marked as used before the check, so that a refusal also has a response to carry its code.
    b.ServicePaymentSelectionRes_isUsed = 1;
    if (rq.V2G_Message.Body.ServicePaymentSelectionReq.SelectedPaymentOption != dinpaymentOptionType_ExternalPayment) {
        return dinresponseCodeType_FAILED_PaymentSelectionInvalid;
    }
    return dinresponseCodeType_OK;
}

Code ContractAuthentication(MsgHooks& h, Conn& c, const Doc&, Body& b) {
    b.ContractAuthenticationRes_isUsed = 1;
    // The counter belongs to the connection, so a new connection does not continue an earlier
    // one's count.
    b.ContractAuthenticationRes.EVSEProcessing =
        Processing<DinStation>(c.authorizations, h.config.authorizationOngoing);
    return dinresponseCodeType_OK;
}

Code ChargeParameterDiscovery(MsgHooks& h, Conn& c, const Doc& rq, Body& b) {
    const ScriptedSeccConfig& cfg = h.config;
    b.ChargeParameterDiscoveryRes_isUsed = 1;
    auto& r = b.ChargeParameterDiscoveryRes;
    r.EVSEProcessing = Processing<DinStation>(c.chargeParameters, cfg.chargeParameterOngoing);
    r.SAScheduleList_isUsed = 1;
    auto& t = r.SAScheduleList.SAScheduleTuple;
    t.arrayLen = 1;
    t.array[0].SAScheduleTupleID = 3;
    t.array[0].PMaxSchedule.PMaxScheduleID = 3;
    auto& e = t.array[0].PMaxSchedule.PMaxScheduleEntry;
    for (const auto& s : cfg.schedule) {
        // Appending relies on arrayLen being 0 in the cleared body.
        auto& x = e.array[e.arrayLen++];
        x.RelativeTimeInterval_isUsed = 1;
        x.RelativeTimeInterval.start = s.first;
        // PMax is a plain 16-bit number of watts here, so larger values are capped: 11000.0 stays
        // 11000, while 40000.0 becomes 32767.
        x.PMax = static_cast<int16_t>(s.second > 32767 ? 32767 : s.second);
    }
    r.DC_EVSEChargeParameter_isUsed = 1;
    FillDcLimits<DinStation>(r.DC_EVSEChargeParameter);
    const auto type = rq.V2G_Message.Body.ChargeParameterDiscoveryReq.EVRequestedEnergyTransferType;
    // Tested after the response has been filled, so a refusal carries the same schedule and DC
    // limits as an acceptance. With refuseAc off, an AC request is answered with DC parameters and
    // OK.
    if (cfg.refuseAc && (type == dinEVRequestedEnergyTransferType_AC_single_phase_core ||
                         type == dinEVRequestedEnergyTransferType_AC_three_phase_core)) {
        return dinresponseCodeType_FAILED_WrongEnergyTransferType;
    }
    return dinresponseCodeType_OK;
}

// The answer is the same whether the EV starts or stops charging; the request is not looked at.
Code PowerDelivery(MsgHooks&, Conn&, const Doc&, Body& b) {
    b.PowerDeliveryRes_isUsed = 1;
    b.PowerDeliveryRes.DC_EVSEStatus_isUsed = 1;
    DinStation::DcStatus(b.PowerDeliveryRes.DC_EVSEStatus);
    return dinresponseCodeType_OK;
}

// The values come from the template shared with ISO; unlike there, no receipt is requested
// afterwards.
Code CurrentDemand(MsgHooks& h, Conn& c, const Doc& rq, Body& b) {
    FillCurrentDemandValues<DinStation>(h, c, rq, b);
    return dinresponseCodeType_OK;
}

Code SessionStop(MsgHooks&, Conn& c, const Doc&, Body& b) {
    b.SessionStopRes_isUsed = 1;
    // Ends the loop in ServeOne once this reply has been written.
    c.closeAfter = true;
    return dinresponseCodeType_OK;
}

// The keys must match the text that RequestName returns. Cable check, pre-charge and welding
// detection need nothing specific to DIN, so the shared templates stand in the table directly.
const std::vector<ResponseBuilder<DinStation>>& DinStation::Responses() {
    static const std::vector<ResponseBuilder<DinStation>> kResponses = {
        {"SessionSetupReq", SessionSetup},
        {"ServiceDiscoveryReq", ServiceDiscovery},
        {"ServicePaymentSelectionReq", ServicePaymentSelection},
        {"ContractAuthenticationReq", ContractAuthentication},
        {"ChargeParameterDiscoveryReq", ChargeParameterDiscovery},
        {"CableCheckReq", FillCableCheck<DinStation>},
        {"PreChargeReq", FillPreCharge<DinStation>},
        {"PowerDeliveryReq", PowerDelivery},
        {"CurrentDemandReq", CurrentDemand},
        {"WeldingDetectionReq", FillWeldingDetection<DinStation>},
        {"SessionStopReq", SessionStop},
    };
    return kResponses;
}

}  // namespace

bool AnswerDin(MsgHooks& h, ScriptedSecc::Conn& c, std::vector<uint8_t>* out) {
    return AnswerV2g<DinStation>(h, c, out);
}
