// The ISO 15118-2 tables of the request cycle and the state base's cycle operations on iso1
// documents.
#include "state/IsoProtocol.h"

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "state/ChargeStateCommon.h"

namespace {

using Body = iso1BodyType;

// Each row holds for one direction only: PreCharge and PowerDelivery need two rows to go both
// ways, while WeldingDetection leads to SessionStop without a way back. The second and third
// columns agree in every row here.
constexpr StateSwitch kIsoSwitches[] = {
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
    // The receipt that CurrentDemandRes asked for (ReceiptRequired); MeteringReceipt returns to 15.
    {EM_SECC_STATE_CURRENT_DEMAND, EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_METERING_RECEIPT},
    // Renegotiation: a new ChargeParameterDiscovery during the DC charging loop.
    {EM_SECC_STATE_CURRENT_DEMAND, EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY,
     EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY},
    {EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_CHARGING_STATUS, EM_SECC_STATE_CHARGING_STATUS},
    {EM_SECC_STATE_METERING_RECEIPT, EM_SECC_STATE_POWER_DELIVERY, EM_SECC_STATE_POWER_DELIVERY},
    {EM_SECC_STATE_WELDING_DETECTION, EM_SECC_STATE_SESSION_STOP, EM_SECC_STATE_SESSION_STOP},
};

// Ties the presence flag of each request in the decoded body to the state that stands for it. The
// same states appear in kIsoResponses, so a new message needs a row in both tables.
constexpr RequestKind<Body> kIsoRequestKinds[] = {
    {&Body::SessionSetupReq_isUsed, EM_SECC_STATE_SESSION_SETUP},
    {&Body::ServiceDiscoveryReq_isUsed, EM_SECC_STATE_SERVICE_DISCOVERY},
    {&Body::ServiceDetailReq_isUsed, EM_SECC_STATE_SERVICE_DETAIL},
    {&Body::PaymentServiceSelectionReq_isUsed, EM_SECC_STATE_PAYMENT_SERVICE_SELECTION},
    {&Body::PaymentDetailsReq_isUsed, EM_SECC_STATE_PAYMENT_DETAILS},
    {&Body::AuthorizationReq_isUsed, EM_SECC_STATE_AUTHORIZATION},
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

// ---- completions: the mandatory parts that an answer needs to encode ---------------------------

// A refused ServiceDiscovery: ExternalPayment, the first configured service, the configured modes.
void CompleteServiceDiscovery(SeccState& s, Body& b) {
    // The refusal still has to carry a payment option and a charge service, because the schema
    // makes both mandatory. ExternalPayment is written without looking at the configuration, so it
    // is there even when none is loaded.
    iso1ServiceDiscoveryResType& r = b.ServiceDiscoveryRes;
    r.PaymentOptionList.PaymentOption.array[0] = iso1paymentOptionType_ExternalPayment;
    r.PaymentOptionList.PaymentOption.arrayLen = 1;
    r.ChargeService.ServiceName_isUsed = 0;
    r.ChargeService.ServiceScope_isUsed = 0;
    r.ChargeService.FreeService = 0;
    const SeccConfigs* config = s.Configs();
    // Without a configuration the service ID, category and mode list keep what the prepared
    // response held.
    if (config == nullptr) return;
    if (config->m_nServiceCount > 0) {
        const ServiceType& first = config->m_serviceList[0];
        r.ChargeService.ServiceID = static_cast<uint16_t>(first.m_serviceID);
        r.ChargeService.ServiceCategory = static_cast<iso1serviceCategoryType>(first.m_categoryType);
    }
    auto& modes = r.ChargeService.SupportedEnergyTransferMode.EnergyTransferMode;
    // Limited to the codec's array: if the configuration lists two modes more than fit, the last
    // two are left out and the rest keep their order.
    int n = config->m_nTransferModeCount;
    if (n > iso1SupportedEnergyTransferModeType_EnergyTransferMode_ARRAY_SIZE) {
        n = iso1SupportedEnergyTransferModeType_EnergyTransferMode_ARRAY_SIZE;
    }
    for (int i = 0; i < n; ++i) {
        // The cast carries the number over unchanged, so the configuration's mode values must be
        // numbered as in the codec's enumeration.
        modes.array[i] = static_cast<iso1EnergyTransferModeType>(config->m_EnergyTransferModeArray[i]);
    }
    modes.arrayLen = static_cast<uint16_t>(n);
}

// A refused ChargeParameterDiscovery: the DC charge parameter with the EVSE status, all limits 0.
void CompleteChargeParameterDiscovery(SeccState& s, Body& b) {
    // The DC form is chosen whatever the vehicle charges with. The AC flag is cleared so that just
    // one kind of charge parameter goes out, and the optional schedule list is dropped.
    iso1ChargeParameterDiscoveryResType& r = b.ChargeParameterDiscoveryRes;
    r.AC_EVSEChargeParameter_isUsed = 0;
    r.SAScheduleList_isUsed = 0;
    r.EVSEChargeParameter_isUsed = 1;
    r.DC_EVSEChargeParameter_isUsed = 1;
    iso1DC_EVSEChargeParameterType& dc = r.DC_EVSEChargeParameter;
    // The first argument is the AC status, which this answer does not have.
    s.FillEVSE_Status(nullptr, &dc.DC_EVSEStatus);
    // Pairs each limit with its unit. A physical value carries its unit beside the number, so even
    // a zero limit needs the right A, W or V. A limit added to the answer needs a row here.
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
        // Multiplier 0 means a factor of 10^0 = 1, so each limit reads as 0 x 1 = 0 in its unit.
        z.value->Multiplier = 0;
        z.value->Unit = z.unit;
        z.value->Value = 0;
    }
}

// A refused PowerDelivery or MeteringReceipt: both status elements marked present (zero).
void CompletePowerDelivery(SeccState&, Body& b) {
    // Sets the flags alone; the status values stay as the prepared response holds them. EVSEStatus
    // is the general element and DC_EVSEStatus the concrete form that stands in for it.
    b.PowerDeliveryRes.EVSEStatus_isUsed = 1;
    b.PowerDeliveryRes.DC_EVSEStatus_isUsed = 1;
}
// Does the same for the receipt answer, again without asking whether the vehicle charges AC or DC.
void CompleteMeteringReceipt(SeccState&, Body& b) {
    b.MeteringReceiptRes.EVSEStatus_isUsed = 1;
    b.MeteringReceiptRes.DC_EVSEStatus_isUsed = 1;
}

// Every ChargingStatus answer: the EVSE ID, a tuple ID within 1..255 and the AC status (zero
// unless the vehicle charges AC).
void CompleteChargingStatus(SeccState& s, Body& b) {
    // Registered with Completion::kAlways, so it is written for accepted and refused answers alike
    // and must not assume an error.
    iso1ChargingStatusResType& r = b.ChargingStatusRes;
    s.FillEVSE_Status(&r.AC_EVSEStatus, nullptr);
    // Without an adapter the ID keeps its prepared content. The session, in contrast, is used
    // unchecked below and must be set.
    if (s.m_pEVSE != nullptr) charge::CopyEvseId(*s.m_pEVSE, r.EVSEID);
    // A selected ID of 7 is sent as 7; 0 (none selected) or 300 is sent as 1, since the element
    // takes 1..255 only.
    r.SAScheduleTupleID = charge::ResponseTupleId(s.m_pSession->m_nSAScheduleTupleID);
}

// Every CurrentDemand answer: the DC status, EVSE ID, tuple ID and the present values with their
// units, as the charging loop sends them.
void CompleteCurrentDemand(SeccState& s, Body& b) {
    // The DC counterpart of CompleteChargingStatus, with the same rules for the EVSE ID and the
    // tuple ID.
    iso1CurrentDemandResType& r = b.CurrentDemandRes;
    s.FillEVSE_Status(nullptr, &r.DC_EVSEStatus);
    if (s.m_pEVSE != nullptr) charge::CopyEvseId(*s.m_pEVSE, r.EVSEID);
    r.SAScheduleTupleID = charge::ResponseTupleId(s.m_pSession->m_nSAScheduleTupleID);
    // The zeros only make the mandatory elements complete. A state that reports measurements has
    // to write them after this completion has run, otherwise they are overwritten with 0.
    charge::WritePhysical(&r.EVSEPresentVoltage, 0, kPhysicalType_V);
    charge::WritePhysical(&r.EVSEPresentCurrent, 0, kPhysicalType_A);
}

// Pastes one message name into the response member, its presence flag and its init function.
// ISO_RES(PreCharge) gives PreChargeRes, PreChargeRes_isUsed and init_iso1PreChargeResType, so the
// three cannot belong to different messages, and a misspelt name fails to compile.
#define ISO_RES(N)                                                                  \
    &MakeResponse<IsoProtocol, &Body::N##Res, &Body::N##Res_isUsed, &init_iso1##N##ResType>

// One row per state: how its response is made, which function adds the mandatory parts (nullptr
// where there is none) and when that function applies. ChargingStatus and CurrentDemand are the
// two rows completed on every answer. When a response gains a mandatory element, its completion
// has to be extended too, or a refusal may not encode.
constexpr ResponseRow<IsoProtocol> kIsoResponses[] = {
    {EM_SECC_STATE_SESSION_SETUP, ISO_RES(SessionSetup), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_SERVICE_DISCOVERY, ISO_RES(ServiceDiscovery), &CompleteServiceDiscovery,
     Completion::kOnRefusal},
    {EM_SECC_STATE_SERVICE_DETAIL, ISO_RES(ServiceDetail), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_PAYMENT_SERVICE_SELECTION, ISO_RES(PaymentServiceSelection), nullptr,
     Completion::kOnRefusal},
    {EM_SECC_STATE_CERTIFICATE_INSTALLATION, ISO_RES(CertificateInstallation), nullptr,
     Completion::kOnRefusal},
    {EM_SECC_STATE_CERTIFICATE_UPDATE, ISO_RES(CertificateUpdate), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_PAYMENT_DETAILS, ISO_RES(PaymentDetails), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_AUTHORIZATION, ISO_RES(Authorization), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, ISO_RES(ChargeParameterDiscovery),
     &CompleteChargeParameterDiscovery, Completion::kOnRefusal},
    {EM_SECC_STATE_CABLE_CHECK, ISO_RES(CableCheck), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_PRE_CHARGE, ISO_RES(PreCharge), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_POWER_DELIVERY, ISO_RES(PowerDelivery), &CompletePowerDelivery,
     Completion::kOnRefusal},
    {EM_SECC_STATE_CHARGING_STATUS, ISO_RES(ChargingStatus), &CompleteChargingStatus,
     Completion::kAlways},
    {EM_SECC_STATE_CURRENT_DEMAND, ISO_RES(CurrentDemand), &CompleteCurrentDemand,
     Completion::kAlways},
    {EM_SECC_STATE_METERING_RECEIPT, ISO_RES(MeteringReceipt), &CompleteMeteringReceipt,
     Completion::kOnRefusal},
    {EM_SECC_STATE_WELDING_DETECTION, ISO_RES(WeldingDetection), nullptr, Completion::kOnRefusal},
    {EM_SECC_STATE_SESSION_STOP, ISO_RES(SessionStop), nullptr, Completion::kOnRefusal},
};

#undef ISO_RES

}  // namespace

// The arrays are constexpr with static storage, so they are ready before these members are
// initialised and live as long as the program does.
const TableOf<StateSwitch> IsoProtocol::kSwitches = Table(kIsoSwitches);
const TableOf<RequestKind<Body>> IsoProtocol::kRequestKinds = Table(kIsoRequestKinds);
const TableOf<ResponseRow<IsoProtocol>> IsoProtocol::kResponses = Table(kIsoResponses);

using IsoCycle = RequestCycle<IsoProtocol>;

// This and the methods below bind the state base to the ISO 15118-2 tables: each passes its
// arguments to RequestCycle<IsoProtocol> and returns the result unchanged. Behaviour shared by the
// states belongs in the cycle template, and what is particular to one message belongs in the
// tables above.
int SeccState::Respond(V2GTP_HEAD_T* request) {
    return IsoCycle::Respond(*this, request);
}

int SeccState::CheckRequest(const iso1EXIDocument* request) {
    return IsoCycle::CheckRequest(*this, request);
}

// Unlike its neighbours it does not hand over the state object: the code is taken from the request
// document, not from the state that received it.
EM_SECC_STATE_T SeccState::ExtractStateCode(const iso1EXIDocument* request) {
    return IsoCycle::ExtractStateCode(request);
}

// Here `state` names the message to answer, which is passed separately from the object and so need
// not be the object's own state.
iso1EXIDocument* SeccState::PrepareResponse(EM_SECC_STATE_T state, int code) {
    return IsoCycle::PrepareResponse(*this, state, code);
}

int SeccState::DecodeExi(const V2GTP_HEAD_T* request, iso1EXIDocument* document) {
    return IsoCycle::DecodeExi(*this, request, document);
}

// Encodes into a buffer that the caller provides: `size` is its capacity, and the encoded length
// comes back through `length`, apart from the result code.
int SeccState::EncodeExi(const iso1EXIDocument* document, unsigned char* buffer, int size,
                         int* length) {
    return IsoCycle::EncodeExi(*this, document, buffer, size, length);
}

int SeccState::SendPDU(const iso1EXIDocument* response) {
    return IsoCycle::SendPDU(*this, response);
}
