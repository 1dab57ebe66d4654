/*
 * Gives the adapter tests a throwaway device tree and doubles that record or answer calls. The
 * first use of the root creates a temporary directory and exports it as STATION_ROOT; the other
 * paths are built below it, and a global environment removes it after the last test. A test resets
 * the tree, writes ADC values for the adapter to read and reads back what the adapter wrote. The
 * SLAC log is guarded by a mutex because the adapter may call from its own thread while the test
 * reads.
 */
#include "evse_fakes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../../common/pilot_files.h"

namespace evse_test {

namespace {

const char* const kDeviceDirs[] = {
    "/sys/class/pwm/pwmchip0/pwm0",
    "/sys/class/pwm/pwmchip1/pwm0",
    "/sys/bus/platform/devices/2198000.adc/iio:device0",
    "/sys/devices/platform/leds/leds/led-err",
    "/sys/class/gpio/gpio0",
};

std::string MakeRoot() {
    // mkdtemp replaces the X's in place, so this must be a writable array. The returned pointer
    // refers to it, and the conversion to std::string copies the name before the array goes away.
    char pattern[] = "/tmp/evse_test_XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    station_test_paths::KeepPilotFilesInMemory(dir);
    return dir;
}

void MakeDirs(const std::string& path) {
    // Creates every prefix in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the empty
    // prefix before the leading slash, and mkdir failing on an existing folder is ignored.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { FakeSysfs::Root(); }
    void TearDown() override {
        const std::string command = "rm -rf '" + FakeSysfs::Root() + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
};

// Registered at load time, so the root exists before the first test reads a path.
::testing::Environment* const g_rootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

std::string AdcFile(int gun) {
    return std::string("/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage") +
           (gun == 0 ? "8" : "9") + "_raw";
}

}  // namespace

const std::string& FakeSysfs::Root() {
    static const std::string root = [] {
        std::string dir = MakeRoot();
        // Runs once, inside the static's initialization, so nobody gets the root before the
        // variable is set. The 1 overwrites a value inherited from the caller's environment.
        setenv("STATION_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

std::string FakeSysfs::Path(const std::string& absolute) { return Root() + absolute; }

void FakeSysfs::Reset() {
    // What is below sys/ goes; sys/ itself may be the link to the memory folder.
    const std::string command = "rm -rf '" + Root() + "/sys/'*";
    if (std::system(command.c_str()) != 0) std::perror("rm");
    for (const char* dir : kDeviceDirs) MakeDirs(Path(dir));
}

void FakeSysfs::WriteAdcRaw(int gun, const std::string& rawText) {
    const std::string target = Path(AdcFile(gun));
    const std::string temp = target + ".new";
    {
        // The inner scope closes and flushes the stream before the rename, which then replaces the
        // old value in one step.
        std::ofstream out(temp, std::ios::trunc);
        out << rawText << "\n";
    }
    std::rename(temp.c_str(), target.c_str());
}

void FakeSysfs::RemoveAdc(int gun) { std::remove(Path(AdcFile(gun)).c_str()); }

std::string FakeSysfs::Read(const std::string& absolute) {
    std::ifstream in(Path(absolute));
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FakeSysfs::DutyFile(int gun) {
    return std::string("/sys/class/pwm/pwmchip") + (gun == 0 ? "0" : "1") + "/pwm0/duty_cycle";
}

std::string FakeSysfs::LedFile() { return "/sys/devices/platform/leds/leds/led-err/brightness"; }

std::string FakeSysfs::EmergencyFile() { return "/sys/class/gpio/gpio0/value"; }

int FakeSlac::Initialize() {
    Record("Initialize");
    return 0;
}

bool FakeSlac::CreateObserveThread(int interval_us) {
    Record("Thread " + std::to_string(interval_us));
    return true;
}

int FakeSlac::Launch(SLAC_TYPE_T type) {
    Record("Launch " + std::to_string(static_cast<int>(type)));
    return 0;
}

int FakeSlac::Resume() {
    Record("Resume");
    return 0;
}

void FakeSlac::HangUp() { Record("HangUp"); }

void FakeSlac::Disconnect() { Record("Disconnect"); }

std::vector<std::string> FakeSlac::Calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

void FakeSlac::ClearCalls() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.clear();
}

void FakeSlac::Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(call);
}

SeccSession* FakeRegistry::LookupSession(const unsigned char* sessionId) {
    // Without a paused session the id is not read at all; with one, sessionId must point to at
    // least kSessionIdSize bytes.
    if (m_paused != nullptr &&
        std::memcmp(m_paused->m_sessionID, sessionId, SeccSession::kSessionIdSize) == 0) {
        return m_paused;
    }
    return nullptr;
}

void SetMac(SeccSession& session, const unsigned char* mac) {
    std::memcpy(session.m_usRemoteMAC, mac, SeccSession::kMacSize);
}

}  // namespace evse_test
