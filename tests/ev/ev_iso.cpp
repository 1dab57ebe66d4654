// ISO 15118-2 session of the test EV: SessionSetup to SessionStop, DC or AC, EIM or Contract. The
// request cycle is EvDriver's (ev_driver.h); here are what ISO 15118-2 adds: AC sessions with
// ChargingStatus and metering receipts, Plug-and-Charge (PaymentDetails, the challenge, signed
// AuthorizationReq and MeteringReceiptReq), ChargeProgress and paused sessions.
#include <algorithm>
#include <memory>

#include "ev_driver.h"
#include "ev_sign.h"

namespace testev {

namespace {

// What the driver learnt from earlier responses and needs for the next requests.
struct IsoContext : EvDriverState {
    // Copied from PaymentDetailsRes and sent back in AuthorizationReq; it stays empty with
    // external payment.
    std::vector<uint8_t> challenge;
    uint8_t saScheduleTupleId = 1;
    // PMax is held in watts, already multiplied out, so it can be compared directly with
    // cfg.maxPowerW.
    std::vector<std::pair<uint32_t, double>> schedule;  // start s, PMax W of the chosen tuple
    // Tells a reading received from the station apart from the zeroed meterInfo below.
    bool haveMeterInfo = false;
    iso1MeterInfoType meterInfo{};
    // Filled by Prepare before the first message. It holds the key that Complete signs with, so it
    // must live as long as the driver.
    ContractMaterial contract;
};

struct IsoTraits {
    using Document = iso1EXIDocument;
    using Body = iso1BodyType;
    using Context = IsoContext;

    // A new session sends eight zero bytes; a configured resumeSessionId takes their place.
    static constexpr size_t kFirstSessionIdLength = 8;
    static constexpr int kFailed = iso1responseCodeType_FAILED;
    // True compiles in the driver's PaymentDetails step and its call of LearnChallenge; at run
    // time both still depend on cfg.payment being kContract.
    static constexpr bool kPlugAndCharge = true;
    static constexpr const char* kPaymentSelection = "PaymentServiceSelectionReq";
    static constexpr const char* kAuthorization = "AuthorizationReq";
    static constexpr iso1paymentOptionType kContractPayment = iso1paymentOptionType_Contract;
    static constexpr iso1paymentOptionType kExternalPayment = iso1paymentOptionType_ExternalPayment;
    static constexpr iso1DC_EVErrorCodeType kNoError = iso1DC_EVErrorCodeType_NO_ERROR;
    static constexpr iso1unitSymbolType kVolt = iso1unitSymbolType_V;
    static constexpr iso1unitSymbolType kAmpere = iso1unitSymbolType_A;
    static constexpr iso1unitSymbolType kWatt = iso1unitSymbolType_W;
    static constexpr iso1unitSymbolType kWattHour = iso1unitSymbolType_Wh;

    // The unit is mandatory in this schema, so there is no isUsed flag to set as in DIN.
    static void Phys(iso1PhysicalValueType& p, double value, iso1unitSymbolType unit) {
        ScaleValue(value, &p.Value, &p.Multiplier);
        p.Unit = unit;
    }
    // The same document is filled for each request, so the body's flags are reset here before a
    // builder marks its own message.
    static void Init(Document& d) {
        init_iso1EXIDocument(&d);
        d.V2G_Message_isUsed = 1;
        init_iso1BodyType(&d.V2G_Message.Body);
    }
    static int Encode(exi_bitstream_t* st, const Document* d) { return encode_iso1ExiDocument(st, d); }
    // Clearing first matters because Inspect checks the flag of each response in turn, and a later
    // match overwrites an earlier one.
    static int Decode(exi_bitstream_t* st, Document* d) {
        init_iso1EXIDocument(d);
        return decode_iso1ExiDocument(st, d);
    }
    static const char* CodeName(int code) { return IsoResponseCodeName(code); }

    static EvResponseInfo Inspect(const Body& b) {
        EvResponseInfo r;
// Expands to one check per response and takes the reported name from the member itself, so a
// mistyped name does not compile.
#define ISO_RES(N)                 \
    if (b.N##_isUsed) {            \
        r.name = #N;               \
        r.code = b.N.ResponseCode; \
    }
        ISO_RES(SessionSetupRes) ISO_RES(ServiceDiscoveryRes) ISO_RES(ServiceDetailRes)
        ISO_RES(PaymentServiceSelectionRes) ISO_RES(PaymentDetailsRes) ISO_RES(AuthorizationRes)
        ISO_RES(ChargeParameterDiscoveryRes) ISO_RES(PowerDeliveryRes) ISO_RES(MeteringReceiptRes)
        ISO_RES(SessionStopRes) ISO_RES(CertificateUpdateRes) ISO_RES(CertificateInstallationRes)
        ISO_RES(ChargingStatusRes) ISO_RES(CableCheckRes) ISO_RES(PreChargeRes) ISO_RES(CurrentDemandRes)
        ISO_RES(WeldingDetectionRes)
#undef ISO_RES
        if (b.AuthorizationRes_isUsed) r.processing = b.AuthorizationRes.EVSEProcessing;
        // Overwrites the default -1 for the responses that Finished loops on; 0 ends such a loop
        // and other values repeat the request.
        if (b.ChargeParameterDiscoveryRes_isUsed) r.processing = b.ChargeParameterDiscoveryRes.EVSEProcessing;
        if (b.CableCheckRes_isUsed) r.processing = b.CableCheckRes.EVSEProcessing;
        return r;
    }

    static const std::vector<EvRequestBuilder<IsoTraits>>& Requests();

    // Runs before SessionSetupReq, so a certificate or key that cannot be loaded ends the run
    // before a message has been sent. With external payment the contract files are not touched.
    static int Prepare(EvSession& s, Context& c) {
        const EvConfig& cfg = s.cfg;
        if (cfg.payment != EvPayment::kContract) return kEvOk;
        std::string error;
        int rc = LoadContract(cfg.contractCertFile, cfg.contractSubCertFiles, cfg.contractKeyFile, &c.contract, &error);
        return rc != kEvOk ? s.Fail(rc, error) : kEvOk;
    }
    static int Complete(EvSession& s, Context& c, const std::string& name, Document& req,
                        const std::vector<uint8_t>& id);

    // Decides more than the message contents: Run uses it to include CableCheck, PreCharge and
    // WeldingDetection and to pick CurrentDemandReq or ChargingStatusReq for the charge loop.
    static bool Dc(const EvConfig& cfg) { return cfg.energy == EvEnergy::kDc; }
    static bool Pauses(const EvConfig& cfg) { return cfg.pause; }

    static uint16_t ChargeServiceId(const Body& b) { return b.ServiceDiscoveryRes.ChargeService.ServiceID; }
    // The bytes are copied because the next answer overwrites the response document, while each
    // repeated AuthorizationReq still needs the challenge.
    static void LearnChallenge(Context& c, const Body& b) {
        const auto& g = b.PaymentDetailsRes.GenChallenge;
        c.challenge.assign(g.bytes, g.bytes + g.bytesLen);
    }
    static void LearnSchedule(Context& c, const Body& b) {
        const auto& cpd = b.ChargeParameterDiscoveryRes;
        // An answer without a schedule leaves tuple ID 1 and an empty list; PowerDeliveryReq then
        // names tuple 1 and carries no profile.
        if (!cpd.SAScheduleList_isUsed || cpd.SAScheduleList.SAScheduleTuple.arrayLen == 0) return;
        const auto& tuple = cpd.SAScheduleList.SAScheduleTuple.array[0];
        c.saScheduleTupleId = tuple.SAScheduleTupleID;
        for (uint16_t i = 0; i < tuple.PMaxSchedule.PMaxScheduleEntry.arrayLen; ++i) {
            const auto& e = tuple.PMaxSchedule.PMaxScheduleEntry.array[i];
            // Value and multiplier are combined here: Value 11 with Multiplier 3 is stored as
            // 11000 W.
            c.schedule.emplace_back(e.RelativeTimeInterval.start, ScaledValue(e.PMax.Value, e.PMax.Multiplier));
        }
    }
    // DC answers with CurrentDemandRes, AC with ChargingStatusRes; both may ask for a metering
    // receipt of the meter reading they carry.
    static EvChargeLoopAnswer LearnChargeLoop(Context& c, const Body& b, bool dc) {
        EvChargeLoopAnswer a;
        // ReceiptRequired is optional in both responses, so its value counts just when its flag is
        // set. If the result is true, Run sends MeteringReceiptReq before it looks at
        // stopCharging.
        a.receiptRequired = dc ? (b.CurrentDemandRes.ReceiptRequired_isUsed && b.CurrentDemandRes.ReceiptRequired)
                               : (b.ChargingStatusRes.ReceiptRequired_isUsed && b.ChargingStatusRes.ReceiptRequired);
        const bool meter = dc ? b.CurrentDemandRes.MeterInfo_isUsed : b.ChargingStatusRes.MeterInfo_isUsed;
        if (meter) {
            // The latest reading replaces the earlier one. An answer without MeterInfo changes
            // nothing, so a receipt after it repeats the last reading received.
            c.meterInfo = dc ? b.CurrentDemandRes.MeterInfo : b.ChargingStatusRes.MeterInfo;
            c.haveMeterInfo = true;
        }
        // The notification sits in a different status structure for DC and AC, so dc must agree
        // with the request that was just answered.
        const int notification = dc ? b.CurrentDemandRes.DC_EVSEStatus.EVSENotification
                                    : b.ChargingStatusRes.AC_EVSEStatus.EVSENotification;
        a.stopCharging = notification == iso1EVSENotificationType_StopCharging;
        return a;
    }
};

using Ctx = IsoContext;
using Body = iso1BodyType;

bool BuildPaymentServiceSelection(const EvConfig& cfg, Ctx& c, Body& b) {
    b.PaymentServiceSelectionReq_isUsed = 1;
    FillPaymentSelection<IsoTraits>(cfg, c, b.PaymentServiceSelectionReq);
    return true;
}

// Returning false makes Step fail with kEvErrConfig before anything is encoded or sent.
bool BuildPaymentDetails(const EvConfig& cfg, Ctx& c, Body& b) {
    b.PaymentDetailsReq_isUsed = 1;
    auto& r = b.PaymentDetailsReq;
    SetText(r.eMAID, cfg.emaid);
    auto& chain = r.ContractSignatureCertChain;
    const auto& leaf = c.contract.leafDer;
    // SetBytes cuts what does not fit without reporting it. This check turns an oversized
    // certificate into a failed build instead of a truncated one on the wire.
    if (leaf.size() > sizeof chain.Certificate.bytes) return false;
    SetBytes(chain.Certificate, leaf);
    // The optional element is flagged just when there is a sub-certificate to put in it.
    if (!c.contract.subDer.empty()) {
        chain.SubCertificates_isUsed = 1;
        for (const auto& sub : c.contract.subDer) {
            auto& arr = chain.SubCertificates.Certificate;
            // Both limits are tested before the write: a full array would be overrun, and an
            // oversized certificate would be cut short.
            if (arr.arrayLen >= iso1SubCertificatesType_Certificate_ARRAY_SIZE ||
                sub.size() > sizeof arr.array[0].bytes) {
                return false;
            }
            SetBytes(arr.array[arr.arrayLen++], sub);
        }
    }
    return true;
}

// With external payment the request stays without Id and challenge. With Contract, Complete signs
// what is filled in here, so the fields must be final when this returns.
bool BuildAuthorization(const EvConfig& cfg, Ctx& c, Body& b) {
    b.AuthorizationReq_isUsed = 1;
    if (cfg.payment == EvPayment::kContract) {
        auto& r = b.AuthorizationReq;
        r.Id_isUsed = 1;
        // Complete passes the same cfg.authorizationId to SignFragment; the two must agree for the
        // signature to refer to this element.
        SetText(r.Id, cfg.authorizationId);
        r.GenChallenge_isUsed = 1;
        SetBytes(r.GenChallenge, c.challenge);
    }
    return true;
}

bool BuildChargeParameterDiscovery(const EvConfig& cfg, Ctx&, Body& b) {
    b.ChargeParameterDiscoveryReq_isUsed = 1;
    auto& r = b.ChargeParameterDiscoveryReq;
    // Zero or a negative setting leaves the optional limit out of the request.
    if (cfg.maxEntriesSAScheduleTuple > 0) {
        r.MaxEntriesSAScheduleTuple_isUsed = 1;
        r.MaxEntriesSAScheduleTuple = static_cast<uint16_t>(cfg.maxEntriesSAScheduleTuple);
    }
    // Transfer mode and parameter block are set in the same branch, so they cannot disagree.
    if (cfg.energy == EvEnergy::kDc) {
        r.RequestedEnergyTransferMode = iso1EnergyTransferModeType_DC_extended;
        r.DC_EVChargeParameter_isUsed = 1;
        FillDcChargeParameter<IsoTraits>(cfg, r.DC_EVChargeParameter);
    } else {
        r.RequestedEnergyTransferMode = iso1EnergyTransferModeType_AC_three_phase_core;
        r.AC_EVChargeParameter_isUsed = 1;
        FillAcChargeParameter<IsoTraits>(cfg, r.AC_EVChargeParameter);
    }
    return true;
}

// Used for starting and for stopping; Run switches c.startCharging between the two requests.
bool BuildPowerDelivery(const EvConfig& cfg, Ctx& c, Body& b) {
    b.PowerDeliveryReq_isUsed = 1;
    auto& r = b.PowerDeliveryReq;
    r.ChargeProgress = c.startCharging ? iso1chargeProgressType_Start : iso1chargeProgressType_Stop;
    r.SAScheduleTupleID = c.saScheduleTupleId;
    // A profile belongs to the start request and needs a learnt schedule, since its entries are
    // made from that schedule.
    if (c.startCharging && cfg.sendChargingProfile && !c.schedule.empty()) {
        r.ChargingProfile_isUsed = 1;
        auto& entries = r.ChargingProfile.ProfileEntry;
        for (const auto& e : c.schedule) {
            // Entries that exceed the array are left out; the earlier ones are still sent.
            if (entries.arrayLen >= iso1ChargingProfileType_ProfileEntry_ARRAY_SIZE) break;
            auto& pe = entries.array[entries.arrayLen++];
            pe.ChargingProfileEntryStart = e.first;
            // The EV promises no more than its own maximum: with maxPowerW 11000, a PMax of 22000
            // becomes 11000, while 7000 stays 7000.
            IsoTraits::Phys(pe.ChargingProfileEntryMaxPower, std::min(e.second, cfg.maxPowerW), iso1unitSymbolType_W);
        }
    }
    // AC sessions leave this block out. In DC, ChargingComplete is false in the start request and
    // true in the stop request.
    if (cfg.energy == EvEnergy::kDc) {
        r.DC_EVPowerDeliveryParameter_isUsed = 1;
        EvStatus<IsoTraits>(cfg, r.DC_EVPowerDeliveryParameter.DC_EVStatus);
        r.DC_EVPowerDeliveryParameter.ChargingComplete = !c.startCharging;
    }
    return true;
}

// The body's SessionID is not set here because builders do not receive it; Complete adds it
// afterwards.
bool BuildMeteringReceipt(const EvConfig& cfg, Ctx& c, Body& b) {
    b.MeteringReceiptReq_isUsed = 1;
    auto& r = b.MeteringReceiptReq;
    if (cfg.payment == EvPayment::kContract) {
        r.Id_isUsed = 1;
        // Must equal the signedId that Complete uses for this request. Change both together, or
        // the signature refers to an Id that is not in the message.
        SetText(r.Id, "ID2");
    }
    r.SAScheduleTupleID_isUsed = 1;
    r.SAScheduleTupleID = c.saScheduleTupleId;
    // There may be no reading yet, for instance when a fault plays this request before the charge
    // loop; the text then fills the MeterID.
    if (c.haveMeterInfo) r.MeterInfo = c.meterInfo;
    else SetText(r.MeterInfo.MeterID, "unknown");
    return true;
}

// Only the mandatory elements, with a placeholder certificate and root: enough for the station's
// sequence checks, which come before any certificate work.
void PlaceholderRoot(iso1ListOfRootCertificateIDsType& roots) {
    // Shared by both certificate requests. One entry is filled and arrayLen set to 1 at the end,
    // so just that entry is encoded.
    auto& root = roots.RootCertificateID.array[0];
    SetText(root.X509IssuerName, "CN=root");
    root.X509SerialNumber.bytes[0] = 1;
    root.X509SerialNumber.bytesLen = 1;
    roots.RootCertificateID.arrayLen = 1;
}

// Run has no step for this request, so it is sent when a fault names it. Complete does not sign
// it.
bool BuildCertificateInstallation(const EvConfig&, Ctx&, Body& b) {
    b.CertificateInstallationReq_isUsed = 1;
    auto& r = b.CertificateInstallationReq;
    SetText(r.Id, "ID1");
    r.OEMProvisioningCert.bytes[0] = 0x30;
    r.OEMProvisioningCert.bytesLen = 1;
    PlaceholderRoot(r.ListOfRootCertificateIDs);
    return true;
}

// The eMAID comes from the configuration, while the certificate and root are fixed placeholders.
// Like the installation request, it goes out unsigned.
bool BuildCertificateUpdate(const EvConfig& cfg, Ctx&, Body& b) {
    b.CertificateUpdateReq_isUsed = 1;
    auto& r = b.CertificateUpdateReq;
    SetText(r.Id, "ID1");
    r.ContractSignatureCertChain.Certificate.bytes[0] = 0x30;
    r.ContractSignatureCertChain.Certificate.bytesLen = 1;
    SetText(r.eMAID, cfg.emaid);
    PlaceholderRoot(r.ListOfRootCertificateIDs);
    return true;
}

// Run sets c.pause from Pauses(cfg) just before this step. If a fault plays the request earlier,
// the flag is still false and the session asks to terminate.
bool BuildSessionStop(const EvConfig&, Ctx& c, Body& b) {
    b.SessionStopReq_isUsed = 1;
    b.SessionStopReq.ChargingSession = c.pause ? iso1chargingSessionType_Pause : iso1chargingSessionType_Terminate;
    return true;
}

// Build searches this table by name for regular steps and for a fault's replacement alike. It
// stands after the builders because its entries take their addresses, and it is built once, on the
// first call.
const std::vector<EvRequestBuilder<IsoTraits>>& IsoTraits::Requests() {
    static const std::vector<EvRequestBuilder<IsoTraits>> kRequests = {
        {"SessionSetupReq", BuildSessionSetup<IsoTraits>},
        {"ServiceDiscoveryReq", BuildServiceDiscovery<IsoTraits>},
        {"ServiceDetailReq", BuildServiceDetail<IsoTraits>},
        {"PaymentServiceSelectionReq", BuildPaymentServiceSelection},
        {"PaymentDetailsReq", BuildPaymentDetails},
        {"AuthorizationReq", BuildAuthorization},
        {"ChargeParameterDiscoveryReq", BuildChargeParameterDiscovery},
        {"CableCheckReq", BuildCableCheck<IsoTraits>},
        {"PreChargeReq", BuildPreCharge<IsoTraits>},
        {"PowerDeliveryReq", BuildPowerDelivery},
        {"CurrentDemandReq", BuildCurrentDemand<IsoTraits>},
        {"ChargingStatusReq", BuildChargingStatus<IsoTraits>},
        {"MeteringReceiptReq", BuildMeteringReceipt},
        {"WeldingDetectionReq", BuildWeldingDetection<IsoTraits>},
        {"CertificateInstallationReq", BuildCertificateInstallation},
        {"CertificateUpdateReq", BuildCertificateUpdate},
        {"SessionStopReq", BuildSessionStop},
    };
    return kRequests;
}

// MeteringReceiptReq repeats the SessionID in its body; Plug-and-Charge signs AuthorizationReq
// and MeteringReceiptReq in the header.
int IsoTraits::Complete(EvSession& s, Context& c, const std::string& name, Document& req,
                        const std::vector<uint8_t>& id) {
    const EvConfig& cfg = s.cfg;
    Body& body = req.V2G_Message.Body;
    // This must come before the copy into the fragment below, or the signature would cover a body
    // without its SessionID. The id is the one from the header, so a wrong-SessionID fault shows
    // up in both places.
    if (body.MeteringReceiptReq_isUsed) SetBytes(body.MeteringReceiptReq.SessionID, id);
    // Signing needs the Contract payment and a loaded key; without either, the request goes out as
    // built.
    const bool contract = cfg.payment == EvPayment::kContract && c.contract.key;
    if (!contract || !(body.AuthorizationReq_isUsed || body.MeteringReceiptReq_isUsed)) return kEvOk;
    // The signature is made over an EXI fragment that holds the signed element alone, not over the
    // whole document, so the element is copied into one.
    auto frag = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(frag.get());
    std::string signedId;
    if (body.AuthorizationReq_isUsed) {
        frag->AuthorizationReq_isUsed = 1;
        // A copy by value: changes made to the body after this line would not be covered by the
        // signature.
        frag->AuthorizationReq = body.AuthorizationReq;
        signedId = cfg.authorizationId;
    } else {
        frag->MeteringReceiptReq_isUsed = 1;
        frag->MeteringReceiptReq = body.MeteringReceiptReq;
        signedId = "ID2";
    }
    std::string error;
    iso1MessageHeaderType& h = req.V2G_Message.Header;
    // The signature is written straight into the request header; the key is lent for the call and
    // stays with the context.
    int rc = SignFragment(*frag, signedId, c.contract.key.get(), &h.Signature, &error);
    if (rc != kEvOk) return s.Fail(rc, name + ": " + error);
    // Set after success, so the encoder includes the signature just when there is a complete one.
    h.Signature_isUsed = 1;
    return kEvOk;
}

}  // namespace

// The driver and its IsoContext, including the loaded contract, last for this one call. A later
// call starts with an empty context and loads the contract again.
int RunIso(EvSession& session) {
    EvDriver<IsoTraits> driver(session);
    return driver.Run();
}

}  // namespace testev
