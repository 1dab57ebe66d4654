// The DIN SPEC 70121 tables of the request cycle, DIN's own rules, and the DIN state base's cycle
// operations on din documents.
#include "dinState/DinProtocol.h"

namespace {

using Body = dinBodyType;

// CurrentDemand has no switch to ChargeParameterDiscovery: DIN knows no renegotiation.
constexpr StateSwitch kDinSwitches[] = {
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

// The order of ISO, with DIN's names for 5 and 9.
constexpr RequestKind<Body> kDinRequestKinds[] = {
    {&Body::SessionSetupReq_isUsed, EM_SECC_STATE_SESSION_SETUP},
    {&Body::ServiceDiscoveryReq_isUsed, EM_SECC_STATE_SERVICE_DISCOVERY},
    {&Body::ServiceDetailReq_isUsed, EM_SECC_STATE_SERVICE_DETAIL},
    {&Body::ServicePaymentSelectionReq_isUsed, EM_SECC_STATE_PAYMENT_SERVICE_SELECTION},
    {&Body::PaymentDetailsReq_isUsed, EM_SECC_STATE_PAYMENT_DETAILS},
    {&Body::ContractAuthenticationReq_isUsed, EM_SECC_STATE_AUTHORIZATION},
    {&Body::ChargeParameterDiscoveryReq_isUsed, EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY},
    {&Body::PowerDeliveryReq_isUsed, EM_SECC_STATE_POWER_DELIVERY},
    {&Body::MeteringReceiptReq_isUsed, EM_SECC_STATE_METERING_RECEIPT},
    {&Body::SessionStopReq_isUsed, EM_SECC_STATE_SESSION_STOP},
    {&Body::CertificateUpdateReq_isUsed, EM_SECC_STATE_CERTIFICATE_UPDATE},
    {&Body::CertificateInstallationReq_isUsed, EM_SECC_STATE_CERTIFICATE_INSTALLATION},
    {&Body::ChargingStatusReq_isUsed, EM_SECC_STATE_CHARGING_STATUS},
    {&Body::CableCheckReq_isUsed, EM_SECC_STATE_CABLE_CHECK},
    {&Body::PreChargeReq_isUsed, EM_SECC_STATE_PRE_CHARGE},
    {&Body::CurrentDemandReq_isUsed, EM_SECC_STATE_CURRENT_DEMAND},
    {&Body::WeldingDetectionReq_isUsed, EM_SECC_STATE_WELDING_DETECTION},
};

// ---- completions: the mandatory parts that a refusal needs to encode ---------------------------

void CompleteServiceDiscovery(DinSeccState&, Body& b) {
    // A refusal still has to carry a payment list with an entry in it, and DIN sessions identify
    // externally only, so slot 0 gets ExternalPayment. The state and its session are not needed
    // for this, which is why the first parameter has no name.
    b.ServiceDiscoveryRes.PaymentOptions.PaymentOption.array[0] = dinpaymentOptionType_ExternalPayment;
    // The length has to follow the slot: the codec encodes as many entries as arrayLen says, so
    // with 0 the option written above would not be sent.
    b.ServiceDiscoveryRes.PaymentOptions.PaymentOption.arrayLen = 1;
}

// Only the DC member of the status choice: both would not encode.
void CompletePowerDelivery(DinSeccState&, Body& b) {
    // Both flags are written, not just the DC one, so the result does not depend on what was set
    // before.
    b.PowerDeliveryRes.EVSEStatus_isUsed = 0;
    b.PowerDeliveryRes.DC_EVSEStatus_isUsed = 1;
}

// Builds one table entry from a single message name, so that the body member, its isUsed flag and
// its init function cannot come from different messages. DIN_RES(CableCheck), for example, names
// Body::CableCheckRes, Body::CableCheckRes_isUsed and init_dinCableCheckResType.
#define DIN_RES(N) &MakeResponse<DinProtocol, &Body::N##Res, &Body::N##Res_isUsed, &init_din##N##ResType>

// One row for each state from SessionSetup to SessionStop: the state, the function that makes its
// response, an optional completion and when that completion applies. A null completion means that
// the refusal gets nothing beyond what its maker writes. The states keep the names shared with ISO
// while the messages have DIN's, so PAYMENT_SERVICE_SELECTION pairs with ServicePaymentSelection
// and AUTHORIZATION with ContractAuthentication. A completion added here must leave a document
// that encodes, or the vehicle gets no answer.
constexpr ResponseRow<DinProtocol> kDinResponses[] = {
    {EM_SECC_STATE_SESSION_SETUP, DIN_RES(SessionSetup), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_SERVICE_DISCOVERY, DIN_RES(ServiceDiscovery), &CompleteServiceDiscovery,
     Completion::kOnRefusal},
    {EM_SECC_STATE_SERVICE_DETAIL, DIN_RES(ServiceDetail), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_PAYMENT_SERVICE_SELECTION, DIN_RES(ServicePaymentSelection), nullptr,
     Completion::kOnRefusal},
    {EM_SECC_STATE_CERTIFICATE_INSTALLATION, DIN_RES(CertificateInstallation), nullptr,
     Completion::kOnRefusal},
    {EM_SECC_STATE_CERTIFICATE_UPDATE, DIN_RES(CertificateUpdate), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_PAYMENT_DETAILS, DIN_RES(PaymentDetails), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_AUTHORIZATION, DIN_RES(ContractAuthentication), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, DIN_RES(ChargeParameterDiscovery),
     &DinProtocol::CompleteChargeParameterDiscovery, Completion::kOnRefusal},
    {EM_SECC_STATE_CABLE_CHECK, DIN_RES(CableCheck), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_PRE_CHARGE, DIN_RES(PreCharge), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_POWER_DELIVERY, DIN_RES(PowerDelivery), &CompletePowerDelivery,
     Completion::kOnRefusal},
    {EM_SECC_STATE_CHARGING_STATUS, DIN_RES(ChargingStatus), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_CURRENT_DEMAND, DIN_RES(CurrentDemand), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_METERING_RECEIPT, DIN_RES(MeteringReceipt), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_WELDING_DETECTION, DIN_RES(WeldingDetection), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_SESSION_STOP, DIN_RES(SessionStop), nullptr, Completion::kOnRefusal},
};

#undef DIN_RES

}  // namespace

// The arrays stay private to this source file, and the request cycle reaches them through these
// three members. The arrays have static storage, so they last as long as the program.
const TableOf<StateSwitch> DinProtocol::kSwitches = Table(kDinSwitches);
const TableOf<RequestKind<Body>> DinProtocol::kRequestKinds = Table(kDinRequestKinds);
const TableOf<ResponseRow<DinProtocol>> DinProtocol::kResponses = Table(kDinResponses);

// Decides between DIN's polite stop and the ordinary out-of-order refusal. False means that
// nothing was sent and no time was spent, so the answer is still the caller's to give.
bool DinProtocol::AnswerOutOfOrder(State& s, EM_SECC_STATE_T self, EM_SECC_STATE_T request) {
    // The state test is a numeric range, so it depends on the order of EM_SECC_STATE_T: a state
    // renumbered across either bound would gain or lose the polite stop. Both bounds are included.
    if (request != EM_SECC_STATE_SESSION_STOP || self < EM_SECC_STATE_SESSION_SETUP ||
        self > EM_SECC_STATE_METERING_RECEIPT) {
        return false;
    }
    // The response type comes from the request, not from the state the session is in: a
    // SessionStopReq that arrives during PreCharge gets a SessionStopRes, not a PreChargeRes.
    RequestCycle<DinProtocol>::Answer(s, request, kResponseCodeType_OK);
    // The hold must follow the answer; before it, the vehicle would wait 1.5 s for its response
    // and then have no time left to read it. Hold blocks the calling thread, sleeping in steps of
    // at most 10 ms until 1501 ms have passed on the session's clock.
    s.Hold(DinSeccState::kDisorderStopDelayMs);
    return true;
}

// A member, unlike the two completions above, because it calls a protected method of DinSeccState,
// which names DinProtocol as a friend. It needs the state since the refusal reports the session's
// EVSE status.
void DinProtocol::CompleteChargeParameterDiscovery(State& s, Body& b) {
    s.CompleteChargeParameterError(&b.ChargeParameterDiscoveryRes);
}

using DinCycle = RequestCycle<DinProtocol>;

// The virtual entry into the cycle for a received V2GTP message. This and the following methods
// only bind the shared template to DIN's documents and tables, so a rule that differs from ISO
// belongs in DinProtocol and not here.
int DinSeccState::Respond(V2GTP_HEAD_T* request) {
    return DinCycle::Respond(*this, request);
}

int DinSeccState::CheckRequest(const dinEXIDocument* request) {
    return DinCycle::CheckRequest(*this, request);
}

// Static and without a state argument: the code depends on the document alone, through the isUsed
// flags listed in kDinRequestKinds.
EM_SECC_STATE_T DinSeccState::ExtractStateCode(const dinEXIDocument* request) {
    return DinCycle::ExtractStateCode(request);
}

// The code is passed on in the ISO numbering; mapping it to DIN beforehand would map it twice,
// turning 26 into 20 and then 20 into 21.
dinEXIDocument* DinSeccState::PrepareResponse(EM_SECC_STATE_T state, int code) {
    return DinCycle::PrepareResponse(*this, state, code);
}

int DinSeccState::DecodeExi(const V2GTP_HEAD_T* request, dinEXIDocument* document) {
    return DinCycle::DecodeExi(*this, request, document);
}

// Told apart from the ISO overload by the document type alone; the using declarations in the class
// keep both visible.
int DinSeccState::EncodeExi(const dinEXIDocument* document, unsigned char* buffer, int size,
                            int* length) {
    return DinCycle::EncodeExi(*this, document, buffer, size, length);
}

int DinSeccState::SendPDU(const dinEXIDocument* response) {
    return DinCycle::SendPDU(*this, response);
}
