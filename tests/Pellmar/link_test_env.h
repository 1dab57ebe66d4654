// The world of the link tests, one per test program (the station root is read once per process):
// a station root with the sample configuration loaded, socat joining the controller's
// dev/ttymxc4 to a pseudo-terminal the test plays the power board on, and a private dbus-daemon
// on which the test program itself plays the OCPP service "OCPP" (every call recorded, answered
// with the frames the test queues) while the modules under test send through the same layer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crc.h"
#include "evse_frame.h"
#include "libzq.h"
#include "ocpp_link.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "pellmar_test_util.h"
#include "serial.h"
#include "userCnf.h"
#include "zq_test_util.h"

// The service the test program plays: "OCPP" unless the test program says otherwise.
#ifndef LINK_TEST_SERVICE
#define LINK_TEST_SERVICE "OCPP"
#endif

namespace link_test {

using pellmar_test::Bytes;

// One call the fake services received.
struct Call {
  std::string target;  // "OCPP" or "BLUETOOTH"
  uint16_t code;
  uint16_t msgId;
  Bytes data;
};

// One frame the board side read.
struct BoardFrame {
  bool firmware;
  uint8_t cmd;
  uint16_t msgId;
  Bytes data;
};

class Env {
 public:
  // One per test program, made at its first use and ended at the program's exit (the link's
  // threads first, then the socat, the dbus-daemon and the station root).
  static Env& Get() {
    static Env* env = [] {
      Env* made = new Env();
      std::atexit([] { delete &Get(); });
      return made;
    }();
    return *env;
  }
  ~Env() {
    Com_Uninit();
    if (m_connected) dbs_connect_uninit();
    if (m_board >= 0) close(m_board);
  }

  bool Ready() const { return m_ready; }
  const std::string& Error() const { return m_error; }
  std::string Root() const { return m_tree.Root(); }

  // ---- the fake services ----
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }
  // Waits for the first recorded call with this code (after `from` calls); true with *out.
  bool WaitCall(uint16_t code, Call* out, const std::string& target = LINK_TEST_SERVICE,
                int timeoutMs = zq_test::kWaitMs) {
    return zq_test::WaitFor([&] {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const Call& c : m_calls) {
        if (c.code == code && c.target == target) {
          *out = c;
          return true;
        }
      }
      return false;
    }, timeoutMs);
  }
  // The answer data the fake OCPP service gives to the next call with this code (a full frame
  // is built with the call's msg_id); raw frames are answered as given.
  void QueueAnswer(uint16_t code, const Bytes& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back({code, data, false});
  }
  void QueueRawAnswer(uint16_t code, const Bytes& frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back({code, frame, true});
  }

  // ---- the board side ----
  int BoardFd() const { return m_board; }
  void BoardWrite(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = write(m_board, b.data() + done, b.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{m_board, POLLOUT, 0};
        poll(&p, 1, 50);
      }
    }
  }
  // Drops what the controller sent so far.
  void BoardDrain() {
    uint8_t buf[4096];
    while (read(m_board, buf, sizeof(buf)) > 0) {
    }
    m_rx.clear();
  }
  // Waits for the next frame from the controller with this code (frames of other codes are
  // dropped); true with *out.
  bool BoardWaitFrame(uint8_t cmd, BoardFrame* out, int timeoutMs = zq_test::kWaitMs) {
    return zq_test::WaitFor([&] {
      uint8_t buf[4096];
      ssize_t n;
      while ((n = read(m_board, buf, sizeof(buf))) > 0) m_rx.insert(m_rx.end(), buf, buf + n);
      BoardFrame f;
      while (TakeFrame(&f)) {
        if (f.cmd == cmd) {
          *out = f;
          return true;
        }
      }
      return false;
    }, timeoutMs);
  }

  // Waits for the next frame from the controller, whatever its code; true with *out.
  bool BoardNextFrame(BoardFrame* out, int timeoutMs = zq_test::kWaitMs) {
    return zq_test::WaitFor([&] {
      uint8_t buf[4096];
      ssize_t n;
      while ((n = read(m_board, buf, sizeof(buf))) > 0) m_rx.insert(m_rx.end(), buf, buf + n);
      return TakeFrame(out);
    }, timeoutMs);
  }

  // A board frame (0xBB head, CRC high byte first).
  static Bytes BoardMsg(uint8_t cmd, uint16_t msgId, const Bytes& data) {
    Bytes f;
    f.reserve(data.size() + 7);
    for (uint8_t b : {uint8_t{0xBB}, static_cast<uint8_t>(msgId >> 8), static_cast<uint8_t>(msgId), cmd,
                      static_cast<uint8_t>(data.size())})
      f.push_back(b);
    f.insert(f.end(), data.begin(), data.end());
    const uint16_t crc = ModBusCRC(f.data(), static_cast<unsigned>(f.size()));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
  }
  // A board firmware frame (0x68 head, CRC low byte first unless swapped).
  static Bytes BoardFirmwareMsg(uint8_t cmd, uint16_t msgId, const Bytes& data, bool swapCrc = false) {
    Bytes f = {0x68, cmd, static_cast<uint8_t>(msgId >> 8), static_cast<uint8_t>(msgId), 0, 0, 0,
               static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    const uint16_t crc = ModBusCRC(f.data(), static_cast<unsigned>(f.size()));
    f.push_back(static_cast<uint8_t>(swapCrc ? crc >> 8 : crc));
    f.push_back(static_cast<uint8_t>(swapCrc ? crc : crc >> 8));
    return f;
  }

  // Writes the sample configuration again and loads it.
  bool ResetConfig() {
    common_test::WriteFile(m_tree.UserFile(), pellmar_test::StationTree::SampleText());
    return CNF_Init() == 0;
  }

 private:
  Env() { m_ready = Start(); }

  bool Fail(const std::string& why) {
    m_error = why;
    return false;
  }

  bool Start() {
    m_tree.Prepare();
    setenv("STATION_ROOT", m_tree.Root().c_str(), 1);
    if (!m_bus.Start()) return Fail("bus: " + m_bus.Error());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
    const std::string dev = m_tree.Root() + "/dev/ttymxc4";
    const std::string board = m_tree.Root() + "/board";
    if (!m_socat.Start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + dev, "pty,raw,echo=0,link=" + board}))
      return Fail("socat did not start");
    if (!zq_test::WaitFor([&] { return access(dev.c_str(), F_OK) == 0 && access(board.c_str(), F_OK) == 0; }))
      return Fail("socat links missing: " + m_socat.Output());
    m_board = serial_open(board.c_str());
    if (m_board < 0) return Fail("cannot open " + board);
    serial_set_com(m_board, 38400, 8, "1", 'N');
    fcntl(m_board, F_SETFL, fcntl(m_board, F_GETFL) | O_NONBLOCK);
    if (CNF_Init() != 0) return Fail("CNF_Init failed");
    PwrCom_SetOcppSink(OcppPwrComSink());
    static METHOD_FUN methods[] = {{LINK_TEST_SERVICE ".Message", &Env::OnOcpp}, {nullptr, nullptr}};
    static MSG_MONITOR monitor = {nullptr, methods};
    const int rc = dbs_connect_init(LINK_TEST_SERVICE, &monitor);
    if (rc < 0) return Fail("dbs_connect_init " + std::to_string(rc));
    m_connected = true;
    return true;
  }

  static int OnOcpp(int len, void* buf, void* priv, ZQ_REPLY_FN reply) {
    return Get().OnCall(LINK_TEST_SERVICE, len, buf, priv, reply);
  }

  int OnCall(const char* target, int len, void* buf, void* priv, ZQ_REPLY_FN reply) {
    EvseFrameView view{};
    if (EvseFrameParse(static_cast<const uint8_t*>(buf), len, &view) != kEvseFrameOk) {
      reply(0, nullptr, priv);
      return 0;
    }
    Answer answer{};
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back({target, view.funcCode, view.msgId, Bytes(view.data, view.data + view.dataLen)});
      for (auto it = m_answers.begin(); it != m_answers.end(); ++it) {
        if (it->code == view.funcCode) {
          answer = *it;
          have = true;
          m_answers.erase(it);
          break;
        }
      }
    }
    if (!have) {
      reply(0, nullptr, priv);
      return 0;
    }
    Bytes frame = answer.raw ? answer.data : pellmar_test::Frame(view.funcCode, view.msgId, answer.data);
    reply(static_cast<int>(frame.size()), frame.data(), priv);
    return 0;
  }

  bool TakeFrame(BoardFrame* f) {
    while (!m_rx.empty() && m_rx[0] != 0xAA && m_rx[0] != 0x68) m_rx.erase(m_rx.begin());
    if (m_rx.empty()) return false;
    if (m_rx[0] == 0xAA) {
      if (m_rx.size() < 5 || m_rx.size() < 7u + m_rx[4]) return false;
      const size_t n = m_rx[4];
      f->firmware = false;
      f->msgId = static_cast<uint16_t>(m_rx[1] << 8 | m_rx[2]);
      f->cmd = m_rx[3];
      f->data.assign(m_rx.begin() + 5, m_rx.begin() + 5 + static_cast<long>(n));
      const uint16_t crc = ModBusCRC(m_rx.data(), static_cast<unsigned>(5 + n));
      const bool ok = m_rx[5 + n] == (crc >> 8) && m_rx[6 + n] == (crc & 0xFF);
      m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<long>(ok ? 7 + n : 1));
      return ok || TakeFrame(f);
    }
    if (m_rx.size() < 9) return false;
    const size_t n = static_cast<size_t>(m_rx[7] << 8 | m_rx[8]);
    if (m_rx.size() < 11 + n) return false;
    f->firmware = true;
    f->cmd = m_rx[1];
    f->msgId = static_cast<uint16_t>(m_rx[4] << 8 | m_rx[5]);
    f->data.assign(m_rx.begin() + 9, m_rx.begin() + 9 + static_cast<long>(n));
    const uint16_t crc = ModBusCRC(m_rx.data(), static_cast<unsigned>(9 + n));
    const bool ok = m_rx[9 + n] == (crc & 0xFF) && m_rx[10 + n] == (crc >> 8);
    m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<long>(ok ? 11 + n : 1));
    return ok || TakeFrame(f);
  }

  struct Answer {
    uint16_t code;
    Bytes data;
    bool raw;
  };

  bool m_ready = false;
  std::string m_error;
  pellmar_test::StationTree m_tree;
  zq_test::PrivateBus m_bus;
  zq_test::Process m_socat;
  int m_board = -1;
  bool m_connected = false;
  std::mutex m_mutex;
  std::vector<Call> m_calls;
  std::deque<Answer> m_answers;
  Bytes m_rx;
};

}  // namespace link_test
