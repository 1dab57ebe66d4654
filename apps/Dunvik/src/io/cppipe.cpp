#include "io/cppipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "io/websocket.h"
#include "mono_clock.h"
#include "station_path.h"
#include "utils/assist_func.h"
#include "utils/log.h"
#include "utils/timing.h"

namespace {

std::atomic<int> fdIn{-1};   // write end of /tmp/cpio_in
std::atomic<int> fdOut{-1};  // read end of /tmp/cpio_out
int fdOutSpare = -1;         // a write end of /tmp/cpio_out kept open by the reader, so that a
                             // vanished writer never turns the pipe into endless end-of-file
std::mutex g_sendMutex;

[[noreturn]] void Fail(const char* what, const std::string& path) {
    fprintf(stderr, "Fail to %s %s : %s.\n", what, path.c_str(), strerror(errno));
    // _exit: the websocket service thread is running; no static destructor may run under it.
    _exit(1);
}

// Creates the FIFO, or checks that what exists at the path is one (lstat: a link is refused).
void MakeFifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0660) == 0) return;
    if (errno != EEXIST) Fail("mkfifo", path);
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) Fail("mkfifo", path);
    if (!S_ISFIFO(st.st_mode)) {
        errno = EEXIST;
        fprintf(stderr, "Fail to mkfifo %s : it exists and is not a named pipe.\n", path.c_str());
        _exit(1);
    }
}

int OpenFifo(const std::string& path, int flags) {
    int fd;
    do {
        fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail("open", path);
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        Fail("open", path);
    }
    return fd;
}

}  // namespace

int cppipe_open() {
    const std::string inPath = StationPath(FDIN_PATH);
    const std::string outPath = StationPath(FDOUT_PATH);
    MakeFifo(inPath);
    // Blocks until the OCPP client opens its reader; afterwards writes must never block the
    // websocket service loop, so the descriptor becomes non-blocking.
    const int in = OpenFifo(inPath, O_WRONLY);
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    fdIn = in;
    LOG_INFO("open  fdIn for write success.");

    MakeFifo(outPath);
    const int out = OpenFifo(outPath, O_RDONLY);
    fdOutSpare = open(outPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    fdOut = out;
    LOG_INFO("open fdOut for read success.");
    return 0;
}

int cppipe_init() { return cppipe_open(); }

int cppipe_send(const char* buf, size_t len) {
    std::lock_guard<std::mutex> lock(g_sendMutex);
    const int fd = fdIn.load();
    if (fd < 0) {
        // Before the OCPP client opened its reader (a status message of the first connection).
        LOG_WARN("not written, %s is not open yet: %s", FDIN_PATH, MaskSecrets(buf, len).c_str());
        return 0;
    }
    LOG_INFO("write %zu bytes to CP: %s", len, MaskSecrets(buf, len).c_str());
    station::MonoDeadline deadline;
    deadline.Start(g_timings.pipeWriteLimitMs);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && !deadline.Expired()) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(std::max<int64_t>(1, deadline.RemainingMs())));
            continue;
        }
        LOG_ERR("write to %s failed after %zu of %zu bytes: %s", FDIN_PATH, done, len,
                n < 0 ? strerror(errno) : "no progress");
        break;
    }
    return 0;
}

namespace {

// Length of the JSON array or object at the start of text, or 0 when it does not end in it.
size_t JsonValueLength(const char* text, size_t len) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) return i + 1;
        }
    }
    return 0;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::pair<size_t, size_t>> SplitPipeText(const char* buf, size_t len) {
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t at = 0;
    while (at < len) {
        size_t start = at;
        while (start < len && Blank(buf[start])) ++start;
        if (start == len) break;
        const size_t n = (buf[start] == '[' || buf[start] == '{') ? JsonValueLength(buf + start, len - start) : 0;
        if (n == 0) {  // not JSON, or not finished: the rest as it was read
            pieces.emplace_back(pieces.empty() ? at : start, len - (pieces.empty() ? at : start));
            break;
        }
        pieces.emplace_back(start, n);
        at = start + n;
    }
    // One message (or none): on as it was read, blanks and all.
    if (pieces.size() <= 1) return {{0, len}};
    return pieces;
}

void* cppipe_recv(void* param) {
    LOG_INFO("fifo recv thread...");
    static char buf[kPipeReadSize + 1];
    for (;;) {
        const int fd = fdOut.load();
        if (fd < 0) {
            SleepMs(g_timings.pipeWaitMs);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(g_timings.pipeWaitMs));
        if (ready <= 0) continue;
        memset(buf, 0, sizeof(buf));
        const ssize_t n = read(fd, buf, kPipeReadSize);
        if (n <= 0) {
            // Cannot happen while the spare write end is open; never spin if it does.
            if (n == 0) SleepMs(g_timings.pipeWaitMs);
            continue;
        }
        const size_t len = strnlen(buf, static_cast<size_t>(n));
        if (len >= 16 && memcmp(buf, "GetConnectStatus", 16) == 0) {
            sendConnectStaus(nowConnectStaus.load());
            continue;
        }
        for (const auto& piece : SplitPipeText(buf, len)) websocket_send(buf + piece.first, piece.second);
    }
    return param;
}
