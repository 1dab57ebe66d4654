/*
 * Opens a numbered serial port raw at a given speed and frame, then moves bytes through the
 * returned descriptor. Opening saves the line's earlier settings in module state, and closing puts
 * them back, so each successful open needs its close before the next.
 */
#include "serial_api.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "serial.h"
#include "station_path.h"

namespace {
struct termios g_oldSetting {};
struct termios g_newSetting {};

const char* const kPorts[] = {"/dev/ttymxc0", "/dev/ttymxc1", "/dev/ttymxc2", "/dev/ttymxc3",
                              "/dev/ttymxc4", "/dev/ttymxc5", "/dev/ttymxc6", "/dev/ttymxc7"};
}  // namespace

// The fallback also keeps the index inside the table: 8 or -1 picks entry 0, /dev/ttymxc0.
const char* ComPortDevice(int port) { return kPorts[port >= 1 && port <= 7 ? port : 0]; }

int OpenComPort(int port, int baudrate, int databit, const char* stopbit, char parity) {
  const char* device = ComPortDevice(port);
  const std::string path = StationPath(device);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    fprintf(stderr, "cannot open port %s\n", device);
    return -1;
  }
  tcgetattr(fd, &g_oldSetting);
  g_newSetting = g_oldSetting;
  SerialBuildRawSetting(&g_newSetting, baudrate, databit, stopbit, parity);
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &g_newSetting) != 0) {
    fprintf(stderr, "\nport %s cannot set baudrate at %d\n", device, baudrate);
    close(fd);
    return -1;
  }
  return fd;
}

int CloseComPort(int fd) {
  if (fd < 0) return -1;
  // Draining first lets the last bytes leave at the speed they were written for.
  tcsetattr(fd, TCSADRAIN, &g_oldSetting);
  return close(fd);
}

int ReadComPort(int fd, void* buf, int len) { return serial_recv(fd, buf, len); }

int WriteComPort(int fd, const void* buf, int len) {
  if (buf == nullptr || len <= 0) return 0;
  tcdrain(fd);
  return SerialWriteAll(fd, buf, len, 50);
}

int ClearWritePort(int fd) { return tcflush(fd, TCOFLUSH); }
int ClearReadPort(int fd) { return tcflush(fd, TCIFLUSH); }
