/*
 * Gives the tests a temporary station tree and a serial line whose far end they play themselves.
 * The tree is made once per process, before any test runs, and removed after the last one. A
 * PtyBoard links a device path in that tree to the slave side of a pseudo-terminal, so the adapter
 * opens it like a real port while the test reads and writes the master side. The control pilot is
 * simulated separately, by replacing the ADC file in the tree.
 */
#include "board_pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../../common/pilot_files.h"
#include "mono_clock.h"
#include "muart.h"
#include "station_path.h"

namespace board_test {

namespace {

const char* const kDeviceDirs[] = {
    "/dev",
    "/sys/class/pwm/pwmchip0/pwm0",
    "/sys/class/pwm/pwmchip1/pwm0",
    "/sys/bus/platform/devices/2198000.adc/iio:device0",
    "/sys/devices/platform/leds/leds/led-err",
    "/sys/class/gpio/gpio0",
};
const char* const kCpAdc = "/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage8_raw";

// Makes each folder along the path in turn: "/a/b" gives "/a" and then "/a/b". The result of mkdir
// is ignored, since the device folders share parents that already exist from the second one on.
void MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { StationTree::Root(); }
    void TearDown() override {
        const std::string command = "rm -rf '" + StationTree::Root() + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
};

// Registered at load time, so the root exists before the first test maps a path.
::testing::Environment* const g_rootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace

// Characters other than hex digits are skipped before pairing, so spaces do not separate bytes: "1
// 2 3" gives the single byte 0x12, and the odd last digit is dropped.
Bytes Hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const Bytes& bytes) {
    std::string out;
    // Room for a space, two digits and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof(buf), i == 0 ? "%02X" : " %02X", bytes[i]);
        out += buf;
    }
    return out;
}

// The static initialiser runs once, even with several threads calling. Later calls only return the
// stored path.
const std::string& StationTree::Root() {
    static const std::string root = [] {
        char pattern[] = "/tmp/board_test_XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr) std::abort();
        station_test_paths::KeepPilotFilesInMemory(dir);
        setenv("STATION_ROOT", dir, 1);
        for (const char* d : kDeviceDirs) MakeDirs(std::string(dir) + d);
        return std::string(dir);
    }();
    return root;
}

void StationTree::WriteCpRaw(int raw) {
    const std::string path = StationPath(kCpAdc);
    // Written aside and renamed over the real file, so an adapter polling it reads the old value
    // or the new one, never an empty or half-written file.
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%d\n", raw);
    std::fclose(f);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

PtyBoard::PtyBoard(const std::string& device) {
    StationTree::Root();
    char name[256] = {};
    // The slave descriptor stays open for the life of the board. Without it, reads on the master
    // would fail on Linux whenever the adapter has its side closed.
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return;
    }
    termios t{};
    tcgetattr(m_slave, &t);
    // Without raw mode the terminal layer would echo the bytes, translate line ends and act on
    // control characters, which would corrupt binary frames.
    cfmakeraw(&t);
    tcsetattr(m_slave, TCSANOW, &t);
    m_link = StationPath(device);
    unlink(m_link.c_str());
    if (symlink(name, m_link.c_str()) != 0) ADD_FAILURE() << "symlink " << m_link;
}

PtyBoard::~PtyBoard() {
    if (!m_link.empty()) unlink(m_link.c_str());
    if (m_slave >= 0) close(m_slave);
    if (m_master >= 0) close(m_master);
}

int PtyBoard::OpenAdapterSide() const { return muart_open(m_link.c_str()); }

void PtyBoard::Write(const Bytes& bytes) {
    ASSERT_EQ(muart_write(m_master, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
}

// With the default for atLeast it collects for the whole time; otherwise it may still return more
// than asked, because each read takes up to 1024 bytes.
Bytes PtyBoard::Read(int ms, size_t atLeast) {
    Bytes out;
    station::MonoDeadline deadline;
    deadline.Start(ms);
    while (out.size() < atLeast) {
        const int64_t left = deadline.RemainingMs();
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        uint8_t buf[1024];
        const ssize_t n = read(m_master, buf, sizeof(buf));
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        // Keeps a steady stream of input from holding the loop beyond the deadline.
        if (deadline.Expired()) break;
    }
    return out;
}

int FakeSlac::Launch(SLAC_TYPE_T type) {
    // The adapter's thread launches while the test thread counts.
    std::lock_guard<std::mutex> lock(m_lock);
    m_launches.push_back(type);
    return 0;
}

int FakeSlac::LaunchCount(SLAC_TYPE_T type) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(std::count(m_launches.begin(), m_launches.end(), static_cast<int>(type)));
}

}  // namespace board_test
