// Kelmby start-up: open the Nolt line, then read, decode and answer for ever.
//
//   Kelmby
//   Kelmby -h | --help
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kelmby.h"
#include "muart.h"
#include "station_path.h"

namespace {

constexpr const char* kDevice = "/dev/ttymxc7";
constexpr int kBaud = 38400;
// Longest wait for input in one pass; once bInitialized is set, this alone paces an idle loop, at
// about 100 passes a second.
constexpr int kReadTimeoutMs = 10;
constexpr int kReadBufferSize = 1024;
// While secc has not answered, the Init request is repeated once a second.
constexpr auto kInitRetry = std::chrono::seconds(1);

constexpr const char* kUsage =
    "usage: Kelmby\n"
    "       Kelmby -h | --help\n"
    "Plays the charger board of the Nolt protocol on /dev/ttymxc7 (below STATION_ROOT).\n";

}  // namespace

int main(int argc, char* argv[]) {
  // Scans the whole command line before rejecting anything, so "Kelmby foo -h" still prints the
  // help and returns 0.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc > 1) {
    std::fprintf(stderr, "Kelmby: unknown argument '%s'\n%s", argv[1], kUsage);
    // The shell sees this as exit status 255.
    return -1;
  }
  KelmbyBoard board;

  const std::string device = StationPath(kDevice);
  board.evse_fd = muart_open(device.c_str());
  if (board.evse_fd <= 0) {
    // Saved first because the printf and fflush below may overwrite errno before strerror reads
    // it.
    const int error = errno;
    std::printf("open device error. %s\n", device.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "Kelmby: %s: %s\n", device.c_str(), std::strerror(error));
    return -1;
  }
  muart_setup(board.evse_fd, kBaud, 8, 1, 'N');

  // Decoder, sink and msg are built once, outside the loop, so their state carries over from one
  // read to the next.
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
    // Tested after decoding, so an answer that sets the flag in this pass stops the repeat at
    // once.
    if (!board.bInitialized) {
      KelmbySendInitRequest(board);
      // Flushed before the sleep, or buffered log output could lag by a second.
      std::fflush(board.out);
      std::this_thread::sleep_for(kInitRetry);
    }
    std::fflush(board.out);
  }
}
