// Scripted station: ISO 15118-2 responses. The answer cycle is AnswerV2g's (scripted_secc_msgs.h);
// here are what ISO 15118-2 adds: old sessions joined after a pause, AC sessions with
// ChargingStatus, metering receipts, and Plug-and-Charge (the challenge, signed AuthorizationReq
// and MeteringReceiptReq checked with the contract certificate).
#include <openssl/ec.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "ev_sign.h"
#include "scripted_secc_msgs.h"

namespace {

// Answers ISO requests through the shared answer cycle, with IsoStation as the traits type and a
// table of response builders, and verifies the signatures of contract sessions. The builders
// depend on each other through the connection: payment selection decides whether signatures are
// checked, payment details store the leaf certificate and the challenge, and authorization and
// metering receipts are then checked against them. Paused session IDs are kept in the hooks
// instead, because the connection ends with SessionStop. SignatureOk checks the digest and the
// reference, then leaves the ECDSA step to VerifyRs.
template <typename T>
void SetText(T& field, const std::string& text) {
    // No terminator is written, so readers must go by charactersLen. The text has to fit the
    // field.
    memcpy(field.characters, text.data(), text.size());
    field.charactersLen = static_cast<uint16_t>(text.size());
}

// Offers the same member names as the DIN traits, so the shared templates compile against either.
// A member added for a template must be added to both.
struct IsoStation {
    using Document = iso1EXIDocument;
    using Body = iso1BodyType;
    using Code = iso1responseCodeType;

    static constexpr Code kOk = iso1responseCodeType_OK;
    static constexpr Code kFailed = iso1responseCodeType_FAILED;
    static constexpr Code kUnknownSession = iso1responseCodeType_FAILED_UnknownSession;
    static constexpr Code kSequenceError = iso1responseCodeType_FAILED_SequenceError;
    static constexpr iso1EVSEProcessingType kOngoing = iso1EVSEProcessingType_Ongoing;
    static constexpr iso1EVSEProcessingType kFinished = iso1EVSEProcessingType_Finished;
    static constexpr iso1EVSENotificationType kStopCharging = iso1EVSENotificationType_StopCharging;
    static constexpr iso1unitSymbolType kVolt = iso1unitSymbolType_V;
    static constexpr iso1unitSymbolType kAmpere = iso1unitSymbolType_A;

    static void Clear(Document& d) { init_iso1EXIDocument(&d); }
    static void ClearBody(Body& b) { init_iso1BodyType(&b); }
    static int Decode(exi_bitstream_t* s, Document* d) { return decode_iso1ExiDocument(s, d); }
    static int Encode(exi_bitstream_t* s, const Document* d) { return encode_iso1ExiDocument(s, d); }

    static void Phys(iso1PhysicalValueType& p, int16_t value, int8_t multiplier, iso1unitSymbolType unit) {
        p.Value = value;
        p.Multiplier = multiplier;
        p.Unit = unit;
    }
    static void DcStatus(iso1DC_EVSEStatusType& s) {
        s.EVSEStatusCode = iso1DC_EVSEStatusCodeType_EVSE_Ready;
        s.EVSENotification = iso1EVSENotificationType_None;
        s.NotificationMaxDelay = 0;
        // The isolation level is optional in ISO, so it is sent only with its flag set.
        s.EVSEIsolationStatus_isUsed = 1;
        s.EVSEIsolationStatus = iso1isolationLevelType_Valid;
    }

    // The returned text is the field's own name and has to match the keys in Responses and in the
    // sequence table.
    static const char* RequestName(const Body& b) {
#define ISO_REQ(N) \
    if (b.N##_isUsed) return #N;
        ISO_REQ(SessionSetupReq) ISO_REQ(ServiceDiscoveryReq) ISO_REQ(ServiceDetailReq)
        ISO_REQ(PaymentServiceSelectionReq) ISO_REQ(PaymentDetailsReq) ISO_REQ(AuthorizationReq)
        ISO_REQ(ChargeParameterDiscoveryReq) ISO_REQ(PowerDeliveryReq) ISO_REQ(MeteringReceiptReq)
        ISO_REQ(SessionStopReq) ISO_REQ(CertificateUpdateReq) ISO_REQ(CertificateInstallationReq)
        ISO_REQ(ChargingStatusReq) ISO_REQ(CableCheckReq) ISO_REQ(PreChargeReq) ISO_REQ(CurrentDemandReq)
        ISO_REQ(WeldingDetectionReq)
#undef ISO_REQ
        return "";
    }

    // Covers the same fifteen responses that the table in Responses can produce; a new one must be
    // added in both places.
    static void SetCode(Body& b, Code code) {
#define ISO_CODE(N) \
    if (b.N##_isUsed) b.N.ResponseCode = code;
        ISO_CODE(SessionSetupRes) ISO_CODE(ServiceDiscoveryRes) ISO_CODE(ServiceDetailRes)
        ISO_CODE(PaymentServiceSelectionRes) ISO_CODE(PaymentDetailsRes) ISO_CODE(AuthorizationRes)
        ISO_CODE(ChargeParameterDiscoveryRes) ISO_CODE(PowerDeliveryRes) ISO_CODE(MeteringReceiptRes)
        ISO_CODE(SessionStopRes) ISO_CODE(ChargingStatusRes) ISO_CODE(CableCheckRes) ISO_CODE(PreChargeRes)
        ISO_CODE(CurrentDemandRes) ISO_CODE(WeldingDetectionRes)
#undef ISO_CODE
    }

    static const std::vector<ResponseBuilder<IsoStation>>& Responses();
};

using Doc = iso1EXIDocument;
using Body = iso1BodyType;
using Code = iso1responseCodeType;
using Conn = ScriptedSecc::Conn;

// Encodes one element on its own and cuts the buffer to the bytes written. The result is empty
// when encoding fails, for example because the element needs more than 4096 bytes.
std::vector<uint8_t> FragmentBytes(const iso1EXIFragment& f) {
    std::vector<uint8_t> buf(4096);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    if (encode_iso1ExiFragment(&s, &f) != 0) return {};
    buf.resize(s.pos);
    return buf;
}

// The XML signature check of a signed request: digest of the element's fragment, reference to
// "#Id", ECDSA over the xmldsig fragment of SignedInfo with the contract certificate's key.
bool SignatureOk(const Conn& c, const iso1MessageHeaderType& h, const iso1EXIFragment& element, const std::string& id) {
    if (!h.Signature_isUsed || h.Signature.SignedInfo.Reference.arrayLen < 1) return false;
    // Just the first Reference is checked; it must point at the signed element, so an Id of ID1
    // needs the URI #ID1.
    const iso1ReferenceType& ref = h.Signature.SignedInfo.Reference.array[0];
    if (!ref.URI_isUsed || std::string(ref.URI.characters, ref.URI.charactersLen) != "#" + id) return false;
    const std::vector<uint8_t> bytes = FragmentBytes(element);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    // The length is compared first, so memcmp reads no more than the digest that was received.
    if (ref.DigestValue.bytesLen != sizeof digest || memcmp(ref.DigestValue.bytes, digest, sizeof digest) != 0) {
        return false;
    }
    // The EV signs SignedInfo and not the element; the digest inside it ties the two together.
    // SignedInfo is encoded again from the decoded structure, so this must give the very bytes the
    // EV signed.
    const std::vector<uint8_t> siBytes = testev::SignedInfoBytes(h.Signature.SignedInfo);
    if (siBytes.empty()) return false;
    const auto& sv = h.Signature.SignatureValue.CONTENT;
    // The key comes from the certificate stored by PaymentDetails on this connection. Without one
    // the vector is empty and VerifyRs returns false.
    return VerifyRs(c.contractLeaf, siBytes.data(), siBytes.size(), sv.bytes, sv.bytesLen);
}

// A session paused with SessionStop is joined again by a SessionSetupReq with its SessionID.
Code SessionSetup(MsgHooks& h, Conn& c, const Doc& rq, Body& b) {
    b.SessionSetupRes_isUsed = 1;
    SetText(b.SessionSetupRes.EVSEID, "DE*TST*E1");
    const auto& sid = rq.V2G_Message.Header.SessionID;
    std::vector<uint8_t> asked(sid.bytes, sid.bytes + sid.bytesLen);
    // Erasing finds and removes the ID in one step, so a paused session can be joined once per
    // pause. An ID that is not in the set leads to a new session below.
    if (h.paused.erase(asked) != 0) {
        c.sessionId = asked;
        return iso1responseCodeType_OK_OldSessionJoined;
    }
    const uint32_t n = h.nextSession++;
    // With the counter at its initial 0x11223300 the ID is A5 5A 00 01 11 22 33 00.
    c.sessionId = {0xA5, 0x5A, 0, 1, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    return iso1responseCodeType_OK_NewSessionEstablished;
}

Code ServiceDiscovery(MsgHooks&, Conn&, const Doc&, Body& b) {
    b.ServiceDiscoveryRes_isUsed = 1;
    auto& r = b.ServiceDiscoveryRes;
    r.PaymentOptionList.PaymentOption.arrayLen = 2;
    r.PaymentOptionList.PaymentOption.array[0] = iso1paymentOptionType_ExternalPayment;
    r.PaymentOptionList.PaymentOption.array[1] = iso1paymentOptionType_Contract;
    r.ChargeService.ServiceID = 1;
    r.ChargeService.ServiceCategory = iso1serviceCategoryType_EVCharging;
    auto& modes = r.ChargeService.SupportedEnergyTransferMode.EnergyTransferMode;
    modes.arrayLen = 2;
    modes.array[0] = iso1EnergyTransferModeType_DC_extended;
    modes.array[1] = iso1EnergyTransferModeType_AC_three_phase_core;
    return iso1responseCodeType_OK;
}

Code ServiceDetail(MsgHooks&, Conn&, const Doc& rq, Body& b) {
    b.ServiceDetailRes_isUsed = 1;
    b.ServiceDetailRes.ServiceID = rq.V2G_Message.Body.ServiceDetailReq.ServiceID;
    return iso1responseCodeType_OK;
}

Code PaymentServiceSelection(MsgHooks&, Conn& c, const Doc& rq, Body& b) {
    b.PaymentServiceSelectionRes_isUsed = 1;
    // Authorization and MeteringReceipt check signatures only if this is set.
    c.contract = rq.V2G_Message.Body.PaymentServiceSelectionReq.SelectedPaymentOption == iso1paymentOptionType_Contract;
    return iso1responseCodeType_OK;
}

Code PaymentDetails(MsgHooks& h, Conn& c, const Doc& rq, Body& b) {
    b.PaymentDetailsRes_isUsed = 1;
    const auto& cert = rq.V2G_Message.Body.PaymentDetailsReq.ContractSignatureCertChain.Certificate;
    // Kept for the later signature checks, since signed requests are verified with this
    // certificate's key.
    c.contractLeaf.assign(cert.bytes, cert.bytes + cert.bytesLen);
    c.challenge.resize(16);
    // Predictable, yet different from one new session to the next: after the first session the
    // counter ends in 01, so the bytes run from 0x31 to 0x40.
    for (size_t i = 0; i < 16; ++i) c.challenge[i] = static_cast<uint8_t>(0x30 + i + h.nextSession);
    // Lets a test compare the challenge through LastChallenge.
    h.lastChallenge = c.challenge;
    memcpy(b.PaymentDetailsRes.GenChallenge.bytes, c.challenge.data(), 16);
    b.PaymentDetailsRes.GenChallenge.bytesLen = 16;
    b.PaymentDetailsRes.EVSETimeStamp = 1700000000;
    return iso1responseCodeType_OK;
}

Code Authorization(MsgHooks& h, Conn& c, const Doc& rq, Body& b) {
    b.AuthorizationRes_isUsed = 1;
    Code code = iso1responseCodeType_OK;
    if (c.contract) {
        const auto& r = rq.V2G_Message.Body.AuthorizationReq;
        // The signature covers the request element alone, so it is copied into an otherwise empty
        // fragment and encoded from there.
        auto frag = std::make_unique<iso1EXIFragment>();
        init_iso1EXIFragment(frag.get());
        frag->AuthorizationReq_isUsed = 1;
        frag->AuthorizationReq = r;
        // The length test comes first, so memcmp runs over equal sizes.
        const bool challengeOk = r.GenChallenge_isUsed && r.GenChallenge.bytesLen == c.challenge.size() &&
                                 memcmp(r.GenChallenge.bytes, c.challenge.data(), c.challenge.size()) == 0;
        // Stored as 1 or 0 even when the challenge is wrong, so the record shows the signature's
        // result by itself. A request without an Id counts as unsigned and gives 0.
        c.signatureOk = r.Id_isUsed && SignatureOk(c, rq.V2G_Message.Header, *frag,
                                                   std::string(r.Id.characters, r.Id.charactersLen));
        // A wrong challenge takes precedence: if both checks fail, the EV sees
        // FAILED_ChallengeInvalid.
        if (!challengeOk) code = iso1responseCodeType_FAILED_ChallengeInvalid;
        else if (!c.signatureOk) code = iso1responseCodeType_FAILED_SignatureError;
    }
    b.AuthorizationRes.EVSEProcessing = Processing<IsoStation>(c.authorizations, h.config.authorizationOngoing);
    return code;
}

Code ChargeParameterDiscovery(MsgHooks& h, Conn& c, const Doc& rq, Body& b) {
    const ScriptedSeccConfig& cfg = h.config;
    b.ChargeParameterDiscoveryRes_isUsed = 1;
    auto& r = b.ChargeParameterDiscoveryRes;
    r.EVSEProcessing = Processing<IsoStation>(c.chargeParameters, cfg.chargeParameterOngoing);
    r.SAScheduleList_isUsed = 1;
    auto& t = r.SAScheduleList.SAScheduleTuple;
    t.arrayLen = 1;
    // The charge loop's answers name this tuple again, so the ID must stay the same in
    // ChargeLoopReceipt.
    t.array[0].SAScheduleTupleID = 7;
    auto& e = t.array[0].PMaxSchedule.PMaxScheduleEntry;
    for (const auto& s : cfg.schedule) {
        auto& x = e.array[e.arrayLen++];
        x.RelativeTimeInterval_isUsed = 1;
        x.RelativeTimeInterval.start = s.first;
        // Sent in units of 10 W to fit 16 bits: 11000.0 W becomes 1100 with multiplier 1. Anything
        // below 10 W is cut off, so 7005.0 W is sent as 7000 W.
        IsoStation::Phys(x.PMax, static_cast<int16_t>(s.second / 10), 1, iso1unitSymbolType_W);
    }
    // The kind of parameter the EV sent chooses between DC and AC; the requested transfer mode is
    // not consulted.
    if (rq.V2G_Message.Body.ChargeParameterDiscoveryReq.DC_EVChargeParameter_isUsed) {
        r.DC_EVSEChargeParameter_isUsed = 1;
        FillDcLimits<IsoStation>(r.DC_EVSEChargeParameter);
        // 5000 with multiplier 1 is 50000 W.
        IsoStation::Phys(r.DC_EVSEChargeParameter.EVSEMaximumPowerLimit, 5000, 1, iso1unitSymbolType_W);
    } else {
        r.AC_EVSEChargeParameter_isUsed = 1;
        IsoStation::Phys(r.AC_EVSEChargeParameter.EVSENominalVoltage, 230, 0, iso1unitSymbolType_V);
        IsoStation::Phys(r.AC_EVSEChargeParameter.EVSEMaxCurrent, 32, 0, iso1unitSymbolType_A);
    }
    return iso1responseCodeType_OK;
}

Code PowerDelivery(MsgHooks&, Conn&, const Doc& rq, Body& b) {
    b.PowerDeliveryRes_isUsed = 1;
    // DC is again recognized by the EV's optional DC parameter. A request without it gets an AC
    // status, whose fields keep their cleared values.
    if (rq.V2G_Message.Body.PowerDeliveryReq.DC_EVPowerDeliveryParameter_isUsed) {
        b.PowerDeliveryRes.DC_EVSEStatus_isUsed = 1;
        IsoStation::DcStatus(b.PowerDeliveryRes.DC_EVSEStatus);
    } else {
        b.PowerDeliveryRes.AC_EVSEStatus_isUsed = 1;
    }
    return iso1responseCodeType_OK;
}

// The charge loop's answers carry the station's EVSEID and tuple, and a meter reading to be
// receipted when the configuration asks for receipts.
template <typename R>
void ChargeLoopReceipt(const ScriptedSeccConfig& cfg, const Conn& c, R& r) {
    SetText(r.EVSEID, "DE*TST*E1");
    r.SAScheduleTupleID = 7;
    if (cfg.receiptRequired) {
        r.ReceiptRequired_isUsed = 1;
        r.ReceiptRequired = 1;
        r.MeterInfo_isUsed = 1;
        SetText(r.MeterInfo.MeterID, "METER1");
        r.MeterInfo.MeterReading_isUsed = 1;
        // The reading grows with the loop count: ChargingStatus counts before it calls this, so
        // its first answer shows 1001 and its third 1003.
        r.MeterInfo.MeterReading = 1000 + c.loops;
    }
}

Code CurrentDemand(MsgHooks& h, Conn& c, const Doc& rq, Body& b) {
    // Runs before ChargeLoopReceipt, which adds to the same response.
    FillCurrentDemandValues<IsoStation>(h, c, rq, b);
    ChargeLoopReceipt(h.config, c, b.CurrentDemandRes);
    return iso1responseCodeType_OK;
}

Code ChargingStatus(MsgHooks& h, Conn& c, const Doc&, Body& b) {
    b.ChargingStatusRes_isUsed = 1;
    auto& r = b.ChargingStatusRes;
    // Counted before the comparison, so with stopChargingAfter at 3 the first two answers carry no
    // stop and the third and later ones do. The default of -1 turns this off.
    ++c.loops;
    if (h.config.stopChargingAfter > 0 && c.loops >= h.config.stopChargingAfter) {
        r.AC_EVSEStatus.EVSENotification = iso1EVSENotificationType_StopCharging;
    }
    ChargeLoopReceipt(h.config, c, r);
    return iso1responseCodeType_OK;
}

Code MeteringReceipt(MsgHooks&, Conn& c, const Doc& rq, Body& b) {
    b.MeteringReceiptRes_isUsed = 1;
    b.MeteringReceiptRes.AC_EVSEStatus_isUsed = 1;
    // With external payment no signature is expected, and signatureOk stays at -1.
    if (!c.contract) return iso1responseCodeType_OK;
    const auto& r = rq.V2G_Message.Body.MeteringReceiptReq;
    // Like AuthorizationReq, the receipt is signed as a fragment of its own, so the digest must be
    // taken over this element alone.
    auto frag = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(frag.get());
    frag->MeteringReceiptReq_isUsed = 1;
    frag->MeteringReceiptReq = r;
    c.signatureOk = r.Id_isUsed && SignatureOk(c, rq.V2G_Message.Header, *frag,
                                               std::string(r.Id.characters, r.Id.charactersLen));
    return c.signatureOk ? iso1responseCodeType_OK : iso1responseCodeType_FAILED_MeteringSignatureNotValid;
}

Code SessionStop(MsgHooks& h, Conn& c, const Doc& rq, Body& b) {
    b.SessionStopRes_isUsed = 1;
    // Only a pause makes the ID joinable; after a termination the same ID would lead to a new
    // session.
    if (rq.V2G_Message.Body.SessionStopReq.ChargingSession == iso1chargingSessionType_Pause) {
        h.paused.insert(c.sessionId);
    }
    // The reply still goes out before ServeOne ends the connection, so a paused EV returns on a
    // new one.
    c.closeAfter = true;
    return iso1responseCodeType_OK;
}

// The keys must be spelled as RequestName returns them. Entries naming a template instance use the
// code shared with DIN; the others are the builders above.
const std::vector<ResponseBuilder<IsoStation>>& IsoStation::Responses() {
    static const std::vector<ResponseBuilder<IsoStation>> kResponses = {
        {"SessionSetupReq", SessionSetup},
        {"ServiceDiscoveryReq", ServiceDiscovery},
        {"ServiceDetailReq", ServiceDetail},
        {"PaymentServiceSelectionReq", PaymentServiceSelection},
        {"PaymentDetailsReq", PaymentDetails},
        {"AuthorizationReq", Authorization},
        {"ChargeParameterDiscoveryReq", ChargeParameterDiscovery},
        {"CableCheckReq", FillCableCheck<IsoStation>},
        {"PreChargeReq", FillPreCharge<IsoStation>},
        {"PowerDeliveryReq", PowerDelivery},
        {"CurrentDemandReq", CurrentDemand},
        {"ChargingStatusReq", ChargingStatus},
        {"MeteringReceiptReq", MeteringReceipt},
        {"WeldingDetectionReq", FillWeldingDetection<IsoStation>},
        {"SessionStopReq", SessionStop},
    };
    return kResponses;
}

}  // namespace

// Checks a raw 64-byte signature, r and then s with 32 bytes each, over n bytes of data. OpenSSL's
// EVP interface expects ECDSA signatures in DER, so the pair is converted first. Another length,
// an empty or unreadable certificate, or a failing step gives false.
bool VerifyRs(const std::vector<uint8_t>& certDer, const uint8_t* data, size_t n, const uint8_t* rs, size_t rsLen) {
    if (rsLen != 64 || certDer.empty()) return false;
    // d2i_X509 moves the pointer it is given, hence a separate variable.
    const unsigned char* p = certDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    if (cert == nullptr) return false;
    // The key holds its own reference, so the certificate can be freed right away.
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, and ECDSA_SIG_free releases them with
    // it.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself; it is released with OPENSSL_free below.
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The conditions stop at the first failure, and the cleanup below runs either way.
    const bool ok = key != nullptr && derLen > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<size_t>(derLen), data, n) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return ok;
}

// Called by the station's Answer once the handshake has set the protocol to 1.
bool AnswerIso(MsgHooks& h, ScriptedSecc::Conn& c, std::vector<uint8_t>* out) {
    return AnswerV2g<IsoStation>(h, c, out);
}
