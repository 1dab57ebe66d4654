// End-to-end set-up of the SLAC tests, standing for the car, the cable and the modem:
//
//   station (plcA) -- plcB [modem simulator] plcC -- plcD (pev or our EV script)
//
// in a network namespace of the test's own, with the gun's CP hardware files, the plctool
// stand-in and the link script below a temporary STATION_ROOT. The adapter runs its own thread,
// so writing the ADC file is a real plug-in or plug-out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "mono_clock.h"
#include "plc_modem_sim.h"
#include "plc_test_util.h"
#include "plc_slac/slac_thread.h"

namespace slactest {

// The monotonic clock plus an offset that a test moves forward, so the controller's time
// limits pass without waiting for them.
class JumpClock final : public station::Clock {
public:
    int64_t NowMs() const override { return station::MonoClock::MonoNowMs() + m_offset.load(); }
    void Jump(int64_t ms) { m_offset.fetch_add(ms); }

private:
    std::atomic<int64_t> m_offset{0};
};

struct SlacEvent {
    SLAC_RESULT_T result;
    int attenuation;
    std::vector<uint8_t> mac;
};

// The adapter base with the SLAC results recorded and the data connection set by the test.
class RecordingEvse : public EvseInterface {
public:
    RecordingEvse() : EvseInterface(0) {}
    // Stops the adapter's thread and then the SLAC controller (whose threads call the overrides
    // below) while this object is whole: the base destructor would stop them only after the
    // members here are gone.
    ~RecordingEvse() override;
    int EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) override;
    bool IsDataConnectionExists() override { return dataConnected.load(); }
    int ChgPwmDuty(int percent) override;
    std::vector<SlacEvent> Events();
    std::vector<int> Duties();
    void ClearDuties();

    std::atomic<bool> dataConnected{false};

private:
    std::mutex m_mutex;
    std::vector<SlacEvent> m_events;
    std::vector<int> m_duties;
};

// Every HomePlug frame seen on one interface, both ways (what the peers there send as well as
// what they receive), collected by a thread of its own.
class Sniffer {
public:
    explicit Sniffer(const char* ifname);
    ~Sniffer();
    std::vector<std::vector<uint8_t>> Frames(uint16_t mmtype);

private:
    plctest::RawPeer m_peer;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_frames;
    std::thread m_thread;
};

class SlacNetns : public plctest::VethTest {
protected:
    static constexpr const char* kStationIf = "plcA";
    static constexpr const char* kEvIf = "plcD";
    // pev's own interface on kEvIf (AddHostLink). Raw sockets on kEvIf itself (our EV script, the
    // sniffer, forged hosts) take every frame on the cable.
    static constexpr const char* kPevIf = "plcE";

    void SetUp() override;
    void TearDown() override;

    // Creates the adapter and its controller (AC variant when `ac`) and waits for the first key.
    void StartStation(bool ac = false);
    PLCSlac* Slac() const { return static_cast<PLCSlac*>(m_evse->Slac()); }
    void StartPev();
    void StopPev();

    // CP line voltage through the gun's ADC file.
    static void SetCpVolts(double volts);
    static int DutyPercent();
    // The link script's answer (1 link, 0 none, other: no change).
    static void SetLinkScript(int status);
    // While held, the modem's reset (plctool -T), and with it a key renewal, waits.
    static void HoldModemReset(bool hold);
    static std::string ReadRootFile(const char* name);

    // Polls `done` every 5 ms for up to `ms`.
    static bool WaitFor(const std::function<bool()>& done, int ms);
    bool WaitStep(int step, int ms) {
        return WaitFor([&] { return Slac()->State() == step; }, ms);
    }
    // Waits for the 4 s hold, then lets it pass at once; m_holdSeenAt: when the hold was seen (on
    // m_clock, before the jump), so the hold began no later.
    bool SkipHold();
    // Moves m_clock forward so that `ms` have passed on it since `from` (a reading of m_clock),
    // when fewer have. A step that began after `from` has then at most that much behind it (a
    // test that stays inside a station limit); one that began before, at least (past it).
    void JumpUntil(int64_t from, int64_t ms);
    // Keys that the station's modem took, in order.
    std::vector<std::vector<uint8_t>> StationKeys() const;

    // Makes the controller when set before StartStation (default: PLCSlac or PLCSlacAC).
    std::function<PLCSlac*(EvseInterface* evse, const char* ifname, bool isAC)> m_makeSlac;
    JumpClock m_clock;
    int64_t m_holdSeenAt = 0;
    std::unique_ptr<plcsim::PlcModemSim> m_sim;
    std::unique_ptr<SeccConfigs> m_config;
    RecordingEvse* m_evse = nullptr;
    pid_t m_pev = -1;
};

}  // namespace slactest
