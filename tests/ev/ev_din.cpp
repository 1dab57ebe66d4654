// DIN SPEC 70121 session of the test EV: a DC session with external payment. The request cycle is
// EvDriver's (ev_driver.h); here are DIN's differences: its request names (ServicePaymentSelection,
// ContractAuthentication), a one-byte SessionID 0 in the first SessionSetupReq, the energy
// transfer type instead of a mode, ReadyToChargeState, PMax without a unit, and no Plug-and-Charge,
// AC loop, metering receipt or paused session.
#include <algorithm>

#include "ev_driver.h"

namespace testev {

namespace {

// LearnSchedule writes both fields, and BuildPowerDelivery and BuildMeteringReceipt read them
// back. Until an answer carries a schedule, the ID stays 1 and the list empty, so PowerDeliveryReq
// goes out without a charging profile.
struct DinContext : EvDriverState {
    int16_t saScheduleTupleId = 1;
    std::vector<std::pair<uint32_t, int16_t>> schedule;  // start s, PMax W
};

// EvDriver<DinTraits> reaches these static members by name at compile time, so a renamed or
// missing one is a build error and not a changed session.
struct DinTraits {
    using Document = dinEXIDocument;
    using Body = dinBodyType;
    using Context = DinContext;

    // DIN SPEC 70121: the first SessionSetupReq carries SessionID 0.
    static constexpr size_t kFirstSessionIdLength = 1;
    // Step treats each code at or above this one as a failure and ends the session, which relies
    // on the enum placing its OK codes before FAILED.
    static constexpr int kFailed = dinresponseCodeType_FAILED;
    // False discards the driver's PaymentDetails branch at compile time, so this type needs no
    // LearnChallenge. Even with Contract configured, the regular cycle goes from the payment
    // selection straight to authorization.
    static constexpr bool kPlugAndCharge = false;
    // This name and the next must match an entry of Requests() letter for letter: Build compares
    // strings, and a name without an entry ends the session with kEvErrConfig.
    static constexpr const char* kPaymentSelection = "ServicePaymentSelectionReq";
    static constexpr const char* kAuthorization = "ContractAuthenticationReq";
    static constexpr dinpaymentOptionType kContractPayment = dinpaymentOptionType_Contract;
    static constexpr dinpaymentOptionType kExternalPayment = dinpaymentOptionType_ExternalPayment;
    static constexpr dinDC_EVErrorCodeType kNoError = dinDC_EVErrorCodeType_NO_ERROR;
    static constexpr dinunitSymbolType kVolt = dinunitSymbolType_V;
    static constexpr dinunitSymbolType kAmpere = dinunitSymbolType_A;
    static constexpr dinunitSymbolType kWatt = dinunitSymbolType_W;
    static constexpr dinunitSymbolType kWattHour = dinunitSymbolType_Wh;

    // DIN's unit is optional; the EV always names it.
    static void Phys(dinPhysicalValueType& p, double value, dinunitSymbolType unit) {
        ScaleValue(value, &p.Value, &p.Multiplier);
        p.Unit = unit;
        p.Unit_isUsed = 1;
    }
    // One request document serves the whole session. Initialising the body again keeps the
    // previous request's message flag from reaching the encoder beside the new one.
    static void Init(Document& d) {
        init_dinEXIDocument(&d);
        d.V2G_Message_isUsed = 1;
        init_dinBodyType(&d.V2G_Message.Body);
    }
    static int Encode(exi_bitstream_t* st, const Document* d) { return encode_dinExiDocument(st, d); }
    // The response document is reused too. Inspect goes by the isUsed flags, so a flag left from
    // the previous answer could be taken for the new one.
    static int Decode(exi_bitstream_t* st, Document* d) {
        init_dinEXIDocument(d);
        return decode_dinExiDocument(st, d);
    }
    static const char* CodeName(int code) { return DinResponseCodeName(code); }

    // If no known response is flagged, the name stays null and the codes -1. Step then records an
    // empty name, which cannot equal the expected one, and fails with kEvErrUnexpected.
    static EvResponseInfo Inspect(const Body& b) {
        EvResponseInfo r;
// The member name also becomes the reported text: DIN_RES(CableCheckRes) yields "CableCheckRes",
// which Step compares with "CableCheckReq" after replacing its last three letters by "Res".
#define DIN_RES(N)                 \
    if (b.N##_isUsed) {            \
        r.name = #N;               \
        r.code = b.N.ResponseCode; \
    }
        DIN_RES(SessionSetupRes) DIN_RES(ServiceDiscoveryRes) DIN_RES(ServiceDetailRes)
        DIN_RES(ServicePaymentSelectionRes) DIN_RES(PaymentDetailsRes) DIN_RES(ContractAuthenticationRes)
        DIN_RES(ChargeParameterDiscoveryRes) DIN_RES(PowerDeliveryRes) DIN_RES(ChargingStatusRes)
        DIN_RES(MeteringReceiptRes) DIN_RES(SessionStopRes) DIN_RES(CertificateUpdateRes)
        DIN_RES(CertificateInstallationRes) DIN_RES(CableCheckRes) DIN_RES(PreChargeRes)
        DIN_RES(CurrentDemandRes) DIN_RES(WeldingDetectionRes)
#undef DIN_RES
        if (b.ContractAuthenticationRes_isUsed) r.processing = b.ContractAuthenticationRes.EVSEProcessing;
        // The driver's Finished waits for the value 0. Responses without EVSEProcessing keep -1,
        // so a Finished loop over one of them would run to its limit.
        if (b.ChargeParameterDiscoveryRes_isUsed) r.processing = b.ChargeParameterDiscoveryRes.EVSEProcessing;
        if (b.CableCheckRes_isUsed) r.processing = b.CableCheckRes.EVSEProcessing;
        return r;
    }

    static const std::vector<EvRequestBuilder<DinTraits>>& Requests();

    // No contract is loaded and no signature or body SessionID is added for DIN, so both hooks
    // succeed without touching their arguments.
    static int Prepare(EvSession&, Context&) { return kEvOk; }
    static int Complete(EvSession&, Context&, const std::string&, Document&, const std::vector<uint8_t>&) {
        return kEvOk;
    }

    // A DIN SPEC 70121 session is DC whatever the configured energy (an AC transfer type in
    // ChargeParameterDiscovery is for the tests of a refusal), and it always terminates.
    static bool Dc(const EvConfig&) { return true; }
    static bool Pauses(const EvConfig&) { return false; }

    static uint16_t ChargeServiceId(const Body& b) { return b.ServiceDiscoveryRes.ChargeService.ServiceTag.ServiceID; }
    // Runs once, after ChargeParameterDiscovery has finished. The first tuple is the chosen one;
    // further tuples are ignored.
    static void LearnSchedule(Context& c, const Body& b) {
        const auto& cpd = b.ChargeParameterDiscoveryRes;
        // Returning here keeps the default ID 1 and an empty schedule, which is not an error for
        // the session.
        if (!cpd.SAScheduleList_isUsed || cpd.SAScheduleList.SAScheduleTuple.arrayLen == 0) return;
        const auto& tuple = cpd.SAScheduleList.SAScheduleTuple.array[0];
        c.saScheduleTupleId = tuple.SAScheduleTupleID;
        for (uint16_t i = 0; i < tuple.PMaxSchedule.PMaxScheduleEntry.arrayLen; ++i) {
            const auto& e = tuple.PMaxSchedule.PMaxScheduleEntry.array[i];
            // Entries keep the station's order and values: start 0 with PMax 11000 and start 3600
            // with PMax 7000 become (0, 11000) and (3600, 7000).
            c.schedule.emplace_back(e.RelativeTimeInterval.start, e.PMax);
        }
    }
    // CurrentDemandRes has no receipt request in DIN.
    static EvChargeLoopAnswer LearnChargeLoop(Context&, const Body& b, bool) {
        EvChargeLoopAnswer a;
        // A stop request ends the charge loop early. With chargeLoops 10 and StopCharging in the
        // third answer, the other seven requests are skipped and the stopping PowerDeliveryReq
        // follows.
        a.stopCharging = b.CurrentDemandRes.DC_EVSEStatus.EVSENotification == dinEVSENotificationType_StopCharging;
        return a;
    }
};

using Ctx = DinContext;
using Body = dinBodyType;

// The selected charge service is the one learnt from ServiceDiscoveryRes. Played earlier in place
// of another request, this message carries the default ID 1.
bool BuildServicePaymentSelection(const EvConfig& cfg, Ctx& c, Body& b) {
    b.ServicePaymentSelectionReq_isUsed = 1;
    FillPaymentSelection<DinTraits>(cfg, c, b.ServicePaymentSelectionReq);
    return true;
}

// The flag alone selects the message. Loop sends it again while the station answers Ongoing, up to
// cfg.ongoingLimit.
bool BuildContractAuthentication(const EvConfig&, Ctx&, Body& b) {
    b.ContractAuthenticationReq_isUsed = 1;
    return true;
}

bool BuildChargeParameterDiscovery(const EvConfig& cfg, Ctx&, Body& b) {
    b.ChargeParameterDiscoveryReq_isUsed = 1;
    auto& r = b.ChargeParameterDiscoveryReq;
    // A configured type of 0 or more wins over cfg.energy. With -1, kDc gives DC_extended and
    // other energies give AC_three_phase_core.
    const int type = cfg.dinTransferType >= 0 ? cfg.dinTransferType
                     : cfg.energy == EvEnergy::kDc ? dinEVRequestedEnergyTransferType_DC_extended
                                                   : dinEVRequestedEnergyTransferType_AC_three_phase_core;
    r.EVRequestedEnergyTransferType = static_cast<dinEVRequestedEnergyTransferType>(type);
    // The parameter block follows the type just chosen, not cfg.energy: a configured AC type
    // brings the AC block even when the energy is kDc. Types other than these two get the DC
    // block.
    if (type == dinEVRequestedEnergyTransferType_AC_single_phase_core ||
        type == dinEVRequestedEnergyTransferType_AC_three_phase_core) {
        r.AC_EVChargeParameter_isUsed = 1;
        FillAcChargeParameter<DinTraits>(cfg, r.AC_EVChargeParameter);
    } else {
        r.DC_EVChargeParameter_isUsed = 1;
        FillDcChargeParameter<DinTraits>(cfg, r.DC_EVChargeParameter);
    }
    return true;
}

// Serves both PowerDeliveryReq of a session. Run sets c.startCharging to true before the charge
// loop and to false after it.
bool BuildPowerDelivery(const EvConfig& cfg, Ctx& c, Body& b) {
    b.PowerDeliveryReq_isUsed = 1;
    auto& r = b.PowerDeliveryReq;
    r.ReadyToChargeState = c.startCharging;
    if (c.startCharging && cfg.sendChargingProfile && !c.schedule.empty()) {
        r.ChargingProfile_isUsed = 1;
        r.ChargingProfile.SAScheduleTupleID = c.saScheduleTupleId;
        auto& entries = r.ChargingProfile.ProfileEntry;
        for (const auto& e : c.schedule) {
            // Schedule entries beyond the message's array are dropped, so the profile then covers
            // just the first part of the schedule.
            if (entries.arrayLen >= dinChargingProfileType_ProfileEntry_ARRAY_SIZE) break;
            entries.array[entries.arrayLen].ChargingProfileEntryStart = e.first;
            // The increment belongs in this second write: both values must land in the same entry
            // before arrayLen moves on.
            entries.array[entries.arrayLen++].ChargingProfileEntryMaxPower = e.second;
        }
    }
    r.DC_EVPowerDeliveryParameter_isUsed = 1;
    EvStatus<DinTraits>(cfg, r.DC_EVPowerDeliveryParameter.DC_EVStatus);
    // The opposite of ReadyToChargeState: false when starting, true when stopping.
    r.DC_EVPowerDeliveryParameter.ChargingComplete = !c.startCharging;
    return true;
}

// LearnChargeLoop leaves receiptRequired false, so this request goes out just when a fault names
// it as the replacement.
bool BuildMeteringReceipt(const EvConfig&, Ctx& c, Body& b) {
    b.MeteringReceiptReq_isUsed = 1;
    auto& r = b.MeteringReceiptReq;
    r.SAScheduleTupleID_isUsed = 1;
    r.SAScheduleTupleID = c.saScheduleTupleId;
    // DinContext keeps no meter reading, so a fixed text fills the MeterID.
    SetText(r.MeterInfo.MeterID, "unknown");
    return true;
}

// Requests that DIN's schema has but a DIN station never expects: the mandatory elements with
// placeholders, for the station's sequence checks.
bool BuildPaymentDetails(const EvConfig&, Ctx&, Body& b) {
    b.PaymentDetailsReq_isUsed = 1;
    SetText(b.PaymentDetailsReq.ContractID, "DEMOC1234567890");
    // One byte stands in for a certificate. bytesLen has to be set with it, because the length
    // tells the encoder how much of the buffer to write.
    b.PaymentDetailsReq.ContractSignatureCertChain.Certificate.bytes[0] = 0x30;
    b.PaymentDetailsReq.ContractSignatureCertChain.Certificate.bytesLen = 1;
    return true;
}

bool BuildCertificateInstallation(const EvConfig&, Ctx&, Body& b) {
    b.CertificateInstallationReq_isUsed = 1;
    auto& r = b.CertificateInstallationReq;
    r.OEMProvisioningCert.bytes[0] = 0x30;
    r.OEMProvisioningCert.bytesLen = 1;
    SetText(r.ListOfRootCertificateIDs.RootCertificateID.array[0], "root");
    // The array length makes the root entry part of the message; without it the text above would
    // not be encoded.
    r.ListOfRootCertificateIDs.RootCertificateID.arrayLen = 1;
    r.DHParams.bytes[0] = 1;
    r.DHParams.bytesLen = 1;
    return true;
}

// Like the installation request, but naming an existing contract by its chain and ContractID.
bool BuildCertificateUpdate(const EvConfig&, Ctx&, Body& b) {
    b.CertificateUpdateReq_isUsed = 1;
    auto& r = b.CertificateUpdateReq;
    r.ContractSignatureCertChain.Certificate.bytes[0] = 0x30;
    r.ContractSignatureCertChain.Certificate.bytesLen = 1;
    SetText(r.ContractID, "DEMOC1234567890");
    SetText(r.ListOfRootCertificateIDs.RootCertificateID.array[0], "root");
    r.ListOfRootCertificateIDs.RootCertificateID.arrayLen = 1;
    r.DHParams.bytes[0] = 1;
    r.DHParams.bytesLen = 1;
    return true;
}

// c.pause has no field to go to here, which fits Pauses returning false.
bool BuildSessionStop(const EvConfig&, Ctx&, Body& b) {
    b.SessionStopReq_isUsed = 1;  // DIN's SessionStopReq has no content
    return true;
}

// A request can be sent, also as a fault's replacement, if it has an entry here. The table is
// built on the first call and then shared; Build takes the first matching name, so the order is
// free.
const std::vector<EvRequestBuilder<DinTraits>>& DinTraits::Requests() {
    static const std::vector<EvRequestBuilder<DinTraits>> kRequests = {
        {"SessionSetupReq", BuildSessionSetup<DinTraits>},
        {"ServiceDiscoveryReq", BuildServiceDiscovery<DinTraits>},
        {"ServiceDetailReq", BuildServiceDetail<DinTraits>},
        {"ServicePaymentSelectionReq", BuildServicePaymentSelection},
        {"ContractAuthenticationReq", BuildContractAuthentication},
        {"ChargeParameterDiscoveryReq", BuildChargeParameterDiscovery},
        {"CableCheckReq", BuildCableCheck<DinTraits>},
        {"PreChargeReq", BuildPreCharge<DinTraits>},
        {"PowerDeliveryReq", BuildPowerDelivery},
        {"CurrentDemandReq", BuildCurrentDemand<DinTraits>},
        {"WeldingDetectionReq", BuildWeldingDetection<DinTraits>},
        {"ChargingStatusReq", BuildChargingStatus<DinTraits>},
        {"MeteringReceiptReq", BuildMeteringReceipt},
        {"PaymentDetailsReq", BuildPaymentDetails},
        {"CertificateInstallationReq", BuildCertificateInstallation},
        {"CertificateUpdateReq", BuildCertificateUpdate},
        {"SessionStopReq", BuildSessionStop},
    };
    return kRequests;
}

}  // namespace

// Each call gets a new driver and thus a fresh DinContext. The result is kEvOk or the error of the
// step that ended the session.
int RunDin(EvSession& session) {
    EvDriver<DinTraits> driver(session);
    return driver.Run();
}

}  // namespace testev
