// Checks shared by the whole ISO 15118-2 session tests, whatever adapter is the gun: the answers
// of a complete DC or AC session in order, their response codes, and the EVSE limits that the
// ChargeParameterDiscovery and CurrentDemand answers carry (the adapter's own figures are given
// by each test).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_decode.h"
#include "test_ev.h"

namespace e2e {

// The answers of a whole EIM session of the test EV, from the handshake to SessionStop.
inline const std::vector<std::string> kIsoDcResponses = {
    "supportedAppProtocolRes", "SessionSetupRes", "ServiceDiscoveryRes", "PaymentServiceSelectionRes",
    "AuthorizationRes", "ChargeParameterDiscoveryRes", "CableCheckRes", "PreChargeRes",
    "PowerDeliveryRes", "CurrentDemandRes", "PowerDeliveryRes", "WeldingDetectionRes", "SessionStopRes"};
// The same of a DIN SPEC 70121 DC session (one charging loop).
inline const std::vector<std::string> kDinDcResponses = {
    "supportedAppProtocolRes", "SessionSetupRes", "ServiceDiscoveryRes", "ServicePaymentSelectionRes",
    "ContractAuthenticationRes", "ChargeParameterDiscoveryRes", "CableCheckRes", "PreChargeRes",
    "PowerDeliveryRes", "CurrentDemandRes", "PowerDeliveryRes", "WeldingDetectionRes", "SessionStopRes"};
inline const std::vector<std::string> kIsoAcResponses = {
    "supportedAppProtocolRes", "SessionSetupRes", "ServiceDiscoveryRes", "PaymentServiceSelectionRes",
    "AuthorizationRes", "ChargeParameterDiscoveryRes", "PowerDeliveryRes", "ChargingStatusRes",
    "PowerDeliveryRes", "SessionStopRes"};

// The session ran to its end with these answers. Fatal when the EV failed: call it within
// ASSERT_NO_FATAL_FAILURE.
inline void ExpectSessionAnswers(const testev::EvSessionResult& r, const std::vector<std::string>& expected) {
    ASSERT_EQ(r.rc, 0) << r.error << "\n" << r.Summary();
    EXPECT_EQ(ResponseNames(r), expected) << r.Summary();
}

// Every answer is OK, SessionSetup's OK_NewSessionEstablished.
inline void ExpectAnswersOk(const testev::EvSessionResult& r) {
    for (const auto& m : r.messages) EXPECT_EQ(m.responseCode, m.request == "SessionSetupReq" ? 1 : 0) << m.request;
}

// The body of a recorded response (the test fails when it does not decode).
inline iso1BodyType ResponseBody(const testev::EvMessageRecord* m) {
    bool ok = false;
    iso1EXIDocument doc = DecodeIso(m->responseExi, &ok);
    EXPECT_TRUE(ok) << m->request;
    return doc.V2G_Message.Body;
}

// An adapter's DC limits as its board gives them.
struct DcLimits {
    double maxVoltageV;
    double maxCurrentA;
    double maxPowerW;
    double minVoltageV;
    double minCurrentA;
    double rippleA;
};

// The ChargeParameterDiscovery answer carries the DC limits. Fatal when it has no DC parameters.
inline void ExpectDcChargeParameters(const iso1BodyType& cpd, const DcLimits& l) {
    ASSERT_TRUE(cpd.ChargeParameterDiscoveryRes.DC_EVSEChargeParameter_isUsed);
    const auto& dc = cpd.ChargeParameterDiscoveryRes.DC_EVSEChargeParameter;
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMaximumVoltageLimit), l.maxVoltageV);
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMaximumCurrentLimit), l.maxCurrentA);
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMaximumPowerLimit), l.maxPowerW);
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMinimumVoltageLimit), l.minVoltageV);
    EXPECT_DOUBLE_EQ(Value(dc.EVSEMinimumCurrentLimit), l.minCurrentA);
    EXPECT_DOUBLE_EQ(Value(dc.EVSEPeakCurrentRipple), l.rippleA);
}

// A CurrentDemand answer carries the maximum limits.
inline void ExpectCurrentDemandLimits(const iso1BodyType& b, const DcLimits& l) {
    EXPECT_DOUBLE_EQ(Value(b.CurrentDemandRes.EVSEMaximumVoltageLimit), l.maxVoltageV);
    EXPECT_DOUBLE_EQ(Value(b.CurrentDemandRes.EVSEMaximumCurrentLimit), l.maxCurrentA);
    EXPECT_DOUBLE_EQ(Value(b.CurrentDemandRes.EVSEMaximumPowerLimit), l.maxPowerW);
}

}  // namespace e2e
