/*
 * Provides the far end of the adapter's serial line, either scripted by the test or played by the
 * real Kelmby process. Both link <root>/dev/ttymxc7 to the slave of a pseudo-terminal and work on
 * its master. The scripted board decodes what arrives, queues it and sends prepared replies from
 * inside the decoder's callback, so replies go out only while the test is polling. The Kelmby
 * variant uses two pairs and a thread that copies bytes between them. The station tree has to
 * exist before either peer can place its link, so tests reset it first.
 */
#include "nolt_board.h"
#include "../../../common/emulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mono_clock.h"

namespace nolt_test {

namespace {

const char* const kDeviceDirs[] = {
    "/sys/class/pwm/pwmchip0/pwm0",
    "/sys/class/pwm/pwmchip1/pwm0",
    "/sys/bus/platform/devices/2198000.adc/iio:device0",
    "/sys/devices/platform/leds/leds/led-err",
    "/sys/class/gpio/gpio0",
    "/dev",
};
constexpr const char* kAdcFile = "/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage8_raw";

std::string MakeTempDir(const char* stem) {
    // An unset or empty TMPDIR falls back to /tmp. The name is copied into a NUL-terminated vector
    // because mkdtemp writes the final name into its argument.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    return buf.data();
}

void MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

void RemoveTree(const std::string& dir) {
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) std::perror("rm");
}

class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { StationTree::Root(); }
    void TearDown() override { RemoveTree(StationTree::Root()); }
};

::testing::Environment* const g_rootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

// A raw pseudo-terminal pair: master, slave (kept open) and the slave's name.
bool OpenPair(int* master, int* slave, std::string* name) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    // On failure, descriptors already opened stay in *master and *slave; the owning peer closes
    // them in its destructor.
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return false;
    char buf[128];
    if (ptsname_r(*master, buf, sizeof buf) != 0) return false;
    *name = buf;
    *slave = open(buf, O_RDWR | O_NOCTTY);
    termios tio{};
    if (*slave < 0 || tcgetattr(*slave, &tio) != 0) return false;
    // Raw mode keeps binary frames intact: the default terminal settings would echo input, wait
    // for line ends and translate carriage returns.
    cfmakeraw(&tio);
    tcsetattr(*slave, TCSANOW, &tio);
    // The master's own side raw too, so nothing it writes is changed on the way.
    return true;
}

// Continues after partial writes. An error ends it quietly and the remaining bytes are dropped, so
// a test notices only through a missing frame.
void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

// ---- station tree ------------------------------------------------------------------------------

const std::string& StationTree::Root() {
    static const std::string root = [] {
        std::string dir = MakeTempDir("nolt-test");
        setenv("STATION_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

void StationTree::Reset() {
    RemoveTree(Root() + "/sys");
    // The link is removed as well, so after a reset the adapter finds no serial device until a
    // peer links one.
    unlink(DevicePath().c_str());
    for (const char* dir : kDeviceDirs) MakeDirs(Root() + dir);
}

void StationTree::WriteAdcRaw(int raw) {
    const std::string target = Root() + kAdcFile;
    const std::string temp = target + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << raw << "\n";
    }
    std::rename(temp.c_str(), target.c_str());
}

std::string StationTree::DevicePath() { return Root() + "/dev/ttymxc7"; }

// ---- scripted board ----------------------------------------------------------------------------

ScriptedBoard::ScriptedBoard() { OpenPair(&m_master, &m_slave, &m_slaveName); }

ScriptedBoard::~ScriptedBoard() {
    if (m_slave >= 0) close(m_slave);
    if (m_master >= 0) close(m_master);
}

void ScriptedBoard::Link() {
    // symlink fails if the name already exists, so the previous peer's link is removed first.
    unlink(StationTree::DevicePath().c_str());
    if (symlink(m_slaveName.c_str(), StationTree::DevicePath().c_str()) != 0) std::perror("symlink");
}

void ScriptedBoard::Send(uint8_t cmd, const std::vector<uint8_t>& data) {
    // Sized for the payload plus the framing bytes around it. The counter gives each frame its own
    // next number, scripted replies included.
    std::vector<uint8_t> frame(data.size() + MSG_CONTAINER_SIZE);
    const int n = EvseFrameEncode(kEvseLinkTagNolt, cmd, m_counter.Next(), data.data(),
                                  static_cast<int>(data.size()), frame.data(),
                                  static_cast<int>(frame.size()));
    if (n > 0) SendRaw(frame);
}

void ScriptedBoard::SendRaw(const std::vector<uint8_t>& bytes) { WriteAll(m_master, bytes); }

// The answer is stored last, behind the frames of `before`, and that is the sending order. A
// second call for the same command replaces the first.
void ScriptedBoard::ReplyTo(uint8_t cmd, const std::vector<uint8_t>& data,
                            const std::vector<PeerFrame>& before) {
    std::vector<PeerFrame> frames = before;
    frames.push_back({cmd, data});
    m_replies[cmd] = frames;
}

void ScriptedBoard::OnFrame(EVSE_MSG_T* msg) {
    // The body is copied because msg is the decoder's working message, which later frames reuse.
    m_frames.push_back({msg->msg_type, std::vector<uint8_t>(msg->body, msg->body + msg->length)});
    auto reply = m_replies.find(msg->msg_type);
    if (reply != m_replies.end()) {
        // Copied before the erase, which destroys the stored vector. Erasing before sending makes
        // the reply one-shot: a repeated request gets no answer unless ReplyTo is called again.
        const std::vector<PeerFrame> frames = reply->second;
        m_replies.erase(reply);
        for (const PeerFrame& f : frames) Send(f.cmd, f.data);
    }
}

// The loop tests its condition at the end, so a timeout of 0 still makes one pass over waiting
// bytes. It ends as soon as a frame is queued; a chunk that completes no frame keeps it waiting
// for the rest. If frames were queued beforehand, it reads at most once.
void ScriptedBoard::Poll(int timeoutMs) {
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    do {
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline.RemainingMs())) <= 0) return;
        uint8_t buf[512];
        const ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0) return;
        m_decoder.Decode(buf, static_cast<int>(n), &m_msg, *this);
    } while (m_frames.empty() && !deadline.Expired());
}

// Queued frames are returned without touching the line. The queue is checked again after the
// deadline, so a frame that arrived in the last moment still counts.
bool ScriptedBoard::Next(PeerFrame* frame, int timeoutMs) {
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    while (m_frames.empty()) {
        Poll(static_cast<int>(deadline.RemainingMs()));
        if (deadline.Expired()) break;
    }
    if (m_frames.empty()) return false;
    *frame = m_frames.front();
    m_frames.pop_front();
    return true;
}

// One deadline covers the whole search, however many other frames turn up. Those passed over are
// gone from the queue and cannot be fetched later.
bool ScriptedBoard::NextOf(uint8_t cmd, PeerFrame* frame, int timeoutMs) {
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    while (Next(frame, static_cast<int>(deadline.RemainingMs()))) {
        if (frame->cmd == cmd) return true;
    }
    return false;
}

// Repeats until a pass brings no frame. Requests read here still go through OnFrame, so draining
// can use up a scripted reply.
void ScriptedBoard::Drain() {
    Poll(0);
    while (!m_frames.empty()) {
        m_frames.clear();
        Poll(0);
    }
}

// ---- Kelmby ------------------------------------------------------------------------------------

KelmbyPeer::KelmbyPeer() {
    m_root = MakeTempDir("nolt-kelmby");
    m_console = m_root + "/console.txt";
    mkdir((m_root + "/dev").c_str(), 0755);
    std::string stationName;
    std::string kelmbyName;
    // If this pair fails, m_kelmbyMaster stays -1, which makes Start refuse.
    if (!OpenPair(&m_stationMaster, &m_stationSlave, &stationName)) return;
    if (!OpenPair(&m_kelmbyMaster, &m_kelmbySlave, &kelmbyName)) return;
    unlink(StationTree::DevicePath().c_str());
    if (symlink(stationName.c_str(), StationTree::DevicePath().c_str()) != 0) std::perror("symlink");
    if (symlink(kelmbyName.c_str(), (m_root + "/dev/ttymxc7").c_str()) != 0) std::perror("symlink");
}

void KelmbyPeer::Kill() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Waiting reaps the child so that no zombie remains. Setting m_pid to -1 lets the
        // destructor call this again after a test already has.
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

// The order matters: the relay thread uses the master descriptors, so it is joined before they are
// closed. Its 20 ms poll timeout keeps the join short.
KelmbyPeer::~KelmbyPeer() {
    Kill();
    m_run = false;
    if (m_relay.joinable()) m_relay.join();
    for (int fd : {m_stationMaster, m_stationSlave, m_kelmbyMaster, m_kelmbySlave}) {
        if (fd >= 0) close(fd);
    }
    RemoveTree(m_root);
}

bool KelmbyPeer::Start() {
    if (m_kelmbyMaster < 0) return false;
    const char* bin = std::getenv("STATION_BIN_DIR");
    const std::string program = bin && *bin ? std::string(bin) + "/Kelmby" : KELMBY_PROGRAM;
    m_pid = fork();
    if (m_pid == 0) {
        // Only the child gets this root, so Kelmby opens the ttymxc7 link below its own directory,
        // not the adapter's.
        setenv("STATION_ROOT", m_root.c_str(), 1);
        const int out = open(m_console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<std::string> args = station_test::Emulated({program});
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which must stay unchanged until execv.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers inherited
        // from the test process. The parent's Start has returned true regardless, so such a
        // failure shows up as missing console text.
        _exit(127);
    }
    if (m_pid < 0) return false;
    m_relay = std::thread([this] { Relay(); });
    return true;
}

void KelmbyPeer::Relay() {
    while (m_run.load()) {
        pollfd p[2] = {{m_stationMaster, POLLIN, 0}, {m_kelmbyMaster, POLLIN, 0}};
        // The timeout is there so that m_run is checked again even when the line is silent.
        if (poll(p, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & POLLIN) == 0) continue;
            uint8_t buf[512];
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            // Bytes are crossed over: what the adapter sent goes to Kelmby's master and the other
            // way round.
            if (n > 0) WriteAll(i == 0 ? m_kelmbyMaster : m_stationMaster, {buf, buf + n});
        }
    }
}

std::string KelmbyPeer::Console() const {
    std::ifstream in(m_console, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rereads the whole console file every 5 ms. The count covers all output since Start, so to wait
// for one more occurrence a caller passes the earlier count plus one. The text is checked before
// the deadline, so a timeout of 0 still looks once.
bool KelmbyPeer::WaitConsole(const std::string& text, int count, int timeoutMs) const {
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    for (;;) {
        if (CountOf(Console(), text) >= count) return true;
        if (deadline.Expired()) return false;
        usleep(5000);
    }
}

// ---- SLAC double -------------------------------------------------------------------------------

int FakeSlac::Launch(SLAC_TYPE_T type) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_launches.push_back(type);
    return 0;
}

std::vector<SLAC_TYPE_T> FakeSlac::Launches() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_launches;
}

int CountOf(const std::string& text, const std::string& needle) {
    int count = 0;
    // Moves on by one character after a hit, so overlapping matches count: "aa" occurs three times
    // in "aaaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace nolt_test
