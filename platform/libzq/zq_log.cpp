// log_send: one line to the system log through its socket.
//
// The line is written in the classic syslog form that the C library's syslog() sends,
//   <14>Mmm dd hh:mm:ss tag[pid]: text
// (facility user, level info), to the datagram socket /dev/log below the station path root, so a
// test can stand in for the log service. Each call uses its own socket: no state is shared between
// the threads that log, and a log service that restarts is found again by the next line.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "libzq.h"
#include "station_path.h"

namespace {
constexpr int kUserInfoPri = 1 * 8 + 6;  // facility user (1), level info (6)
}  // namespace

void log_send(const char* format, ...) {
    if (format == nullptr) return;
    char text[kZqLogLineMax + 1];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) return;
    // One line: a line end or other control character inside the text would start a forged entry.
    for (char* p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = ' ';
    }
    size_t len = std::strlen(text);
    while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';

    const time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
    char line[kZqLogLineMax + 128];
    const int lineLen = std::snprintf(line, sizeof(line), "<%d>%s %s[%d]: %s", kUserInfoPri, stamp,
                                      program_invocation_short_name, static_cast<int>(getpid()), text);
    if (lineLen <= 0) return;

    const std::string path = StationPath("/dev/log");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const size_t size = static_cast<size_t>(lineLen) < sizeof(line) ? static_cast<size_t>(lineLen) : sizeof(line) - 1;
    ssize_t sent = sendto(fd, line, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    (void)sent;  // no log service: the line is dropped, the caller goes on
    close(fd);
}
