// The supportedAppProtocol handshake (negotiation rule as a table, golden vectors end to end) and
// the state base's timers, banner and response-code rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exi_codec.hpp"
#include "ipv6/ipv6.h"
#include "state/SeccState.h"
#include "state/StateFactory.h"
#include "state/StateSupportAPP.h"
#include "station_states.h"
#include "transport_test_util.h"

namespace {

// Checks how an offered application protocol is chosen, how the session answers the handshake on
// the wire, and how the state base keeps its time limits. The rule is tested first on structs
// built in memory by Request, without codec or socket. The fixture then writes encoded offers into
// one end of a loopback connection and Turn runs the session until it has answered or ended, so
// that bytes, return code and session fields can be compared. The last two tests build states
// directly; time moves only through a manual clock where a limit is tested.
const char* kIso = "urn:iso:15118:2:2013:MsgDef";
const char* kDin = "urn:din:70121:2012:MsgDef";

// Builds the decoded form of an offer, in list order, so that an index in the table is an index
// into AppProtocol. Callers keep the list within the generated array and each namespace within its
// character buffer.
appHandAnonType_supportedAppProtocolReq Request(const std::vector<Offer>& offers) {
    appHandAnonType_supportedAppProtocolReq r;
    init_appHandAnonType_supportedAppProtocolReq(&r);
    for (const Offer& o : offers) {
        appHandAppProtocolType& e = r.AppProtocol.array[r.AppProtocol.arrayLen++];
        init_appHandAppProtocolType(&e);
        const size_t n = std::strlen(o.nameSpace);
        std::memcpy(e.ProtocolNamespace.characters, o.nameSpace, n);
        // The text is copied without its terminating null, so this length alone marks its end.
        e.ProtocolNamespace.charactersLen = static_cast<uint16_t>(n);
        e.VersionNumberMajor = o.major;
        e.VersionNumberMinor = o.minor;
        e.SchemaID = o.schemaId;
        e.Priority = o.priority;
    }
    return r;
}

TEST(Handshake, NegotiationRule) {
    struct Case {
        const char* name;
        std::vector<Offer> offers;
        int entry;  // chosen entry, -1 none
        appHandresponseCodeType code;
    };
    // A lower Priority number ranks higher: DIN with 2 followed by ISO with 1 gives entry 1. An
    // entry whose minor differs can be chosen, but it does not displace an earlier choice even
    // with the better priority, hence entry 0 in the row with two 2.1 offers. Skipped entries
    // still count in the index, so DIN after the Unknown row is entry 1.
    const Case cases[] = {
        {"ISO 2.0 only", {{kIso, 2, 0, 10, 1}}, 0, appHandresponseCodeType_OK_SuccessfulNegotiation},
        {"ISO 2.1 only", {{kIso, 2, 1, 10, 1}}, 0,
         appHandresponseCodeType_OK_SuccessfulNegotiationWithMinorDeviation},
        {"DIN prio 2 then ISO prio 1", {{kDin, 2, 0, 1, 2}, {kIso, 2, 0, 2, 1}}, 1,
         appHandresponseCodeType_OK_SuccessfulNegotiation},
        {"equal priority: the later wins", {{kIso, 2, 0, 1, 1}, {kDin, 2, 0, 2, 1}}, 1,
         appHandresponseCodeType_OK_SuccessfulNegotiation},
        {"later entry with another minor stays out", {{kIso, 2, 1, 1, 2}, {kDin, 2, 1, 2, 1}}, 0,
         appHandresponseCodeType_OK_SuccessfulNegotiationWithMinorDeviation},
        {"namespace in another case", {{"urn:ISO:15118:2:2013:MsgDef", 2, 0, 1, 1}}, -1,
         appHandresponseCodeType_Failed_NoNegotiation},
        {"major 3", {{kIso, 3, 0, 1, 1}}, -1, appHandresponseCodeType_Failed_NoNegotiation},
        {"empty list", {}, -1, appHandresponseCodeType_Failed_NoNegotiation},
        // The table's placeholder row is never a protocol the station can run.
        {"only the Unknown row", {{"Unknown", 0, 0, 1, 1}}, -1,
         appHandresponseCodeType_Failed_NoNegotiation},
        {"Unknown then DIN", {{"Unknown", 0, 0, 1, 1}, {kDin, 2, 0, 2, 5}}, 1,
         appHandresponseCodeType_OK_SuccessfulNegotiation},
    };
    for (const Case& c : cases) {
        // Entry and code are both compared because the same entry can come with either of two OK
        // codes, depending on the minor version.
        const AppProtocolChoice choice = ChooseAppProtocol(Request(c.offers));
        EXPECT_EQ(choice.entry, c.entry) << c.name;
        EXPECT_EQ(choice.code, c.code) << c.name;
    }
}

// A session on loopback whose first state is the handshake.
class HandshakeSession : public ::testing::Test {
protected:
    void SetUp() override {
        unsigned char mac[6];
        MacOfAddress("::1", mac);
        MatchMac(mac);
        // Switched on beforehand so that the DIN test can see the handshake switch it off.
        TestGun()->EnableHLC(true);
        int server = -1;
        ASSERT_TRUE(LoopbackPair(&m_client, &server));
        m_session = new SeccSession(new TCP_Client(server));
        // Clock, state factory and gun are all set before Initialize, and the session is
        // registered with the gun only once that has succeeded.
        m_session->SetClock(m_clock);
        m_session->SetStateFactory(&StationStates());
        m_session->BindEVSEEntity(TestGun());
        ASSERT_TRUE(m_session->Initialize());
        ASSERT_NE(TestGun()->RegisterSession(m_session), nullptr);
    }
    // Runs even when an assertion in SetUp failed; deleting the null m_session is then harmless.
    // Only the client end is closed here, since the server descriptor was handed to TCP_Client.
    void TearDown() override {
        delete m_session;
        close(m_client);
    }
    // Turns until the session answers or ends; an ending that waits for a deadline on the
    // session's clock is driven past it (the clock moves, the session turns again).
    int Turn() {
        int r = 0;
        // Waits at most 2 ms per round, so a session that stays silent costs about 200 ms of
        // polling before the loop gives up.
        for (int i = 0; i < 100 && r == 0; ++i) {
            r = m_session->TskProc();
            pollfd p{m_client, POLLIN, 0};
            if (r == 0 && poll(&p, 1, 2) > 0) break;
        }
        // A refusal may already be readable while the session still holds its ending back. Without
        // this loop Turn would return 0 for it instead of the error code.
        while (r == 0 && m_session->EndingPending()) {
            m_clock.AdvanceMs(SeccSession::kTerminateDelayMs);
            r = m_session->TskProc();
        }
        return r;
    }
    station::ManualClock m_clock{1000};
    SeccSession* m_session = nullptr;
    int m_client = -1;
};

TEST_F(HandshakeSession, GoldenDinOfferIsAnsweredAndHlcSwitchedOff) {
    // supportedAppProtocolReq of a DIN SPEC 70121 vehicle: "urn:din:70121:2012:MsgDef" 2.0,
    // SchemaID 1, Priority 1; answer OK_SuccessfulNegotiation with SchemaID 1.
    const Bytes request = Hex("01fe800100000022"
                              "8000dbab9371d3234b71d1b981899189d191818991d26b9b3a232b30020000040040");
    ASSERT_TRUE(WriteAll(m_client, request.data(), request.size()));
    EXPECT_EQ(Turn(), 0);
    // Exactly the 8-byte transport header and a 4-byte body, whose length stands in the last four
    // header bytes.
    uint8_t answer[12];
    ASSERT_TRUE(ReadExactly(m_client, answer, sizeof(answer), 2000));
    EXPECT_EQ(ToHex(answer, sizeof(answer)), "01fe80010000000480400040");
    EXPECT_EQ(m_session->m_emPotocol, kProtocol70121);
    EXPECT_EQ(m_session->m_versionNumberMajor, 2u);
    EXPECT_EQ(m_session->m_handResult, kAppHandResponse_OK_SuccessfulNegotiation);
    EXPECT_FALSE(TestGun()->m_bHLCEnabled.load());
}

TEST_F(HandshakeSession, NoNegotiationIsAnsweredThenEnds) {
    const Bytes request = Packet(EncodeOffers({{"Unknown", 0, 0, 7, 1}}));
    ASSERT_TRUE(WriteAll(m_client, request.data(), request.size()));
    // The answer was written before the session ended, so it can still be read from the client end
    // afterwards.
    EXPECT_EQ(Turn(), ERR_V2G_NO_NEGOTIATION);
    uint8_t answer[256];
    const ssize_t n = recv(m_client, answer, sizeof(answer), 0);
    // Has to hold before the header is subtracted below, as n - 8 would otherwise wrap around when
    // converted to size_t.
    ASSERT_GT(n, 8);
    auto doc = std::make_unique<appHandEXIDocument>();
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, answer + 8, static_cast<size_t>(n - 8), 0);
    ASSERT_EQ(decode_appHandExiDocument(&stream, doc.get()), 0);
    ASSERT_TRUE(doc->supportedAppProtocolRes_isUsed);
    EXPECT_EQ(doc->supportedAppProtocolRes.ResponseCode, appHandresponseCodeType_Failed_NoNegotiation);
    // No entry was chosen, so the SchemaID 7 of the offer must not be echoed.
    EXPECT_FALSE(doc->supportedAppProtocolRes.SchemaID_isUsed);
    EXPECT_EQ(m_session->m_emPotocol, kProtocolUnknown);
    EXPECT_TRUE(PeerClosed(m_client, 1000));
}

TEST_F(HandshakeSession, UndecodableOfferGetsNoAnswer) {
    const Bytes request = Packet(Hex("80 00 ff ff ff"));
    ASSERT_TRUE(WriteAll(m_client, request.data(), request.size()));
    // A body that cannot be decoded has its own result, distinct from ERR_V2G_NO_NEGOTIATION for a
    // readable offer without a usable entry.
    EXPECT_EQ(Turn(), ERR_V2G_FAILED);
    EXPECT_TRUE(PeerClosed(m_client, 1000));
}

// Every session starts in the handshake: budget 1.5 s, the 18 s kept for the record while the
// wait in force stays the default 60 s.
TEST(StateFactory, FirstStateIsTheHandshakeWithItsWaits) {
    SeccSession session;
    const StationStateFactory states;
    // The caller owns the returned state. It is declared after the session it was given, so it is
    // destroyed first.
    std::unique_ptr<SessionState> first(states.FirstState(&session));
    const auto* handshake = dynamic_cast<const StateSupportAPP*>(first.get());
    ASSERT_NE(handshake, nullptr);
    EXPECT_EQ(handshake->SelfState(), EM_SECC_STATE_SUPPORTED_APP_PROTOCOL);
    EXPECT_EQ(handshake->NextState(), EM_SECC_STATE_UNKNOWN);
    EXPECT_EQ(handshake->m_nMaxPerformaceTime, 1500);
    EXPECT_EQ(handshake->m_nSeccSquencePerformaceTime, 18000);
    EXPECT_EQ(handshake->m_nWaitMs, 60000u);
    EXPECT_EQ(handshake->Name(), "StateSupportAPP");
}

TEST(StateBase, TimersBannerAndCodes) {
    station::ManualClock clock(5000);
    SeccSession session;
    // Set before the state is built, so that its sequence wait counts from 5000 on this clock.
    session.SetClock(clock);
    session.BindEVSEEntity(TestGun());
    SeccState state(&session);
    state.m_selfState = EM_SECC_STATE_SERVICE_DISCOVERY;

    // Sequence wait: 60 s by default, off with 0.
    clock.AdvanceMs(60000);
    // The limit itself still passes: at 65000 exactly 60000 ms have gone by, and only 65001 is too
    // late.
    EXPECT_EQ(state.SquenceCheck(), 0);
    clock.AdvanceMs(1);
    EXPECT_EQ(state.SquenceCheck(), ERR_V2G_SEQUENCE_TIMEOUT);
    state.SetAlarm(0);
    clock.AdvanceMs(1000000);
    EXPECT_EQ(state.SquenceCheck(), 0);

    // Ongoing: the first call starts it, true only after 54 s.
    EXPECT_FALSE(state.IsOngoingTimeout());
    clock.AdvanceMs(54000);
    EXPECT_FALSE(state.IsOngoingTimeout());
    clock.AdvanceMs(1);
    EXPECT_TRUE(state.IsOngoingTimeout());

    const std::string banner = SeccState::Banner("StateSessionSetup");
    EXPECT_EQ(banner.size(), 80u);  // 79 characters and a line feed
    // The name has 17 characters, so it starts at 63 / 2 = 31, right after the 31 equals signs
    // checked below.
    EXPECT_EQ(banner.find("StateSessionSetup"), (80u - 17u) / 2);
    EXPECT_EQ(banner.substr(0, 31), std::string(31, '='));

    // The value 26 falls back to plain FAILED, while a specific failure code has to come through
    // unchanged.
    EXPECT_EQ(state.ConvertResponseCode(static_cast<ResponseCodeType>(26)), kResponseCodeType_FAILED);
    EXPECT_EQ(state.ConvertResponseCode(kResponseCodeType_FAILED_CertificateRevoked),
              kResponseCodeType_FAILED_CertificateRevoked);
    session.UnbindEVSEEntity();
}

}  // namespace
