// Response preparation of the DIN states: a response of the state's type with its ResponseCode,
// completed where an error response would otherwise lack mandatory elements.
#include <cstring>
#include <new>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "debug_log.h"
#include "secc_main.h"
#include "dinState/DinSeccState.h"

// Fills the parts that a refused ChargeParameterDiscoveryRes must have in order to encode. It does
// not touch ResponseCode, and it expects a response that has already been initialised, because a
// later init would clear the marks set here.
void DinSeccState::CompleteChargeParameterError(dinChargeParameterDiscoveryResType* r) {
    // The schedule is a choice as well: the empty SASchedules element satisfies it without any
    // tuple having to be made up for a refusal.
    r->SAScheduleList_isUsed = 0;
    r->SASchedules_isUsed = 1;
    r->AC_EVSEChargeParameter_isUsed = 0;
    // The codec encodes one member of the charge parameter choice: the DC one (marking the
    // generic element too would make the error answer unencodable, so nothing would be sent).
    r->EVSEChargeParameter_isUsed = 0;
    r->DC_EVSEChargeParameter_isUsed = 1;
    dinDC_EVSEChargeParameterType& dc = r->DC_EVSEChargeParameter;
    // The status is the session's current one, so even a refusal tells the vehicle the state of
    // the EVSE; only the limits are zero. The return value is always 0 and can be dropped.
    FillEVSE_Status(&dc.DC_EVSEStatus);
    // The units are given in the ISO numbering and converted on the way into the document: volt is
    // 4 there but 5 in DIN, watt 5 but 7. Writing the constants straight into the DIN field would
    // name other units.
    DinSetValue(&dc.EVSEMaximumCurrentLimit, 0, kPhysicalType_A);
    DinSetValue(&dc.EVSEMaximumVoltageLimit, 0, kPhysicalType_V);
    DinSetValue(&dc.EVSEMaximumPowerLimit, 0, kPhysicalType_W);
    // The power limit is optional in DIN, so without this mark the codec would leave out the value
    // set above.
    dc.EVSEMaximumPowerLimit_isUsed = 1;
    DinSetValue(&dc.EVSEMinimumCurrentLimit, 0, kPhysicalType_A);
    DinSetValue(&dc.EVSEMinimumVoltageLimit, 0, kPhysicalType_V);
    DinSetValue(&dc.EVSEPeakCurrentRipple, 0, kPhysicalType_A);
    // These optional elements are marked absent and so need no value.
    dc.EVSECurrentRegulationTolerance_isUsed = 0;
    dc.EVSEEnergyToBeDelivered_isUsed = 0;
}

// Builds header and body of a response whose type follows the argument `state`, not the object's
// own state. `code` uses the ISO numbering. The caller owns the returned document and must expect
// nullptr, both for a state out of range and when memory runs out.
dinEXIDocument* DinSeccState::PrepareResponse(EM_SECC_STATE_T state, int code) {
    // Checked before the allocation, so this exit has nothing to free.
    if (state < EM_SECC_STATE_SESSION_SETUP || state > EM_SECC_STATE_SESSION_STOP) {
        DBG_OUT(DBG_ERR, "UNKNOWN EVSE STATE %d\n", static_cast<int>(m_selfState));
        return nullptr;
    }
    auto* doc = new (std::nothrow) dinEXIDocument;
    if (doc == nullptr) return nullptr;
    // The plain new leaves the fields of this C structure undefined, so the init has to come
    // before anything is set; a stray isUsed flag would change what is encoded.
    init_dinEXIDocument(doc);
    doc->V2G_Message_isUsed = 1;
    dinMessageHeaderType& header = doc->V2G_Message.Header;
    // The vehicle has to repeat this SessionID in its next request, where another value leads to
    // ERR_V2G_UNKNOWN_SESSION. The length must be set with the bytes, since the codec sends only
    // bytesLen of them.
    std::memcpy(header.SessionID.bytes, m_pSession->m_sessionID, SeccSession::kSessionIdSize);
    header.SessionID.bytesLen = SeccSession::kSessionIdSize;
    header.Notification_isUsed = 0;
    header.Signature_isUsed = 0;
    dinBodyType& b = doc->V2G_Message.Body;
    // Clears the marks of all body members, so that the one set in the switch is the only message
    // in the document.
    init_dinBodyType(&b);
    // Taken from the unmapped code and true for 0 only. Any other code, a positive variant
    // included, counts as a refusal in the three cases below that add mandatory parts.
    const bool ok = code == kResponseCodeType_OK;
    // DIN numbers some codes differently: 20 becomes 21, 26 becomes 20, and 23, which DIN does not
    // have, becomes the general FAILED.
    const dinresponseCodeType rc = DinCode(code);
    // Each case marks its message, initialises it and only then writes into it. On OK the
    // remaining fields are left for the state's own work on the response; a new case should keep
    // this order.
    switch (state) {
        case EM_SECC_STATE_SESSION_SETUP:
            b.SessionSetupRes_isUsed = 1;
            init_dinSessionSetupResType(&b.SessionSetupRes);
            b.SessionSetupRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_SERVICE_DISCOVERY: {
            b.ServiceDiscoveryRes_isUsed = 1;
            dinServiceDiscoveryResType& r = b.ServiceDiscoveryRes;
            init_dinServiceDiscoveryResType(&r);
            r.ResponseCode = rc;
            // A successful answer gets its options later; a refusal gets the one entry that its
            // list needs, with arrayLen 1 to match slot 0.
            if (!ok) {
                r.PaymentOptions.PaymentOption.array[0] = dinpaymentOptionType_ExternalPayment;
                r.PaymentOptions.PaymentOption.arrayLen = 1;
            }
            break;
        }
        case EM_SECC_STATE_SERVICE_DETAIL:
            b.ServiceDetailRes_isUsed = 1;
            init_dinServiceDetailResType(&b.ServiceDetailRes);
            b.ServiceDetailRes.ResponseCode = rc;
            break;
        // DIN's name for ISO's PaymentServiceSelection; the state number is the same for both
        // protocols.
        case EM_SECC_STATE_PAYMENT_SERVICE_SELECTION:
            b.ServicePaymentSelectionRes_isUsed = 1;
            init_dinServicePaymentSelectionResType(&b.ServicePaymentSelectionRes);
            b.ServicePaymentSelectionRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_CERTIFICATE_INSTALLATION:
            b.CertificateInstallationRes_isUsed = 1;
            init_dinCertificateInstallationResType(&b.CertificateInstallationRes);
            b.CertificateInstallationRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_CERTIFICATE_UPDATE:
            b.CertificateUpdateRes_isUsed = 1;
            init_dinCertificateUpdateResType(&b.CertificateUpdateRes);
            b.CertificateUpdateRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_PAYMENT_DETAILS:
            b.PaymentDetailsRes_isUsed = 1;
            init_dinPaymentDetailsResType(&b.PaymentDetailsRes);
            b.PaymentDetailsRes.ResponseCode = rc;
            break;
        // DIN calls this message ContractAuthentication where ISO has Authorization, again under
        // one shared state number.
        case EM_SECC_STATE_AUTHORIZATION:
            b.ContractAuthenticationRes_isUsed = 1;
            init_dinContractAuthenticationResType(&b.ContractAuthenticationRes);
            b.ContractAuthenticationRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY:
            b.ChargeParameterDiscoveryRes_isUsed = 1;
            init_dinChargeParameterDiscoveryResType(&b.ChargeParameterDiscoveryRes);
            b.ChargeParameterDiscoveryRes.ResponseCode = rc;
            // Has to stay after the init above, which would otherwise wipe the choice marks that
            // this call sets.
            if (!ok) CompleteChargeParameterError(&b.ChargeParameterDiscoveryRes);
            break;
        case EM_SECC_STATE_CABLE_CHECK:
            b.CableCheckRes_isUsed = 1;
            init_dinCableCheckResType(&b.CableCheckRes);
            b.CableCheckRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_PRE_CHARGE:
            b.PreChargeRes_isUsed = 1;
            init_dinPreChargeResType(&b.PreChargeRes);
            b.PreChargeRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_POWER_DELIVERY:
            b.PowerDeliveryRes_isUsed = 1;
            init_dinPowerDeliveryResType(&b.PowerDeliveryRes);
            b.PowerDeliveryRes.ResponseCode = rc;
            // On OK neither member of the status choice is decided here, so whoever completes the
            // response must mark exactly one.
            if (!ok) {
                // Only the DC member of the status choice: both would not encode.
                b.PowerDeliveryRes.EVSEStatus_isUsed = 0;
                b.PowerDeliveryRes.DC_EVSEStatus_isUsed = 1;
            }
            break;
        case EM_SECC_STATE_CHARGING_STATUS:
            b.ChargingStatusRes_isUsed = 1;
            init_dinChargingStatusResType(&b.ChargingStatusRes);
            b.ChargingStatusRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_CURRENT_DEMAND:
            b.CurrentDemandRes_isUsed = 1;
            init_dinCurrentDemandResType(&b.CurrentDemandRes);
            b.CurrentDemandRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_METERING_RECEIPT:
            b.MeteringReceiptRes_isUsed = 1;
            init_dinMeteringReceiptResType(&b.MeteringReceiptRes);
            b.MeteringReceiptRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_WELDING_DETECTION:
            b.WeldingDetectionRes_isUsed = 1;
            init_dinWeldingDetectionResType(&b.WeldingDetectionRes);
            b.WeldingDetectionRes.ResponseCode = rc;
            break;
        case EM_SECC_STATE_SESSION_STOP:
            b.SessionStopRes_isUsed = 1;
            init_dinSessionStopResType(&b.SessionStopRes);
            b.SessionStopRes.ResponseCode = rc;
            break;
        // Not reached for 2..18, since each of those 17 states has its case. A state added inside
        // the range without one would end here and return a document with an empty body.
        default: break;
    }
    return doc;
}
