// The millisecond tick and timer thread, and the two serial-port APIs against pseudo-terminals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial.h"
#include "serial_api.h"
#include "serial_pthread.h"
#include "test_util.h"
#include "timer.h"
#include "zq_test_util.h"

namespace {

struct TickCase {
  const char* what;
  uint32_t cur, last, interval;
  int expect;
};

TEST(PellmarTimer, CheckExeConditionIsWrapSafe) {
  const TickCase cases[] = {
      {"not yet", 1999, 1000, 1000, -1},
      {"exactly the interval", 2000, 1000, 1000, 0},
      {"later", 5000, 1000, 1000, 0},
      {"across the wrap, not yet", 0x000001F3u, 0xFFFFFE0Cu, 1000, -1},  // 999 ms
      {"across the wrap, due", 0x000001F4u, 0xFFFFFE0Cu, 1000, 0},       // 1000 ms
      {"first run of a new timer (last 0)", 123456, 0, 500, 0},
  };
  for (const TickCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckExeConditionEx(c.cur, c.last, c.interval), c.expect);
  }
}

TEST(PellmarTimer, DiffTimetickCountsBothWays) {
  uint32_t last = get_timetick() - 500;
  EXPECT_EQ(diff_timetick(&last, 100000), -1);
  last = get_timetick() + 500;  // in the future: still within the interval
  EXPECT_EQ(diff_timetick(&last, 100000), -1);
  const uint32_t before = get_timetick();
  last = before - 200000;
  EXPECT_EQ(diff_timetick(&last, 100000), 0);
  EXPECT_GE(last, before);  // updated to now
}

std::atomic<int> g_timerCalls{0};
void OnTimer(int, int) { g_timerCalls.fetch_add(1); }

TEST(PellmarTimer, TimerRunsAndUnInitJoinsWithoutEndingTheCaller) {
  ASSERT_EQ(timer_pthread_init(), 0);
  timer_addTimer(3, 40, OnTimer);
  timer_addTimer(8, 40, OnTimer);  // beyond the table: ignored
  EXPECT_TRUE(zq_test::WaitFor([] { return g_timerCalls.load() >= 3; }));
  timer_killTimer(3);
  timer_pthread_unInit();
  // The caller goes on, and no timer fires any more.
  const int calls = g_timerCalls.load();
  ASSERT_EQ(timer_pthread_init(), 0);
  timer_pthread_unInit();
  EXPECT_EQ(g_timerCalls.load(), calls);
}

// A pseudo-terminal: the station side (slave) and the peer side (master).
struct Pty {
  int master = -1;
  int slave = -1;
  std::string name;
  Pty() {
    char path[256] = {};
    if (openpty(&master, &slave, path, nullptr, nullptr) == 0) name = path;
    // The peer side never blocks: a test that misses bytes fails at its deadline.
    if (master >= 0) fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

struct ComCase {
  const char* what;
  int baud;
  int databit;
  const char* stop;
  char parity;
  speed_t speed;
  tcflag_t size;
  bool cstopb;
  bool parenb;
  bool parodd;
};

const ComCase kComCases[] = {
    {"38400 8N1", 38400, 8, "1", 'N', B38400, CS8, false, false, false},
    {"4800 is not a rate of the list: 9600", 4800, 8, "1", 'N', B9600, CS8, false, false, false},
    {"19200 7E1", 19200, 7, "1", 'E', B19200, CS7, false, true, false},
    {"odd parity, two stop bits", 115200, 8, "2", 'O', B115200, CS8, true, true, true},
    {"1.5 stop bits means one", 2400, 6, "1.5", 'X', B2400, CS6, false, false, false},
    {"nine data bits mean eight", 57600, 9, "1", 'n', B57600, CS8, false, false, false},
};

// The setting as built, every field of the table.
void ExpectBuilt(const struct termios& tio, const ComCase& c) {
  EXPECT_EQ(cfgetospeed(&tio), c.speed);
  EXPECT_EQ(cfgetispeed(&tio), c.speed);
  EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.cstopb);
  EXPECT_EQ((tio.c_cflag & PARENB) != 0, c.parenb);
  if (c.parenb) {
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parodd);
  }
  EXPECT_EQ(tio.c_cc[VMIN], 255);
  EXPECT_EQ(tio.c_cc[VTIME], 1);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
  EXPECT_NE(tio.c_cflag & CREAD, 0u);
}

// The setting a pseudo-terminal took: it keeps speed, stop bits and the read limits (a pty
// always reports eight data bits without parity, so those are checked on the built setting).
void ExpectSetting(int fd, const ComCase& c) {
  struct termios tio {};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), c.speed);
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.cstopb);
  EXPECT_EQ(tio.c_cc[VMIN], 255);
  EXPECT_EQ(tio.c_cc[VTIME], 1);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST(PellmarSerial, SetComAppliesTheTable) {
  for (const ComCase& c : kComCases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    const int fd = serial_open(pty.name.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(serial_set_com(fd, c.baud, c.databit, c.stop, c.parity), 0);
    ExpectSetting(fd, c);
    EXPECT_EQ(serial_close(fd), 0);
    struct termios built {};
    SerialBuildRawSetting(&built, c.baud, c.databit, c.stop, c.parity);
    ExpectBuilt(built, c);
  }
  EXPECT_EQ(serial_close(2), -1);  // standard streams are never closed
}

// Reads everything the peer side receives until `want` bytes came (or the deadline passed).
std::vector<uint8_t> ReadPeer(int master, size_t want) {
  std::vector<uint8_t> got;
  zq_test::WaitFor([&] {
    uint8_t buf[4096];
    const ssize_t n = read(master, buf, sizeof(buf));
    if (n > 0) got.insert(got.end(), buf, buf + n);
    return got.size() >= want;
  });
  return got;
}

TEST(PellmarSerial, SendLetsTheLastFrameFinishAndRecvTimesOut) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  const int fd = serial_open(pty.name.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(serial_set_com(fd, 38400, 8, "1", 'N'), 0);
  std::vector<uint8_t> first(1500), second(700);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(0xA5 ^ i);
  std::vector<uint8_t> got;
  std::thread peer([&] { got = ReadPeer(pty.master, first.size() + second.size()); });
  EXPECT_EQ(serial_send(fd, first.data(), static_cast<int>(first.size())), static_cast<int>(first.size()));
  // The first frame is still (partly) queued: the second must not cut it.
  EXPECT_EQ(serial_send(fd, second.data(), static_cast<int>(second.size())), static_cast<int>(second.size()));
  peer.join();
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(got, both);

  uint8_t buf[16];
  EXPECT_EQ(serial_recv(fd, buf, sizeof(buf)), 0);  // nothing within 80 ms
  ASSERT_EQ(write(pty.master, "abc", 3), 3);
  int n = 0;
  ASSERT_TRUE(zq_test::WaitFor([&] { return (n = serial_recv(fd, buf, sizeof(buf))) > 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)), "abc");
  serial_close(fd);
}

// A line the peer holds (XOFF) never drains: a send gives up with what it could write instead of
// holding its caller, and the line works again once the peer lets it go (XON).
TEST(PellmarSerial, SendToAHeldLineReturnsAndTheLineRecovers) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  const int fd = serial_open(pty.name.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(serial_set_com(fd, 38400, 8, "1", 'N'), 0);
  struct termios tio {};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  tio.c_iflag |= IXON;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  const char xoff = 0x13, xon = 0x11;
  ASSERT_EQ(write(pty.master, &xoff, 1), 1);
  std::vector<uint8_t> frame(600, 0x5A);
  // The XOFF is taken by the line discipline once the slave side looks at its input.
  ASSERT_TRUE(zq_test::WaitFor([&] { return serial_send(fd, frame.data(), static_cast<int>(frame.size())) == 0; }));
  EXPECT_EQ(serial_send(fd, frame.data(), static_cast<int>(frame.size())), 0);
  ASSERT_EQ(write(pty.master, &xon, 1), 1);
  // What went out before the XOFF took hold may still come first: the new frame ends the stream.
  const std::vector<uint8_t> next(600, 0xC3);
  size_t seen = 0;
  std::thread peer([&] {
    zq_test::WaitFor([&] {
      uint8_t buf[4096];
      const ssize_t n = read(pty.master, buf, sizeof(buf));
      for (ssize_t i = 0; i < n; ++i) seen = buf[i] == 0xC3 ? seen + 1 : 0;
      return seen >= next.size();
    });
  });
  EXPECT_EQ(serial_send(fd, next.data(), static_cast<int>(next.size())), static_cast<int>(next.size()));
  peer.join();
  EXPECT_EQ(seen, next.size());
  serial_close(fd);
}

TEST(PellmarSerial, ComPortApiOpensNumberedPortsBelowTheRoot) {
  common_test::TempDir root;
  ASSERT_EQ(mkdir((root.Path() + "/dev").c_str(), 0755), 0);
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  ASSERT_EQ(symlink(pty.name.c_str(), (root.Path() + "/dev/ttymxc0").c_str()), 0);
  // Runs in a child: the station root is read once per process.
  const common_test::ChildResult r = common_test::RunInChild([&] {
    setenv("STATION_ROOT", root.Path().c_str(), 1);
    EXPECT_STREQ(ComPortDevice(9), "/dev/ttymxc0");
    EXPECT_STREQ(ComPortDevice(4), "/dev/ttymxc4");
    const int fd = OpenComPort(9, 19200, 8, "2", 'O');  // no port 9: /dev/ttymxc0
    if (fd < 0) return 1;
    ExpectSetting(fd, {"", 19200, 8, "2", 'O', B19200, CS8, true, true, true});
    if (WriteComPort(fd, "ping", 4) != 4) return 2;
    if (OpenComPort(3, 9600, 8, "1", 'N') != -1) return 3;  // /dev/ttymxc3 does not exist
    CloseComPort(fd);
    return ::testing::Test::HasFailure() ? 4 : 0;
  }, true);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("cannot open port /dev/ttymxc3"), std::string::npos) << r.out;
  EXPECT_EQ(ReadPeer(pty.master, 4), (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
}

TEST(PellmarSerial, SmallHelpers) {
  const uint8_t bytes[] = {0x1A, 0xF0, 0x00, 0xFF};
  char text[9];
  EXPECT_EQ(hex2string(bytes, 4, text), 8);
  EXPECT_STREQ(text, "1AF000FF");
  uint8_t back[4] = {};
  EXPECT_EQ(hex2ascii("1af000FFzz", 10, back, 4), 4);
  EXPECT_EQ(0, memcmp(back, bytes, 4));
  EXPECT_EQ(hex2ascii("12G4", 4, back, 4), 1);
  EXPECT_EQ(add_check(bytes, 4), static_cast<uint8_t>(0x1A + 0xF0 + 0xFF));
}

}  // namespace

// The threaded reader hands every block that arrives to its callback, in order and whole, and
// its close joins the thread (a callback after close would write into a dead test).
namespace {
std::mutex g_readMutex;
std::string g_read;
void OnBlock(const uint8_t* data, int len) {
  std::lock_guard<std::mutex> lock(g_readMutex);
  g_read.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}
std::string ReadSoFar() {
  std::lock_guard<std::mutex> lock(g_readMutex);
  return g_read;
}
}  // namespace

TEST(PellmarSerial, ThreadedReaderHandsEveryBlockToItsCallback) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  EXPECT_EQ(serial_pthread_open("/nonexistent/tty", 9600, OnBlock), nullptr);
  EXPECT_EQ(serial_pthread_open(pty.name.c_str(), 9600, nullptr), nullptr);
  SERIAL_PTHREAD* reader = serial_pthread_open(pty.name.c_str(), 9600, OnBlock);
  ASSERT_NE(reader, nullptr);
  std::string sent;
  for (int i = 0; i < 20; ++i) {
    const std::string block = "block " + std::to_string(i) + ";";
    ASSERT_EQ(write(pty.master, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    sent += block;
  }
  EXPECT_TRUE(zq_test::WaitFor([&] { return ReadSoFar().size() >= sent.size(); }));
  serial_pthread_close(reader);
  EXPECT_EQ(ReadSoFar(), sent);
  serial_pthread_close(nullptr);
}
