// Scripted controller board on a real pseudo-terminal pair, and the station tree the adapters see.
//
// The station root of the test process is a temporary directory (STATION_ROOT, set before the first
// path is mapped) with the CP ADC file of gun 0 and the device folders; a board's serial device
// (e.g. /dev/ttymxc7) is a symlink there to the slave side of a pty, and the test plays the board
// on the master side. Also used by the Tul adapter tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/SaSchedule.h"
#include "plc_slac/plc_slac.h"

namespace board_test {

using Bytes = std::vector<uint8_t>;

// "01 02 0a" -> {1, 2, 10}; spaces are optional.
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

class StationTree {
public:
    // The root of this process (made on first use).
    static const std::string& Root();
    // Writes the raw ADC value of gun 0's CP (atomically).
    static void WriteCpRaw(int raw);
};

// Raw ADC values well inside each CP band (volts = raw * 12.8304 / 4095 + 0.425).
constexpr int kRawStateA = 3700;  // 12.0 V
constexpr int kRawStateB = 2740;  //  9.0 V
constexpr int kRawStateC = 1780;  //  6.0 V

class PtyBoard {
public:
    // Opens a pty pair (raw mode) and links `device` (an absolute station path) to its slave.
    explicit PtyBoard(const std::string& device);
    ~PtyBoard();
    PtyBoard(const PtyBoard&) = delete;
    PtyBoard& operator=(const PtyBoard&) = delete;

    // The slave opened as the adapter opens its port (through the station path of the device).
    int OpenAdapterSide() const;
    void Write(const Bytes& bytes);
    // Reads what arrives within `ms` (stops early once `atLeast` bytes are in).
    Bytes Read(int ms, size_t atLeast = SIZE_MAX);

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_link;
};

// A SLAC controller double with a settable result and MAC; records Launch calls.
class FakeSlac : public SlacController {
public:
    int Initialize() override { return 0; }
    bool CreateObserveThread(int) override { return true; }
    int Launch(SLAC_TYPE_T type) override;
    int State() override { return kSlacStepIdle; }
    bool IsBCBToggling() override { return false; }
    int Resume() override { return 0; }
    void HangUp() override {}
    void Disconnect() override {}
    SLAC_RESULT_T Result() override { return m_result; }
    const unsigned char* MatchedEVMAC() override { return m_mac; }
    bool IsBusy() override { return false; }

    int LaunchCount(SLAC_TYPE_T type) const;

    SLAC_RESULT_T m_result = kSLACStateUnoccupied;
    unsigned char m_mac[6] = {};

private:
    mutable std::mutex m_lock;
    std::vector<int> m_launches;
};

}  // namespace board_test
