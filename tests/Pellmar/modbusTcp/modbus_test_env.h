// The world of the Modbus TCP tests: the link world of link_test_env.h (station root, socat
// pseudo-terminal playing the power board, private dbus-daemon), a system-log socket at
// dev/log collecting the log_send lines, modbus.json on a free loopback port, the service
// running in the test program, and libmodbus or a raw socket as the client.
#pragma once

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link_test_env.h"
#include "mbinterface.h"
#include "mbtcp.h"
#include "modbus.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"

namespace modbus_test {

using link_test::BoardFrame;
using link_test::Env;
using pellmar_test::Bytes;
using Clock = std::chrono::steady_clock;

inline unsigned FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Stands in for the system log: every log_send line of the program.
class LogSink {
 public:
  static LogSink& Get() {
    static LogSink* sink = new LogSink();
    return *sink;
  }
  bool WaitLine(const std::string& text, int timeoutMs = zq_test::kWaitMs) {
    return zq_test::WaitFor([&] { return Count(text) > 0; }, timeoutMs);
  }
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const std::string& l : m_lines) n += l.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  LogSink() {
    const std::string path = Env::Get().Root() + "/dev/log";
    unlink(path.c_str());
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    std::thread([this] {
      char buf[2048];
      for (;;) {
        const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(buf, static_cast<size_t>(n));
      }
    }).detach();
  }
  int m_fd = -1;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

inline std::string ModbusFile() { return Env::Get().Root() + "/ubi/conf/modbus/modbus.json"; }

inline void WriteModbusFile(unsigned port, int enable, unsigned yldSafe, unsigned hwbSafe,
                            const std::string& extra = "") {
  pellmar_test::MakeDirs(Env::Get().Root() + "/ubi/conf/modbus");
  common_test::WriteFile(ModbusFile(), "{\"port\": " + std::to_string(port) + ", \"enable\": " +
                                           std::to_string(enable) + ", \"yld_safeCurrent\": " +
                                           std::to_string(yldSafe) + ", \"hwb_safeCurrent\": " +
                                           std::to_string(hwbSafe) + extra + "}");
}

// A raw client socket on loopback.
class Raw {
 public:
  explicit Raw(unsigned port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_ok = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Raw() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_ok; }
  int Fd() const { return m_fd; }
  bool Send(const Bytes& b) { return send(m_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  // Reads one whole MBAP answer; empty when none came (or the peer closed: *closed).
  Bytes Answer(int timeoutMs = zq_test::kWaitMs, bool* closed = nullptr) {
    Bytes got;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      if (got.size() >= 6 && got.size() >= 6u + (got[4] << 8 | got[5])) return got;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        return {};
      }
      got.insert(got.end(), buf, buf + n);
    }
    return {};
  }
  // Waits until the server closes the connection; false when it stays open that long.
  bool WaitClosed(int timeoutMs) {
    bool closed = false;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed && Clock::now() < end) {
      Answer(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()), &closed);
    }
    return closed;
  }

 private:
  int m_fd = -1;
  bool m_ok = false;
};

// An MBAP request: transaction id, protocol 0, length (given, or what the PDU needs), unit.
inline Bytes Mbap(const Bytes& pdu, uint8_t unit = 1, int length = -1, uint16_t tid = 0x1234) {
  const unsigned len = length >= 0 ? static_cast<unsigned>(length) : static_cast<unsigned>(pdu.size() + 1);
  Bytes b(7 + pdu.size());
  b[0] = static_cast<uint8_t>(tid >> 8);
  b[1] = static_cast<uint8_t>(tid);
  b[4] = static_cast<uint8_t>(len >> 8);
  b[5] = static_cast<uint8_t>(len);
  b[6] = unit;
  std::copy(pdu.begin(), pdu.end(), b.begin() + 7);
  return b;
}
inline Bytes ReadPdu(unsigned addr, unsigned n, uint8_t fn = 3) {
  return {fn, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

// libmodbus on loopback, generous time-outs.
class Client {
 public:
  explicit Client(unsigned port) {
    m_ctx = modbus_new_tcp("127.0.0.1", static_cast<int>(port));
    modbus_set_response_timeout(m_ctx, 10, 0);
    modbus_set_slave(m_ctx, 1);
  }
  ~Client() {
    modbus_close(m_ctx);
    modbus_free(m_ctx);
  }
  // Retries while the service is not listening yet.
  bool Connect() {
    return zq_test::WaitFor([&] {
      if (modbus_connect(m_ctx) == 0) return true;
      modbus_close(m_ctx);
      return false;
    });
  }
  void Close() { modbus_close(m_ctx); }
  modbus_t* Ctx() { return m_ctx; }
  // The registers, or an empty vector with *error the Modbus exception (or errno).
  std::vector<uint16_t> Read(int addr, int n, int* error = nullptr) {
    std::vector<uint16_t> v(static_cast<size_t>(n));
    if (modbus_read_registers(m_ctx, addr, n, v.data()) != n) {
      if (error != nullptr) *error = errno > MODBUS_ENOBASE ? errno - MODBUS_ENOBASE : -errno;
      return {};
    }
    return v;
  }
  uint32_t Read32(int addr) {
    const std::vector<uint16_t> v = Read(addr, 2);
    return v.size() == 2 ? static_cast<uint32_t>(v[0]) << 16 | v[1] : 0xDEADBEEF;
  }
  // 0, or the Modbus exception (or -errno).
  int Write(int addr, const std::vector<uint16_t>& values) {
    if (modbus_write_registers(m_ctx, addr, static_cast<int>(values.size()), values.data()) == static_cast<int>(values.size())) return 0;
    return errno > MODBUS_ENOBASE ? errno - MODBUS_ENOBASE : -errno;
  }
  int Write1(int addr, uint16_t value) {
    if (modbus_write_register(m_ctx, addr, value) == 1) return 0;
    return errno > MODBUS_ENOBASE ? errno - MODBUS_ENOBASE : -errno;
  }

 private:
  modbus_t* m_ctx = nullptr;
};

// Waits for a board frame of this code that matches; frames of the code that do not match are
// dropped.
inline bool WaitBoard(uint8_t cmd, const std::function<bool(const BoardFrame&)>& match, BoardFrame* out = nullptr,
                      int timeoutMs = zq_test::kWaitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return false;
    BoardFrame f;
    if (!Env::Get().BoardWaitFrame(cmd, &f, left)) return false;
    if (match(f)) {
      if (out != nullptr) *out = f;
      return true;
    }
  }
}

// Every frame the board received up to a marker queued now (what the client's last acknowledged
// write sent, since its actions run before the answer goes out); the service's own data reads
// are left out.
inline std::vector<BoardFrame> FramesUntilMarker() {
  const uint8_t marker[3] = {0xEE, 0xEE, 0xEE};
  std::vector<BoardFrame> frames;
  if (ComTxCtrlCmd(0, 3, marker) != 1) return frames;
  BoardFrame f;
  while (Env::Get().BoardNextFrame(&f)) {
    if (f.cmd == COM_CHARGER_CTRL && f.data == Bytes(marker, marker + 3)) return frames;
    if (f.cmd != COM_CHARGER_READ) frames.push_back(f);
  }
  frames.push_back({false, 0xFF, 0, {}});  // the marker never came
  return frames;
}

// The limit frame's amount.
inline Bytes LimitFrame(char style, uint32_t amount, uint8_t phases = 3) {
  return {1, static_cast<uint8_t>(style), phases, static_cast<uint8_t>(amount), static_cast<uint8_t>(amount >> 8),
          static_cast<uint8_t>(amount >> 16), 0};
}

// The device record the tests start from: 16 A rated, 7 kW, three phases, connector 1.
inline void DefaultRecords() {
  PwrCom_ResetRecords();
  PwrCom_UpdateDevInfo([](PwrComDevData& d) {
    d.connId = 1;
    d.ratedCurrent = 1600;
    d.productType = 7;
    d.phaseNum = 3;
  });
  PwrCom_UpdateChgInfo([](PwrComChgData& c) { c.cpVoltage = 12; });
}

// The service on a free port in the given mode; one per test program, moved to a new port
// (through a file re-read) by each test that starts it again.
inline unsigned StartService(int enable, unsigned yldSafe = 10, unsigned hwbSafe = 6) {
  static bool started = false;
  static unsigned port = 0;
  Env& env = Env::Get();
  if (!env.Ready()) return 0;
  LogSink::Get();
  DefaultRecords();
  port = FreePort();
  WriteModbusFile(port, enable, yldSafe, hwbSafe);
  if (!started) {
    if (!Com_IsRunning()) Com_Init();
    if (ModbusTcpInit() != 0) return 0;
    started = true;
  } else if (ModbusParaFileRead() != 0) {
    return 0;
  }
  return port;
}

}  // namespace modbus_test
