// The platform logging service as the tests see it: a datagram socket bound at dev/log below the
// station root, where log_send delivers its lines; a thread keeps the text of every line.
//
//   LogSink sink;
//   ASSERT_TRUE(sink.Start(root));
//   EXPECT_TRUE(sink.WaitLine("meter ModBus-CRC ERROR"));
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zq_test_util.h"

namespace pellmar_test {

class LogSink {
 public:
  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink() { Stop(); }

  bool Start(const std::string& root) {
    m_path = root + "/dev/log";
    unlink(m_path.c_str());
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    if (!m_path.empty()) unlink(m_path.c_str());
  }

  // The message texts (after the syslog head) received so far.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& l : Lines()) n += l == text ? 1 : 0;
    return n;
  }
  // Waits until at least `times` lines equal text.
  bool WaitLine(const std::string& text, int times = 1, int timeoutMs = zq_test::kWaitMs) {
    return zq_test::WaitFor([&] { return Count(text) >= times; }, timeoutMs);
  }

 private:
  void Run() {
    char buf[4096];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
      if (n <= 0) continue;
      std::string line(buf, static_cast<size_t>(n));
      const size_t at = line.find("]: ");
      if (at != std::string::npos) line = line.substr(at + 3);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(line);
    }
  }

  std::string m_path;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

}  // namespace pellmar_test
