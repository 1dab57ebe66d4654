// Test helpers of the dialer: a station root with stub programs, the simulated modem on a socat
// pseudo-terminal, fast waits, and polling with a deadline.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_util.h"
#include "cell_base.h"

namespace cell_test {

// The station root of this test process (STATION_ROOT is read once per process, so every test of
// a process shares it; each test clears what it reads before it starts).
const std::string& Root();
// The log that every stub program appends its name and arguments to, one line per call.
std::string CallsLog();
std::vector<std::string> Calls();
void ClearCalls();

// Waits that keep each AT exchange short but leave the simulator time to answer on a busy machine.
cellular::CellTimes FastTimes();

// Polls `done` every 10 ms until it holds or `timeoutMs` has passed.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

// The simulated modem (modem_sim.py behind socat) on ROOT/dev/ttyUSB2.
class SimModem {
public:
    SimModem() = default;
    ~SimModem() { Stop(); }
    SimModem(const SimModem&) = delete;
    SimModem& operator=(const SimModem&) = delete;

    // Starts the profile with its options ("strict", "silent", "nosim") and waits until it listens.
    bool Start(const std::string& profile, const std::vector<std::string>& options = {});
    void Stop();
    static std::string Device() { return Root() + "/dev/ttyUSB2"; }
    // The command lines the modem received, in order.
    std::vector<std::string> Commands() const;
    void ClearCommands() const;

private:
    pid_t m_pid = -1;
    std::string m_log;
};

// Opens the simulator's port as the dialer does (115200 8N1), or -1.
int OpenPort();

// Log file of the test process (the older log form, every level), and what it holds from `from`.
std::string LogPath();
std::string LogText(size_t from = 0);

}  // namespace cell_test
