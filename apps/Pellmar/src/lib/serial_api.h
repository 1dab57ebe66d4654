// Serial ports addressed by number: port 1..7 is /dev/ttymxc1../dev/ttymxc7, any other number
// /dev/ttymxc0. The module keeps one pair of saved settings (the last opened port), so only one
// port opened through it is restored correctly on close.
#pragma once

// The descriptor, or -1 ("cannot open port %s\n" or "\nport %s cannot set baudrate at %d\n" on
// standard error). Settings as serial_set_com (serial.h), with input flushed.
int OpenComPort(int port, int baudrate, int databit, const char* stopbit, char parity);
// Restores the saved settings once pending output is sent, then closes.
int CloseComPort(int fd);
// Waits up to 80 ms for input; the count read, 0 on time-out, -1 on error.
int ReadComPort(int fd, void* buf, int len);
// Lets queued output drain, then writes, waiting up to 50 ms each time; the count written.
int WriteComPort(int fd, const void* buf, int len);
int ClearWritePort(int fd);
int ClearReadPort(int fd);

// The device path of a port number (before StationPath).
const char* ComPortDevice(int port);
