/*
 * Runs the station's controller against a simulated surrounding: a temporary directory stands in
 * for sysfs and the station's scripts, a modem simulator links the station's cable to the
 * vehicle's, and pev plays the car. STATION_ROOT leads to that directory, which is made on first
 * use and shared by all tests of the process. A test brings up the network in SetUp, calls
 * StartStation, then acts through files and the test clock and polls for the outcome.
 * RecordingEvse and Sniffer collect events and frames under a mutex and hand out copies. TearDown
 * removes the controller before it stops the simulator.
 */
#include "../../common/test_paths.h"
#include "../../common/pilot_files.h"
#include "slac_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "secc_main.h"

extern char** environ;

namespace slactest {

namespace {

const char* const kAdcFile = "/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage8_raw";
const char* const kDutyFile = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";

// mkdir makes one level at a time, so the path is built up part by part: "/a/b" makes /a, then
// /a/b. Errors are ignored, which lets paths share parents that already exist.
void MakeDirs(const std::string& path) {
    std::string at;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        at += "/" + part;
        mkdir(at.c_str(), 0755);
    }
}

// The text goes to a temporary name and is renamed over the target, so a reader on another thread
// finds the old content or the new, never a half-written file.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::string temp = path + ".new";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(temp, std::ios::trunc);
        out << text;
    }
    // Set before the rename, so a script is executable from the moment it appears under its final
    // name.
    chmod(temp.c_str(), mode);
    std::rename(temp.c_str(), path.c_str());
}

// The station root of this test process: CP files, the plctool stand-in (it logs its call and
// hands it to Debian's plctool, which talks to the modem simulator; its modem reset -T waits
// while the file plctool-hold exists, at most 30 s) and the link script.
const std::string& Root() {
    // A static initialised by a lambda: the directory and scripts are made on the first call, and
    // later calls return the same path.
    static const std::string root = [] {
        char dir[] = "/tmp/slac_root.XXXXXX";
        std::string made = mkdtemp(dir) != nullptr ? dir : "/tmp/slac_root";
        station_test_paths::KeepPilotFilesInMemory(made);
        setenv("STATION_ROOT", made.c_str(), 1);
        for (const char* d : {"/sys/bus/platform/devices/2198000.adc/iio:device0",
                              "/sys/class/pwm/pwmchip0/pwm0", "/sys/class/pwm/pwmchip1/pwm0",
                              "/sys/devices/platform/leds/leds/led-err", "/sys/class/gpio/gpio0",
                              "/ubi/local/bin/open-plc", "/ubi/local/apps/secc"}) {
            MakeDirs(made + d);
        }
        // The call is logged before the wait, so a test can see a modem reset that is still being
        // held. Where Debian's plctool is not installed the script reports success.
        WriteFile(made + "/ubi/local/bin/open-plc/plctool",
                  "#!/bin/sh\n"
                  "echo \"$PLC $*\" >> \"$STATION_ROOT/plctool.log\"\n"
                  "i=0\n"
                  "while [ \"$1\" = -T ] && [ -e \"$STATION_ROOT/plctool-hold\" ] && [ $i -lt 3000 ]; do\n"
                  "    sleep 0.01; i=$((i + 1))\n"
                  "done\n"
                  "[ -x /usr/bin/plctool ] && exec /usr/bin/plctool \"$@\"\n"
                  "exit 0\n",
                  0755);
        // The exit status is whatever SetLinkScript wrote last, or 2 when the link file is absent
        // or empty.
        WriteFile(made + "/ubi/local/apps/secc/plc_check.sh",
                  "#!/bin/sh\n"
                  "echo \"$PLC\" >> \"$STATION_ROOT/check.log\"\n"
                  "s=$(cat \"$STATION_ROOT/link\" 2>/dev/null)\n"
                  "exit ${s:-2}\n",
                  0755);
        return made;
    }();
    return root;
}

// Makes the root before the first test and deletes the tree after the last one, since all tests
// share it.
class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Root(); }
    void TearDown() override {
        const std::string command = "rm -rf '" + Root() + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
};

::testing::Environment* const g_root = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace

// The thread has to end in this destructor and not in the base class's: by then the mutex and the
// lists that the overrides use would already be destroyed.
RecordingEvse::~RecordingEvse() {
    // The adapter's thread first: it calls into the controller.
    TerminateObserveThread();
    m_pSlac.reset();
}

int RecordingEvse::EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) {
    // Recorded once the adapter has taken the result, so a test that sees the event also sees
    // what the adapter made of it.
    const int rc = EvseInterface::EventSLAC(result, attenuation, mac);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Six bytes are read from mac whatever the result is, so it must never be null or shorter.
    m_events.push_back({result, attenuation, std::vector<uint8_t>(mac, mac + 6)});
    return rc;
}

int RecordingEvse::ChgPwmDuty(int percent) {
    {
        // The duty is recorded before it is passed on, so the list holds what was asked for even
        // if the base class fails. The lock is released first, so it is not held during that call.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_duties.push_back(percent);
    }
    return EvseInterface::ChgPwmDuty(percent);
}

std::vector<int> RecordingEvse::Duties() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_duties;
}

void RecordingEvse::ClearDuties() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_duties.clear();
}

std::vector<SlacEvent> RecordingEvse::Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

// The receive waits at most 20 ms and holds no lock, so the thread notices m_stop soon and
// Frames() is not blocked while the cable is quiet.
Sniffer::Sniffer(const char* ifname) : m_peer(ifname, true) {
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            std::vector<uint8_t> frame = m_peer.Receive(20);
            if (frame.empty()) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back(std::move(frame));
        }
    });
}

Sniffer::~Sniffer() {
    // Must come before the join, or the loop would never end.
    m_stop = true;
    m_thread.join();
}

// Searches everything captured since the start in order of arrival, so front() of the result is
// the earliest match.
std::vector<std::vector<uint8_t>> Sniffer::Frames(uint16_t mmtype) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : m_frames) {
        if (plc::CheckMessage(f.data(), f.size(), kMMVHomePlugAV) == mmtype) out.push_back(f);
    }
    return out;
}

void SlacNetns::SetUp() {
    Root();
    VethTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddPair("plcC", kEvIf);
    // A failed assertion in a helper returns only from the helper, so each step is followed by
    // this check.
    if (HasFatalFailure()) return;
    // pev reads the cable through one raw socket with the kernel's default buffer (about 250
    // frames) and sleeps its settle time between its key and its CM_SLAC_PARAM.REQ. On kEvIf it
    // would also take the station's confirmations to every other host there: 300 a second fill
    // that buffer within the sleep, its own confirmation is dropped, and pev waits for it for
    // ever. A vehicle's network interface takes only the frames addressed to it.
    AddHostLink(kEvIf, "plcC", kPevIf);
    if (HasFatalFailure()) return;
    plcsim::ModemSimConfig config;
    config.stationIf = kIfB;
    config.evIf = "plcC";
    m_sim.reset(new plcsim::PlcModemSim(config));
    ASSERT_TRUE(m_sim->Start());
    SetCpVolts(12.0);
    SetLinkScript(2);
}

void SlacNetns::TearDown() {
    // Comes first because a held plctool runs on for up to 30 s, and deleting the controller could
    // have to wait for it.
    HoldModemReset(false);
    delete m_evse;
    m_evse = nullptr;
    StopPev();
    // SetUp may have returned early, on a skip or failure, before the simulator was made.
    if (m_sim) m_sim->Stop();
}

void SlacNetns::StartStation(bool ac) {
    m_config.reset(new SeccConfigs("unused.ini"));
    m_config->m_devname = kStationIf;
    m_config->m_bDCSupport = !ac;
    m_evse = new RecordingEvse;
    m_evse->SetConfigs(*m_config);
    // Has to be in place before EnableSLAC and Initialize, after which the adapter must exist. A
    // test's own m_makeSlac takes precedence, and either way the adapter gets m_clock, which
    // SkipHold relies on.
    m_evse->SetSlacFactory([this](EvseInterface* evse, const char* ifname, bool isAC) {
        PLCSlac* slac = m_makeSlac ? m_makeSlac(evse, ifname, isAC)
                        : isAC     ? new PLCSlacAC(evse, ifname)
                                   : new PLCSlac(evse, ifname);
        slac->SetClock(m_clock);
        return static_cast<SlacController*>(slac);
    });
    m_evse->EnableSLAC(true);
    ASSERT_EQ(m_evse->Initialize(), 0);
    ASSERT_NE(Slac(), nullptr);
    // Counted before the thread starts; a key loaded right after the start would otherwise be in
    // the count already, and the wait below would time out.
    const size_t keys = StationKeys().size();
    m_evse->CreateObserveThread(1000);
    // The CP at 12 V is a plug-out for the adapter: the controller leaves and takes a new key.
    ASSERT_TRUE(WaitFor([&] { return m_evse->CPStatus() == kCPVol_12V; }, 5000));
    // The new key alone is not enough: the adapter must also be idle with its renewal flag
    // cleared, or a test could plug in while it is still finishing.
    ASSERT_TRUE(WaitFor([&] {
        return StationKeys().size() > keys && Slac()->State() == kSlacIdle && !Slac()->m_bRenewKey;
    }, 10000));
}

void SlacNetns::StartPev() {
    const std::string profile = std::string(std::getenv("STATION_SOURCE_DIR") != nullptr
                                                ? std::getenv("STATION_SOURCE_DIR")
                                                : STATION_TEST_SOURCE_DIR) +
                                "/tests/secc/plc_slac/pev.ini";
    const char* argv[] = {"pev", "-i", kPevIf, "-p", profile.c_str(), "-t", "1000", "-q", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&m_pev, "pev", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
}

void SlacNetns::StopPev() {
    // More than a shortcut: kill with 0 or -1 would signal the whole process group or every
    // process it may reach. It also makes a second call harmless, as when a test stops pev and
    // TearDown does so again.
    if (m_pev <= 0) return;
    kill(m_pev, SIGTERM);
    // Reaps the child, so that repeated plug cycles leave no zombies.
    waitpid(m_pev, nullptr, 0);
    m_pev = -1;
}

void SlacNetns::SetCpVolts(double volts) {
    // The adapter reads volts = raw * 12.8304 / 4095 + 0.425.
    const long raw = volts <= 0.425 ? 0 : static_cast<long>((volts - 0.425) * 4095.0 / 12.8304 + 0.5);
    WriteFile(Root() + kAdcFile, std::to_string(raw) + "\n");
}

int SlacNetns::DutyPercent() {
    std::ifstream in(Root() + kDutyFile);
    long ns = -1;
    if (!(in >> ns)) return -1;
    // The division takes the period as 1 ms, so one percent is 10000 ns: 50000 gives 5. Fractions
    // are cut off, and a missing or unreadable file gives -1.
    return static_cast<int>(ns / 10000);
}

void SlacNetns::SetLinkScript(int status) { WriteFile(Root() + "/link", std::to_string(status)); }

void SlacNetns::HoldModemReset(bool hold) {
    const std::string path = Root() + "/plctool-hold";
    if (hold) {
        WriteFile(path, "");
    } else {
        // The file need not exist; TearDown calls this whether or not a test held the reset.
        std::remove(path.c_str());
    }
}

// A missing file gives an empty string, so tests can poll for a log that has not been written yet.
std::string SlacNetns::ReadRootFile(const char* name) {
    std::ifstream in(Root() + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool SlacNetns::WaitFor(const std::function<bool()>& done, int ms) {
    station::MonoDeadline deadline;
    deadline.Start(ms);
    // The condition is tested before the deadline, so it is tried at least once, and a success
    // during the last sleep still counts.
    while (!done()) {
        if (deadline.Expired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool SlacNetns::SkipHold() {
    // The hold must have begun before the clock jumps, or it would start from the later time and
    // last its full 4 s. The jump of 4001 ms goes just past it.
    if (!WaitStep(kSlacHoldEF, 10000)) return false;
    m_holdSeenAt = m_clock.NowMs();
    m_clock.Jump(4001);
    return WaitFor([&] { return Slac()->State() != kSlacHoldEF; }, 10000);
}

// Moves the clock only by what is left: with from at 1000, the clock at 1300 and ms 4000 it jumps
// 3700. If the time has already passed, nothing happens.
void SlacNetns::JumpUntil(int64_t from, int64_t ms) {
    const int64_t passed = m_clock.NowMs() - from;
    if (passed < ms) m_clock.Jump(ms - passed);
}

// The simulator lists the keys of both modems; only the station's are kept, in the same order.
// SetUp must have made m_sim.
std::vector<std::vector<uint8_t>> SlacNetns::StationKeys() const {
    std::vector<std::vector<uint8_t>> keys;
    for (const plcsim::LoadedKey& k : m_sim->Keys()) {
        if (k.station) keys.push_back(k.nmk);
    }
    return keys;
}

}  // namespace slactest
