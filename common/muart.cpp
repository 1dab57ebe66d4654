// Serial port functions on termios.
#include "muart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "mono_clock.h"

namespace {

struct SpeedEntry {
    int baud;
    speed_t constant;
};

// Looked up in this order.
constexpr SpeedEntry kSpeeds[] = {
    {230400, B230400}, {115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200},
    {9600, B9600},     {4800, B4800},     {2400, B2400},   {1200, B1200},   {300, B300},
};

// Waits until fd is readable or timeoutUs has passed. 1 readable, 0 time-out, -1 error or hang-up
// without data. poll() has no limit on the descriptor number (select() stops at 1024).
int WaitReadable(int fd, int64_t timeoutUs) {
    const int64_t deadline = station::MonoClock::MonoNowUs() + timeoutUs;
    for (;;) {
        int64_t left = deadline - station::MonoClock::MonoNowUs();
        if (left < 0) left = 0;
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(left / 1000000);
        ts.tv_nsec = static_cast<long>((left % 1000000) * 1000);
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ppoll(&pfd, 1, &ts, nullptr);
        if (rc > 0) {
            if (pfd.revents & POLLIN) return 1;
            return -1;  // POLLHUP / POLLERR / POLLNVAL without data
        }
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// One read that waits for data; >0 bytes read, 0 nothing more will come (EOF, error).
ssize_t ReadSome(int fd, unsigned char* buf, size_t len) {
    for (;;) {
        const ssize_t n = read(fd, buf, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return 0;
    }
}

// Reads until len bytes are in or timeoutUs has passed since the call.
int ReadWithDeadline(int fd, void* buf, int len, int64_t timeoutUs) {
    if (buf == nullptr || len <= 0) return 0;
    unsigned char* bytes = static_cast<unsigned char*>(buf);
    const int64_t deadline = station::MonoClock::MonoNowUs() + timeoutUs;
    int received = 0;
    while (received < len) {
        const int64_t left = deadline - station::MonoClock::MonoNowUs();
        if (left <= 0) break;
        if (WaitReadable(fd, left) != 1) break;
        const ssize_t n = ReadSome(fd, bytes + received, static_cast<size_t>(len - received));
        if (n <= 0) break;
        received += static_cast<int>(n);
    }
    return received;
}

}  // namespace

int muart_open(const char* path) {
    if (path == nullptr) return -1;
    return open(path, O_RDWR | O_NOCTTY);
}

int muart_close(int fd) { return close(fd); }

int muart_setup(int fd, int speed, int databits, int stopbits, char parity) {
    termios options{};
    (void)tcgetattr(fd, &options);  // first read is not checked; the second one below is

    bool known = false;
    for (const SpeedEntry& entry : kSpeeds) {
        tcflush(fd, TCIOFLUSH);
        if (entry.baud != speed) continue;
        cfsetispeed(&options, entry.constant);
        cfsetospeed(&options, entry.constant);
        if (tcsetattr(fd, TCSANOW, &options) != 0) perror("tcsetattr fd1");
        known = true;
        break;
    }
    if (!known) {
        // Documented result: not an error, the line keeps its speed. Reported so that a mistyped
        // speed in a configuration does not go unnoticed.
        std::fprintf(stderr, "muart_setup: unsupported speed %d, line speed left unchanged\n", speed);
    }

    if (tcgetattr(fd, &options) != 0) {
        std::fprintf(stderr, "SetupSerial 1. errno = %d\n", errno);
        return -1;
    }

    options.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | IGNCR | INLCR | IGNBRK);
    options.c_oflag &= ~static_cast<tcflag_t>(OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET);
    options.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    options.c_cflag &= ~static_cast<tcflag_t>(CSIZE);

    switch (databits) {
        case 7: options.c_cflag |= CS7; break;
        case 8: options.c_cflag |= CS8; break;
        default: std::fprintf(stderr, "Unsupported data size\n"); return -2;
    }

    switch (parity) {
        case 'e': case 'E':
            options.c_cflag |= PARENB;
            options.c_cflag &= ~static_cast<tcflag_t>(PARODD);
            options.c_iflag |= INPCK;
            break;
        case 'o': case 'O':
            options.c_cflag |= PARENB | PARODD;
            options.c_iflag |= INPCK;
            break;
        case 'n': case 'N':
            options.c_cflag &= ~static_cast<tcflag_t>(PARENB);
            break;
        case 's': case 'S':
            options.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB);
            break;
        default: std::fprintf(stderr, "Unsupported parity\n"); return -3;
    }

    switch (stopbits) {
        case 1: options.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
        case 2: options.c_cflag |= CSTOPB; break;
        default: std::fprintf(stderr, "Unsupported stop bits\n"); return -4;
    }

    // A plain read returns as soon as one byte is there, or with nothing after 15 s. The reads
    // with a time-out below only read when poll() reported data.
    options.c_cc[VMIN] = 0;
    options.c_cc[VTIME] = 150;

    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        std::fprintf(stderr, "SetupSerial 3. errno = %d\n", errno);
        return -5;
    }
    return 0;
}

int muart_write(int fd, const void* buf, int len) {
    if (buf == nullptr || len < 0) return -1;
    const unsigned char* bytes = static_cast<const unsigned char*>(buf);
    int written = 0;
    while (written < len) {
        const ssize_t n = write(fd, bytes + written, static_cast<size_t>(len - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor a caller made non-blocking: wait for room, but not for ever.
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT)) continue;
        }
        return -1;
    }
    return written;
}

int muart_read(int fd, void* buf, int len) {
    if (buf == nullptr || len < 0) return -1;
    return static_cast<int>(read(fd, buf, static_cast<size_t>(len)));
}

int muart_read_with_timeout(int fd, void* buf, int len, int ms) {
    return ReadWithDeadline(fd, buf, len, static_cast<int64_t>(ms) * 1000);
}

int muart_read_with_timeout_us(int fd, void* buf, int len, long us) {
    return ReadWithDeadline(fd, buf, len, static_cast<int64_t>(us));
}

int muart_read_timelimit(int fd, void* buf, int len, int first_ms, int gap_ms) {
    if (buf == nullptr || len <= 0) return 0;
    unsigned char* bytes = static_cast<unsigned char*>(buf);
    if (WaitReadable(fd, static_cast<int64_t>(first_ms) * 1000) != 1) return 0;
    int received = 0;
    for (;;) {
        const ssize_t n = ReadSome(fd, bytes + received, static_cast<size_t>(len - received));
        if (n <= 0) break;
        received += static_cast<int>(n);
        if (received >= len) break;
        const int64_t waitStart = station::MonoClock::MonoNowUs();
        if (WaitReadable(fd, static_cast<int64_t>(gap_ms) * 1000) != 1) break;
        // Data that only came as the gap ran out is read, and then the call ends.
        if (station::MonoClock::MonoNowUs() - waitStart >= static_cast<int64_t>(gap_ms) * 1000) {
            const ssize_t last = ReadSome(fd, bytes + received, static_cast<size_t>(len - received));
            if (last > 0) received += static_cast<int>(last);
            break;
        }
    }
    return received;
}
