/*
 * Runs the real program as a child process inside a throw-away station root and talks to it over a
 * pseudo-terminal. The constructor builds the root and links its dev/ttymxc7 to the slave side;
 * Start then forks the child and sends its output to a file in that root. Answers are read from
 * the master only inside Next, where the decoder calls OnFrame to fill the queue that Next and
 * NextReply take from. The destructor ends the child before it removes the root.
 */
#include "pty_peer.h"
#include "../common/emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "mono_clock.h"

namespace {

// mkdtemp replaces the X's in place, so it needs a writable, terminated copy. On failure the
// result is empty, which makes Start return false.
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelmby-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

}  // namespace

KelmbyUnderTest::KelmbyUnderTest(bool withPort) {
  m_root = MakeTempDir();
  m_console = m_root + "/console.txt";
  mkdir((m_root + "/dev").c_str(), 0755);
  if (!withPort) return;
  m_master = posix_openpt(O_RDWR | O_NOCTTY);
  if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
  char name[128];
  if (ptsname_r(m_master, name, sizeof name) != 0) return;
  // The test keeps the slave open too, so the line never hangs up between Kelmby's opens, and
  // puts it into raw mode so that nothing is echoed before Kelmby's own set-up.
  m_slave = open(name, O_RDWR | O_NOCTTY);
  termios tio{};
  if (m_slave >= 0 && tcgetattr(m_slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
  }
  symlink(name, (m_root + "/dev/ttymxc7").c_str());
}

KelmbyUnderTest::~KelmbyUnderTest() {
  // WaitExit sets m_pid to -1 once it has reaped the child, so a process number that may be in use
  // again is not signalled here.
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_slave >= 0) close(m_slave);
  if (m_master >= 0) close(m_master);
  unlink((m_root + "/dev/ttymxc7").c_str());
  unlink(m_console.c_str());
  // rmdir removes only empty directories, so the files go first and dev goes before the root.
  rmdir((m_root + "/dev").c_str());
  rmdir(m_root.c_str());
}

bool KelmbyUnderTest::Start(const std::vector<std::string>& args) {
  if (m_root.empty()) return false;
  const char* bin = std::getenv("STATION_BIN_DIR");
  const std::string program = bin && *bin ? std::string(bin) + "/Kelmby" : KELMBY_PROGRAM;
  m_pid = fork();
  if (m_pid == 0) {
    setenv("STATION_ROOT", m_root.c_str(), 1);
    const int out = open(m_console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    words = station_test::Emulated(words);
    std::vector<char*> argv;
    // argv points into the strings held by words, so words must not change from here to execv.
    for (std::string& a : words) argv.push_back(&a[0]);
    // Natively the program sees itself as "Kelmby", as on the board.
    if (words.front() == program) argv[0] = const_cast<char*>("Kelmby");
    argv.push_back(nullptr);
    execv(words.front().c_str(), argv.data());
    // _exit skips the exit handlers and buffered output inherited from the test program. Start has
    // still returned true in the parent; WaitExit then yields 127.
    _exit(127);
  }
  return m_pid > 0;
}

int KelmbyUnderTest::WaitExit(int timeoutMs) {
  station::MonoDeadline deadline;
  deadline.Start(timeoutMs);
  while (!deadline.Expired()) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      // Death by a signal gives a negative number, such as -15 for SIGTERM, distinct from exit
      // codes 0 to 255 and from the timeout's -1000.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1000;
}

void KelmbyUnderTest::Send(uint8_t cmd, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> frame(data.size() + MSG_CONTAINER_SIZE);
  const int n = EvseFrameEncode(kEvseLinkTagNolt, cmd, m_counter.Next(), data.data(),
                                static_cast<int>(data.size()), frame.data(),
                                static_cast<int>(frame.size()));
  if (n > 0) SendRaw(frame);
}

void KelmbyUnderTest::SendRaw(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void KelmbyUnderTest::OnFrame(EVSE_MSG_T* msg) {
  m_frames.push_back({msg->msg_type, std::vector<uint8_t>(msg->body, msg->body + msg->length)});
}

bool KelmbyUnderTest::Next(PeerFrame* frame, int timeoutMs) {
  station::MonoDeadline deadline;
  deadline.Start(timeoutMs);
  while (m_frames.empty() && !deadline.Expired()) {
    pollfd p{m_master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.RemainingMs()) + 1) <= 0) continue;
    uint8_t buf[512];
    const ssize_t n = read(m_master, buf, sizeof buf);
    // One read may hold part of a frame or several frames. The decoder is a member so that a
    // partial frame carries over to the next read, even in a later call.
    if (n > 0) m_decoder.Decode(buf, static_cast<int>(n), &m_msg, *this);
  }
  if (m_frames.empty()) return false;
  *frame = m_frames.front();
  m_frames.pop_front();
  return true;
}

bool KelmbyUnderTest::NextReply(PeerFrame* frame, int timeoutMs) {
  station::MonoDeadline deadline;
  deadline.Start(timeoutMs);
  // Each pass gets only the time left, so repeated Init requests cannot stretch the wait; they are
  // taken off the queue and dropped.
  while (Next(frame, static_cast<int>(deadline.RemainingMs()))) {
    if (frame->cmd != 0x00) return true;
  }
  return false;
}

std::string KelmbyUnderTest::Console() const {
  std::ifstream in(m_console, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool KelmbyUnderTest::WaitConsole(const std::string& text, size_t from, int timeoutMs) const {
  station::MonoDeadline deadline;
  deadline.Start(timeoutMs);
  for (;;) {
    const std::string c = Console();
    // The text is looked for before the deadline is tested, so output already there is found even
    // with a timeout of 0.
    if (c.size() > from && c.find(text, from) != std::string::npos) return true;
    if (deadline.Expired()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
