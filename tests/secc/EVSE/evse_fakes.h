// Test doubles for the adapter tests: a fake sysfs tree below a temporary station root, a SLAC
// controller double that records what reaches it, and a session manager double.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "EVSE/EVSE.h"
#include "session/session.h"

namespace evse_test {

// The station root of this test process: a temporary directory with the CP hardware files of
// both guns, the LED and the emergency output. STATION_ROOT is read once per process, so the
// root is made (and the variable set) by a global test environment before the first test.
class FakeSysfs {
public:
    static const std::string& Root();
    // Recreates every device folder and empties the files, so that each test starts alike.
    static void Reset();
    static std::string Path(const std::string& absolute);
    // Writes the raw ADC value of a gun as the driver's ADC would (atomically: a reader on another
    // thread never sees a half-written file).
    static void WriteAdcRaw(int gun, const std::string& rawText);
    static void WriteAdcRaw(int gun, int raw) { WriteAdcRaw(gun, std::to_string(raw)); }
    static void RemoveAdc(int gun);
    // The file's content, or "<missing>".
    static std::string Read(const std::string& absolute);
    static std::string DutyFile(int gun);
    static std::string LedFile();
    static std::string EmergencyFile();
};

// Raw ADC values well inside each CP band (volts = raw * 12.8304 / 4095 + 0.425).
constexpr int kRawStateA = 3700;   // 12.0 V
constexpr int kRawStateB = 2740;   //  9.0 V
constexpr int kRawStateC = 1780;   //  6.0 V
constexpr int kRawStateD = 820;    //  3.0 V
constexpr int kRawStateEF = 0;     //  0.4 V
constexpr int kRawGapBC = 2390;    //  7.9 V, between C and B

class FakeSlac : public SlacController {
public:
    int Initialize() override;
    bool CreateObserveThread(int interval_us) override;
    int Launch(SLAC_TYPE_T type) override;
    int State() override { return m_step.load(); }
    bool IsBCBToggling() override { return m_toggling.load(); }
    int Resume() override;
    void HangUp() override;
    void Disconnect() override;
    SLAC_RESULT_T Result() override { return kSLACStateUnoccupied; }
    const unsigned char* MatchedEVMAC() override { return m_mac; }
    bool IsBusy() override { return false; }

    // Every call that reached the controller, in order: "Initialize", "Thread 10000",
    // "Launch 1", "Resume", "HangUp", "Disconnect".
    std::vector<std::string> Calls();
    void ClearCalls();

    std::atomic<int> m_step{kSlacStepIdle};
    std::atomic<bool> m_toggling{false};
    unsigned char m_mac[6] = {};

private:
    void Record(const std::string& call);
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

class FakeRegistry : public EvseSessionRegistry {
public:
    SeccSession* LookupSession(const unsigned char* sessionId) override;
    void ClearPausedSession() override { ++m_clearCount; }

    SeccSession* m_paused = nullptr;  // the one paused session the manager holds
    int m_clearCount = 0;
};

// A session of a vehicle with this MAC.
void SetMac(SeccSession& session, const unsigned char* mac);

}  // namespace evse_test
