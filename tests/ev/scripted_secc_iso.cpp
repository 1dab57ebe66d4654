// Scripted station: supportedAppProtocol and ISO 15118-2 responses.
#include <algorithm>
#include <openssl/ec.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "exi_codec.hpp"
#include "scripted_secc_msgs.h"

namespace {

template <typename T>
void SetText(T& field, const std::string& text) {
    memcpy(field.characters, text.data(), text.size());
    field.charactersLen = static_cast<uint16_t>(text.size());
}

void Phys(iso1PhysicalValueType& p, int16_t value, int8_t multiplier, iso1unitSymbolType unit) {
    p.Value = value;
    p.Multiplier = multiplier;
    p.Unit = unit;
}

bool Encode(const iso1EXIDocument& doc, std::vector<uint8_t>* out) {
    out->assign(8192, 0);
    exi_bitstream_t s;
    exi_bitstream_init(&s, out->data(), out->size(), 0);
    if (encode_iso1ExiDocument(&s, &doc) != 0) return false;
    out->resize(s.pos);
    return true;
}

std::vector<uint8_t> FragmentBytes(const iso1EXIFragment& f) {
    std::vector<uint8_t> buf(4096);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    if (encode_iso1ExiFragment(&s, &f) != 0) return {};
    buf.resize(s.pos);
    return buf;
}

// The XML signature check of a signed request: digest of the element's fragment, reference to
// "#Id", ECDSA over the SignedInfo fragment with the contract certificate's key.
bool SignatureOk(const ScriptedSecc::Conn& c, const iso1MessageHeaderType& h, const iso1EXIFragment& element,
                 const std::string& id) {
    if (!h.Signature_isUsed || h.Signature.SignedInfo.Reference.arrayLen < 1) return false;
    const iso1ReferenceType& ref = h.Signature.SignedInfo.Reference.array[0];
    if (!ref.URI_isUsed || std::string(ref.URI.characters, ref.URI.charactersLen) != "#" + id) return false;
    const std::vector<uint8_t> bytes = FragmentBytes(element);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    if (ref.DigestValue.bytesLen != sizeof digest || memcmp(ref.DigestValue.bytes, digest, sizeof digest) != 0) {
        return false;
    }
    auto si = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(si.get());
    si->SignedInfo_isUsed = 1;
    si->SignedInfo = h.Signature.SignedInfo;
    const std::vector<uint8_t> siBytes = FragmentBytes(*si);
    const auto& sv = h.Signature.SignatureValue.CONTENT;
    return VerifyRs(c.contractLeaf, siBytes.data(), siBytes.size(), sv.bytes, sv.bytesLen);
}

const char* RequestName(const iso1BodyType& b) {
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

void DcStatus(iso1DC_EVSEStatusType& s) {
    s.EVSEStatusCode = iso1DC_EVSEStatusCodeType_EVSE_Ready;
    s.EVSENotification = iso1EVSENotificationType_None;
    s.NotificationMaxDelay = 0;
    s.EVSEIsolationStatus_isUsed = 1;
    s.EVSEIsolationStatus = iso1isolationLevelType_Valid;
}

// Fills the response of `name` with every mandatory field and ResponseCode OK; returns the code
// the station answers with.
iso1responseCodeType Fill(MsgHooks& h, ScriptedSecc::Conn& c, const std::string& name, const iso1EXIDocument& rq,
                          iso1BodyType& b) {
    const iso1BodyType& q = rq.V2G_Message.Body;
    const ScriptedSeccConfig& cfg = h.config;
    iso1responseCodeType code = iso1responseCodeType_OK;
    if (name == "SessionSetupReq") {
        b.SessionSetupRes_isUsed = 1;
        SetText(b.SessionSetupRes.EVSEID, "DE*TST*E1");
        const auto& sid = rq.V2G_Message.Header.SessionID;
        std::vector<uint8_t> asked(sid.bytes, sid.bytes + sid.bytesLen);
        if (h.paused.erase(asked) != 0) {
            c.sessionId = asked;
            code = iso1responseCodeType_OK_OldSessionJoined;
        } else {
            const uint32_t n = h.nextSession++;
            c.sessionId = {0xA5, 0x5A, 0, 1, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
            code = iso1responseCodeType_OK_NewSessionEstablished;
        }
    } else if (name == "ServiceDiscoveryReq") {
        b.ServiceDiscoveryRes_isUsed = 1;
        auto& r = b.ServiceDiscoveryRes;
        r.PaymentOptionList.PaymentOption.arrayLen = 2;
        r.PaymentOptionList.PaymentOption.array[0] = iso1paymentOptionType_ExternalPayment;
        r.PaymentOptionList.PaymentOption.array[1] = iso1paymentOptionType_Contract;
        r.ChargeService.ServiceID = 1;
        r.ChargeService.ServiceCategory = iso1serviceCategoryType_EVCharging;
        r.ChargeService.SupportedEnergyTransferMode.EnergyTransferMode.arrayLen = 2;
        r.ChargeService.SupportedEnergyTransferMode.EnergyTransferMode.array[0] = iso1EnergyTransferModeType_DC_extended;
        r.ChargeService.SupportedEnergyTransferMode.EnergyTransferMode.array[1] = iso1EnergyTransferModeType_AC_three_phase_core;
    } else if (name == "ServiceDetailReq") {
        b.ServiceDetailRes_isUsed = 1;
        b.ServiceDetailRes.ServiceID = q.ServiceDetailReq.ServiceID;
    } else if (name == "PaymentServiceSelectionReq") {
        b.PaymentServiceSelectionRes_isUsed = 1;
        c.contract = q.PaymentServiceSelectionReq.SelectedPaymentOption == iso1paymentOptionType_Contract;
    } else if (name == "PaymentDetailsReq") {
        b.PaymentDetailsRes_isUsed = 1;
        const auto& cert = q.PaymentDetailsReq.ContractSignatureCertChain.Certificate;
        c.contractLeaf.assign(cert.bytes, cert.bytes + cert.bytesLen);
        c.challenge.resize(16);
        for (size_t i = 0; i < 16; ++i) c.challenge[i] = static_cast<uint8_t>(0x30 + i + h.nextSession);
        h.lastChallenge = c.challenge;
        memcpy(b.PaymentDetailsRes.GenChallenge.bytes, c.challenge.data(), 16);
        b.PaymentDetailsRes.GenChallenge.bytesLen = 16;
        b.PaymentDetailsRes.EVSETimeStamp = 1700000000;
    } else if (name == "AuthorizationReq") {
        b.AuthorizationRes_isUsed = 1;
        if (c.contract) {
            const auto& r = q.AuthorizationReq;
            auto frag = std::make_unique<iso1EXIFragment>();
            init_iso1EXIFragment(frag.get());
            frag->AuthorizationReq_isUsed = 1;
            frag->AuthorizationReq = r;
            const bool challengeOk = r.GenChallenge_isUsed && r.GenChallenge.bytesLen == c.challenge.size() &&
                                     memcmp(r.GenChallenge.bytes, c.challenge.data(), c.challenge.size()) == 0;
            c.signatureOk = r.Id_isUsed && SignatureOk(c, rq.V2G_Message.Header, *frag,
                                                       std::string(r.Id.characters, r.Id.charactersLen));
            if (!challengeOk) code = iso1responseCodeType_FAILED_ChallengeInvalid;
            else if (!c.signatureOk) code = iso1responseCodeType_FAILED_SignatureError;
        }
        b.AuthorizationRes.EVSEProcessing = c.authorizations++ < cfg.authorizationOngoing
                                                ? iso1EVSEProcessingType_Ongoing
                                                : iso1EVSEProcessingType_Finished;
    } else if (name == "ChargeParameterDiscoveryReq") {
        b.ChargeParameterDiscoveryRes_isUsed = 1;
        auto& r = b.ChargeParameterDiscoveryRes;
        const bool finished = c.chargeParameters++ >= cfg.chargeParameterOngoing;
        r.EVSEProcessing = finished ? iso1EVSEProcessingType_Finished : iso1EVSEProcessingType_Ongoing;
        r.SAScheduleList_isUsed = 1;
        auto& t = r.SAScheduleList.SAScheduleTuple;
        t.arrayLen = 1;
        t.array[0].SAScheduleTupleID = 7;
        auto& e = t.array[0].PMaxSchedule.PMaxScheduleEntry;
        for (const auto& s : cfg.schedule) {
            auto& x = e.array[e.arrayLen++];
            x.RelativeTimeInterval_isUsed = 1;
            x.RelativeTimeInterval.start = s.first;
            Phys(x.PMax, static_cast<int16_t>(s.second / 10), 1, iso1unitSymbolType_W);
        }
        if (q.ChargeParameterDiscoveryReq.DC_EVChargeParameter_isUsed) {
            r.DC_EVSEChargeParameter_isUsed = 1;
            auto& p = r.DC_EVSEChargeParameter;
            DcStatus(p.DC_EVSEStatus);
            Phys(p.EVSEMaximumCurrentLimit, 200, 0, iso1unitSymbolType_A);
            Phys(p.EVSEMaximumPowerLimit, 5000, 1, iso1unitSymbolType_W);
            Phys(p.EVSEMaximumVoltageLimit, 500, 0, iso1unitSymbolType_V);
            Phys(p.EVSEMinimumCurrentLimit, 0, 0, iso1unitSymbolType_A);
            Phys(p.EVSEMinimumVoltageLimit, 150, 0, iso1unitSymbolType_V);
            Phys(p.EVSEPeakCurrentRipple, 1, 0, iso1unitSymbolType_A);
        } else {
            r.AC_EVSEChargeParameter_isUsed = 1;
            Phys(r.AC_EVSEChargeParameter.EVSENominalVoltage, 230, 0, iso1unitSymbolType_V);
            Phys(r.AC_EVSEChargeParameter.EVSEMaxCurrent, 32, 0, iso1unitSymbolType_A);
        }
    } else if (name == "CableCheckReq") {
        b.CableCheckRes_isUsed = 1;
        DcStatus(b.CableCheckRes.DC_EVSEStatus);
        b.CableCheckRes.EVSEProcessing = c.cableChecks++ < cfg.cableCheckOngoing ? iso1EVSEProcessingType_Ongoing
                                                                                 : iso1EVSEProcessingType_Finished;
    } else if (name == "PreChargeReq") {
        b.PreChargeRes_isUsed = 1;
        DcStatus(b.PreChargeRes.DC_EVSEStatus);
        // The voltage ramps towards the EV's target and reaches it at the configured step.
        const auto& t = q.PreChargeReq.EVTargetVoltage;
        const int step = ++c.preCharges;
        const int value = step >= cfg.preChargeSteps ? t.Value : t.Value * step / (cfg.preChargeSteps + 1);
        Phys(b.PreChargeRes.EVSEPresentVoltage, static_cast<int16_t>(value), t.Multiplier, iso1unitSymbolType_V);
    } else if (name == "PowerDeliveryReq") {
        b.PowerDeliveryRes_isUsed = 1;
        if (q.PowerDeliveryReq.DC_EVPowerDeliveryParameter_isUsed) {
            b.PowerDeliveryRes.DC_EVSEStatus_isUsed = 1;
            DcStatus(b.PowerDeliveryRes.DC_EVSEStatus);
        } else {
            b.PowerDeliveryRes.AC_EVSEStatus_isUsed = 1;
        }
    } else if (name == "CurrentDemandReq") {
        b.CurrentDemandRes_isUsed = 1;
        auto& r = b.CurrentDemandRes;
        DcStatus(r.DC_EVSEStatus);
        ++c.loops;
        if (cfg.stopChargingAfter > 0 && c.loops >= cfg.stopChargingAfter) {
            r.DC_EVSEStatus.EVSENotification = iso1EVSENotificationType_StopCharging;
        }
        r.EVSEPresentVoltage = q.CurrentDemandReq.EVTargetVoltage;
        r.EVSEPresentCurrent = q.CurrentDemandReq.EVTargetCurrent;
        SetText(r.EVSEID, "DE*TST*E1");
        r.SAScheduleTupleID = 7;
        if (cfg.receiptRequired) {
            r.ReceiptRequired_isUsed = 1;
            r.ReceiptRequired = 1;
            r.MeterInfo_isUsed = 1;
            SetText(r.MeterInfo.MeterID, "METER1");
            r.MeterInfo.MeterReading_isUsed = 1;
            r.MeterInfo.MeterReading = 1000 + c.loops;
        }
    } else if (name == "ChargingStatusReq") {
        b.ChargingStatusRes_isUsed = 1;
        auto& r = b.ChargingStatusRes;
        ++c.loops;
        if (cfg.stopChargingAfter > 0 && c.loops >= cfg.stopChargingAfter) {
            r.AC_EVSEStatus.EVSENotification = iso1EVSENotificationType_StopCharging;
        }
        SetText(r.EVSEID, "DE*TST*E1");
        r.SAScheduleTupleID = 7;
        if (cfg.receiptRequired) {
            r.ReceiptRequired_isUsed = 1;
            r.ReceiptRequired = 1;
            r.MeterInfo_isUsed = 1;
            SetText(r.MeterInfo.MeterID, "METER1");
            r.MeterInfo.MeterReading_isUsed = 1;
            r.MeterInfo.MeterReading = 1000 + c.loops;
        }
    } else if (name == "MeteringReceiptReq") {
        b.MeteringReceiptRes_isUsed = 1;
        b.MeteringReceiptRes.AC_EVSEStatus_isUsed = 1;
        if (c.contract) {
            const auto& r = q.MeteringReceiptReq;
            auto frag = std::make_unique<iso1EXIFragment>();
            init_iso1EXIFragment(frag.get());
            frag->MeteringReceiptReq_isUsed = 1;
            frag->MeteringReceiptReq = r;
            c.signatureOk = r.Id_isUsed && SignatureOk(c, rq.V2G_Message.Header, *frag,
                                                       std::string(r.Id.characters, r.Id.charactersLen));
            if (!c.signatureOk) code = iso1responseCodeType_FAILED_MeteringSignatureNotValid;
        }
    } else if (name == "WeldingDetectionReq") {
        b.WeldingDetectionRes_isUsed = 1;
        DcStatus(b.WeldingDetectionRes.DC_EVSEStatus);
        Phys(b.WeldingDetectionRes.EVSEPresentVoltage, 0, 0, iso1unitSymbolType_V);
    } else if (name == "SessionStopReq") {
        b.SessionStopRes_isUsed = 1;
        if (q.SessionStopReq.ChargingSession == iso1chargingSessionType_Pause) h.paused.insert(c.sessionId);
        c.closeAfter = true;
    }
    return code;
}

void SetCode(iso1BodyType& b, iso1responseCodeType code) {
#define ISO_CODE(N) \
    if (b.N##_isUsed) b.N.ResponseCode = code;
    ISO_CODE(SessionSetupRes) ISO_CODE(ServiceDiscoveryRes) ISO_CODE(ServiceDetailRes)
    ISO_CODE(PaymentServiceSelectionRes) ISO_CODE(PaymentDetailsRes) ISO_CODE(AuthorizationRes)
    ISO_CODE(ChargeParameterDiscoveryRes) ISO_CODE(PowerDeliveryRes) ISO_CODE(MeteringReceiptRes)
    ISO_CODE(SessionStopRes) ISO_CODE(ChargingStatusRes) ISO_CODE(CableCheckRes) ISO_CODE(PreChargeRes)
    ISO_CODE(CurrentDemandRes) ISO_CODE(WeldingDetectionRes)
#undef ISO_CODE
}

}  // namespace

bool VerifyRs(const std::vector<uint8_t>& certDer, const uint8_t* data, size_t n, const uint8_t* rs, size_t rsLen) {
    if (rsLen != 64 || certDer.empty()) return false;
    const unsigned char* p = certDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    if (cert == nullptr) return false;
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = key != nullptr && derLen > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<size_t>(derLen), data, n) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return ok;
}

bool AnswerHandshake(const ScriptedSeccConfig& config, ScriptedSecc::Conn& c, std::vector<uint8_t>* out) {
    auto doc = std::make_unique<appHandEXIDocument>();
    init_appHandEXIDocument(doc.get());
    exi_bitstream_t s;
    exi_bitstream_init(&s, c.request.data(), c.request.size(), 0);
    if (decode_appHandExiDocument(&s, doc.get()) != 0 || !doc->supportedAppProtocolReq_isUsed) return false;
    const auto list = doc->supportedAppProtocolReq.AppProtocol;
    init_appHandEXIDocument(doc.get());
    doc->supportedAppProtocolRes_isUsed = 1;
    auto& res = doc->supportedAppProtocolRes;
    res.ResponseCode = appHandresponseCodeType_Failed_NoNegotiation;
    for (const std::string& ns : config.accept) {
        for (uint16_t i = 0; i < list.arrayLen && res.SchemaID_isUsed == 0; ++i) {
            const auto& e = list.array[i];
            if (std::string(e.ProtocolNamespace.characters, e.ProtocolNamespace.charactersLen) != ns || e.VersionNumberMajor != 2) {
                continue;
            }
            res.ResponseCode = appHandresponseCodeType_OK_SuccessfulNegotiation;
            res.SchemaID_isUsed = 1;
            res.SchemaID = e.SchemaID;
            c.protocol = ns.find("iso") != std::string::npos ? 1 : 2;
        }
        if (res.SchemaID_isUsed) break;
    }
    if (!res.SchemaID_isUsed) c.closeAfter = true;
    out->assign(256, 0);
    exi_bitstream_init(&s, out->data(), out->size(), 0);
    if (encode_appHandExiDocument(&s, doc.get()) != 0) return false;
    out->resize(s.pos);
    return true;
}

bool AnswerIso(MsgHooks& h, ScriptedSecc::Conn& c, std::vector<uint8_t>* out) {
    auto rq = std::make_unique<iso1EXIDocument>();
    auto rs = std::make_unique<iso1EXIDocument>();
    init_iso1EXIDocument(rq.get());
    exi_bitstream_t s;
    exi_bitstream_init(&s, c.request.data(), c.request.size(), 0);
    if (decode_iso1ExiDocument(&s, rq.get()) != 0) return false;
    c.lastName = RequestName(rq->V2G_Message.Body);
    const auto& sid = rq->V2G_Message.Header.SessionID;
    c.requestSessionId.assign(sid.bytes, sid.bytes + sid.bytesLen);
    init_iso1EXIDocument(rs.get());
    rs->V2G_Message_isUsed = 1;
    init_iso1BodyType(&rs->V2G_Message.Body);
    iso1responseCodeType code;
    const bool known = c.lastName != "SessionSetupReq" && !c.sessionId.empty();
    if (known && c.requestSessionId != c.sessionId) {
        Fill(h, c, c.lastName, *rq, rs->V2G_Message.Body);
        code = iso1responseCodeType_FAILED_UnknownSession;
        c.closeAfter = true;
    } else if (!SequenceAllowed(c.accepted, c.lastName)) {
        Fill(h, c, c.lastName, *rq, rs->V2G_Message.Body);
        code = iso1responseCodeType_FAILED_SequenceError;
        c.closeAfter = true;
    } else {
        code = Fill(h, c, c.lastName, *rq, rs->V2G_Message.Body);
        c.accepted = c.lastName;
        if (code >= iso1responseCodeType_FAILED) c.closeAfter = true;
    }
    SetCode(rs->V2G_Message.Body, code);
    const std::vector<uint8_t>& id = c.sessionId.empty() ? c.requestSessionId : c.sessionId;
    std::copy_n(id.begin(), std::min<size_t>(id.size(), 8), rs->V2G_Message.Header.SessionID.bytes);
    rs->V2G_Message.Header.SessionID.bytesLen = static_cast<uint16_t>(std::min<size_t>(id.size(), 8));
    return Encode(*rs, out);
}
