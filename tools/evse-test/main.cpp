// Kelmby start-up: open the Nolt line, then read, decode and answer for ever.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kelmby.h"
#include "muart.h"
#include "station_path.h"

namespace {

constexpr const char* kDevice = "/dev/ttymxc7";
constexpr int kBaud = 38400;
constexpr int kReadTimeoutMs = 10;
constexpr int kReadBufferSize = 1024;
// While secc has not answered, the Init request is repeated once a second.
constexpr auto kInitRetry = std::chrono::seconds(1);

}  // namespace

int main() {
  KelmbyBoard board;

  const std::string device = StationPath(kDevice);
  board.evse_fd = muart_open(device.c_str());
  if (board.evse_fd <= 0) {
    std::printf("open device error. %s\n", device.c_str());
    return -1;
  }
  muart_setup(board.evse_fd, kBaud, 8, 1, 'N');

  EvseFrameDecoder decoder(kEvseLinkTagNolt);
  KelmbyFrameSink sink(board);
  EVSE_MSG_T msg{};
  unsigned char buf[kReadBufferSize];

  for (;;) {
    const int n = muart_read_with_timeout(board.evse_fd, buf, sizeof buf, kReadTimeoutMs);
    if (n > 0) {
      for (int i = 0; i < n; ++i) std::fprintf(board.out, "%02x ", buf[i]);
      std::fprintf(board.out, "\n");
      decoder.Decode(buf, n, &msg, sink);
    }
    if (!board.bInitialized) {
      KelmbySendInitRequest(board);
      std::fflush(board.out);
      std::this_thread::sleep_for(kInitRetry);
    }
    std::fflush(board.out);
  }
}
