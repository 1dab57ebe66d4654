// The secc program with the Nolt adapter (-p s) against the real Kelmby over socat
// pseudo-terminals, with SLAC through the modem simulator and pev, and a whole ISO 15118-2 DC
// session of the test EV: to the stop that Kelmby asks for at the 101st CurrentDemand; a board
// whose heartbeat stops during the charge; a board that leaves a request unanswered. Where the
// board must misbehave, a frame tap between the two lines withholds Kelmby's frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_decode.h"
#include "exi_codec.hpp"
#include "mono_clock.h"
#include "nolt_station.h"

namespace nolt_e2e {
namespace {

constexpr uint8_t kCmdHeartbeat = 0x01;
constexpr uint8_t kCmdStopReason = 0x32;
// Kelmby asks for the stop in its reply to the 101st CurrentDemand after a PreCharge.
constexpr int kKelmbyStopAt = 101;

using e2e::DecodeIso;
using e2e::Value;

std::vector<uint8_t> Le32(int value) {
    const auto u = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

// The stop reasons that secc sent to the board, in order.
std::vector<std::vector<uint8_t>> StopReasons(FrameTap& tap) {
    std::vector<std::vector<uint8_t>> reasons;
    for (const TapFrame& f : tap.Frames()) {
        if (f.fromStation && f.cmd == kCmdStopReason) reasons.push_back(f.data);
    }
    return reasons;
}

// Waits until the tap has seen this stop reason from secc (it crosses socat on its own time).
bool WaitStopReason(FrameTap& tap, const std::vector<uint8_t>& reason, int timeoutMs) {
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    for (;;) {
        for (const auto& r : StopReasons(tap)) {
            if (r == reason) return true;
        }
        if (deadline.Expired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// True once secc, after its stop reason `reason`, reports in a heartbeat that no session is
// registered any more (status bit 0 clear): the session has ended on the station's side.
bool SessionGoneAfter(FrameTap& tap, const std::vector<uint8_t>& reason, int timeoutMs) {
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    for (;;) {
        bool stopped = false;
        for (const TapFrame& f : tap.Frames()) {
            if (f.fromStation && f.cmd == kCmdStopReason && f.data == reason) stopped = true;
            if (stopped && f.fromStation && f.cmd == kCmdHeartbeat && !f.data.empty() &&
                (f.data[0] & 0x01) == 0) {
                return true;
            }
        }
        if (deadline.Expired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

using NoltSecc = NoltStationTest;

TEST_F(NoltSecc, WholeIsoSessionRunsToTheStopKelmbyAsksFor) {
    ASSERT_NO_FATAL_FAILURE(StartStation());
    ASSERT_NO_FATAL_FAILURE(PlugInAndMatch());

    testev::EvConfig cfg = EvConfig();
    cfg.chargeLoops = kKelmbyStopAt + 50;  // the station's stop comes first
    testev::TestEv ev(cfg);
    const testev::EvSessionResult r = ev.RunSession();
    ASSERT_EQ(r.rc, 0) << r.error << "\n" << r.Summary();
    EXPECT_EQ(r.protocol, testev::EvProtocol::kIso15118_2);
    for (const auto& m : r.messages) {
        EXPECT_EQ(m.responseCode, m.request == "SessionSetupReq" ? 1 : 0) << m.request;
    }

    // The EV sees the board's stop in the 101st CurrentDemandRes, and only there.
    const auto demand = r.Find("CurrentDemandReq");
    ASSERT_EQ(demand.size(), static_cast<size_t>(kKelmbyStopAt)) << r.Summary();
    for (size_t i = 0; i < demand.size(); ++i) {
        bool ok = false;
        const iso1EXIDocument doc = DecodeIso(demand[i]->responseExi, &ok);
        ASSERT_TRUE(ok) << "CurrentDemandRes " << i + 1;
        const iso1CurrentDemandResType& res = doc.V2G_Message.Body.CurrentDemandRes;
        const bool last = i + 1 == demand.size();
        ASSERT_EQ(res.DC_EVSEStatus.EVSENotification,
                  last ? iso1EVSENotificationType_StopCharging : iso1EVSENotificationType_None)
            << "CurrentDemandRes " << i + 1;
        ASSERT_EQ(res.DC_EVSEStatus.EVSEStatusCode,
                  last ? iso1DC_EVSEStatusCodeType_EVSE_Shutdown : iso1DC_EVSEStatusCodeType_EVSE_Ready)
            << "CurrentDemandRes " << i + 1;
        if (i == 0) {
            // Kelmby answers with the EV's own targets as the present values.
            EXPECT_NEAR(Value(res.EVSEPresentVoltage), cfg.targetVoltageV, 0.1);
            EXPECT_NEAR(Value(res.EVSEPresentCurrent), cfg.targetCurrentA, 0.1);
            EXPECT_EQ(res.SAScheduleTupleID, 1);
        }
    }
    // Then the regular end: PowerDelivery Stop, WeldingDetection, SessionStop.
    std::vector<std::string> tail;
    for (size_t i = r.messages.size() - 3; i < r.messages.size(); ++i) {
        tail.push_back(r.messages[i].response);
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"PowerDeliveryRes", "WeldingDetectionRes",
                                              "SessionStopRes"}));

    // Kelmby's side of the same session.
    ASSERT_TRUE(m_kelmby.WaitOutput("Stop Request:", 1, 3000)) << Logs();
    const std::string console = Console();
    EXPECT_EQ(CountOf(console, "Current Demand Request"), kKelmbyStopAt);
    EXPECT_EQ(CountOf(console, "Stop charging..."), 1);
    for (const char* seen : {"SECC_ID=DE*ABC*E0000001*1", "Handshake result: \n\tprotocol=",
                             "Session setup:\n\tEVCC_ID=02 00 00 00 00 01", "Authorization Request.",
                             "Charge Parameter Request:", "Cable Check Request:",
                             "Cable Precharge Request:", "Cable Power Delivery Request:",
                             "Weldding Detection Request:", "Stop Request: \n\tStoptype=0"}) {
        EXPECT_NE(console.find(seen), std::string::npos) << seen;
    }
    EXPECT_EQ(CountOf(console, "Cable Power Delivery Request:"), 2) << "start and stop";
    // The EV's targets as Kelmby prints them, and secc's heartbeats during the session: a session
    // registered and a vehicle plugged in (status 0005).
    EXPECT_EQ(CountOf(console, "\tTargetCurrent=50.000000\n\tTargetVoltage=400.000000\n"),
              kKelmbyStopAt);
    EXPECT_GE(CountOf(console, "\tStatus=0005\n"), 1);
    // No request went unanswered and the board was never lost.
    const std::string log = SeccLog();
    EXPECT_EQ(log.find("Response time out"), std::string::npos);
    EXPECT_EQ(log.find("Heartbeat lost"), std::string::npos);
}

TEST_F(NoltSecc, HeartbeatLossDuringTheChargeStopsTheSession) {
    // From the station's 5th CurrentDemand on, Kelmby's heartbeats are withheld; it still answers
    // every request.
    ASSERT_NO_FATAL_FAILURE(StartStation([demands = 0](const TapFrame& f) mutable {
        if (f.fromStation && f.cmd == 0x11) ++demands;
        return !f.fromStation && f.cmd == kCmdHeartbeat && demands >= 5;
    }));
    ASSERT_NO_FATAL_FAILURE(PlugInAndMatch());

    testev::EvConfig cfg = EvConfig();
    cfg.chargeLoops = kKelmbyStopAt;
    cfg.loopDelayMs = 150;  // the loss (5.2 to 6.5 s) comes long before Kelmby's stop
    testev::TestEv ev(cfg);
    const testev::EvSessionResult r = ev.RunSession();
    // The station closes the connection of the stopped session.
    EXPECT_EQ(r.rc, testev::kEvErrClosed) << r.error << "\n" << r.Summary();
    EXPECT_TRUE(r.Find("SessionStopReq").empty()) << r.Summary();
    const size_t sent = r.Find("CurrentDemandReq").size();
    EXPECT_GT(sent, 5u);
    EXPECT_LT(sent, static_cast<size_t>(kKelmbyStopAt)) << "the session ended during the charge";

    // The stop reason 15101 (FD 3A 00 00) went to the board once, after the four heartbeats that
    // the credit of the board's last heartbeat allows.
    ASSERT_TRUE(m_secc.WaitOutput("Heartbeat lost", 1, 3000)) << Logs();
    ASSERT_TRUE(WaitStopReason(m_tap, Le32(15101), 3000)) << Logs();
    const std::vector<TapFrame> frames = m_tap.Frames();
    int lastBoardHeartbeat = -1;
    int stopAt = -1;
    for (size_t i = 0; i < frames.size() && stopAt < 0; ++i) {
        const TapFrame& f = frames[i];
        if (!f.fromStation && f.cmd == kCmdHeartbeat && !f.dropped) lastBoardHeartbeat = static_cast<int>(i);
        if (f.fromStation && f.cmd == kCmdStopReason && f.data == Le32(15101)) stopAt = static_cast<int>(i);
    }
    ASSERT_GE(stopAt, 0) << Logs();
    ASSERT_GE(lastBoardHeartbeat, 0);
    int heartbeats = 0;
    for (int i = lastBoardHeartbeat + 1; i < stopAt; ++i) {
        heartbeats += frames[i].fromStation && frames[i].cmd == kCmdHeartbeat;
    }
    EXPECT_EQ(heartbeats, 4);
    int lossStops = 0;
    for (const auto& reason : StopReasons(m_tap)) lossStops += reason == Le32(15101);
    EXPECT_EQ(lossStops, 1) << "one stop per loss";
    // From then on secc's heartbeats tell the board that it has been silent (bit 3).
    bool silentBit = false;
    for (size_t i = static_cast<size_t>(stopAt); i < frames.size(); ++i) {
        const TapFrame& f = frames[i];
        if (f.fromStation && f.cmd == kCmdHeartbeat && !f.data.empty()) silentBit |= (f.data[0] & 0x08) != 0;
    }
    EXPECT_TRUE(silentBit);
    EXPECT_NE(SeccLog().find("Force stop charging. Reason -15101"), std::string::npos);
    EXPECT_EQ(SeccLog().find("Response time out"), std::string::npos) << "Kelmby answered every request";
    EXPECT_TRUE(SessionGoneAfter(m_tap, Le32(15101), 5000)) << "the session is gone";
}

// A board that leaves one request unanswered: after 3000 ms secc reports the request's code to
// the board and the session ends.
struct NoReplyRow {
    const char* name;
    uint8_t cmd;          // the command whose reply is withheld
    int fromOccurrence;   // the first withheld reply (counted from 1)
    int code;             // the stop reason
    const char* request;  // the V2G request that waits for it
};

void PrintTo(const NoReplyRow& row, std::ostream* os) { *os << row.name; }

class NoltSeccNoReply : public NoltStationTest, public ::testing::WithParamInterface<NoReplyRow> {};

TEST_P(NoltSeccNoReply, TheSessionEndsWithTheRequestsCode) {
    const NoReplyRow row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartStation([row, replies = 0](const TapFrame& f) mutable {
        if (f.fromStation || f.cmd != row.cmd) return false;
        return ++replies >= row.fromOccurrence;
    }));
    ASSERT_NO_FATAL_FAILURE(PlugInAndMatch());

    testev::EvConfig cfg = EvConfig();
    cfg.chargeLoops = 10;
    const int unknownBefore = CountOf(Console(), "Exception Message. type = 32");
    testev::TestEv ev(cfg);
    const testev::EvSessionResult r = ev.RunSession();
    // The state either answers FAILED or ends at once: the session is over either way.
    ASSERT_TRUE(r.rc == testev::kEvErrFailedResponse || r.rc == testev::kEvErrClosed)
        << r.error << "\n" << r.Summary();
    ASSERT_FALSE(r.messages.empty());
    const testev::EvMessageRecord& last = r.messages.back();
    EXPECT_EQ(last.request, row.request) << r.Summary();
    EXPECT_EQ(static_cast<int>(r.Find(row.request).size()), row.fromOccurrence) << r.Summary();
    EXPECT_GE(last.rttUs, 2900 * 1000) << "secc waits 3000 ms for the board";
    EXPECT_TRUE(last.response.empty() || last.responseCode == iso1responseCodeType_FAILED)
        << last.response << " " << last.responseCode;

    ASSERT_TRUE(m_secc.WaitOutput("Response time out. errCode = -" + std::to_string(row.code), 1, 3000))
        << Logs();
    EXPECT_TRUE(WaitStopReason(m_tap, Le32(row.code), 3000)) << "stop reason " << row.code;
    EXPECT_TRUE(SessionGoneAfter(m_tap, Le32(row.code), 5000)) << "the session is gone";
    ASSERT_TRUE(m_kelmby.WaitOutput("Exception Message. type = 32", unknownBefore + 1, 3000))
        << "Kelmby prints the stop reason as an unknown command\n" << Logs();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NoltSeccNoReply,
    ::testing::Values(NoReplyRow{"Authorization", 0x0C, 1, 15105, "AuthorizationReq"},
                      NoReplyRow{"CableCheck", 0x0E, 1, 15106, "CableCheckReq"},
                      NoReplyRow{"CurrentDemand", 0x11, 5, 15110, "CurrentDemandReq"}),
    [](const ::testing::TestParamInfo<NoReplyRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nolt_e2e
