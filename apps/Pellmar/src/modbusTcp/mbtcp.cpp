// The Modbus TCP port layer (see mbtcp.h).
#include "mbtcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "dlog.h"
#include "libzq.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInvalidSocket = -1;
constexpr int kSendTimeoutS = 5;

// The port layer's state, reached only through the functions of this file.
struct MbTcpPortPriv {
  MBTCP_BYTEARRAY_STRUCT rxBuff;     // the frame being received
  MBTCP_BYTEARRAY_STRUCT byteArray;  // the request being handled, then its answer
  int listenSocket = kInvalidSocket;
  std::atomic<int> clientSocket{kInvalidSocket};  // also looked at by MbTcpHasClient
  std::string clientText;
  bool (*abortCheck)() = nullptr;
  bool waitLogged = false;

  bool eventInQueue = false;
  eMBEventType queuedEvent = EV_READY;
};

MbTcpPortPriv g_port;

bool Aborted() { return g_port.abortCheck != nullptr && g_port.abortCheck(); }

// The wake-up of the waits below: MbTcpWakeWaits makes it readable.
int WakeFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Waits until fd is readable, or a wake-up asks to look at the stop flags; 1 readable, 0 time
// out (or aborted: *aborted set; with anyWake every wake-up counts as one), -1 wait error.
// timeoutMs < 0 waits without limit.
int WaitReadable(int fd, int timeoutMs, bool* aborted, bool anyWake = false) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (Aborted()) {
      *aborted = true;
      return 0;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return 0;
      wait = static_cast<int>(left);
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {WakeFd(), POLLIN, 0}};
    const int rc = poll(p, WakeFd() >= 0 ? 2 : 1, wait);
    if (rc < 0 && errno != EINTR) return -1;
    if (rc > 0 && (p[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      if (read(WakeFd(), &count, sizeof(count)) < 0) count = 0;
      if (anyWake) {
        *aborted = true;
        return 0;
      }
    }
    if (rc > 0 && p[0].revents != 0) return 1;
  }
}

// Reads and discards what the client has pending, without waiting.
void DiscardPending(int fd) {
  uint8_t scrap[512];
  while (recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT) > 0) {
  }
}

void ClearRx() {
  g_port.rxBuff.size = 0;
  memset(g_port.rxBuff.buf, 0, sizeof(g_port.rxBuff.buf));
}

void CloseClientSocket() {
  if (g_port.clientSocket != kInvalidSocket) close(g_port.clientSocket);
  g_port.clientSocket = kInvalidSocket;
  g_port.clientText.clear();
}

void AcceptClient() {
  // Once per wait for a client, not once per slice of it.
  if (!g_port.waitLogged) {
    log_send("ModbusTcp***********warning*********g_port.clientSocket == INVALID_SOCKET***************\n");
    g_port.waitLogged = true;
  }
  bool aborted = false;
  // No time limit: a wake-up (stop, a new port, a new mode) brings the caller back to its flags.
  if (WaitReadable(g_port.listenSocket, -1, &aborted, true) <= 0) return;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  const int fd = accept(g_port.listenSocket, reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd < 0) return;
  // An answer that cannot go out within a few seconds (a client that never reads) gives up
  // instead of holding the service.
  timeval tv{kSendTimeoutS, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  g_port.clientSocket = fd;
  g_port.waitLogged = false;
  g_port.clientText = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  log_send("ModbusTcp****************Discovery of connected devices****************\n");
}

// Reads exactly `want` bytes into dst within the frame's budget.
// 1 done; 0 the client was dropped or the wait aborted.
int ReadBytes(uint8_t* dst, int want, Clock::time_point deadline) {
  while (want > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    bool aborted = false;
    const int rc = left > 0 ? WaitReadable(g_port.clientSocket, static_cast<int>(left), &aborted) : 0;
    if (aborted) {
      ClearRx();
      return 0;
    }
    if (rc <= 0) {
      DLOG_DEBUG("ModbusTcp***********warning*********Pull the network cable%d****************\n", rc);
      log_send("ModbusTcp***********warning*********Pull the network cable****************\n");
      ClearRx();
      CloseClientSocket();
      return 0;
    }
    const ssize_t n = recv(g_port.clientSocket, dst, static_cast<size_t>(want), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      MbTcpReleaseClient();
      DLOG_DEBUG("ModbusTcp***********warning*********recv(g_port.clientSocket,**********11******\n");
      return 0;
    }
    want -= static_cast<int>(n);
    dst += n;
  }
  return 1;
}

}  // namespace

MBTCP_BYTEARRAY_STRUCT& MbTcpRxBuff() { return g_port.rxBuff; }
MBTCP_BYTEARRAY_STRUCT& MbTcpByteArray() { return g_port.byteArray; }

void* MbTcpInit(unsigned port, uint32_t address) {
  if (port == 0) port = MB_TCP_DEFAULT_PORT;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    DLOG_DEBUG("Create socket failed.\r\n");
    return nullptr;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    DLOG_DEBUG("Bind socket failed.\r\n");
    close(fd);
    return nullptr;
  }
  if (listen(fd, 5) != 0) {
    DLOG_DEBUG("Listen socket failed.\r\n");
    close(fd);
    return nullptr;
  }
  g_port.listenSocket = fd;
  return &g_port.listenSocket;
}

void MbTcpReceivePoll() {
  if (g_port.listenSocket == kInvalidSocket) return;
  if (g_port.clientSocket == kInvalidSocket) {
    AcceptClient();
    return;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kMbTcpFrameBudgetMs);
  ClearRx();
  if (ReadBytes(g_port.rxBuff.buf, 7, deadline) == 0) return;
  g_port.rxBuff.size = 7;
  const int length = g_port.rxBuff.buf[4] << 8 | g_port.rxBuff.buf[5];
  if (length > MB_TCP_MAX_LENGTH) {
    // Does not fit: what the client has sent so far is thrown away at once, without waiting
    // for a body that may never come, and the next header is read from what it sends next.
    // No answer; the client stays.
    DiscardPending(g_port.clientSocket);
    ClearRx();
    return;
  }
  if (length < 2) {
    // No function code: not a request this slave can answer.
    MbTcpReleaseClient();
    DLOG_DEBUG("ModbusTcp***********warning*********recv(MbTcpReleaseClient,************22****\n");
    return;
  }
  if (ReadBytes(g_port.rxBuff.buf + 7, length - 1, deadline) == 0) return;
  g_port.rxBuff.size = static_cast<uint16_t>(length + 6);
  MbPortEventPost(EV_FRAME_RECEIVED);
}

int MbTcpSendResponse(const uint8_t* frame, uint16_t length) {
  if (g_port.clientSocket == kInvalidSocket) return 0;
  size_t done = 0;
  int errors = 0;
  while (done < length) {
    const ssize_t n = send(g_port.clientSocket, frame + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A peer that is gone, or one that has not read for the send time-out, is released.
    if (n == 0 || ++errors >= 10 || errno == EPIPE || errno == ECONNRESET || errno == EAGAIN ||
        errno == EWOULDBLOCK) {
      MbTcpReleaseClient();
      return 0;
    }
    usleep(100);
  }
  return 1;
}

void MbTcpReleaseClient() {
  if (g_port.clientSocket != kInvalidSocket) DiscardPending(g_port.clientSocket);
  ClearRx();
  CloseClientSocket();
}

void MbTcpClose(int client, int listener) {
  if (client != 0) CloseClientSocket();
  if (listener != 0 && g_port.listenSocket != kInvalidSocket) {
    close(g_port.listenSocket);
    g_port.listenSocket = kInvalidSocket;
  }
}

MBTCP_BYTEARRAY_STRUCT* MbTcpGetRequest() { return &g_port.rxBuff; }

bool MbTcpHasClient() { return g_port.clientSocket != kInvalidSocket; }

std::string MbTcpClientText() { return g_port.clientText; }

void MbTcpSetAbortCheck(bool (*check)()) { g_port.abortCheck = check; }

void MbTcpWakeWaits() {
  const uint64_t one = 1;
  if (WakeFd() >= 0 && write(WakeFd(), &one, sizeof(one)) < 0) {
    // A full counter already wakes the waits.
  }
}

void MbPortEventInit() { g_port.eventInQueue = false; }

void MbPortEventPost(eMBEventType event) {
  g_port.eventInQueue = true;
  g_port.queuedEvent = event;
}

int MbPortEventGet(eMBEventType* event) {
  if (g_port.eventInQueue) {
    *event = g_port.queuedEvent;
    g_port.eventInQueue = false;
    return 1;
  }
  MbTcpReceivePoll();
  return 0;
}
