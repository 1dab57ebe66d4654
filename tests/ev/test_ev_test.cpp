// The test EV against a scripted station on ::1: whole ISO 15118-2 and DIN SPEC 70121 sessions over
// TCP and TLS, Plug-and-Charge signatures checked with OpenSSL, pause and resume, faults, transport
// errors and SDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../common/emulator.h"
#include "ev_link.h"
#include "ev_session.h"
#include "exi_codec.hpp"
#include "scripted_secc.h"
#include "test_ev.h"

using namespace testev;

namespace {

// Runs the test EV against a scripted station in the same process and compares what both sides
// recorded. A test usually sets up a ScriptedSecc, passes the port from Start() to Config(), runs
// one TestEv session and then checks the result code, the request order and, where needed, the
// decoded EXI bytes. Most tests are tables of cases with a station of their own for each case. SDP
// has a small UDP responder instead, and two tests also start the real program and read its
// output. The certificates are made once for the suite, in the directory named here.
std::string g_certs;  // directory of make_ev_certs.sh

// Holds what the tests share: the certificate directory for the suite, and for each single test a
// log that collects the lines of its EVs.
class EvTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string dir = ::testing::TempDir() + "ev_certs_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer. The name is stored in g_certs only after that.
        ASSERT_NE(mkdtemp(&dir[0]), nullptr);
        g_certs = dir;
        // The script is named relative to the working directory, so the tests have to be started
        // from the directory that holds it. An exit code other than 0 fails the suite setup.
        ASSERT_EQ(system(("./make_ev_certs.sh " + g_certs).c_str()), 0);
    }
    static void TearDownTestSuite() { system(("rm -rf " + g_certs).c_str()); }

    // Only joins the path and does not look for the file; one test uses that to name a root that
    // does not exist.
    static std::string Cert(const char* name) { return g_certs + "/" + name; }

    // The base configuration for one test, with a short time-out so that a station that stays
    // silent does not hold up the run. The log hook keeps a pointer to the fixture, so the config
    // must not be used after the test has ended.
    EvConfig Config(int port) {
        EvConfig cfg;
        cfg.port = port;
        cfg.responseTimeoutMs = 2000;
        cfg.log = [this](const std::string& line) { m_log += line + "\n"; };
        return cfg;
    }
    void TearDown() override {
        // The collected EV log is printed only for a failed test, which keeps passing runs quiet.
        if (HasFailure()) fprintf(stderr, "EV log:\n%s", m_log.c_str());
    }

    std::string m_log;
};

// Reduces a result to its request names in the order they were sent, so that a whole session can
// be compared with one list.
std::vector<std::string> Requests(const EvSessionResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.messages) out.push_back(m.request);
    return out;
}

// Decodes recorded ISO 15118-2 bytes again, so that tests check what was really encoded and not
// the EV's own variables. DIN messages use another schema and cannot go through here. A decoding
// error marks the test as failed, but the document is still returned, and the caller owns it.
std::unique_ptr<iso1EXIDocument> DecodeIso(const std::vector<uint8_t>& exi) {
    auto doc = std::make_unique<iso1EXIDocument>();
    init_iso1EXIDocument(doc.get());
    // The stream takes a pointer to writable bytes while the record is const, hence the copy.
    std::vector<uint8_t> copy = exi;
    exi_bitstream_t s;
    exi_bitstream_init(&s, copy.data(), copy.size(), 0);
    EXPECT_EQ(decode_iso1ExiDocument(&s, doc.get()), 0);
    return doc;
}

// A DC session with external payment and three charging loops: 16 requests, three of them
// CurrentDemandReq. PreChargeReq stands twice because the EV repeats it once against this station
// before it goes on.
const std::vector<std::string> kIsoDcEim = {
    "supportedAppProtocolReq", "SessionSetupReq", "ServiceDiscoveryReq", "PaymentServiceSelectionReq",
    "AuthorizationReq", "ChargeParameterDiscoveryReq", "CableCheckReq", "PreChargeReq", "PreChargeReq",
    "PowerDeliveryReq", "CurrentDemandReq", "CurrentDemandReq", "CurrentDemandReq", "PowerDeliveryReq",
    "WeldingDetectionReq", "SessionStopReq"};

// The station and the EV must agree on the full request list for each combination of protocol,
// energy and station behaviour, so a step left out, added or swapped shows up on either side.
TEST_F(EvTest, WholeSessionsRunInTheOrderAStationExpects) {
    struct Case {
        const char* label;
        EvEnergy energy;
        bool din;
        int ongoing;          // Ongoing answers of Authorization, ChargeParameterDiscovery, CableCheck
        bool receipt;
        int stopAfter;        // station's StopCharging from this loop on
        std::vector<std::string> expected;
    };
    // An Ongoing count of 2 means two Ongoing answers and then a final one, so AuthorizationReq,
    // ChargeParameterDiscoveryReq and CableCheckReq each appear three times; DIN with 1 has its
    // counterparts twice. Stopping from loop 2 leaves two CurrentDemandReq instead of three.
    const std::vector<Case> cases = {
        {"ISO DC EIM", EvEnergy::kDc, false, 0, false, -1, kIsoDcEim},
        {"ISO DC with Ongoing loops", EvEnergy::kDc, false, 2, false, -1,
         {"supportedAppProtocolReq", "SessionSetupReq", "ServiceDiscoveryReq", "PaymentServiceSelectionReq",
          "AuthorizationReq", "AuthorizationReq", "AuthorizationReq", "ChargeParameterDiscoveryReq",
          "ChargeParameterDiscoveryReq", "ChargeParameterDiscoveryReq", "CableCheckReq", "CableCheckReq",
          "CableCheckReq", "PreChargeReq", "PreChargeReq", "PowerDeliveryReq", "CurrentDemandReq",
          "CurrentDemandReq", "CurrentDemandReq", "PowerDeliveryReq", "WeldingDetectionReq", "SessionStopReq"}},
        {"ISO AC with metering receipts", EvEnergy::kAc, false, 0, true, -1,
         {"supportedAppProtocolReq", "SessionSetupReq", "ServiceDiscoveryReq", "PaymentServiceSelectionReq",
          "AuthorizationReq", "ChargeParameterDiscoveryReq", "PowerDeliveryReq", "ChargingStatusReq",
          "MeteringReceiptReq", "ChargingStatusReq", "MeteringReceiptReq", "ChargingStatusReq",
          "MeteringReceiptReq", "PowerDeliveryReq", "SessionStopReq"}},
        {"ISO DC stopped by the station", EvEnergy::kDc, false, 0, false, 2,
         {"supportedAppProtocolReq", "SessionSetupReq", "ServiceDiscoveryReq", "PaymentServiceSelectionReq",
          "AuthorizationReq", "ChargeParameterDiscoveryReq", "CableCheckReq", "PreChargeReq", "PreChargeReq",
          "PowerDeliveryReq", "CurrentDemandReq", "CurrentDemandReq", "PowerDeliveryReq",
          "WeldingDetectionReq", "SessionStopReq"}},
        {"DIN DC", EvEnergy::kDc, true, 1, false, -1,
         {"supportedAppProtocolReq", "SessionSetupReq", "ServiceDiscoveryReq", "ServicePaymentSelectionReq",
          "ContractAuthenticationReq", "ContractAuthenticationReq", "ChargeParameterDiscoveryReq",
          "ChargeParameterDiscoveryReq", "CableCheckReq", "CableCheckReq", "PreChargeReq", "PreChargeReq",
          "PowerDeliveryReq", "CurrentDemandReq", "CurrentDemandReq", "CurrentDemandReq", "PowerDeliveryReq",
          "WeldingDetectionReq", "SessionStopReq"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedSeccConfig sc;
        sc.authorizationOngoing = sc.chargeParameterOngoing = sc.cableCheckOngoing = c.ongoing;
        sc.receiptRequired = c.receipt;
        sc.stopChargingAfter = c.stopAfter;
        // The station then takes nothing but DIN.
        if (c.din) sc.accept = {"urn:din:70121:2012:MsgDef"};
        ScriptedSecc station(sc);
        const int port = station.Start();
        ASSERT_GT(port, 0);
        EvConfig cfg = Config(port);
        cfg.energy = c.energy;
        // ISO is offered as well, so the session reaches DIN only if the EV follows the station's
        // choice and does not simply take its first offer.
        if (c.din) cfg.offer = {IsoOffer(1, 2), DinOffer(2, 1)};
        EvSessionResult r = TestEv(cfg).RunSession();
        EXPECT_EQ(r.rc, kEvOk) << r.error;
        EXPECT_EQ(r.protocol, c.din ? EvProtocol::kDin70121 : EvProtocol::kIso15118_2);
        EXPECT_EQ(Requests(r), c.expected);
        // The first list is the EV's own record, this one what arrived at the station. Comparing
        // both catches a request that was recorded but not sent as such.
        EXPECT_EQ(station.SeenNames(), c.expected);
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages[1].responseCode, 1);  // OK_NewSessionEstablished
        EXPECT_EQ(r.sessionId.size(), 8u);
        // Starts at 2 because the protocol handshake and SessionSetup have answers of their own
        // kind. The expected name is built by swapping the last three letters: "CableCheckReq"
        // becomes "CableCheckRes".
        for (size_t i = 2; i < r.messages.size(); ++i) {
            EXPECT_EQ(r.messages[i].response, r.messages[i].request.substr(0, r.messages[i].request.size() - 3) + "Res");
            EXPECT_EQ(r.messages[i].responseCode, 0) << r.messages[i].request;
        }
        // Every request after SessionSetup carries the SessionID that the station gave.
        const auto seen = station.Seen();
        // Starts after SessionSetupReq, whose answer is what gives the EV its SessionID.
        for (size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i].sessionId, r.sessionId) << seen[i].name;
        station.Stop();
    }
}

// What the two protocols do differently in one session: the SessionID of a new SessionSetupReq,
// DIN's DC steps whatever the energy, and a pause that only ISO 15118-2 asks for.
TEST_F(EvTest, EachProtocolKeepsItsOwnSessionRules) {
    // One row per rule: the length of the all-zero SessionID in the first SessionSetupReq (8 bytes
    // for ISO, 1 for DIN), the request list, and the last line of the EV's log.
    struct Case {
        const char* label;
        bool din;
        EvEnergy energy;
        bool pause;
        size_t firstSessionIdLength;  // all zero
        std::vector<std::string> expected;
        const char* lastLine;
    };
    // The three lists are written for a single charging loop, so each has one ChargingStatusReq or
    // CurrentDemandReq.
    const std::vector<std::string> isoAc = {
        "supportedAppProtocolReq", "SessionSetupReq", "ServiceDiscoveryReq", "PaymentServiceSelectionReq",
        "AuthorizationReq", "ChargeParameterDiscoveryReq", "PowerDeliveryReq", "ChargingStatusReq",
        "PowerDeliveryReq", "SessionStopReq"};
    const std::vector<std::string> isoDc = {
        "supportedAppProtocolReq", "SessionSetupReq", "ServiceDiscoveryReq", "PaymentServiceSelectionReq",
        "AuthorizationReq", "ChargeParameterDiscoveryReq", "CableCheckReq", "PreChargeReq", "PreChargeReq",
        "PowerDeliveryReq", "CurrentDemandReq", "PowerDeliveryReq", "WeldingDetectionReq", "SessionStopReq"};
    const std::vector<std::string> din = {
        "supportedAppProtocolReq", "SessionSetupReq", "ServiceDiscoveryReq", "ServicePaymentSelectionReq",
        "ContractAuthenticationReq", "ChargeParameterDiscoveryReq", "CableCheckReq", "PreChargeReq",
        "PreChargeReq", "PowerDeliveryReq", "CurrentDemandReq", "PowerDeliveryReq", "WeldingDetectionReq",
        "SessionStopReq"};
    // In the third row the pause is asked for and the session still ends as terminated; in the
    // fourth AC is asked for and CableCheck, PreCharge and WeldingDetection still run.
    const std::vector<Case> cases = {
        {"ISO DC paused", false, EvEnergy::kDc, true, 8, isoDc, "session paused"},
        {"ISO AC terminated", false, EvEnergy::kAc, false, 8, isoAc, "session terminated"},
        {"DIN never pauses", true, EvEnergy::kDc, true, 1, din, "session terminated"},
        {"DIN runs the DC steps with an AC transfer type", true, EvEnergy::kAc, false, 1, din, "session terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedSeccConfig sc;
        if (c.din) sc.accept = {"urn:din:70121:2012:MsgDef"};
        ScriptedSecc secc(sc);
        EvConfig cfg = Config(secc.Start());
        cfg.energy = c.energy;
        cfg.pause = c.pause;
        cfg.chargeLoops = 1;
        std::vector<std::string> lines;
        // Replaces the hook from Config, so it has to feed m_log as well or a failure would print
        // an empty log.
        cfg.log = [&](const std::string& line) {
            lines.push_back(line);
            m_log += line + "\n";
        };
        EvSessionResult r = TestEv(cfg).RunSession();
        EXPECT_EQ(r.rc, kEvOk) << r.error;
        EXPECT_EQ(Requests(r), c.expected);
        const auto seen = secc.Seen();
        // Must stop the test here if it fails, since the next lines read the second request.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[1].name, "SessionSetupReq");
        EXPECT_EQ(seen[1].sessionId, std::vector<uint8_t>(c.firstSessionIdLength, 0));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastLine);
        // Only the ISO rows are decoded; for DIN the last log line is the evidence.
        if (!c.din) {
            auto stop = DecodeIso(r.messages.back().requestExi);
            EXPECT_EQ(stop->V2G_Message.Body.SessionStopReq.ChargingSession,
                      c.pause ? iso1chargingSessionType_Pause : iso1chargingSessionType_Terminate);
        }
        secc.Stop();
    }
}

// Uses values that force the encoder to scale, and checks that the charging profile in
// PowerDeliveryReq follows the schedule the station offered.
TEST_F(EvTest, IsoRequestsCarryTheConfiguredValuesAndTheStationsSchedule) {
    ScriptedSecc secc({});
    EvConfig cfg = Config(secc.Start());
    cfg.targetVoltageV = 380.5;
    cfg.targetCurrentA = 60;
    cfg.maxPowerW = 50000;
    cfg.chargeLoops = 1;
    EvSessionResult r = TestEv(cfg).RunSession();
    ASSERT_EQ(r.rc, kEvOk) << r.error;
    // at(0) throws when no such request was recorded, so a session that skipped the step fails the
    // test instead of reading past the end.
    auto cd = DecodeIso(r.Find("CurrentDemandReq").at(0)->requestExi);
    const auto& q = cd->V2G_Message.Body.CurrentDemandReq;
    // 380.5 V does not fit a whole number, so it is sent as 3805 with multiplier -1.
    EXPECT_EQ(q.EVTargetVoltage.Value, 3805);
    EXPECT_EQ(q.EVTargetVoltage.Multiplier, -1);
    EXPECT_EQ(q.EVMaximumPowerLimit.Value, 5000);  // 50000 W needs the multiplier
    EXPECT_EQ(q.EVMaximumPowerLimit.Multiplier, 1);
    EXPECT_TRUE(q.ChargingComplete);  // the last loop
    auto pd = DecodeIso(r.Find("PowerDeliveryReq").at(0)->requestExi);
    const auto& p = pd->V2G_Message.Body.PowerDeliveryReq;
    EXPECT_EQ(p.ChargeProgress, iso1chargeProgressType_Start);
    EXPECT_EQ(p.SAScheduleTupleID, 7);  // the station's tuple
    ASSERT_TRUE(p.ChargingProfile_isUsed);
    // One profile entry per schedule entry; the size is asserted before the second one is read.
    ASSERT_EQ(p.ChargingProfile.ProfileEntry.arrayLen, 2);
    EXPECT_EQ(p.ChargingProfile.ProfileEntry.array[1].ChargingProfileEntryStart, 3600u);
    // Value and multiplier are joined first, because 7000 W may be written as 7000 and 0 or as 700
    // and 1, and both are right.
    EXPECT_DOUBLE_EQ(ScaledValue(p.ChargingProfile.ProfileEntry.array[1].ChargingProfileEntryMaxPower.Value,
                                 p.ChargingProfile.ProfileEntry.array[1].ChargingProfileEntryMaxPower.Multiplier),
                     7000.0);
    // The second PowerDeliveryReq ends the charging and carries no profile.
    auto stop = DecodeIso(r.Find("PowerDeliveryReq").at(1)->requestExi);
    EXPECT_EQ(stop->V2G_Message.Body.PowerDeliveryReq.ChargeProgress, iso1chargeProgressType_Stop);
    EXPECT_FALSE(stop->V2G_Message.Body.PowerDeliveryReq.ChargingProfile_isUsed);
    // The recorded response decodes field by field.
    auto res = DecodeIso(r.Find("CurrentDemandReq").at(0)->responseExi);
    // The EVSEID is a counted array of characters, so the string is built from its length and does
    // not count on a terminator.
    EXPECT_EQ(std::string(res->V2G_Message.Body.CurrentDemandRes.EVSEID.characters,
                          res->V2G_Message.Body.CurrentDemandRes.EVSEID.charactersLen),
              "DE*TST*E1");
    EXPECT_NE(r.Summary().find("CurrentDemandReq"), std::string::npos);
}

// The station checks the signatures of the EV's requests. The same session is run with the
// contract's key and with an unrelated one, which proves that the check can fail and that the EV
// stops when it does.
TEST_F(EvTest, PlugAndChargeSignsAuthorizationAndMeteringReceiptOverTls) {
    struct Case {
        const char* label;
        const char* key;  // the key the EV signs with
        int rc;
        int signatureOk;
    };
    const Case cases[] = {
        {"contract key", "contract.key", kEvOk, 1},
        {"a key of no certificate", "other.key", kEvErrFailedResponse, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedSeccConfig sc;
        sc.tls = true;
        sc.chainFile = Cert("chain.pem");
        sc.keyFile = Cert("station.key");
        // With one charging loop this leads to exactly one MeteringReceiptReq, the second message
        // that must be signed.
        sc.receiptRequired = true;
        ScriptedSecc secc(sc);
        EvConfig cfg = Config(secc.Start());
        cfg.tls = true;
        cfg.tlsRootFile = Cert("root.pem");
        cfg.energy = EvEnergy::kAc;
        cfg.chargeLoops = 1;
        cfg.payment = EvPayment::kContract;
        cfg.contractCertFile = Cert("contract.pem");
        cfg.contractSubCertFiles = {Cert("sub.pem")};
        cfg.contractKeyFile = Cert(c.key);
        EvSessionResult r = TestEv(cfg).RunSession();
        EXPECT_EQ(r.rc, c.rc) << r.error;
        // Guards the two direct accesses to the first element below.
        ASSERT_EQ(r.Find("AuthorizationReq").size(), 1u);
        auto auth = DecodeIso(r.Find("AuthorizationReq")[0]->requestExi);
        const auto& a = auth->V2G_Message.Body.AuthorizationReq;
        ASSERT_TRUE(a.GenChallenge_isUsed);
        // The challenge sent back must be the one the station handed out last in this session.
        EXPECT_EQ(std::vector<uint8_t>(a.GenChallenge.bytes, a.GenChallenge.bytes + a.GenChallenge.bytesLen),
                  secc.LastChallenge());
        // Without this flag the loop below would pass even if the station had seen no signed
        // request at all.
        bool sawAuthorization = false;
        for (const SeenRequest& s : secc.Seen()) {
            if (s.name == "AuthorizationReq" || s.name == "MeteringReceiptReq") {
                EXPECT_EQ(s.signatureOk, c.signatureOk) << s.name;
            }
            sawAuthorization |= s.name == "AuthorizationReq";
        }
        EXPECT_TRUE(sawAuthorization);
        // With the wrong key the session ends at AuthorizationReq, so the receipt can be checked
        // only in the good case.
        if (c.rc == kEvOk) {
            EXPECT_EQ(r.Find("MeteringReceiptReq").size(), 1u);
            auto pd = DecodeIso(r.Find("PaymentDetailsReq").at(0)->requestExi);
            // One --sub style certificate was configured, so the chain must carry exactly one
            // besides the contract's own.
            EXPECT_EQ(pd->V2G_Message.Body.PaymentDetailsReq.ContractSignatureCertChain.SubCertificates.Certificate.arrayLen, 1);
        } else {
            EXPECT_EQ(r.Find("AuthorizationReq")[0]->responseCode, iso1responseCodeType_FAILED_SignatureError);
        }
        secc.Stop();
    }
}

// Tells apart two ways to fail: a root file that cannot be read is a configuration error, while a
// readable root that did not sign the station's chain fails the connection. With verification
// skipped, the session runs without any root.
TEST_F(EvTest, TlsTrustsOnlyTheGivenRoot) {
    struct Case {
        const char* label;
        std::string root;
        bool skip;
        int rc;
    };
    const Case cases[] = {
        {"station root", Cert("root.pem"), false, kEvOk},
        {"unrelated root", Cert("stranger_root.pem"), false, kEvErrConnect},
        {"verification skipped", "", true, kEvOk},
        {"missing root file", Cert("none.pem"), false, kEvErrConfig},
    };
    ScriptedSeccConfig sc;
    sc.tls = true;
    sc.chainFile = Cert("chain.pem");
    sc.keyFile = Cert("station.key");
    // One station serves all the cases, so it must still accept the next EV after a handshake that
    // failed.
    ScriptedSecc secc(sc);
    const int port = secc.Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EvConfig cfg = Config(port);
        cfg.tls = true;
        cfg.tlsRootFile = c.root;
        cfg.tlsSkipVerify = c.skip;
        cfg.chargeLoops = 1;
        EvSessionResult r = TestEv(cfg).RunSession();
        EXPECT_EQ(r.rc, c.rc) << r.error;
    }
}

// Runs two sessions in a row: the first pauses, and the second hands its SessionID back.
TEST_F(EvTest, PausedSessionIsResumedWithItsOldSessionId) {
    // Both sessions need the same station object, because it has to know the old SessionID to
    // answer that the session was joined.
    ScriptedSecc secc({});
    EvConfig cfg = Config(secc.Start());
    cfg.pause = true;
    cfg.chargeLoops = 1;
    EvSessionResult first = TestEv(cfg).RunSession();
    ASSERT_EQ(first.rc, kEvOk) << first.error;
    auto stop = DecodeIso(first.messages.back().requestExi);
    EXPECT_EQ(stop->V2G_Message.Body.SessionStopReq.ChargingSession, iso1chargingSessionType_Pause);

    cfg.pause = false;
    cfg.resumeSessionId = first.sessionId;
    EvSessionResult second = TestEv(cfg).RunSession();
    ASSERT_EQ(second.rc, kEvOk) << second.error;
    EXPECT_EQ(second.Find("SessionSetupReq").at(0)->responseCode, iso1responseCodeType_OK_OldSessionJoined);
    EXPECT_EQ(second.sessionId, first.sessionId);
    // The answer alone would not show what was sent, so the SessionID is also read from the header
    // of the request.
    auto setup = DecodeIso(second.Find("SessionSetupReq").at(0)->requestExi);
    const auto& sid = setup->V2G_Message.Header.SessionID;
    EXPECT_EQ(std::vector<uint8_t>(sid.bytes, sid.bytes + sid.bytesLen), first.sessionId);
}

// A fault is played at one chosen request, and the station's FAILED answer must be the last thing
// in the session: no further request may follow, not even SessionStopReq.
TEST_F(EvTest, PlayedFaultsAreAnsweredFailedAndEndTheSession) {
    struct Case {
        const char* label;
        bool din;
        EvFault fault;
        std::string lastRequest;
        int code;
    };
    // The number in a fault says at which occurrence of the request it strikes. With 2 the first
    // CurrentDemandReq goes out as usual, and the second is replaced by WeldingDetectionReq. For a
    // replaced request the record holds the name that was really sent.
    const std::vector<Case> cases = {
        {"wrong SessionID", false, {EvFault::Kind::kWrongSessionId, "ServiceDiscoveryReq", 1, ""},
         "ServiceDiscoveryReq", iso1responseCodeType_FAILED_UnknownSession},
        {"CurrentDemand before CableCheck", false, {EvFault::Kind::kSendInstead, "CableCheckReq", 1, "CurrentDemandReq"},
         "CurrentDemandReq", iso1responseCodeType_FAILED_SequenceError},
        {"second CurrentDemand replaced by WeldingDetection", false,
         {EvFault::Kind::kSendInstead, "CurrentDemandReq", 2, "WeldingDetectionReq"}, "WeldingDetectionReq",
         iso1responseCodeType_FAILED_SequenceError},
        {"DIN wrong SessionID", true, {EvFault::Kind::kWrongSessionId, "CableCheckReq", 1, ""}, "CableCheckReq",
         dinresponseCodeType_FAILED_UnknownSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedSeccConfig sc;
        if (c.din) sc.accept = {"urn:din:70121:2012:MsgDef"};
        ScriptedSecc secc(sc);
        EvConfig cfg = Config(secc.Start());
        cfg.fault = c.fault;
        EvSessionResult r = TestEv(cfg).RunSession();
        EXPECT_EQ(r.rc, kEvErrFailedResponse) << r.error;
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.back().request, c.lastRequest);
        EXPECT_EQ(r.messages.back().responseCode, c.code);
        // The station's view must end with the same request, which shows that nothing was sent
        // after the failure.
        EXPECT_EQ(secc.SeenNames().back(), c.lastRequest);
    }
}

// Each kind of failure has its own result code, and the number of records shows the step at which
// the session broke off.
TEST_F(EvTest, TransportAndNegotiationFailuresEndTheSessionWithTheirCode) {
    struct Case {
        const char* label;
        ScriptedSeccConfig station;
        int rc;
        size_t records;
    };
    ScriptedSeccConfig badHeader;
    badHeader.badHeaderAt = "ServiceDiscoveryReq";
    ScriptedSeccConfig silent;
    silent.silentAt = "PaymentServiceSelectionReq";
    ScriptedSeccConfig noProtocol;
    noProtocol.accept = {"urn:iso:15118:20:2022:MsgDef"};
    ScriptedSeccConfig wrongType;
    wrongType.accept = {"urn:din:70121:2012:MsgDef"};
    wrongType.refuseAc = true;
    // The request that failed is counted too. A broken header at ServiceDiscoveryReq gives 3
    // records: the handshake, SessionSetupReq and ServiceDiscoveryReq. DIN gets as far as
    // ChargeParameterDiscoveryReq, its sixth request, before AC is refused.
    const std::vector<Case> cases = {
        {"broken V2GTP header", badHeader, kEvErrFraming, 3},
        {"no response", silent, kEvErrTimeout, 4},
        {"no common protocol", noProtocol, kEvErrNoNegotiation, 1},
        {"DIN refuses AC", wrongType, kEvErrFailedResponse, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedSecc secc(c.station);
        EvConfig cfg = Config(secc.Start());
        // The silent station makes the EV wait the full time-out, so it is cut from 2000 to 300
        // ms.
        cfg.responseTimeoutMs = 300;
        // Set for all rows, but only the last depends on it; the others end before the energy is
        // talked about.
        cfg.energy = EvEnergy::kAc;
        EvSessionResult r = TestEv(cfg).RunSession();
        EXPECT_EQ(r.rc, c.rc) << r.error;
        EXPECT_EQ(r.messages.size(), c.records);
        EXPECT_FALSE(r.error.empty());
    }
    // Nothing listens: the connection fails at once.
    ScriptedSecc gone({});
    // Starting and stopping a station yields a port number that was free a moment ago, so nobody
    // should be listening on it.
    EvConfig cfg = Config(gone.Start());
    gone.Stop();
    EXPECT_EQ(TestEv(cfg).RunSession().rc, kEvErrConnect);
}

// A one-shot SDP responder on [::1]:port that answers with `answer` bytes.
class SdpResponder {
public:
    // Binds to port 0, so the system picks a free port, and getsockname tells which. The thread
    // starts last because it uses the socket and the answers.
    explicit SdpResponder(std::vector<std::vector<uint8_t>> answers) : m_answers(std::move(answers)) {
        m_fd = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof a;
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin6_port);
        m_thread = std::thread([this] {
            uint8_t buf[64];
            sockaddr_in6 from{};
            socklen_t n = sizeof from;
            pollfd p{m_fd, POLLIN, 0};
            // The wait is limited to 3 seconds so that the thread ends, and the join in the
            // destructor returns, even when no request comes.
            if (poll(&p, 1, 3000) <= 0) return;
            ssize_t got = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
            // A failed receive gives -1, which is turned into an empty request here.
            m_request.assign(buf, buf + (got > 0 ? got : 0));
            // All answers go to the sender of the one request, in the order given, so a test can
            // put unusable ones before the good one.
            for (const auto& a : m_answers) sendto(m_fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        });
    }
    ~SdpResponder() {
        // The thread must have ended before the socket it uses is closed.
        m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_port; }
    // Joining first makes the read of m_request free of a race with the thread. If no request has
    // come, the call takes up to the 3 seconds of the poll.
    std::vector<uint8_t> Request() {
        m_thread.join();
        // A joined thread cannot be joined again without an exception, so an empty one takes its
        // place for the destructor or another call.
        m_thread = std::thread([] {});
        return m_request;
    }

private:
    std::vector<std::vector<uint8_t>> m_answers;
    std::vector<uint8_t> m_request;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

// Builds a whole answer of 28 bytes: 8 of header, then 20 of payload, made up of 16 for the
// address, 2 for the port and one each for security and transport. The port goes high byte first,
// so 50002 becomes 0xC3 0x52.
std::vector<uint8_t> SdpAnswer(uint16_t port, uint8_t security) {
    std::vector<uint8_t> a = {0x01, 0xFE, 0x90, 0x01, 0, 0, 0, 20};
    for (int i = 0; i < 15; ++i) a.push_back(0);
    a.push_back(1);  // ::1
    a.push_back(port >> 8);
    a.push_back(port & 0xFF);
    a.push_back(security);
    a.push_back(0x00);
    return a;
}

// Covers SDP at three levels: in front of a full session, alone without an answer, and through the
// program's command line.
TEST_F(EvTest, SdpFindsTheStationAndSkipsForeignAnswers) {
    ScriptedSecc secc({});
    const int port = secc.Start();
    std::vector<uint8_t> wrongLength = SdpAnswer(1, 0x10);
    // The header still announces 20 bytes of payload, but only 19 follow.
    wrongLength.pop_back();
    std::vector<uint8_t> udp = SdpAnswer(1, 0x10);
    udp[27] = 0x10;  // transport UDP: not usable
    // The third answer offers TLS, which this EV did not ask for. The three unusable answers all
    // name port 1, so an EV that followed one of them would not reach the station.
    SdpResponder sdp({wrongLength, udp, SdpAnswer(1, 0x00), SdpAnswer(static_cast<uint16_t>(port), 0x10)});
    // Port 0 is no usable target, so the session can succeed only with the port learned through
    // SDP.
    EvConfig cfg = Config(0);
    cfg.sdp = true;
    cfg.sdpAddress = "::1";
    cfg.sdpPort = sdp.Port();
    // The responder answers a single request, so the EV must find the good answer among those to
    // its first one.
    cfg.sdpAttempts = 1;
    cfg.sdpTimeoutMs = 2000;
    cfg.chargeLoops = 1;
    EvSessionResult r = TestEv(cfg).RunSession();
    EXPECT_EQ(r.rc, kEvOk) << r.error;
    EXPECT_TRUE(r.sdpUsed);
    EXPECT_EQ(r.sdp.port, port);
    EXPECT_EQ(r.sdp.addressText, "::1");
    // The payload is two bytes, and 0x10 in the first asks for a connection without TLS.
    EXPECT_EQ(sdp.Request(), (std::vector<uint8_t>{0x01, 0xFE, 0x90, 0x00, 0, 0, 0, 2, 0x10, 0x00}));

    // Without an answer SDP gives up after its attempts.
    SdpResponder mute({});
    cfg.sdpPort = mute.Port();
    cfg.sdpTimeoutMs = 50;
    // Two attempts of 50 ms each keep the wait for the failure short.
    cfg.sdpAttempts = 2;
    EvSdpAnswer none;
    EXPECT_EQ(TestEv(cfg).Discover(&none), kEvErrSdp);

    // The program's SDP-only mode prints the answer.
    SdpResponder tls({SdpAnswer(50002, 0x00)});
    // stderr is dropped, so the pipe carries just the line with the answer.
    const std::string cmd = station_test::EmulatorPrefix(TEST_EV_BINARY) + TEST_EV_BINARY + " --sdp-only --tls --sdp-address ::1 --sdp-port " +
                            std::to_string(tls.Port()) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = "";
    if (fgets(line, sizeof line, p) == nullptr) line[0] = 0;
    // pclose waits for the program to end and returns its status; 0 means a normal end with exit
    // code 0.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_STREQ(line, "SDP: [::1]:50002 security 0x00 transport 0x00\n");
    // Index 8 is the first payload byte, right behind the 8 bytes of header.
    EXPECT_EQ(tls.Request()[8], 0x00);  // TLS asked for
}

// The expected pairs show the rule: the finest multiplier, -1, is used as long as the scaled value
// fits.
TEST_F(EvTest, ScaleValueKeepsValuesIn16Bits) {
    struct Case {
        double value;
        int16_t scaled;
        int8_t multiplier;
    };
    // 3276.7 times 10 is 32767 and just fits, while 3276.8 would give 32768 and is rounded to 3277
    // with multiplier 0. 1e9 does not fit even with multiplier 3, so it is held at 32767.
    const Case cases[] = {{400.0, 4000, -1}, {0.5, 5, -1}, {50000.0, 5000, 1}, {-125.0, -1250, -1},
                          {3276.7, 32767, -1}, {3276.8, 3277, 0}, {1e9, 32767, 3}};
    for (const Case& c : cases) {
        int16_t v = 0;
        int8_t m = 0;
        ScaleValue(c.value, &v, &m);
        EXPECT_EQ(v, c.scaled) << c.value;
        EXPECT_EQ(m, c.multiplier) << c.value;
    }
}

// Checks the program from outside, through its output and exit code, for a good session and for a
// bad option.
TEST_F(EvTest, ProgramRunsASessionAndPrintsItsSummary) {
    ScriptedSecc secc({});
    const int port = secc.Start();
    const std::string cmd = station_test::EmulatorPrefix(TEST_EV_BINARY) + TEST_EV_BINARY + " -H ::1 -P " + std::to_string(port) + " --loops 2 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("ISO 15118-2"), std::string::npos) << out;
    EXPECT_NE(out.find("CurrentDemandReq"), std::string::npos) << out;
    // Two loops mean one CurrentDemandReq less than the default of three, so 15 messages instead
    // of 16.
    EXPECT_NE(out.find("15 messages"), std::string::npos) << out;
    // system returns a wait status with the exit code in its second byte, hence the shift. "x" is
    // no number, so the program ends with 2 while still parsing.
    EXPECT_EQ(system((station_test::EmulatorPrefix(TEST_EV_BINARY) + TEST_EV_BINARY + " --loops x 2>/dev/null").c_str()) >> 8, 2);
}

}  // namespace
