/*
 * Opens and configures terminal ports and moves bytes through them with bounded waits, next to
 * checksum and hex helpers that touch no port. A descriptor from serial_open goes through
 * serial_set_com before traffic, because that sets the raw mode and the read timing serial_recv
 * works with. Receiving and sending both wait in SerialWait, and serial_send first gives earlier
 * output time to drain. No state is kept here between calls; it all belongs to the descriptor.
 */
#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

speed_t SerialSpeedOf(int baudrate) {
  switch (baudrate) {
    case 0: return B0;
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
  }
}

void SerialBuildRawSetting(struct termios* tio, int baudrate, int databit, const char* stopbit,
                           char parity) {
  // Comes first because it also resets character size and parity, which would undo the choices
  // made below.
  cfmakeraw(tio);
  const speed_t speed = SerialSpeedOf(baudrate);
  cfsetispeed(tio, speed);
  cfsetospeed(tio, speed);
  tio->c_cflag |= CLOCAL | CREAD;
  // The CS5 to CS8 values share one bit field, so the old size must be cleared before a new one is
  // ORed in.
  tio->c_cflag &= ~CSIZE;
  switch (databit) {
    case 5: tio->c_cflag |= CS5; break;
    case 6: tio->c_cflag |= CS6; break;
    case 7: tio->c_cflag |= CS7; break;
    default: tio->c_cflag |= CS8; break;
  }
  switch (parity) {
    case 'E':
      tio->c_cflag |= PARENB;
      tio->c_cflag &= ~PARODD;
      tio->c_iflag |= INPCK;
      break;
    case 'O':
      tio->c_cflag |= PARENB | PARODD;
      tio->c_iflag |= INPCK;
      break;
    default:
      tio->c_cflag &= ~(PARENB | PARODD);
      tio->c_iflag &= ~INPCK;
      break;
  }
  if (stopbit != nullptr && strcmp(stopbit, "2") == 0) {
    tio->c_cflag |= CSTOPB;
  } else {
    tio->c_cflag &= ~CSTOPB;
  }
  tio->c_oflag &= ~OPOST;
  tio->c_cc[VTIME] = 1;  // 0.1 s
  // With both values non-zero, a read blocks until the first byte and then ends on a 0.1 s gap, at
  // 255 bytes or when the request is filled. That is why serial_recv polls before it reads.
  tio->c_cc[VMIN] = 255;
}

int SerialWait(int fd, bool write, int ms) {
  pollfd pfd{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int left = ms;
  for (;;) {
    const int rc = poll(&pfd, 1, left);
    // A wake-up that carries only an error or hang-up flag counts as a failure, not as ready.
    if (rc > 0) return (pfd.revents & (write ? POLLOUT : POLLIN)) != 0 ? 1 : -1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // A signal must not restart the full wait: with ms = 80 and 30 ms spent, the next poll gets
    // 50.
    left = ms - static_cast<int>(spent);
    if (left <= 0) return 0;
  }
}

int SerialWriteAll(int fd, const void* data, int len, int waitMs) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  int done = 0;
  while (done < len) {
    // The limit applies to each chunk, so the whole call may take longer than waitMs. A time-out
    // ends the loop and shows up as a count below len.
    if (SerialWait(fd, true, waitMs) != 1) break;
    const ssize_t n = write(fd, bytes + done, static_cast<size_t>(len - done));
    if (n < 0) {
      // Nothing was written in this case, so the loop waits again and retries from the same
      // offset.
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    done += static_cast<int>(n);
  }
  return done;
}

int serial_open(const char* path) {
  if (path == nullptr) return -1;
  return open(path, O_RDWR | O_NOCTTY);
}

int serial_close(int fd) {
  // Keeps the three standard streams open and also rejects the -1 of a failed serial_open.
  if (fd <= 2) return -1;
  return close(fd);
}

int serial_set_com(int fd, int baudrate, int databit, const char* stopbit, char parity) {
  struct termios tio {};
  // Starts from the port's current setting, so fields the builder does not touch keep their
  // values.
  if (tcgetattr(fd, &tio) != 0) return -1;
  SerialBuildRawSetting(&tio, baudrate, databit, stopbit, parity);
  tcflush(fd, TCIOFLUSH);
  return tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : -1;
}

int serial_recv(int fd, void* buf, int len) {
  if (buf == nullptr || len <= 0) return -1;
  const int ready = SerialWait(fd, false, 80);
  // Passes on 0 for silence and -1 for an error, without entering the blocking read.
  if (ready <= 0) return ready;
  for (;;) {
    const ssize_t n = read(fd, buf, static_cast<size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

int SerialDrainFor(int fd, int maxMs) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int pending = 0;
    // A descriptor that cannot report its output queue counts as drained, so the send goes ahead
    // at once.
    if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending <= 0) return 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= maxMs) {
      tcflush(fd, TCOFLUSH);
      return pending;
    }
    // At 38400 baud 2 ms is about 8 bytes.
    timespec step{0, 2 * 1000000L};
    nanosleep(&step, nullptr);
  }
}

int serial_send(int fd, const void* data, int len) {
  if (data == nullptr || len <= 0) return 0;
  // The frame before this one may still be on its way out: it may finish, within a bound, and
  // what a line that does not drain still holds then is discarded.
  SerialDrainFor(fd, kSerialDrainMaxMs);
  return SerialWriteAll(fd, data, len, 50);
}

int serial_clearwriteport(int fd) { return tcflush(fd, TCOFLUSH); }
int serial_clearreadport(int fd) { return tcflush(fd, TCIFLUSH); }

uint8_t add_check(const uint8_t* buf, int len) {
  uint8_t sum = 0;
  // The sum wraps at 256: 0xF0 + 0x20 = 0x110 is kept as 0x10. A null buffer gives 0.
  for (int i = 0; buf != nullptr && i < len; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
  return sum;
}

int hex2string(const uint8_t* in, int len, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  int n = 0;
  for (int i = 0; in != nullptr && i < len; ++i) {
    out[n++] = kDigits[in[i] >> 4];
    out[n++] = kDigits[in[i] & 0x0F];
  }
  if (out != nullptr) out[n] = '\0';
  return n;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

int hex2ascii(const char* in, int inLen, uint8_t* out, int outSize) {
  int n = 0;
  // Needs a full pair, so an odd last character is ignored: "1AF" gives the single byte 0x1A.
  for (int i = 0; in != nullptr && i + 1 < inLen && n < outSize; i += 2) {
    const int hi = HexValue(in[i]);
    const int lo = HexValue(in[i + 1]);
    // Bytes before the bad pair stay in out: "1AG0" returns 1. A caller detects bad text by
    // comparing the count with inLen / 2.
    if (hi < 0 || lo < 0) break;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return n;
}
