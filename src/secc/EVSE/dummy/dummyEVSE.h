// DummyInterface: the simulated EVSE controller (secc -p d, the default). No board and no serial
// link: it answers every V2G request itself from fixed EVSE limits and the vehicle's own values,
// so that a charging session runs from plug-in to plug-out on the bench. CP sampling, plug events,
// SLAC, the session gate and the forced stops are the base class's.
#pragma once

#include "EVSE/EVSE.h"

class DummyInterface : public EvseInterface {
public:
    // The simulated EVSE's ratings.
    static constexpr float kMaxCurrentA = 20.0f;
    static constexpr float kMaxPowerW = 80000.0f;
    static constexpr float kMaxVoltageV = 1000.0f;
    static constexpr float kMinCurrentA = 1.0f;
    static constexpr float kMinVoltageV = 400.0f;
    static constexpr float kRegulationToleranceA = 1.0f;
    static constexpr float kPeakCurrentRippleA = 1.0f;
    static constexpr float kEnergyToBeDeliveredWh = 0.0f;
    // The simulated isolation test completes on every request that brings the request counter
    // to a multiple of this.
    static constexpr int kCableCheckEvery = 10;

    explicit DummyInterface(int gun) : EvseInterface(gun) {}
    ~DummyInterface() override;

    const char* ThreadName() const override { return "DummyEVSE"; }
    int Initialize() override;
    int EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) override;
    int EventServiceDiscovery(const char* scope, EMServiceCategoryType category) override;
    int EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option) override;
    int EventChargeParameterDiscoveryReq() override;
    int EventPaymentDetailsReq() override;
    int EventAuthorizationReq(const char* id, const unsigned char* challenge) override;
    int EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) override;
    int EventCableCheckReq() override;
    int EventPreChargeReq() override;
    int EventCurrentDemandReq() override;
    int EventWeldingDetectionReq() override;

    // Authorization, ChargeParameterDiscovery and CableCheck requests answered since start-up
    // (session thread only; never reset).
    int m_nRequestCount = 0;

private:
    void SetReadyStatus(IsolationLevelType isolation);
};
