/*
 * Builds a throw-away station for each test and takes it down again. SetUp lays out a scratch
 * directory whose subdirectories serve as file-system roots for secc and Kelmby, and starts the
 * modem simulator. StartStation then joins the two programs' serial ports, and PlugInAndMatch has
 * to follow it, since it waits on console lines of both running programs. Tests steer the run
 * through the control pilot level written to a fake ADC file, and observe it through the output
 * files of the children and the frames recorded by the tap, whose own thread shares that record
 * with the test under a mutex.
 */
#include "../../../common/test_paths.h"
#include "../../../common/pilot_files.h"
#include "nolt_station.h"
#include "../../../common/emulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "e2e_wait.h"
#include "mono_clock.h"

extern char** environ;

namespace nolt_e2e {

namespace {

constexpr const char* kAdcFile = "/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage8_raw";
// Used under both roots, so each program opens the same path and reaches its own end of the line.
constexpr const char* kDevice = "/dev/ttymxc7";
// The MAC that the address ::1 stands for (interface identifier ::1, universal bit flipped):
// the test EV connects from ::1, so SLAC must have matched this MAC.
constexpr const char* kEvMac = "02:00:00:00:00:01";
// How long the CP sampling needs to see a new level: four equal readings, each turn of the
// Nolt adapter taking up to 10 ms of serial reading.
constexpr int kCpSettleMs = 100;

// Creates every prefix that ends at a slash or at the end of the path: "/a/b" gives "/a", then
// "/a/b". Starting at 1 skips the empty prefix before the leading slash. Results of mkdir are
// ignored because most prefixes exist already.
void MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// Writes beside the target and renames over it, so a program that polls the file, as secc does
// with the ADC value, reads either the old text or the new one and not a half-written file. The
// directory must exist.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::string temp = path + ".new";
    {
        // The inner block closes the stream, and so flushes it, before the rename makes the file
        // visible.
        std::ofstream out(temp, std::ios::trunc);
        out << text;
    }
    chmod(temp.c_str(), mode);
    std::rename(temp.c_str(), path.c_str());
}

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// STATION_BIN_DIR wins over the directory compiled in; an empty value counts as unset.
std::string Program(const char* name) {
    const char* bin = std::getenv("STATION_BIN_DIR");
    if (bin != nullptr && *bin != '\0') return std::string(bin) + "/" + name;
    return std::string(STATION_TEST_BIN_DIR) + "/" + name;
}

std::string Tail(const std::string& text, size_t bytes) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int CountOf(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// ---- child programs --------------------------------------------------------------------------

bool Child::Start(const std::vector<std::string>& argv, const std::string& root,
                  const std::string& output) {
    m_output = output;
    // The environment is built before the spawn: nothing is changed in the (threaded) parent.
    std::vector<std::string> env;
    // An inherited STATION_ROOT is left out, so a child started with an empty root gets none and
    // the others get exactly the one set here. 13 is the length of "STATION_ROOT=".
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "STATION_ROOT=", 13) != 0) env.emplace_back(*e);
    }
    if (!root.empty()) env.push_back("STATION_ROOT=" + root);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change until the spawn is done.
    // The same holds for args and argp below.
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = station_test::Emulated(argv);
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(&a[0]);
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened first and then duplicated, so both streams share one file offset
    // and do not overwrite each other. Truncating keeps output of an earlier run out of the counts
    // in WaitOutput.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The error comes back as the return value, not in errno. A name without a slash, such as
    // socat or pev, is looked up in PATH.
    const int rc = posix_spawnp(&m_pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) m_pid = -1;
    return rc == 0;
}

// Asks with SIGTERM, polls for up to 3 s, then kills. Either way the child is reaped and the pid
// forgotten, so a second call does nothing; TearDown relies on this for pev, which PlugInAndMatch
// has already stopped.
void Child::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    station::MonoDeadline deadline;
    deadline.Start(3000);
    while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
        if (deadline.Expired()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

// Also reaps a child that has ended and forgets its pid, so that a later Stop cannot signal an
// unrelated process that got the same number.
bool Child::Running() {
    if (m_pid <= 0) return false;
    if (waitpid(m_pid, nullptr, WNOHANG) == 0) return true;
    m_pid = -1;
    return false;
}

std::string Child::Output() const { return m_output.empty() ? "" : ReadFile(m_output); }

// Counts matches since the program started, not since the call, so text printed earlier satisfies
// it at once. The wait also ends when the program exits; the second count then decides, and
// catches what was written just before the exit.
bool Child::WaitOutput(const std::string& text, int count, int timeoutMs) {
    // Each check reads the program's whole output: every 10 ms.
    return e2e::WaitFor([&] { return CountOf(Output(), text) >= count || !Running(); }, timeoutMs, 10) &&
           CountOf(Output(), text) >= count;
}

bool SocatPair::Start(const std::string& linkA, const std::string& linkB, const std::string& log) {
    if (!m_socat.Start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + linkA,
                        "pty,raw,echo=0,link=" + linkB},
                       "", log)) {
        return false;
    }
    // stat follows the links, so the line counts as ready only when both links exist and lead to a
    // terminal device that is there.
    struct stat st {};
    return e2e::WaitFor([&] { return stat(linkA.c_str(), &st) == 0 && stat(linkB.c_str(), &st) == 0; }, 5000,
                        10);
}

// ---- the frame tap ---------------------------------------------------------------------------

FrameTap::~FrameTap() {
    // The thread must be joined before the descriptors are closed, because Run polls and reads
    // them.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_fd) {
        if (fd >= 0) close(fd);
    }
}

bool FrameTap::Start(const std::string& stationSide, const std::string& boardSide, DropRule drop) {
    // The rule and both descriptors are set before the thread starts, since Run uses them without
    // a lock.
    m_drop = std::move(drop);
    m_fd[0] = open(stationSide.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    m_fd[1] = open(boardSide.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fd[0] < 0 || m_fd[1] < 0) return false;
    for (int fd : m_fd) {
        termios t {};
        tcgetattr(fd, &t);
        // Raw mode keeps the terminal layer from echoing, translating or interpreting bytes of the
        // binary frames, such as 0x0D or 0x11.
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void FrameTap::Run() {
    while (!m_stop.load()) {
        pollfd p[2] = {{m_fd[0], POLLIN, 0}, {m_fd[1], POLLIN, 0}};
        // The 20 ms limit bounds how long a quiet line can delay the check of m_stop.
        if (poll(p, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & POLLIN) == 0) continue;
            uint8_t buf[512];
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) Feed(i == 0, buf, static_cast<size_t>(n));
        }
    }
}

// Frames are FF 6A A6, msg_id (2), length (2, = data + 4), function code (2), data, CRC (2).
void FrameTap::Feed(bool fromStation, const uint8_t* data, size_t n) {
    // Each direction collects its bytes separately, so partial frames from the two sides do not
    // mix. A read may end inside a frame; the rest stays here until the next call.
    std::vector<uint8_t>& pending = m_split[fromStation ? 0 : 1].pending;
    const int out = m_fd[fromStation ? 1 : 0];
    pending.insert(pending.end(), data, data + n);
    // Repeats after a short write; an error gives up the remaining bytes.
    auto pass = [out](const uint8_t* bytes, size_t count) {
        while (count > 0) {
            const ssize_t w = write(out, bytes, count);
            if (w <= 0) return;
            bytes += w;
            count -= static_cast<size_t>(w);
        }
    };
    static const uint8_t kHead[3] = {0xFF, 0x6A, 0xA6};
    for (;;) {
        // Bytes before a head pass as they are.
        size_t at = 0;
        // A head cut off by the end of the buffer also stops the scan. With 12 FF 6A pending, 12
        // is passed on and FF 6A waits for its third byte.
        while (at < pending.size() &&
               !(pending[at] == kHead[0] &&
                 (at + 1 >= pending.size() || pending[at + 1] == kHead[1]) &&
                 (at + 2 >= pending.size() || pending[at + 2] == kHead[2]))) {
            ++at;
        }
        pass(pending.data(), at);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
        // Seven bytes are needed to know the length: head, msg_id and the length field itself.
        if (pending.size() < 7) return;
        const size_t length = static_cast<size_t>(pending[5]) << 8 | pending[6];
        if (length < 4 || length > 1022) {  // no frame: let the head through and look further
            pass(pending.data(), 1);
            // Only the first byte is removed, so a real head among the following bytes is still
            // found.
            pending.erase(pending.begin());
            continue;
        }
        // The length covers function code, data and CRC. A stop reason with 4 data bytes has
        // length 8 and size 15: its data are bytes 9 to 12 and the CRC bytes 13 and 14.
        const size_t size = length + 7;
        if (pending.size() < size) return;
        TapFrame frame;
        frame.fromStation = fromStation;
        frame.cmd = pending[8];
        frame.data.assign(pending.begin() + 9, pending.begin() + static_cast<long>(size) - 2);
        // The rule runs exactly once per complete frame, in order of handling and on the tap
        // thread, so a rule may keep its own counters. Without a rule nothing is dropped.
        frame.dropped = m_drop && m_drop(frame);
        // Forwarding comes before recording, so the receiver may react to a frame before Frames
        // shows it.
        if (!frame.dropped) pass(pending.data(), size);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back(std::move(frame));
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(size));
    }
}

// Returns a copy, so the caller can walk through it while the tap goes on recording.
std::vector<TapFrame> FrameTap::Frames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

// Withheld frames are counted as well.
int FrameTap::Count(bool fromStation, uint8_t cmd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const TapFrame& f : m_frames) n += f.fromStation == fromStation && f.cmd == cmd;
    return n;
}

// ---- the station -----------------------------------------------------------------------------

void NoltStationTest::SetUp() {
    for (const char* tool : {"socat", "pev", "openssl"}) {
        if (!plctest::HaveProgram(tool)) GTEST_SKIP() << tool << " missing";
    }
    plctest::VethTest::SetUp();  // root, a network namespace and plcA -- plcB
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    AddPair(kEvIf, "plcC", kEvMac);
    std::string out;
    // The loopback of a new network namespace starts down, and the test EV connects to ::1.
    ASSERT_EQ(plctest::RunCapture({"ip", "link", "set", "lo", "up"}, &out), 0);

    char dir[] = "/tmp/nolt_e2e.XXXXXX";
    // mkdtemp fills in the X characters in place, hence the writable array. m_work is set only
    // after success; while it is empty, TearDown removes nothing.
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_work = dir;
    m_seccRoot = m_work + "/secc";
    m_kelmbyRoot = m_work + "/kelmby";
    MakeDirs(m_seccRoot);
    station_test_paths::KeepPilotFilesInMemory(m_seccRoot);
    for (const char* d : {"/sys/bus/platform/devices/2198000.adc/iio:device0",
                          "/sys/class/pwm/pwmchip0/pwm0", "/sys/class/pwm/pwmchip1/pwm0",
                          "/sys/devices/platform/leds/leds/led-err", "/sys/class/gpio/gpio0",
                          "/ubi/local/bin/open-plc", "/ubi/local/apps/secc", "/ubi/conf/secc/cert",
                          "/dev"}) {
        MakeDirs(m_seccRoot + d);
    }
    MakeDirs(m_kelmbyRoot + "/dev");
    MakeDirs(m_work + "/tap");
    // The modem simulator stands for the modem; the platform's tools are stand-ins.
    WriteFile(m_seccRoot + "/ubi/local/bin/open-plc/plctool", "#!/bin/sh\nexit 0\n", 0755);
    WriteFile(m_seccRoot + "/ubi/local/apps/secc/plc_check.sh", "#!/bin/sh\nexit 2\n", 0755);
    SetCpVolts(12.0);

    // A throw-away TLS identity, so that the TLS server starts.
    const std::string cert = m_seccRoot + "/ubi/conf/secc/cert";
    // One self-signed certificate serves as server certificate, chain and root. The && links make
    // any failing step show in the exit status.
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "/CN=nolt-e2e -days 2 -keyout " + cert + "/secc_key.pem -out " + cert +
        "/secc_cert.pem >/dev/null 2>&1 && cp " + cert + "/secc_cert.pem " + cert +
        "/cpo_chain.pem && cp " + cert + "/secc_cert.pem " + cert + "/oem_root.pem";
    ASSERT_EQ(std::system(make.c_str()), 0);

    // The sample configuration on this namespace's power-line interface.
    const char* source = std::getenv("STATION_SOURCE_DIR");
    std::istringstream sample(ReadFile(std::string(source ? source : "../../../..") + "/config/secc.ini"));
    std::ostringstream config;
    std::string line;
    bool haveInterface = false;
    while (std::getline(sample, line)) {
        if (line.rfind("network.interface=", 0) == 0) {
            line = std::string("network.interface=") + kStationIf;
            haveInterface = true;
        }
        config << line << "\n";
    }
    // Also catches a sample file that was not found, since that reads as empty.
    ASSERT_TRUE(haveInterface);
    WriteFile(m_work + "/secc.ini", config.str(), 0600);

    plcsim::ModemSimConfig sim;
    sim.stationIf = kIfB;
    sim.evIf = "plcC";
    m_sim.reset(new plcsim::PlcModemSim(sim));
    ASSERT_TRUE(m_sim->Start());
}

void NoltStationTest::TearDown() {
    // The logs are printed first, as they live in the directory that is removed at the end.
    if (HasFailure() && !m_work.empty()) std::cerr << Logs();
    m_pev.Stop();
    m_secc.Stop();
    m_kelmby.Stop();
    if (m_sim) m_sim->Stop();
    if (!m_work.empty()) {
        const std::string command = "rm -rf '" + m_work + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
}

// Without a rule one socat pair joins the programs directly. With a rule there are two pairs and
// the tap carries the bytes between them. The lines come first because the programs and the tap
// open links that socat creates.
void NoltStationTest::StartStation(FrameTap::DropRule drop) {
    const std::string seccDev = m_seccRoot + kDevice;
    const std::string kelmbyDev = m_kelmbyRoot + kDevice;
    if (drop) {
        const std::string tapStation = m_work + "/tap/station";
        const std::string tapBoard = m_work + "/tap/board";
        ASSERT_TRUE(m_line.Start(seccDev, tapStation, m_work + "/socat-station.log"));
        ASSERT_TRUE(m_boardLine.Start(tapBoard, kelmbyDev, m_work + "/socat-board.log"));
        ASSERT_TRUE(m_tap.Start(tapStation, tapBoard, std::move(drop)));
    } else {
        ASSERT_TRUE(m_line.Start(seccDev, kelmbyDev, m_work + "/socat.log"));
    }
    ASSERT_TRUE(m_kelmby.Start({Program("Kelmby")}, m_kelmbyRoot, m_work + "/kelmby.txt"));
    ASSERT_TRUE(m_secc.Start({Program("secc"), "-c", m_work + "/secc.ini", "-p", "s", "-Dl", "6"},
                             m_seccRoot, m_work + "/secc.log"));
    // secc's start-up waits for its modem to take the first key; Kelmby asks for the Init exchange
    // every second until secc answers.
    ASSERT_TRUE(m_secc.WaitOutput("PLC Set Key Ok.", 1, 20000)) << Logs();
    ASSERT_TRUE(m_kelmby.WaitOutput("InitializeRes", 1, 10000)) << Logs();
    ASSERT_TRUE(m_secc.WaitOutput("SLAC enabled", 1, 5000)) << Logs();
}

void NoltStationTest::PlugInAndMatch() {
    const char* source = std::getenv("STATION_SOURCE_DIR");
    const std::string profile =
        std::string(source ? source : "../../../..") + "/tests/secc/plc_slac/pev.ini";
    // The drop from 12 V to 9 V is the pilot's sign that a vehicle is connected.
    SetCpVolts(9.0);
    ASSERT_TRUE(m_pev.Start({"pev", "-i", kEvIf, "-p", profile, "-t", "1000"}, "",
                            m_work + "/pev.log"));
    // The 4 s hold, the exchange with pev and the modem link; then the board lets HLC start.
    ASSERT_TRUE(m_kelmby.WaitOutput("SLAC Result: 3 MAC=02 00 00 00 00 01", 1, 30000)) << Logs();
    ASSERT_TRUE(m_secc.WaitOutput("HLC  enabled", 1, 5000)) << Logs();
    m_pev.Stop();
}

// The pilot callback captures this, so the configuration must not outlive the fixture. It gives 6
// V while the EV's contactor is closed and 9 V otherwise, then sleeps so that secc has sampled the
// new level before the EV goes on.
testev::EvConfig NoltStationTest::EvConfig() {
    testev::EvConfig cfg;
    cfg.host = "::1";
    cfg.port = 50001;
    cfg.energy = testev::EvEnergy::kDc;
    cfg.offer = {testev::IsoOffer()};
    cfg.log = [](const std::string&) {};
    cfg.pilot = [this](bool closed) {
        SetCpVolts(closed ? 6.0 : 9.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(kCpSettleMs));
    };
    return cfg;
}

// Inverts the adapter's formula and rounds to the nearest count: 12 V gives 3694, 9 V gives 2737
// and 6 V gives 1779.
void NoltStationTest::SetCpVolts(double volts) {
    // The adapter reads volts = raw * 12.8304 / 4095 + 0.425.
    const int raw = static_cast<int>(std::lround((volts - 0.425) * 4095 / 12.8304));
    WriteFile(m_seccRoot + kAdcFile, std::to_string(raw) + "\n");
}

std::string NoltStationTest::Logs() const {
    return "---- secc log (tail)\n" + Tail(SeccLog(), 6000) + "\n---- Kelmby console (tail)\n" +
           Tail(Console(), 3000) + "\n";
}

}  // namespace nolt_e2e
