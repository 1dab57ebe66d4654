// The board side of the CAN tests: one end of a socketpair (or a raw CAN socket) carrying
// struct can_frame, with the charger-board protocol under test on the other end through its
// receive thread. The test plays the charger boards on it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/can.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "CCP.h"
#include "can_api.h"
#include "zq_test_util.h"

namespace can_test {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint32_t id;  // with the flags as they came
  Bytes data;
  uint32_t Cmd() const { return id & kCcpCmdMask; }
  uint8_t Dst() const { return static_cast<uint8_t>(id >> 8); }
  uint8_t Src() const { return static_cast<uint8_t>(id); }
};

class Board {
 public:
  explicit Board(int fd = -1) : m_fd(fd) {}
  ~Board() {
    if (m_fd >= 0) close(m_fd);
  }
  void SetFd(int fd) { m_fd = fd; }
  int Fd() const { return m_fd; }

  // A frame from board `src` to the communication board.
  void Send(uint32_t cmd, uint8_t src, const Bytes& data, uint8_t dst = COMM_BOARD_ADDR) {
    struct can_frame f;
    memset(&f, 0, sizeof(f));
    f.can_id = (cmd | static_cast<uint32_t>(dst) << 8 | src) | CAN_EFF_FLAG;
    f.can_dlc = static_cast<uint8_t>(data.size());
    memcpy(f.data, data.data(), data.size());
    ASSERT_EQ(write(m_fd, &f, sizeof(f)), static_cast<ssize_t>(sizeof(f)));
  }
  // The next frame from the controller, waiting up to timeoutMs; false when none came.
  bool Read(Frame* out, int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    struct can_frame f;
    if (read(m_fd, &f, sizeof(f)) != static_cast<ssize_t>(sizeof(f))) return false;
    out->id = f.can_id;
    out->data.assign(f.data, f.data + f.can_dlc);
    return true;
  }
  // The next frame with this command, dropping others (heartbeats, time frames).
  bool Wait(uint32_t cmd, Frame* out, int timeoutMs = zq_test::kWaitMs) {
    const auto end = zq_test::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (zq_test::Clock::now() < end) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - zq_test::Clock::now()).count());
      if (Read(out, left > 0 ? left : 0) && out->Cmd() == cmd) return true;
    }
    return false;
  }
  // Every frame already waiting.
  std::vector<Frame> Drain() {
    std::vector<Frame> all;
    Frame f;
    while (Read(&f, 0)) all.push_back(f);
    return all;
  }

 private:
  int m_fd;
};

// Events raised by the protocol, and the frames its receive thread handed on.
struct Recorder {
  std::mutex mutex;
  std::vector<CAN_EVT_STRUCT> events;
  std::atomic<int> frames{0};

  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  static void OnEvent(const CAN_EVT_STRUCT* e) {
    std::lock_guard<std::mutex> lock(Get().mutex);
    Get().events.push_back(*e);
  }
  static void OnFrame(void* data, int len) {
    if (len == static_cast<int>(sizeof(struct can_frame))) CCP_OS_Recv(static_cast<const struct can_frame*>(data));
    Get().frames.fetch_add(1);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }
  // The first event of this type (and gun index, 0 any) recorded; false after the deadline.
  bool WaitEvent(CAN_EVT_TYPE_ENUM type, int index, CAN_EVT_STRUCT* out, int timeoutMs = zq_test::kWaitMs) {
    return zq_test::WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (const CAN_EVT_STRUCT& e : events) {
        if (e.type == type && (index == 0 || e.index == index)) {
          *out = e;
          return true;
        }
      }
      return false;
    }, timeoutMs);
  }
  int Count(CAN_EVT_TYPE_ENUM type) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const CAN_EVT_STRUCT& e : events) n += e.type == type ? 1 : 0;
    return n;
  }
  // Waits until the receive thread has handed on `count` frames in all.
  bool WaitFrames(int count) {
    return zq_test::WaitFor([&] { return frames.load() >= count; });
  }
};

}  // namespace can_test
