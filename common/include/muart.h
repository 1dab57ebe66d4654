// Serial port functions: open, raw 8-bit set-up, write, and reads with a time-out.
//
// A port is a plain file descriptor owned by the caller. The functions keep no state.
// Device paths are taken as given: callers map their fixed device paths with StationPath()
// (station_path.h) first. Waits use poll() on the monotonic clock (any descriptor number).
#pragma once

#include <cstddef>

// open(path, O_RDWR | O_NOCTTY) (blocking); the descriptor or -1.
int muart_open(const char* path);
int muart_close(int fd);

// Raw mode with speed (230400, 115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300 baud),
// data bits (7, 8), stop bits (1, 2), parity ('E' even, 'O' odd, 'N' none, 'S' space; either case).
// An unknown speed leaves the line's speed unchanged and is not an error (it is reported on
// standard error). Returns 0, or -1 settings cannot be read, -2 data bits, -3 parity,
// -4 stop bits, -5 settings cannot be applied (each with a message on standard error).
int muart_setup(int fd, int speed, int databits, int stopbits, char parity);

// Writes all `len` bytes (repeating partial writes and interrupted calls); returns len, or -1 on
// an error (some bytes may have gone out before it).
int muart_write(int fd, const void* buf, int len);

// One read call.
int muart_read(int fd, void* buf, int len);

// Reads until `len` bytes are in or `ms` milliseconds have passed; returns the number read
// (0 when nothing came). A failing read or a hang-up ends the call with what was received.
int muart_read_with_timeout(int fd, void* buf, int len, int ms);
// The same with the time-out in microseconds.
int muart_read_with_timeout_us(int fd, void* buf, int len, long us);
// Waits up to first_ms for the first data, then keeps reading while data keeps coming with gaps
// shorter than gap_ms, until len bytes are in. Returns the number read.
int muart_read_timelimit(int fd, void* buf, int len, int first_ms, int gap_ms);
