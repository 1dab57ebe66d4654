// Serial-port helpers of the station controller (power board, card reader, meters) and the
// small buffer helpers beside them. Device paths are taken as given: callers map their fixed
// paths with StationPath() first.
#pragma once

#include <termios.h>

#include <cstdint>

// open(path, O_RDWR | O_NOCTTY); the descriptor or -1.
int serial_open(const char* path);
// Closes descriptors above 2 only; 0, or -1 for a descriptor that is not closed.
int serial_close(int fd);
// Raw mode: baud rates 0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 19200, 38400, 57600
// and 115200 as given, any other 9600; data bits 5, 6, 7, else 8; parity 'E' even, 'O' odd, else
// none; two stop bits only for the text "2"; receiver on, modem lines ignored; read time-out
// 0.1 s with a minimum of 255 bytes; both directions flushed. 0, or -1 when the port refuses.
int serial_set_com(int fd, int baudrate, int databit, const char* stopbit, char parity);
// Waits up to 80 ms for input; the count read, 0 on time-out, -1 on error.
int serial_recv(int fd, void* buf, int len);
// Lets output still queued drain for up to kSerialDrainMaxMs (a line that does not drain has the
// rest discarded), then writes in a loop, each time waiting up to 50 ms for the port to take
// data, until all is written or the wait fails; the count written.
int serial_send(int fd, const void* data, int len);
// The longest a send waits for the frame before it: a firmware frame of 530 bytes takes about
// 140 ms at 38400 baud.
constexpr int kSerialDrainMaxMs = 500;
// Waits up to maxMs for the queued output to go out; what is still queued then is discarded.
// 0 when it drained, else the count of bytes discarded.
int SerialDrainFor(int fd, int maxMs);
// Discards queued output or input.
int serial_clearwriteport(int fd);
int serial_clearreadport(int fd);

// The terminal setting serial_set_com builds, for a descriptor's current setting `tio`.
// Shared with the port-number API (serial_api.h).
void SerialBuildRawSetting(struct termios* tio, int baudrate, int databit, const char* stopbit,
                           char parity);
// The speed constant of a baud rate (9600 for rates not in the list above).
speed_t SerialSpeedOf(int baudrate);
// Wait up to ms for the descriptor to become readable (write=false) or writable; 1 ready, 0 time
// out, -1 error.
int SerialWait(int fd, bool write, int ms);
// Writes len bytes, waiting up to waitMs for each chunk; the count written.
int SerialWriteAll(int fd, const void* data, int len, int waitMs);

// 8-bit sum of len bytes.
uint8_t add_check(const uint8_t* buf, int len);
// Bytes to upper-case hex text ("\x1A\xF0" gives "1AF0"); out holds 2 * len + 1 characters.
// Returns the text length.
int hex2string(const uint8_t* in, int len, char* out);
// Hex text (either case) to bytes: two characters per byte up to the first character that is
// not a hex digit or outSize bytes; returns the count of bytes written.
int hex2ascii(const char* in, int inLen, uint8_t* out, int outSize);
