// A register-table controller board played on the master side of a pty, as a real one behaves:
// it configures secc's registers (work control with isolation monitoring, the EVSE limits),
// enables its requests and switches SLAC on; it answers each request that secc writes into
// register 81 with OnGoing and, 100 ms later, done; it writes its status register (48) and its
// present output (49) every 200 ms and at each change; the present output follows the vehicle's
// targets that secc reports in register 82 (the current only while the power is switched on).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "board_pty.h"
#include "mono_clock.h"

namespace table_test {

class ScriptedTableBoard {
public:
    // The board's limits as it writes them (registers 32 to 35), in the registers' units.
    static constexpr double kMaxVoltageV = 500, kMaxCurrentA = 100;   // 33
    static constexpr double kMinVoltageV = 150, kMinCurrentA = 1;     // 32
    static constexpr double kMaxPowerW = 50000, kEnergyWh = 0;        // 34
    static constexpr double kRippleA = 2, kToleranceA = 5;            // 35

    explicit ScriptedTableBoard(board_test::PtyBoard& pty) : m_pty(pty) {}
    ~ScriptedTableBoard() { Stop(); }

    // From now on: once secc asks for the power to be switched on, the board writes nothing more.
    void FallSilentAtPowerOn() { m_silentAtPowerOn = true; }
    void Start() { m_thread = std::thread([this] { Run(); }); }
    void Stop();
    // (type, para1) of every request secc wrote, repeats of the same request folded.
    std::vector<std::pair<int, int>> Requests();
    // Numbers of the registers secc reported, in order (long ones with bit 7 set).
    std::vector<uint8_t> ReportedRegisters();
    // The value of the last report of a register (empty when never reported).
    board_test::Bytes LastReported(uint8_t reg);
    // Every present output (V, A) that the board wrote into register 49, in order.
    std::vector<std::pair<double, double>> PresentWritten();

private:
    static constexpr int kDoneAfterMs = 100;
    static constexpr int kStatusEveryMs = 200;

    void Send(uint8_t cmd, const board_test::Bytes& data);
    void SendStatus();
    void OnReport(const uint8_t* d, int len);
    void Run();

    board_test::PtyBoard& m_pty;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Board thread only:
    uint16_t m_id = 0;
    uint8_t m_current = 0;  // the request the board works on or finished
    bool m_statusNow = false;
    bool m_powerOn = false;
    std::atomic<bool> m_silentAtPowerOn{false};
    bool m_silent = false;
    uint16_t m_targetV = 0, m_targetA = 0;  // tenths, from register 82
    station::MonoDeadline m_doneAt;
    station::MonoDeadline m_lastStatus;

    std::mutex m_lock;  // guards what the test reads
    std::vector<std::pair<int, int>> m_requests;
    std::vector<uint8_t> m_reported;
    std::map<uint8_t, board_test::Bytes> m_lastValue;
    std::vector<std::pair<double, double>> m_presentWritten;
};

}  // namespace table_test
