// ISO 15118-2 session of the test EV: SessionSetup to SessionStop, DC or AC, EIM or Contract.
#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "ev_session.h"
#include "ev_sign.h"
#include "exi_codec.hpp"

namespace testev {

namespace {

void Phys(iso1PhysicalValueType& p, double value, iso1unitSymbolType unit) {
    ScaleValue(value, &p.Value, &p.Multiplier);
    p.Unit = unit;
}

template <typename T>
void SetText(T& field, const std::string& text) {
    const size_t n = std::min(text.size(), sizeof field.characters);
    std::copy_n(text.begin(), n, field.characters);
    field.charactersLen = static_cast<uint16_t>(n);
}

// What the driver learnt from earlier responses and needs for the next requests.
struct IsoContext {
    uint16_t chargeServiceId = 1;
    uint16_t detailServiceId = 0;
    std::vector<uint8_t> challenge;
    uint8_t saScheduleTupleId = 1;
    std::vector<std::pair<uint32_t, double>> schedule;  // start s, PMax W of the chosen tuple
    iso1chargeProgressType progress = iso1chargeProgressType_Start;
    bool lastLoop = false;
    bool haveMeterInfo = false;
    iso1MeterInfoType meterInfo{};
    iso1chargingSessionType stop = iso1chargingSessionType_Terminate;
    ContractMaterial contract;
};

struct ResponseInfo {
    const char* name = nullptr;
    int code = -1;
    int processing = -1;
};

ResponseInfo Inspect(const iso1BodyType& b) {
    ResponseInfo r;
#define ISO_RES(N)                    \
    if (b.N##_isUsed) {               \
        r.name = #N;                  \
        r.code = b.N.ResponseCode;    \
    }
    ISO_RES(SessionSetupRes) ISO_RES(ServiceDiscoveryRes) ISO_RES(ServiceDetailRes)
    ISO_RES(PaymentServiceSelectionRes) ISO_RES(PaymentDetailsRes) ISO_RES(AuthorizationRes)
    ISO_RES(ChargeParameterDiscoveryRes) ISO_RES(PowerDeliveryRes) ISO_RES(MeteringReceiptRes)
    ISO_RES(SessionStopRes) ISO_RES(CertificateUpdateRes) ISO_RES(CertificateInstallationRes)
    ISO_RES(ChargingStatusRes) ISO_RES(CableCheckRes) ISO_RES(PreChargeRes) ISO_RES(CurrentDemandRes)
    ISO_RES(WeldingDetectionRes)
#undef ISO_RES
    if (b.AuthorizationRes_isUsed) r.processing = b.AuthorizationRes.EVSEProcessing;
    if (b.ChargeParameterDiscoveryRes_isUsed) r.processing = b.ChargeParameterDiscoveryRes.EVSEProcessing;
    if (b.CableCheckRes_isUsed) r.processing = b.CableCheckRes.EVSEProcessing;
    return r;
}

void EvStatus(const EvConfig& cfg, iso1DC_EVStatusType& s) {
    s.EVReady = 1;
    s.EVErrorCode = iso1DC_EVErrorCodeType_NO_ERROR;
    s.EVRESSSOC = static_cast<int8_t>(cfg.soc);
}

// Fills the body of request `name`; false for a name the EV cannot send.
bool BuildRequest(const EvConfig& cfg, IsoContext& c, const std::string& name, iso1BodyType& b) {
    const bool dc = cfg.energy == EvEnergy::kDc;
    if (name == "SessionSetupReq") {
        b.SessionSetupReq_isUsed = 1;
        const size_t n = std::min(cfg.evccId.size(), sizeof b.SessionSetupReq.EVCCID.bytes);
        std::copy_n(cfg.evccId.begin(), n, b.SessionSetupReq.EVCCID.bytes);
        b.SessionSetupReq.EVCCID.bytesLen = static_cast<uint16_t>(n);
    } else if (name == "ServiceDiscoveryReq") {
        b.ServiceDiscoveryReq_isUsed = 1;
    } else if (name == "ServiceDetailReq") {
        b.ServiceDetailReq_isUsed = 1;
        b.ServiceDetailReq.ServiceID = c.detailServiceId;
    } else if (name == "PaymentServiceSelectionReq") {
        b.PaymentServiceSelectionReq_isUsed = 1;
        auto& r = b.PaymentServiceSelectionReq;
        r.SelectedPaymentOption = cfg.payment == EvPayment::kContract ? iso1paymentOptionType_Contract
                                                                      : iso1paymentOptionType_ExternalPayment;
        auto& list = r.SelectedServiceList.SelectedService;
        list.arrayLen = 1;
        list.array[0].ServiceID = c.chargeServiceId;
        for (uint16_t id : cfg.extraServices) {
            if (list.arrayLen >= iso1SelectedServiceListType_SelectedService_ARRAY_SIZE) break;
            list.array[list.arrayLen++].ServiceID = id;
        }
    } else if (name == "PaymentDetailsReq") {
        b.PaymentDetailsReq_isUsed = 1;
        auto& r = b.PaymentDetailsReq;
        SetText(r.eMAID, cfg.emaid);
        auto& chain = r.ContractSignatureCertChain;
        const auto& leaf = c.contract.leafDer;
        if (leaf.size() > sizeof chain.Certificate.bytes) return false;
        std::copy_n(leaf.begin(), leaf.size(), chain.Certificate.bytes);
        chain.Certificate.bytesLen = static_cast<uint16_t>(leaf.size());
        if (!c.contract.subDer.empty()) {
            chain.SubCertificates_isUsed = 1;
            for (const auto& sub : c.contract.subDer) {
                auto& arr = chain.SubCertificates.Certificate;
                if (arr.arrayLen >= iso1SubCertificatesType_Certificate_ARRAY_SIZE ||
                    sub.size() > sizeof arr.array[0].bytes) {
                    return false;
                }
                std::copy_n(sub.begin(), sub.size(), arr.array[arr.arrayLen].bytes);
                arr.array[arr.arrayLen++].bytesLen = static_cast<uint16_t>(sub.size());
            }
        }
    } else if (name == "AuthorizationReq") {
        b.AuthorizationReq_isUsed = 1;
        if (cfg.payment == EvPayment::kContract) {
            auto& r = b.AuthorizationReq;
            r.Id_isUsed = 1;
            SetText(r.Id, cfg.authorizationId);
            r.GenChallenge_isUsed = 1;
            const size_t n = std::min(c.challenge.size(), sizeof r.GenChallenge.bytes);
            std::copy_n(c.challenge.begin(), n, r.GenChallenge.bytes);
            r.GenChallenge.bytesLen = static_cast<uint16_t>(n);
        }
    } else if (name == "ChargeParameterDiscoveryReq") {
        b.ChargeParameterDiscoveryReq_isUsed = 1;
        auto& r = b.ChargeParameterDiscoveryReq;
        if (cfg.maxEntriesSAScheduleTuple > 0) {
            r.MaxEntriesSAScheduleTuple_isUsed = 1;
            r.MaxEntriesSAScheduleTuple = static_cast<uint16_t>(cfg.maxEntriesSAScheduleTuple);
        }
        if (dc) {
            r.RequestedEnergyTransferMode = iso1EnergyTransferModeType_DC_extended;
            r.DC_EVChargeParameter_isUsed = 1;
            auto& p = r.DC_EVChargeParameter;
            EvStatus(cfg, p.DC_EVStatus);
            Phys(p.EVMaximumCurrentLimit, cfg.maxCurrentA, iso1unitSymbolType_A);
            Phys(p.EVMaximumVoltageLimit, cfg.maxVoltageV, iso1unitSymbolType_V);
            p.EVMaximumPowerLimit_isUsed = 1;
            Phys(p.EVMaximumPowerLimit, cfg.maxPowerW, iso1unitSymbolType_W);
            p.EVEnergyRequest_isUsed = 1;
            Phys(p.EVEnergyRequest, cfg.energyRequestWh, iso1unitSymbolType_Wh);
        } else {
            r.RequestedEnergyTransferMode = iso1EnergyTransferModeType_AC_three_phase_core;
            r.AC_EVChargeParameter_isUsed = 1;
            auto& p = r.AC_EVChargeParameter;
            Phys(p.EAmount, cfg.energyRequestWh, iso1unitSymbolType_Wh);
            Phys(p.EVMaxVoltage, cfg.acMaxVoltageV, iso1unitSymbolType_V);
            Phys(p.EVMaxCurrent, cfg.acMaxCurrentA, iso1unitSymbolType_A);
            Phys(p.EVMinCurrent, 6.0, iso1unitSymbolType_A);
        }
    } else if (name == "CableCheckReq") {
        b.CableCheckReq_isUsed = 1;
        EvStatus(cfg, b.CableCheckReq.DC_EVStatus);
    } else if (name == "PreChargeReq") {
        b.PreChargeReq_isUsed = 1;
        EvStatus(cfg, b.PreChargeReq.DC_EVStatus);
        Phys(b.PreChargeReq.EVTargetVoltage, cfg.targetVoltageV, iso1unitSymbolType_V);
        Phys(b.PreChargeReq.EVTargetCurrent, 2.0, iso1unitSymbolType_A);  // pre-charge stays below 2 A
    } else if (name == "PowerDeliveryReq") {
        b.PowerDeliveryReq_isUsed = 1;
        auto& r = b.PowerDeliveryReq;
        r.ChargeProgress = c.progress;
        r.SAScheduleTupleID = c.saScheduleTupleId;
        if (c.progress == iso1chargeProgressType_Start && cfg.sendChargingProfile && !c.schedule.empty()) {
            r.ChargingProfile_isUsed = 1;
            auto& entries = r.ChargingProfile.ProfileEntry;
            for (const auto& e : c.schedule) {
                if (entries.arrayLen >= iso1ChargingProfileType_ProfileEntry_ARRAY_SIZE) break;
                auto& pe = entries.array[entries.arrayLen++];
                pe.ChargingProfileEntryStart = e.first;
                Phys(pe.ChargingProfileEntryMaxPower, std::min(e.second, cfg.maxPowerW), iso1unitSymbolType_W);
            }
        }
        if (dc) {
            r.DC_EVPowerDeliveryParameter_isUsed = 1;
            EvStatus(cfg, r.DC_EVPowerDeliveryParameter.DC_EVStatus);
            r.DC_EVPowerDeliveryParameter.ChargingComplete = c.progress == iso1chargeProgressType_Stop;
        }
    } else if (name == "CurrentDemandReq") {
        b.CurrentDemandReq_isUsed = 1;
        auto& r = b.CurrentDemandReq;
        EvStatus(cfg, r.DC_EVStatus);
        Phys(r.EVTargetCurrent, cfg.targetCurrentA, iso1unitSymbolType_A);
        Phys(r.EVTargetVoltage, cfg.targetVoltageV, iso1unitSymbolType_V);
        r.EVMaximumVoltageLimit_isUsed = 1;
        Phys(r.EVMaximumVoltageLimit, cfg.maxVoltageV, iso1unitSymbolType_V);
        r.EVMaximumCurrentLimit_isUsed = 1;
        Phys(r.EVMaximumCurrentLimit, cfg.maxCurrentA, iso1unitSymbolType_A);
        r.EVMaximumPowerLimit_isUsed = 1;
        Phys(r.EVMaximumPowerLimit, cfg.maxPowerW, iso1unitSymbolType_W);
        r.ChargingComplete = c.lastLoop;
    } else if (name == "ChargingStatusReq") {
        b.ChargingStatusReq_isUsed = 1;
    } else if (name == "MeteringReceiptReq") {
        b.MeteringReceiptReq_isUsed = 1;
        auto& r = b.MeteringReceiptReq;
        if (cfg.payment == EvPayment::kContract) {
            r.Id_isUsed = 1;
            SetText(r.Id, "ID2");
        }
        r.SAScheduleTupleID_isUsed = 1;
        r.SAScheduleTupleID = c.saScheduleTupleId;
        if (c.haveMeterInfo) r.MeterInfo = c.meterInfo;
        else SetText(r.MeterInfo.MeterID, "unknown");
    } else if (name == "WeldingDetectionReq") {
        b.WeldingDetectionReq_isUsed = 1;
        EvStatus(cfg, b.WeldingDetectionReq.DC_EVStatus);
    } else if (name == "CertificateInstallationReq" || name == "CertificateUpdateReq") {
        // Only the mandatory elements, with a placeholder certificate and root: enough for the
        // station's sequence checks, which come before any certificate work.
        iso1ListOfRootCertificateIDsType* roots = nullptr;
        if (name == "CertificateInstallationReq") {
            b.CertificateInstallationReq_isUsed = 1;
            auto& r = b.CertificateInstallationReq;
            SetText(r.Id, "ID1");
            r.OEMProvisioningCert.bytes[0] = 0x30;
            r.OEMProvisioningCert.bytesLen = 1;
            roots = &r.ListOfRootCertificateIDs;
        } else {
            b.CertificateUpdateReq_isUsed = 1;
            auto& r = b.CertificateUpdateReq;
            SetText(r.Id, "ID1");
            r.ContractSignatureCertChain.Certificate.bytes[0] = 0x30;
            r.ContractSignatureCertChain.Certificate.bytesLen = 1;
            SetText(r.eMAID, cfg.emaid);
            roots = &r.ListOfRootCertificateIDs;
        }
        auto& root = roots->RootCertificateID.array[0];
        SetText(root.X509IssuerName, "CN=root");
        root.X509SerialNumber.bytes[0] = 1;
        root.X509SerialNumber.bytesLen = 1;
        roots->RootCertificateID.arrayLen = 1;
    } else if (name == "SessionStopReq") {
        b.SessionStopReq_isUsed = 1;
        b.SessionStopReq.ChargingSession = c.stop;
    } else {
        return false;
    }
    return true;
}

class IsoDriver {
public:
    explicit IsoDriver(EvSession& s) : m_s(s), m_req(new iso1EXIDocument), m_res(new iso1EXIDocument) {}

    int Run();

private:
    // One request/response. 0 = answered with a non-FAILED code; otherwise the session ends.
    int Step(const std::string& name);
    int Loop(const std::string& name, int limit, bool (*done)(const iso1BodyType&, const EvConfig&));

    EvSession& m_s;
    IsoContext m_c;
    std::unique_ptr<iso1EXIDocument> m_req;
    std::unique_ptr<iso1EXIDocument> m_res;
};

int IsoDriver::Step(const std::string& wanted) {
    const EvConfig& cfg = m_s.cfg;
    std::string name = wanted;
    const EvFault::Kind fault = m_s.FaultAt(wanted);
    if (fault == EvFault::Kind::kSendInstead) {
        name = cfg.fault.instead;
        m_s.Log("fault: sending " + name + " in place of " + wanted);
    }
    iso1EXIDocument& req = *m_req;
    init_iso1EXIDocument(&req);
    req.V2G_Message_isUsed = 1;
    init_iso1BodyType(&req.V2G_Message.Body);
    iso1MessageHeaderType& h = req.V2G_Message.Header;
    std::vector<uint8_t> id = m_s.sessionId;
    if (name == "SessionSetupReq") id = cfg.resumeSessionId.empty() ? std::vector<uint8_t>(8, 0) : cfg.resumeSessionId;
    if (fault == EvFault::Kind::kWrongSessionId) {
        for (auto& byte : id) byte = static_cast<uint8_t>(~byte);
        m_s.Log("fault: " + name + " with the wrong SessionID " + Hex(id));
    }
    id.resize(std::min<size_t>(id.size(), 8));
    std::copy_n(id.begin(), id.size(), h.SessionID.bytes);
    h.SessionID.bytesLen = static_cast<uint16_t>(id.size());
    if (!BuildRequest(cfg, m_c, name, req.V2G_Message.Body)) {
        return m_s.Fail(kEvErrConfig, "cannot build " + name);
    }
    iso1BodyType& body = req.V2G_Message.Body;
    if (body.MeteringReceiptReq_isUsed) {
        std::copy_n(id.begin(), id.size(), body.MeteringReceiptReq.SessionID.bytes);
        body.MeteringReceiptReq.SessionID.bytesLen = static_cast<uint16_t>(id.size());
    }
    // Plug-and-Charge signs AuthorizationReq and MeteringReceiptReq in the header.
    const bool contract = cfg.payment == EvPayment::kContract && m_c.contract.key;
    if (contract && (body.AuthorizationReq_isUsed || body.MeteringReceiptReq_isUsed)) {
        auto frag = std::make_unique<iso1EXIFragment>();
        init_iso1EXIFragment(frag.get());
        std::string signedId;
        if (body.AuthorizationReq_isUsed) {
            frag->AuthorizationReq_isUsed = 1;
            frag->AuthorizationReq = body.AuthorizationReq;
            signedId = cfg.authorizationId;
        } else {
            frag->MeteringReceiptReq_isUsed = 1;
            frag->MeteringReceiptReq = body.MeteringReceiptReq;
            signedId = "ID2";
        }
        std::string error;
        int rc = SignFragment(*frag, signedId, m_c.contract.key.get(), &h.Signature, &error);
        if (rc != kEvOk) return m_s.Fail(rc, name + ": " + error);
        h.Signature_isUsed = 1;
    }

    std::vector<uint8_t> exi(8192);
    exi_bitstream_t st;
    exi_bitstream_init(&st, exi.data(), exi.size(), 0);
    int rc = encode_iso1ExiDocument(&st, &req);
    if (rc != 0) return m_s.Fail(kEvErrEncode, name + " cannot be encoded (" + std::to_string(rc) + ")");
    exi.resize(st.pos);

    m_s.Log("-> " + name);
    EvMessageRecord* rec = nullptr;
    rc = m_s.Exchange(name, exi, &rec);
    if (rc != kEvOk) return rc;
    iso1EXIDocument& res = *m_res;
    init_iso1EXIDocument(&res);
    exi_bitstream_init(&st, rec->responseExi.data(), rec->responseExi.size(), 0);
    rc = decode_iso1ExiDocument(&st, &res);
    if (rc != 0 || !res.V2G_Message_isUsed) {
        return m_s.Fail(kEvErrDecode, "response to " + name + " cannot be decoded (" + std::to_string(rc) + ")");
    }
    const ResponseInfo info = Inspect(res.V2G_Message.Body);
    rec->response = info.name != nullptr ? info.name : "";
    rec->responseCode = info.code;
    rec->evseProcessing = info.processing;
    m_s.Log("<- " + rec->response + " " + IsoResponseCodeName(info.code) +
            (info.processing >= 0 ? (info.processing == 0 ? " Finished" : " Ongoing") : "") + " (" +
            FormatMs(rec->rttUs) + ")");
    const std::string expected = name.substr(0, name.size() - 3) + "Res";
    if (rec->response != expected) {
        return m_s.Fail(kEvErrUnexpected, "expected " + expected + ", got " + rec->response);
    }
    if (info.code >= iso1responseCodeType_FAILED) {
        return m_s.Fail(kEvErrFailedResponse, name + " answered " + IsoResponseCodeName(info.code));
    }
    if (m_s.FaultPlayed() && fault != EvFault::Kind::kNone) {
        // The station accepted the fault; the EV goes no further with this session.
        return m_s.Fail(kEvErrFaultAnswered, "station answered the fault at " + wanted + " without FAILED");
    }
    return kEvOk;
}

int IsoDriver::Loop(const std::string& name, int limit, bool (*done)(const iso1BodyType&, const EvConfig&)) {
    for (int i = 0; i < limit; ++i) {
        if (i > 0 && m_s.cfg.loopDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_s.cfg.loopDelayMs));
        int rc = Step(name);
        if (rc != kEvOk) return rc;
        if (done(m_res->V2G_Message.Body, m_s.cfg)) return kEvOk;
    }
    return m_s.Fail(kEvErrLoopLimit, name + " not finished after " + std::to_string(limit) + " requests");
}

bool Finished(const iso1BodyType& b, const EvConfig&) {
    return Inspect(b).processing == iso1EVSEProcessingType_Finished;
}

bool PreChargeDone(const iso1BodyType& b, const EvConfig& cfg) {
    const auto& v = b.PreChargeRes.EVSEPresentVoltage;
    const double present = ScaledValue(v.Value, v.Multiplier);
    return present >= cfg.targetVoltageV - cfg.preChargeToleranceV &&
           present <= cfg.targetVoltageV + cfg.preChargeToleranceV;
}

int IsoDriver::Run() {
    const EvConfig& cfg = m_s.cfg;
    const bool dc = cfg.energy == EvEnergy::kDc;
    if (cfg.payment == EvPayment::kContract) {
        std::string error;
        int rc = LoadContract(cfg.contractCertFile, cfg.contractSubCertFiles, cfg.contractKeyFile, &m_c.contract, &error);
        if (rc != kEvOk) return m_s.Fail(rc, error);
    }
    int rc = Step("SessionSetupReq");
    if (rc != kEvOk) return rc;
    const auto& sh = m_res->V2G_Message.Header.SessionID;
    m_s.sessionId.assign(sh.bytes, sh.bytes + sh.bytesLen);
    m_s.res->sessionId = m_s.sessionId;
    m_s.Log("SessionID " + Hex(m_s.sessionId));

    if ((rc = Step("ServiceDiscoveryReq")) != kEvOk) return rc;
    m_c.chargeServiceId = m_res->V2G_Message.Body.ServiceDiscoveryRes.ChargeService.ServiceID;
    for (uint16_t id : cfg.serviceDetailIds) {
        m_c.detailServiceId = id;
        if ((rc = Step("ServiceDetailReq")) != kEvOk) return rc;
    }
    if ((rc = Step("PaymentServiceSelectionReq")) != kEvOk) return rc;
    if (cfg.payment == EvPayment::kContract) {
        if ((rc = Step("PaymentDetailsReq")) != kEvOk) return rc;
        const auto& g = m_res->V2G_Message.Body.PaymentDetailsRes.GenChallenge;
        m_c.challenge.assign(g.bytes, g.bytes + g.bytesLen);
    }
    if ((rc = Loop("AuthorizationReq", cfg.ongoingLimit, Finished)) != kEvOk) return rc;
    if ((rc = Loop("ChargeParameterDiscoveryReq", cfg.ongoingLimit, Finished)) != kEvOk) return rc;
    const auto& cpd = m_res->V2G_Message.Body.ChargeParameterDiscoveryRes;
    if (cpd.SAScheduleList_isUsed && cpd.SAScheduleList.SAScheduleTuple.arrayLen > 0) {
        const auto& tuple = cpd.SAScheduleList.SAScheduleTuple.array[0];
        m_c.saScheduleTupleId = tuple.SAScheduleTupleID;
        for (uint16_t i = 0; i < tuple.PMaxSchedule.PMaxScheduleEntry.arrayLen; ++i) {
            const auto& e = tuple.PMaxSchedule.PMaxScheduleEntry.array[i];
            m_c.schedule.emplace_back(e.RelativeTimeInterval.start, ScaledValue(e.PMax.Value, e.PMax.Multiplier));
        }
    }
    m_s.SetS2(true);
    if (dc) {
        if ((rc = Loop("CableCheckReq", cfg.ongoingLimit, Finished)) != kEvOk) return rc;
        if ((rc = Loop("PreChargeReq", cfg.preChargeLimit, PreChargeDone)) != kEvOk) return rc;
    }
    m_c.progress = iso1chargeProgressType_Start;
    if ((rc = Step("PowerDeliveryReq")) != kEvOk) return rc;
    for (int i = 0; i < cfg.chargeLoops; ++i) {
        if (i > 0 && cfg.loopDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg.loopDelayMs));
        m_c.lastLoop = i + 1 == cfg.chargeLoops;
        if ((rc = Step(dc ? "CurrentDemandReq" : "ChargingStatusReq")) != kEvOk) return rc;
        const iso1BodyType& b = m_res->V2G_Message.Body;
        const bool receipt = dc ? (b.CurrentDemandRes.ReceiptRequired_isUsed && b.CurrentDemandRes.ReceiptRequired)
                                : (b.ChargingStatusRes.ReceiptRequired_isUsed && b.ChargingStatusRes.ReceiptRequired);
        const bool meter = dc ? b.CurrentDemandRes.MeterInfo_isUsed : b.ChargingStatusRes.MeterInfo_isUsed;
        if (meter) {
            m_c.meterInfo = dc ? b.CurrentDemandRes.MeterInfo : b.ChargingStatusRes.MeterInfo;
            m_c.haveMeterInfo = true;
        }
        const int notification = dc ? b.CurrentDemandRes.DC_EVSEStatus.EVSENotification
                                    : b.ChargingStatusRes.AC_EVSEStatus.EVSENotification;
        if (receipt && (rc = Step("MeteringReceiptReq")) != kEvOk) return rc;
        if (notification == iso1EVSENotificationType_StopCharging) {
            m_s.Log("station asks to stop charging");
            break;
        }
    }
    m_c.progress = iso1chargeProgressType_Stop;
    if ((rc = Step("PowerDeliveryReq")) != kEvOk) return rc;
    m_s.SetS2(false);
    if (dc) {
        for (int i = 0; i < cfg.weldingLoops; ++i) {
            if ((rc = Step("WeldingDetectionReq")) != kEvOk) return rc;
        }
    }
    m_c.stop = cfg.pause ? iso1chargingSessionType_Pause : iso1chargingSessionType_Terminate;
    if ((rc = Step("SessionStopReq")) != kEvOk) return rc;
    m_s.Log(cfg.pause ? "session paused" : "session terminated");
    return kEvOk;
}

}  // namespace

int RunIso(EvSession& session) {
    IsoDriver driver(session);
    return driver.Run();
}

}  // namespace testev
