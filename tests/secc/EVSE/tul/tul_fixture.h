// Fixture of the Tul adapter tests: one TulInterface of gun 0 running its own adapter thread on
// the slave of a pty (/dev/ttymxc6 below the test's station root), and the board's end of the
// link on the master side (TulBoardLink: reads secc's "XJ" frames, writes "TL" frames), played
// by the test itself or by ScriptedTulBoard, a board that answers every request on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "config/PhysicalValue.h"
#include "EVSE/tul/TulEVSE.h"
#include "session/session.h"
#include "board_pty.h"
#include "e2e_wait.h"
#include "mono_clock.h"

namespace tul_test {

using board_test::Bytes;
using board_test::Hex;
using board_test::ToHex;

struct TulFrame {
    uint8_t cmd;
    Bytes payload;
};

constexpr unsigned char kTulEvMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The board's end of the Tul link: a pty whose slave is /dev/ttymxc6 below the station root, the
// board's "TL" frames out and secc's "XJ" frames in. Frames() is for one reading thread; Send()
// may be called from several (a frame is written whole under a lock).
class TulBoardLink {
public:
    TulBoardLink() : m_pty("/dev/ttymxc6") {}
    int OpenAdapterSide() const { return m_pty.OpenAdapterSide(); }

    // The board's frame: "TL", type, length, body, 32-bit sum (little-endian).
    static Bytes Frame(uint8_t type, const Bytes& body, int sumDelta = 0) {
        Bytes f{'T', 'L', type, static_cast<uint8_t>(body.size())};
        f.insert(f.end(), body.begin(), body.end());
        uint32_t sum = 0;
        for (uint8_t b : body) sum += b;
        sum += static_cast<uint32_t>(sumDelta);
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(sum >> (8 * i)));
        return f;
    }
    void Write(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(m_writeLock);
        m_pty.Write(bytes);
    }
    void Send(uint8_t type, const Bytes& body) { Write(Frame(type, body)); }

    // Reads secc's frames until `count` are in or `ms` have passed; returns (and forgets) them.
    std::vector<TulFrame> Frames(size_t count, int ms = 2000) {
        station::MonoDeadline deadline;
        deadline.Start(ms);
        while (m_frames.size() < count && !deadline.Expired()) {
            const Bytes in = m_pty.Read(static_cast<int>(deadline.RemainingMs()) + 1, 1);
            m_pending.insert(m_pending.end(), in.begin(), in.end());
            Parse();
        }
        std::vector<TulFrame> out;
        out.swap(m_frames);
        return out;
    }

private:
    void Parse() {
        for (;;) {
            // Skip to the start pair; anything before it is not a frame of secc.
            size_t start = 0;
            while (start + 1 < m_pending.size() && !(m_pending[start] == 'X' && m_pending[start + 1] == 'J')) {
                ++start;
            }
            if (start > 0) {
                ADD_FAILURE() << "bytes outside a frame: " << ToHex(Bytes(m_pending.begin(), m_pending.begin() + start));
                m_pending.erase(m_pending.begin(), m_pending.begin() + start);
            }
            if (m_pending.size() < 4) return;
            const size_t n = m_pending[3];
            if (m_pending.size() < 8 + n) return;
            Bytes payload(m_pending.begin() + 4, m_pending.begin() + 4 + n);
            uint32_t sum = 0;
            for (uint8_t b : payload) sum += b;
            uint32_t got = 0;
            for (int i = 0; i < 4; ++i) got |= static_cast<uint32_t>(m_pending[4 + n + i]) << (8 * i);
            EXPECT_EQ(sum, got) << "checksum of secc's frame " << ToHex(m_pending);
            m_frames.push_back(TulFrame{m_pending[2], payload});
            m_pending.erase(m_pending.begin(), m_pending.begin() + 8 + n);
        }
    }
    board_test::PtyBoard m_pty;
    std::mutex m_writeLock;
    Bytes m_pending;
    std::vector<TulFrame> m_frames;
};

// A Tul controller board that answers every V2G request as a real one would: Finished answers
// (CableCheck after `cableCheckOngoing` Ongoing ones), status blocks Valid and EVSE_Ready, its
// limits in ChargeParameterDiscovery and CurrentDemand, and a present output that follows the
// vehicle's targets (PreCharge voltage; CurrentDemand voltage and current). Runs on its own
// thread; the link's init and start commands are left to the test.
class ScriptedTulBoard {
public:
    // The board's limits (ChargeParameterDiscovery and CurrentDemand replies).
    static constexpr double kMaxCurrentA = 100, kMaxPowerW = 50000, kMaxVoltageV = 500;
    static constexpr double kMinCurrentA = 1, kMinVoltageV = 150;
    static constexpr double kToleranceA = 5, kRippleA = 2, kEnergyWh = 0;
    // Welding detection: the output has been discharged to this voltage.
    static constexpr double kWeldingVoltageV = 12;

    explicit ScriptedTulBoard(TulBoardLink& link, int cableCheckOngoing = 0)
        : m_link(link), m_cableCheckOngoing(cableCheckOngoing) {}
    ~ScriptedTulBoard() { Stop(); }
    // Before Start: from the `occurrence`-th request `cmd` on the board answers nothing more.
    void FallSilentAt(uint8_t cmd, int occurrence) {
        m_silentCmd = cmd;
        m_silentAt = occurrence;
    }
    void Start() { m_thread = std::thread([this] { Run(); }); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Commands of every frame secc wrote, in order.
    std::vector<uint8_t> Commands() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_commands;
    }
    // Payloads secc sent with this command, in order.
    std::vector<Bytes> Payloads(uint8_t cmd) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Bytes> out;
        for (const TulFrame& f : m_sent) {
            if (f.cmd == cmd) out.push_back(f.payload);
        }
        return out;
    }
    // The present output (V, A) of the board's last reply to this request command.
    std::pair<double, double> LastPresent(uint8_t cmd) {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_present[cmd];
    }

    // A value of a request payload in the 4-byte DIN SPEC 70121 form (NaN when unreadable).
    static double Physical(const Bytes& payload, size_t offset) {
        PhysicalValueType v;
        if (payload.size() < offset + 4 || !v.FromBinaryDin70121(payload.data() + offset)) return std::nan("");
        return v.GetFloatValue();
    }

private:
    static void Put(Bytes& body, size_t offset, double value, UnitSymbolType unit) {
        if (body.size() < offset + 4) body.resize(offset + 4);
        tul_msg::PutPhysical(body.data() + offset, value, unit);
    }
    static void PutStatus(Bytes& body, size_t offset, IsolationLevelType isolation) {
        if (body.size() < offset + 8) body.resize(offset + 8);
        body[offset] = static_cast<uint8_t>(isolation);
        body[offset + 1] = kDC_EVSEStatusCodeType_EVSE_Ready;
    }
    Bytes Reply(const TulFrame& f) {
        Bytes body(1, 0);  // ResponseCode OK
        switch (f.cmd) {
            case kTulContractAuthenticationReq: body = {0, kEVSEProcessingType_Finished}; break;
            case kTulChargeParameterDiscoveryReq:
                body.resize(48);
                body[4] = kEVSEProcessingType_Finished;
                PutStatus(body, 8, kIsolationLevelType_Valid);
                Put(body, 16, kMaxCurrentA, kPhysicalType_A);
                Put(body, 20, kMaxPowerW, kPhysicalType_W);
                Put(body, 24, kMaxVoltageV, kPhysicalType_V);
                Put(body, 28, kMinCurrentA, kPhysicalType_A);
                Put(body, 32, kMinVoltageV, kPhysicalType_V);
                Put(body, 36, kToleranceA, kPhysicalType_A);
                Put(body, 40, kRippleA, kPhysicalType_A);
                Put(body, 44, kEnergyWh, kPhysicalType_Wh);
                break;
            case kTulCableCheckReq: {
                const bool ongoing = m_cableChecks++ < m_cableCheckOngoing;
                body.resize(16);
                body[4] = ongoing ? kEVSEProcessingType_Ongoing : kEVSEProcessingType_Finished;
                PutStatus(body, 8, ongoing ? kIsolationLevelType_Invalid : kIsolationLevelType_Valid);
                break;
            }
            case kTulPreChargeReq: {
                const double volts = Physical(f.payload, 8);  // EV target voltage
                body.resize(16);
                PutStatus(body, 4, kIsolationLevelType_Valid);
                Put(body, 12, volts, kPhysicalType_V);
                Present(f.cmd, volts, 0);
                break;
            }
            case kTulPowerDeliveryReq:
                body.resize(12);
                PutStatus(body, 4, kIsolationLevelType_Valid);
                break;
            case kTulCurrentDemandReq: {
                const double amps = Physical(f.payload, 8);    // EV target current
                const double volts = Physical(f.payload, 36);  // EV target voltage
                body.resize(36);
                PutStatus(body, 4, kIsolationLevelType_Valid);
                Put(body, 12, volts, kPhysicalType_V);
                Put(body, 16, amps, kPhysicalType_A);
                Put(body, 24, kMaxVoltageV, kPhysicalType_V);
                Put(body, 28, kMaxCurrentA, kPhysicalType_A);
                Put(body, 32, kMaxPowerW, kPhysicalType_W);
                Present(f.cmd, volts, amps);
                break;
            }
            case kTulWeldingDetectionReq:
                body.resize(16);
                PutStatus(body, 4, kIsolationLevelType_Valid);
                Put(body, 12, kWeldingVoltageV, kPhysicalType_V);
                Present(f.cmd, kWeldingVoltageV, 0);
                break;
            default: break;  // SessionSetup, ServiceDiscovery, PaymentServiceSelection, SessionStop
        }
        return body;
    }
    void Present(uint8_t cmd, double volts, double amps) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_present[cmd] = {volts, amps};
    }
    void Run() {
        while (!m_stop) {
            for (const TulFrame& f : m_link.Frames(1, 20)) {
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_commands.push_back(f.cmd);
                    m_sent.push_back(f);
                }
                if (f.cmd == m_silentCmd && ++m_silentCount >= m_silentAt) m_silent = true;
                // Requests (below 0x70) get their reply; reports stand alone.
                if (f.cmd < 0x70 && !m_silent) m_link.Send(static_cast<uint8_t>(f.cmd + 0x80), Reply(f));
            }
        }
    }

    TulBoardLink& m_link;
    const int m_cableCheckOngoing;
    int m_cableChecks = 0;  // board thread only
    uint8_t m_silentCmd = 0;
    int m_silentAt = 0;
    int m_silentCount = 0;  // board thread only
    bool m_silent = false;  // board thread only
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<uint8_t> m_commands;
    std::vector<TulFrame> m_sent;
    std::map<uint8_t, std::pair<double, double>> m_present;
};

class TulTest : public ::testing::Test {
protected:
    static constexpr const unsigned char* kEvMac = kTulEvMac;

    void SetUp() override {
        board_test::StationTree::WriteCpRaw(board_test::kRawStateA);
        m_evse.m_pSlac.reset(m_slac);
        m_evse.m_evseFD = m_board.OpenAdapterSide();
        ASSERT_GE(m_evse.m_evseFD, 0);
        Configure();
        m_evse.CreateObserveThread(1000);
        // The CP settles in State A: the plug-out and CP reports that this causes are dropped.
        WaitFor([this] { return m_evse.CPStatus() == kCPVol_12V; });
        Frames(3, 500);  // forced stop report, plug state, CP state
    }
    void TearDown() override {
        m_evse.UnRegisterSession(m_evse.RegisteredSession());
        m_evse.TerminateObserveThread();
    }
    // The adapter's seams of a derived fixture, set before its thread starts.
    virtual void Configure() {}

    // The adapter's replies come within 2 s by default here.
    template <class Pred>
    static bool WaitFor(Pred pred, int ms = 2000) {
        return e2e::WaitFor(pred, ms);
    }

    static Bytes BoardFrame(uint8_t type, const Bytes& body, int sumDelta = 0) {
        return TulBoardLink::Frame(type, body, sumDelta);
    }
    void BoardSend(uint8_t type, const Bytes& body) { m_board.Send(type, body); }
    std::vector<TulFrame> Frames(size_t count, int ms = 2000) { return m_board.Frames(count, ms); }

    // The session of the matched vehicle, registered; the SLAC report is drained.
    void Connect() {
        m_evse.EventSLAC(kSLACStateMatched, 10, kEvMac);
        std::memcpy(m_session.m_usRemoteMAC, kEvMac, 6);
        ASSERT_EQ(m_evse.RegisterSession(&m_session), &m_evse);
        ASSERT_EQ(Frames(1).size(), 1u);
    }
    // Plugs a vehicle in (State B) and drains the plug and CP reports.
    void PlugIn() {
        board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
        ASSERT_TRUE(WaitFor([this] { return m_evse.m_emPlugStatus.load() == kPlugIn; }));
        const std::vector<TulFrame> frames = Frames(2);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(ToHex(frames[0].payload), "02 02 01 00");
        EXPECT_EQ(ToHex(frames[1].payload), "01 09 00 00");
    }

    TulBoardLink m_board;
    board_test::FakeSlac* m_slac = new board_test::FakeSlac;  // owned by the adapter
    SeccSession m_session;
    TulInterface m_evse{0};
};

}  // namespace tul_test
