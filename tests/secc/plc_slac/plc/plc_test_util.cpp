/*
 * Gives the HomePlug tests a private network and tools to observe it from outside the code under
 * test. VethTest moves into a new network namespace and builds its links by running `ip` through
 * RunCapture; a pair of RawPeer sockets then holds the test back until frames pass. The order
 * matters: sockets and programs opened after the namespace change belong to it, earlier sockets do
 * not. LogCapture stands apart from this and redirects the process's standard output, which it
 * must put back.
 */
#include "../../../common/emulator.h"
#include "plc_test_util.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace plctest {

// The leading 0x02 marks a locally administered unicast address; the two ends differ only in the
// last byte.
const uint8_t VethTest::kMacA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x0A};
const uint8_t VethTest::kMacB[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x0B};

std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // A pair moves the scan on by two characters, anything else by one, so separators and lone
    // digits drop out: "0 1B" gives the single byte 1B. Writing i + 1 < size() also copes with
    // empty text, where size() - 1 would wrap round.
    for (size_t i = 0; i + 1 < text.size();) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

std::string ToHex(const uint8_t* bytes, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

// Only standard output goes into the pipe; error output stays with the test's own. The result is
// -1 for a failed start and also for a program ended by a signal.
int RunCapture(const std::vector<std::string>& argv, std::string* out) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    // `args` only points into these strings, so `run` has to outlive the spawn call.
    const std::vector<std::string> run = station_test::Emulated(argv);
    std::vector<char*> args;
    for (const std::string& a : run) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end, or the read loop below would never see
    // the end of the output.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return -1;
    }
    out->clear();
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    // Waiting comes after the pipe is drained. The other way round, a child with more output than
    // the pipe holds would block on writing while the parent blocks here.
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const char* name) {
    std::string out;
    // `command -v` is built into the shell, which is why this goes through sh.
    return RunCapture({"sh", "-c", std::string("command -v ") + name}, &out) == 0;
}

void VethTest::SetUp() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!HaveProgram("ip")) GTEST_SKIP() << "needs the ip tool";
    // A new namespace holds no veth links, so a later test in the same process can create plcA and
    // plcB again.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    char macA[32];
    char macB[32];
    std::snprintf(macA, sizeof macA, "%02x:%02x:%02x:%02x:%02x:%02x", kMacA[0], kMacA[1],
                  kMacA[2], kMacA[3], kMacA[4], kMacA[5]);
    std::snprintf(macB, sizeof macB, "%02x:%02x:%02x:%02x:%02x:%02x", kMacB[0], kMacB[1],
                  kMacB[2], kMacB[3], kMacB[4], kMacB[5]);
    AddPair(kIfA, kIfB, macA, macB);
}

void VethTest::AddPair(const char* ifA, const char* ifB, const char* macA, const char* macB) {
    std::vector<std::string> add = {"ip", "link", "add", ifA};
    // `ip` applies an address to the end being described: before "type" it belongs to ifA, after
    // the peer's name to ifB.
    if (macA != nullptr) add.insert(add.end(), {"address", macA});
    add.insert(add.end(), {"type", "veth", "peer", "name", ifB});
    if (macB != nullptr) add.insert(add.end(), {"address", macB});
    std::string out;
    // A failed assertion leaves only this function, so callers have to look at HasFatalFailure()
    // themselves.
    ASSERT_EQ(RunCapture(add, &out), 0);
    ASSERT_EQ(RunCapture({"ip", "link", "set", ifA, "up"}, &out), 0);
    ASSERT_EQ(RunCapture({"ip", "link", "set", ifB, "up"}, &out), 0);
    ProbeLink(ifA, ifB);
}

void VethTest::AddHostLink(const char* lower, const char* peer, const char* name) {
    std::string out;
    ASSERT_EQ(RunCapture({"ip", "link", "add", "link", lower, "name", name, "type", "macvlan",
                          "mode", "private"},
                         &out),
              0)
        << "no macvlan link";
    ASSERT_EQ(RunCapture({"ip", "link", "set", name, "up"}, &out), 0);
    ProbeLink(name, peer);
}

void VethTest::ProbeLink(const char* ifA, const char* ifB) {
    // The kernel brings a new link's transmit path up asynchronously; until then frames are
    // dropped. Probe both directions before the test opens its own sockets.
    RawPeer a(ifA);
    RawPeer b(ifB);
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<uint8_t> probe(60, 0xFF);  // broadcast
    // An all-ones source would be a group address, which no sender may have; 0x02 makes it a
    // unicast one.
    probe[6] = 0x02;
    probe[12] = 0x88;
    probe[13] = 0xE1;
    probe[14] = 0x7F;  // no valid MMV: never taken for a message
    bool ab = false;
    bool ba = false;
    // Each open direction waits 5 ms per round, so 400 rounds allow about 4 seconds. A direction
    // that has passed a frame is not probed again.
    for (int i = 0; i < 400 && !(ab && ba); ++i) {
        if (!ab) {
            a.Send(probe);
            ab = !b.Receive(5).empty();
        }
        if (!ba) {
            b.Send(probe);
            ba = !a.Receive(5).empty();
        }
    }
    ASSERT_TRUE(ab && ba) << ifA << " and " << ifB << " do not pass frames";
}

// On any failure m_fd stays or becomes -1, which is what ok() reports; no exception is thrown.
RawPeer::RawPeer(const char* ifname, bool bothWays) : m_bothWays(bothWays) {
    m_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (m_ifindex == 0) return;
    // Frames sent out on an interface reach only sockets of every protocol.
    const uint16_t protocol = bothWays ? ETH_P_ALL : 0x88E1;
    m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(protocol));
    if (m_fd < 0) return;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(protocol);
    sll.sll_ifindex = m_ifindex;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

RawPeer::~RawPeer() {
    if (m_fd >= 0) close(m_fd);
}

long RawPeer::Send(const std::vector<uint8_t>& frame) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(0x88E1);
    to.sll_ifindex = m_ifindex;
    to.sll_halen = 6;
    // The Ethernet header is already in the frame; the address is copied from its first six bytes.
    // A shorter frame leaves it at zero.
    if (frame.size() >= 6) std::memcpy(to.sll_addr, frame.data(), 6);
    return sendto(m_fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to);
}

std::vector<uint8_t> RawPeer::Receive(int timeoutMs) {
    for (;;) {
        pollfd pfd{m_fd, POLLIN, 0};
        // Covers timeout and error alike. A peer that failed to open has descriptor -1, which poll
        // ignores, so it simply times out.
        if (poll(&pfd, 1, timeoutMs) <= 0) return {};
        std::vector<uint8_t> buf(2048);
        sockaddr_ll from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return {};
        // Needed for the sniffer's view, whose socket receives every protocol.
        if (ntohs(from.sll_protocol) != 0x88E1) continue;
        // Our own sends; a sniffer sends none and keeps other programs' sends.
        if (from.sll_pkttype == PACKET_OUTGOING && !m_bothWays) continue;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
}

}  // namespace plctest

#include "debug_log.h"

namespace plctest {

LogCapture::LogCapture(int level) {
    const std::string lv = std::to_string(level);
    const char* args[] = {"test", "-Dl", lv.c_str()};
    DebugInitFromArgs(3, const_cast<char**>(args));
    // Text still buffered belongs to the old output and must leave before the descriptor is
    // switched.
    std::fflush(stdout);
    m_file = std::tmpfile();
    // Without a temporary file nothing is redirected: m_savedStdout stays -1 and Text() is empty.
    if (m_file == nullptr) return;
    m_savedStdout = dup(STDOUT_FILENO);
    dup2(fileno(m_file), STDOUT_FILENO);
}

LogCapture::~LogCapture() {
    // Flushing comes before the switch back, or the last captured lines would appear on the real
    // output.
    std::fflush(stdout);
    if (m_savedStdout >= 0) {
        dup2(m_savedStdout, STDOUT_FILENO);
        close(m_savedStdout);
    }
    if (m_file != nullptr) std::fclose(m_file);
}

std::string LogCapture::Text() const {
    std::fflush(stdout);
    if (m_file == nullptr) return {};
    std::string all;
    char buf[4096];
    const int fd = fileno(m_file);
    off_t at = m_skip;
    ssize_t n;
    // Standard output shares its file offset with m_file. pread leaves that offset alone, so later
    // log lines still go to the end rather than over earlier ones.
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        all.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return all;
}

void LogCapture::Mark() {
    std::fflush(stdout);
    // Nothing is erased; later reads just begin at the present end of the file.
    if (m_file != nullptr) m_skip = static_cast<long>(lseek(fileno(m_file), 0, SEEK_END));
}

}  // namespace plctest
