// Fixture of the set-up state tests: a test adapter whose events answer what the test sets, a
// configuration read from an INI text, a session with a recording connection, and a station root
// with the V2G root certificate of a chain made by the openssl command.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "ipv6/ipv6.h"
#include "session/session.h"
#include "state/IsoAuthCommon.h"

// An adapter whose request events return the configured codes and record their arguments.
class ScriptedGun : public EvseInterface {
public:
    ScriptedGun() : EvseInterface(1) { SetEVSE_ID("DE*TST*E1234*1"); }
    int EventSession(const unsigned char* id) override {
        sessionIdSeen.assign(id, id + 8);
        return sessionCode;
    }
    int EventServiceDiscovery(const char* scope, EMServiceCategoryType category) override {
        scopeSeen = scope;
        categorySeen = category;
        return discoveryCode;
    }
    int EventStatePaymentServiceSelection(EM_PAYMENT_TYPE) override { return selectionCode; }
    int EventPaymentDetailsReq() override { return detailsCode; }
    int EventAuthorizationReq(const char* id, const unsigned char*) override {
        idSeen = id;
        ++authorizationCalls;
        return authorizationCode;
    }
    int EventCertificateInstallationReq(const unsigned char*, int length, const unsigned char*, int*) override {
        certLengthSeen = length;
        return certCode;
    }
    int EventCertificateUpdateReq(const unsigned char*, int length, const unsigned char*, int*) override {
        certLengthSeen = length;
        return certCode;
    }

    int sessionCode = kResponseCodeType_OK_NewSessionEstablished;
    int discoveryCode = 0, selectionCode = 0, detailsCode = 0, authorizationCode = 0, certCode = 0;
    std::vector<unsigned char> sessionIdSeen;
    std::string scopeSeen, idSeen;
    EMServiceCategoryType categorySeen = kServiceCategoryType_OtherCustom;
    int authorizationCalls = 0;
    int certLengthSeen = -1;
};

// A connection that keeps what is sent (a TLS one when `secure`).
class RecordingClient : public TCP_Client {
public:
    explicit RecordingClient(bool secure) : TCP_Client(-1), m_secure(secure) {}
    int Send(const unsigned char* data, int length) override {
        sent.emplace_back(data, data + length);
        return length;
    }
    bool IsSecureClient() const override { return m_secure; }
    std::vector<std::vector<unsigned char>> sent;

private:
    bool m_secure;
};

// The station's INI text with `payment` lines for [PaymentOptions].
std::string IniText(bool eim, bool contract);

class IsoAuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    // Makes the certificate chain once per process (openssl command).
    static void EnsureChain();
    void SetUp() override;
    void TearDown() override;

    // Reads the configuration from IniText(eim, contract) (and makes it the station's).
    void Configure(bool eim, bool contract);
    // Replaces the session's connection.
    RecordingClient* Connect(bool secure);
    // Installs the test root as the station's V2G root (or removes it).
    void InstallRoot(bool present);
    IsoAuthContext Ctx() { return IsoAuthContext{m_session, m_gun, *m_config}; }
    // The DER bytes of a certificate file of the chain directory.
    static std::vector<uint8_t> Der(const std::string& name);
    static std::string ChainFile(const std::string& name);

    static std::string s_chainDir;
    std::string m_root;  // station root of this test
    ScriptedGun m_gun;
    SeccSession m_session;
    std::unique_ptr<SeccConfigs> m_config;
};

// The encoded form of a response document; empty when it does not encode.
std::vector<uint8_t> EncodeDocument(const iso1EXIDocument& doc);
