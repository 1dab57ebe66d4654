// The requests whose answer depends on the control pilot (CableCheck, PreCharge: State C or D;
// WeldingDetection, SessionStop: State B) judged on the pilot the vehicle set: the pilot moves and
// the request comes at once while the adapter's turns are held back, so the debounced state still
// shows the old level; the request waits for the adapter's next states. A pilot that stays wrong
// is refused as before, once the wait's limit has passed on the adapter's clock.
#include <chrono>
#include <functional>
#include <future>

#include "adapter_fixture.h"
#include "e2e_wait.h"
#include "turn_gate.h"
#include "plc_test_util.h"

using namespace evse_test;

namespace {

const unsigned char kMac[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
// Far above any normal time, for the waits of the test on a loaded machine.
constexpr int kLongMs = 20000;

// An adapter whose turns can be held back before they take their CP reading, as a busy processor
// (or a serial adapter's receive wait) holds them: the pilot moves, the debounced state does not.
class HeldTurns : public EvseInterface {
public:
    using EvseInterface::EvseInterface;
    ~HeldTurns() override {
        Release();
        TerminateObserveThread();
    }

    float CpHwVoltage() override {
        m_gate.Pass();
        return EvseInterface::CpHwVoltage();
    }
    // Holds the next turn back before its reading: true once the adapter thread stands there.
    bool Hold() { return m_gate.Hold(kLongMs); }
    void Release() { m_gate.Release(); }

private:
    e2e::TurnGate m_gate;
};

class PilotSettle : public AdapterTest<HeldTurns> {
protected:
    void SetUp() override {
        AdapterTest<HeldTurns>::SetUp();
        Connect(m_session, kMac);
        FakeSysfs::WriteAdcRaw(0, kRawStateB);
        ASSERT_TRUE(m_evse.CreateObserveThread(1000));
        ASSERT_TRUE(Settle(kCPVol_9V));
    }
    void TearDown() override {
        m_evse.Release();
        m_evse.TerminateObserveThread();
        AdapterTest<HeldTurns>::TearDown();
    }

    // The adapter runs freely until its debounced state is `cp`.
    bool Settle(CP_STATUS_T cp) {
        m_evse.Release();
        return e2e::WaitFor([&] { return m_evse.CPStatus() == cp; }, kLongMs);
    }
    // The request event, on a thread of its own as a session's.
    std::future<int> Request(const std::function<int(EvseInterface&)>& event) {
        return std::async(std::launch::async, [this, event] { return event(m_evse); });
    }
    bool Waiting() {
        return e2e::WaitFor([&] { return m_evse.m_nPilotWaiters.load() == 1; }, kLongMs);
    }
    static bool Done(std::future<int>& f) {
        return f.wait_for(std::chrono::milliseconds(kLongMs)) == std::future_status::ready;
    }
};

struct Case {
    const char* name;
    int fromRaw;  // the pilot before, settled
    CP_STATUS_T from;
    int toRaw;    // the pilot the vehicle sets right before its request
    std::function<int(EvseInterface&)> event;
    const char* refusal;  // the log line of a refusal in the old state
};

const Case kCases[] = {
    {"CableCheck after S2 closed (B to C)", kRawStateB, kCPVol_9V, kRawStateC,
     [](EvseInterface& e) { return e.EventCableCheckReq(); }, "E 0: CP Voltage Error! 3"},
    {"CableCheck after S2 closed (B to D)", kRawStateB, kCPVol_9V, kRawStateD,
     [](EvseInterface& e) { return e.EventCableCheckReq(); }, "E 0: CP Voltage Error! 3"},
    {"PreCharge after S2 closed (B to C)", kRawStateB, kCPVol_9V, kRawStateC,
     [](EvseInterface& e) { return e.EventPreChargeReq(); }, "E 0: CP Voltage Error! 3"},
    {"WeldingDetection after S2 opened (C to B)", kRawStateC, kCPVol_6V, kRawStateB,
     [](EvseInterface& e) { return e.EventWeldingDetectionReq(); }, "E 0:CP Status error 2"},
    {"SessionStop after S2 opened (C to B)", kRawStateC, kCPVol_6V, kRawStateB,
     [](EvseInterface& e) { return e.EventSessionStopReq(); }, "E 0:CP Status error 2"},
};

// The vehicle moves S2 and sends its request at once; the adapter's turns are late. The request
// is answered OK once they catch up, however long that takes (the adapter's clock stands still,
// so the wait's limit never passes here).
TEST_F(PilotSettle, RequestRightAfterTheMoveIsAnsweredOnceTheAdapterCatchesUp) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeSysfs::WriteAdcRaw(0, c.fromRaw);
        ASSERT_TRUE(Settle(c.from));
        ASSERT_TRUE(m_evse.Hold());
        FakeSysfs::WriteAdcRaw(0, c.toRaw);
        std::future<int> answer = Request(c.event);
        ASSERT_TRUE(Waiting()) << "answered on the lagging state: " << answer.get();
        EXPECT_EQ(m_evse.CPStatus(), c.from) << "the adapter was held";
        m_evse.Release();
        ASSERT_TRUE(Done(answer));
        EXPECT_EQ(answer.get(), kResponseCodeType_OK);
        EXPECT_EQ(m_evse.m_nPilotWaiters.load(), 0);
    }
}

// A pilot that stays where it was: refused with the old code and log line, once the limit has
// passed on the adapter's clock; until then the request waits, although the adapter runs.
TEST_F(PilotSettle, PilotThatStaysWrongIsRefusedAfterTheLimit) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeSysfs::WriteAdcRaw(0, c.fromRaw);
        ASSERT_TRUE(Settle(c.from));
        ASSERT_TRUE(m_evse.Hold());
        plctest::LogCapture log(7);
        std::future<int> answer = Request(c.event);
        ASSERT_TRUE(Waiting());
        m_evse.Release();
        m_clock.AdvanceMs(kPilotSettleMs - 1);
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
            << "refused before the limit";
        m_clock.AdvanceMs(1);
        ASSERT_TRUE(Done(answer));
        EXPECT_EQ(answer.get(), kResponseCodeType_FAILED);
        EXPECT_TRUE(log.Contains(c.refusal)) << log.Text();
        EXPECT_EQ(m_evse.CPStatus(), c.from);
    }
}

// A request waiting for the pilot when the adapter's thread stops is judged at once on the state
// it finds: the adapter's clock stands still, so only the stop can end the wait.
TEST_F(PilotSettle, WaitEndsWhenTheAdapterStops) {
    ASSERT_TRUE(m_evse.Hold());
    std::future<int> answer = Request([](EvseInterface& e) { return e.EventCableCheckReq(); });
    ASSERT_TRUE(Waiting());
    m_evse.Release();
    m_evse.TerminateObserveThread();
    ASSERT_TRUE(Done(answer));
    EXPECT_EQ(answer.get(), kResponseCodeType_FAILED);
    // Without a thread nothing can move the state: no wait at all.
    EXPECT_EQ(m_evse.EventWeldingDetectionReq(), kResponseCodeType_OK);
    EXPECT_EQ(m_evse.EventCableCheckReq(), kResponseCodeType_FAILED);
}

// The production limit is on the monotonic clock: a pilot that stays wrong is refused no sooner
// than kPilotSettleMs after the request.
TEST(PilotSettleClock, RefusalComesAfterTheLimitOnTheMonotonicClock) {
    FakeSysfs::Reset();
    FakeSysfs::WriteAdcRaw(0, kRawStateC);
    HeldTurns evse(0);
    ASSERT_TRUE(evse.CreateObserveThread(1000));
    ASSERT_TRUE(e2e::WaitFor([&] { return evse.CPStatus() == kCPVol_6V; }, kLongMs));
    const int64_t start = station::MonoClock::MonoNowMs();
    EXPECT_EQ(evse.EventWeldingDetectionReq(), kResponseCodeType_FAILED);
    EXPECT_GE(station::MonoClock::MonoNowMs() - start, kPilotSettleMs);
    evse.TerminateObserveThread();
}

}  // namespace
