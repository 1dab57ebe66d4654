// muart against a real pseudo-terminal pair: the slave side is opened as the "serial device"
// with muart_open, the master side plays the peer.
#include "muart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mono_clock.h"
#include "test_util.h"

namespace {

using station::MonoClock;

class PtyPair : public ::testing::Test {
protected:
    void SetUp() override {
        int slave = -1;
        char name[256] = {};
        ASSERT_EQ(openpty(&m_master, &slave, name, nullptr, nullptr), 0);
        m_slaveName = name;
        m_fd = muart_open(m_slaveName.c_str());
        close(slave);  // the port under test is the descriptor muart_open gave
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override {
        if (m_fd >= 0) muart_close(m_fd);
        if (m_master >= 0) close(m_master);
    }
    void PeerWrite(const std::string& bytes) const {
        ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the peer has received within `ms`.
    std::string PeerRead(size_t expected, int ms) const {
        std::string got;
        const int64_t end = MonoClock::MonoNowMs() + ms;
        while (got.size() < expected && MonoClock::MonoNowMs() < end) {
            pollfd pfd{m_master, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(m_master, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // Runs setup with standard error captured.
    int SetupCapturingStderr(int speed, int databits, int stopbits, char parity, std::string* err) const {
        common_test::TempDir dir;
        const std::string path = dir.File("stderr");
        std::fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
        const int rc = muart_setup(m_fd, speed, databits, stopbits, parity);
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        *err = common_test::ReadFile(path);
        return rc;
    }

    int m_master = -1;
    int m_fd = -1;
    std::string m_slaveName;
};

TEST_F(PtyPair, SetupPutsTheLineIntoRawMode) {
    ASSERT_EQ(muart_setup(m_fd, 38400, 8, 1, 'N'), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(m_fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INLCR), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 150);

    // Raw 8-bit data passes both ways unchanged (no CR/LF translation, no echo, no signals).
    const std::string bytes("\r\n\x03\x11\x13\xff\x00", 7);
    ASSERT_EQ(muart_write(m_fd, bytes.data(), static_cast<int>(bytes.size())), 7);
    EXPECT_EQ(PeerRead(7, 2000), bytes);
    PeerWrite(bytes);
    char buf[16];
    EXPECT_EQ(muart_read_with_timeout(m_fd, buf, 7, 2000), 7);
    EXPECT_EQ(std::string(buf, 7), bytes);
}

struct SetupCase {
    const char* name;
    int speed;
    int databits;
    int stopbits;
    char parity;
    int expected;
    const char* message;  // expected on standard error ("" for none)
};

TEST_F(PtyPair, SetupArgumentTable) {
    const SetupCase cases[] = {
        {"9 data bits", 38400, 9, 1, 'N', -2, "Unsupported data size\n"},
        {"unknown parity letter", 38400, 8, 1, 'X', -3, "Unsupported parity\n"},
        {"3 stop bits", 38400, 8, 3, 'N', -4, "Unsupported stop bits\n"},
        {"even parity, lower case, 2 stop bits", 115200, 8, 2, 'e', 0, ""},
        {"odd parity", 9600, 8, 1, 'O', 0, ""},
        {"space parity", 19200, 8, 1, 's', 0, ""},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(SetupCapturingStderr(c.speed, c.databits, c.stopbits, c.parity, &err), c.expected);
        EXPECT_EQ(err, c.message);
    }
    // A pseudo-terminal keeps only speed and the raw-mode flags (the kernel fixes its character
    // size and parity), so the parity and stop-bit bits themselves cannot be checked here.
    termios t{};
    ASSERT_EQ(tcgetattr(m_fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));  // the last row was applied
}

// An unknown speed keeps its documented result (0, speed unchanged, other settings applied) but
// is reported on standard error.
TEST_F(PtyPair, UnknownSpeedKeepsTheOldSpeedAndIsReported) {
    ASSERT_EQ(muart_setup(m_fd, 38400, 8, 1, 'N'), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(m_fd, &t), 0);
    t.c_lflag |= ICANON | ECHO;  // undo raw mode, so that the next set-up must apply it again
    ASSERT_EQ(tcsetattr(m_fd, TCSANOW, &t), 0);
    std::string err;
    EXPECT_EQ(SetupCapturingStderr(14400, 8, 1, 'N', &err), 0);
    EXPECT_NE(err.find("14400"), std::string::npos) << err;
    ASSERT_EQ(tcgetattr(m_fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
}

TEST(MuartSetup, NotATerminalGivesMinusOne) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(muart_setup(fds[0], 38400, 8, 1, 'N'), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SetupSerial 1. errno = "), std::string::npos);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(muart_open("/nonexistent/ttyX"), -1);
}

TEST_F(PtyPair, ReadWithoutDataWaitsForTheDeadline) {
    ASSERT_EQ(muart_setup(m_fd, 38400, 8, 1, 'N'), 0);
    char buf[16];
    const int64_t start = MonoClock::MonoNowMs();
    EXPECT_EQ(muart_read_with_timeout(m_fd, buf, sizeof(buf), 100), 0);
    EXPECT_GE(MonoClock::MonoNowMs() - start, 100);
    const int64_t startUs = MonoClock::MonoNowUs();
    EXPECT_EQ(muart_read_with_timeout_us(m_fd, buf, sizeof(buf), 30000), 0);
    EXPECT_GE(MonoClock::MonoNowUs() - startUs, 30000);
}

TEST_F(PtyPair, ReadReturnsOnceAllBytesAreIn) {
    ASSERT_EQ(muart_setup(m_fd, 38400, 8, 1, 'N'), 0);
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PeerWrite("01234");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PeerWrite("56789");
    });
    char buf[10];
    const int64_t start = MonoClock::MonoNowMs();
    // A long deadline: the call must come back as soon as the 10 bytes are in, not at its end.
    EXPECT_EQ(muart_read_with_timeout(m_fd, buf, sizeof(buf), 20000), 10);
    EXPECT_LT(MonoClock::MonoNowMs() - start, 15000);
    peer.join();
    EXPECT_EQ(std::string(buf, 10), "0123456789");
}

TEST_F(PtyPair, PartialReadReturnsWhatCameAtTheDeadline) {
    ASSERT_EQ(muart_setup(m_fd, 38400, 8, 1, 'N'), 0);
    const std::string thirty(30, 'z');
    PeerWrite(thirty);
    std::vector<char> buf(1024);
    const int64_t start = MonoClock::MonoNowMs();
    EXPECT_EQ(muart_read_with_timeout(m_fd, buf.data(), 1024, 200), 30);
    EXPECT_GE(MonoClock::MonoNowMs() - start, 200);
    EXPECT_EQ(std::string(buf.data(), 30), thirty);
}

TEST_F(PtyPair, HangUpEndsTheReadEarly) {
    ASSERT_EQ(muart_setup(m_fd, 38400, 8, 1, 'N'), 0);
    PeerWrite("abc");
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(m_master);
        m_master = -1;
    });
    char buf[64];
    const int64_t start = MonoClock::MonoNowMs();
    EXPECT_EQ(muart_read_with_timeout(m_fd, buf, sizeof(buf), 20000), 3);
    EXPECT_LT(MonoClock::MonoNowMs() - start, 15000);
    peer.join();
}

// poll() has no descriptor limit: a port numbered above 1024 (where select() would overflow its
// descriptor set) still reads with a deadline.
TEST_F(PtyPair, ReadsOnADescriptorAbove1024) {
    ASSERT_EQ(muart_setup(m_fd, 38400, 8, 1, 'N'), 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1600) {
        if (limit.rlim_max < 1600) GTEST_SKIP() << "descriptor limit below 1600";
        limit.rlim_cur = 1600;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const int high = dup2(m_fd, 1500);
    ASSERT_EQ(high, 1500);
    PeerWrite("hello");
    char buf[5];
    EXPECT_EQ(muart_read_with_timeout(high, buf, 5, 5000), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(muart_read_with_timeout(high, buf, 5, 20), 0);
    close(high);
}

struct WriteCase {
    const char* name;
    bool nonBlocking;
};

// A large write goes out completely, also when the descriptor is non-blocking and the kernel
// takes only part of it per call.
TEST_F(PtyPair, WriteSendsEveryByte) {
    ASSERT_EQ(muart_setup(m_fd, 38400, 8, 1, 'N'), 0);
    const WriteCase cases[] = {{"blocking", false}, {"non-blocking", true}};
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int flags = fcntl(m_fd, F_GETFL);
        fcntl(m_fd, F_SETFL, c.nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
        std::string data;
        for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
        std::string received;
        std::thread peer([&] { received = PeerRead(data.size(), 20000); });
        EXPECT_EQ(muart_write(m_fd, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        peer.join();
        EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size();
        fcntl(m_fd, F_SETFL, flags);
    }
}

TEST(MuartWrite, ErrorIsReported) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(muart_write(fds[1], "x", 1), -1);
    close(fds[1]);
    EXPECT_EQ(muart_write(-1, "x", 1), -1);
}

TEST_F(PtyPair, TimeLimitReadFollowsTheGaps) {
    ASSERT_EQ(muart_setup(m_fd, 38400, 8, 1, 'N'), 0);
    char buf[64];
    EXPECT_EQ(muart_read_timelimit(m_fd, buf, sizeof(buf), 50, 50), 0);  // nothing in the first wait

    std::thread peer([this] {
        PeerWrite("ab");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        PeerWrite("cd");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a gap longer than 500 ms
        PeerWrite("ef");
    });
    EXPECT_EQ(muart_read_timelimit(m_fd, buf, sizeof(buf), 5000, 500), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    peer.join();
    EXPECT_EQ(muart_read_with_timeout(m_fd, buf, 2, 2000), 2);
}

}  // namespace
