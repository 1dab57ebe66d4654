// DIN SPEC 70121 session of the test EV: a DC session with external payment.
#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "ev_session.h"
#include "exi_codec.hpp"

namespace testev {

namespace {

void Phys(dinPhysicalValueType& p, double value, dinunitSymbolType unit) {
    ScaleValue(value, &p.Value, &p.Multiplier);
    p.Unit = unit;
    p.Unit_isUsed = 1;
}

template <typename T>
void SetText(T& field, const std::string& text) {
    const size_t n = std::min(text.size(), sizeof field.characters / sizeof field.characters[0]);
    for (size_t i = 0; i < n; ++i) field.characters[i] = static_cast<exi_string_character_t>(text[i]);
    field.charactersLen = static_cast<uint16_t>(n);
}

struct DinContext {
    uint16_t chargeServiceId = 1;
    uint16_t detailServiceId = 0;
    int16_t saScheduleTupleId = 1;
    std::vector<std::pair<uint32_t, int16_t>> schedule;  // start s, PMax W
    bool readyToCharge = true;
    bool lastLoop = false;
};

struct ResponseInfo {
    const char* name = nullptr;
    int code = -1;
    int processing = -1;
};

ResponseInfo Inspect(const dinBodyType& b) {
    ResponseInfo r;
#define DIN_RES(N)                    \
    if (b.N##_isUsed) {               \
        r.name = #N;                  \
        r.code = b.N.ResponseCode;    \
    }
    DIN_RES(SessionSetupRes) DIN_RES(ServiceDiscoveryRes) DIN_RES(ServiceDetailRes)
    DIN_RES(ServicePaymentSelectionRes) DIN_RES(PaymentDetailsRes) DIN_RES(ContractAuthenticationRes)
    DIN_RES(ChargeParameterDiscoveryRes) DIN_RES(PowerDeliveryRes) DIN_RES(ChargingStatusRes)
    DIN_RES(MeteringReceiptRes) DIN_RES(SessionStopRes) DIN_RES(CertificateUpdateRes)
    DIN_RES(CertificateInstallationRes) DIN_RES(CableCheckRes) DIN_RES(PreChargeRes)
    DIN_RES(CurrentDemandRes) DIN_RES(WeldingDetectionRes)
#undef DIN_RES
    if (b.ContractAuthenticationRes_isUsed) r.processing = b.ContractAuthenticationRes.EVSEProcessing;
    if (b.ChargeParameterDiscoveryRes_isUsed) r.processing = b.ChargeParameterDiscoveryRes.EVSEProcessing;
    if (b.CableCheckRes_isUsed) r.processing = b.CableCheckRes.EVSEProcessing;
    return r;
}

void EvStatus(const EvConfig& cfg, dinDC_EVStatusType& s) {
    s.EVReady = 1;
    s.EVErrorCode = dinDC_EVErrorCodeType_NO_ERROR;
    s.EVRESSSOC = static_cast<int8_t>(cfg.soc);
}

bool BuildRequest(const EvConfig& cfg, DinContext& c, const std::string& name, dinBodyType& b) {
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
    } else if (name == "ServicePaymentSelectionReq") {
        b.ServicePaymentSelectionReq_isUsed = 1;
        auto& r = b.ServicePaymentSelectionReq;
        r.SelectedPaymentOption = cfg.payment == EvPayment::kContract ? dinpaymentOptionType_Contract
                                                                      : dinpaymentOptionType_ExternalPayment;
        auto& list = r.SelectedServiceList.SelectedService;
        list.arrayLen = 1;
        list.array[0].ServiceID = c.chargeServiceId;
        for (uint16_t id : cfg.extraServices) {
            if (list.arrayLen >= dinSelectedServiceListType_SelectedService_ARRAY_SIZE) break;
            list.array[list.arrayLen++].ServiceID = id;
        }
    } else if (name == "ContractAuthenticationReq") {
        b.ContractAuthenticationReq_isUsed = 1;
    } else if (name == "ChargeParameterDiscoveryReq") {
        b.ChargeParameterDiscoveryReq_isUsed = 1;
        auto& r = b.ChargeParameterDiscoveryReq;
        const int type = cfg.dinTransferType >= 0 ? cfg.dinTransferType
                         : cfg.energy == EvEnergy::kDc ? dinEVRequestedEnergyTransferType_DC_extended
                                                       : dinEVRequestedEnergyTransferType_AC_three_phase_core;
        r.EVRequestedEnergyTransferType = static_cast<dinEVRequestedEnergyTransferType>(type);
        if (type == dinEVRequestedEnergyTransferType_AC_single_phase_core ||
            type == dinEVRequestedEnergyTransferType_AC_three_phase_core) {
            r.AC_EVChargeParameter_isUsed = 1;
            auto& p = r.AC_EVChargeParameter;
            Phys(p.EAmount, cfg.energyRequestWh, dinunitSymbolType_Wh);
            Phys(p.EVMaxVoltage, cfg.acMaxVoltageV, dinunitSymbolType_V);
            Phys(p.EVMaxCurrent, cfg.acMaxCurrentA, dinunitSymbolType_A);
            Phys(p.EVMinCurrent, 6.0, dinunitSymbolType_A);
        } else {
            r.DC_EVChargeParameter_isUsed = 1;
            auto& p = r.DC_EVChargeParameter;
            EvStatus(cfg, p.DC_EVStatus);
            Phys(p.EVMaximumCurrentLimit, cfg.maxCurrentA, dinunitSymbolType_A);
            Phys(p.EVMaximumVoltageLimit, cfg.maxVoltageV, dinunitSymbolType_V);
            p.EVMaximumPowerLimit_isUsed = 1;
            Phys(p.EVMaximumPowerLimit, cfg.maxPowerW, dinunitSymbolType_W);
            p.EVEnergyRequest_isUsed = 1;
            Phys(p.EVEnergyRequest, cfg.energyRequestWh, dinunitSymbolType_Wh);
        }
    } else if (name == "CableCheckReq") {
        b.CableCheckReq_isUsed = 1;
        EvStatus(cfg, b.CableCheckReq.DC_EVStatus);
    } else if (name == "PreChargeReq") {
        b.PreChargeReq_isUsed = 1;
        EvStatus(cfg, b.PreChargeReq.DC_EVStatus);
        Phys(b.PreChargeReq.EVTargetVoltage, cfg.targetVoltageV, dinunitSymbolType_V);
        Phys(b.PreChargeReq.EVTargetCurrent, 2.0, dinunitSymbolType_A);
    } else if (name == "PowerDeliveryReq") {
        b.PowerDeliveryReq_isUsed = 1;
        auto& r = b.PowerDeliveryReq;
        r.ReadyToChargeState = c.readyToCharge;
        if (c.readyToCharge && cfg.sendChargingProfile && !c.schedule.empty()) {
            r.ChargingProfile_isUsed = 1;
            r.ChargingProfile.SAScheduleTupleID = c.saScheduleTupleId;
            auto& entries = r.ChargingProfile.ProfileEntry;
            for (const auto& e : c.schedule) {
                if (entries.arrayLen >= dinChargingProfileType_ProfileEntry_ARRAY_SIZE) break;
                entries.array[entries.arrayLen].ChargingProfileEntryStart = e.first;
                entries.array[entries.arrayLen++].ChargingProfileEntryMaxPower = e.second;
            }
        }
        r.DC_EVPowerDeliveryParameter_isUsed = 1;
        EvStatus(cfg, r.DC_EVPowerDeliveryParameter.DC_EVStatus);
        r.DC_EVPowerDeliveryParameter.ChargingComplete = !c.readyToCharge;
    } else if (name == "CurrentDemandReq") {
        b.CurrentDemandReq_isUsed = 1;
        auto& r = b.CurrentDemandReq;
        EvStatus(cfg, r.DC_EVStatus);
        Phys(r.EVTargetCurrent, cfg.targetCurrentA, dinunitSymbolType_A);
        Phys(r.EVTargetVoltage, cfg.targetVoltageV, dinunitSymbolType_V);
        r.EVMaximumVoltageLimit_isUsed = 1;
        Phys(r.EVMaximumVoltageLimit, cfg.maxVoltageV, dinunitSymbolType_V);
        r.EVMaximumCurrentLimit_isUsed = 1;
        Phys(r.EVMaximumCurrentLimit, cfg.maxCurrentA, dinunitSymbolType_A);
        r.EVMaximumPowerLimit_isUsed = 1;
        Phys(r.EVMaximumPowerLimit, cfg.maxPowerW, dinunitSymbolType_W);
        r.ChargingComplete = c.lastLoop;
    } else if (name == "WeldingDetectionReq") {
        b.WeldingDetectionReq_isUsed = 1;
        EvStatus(cfg, b.WeldingDetectionReq.DC_EVStatus);
    } else if (name == "ChargingStatusReq") {
        b.ChargingStatusReq_isUsed = 1;  // no content
    } else if (name == "MeteringReceiptReq") {
        b.MeteringReceiptReq_isUsed = 1;
        auto& r = b.MeteringReceiptReq;
        r.SAScheduleTupleID_isUsed = 1;
        r.SAScheduleTupleID = c.saScheduleTupleId;
        SetText(r.MeterInfo.MeterID, "unknown");
    } else if (name == "PaymentDetailsReq") {
        // Requests that DIN's schema has but a DIN station never expects: the mandatory elements
        // with placeholders, for the station's sequence checks.
        b.PaymentDetailsReq_isUsed = 1;
        SetText(b.PaymentDetailsReq.ContractID, "DEMOC1234567890");
        b.PaymentDetailsReq.ContractSignatureCertChain.Certificate.bytes[0] = 0x30;
        b.PaymentDetailsReq.ContractSignatureCertChain.Certificate.bytesLen = 1;
    } else if (name == "CertificateInstallationReq") {
        b.CertificateInstallationReq_isUsed = 1;
        auto& r = b.CertificateInstallationReq;
        r.OEMProvisioningCert.bytes[0] = 0x30;
        r.OEMProvisioningCert.bytesLen = 1;
        SetText(r.ListOfRootCertificateIDs.RootCertificateID.array[0], "root");
        r.ListOfRootCertificateIDs.RootCertificateID.arrayLen = 1;
        r.DHParams.bytes[0] = 1;
        r.DHParams.bytesLen = 1;
    } else if (name == "CertificateUpdateReq") {
        b.CertificateUpdateReq_isUsed = 1;
        auto& r = b.CertificateUpdateReq;
        r.ContractSignatureCertChain.Certificate.bytes[0] = 0x30;
        r.ContractSignatureCertChain.Certificate.bytesLen = 1;
        SetText(r.ContractID, "DEMOC1234567890");
        SetText(r.ListOfRootCertificateIDs.RootCertificateID.array[0], "root");
        r.ListOfRootCertificateIDs.RootCertificateID.arrayLen = 1;
        r.DHParams.bytes[0] = 1;
        r.DHParams.bytesLen = 1;
    } else if (name == "SessionStopReq") {
        b.SessionStopReq_isUsed = 1;  // DIN's SessionStopReq has no content
    } else {
        return false;
    }
    return true;
}

class DinDriver {
public:
    explicit DinDriver(EvSession& s) : m_s(s), m_req(new dinEXIDocument), m_res(new dinEXIDocument) {}
    int Run();

private:
    int Step(const std::string& name);
    int Loop(const std::string& name, int limit, bool (*done)(const dinBodyType&, const EvConfig&));

    EvSession& m_s;
    DinContext m_c;
    std::unique_ptr<dinEXIDocument> m_req;
    std::unique_ptr<dinEXIDocument> m_res;
};

int DinDriver::Step(const std::string& wanted) {
    const EvConfig& cfg = m_s.cfg;
    std::string name = wanted;
    const EvFault::Kind fault = m_s.FaultAt(wanted);
    if (fault == EvFault::Kind::kSendInstead) {
        name = cfg.fault.instead;
        m_s.Log("fault: sending " + name + " in place of " + wanted);
    }
    dinEXIDocument& req = *m_req;
    init_dinEXIDocument(&req);
    req.V2G_Message_isUsed = 1;
    init_dinBodyType(&req.V2G_Message.Body);
    std::vector<uint8_t> id = m_s.sessionId;
    // DIN SPEC 70121: the first SessionSetupReq carries SessionID 0.
    if (name == "SessionSetupReq") id = cfg.resumeSessionId.empty() ? std::vector<uint8_t>(1, 0) : cfg.resumeSessionId;
    if (fault == EvFault::Kind::kWrongSessionId) {
        for (auto& byte : id) byte = static_cast<uint8_t>(~byte);
        m_s.Log("fault: " + name + " with the wrong SessionID " + Hex(id));
    }
    id.resize(std::min<size_t>(id.size(), 8));
    auto& sid = req.V2G_Message.Header.SessionID;
    std::copy_n(id.begin(), id.size(), sid.bytes);
    sid.bytesLen = static_cast<uint16_t>(id.size());
    if (!BuildRequest(cfg, m_c, name, req.V2G_Message.Body)) return m_s.Fail(kEvErrConfig, "cannot build " + name);

    std::vector<uint8_t> exi(8192);
    exi_bitstream_t st;
    exi_bitstream_init(&st, exi.data(), exi.size(), 0);
    int rc = encode_dinExiDocument(&st, &req);
    if (rc != 0) return m_s.Fail(kEvErrEncode, name + " cannot be encoded (" + std::to_string(rc) + ")");
    exi.resize(st.pos);

    m_s.Log("-> " + name);
    EvMessageRecord* rec = nullptr;
    rc = m_s.Exchange(name, exi, &rec);
    if (rc != kEvOk) return rc;
    dinEXIDocument& res = *m_res;
    init_dinEXIDocument(&res);
    exi_bitstream_init(&st, rec->responseExi.data(), rec->responseExi.size(), 0);
    rc = decode_dinExiDocument(&st, &res);
    if (rc != 0 || !res.V2G_Message_isUsed) {
        return m_s.Fail(kEvErrDecode, "response to " + name + " cannot be decoded (" + std::to_string(rc) + ")");
    }
    const ResponseInfo info = Inspect(res.V2G_Message.Body);
    rec->response = info.name != nullptr ? info.name : "";
    rec->responseCode = info.code;
    rec->evseProcessing = info.processing;
    m_s.Log("<- " + rec->response + " " + DinResponseCodeName(info.code) +
            (info.processing >= 0 ? (info.processing == 0 ? " Finished" : " Ongoing") : "") + " (" +
            FormatMs(rec->rttUs) + ")");
    const std::string expected = name.substr(0, name.size() - 3) + "Res";
    if (rec->response != expected) return m_s.Fail(kEvErrUnexpected, "expected " + expected + ", got " + rec->response);
    if (info.code >= dinresponseCodeType_FAILED) {
        return m_s.Fail(kEvErrFailedResponse, name + " answered " + DinResponseCodeName(info.code));
    }
    if (fault != EvFault::Kind::kNone) {
        return m_s.Fail(kEvErrFaultAnswered, "station answered the fault at " + wanted + " without FAILED");
    }
    return kEvOk;
}

int DinDriver::Loop(const std::string& name, int limit, bool (*done)(const dinBodyType&, const EvConfig&)) {
    for (int i = 0; i < limit; ++i) {
        if (i > 0 && m_s.cfg.loopDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_s.cfg.loopDelayMs));
        int rc = Step(name);
        if (rc != kEvOk) return rc;
        if (done(m_res->V2G_Message.Body, m_s.cfg)) return kEvOk;
    }
    return m_s.Fail(kEvErrLoopLimit, name + " not finished after " + std::to_string(limit) + " requests");
}

bool Finished(const dinBodyType& b, const EvConfig&) {
    return Inspect(b).processing == dinEVSEProcessingType_Finished;
}

bool PreChargeDone(const dinBodyType& b, const EvConfig& cfg) {
    const auto& v = b.PreChargeRes.EVSEPresentVoltage;
    const double present = ScaledValue(v.Value, v.Multiplier);
    return present >= cfg.targetVoltageV - cfg.preChargeToleranceV &&
           present <= cfg.targetVoltageV + cfg.preChargeToleranceV;
}

int DinDriver::Run() {
    const EvConfig& cfg = m_s.cfg;
    int rc = Step("SessionSetupReq");
    if (rc != kEvOk) return rc;
    const auto& sh = m_res->V2G_Message.Header.SessionID;
    m_s.sessionId.assign(sh.bytes, sh.bytes + sh.bytesLen);
    m_s.res->sessionId = m_s.sessionId;
    m_s.Log("SessionID " + Hex(m_s.sessionId));
    if ((rc = Step("ServiceDiscoveryReq")) != kEvOk) return rc;
    m_c.chargeServiceId = m_res->V2G_Message.Body.ServiceDiscoveryRes.ChargeService.ServiceTag.ServiceID;
    for (uint16_t id : cfg.serviceDetailIds) {
        m_c.detailServiceId = id;
        if ((rc = Step("ServiceDetailReq")) != kEvOk) return rc;
    }
    if ((rc = Step("ServicePaymentSelectionReq")) != kEvOk) return rc;
    if ((rc = Loop("ContractAuthenticationReq", cfg.ongoingLimit, Finished)) != kEvOk) return rc;
    if ((rc = Loop("ChargeParameterDiscoveryReq", cfg.ongoingLimit, Finished)) != kEvOk) return rc;
    const auto& cpd = m_res->V2G_Message.Body.ChargeParameterDiscoveryRes;
    if (cpd.SAScheduleList_isUsed && cpd.SAScheduleList.SAScheduleTuple.arrayLen > 0) {
        const auto& tuple = cpd.SAScheduleList.SAScheduleTuple.array[0];
        m_c.saScheduleTupleId = tuple.SAScheduleTupleID;
        for (uint16_t i = 0; i < tuple.PMaxSchedule.PMaxScheduleEntry.arrayLen; ++i) {
            const auto& e = tuple.PMaxSchedule.PMaxScheduleEntry.array[i];
            m_c.schedule.emplace_back(e.RelativeTimeInterval.start, e.PMax);
        }
    }
    m_s.SetS2(true);
    if ((rc = Loop("CableCheckReq", cfg.ongoingLimit, Finished)) != kEvOk) return rc;
    if ((rc = Loop("PreChargeReq", cfg.preChargeLimit, PreChargeDone)) != kEvOk) return rc;
    m_c.readyToCharge = true;
    if ((rc = Step("PowerDeliveryReq")) != kEvOk) return rc;
    for (int i = 0; i < cfg.chargeLoops; ++i) {
        if (i > 0 && cfg.loopDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg.loopDelayMs));
        m_c.lastLoop = i + 1 == cfg.chargeLoops;
        if ((rc = Step("CurrentDemandReq")) != kEvOk) return rc;
        if (m_res->V2G_Message.Body.CurrentDemandRes.DC_EVSEStatus.EVSENotification == dinEVSENotificationType_StopCharging) {
            m_s.Log("station asks to stop charging");
            break;
        }
    }
    m_c.readyToCharge = false;
    if ((rc = Step("PowerDeliveryReq")) != kEvOk) return rc;
    m_s.SetS2(false);
    for (int i = 0; i < cfg.weldingLoops; ++i) {
        if ((rc = Step("WeldingDetectionReq")) != kEvOk) return rc;
    }
    if ((rc = Step("SessionStopReq")) != kEvOk) return rc;
    m_s.Log("session terminated");
    return kEvOk;
}

}  // namespace

int RunDin(EvSession& session) {
    DinDriver driver(session);
    return driver.Run();
}

}  // namespace testev
