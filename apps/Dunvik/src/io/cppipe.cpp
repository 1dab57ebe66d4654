#include "io/cppipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "io/pipe_framer.h"
#include "io/pipe_queue.h"
#include "io/websocket.h"
#include "mono_clock.h"
#include "station_path.h"
#include "utils/assist_func.h"
#include "utils/log.h"
#include "utils/timing.h"

namespace {

std::atomic<int> fdOut{-1};  // read end of /tmp/cpio_out
int fdOutSpare = -1;         // a write end of /tmp/cpio_out kept open by the reader, so that a
                             // vanished writer never turns the pipe into endless end-of-file
// Held until the OCPP client first opens /tmp/cpio_in: what comes before waits for it.
PipeQueue g_toClient(kPipeQueueBytes, true);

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

// Waits until the OCPP client has opened /tmp/cpio_in for reading again; the write end `*fd`
// keeps the pipe meanwhile. When the path names another FIFO by then (the old one was replaced),
// `*fd` becomes the write end of that one.
void WaitForReader(int* fd, const std::string& path) {
    for (;;) {
        // Opening the write end without waiting succeeds only while a reader has the pipe open.
        const int probe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (probe >= 0) {
            struct stat now{}, mine{};
            if (fstat(probe, &now) == 0 && S_ISFIFO(now.st_mode) && fstat(*fd, &mine) == 0) {
                LOG_INFO("%s has a reader again", FDIN_PATH);
                if (now.st_ino == mine.st_ino && now.st_dev == mine.st_dev) {
                    close(probe);
                } else {
                    close(*fd);
                    *fd = probe;
                }
                return;
            }
            close(probe);
        }
        SleepMs(g_timings.pipeWaitMs / 10);
    }
}

// Bytes that the pipe of `fd` holds and no reader has taken.
size_t Unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// Empties the pipe of the write end `fd` while it has no reader, through a read end of its own:
// what a reader that closed left in the pipe must not be the start of what the next one reads.
void Drain(int fd, const std::string& path) {
    const int in = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return;
    struct stat theirs{}, mine{};
    if (fstat(in, &theirs) == 0 && fstat(fd, &mine) == 0 && theirs.st_ino == mine.st_ino && theirs.st_dev == mine.st_dev) {
        char buf[16384];
        while (read(in, buf, sizeof(buf)) > 0) {
        }
    }
    close(in);
}

// The writer of /tmp/cpio_in. The OCPP client may close its reader at any byte and open it again:
// a message that the reader which closed did not take whole goes to the next reader whole, from
// its first byte, never its tail. The pipe holds the last bytes written until a reader takes them,
// and a reader that opens the pipe at once after closing it would find them. So while a reader
// holds the pipe, the path already names the next one, a new and empty FIFO: a reader that opens
// the path again always starts on that one, however soon it comes back. The writer keeps the
// messages whose bytes may still lie in the old pipe; when the reader has gone it lets the old pipe
// go with what it holds and writes again, from their start and into the new pipe, those of them
// that were not taken whole (the one cut by the close among them), before the rest of the queue.
// When no new FIFO can be put at the path, the old pipe is emptied instead (then a reader that
// comes back before the writer has seen it go may still find the tail).
class PipeWriter {
public:
    PipeWriter(int fd, int wake) : m_fd(fd), m_wake(wake), m_path(StationPath(FDIN_PATH)) {}

    [[noreturn]] void Run() {
        PrepareNext();
        for (;;) {
            std::string message;
            if (!m_again.empty()) {
                message = std::move(m_again.front());
                m_again.pop_front();
            } else if (!g_toClient.TryPop(&message)) {
                WaitForWork();
                continue;
            }
            Write(std::move(message));
        }
    }

private:
    // Until a message is queued or the reader has gone; then forgets what the reader has taken.
    void WaitForWork() {
        // Events 0 on the write end: only its error (no reader) is reported.
        pollfd p[2] = {{m_fd, 0, 0}, {m_wake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) return;
        if ((p[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!read(m_wake, &count, sizeof(count));
        }
        if ((p[0].revents & POLLERR) != 0) {
            ReaderGone(nullptr, 0);
        } else {
            Forget();
        }
    }

    void Write(std::string message) {
        size_t done = 0;
        bool failLogged = false;
        while (done < message.size()) {
            const ssize_t n = write(m_fd, message.data() + done, message.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p{m_fd, POLLOUT, 0};
                poll(&p, 1, -1);
                continue;
            }
            if (n < 0 && errno == EPIPE) {
                // The reader has gone (SIGPIPE is ignored): this message starts again.
                ReaderGone(&message, done);
                return;
            }
            // Any other failure: the rest of the message is tried again after a pause, so that
            // it is neither lost nor followed by the next one's bytes while cut.
            if (!failLogged) {
                LOG_ERR("write to %s failed after %zu of %zu bytes: %s; trying again", FDIN_PATH, done, message.size(),
                        n < 0 ? strerror(errno) : "no progress");
                failLogged = true;
            }
            SleepMs(g_timings.pipeWaitMs / 10);
        }
        m_inPipeBytes += message.size();
        m_inPipe.push_back(std::move(message));
        Forget();
    }

    // Forgets the messages whose every byte a reader has taken.
    void Forget() {
        const size_t unread = Unread(m_fd);
        while (!m_inPipe.empty() && m_inPipeBytes - m_inPipe.front().size() >= unread) {
            m_inPipeBytes -= m_inPipe.front().size();
            m_inPipe.pop_front();
        }
    }

    // The reader has gone; `current`, of which `done` bytes were written, was being written.
    void ReaderGone(std::string* current, size_t done) {
        // The pipe's unread bytes are the last ones written: the written part of `current`, then
        // backwards through the messages before it. Each message with a byte among them was not
        // taken whole.
        size_t unread = Unread(m_fd);
        // A new pipe at the path: the old one, with what it holds, is out of every reader's reach.
        if (!m_nextReady) Drain(m_fd, m_path);
        std::deque<std::string> again;
        unread -= std::min(unread, done);
        while (unread > 0 && !m_inPipe.empty()) {
            unread -= std::min(unread, m_inPipe.back().size());
            again.push_front(std::move(m_inPipe.back()));
            m_inPipe.pop_back();
        }
        m_inPipe.clear();
        m_inPipeBytes = 0;
        if (current != nullptr) again.push_back(std::move(*current));
        const size_t cut = again.size();
        for (std::string& m : m_again) again.push_back(std::move(m));
        m_again = std::move(again);
        if (cut > 0) {
            LOG_WARN("%s has no reader: messages wait until the OCPP client opens it again; %zu it did not take whole "
                     "start again from their first byte", FDIN_PATH, cut);
        } else {
            LOG_WARN("%s has no reader: messages wait until the OCPP client opens it again", FDIN_PATH);
        }
        WaitForReader(&m_fd, m_path);
        PrepareNext();
    }

    // Puts a new, empty FIFO at the path for the reader after the present one (made beside it,
    // then renamed over it: the present reader keeps its pipe).
    void PrepareNext() {
        m_nextReady = false;
        for (int tries = 0; tries < 10 && !m_nextReady; ++tries) {
            const std::string temp = m_path + ".next" + std::to_string(getpid()) + "-" + std::to_string(++m_nextCount);
            if (mkfifo(temp.c_str(), 0660) != 0) {
                if (errno == EEXIST) continue;
                break;
            }
            if (rename(temp.c_str(), m_path.c_str()) == 0) {
                m_nextReady = true;
            } else {
                unlink(temp.c_str());
                break;
            }
        }
        if (!m_nextReady && !m_nextFailLogged) {
            LOG_WARN("cannot put the next pipe in place at %s (%s): a reader that opens it at once after closing it "
                     "may find the tail of a message", FDIN_PATH, strerror(errno));
            m_nextFailLogged = true;
        }
    }

    int m_fd;
    const int m_wake;
    const std::string m_path;
    std::deque<std::string> m_inPipe;  // written whole, oldest first; their bytes may lie in the pipe
    size_t m_inPipeBytes = 0;
    std::deque<std::string> m_again;   // to be written again, before the queue's next
    bool m_nextReady = false;          // the path names the next reader's pipe, not m_fd's
    unsigned m_nextCount = 0;
    bool m_nextFailLogged = false;
};

// Wakes the writer when a message is queued (an eventfd; -1 until the pipe is open).
std::atomic<int> g_writerWake{-1};

[[noreturn]] void WriterLoop(int fd, int wake) { PipeWriter(fd, wake).Run(); }

void HandOn(const std::string& message) {
    if (message.size() >= 16 && memcmp(message.data(), "GetConnectStatus", 16) == 0) {
        sendConnectStaus(nowConnectStaus.load());
        return;
    }
    websocket_send(message.data(), message.size());
}

void DropTooLong(size_t size) {
    LOG_ERR("message of %zu bytes from the OCPP client dropped: longer than %zu bytes", size, kMaxMessageBytes);
}

}  // namespace

int cppipe_open() {
    const std::string inPath = StationPath(FDIN_PATH);
    const std::string outPath = StationPath(FDOUT_PATH);
    MakeFifo(inPath);
    // Blocks until the OCPP client opens its reader. Afterwards only the writer thread writes, and
    // it waits for room with poll (non-blocking descriptor), one whole message after the other.
    const int in = OpenFifo(inPath, O_WRONLY);
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) Fail("open", inPath);
    g_writerWake = wake;
    const size_t held = g_toClient.Release();
    std::thread(WriterLoop, in, wake).detach();
    LOG_INFO("open  fdIn for write success.");
    if (held > 0) LOG_INFO("%zu messages held for %s follow, the link's status first", held, FDIN_PATH);

    MakeFifo(outPath);
    const int out = OpenFifo(outPath, O_RDONLY);
    fdOutSpare = open(outPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    fdOut = out;
    LOG_INFO("open fdOut for read success.");
    return 0;
}

int cppipe_init() { return cppipe_open(); }

namespace {

// Messages dropped for want of room, logged at most once a second with their count: a flood
// towards an OCPP client that does not read costs one line a second, not one a message. What a
// second gathers after its line is logged by a thread that waits for the second's end.
std::mutex g_dropMutex;
size_t g_dropMessages = 0, g_dropBytes = 0;  // not logged yet
int64_t g_dropLoggedMs = 0;                  // monotonic time of the last drop line
bool g_dropLogged = false;                   // a drop line was written
bool g_dropFlusher = false;                  // a thread waits to log what gathers

constexpr int64_t kDropLineMs = 1000;

// Logs what has gathered if the last line is a second old (under g_dropMutex).
bool LogDropsLocked(int64_t now) {
    if (g_dropMessages == 0 || (g_dropLogged && now - g_dropLoggedMs < kDropLineMs)) return false;
    LOG_ERR("%s is not read: dropped the %zu oldest queued messages (%zu bytes; %zu bytes held at most)", FDIN_PATH,
            g_dropMessages, g_dropBytes, kPipeQueueBytes);
    g_dropMessages = g_dropBytes = 0;
    g_dropLoggedMs = now;
    g_dropLogged = true;
    return true;
}

void NoteDrops(size_t messages, size_t bytes) {
    std::lock_guard<std::mutex> lock(g_dropMutex);
    g_dropMessages += messages;
    g_dropBytes += bytes;
    if (LogDropsLocked(station::MonoClock::MonoNowMs()) || g_dropFlusher) return;
    g_dropFlusher = true;
    std::thread([] {
        std::unique_lock<std::mutex> lock(g_dropMutex);
        for (;;) {
            const int64_t wait = g_dropLoggedMs + kDropLineMs - station::MonoClock::MonoNowMs();
            if (wait > 0) {
                lock.unlock();
                SleepMs(wait);
                lock.lock();
            }
            if (LogDropsLocked(station::MonoClock::MonoNowMs()) || g_dropMessages == 0) break;
        }
        g_dropFlusher = false;
    }).detach();
}

int Queue(const char* buf, size_t len, PipeQueue::Kind kind) {
    const PipeQueue::Pushed pushed = g_toClient.Push(std::string(buf, len), kind);
    const int wake = g_writerWake.load();
    if (wake >= 0) {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof(one));
    }
    if (pushed.held) {
        LOG_INFO("held %zu bytes for CP until %s is open: %s", len, FDIN_PATH, LogText(buf, len).c_str());
    } else {
        LOG_INFO("write %zu bytes to CP: %s", len, LogText(buf, len).c_str());
    }
    if (pushed.statusReplaced) LOG_DBG("the status message held before is out of date: not written");
    if (pushed.messages > 0) NoteDrops(pushed.messages, pushed.bytes);
    return 0;
}

}  // namespace

int cppipe_send(const char* buf, size_t len) { return Queue(buf, len, PipeQueue::Kind::kMessage); }

int cppipe_send_status(const char* buf, size_t len) { return Queue(buf, len, PipeQueue::Kind::kStatus); }

void* cppipe_recv(void* param) {
    LOG_INFO("fifo recv thread...");
    static char buf[kPipeReadSize + 1];
    PipeFramer framer;
    for (;;) {
        const int fd = fdOut.load();
        if (fd < 0) {
            SleepMs(g_timings.pipeWaitMs);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(g_timings.pipeWaitMs));
        if (ready == 0 && framer.Unfinished()) {
            // Quiet for a whole wait in the middle of a message: it is broken and goes on as it is.
            framer.Flush(
                [](const std::string& message) {
                    LOG_WARN("unfinished message of %zu bytes from the OCPP client sent as it is", message.size());
                    HandOn(message);
                },
                DropTooLong);
            continue;
        }
        if (ready <= 0) continue;
        memset(buf, 0, sizeof(buf));
        const ssize_t n = read(fd, buf, kPipeReadSize);
        if (n <= 0) {
            // Cannot happen while the spare write end is open; never spin if it does.
            if (n == 0) SleepMs(g_timings.pipeWaitMs);
            continue;
        }
        // A NUL ends what the read carries.
        const size_t len = strnlen(buf, static_cast<size_t>(n));
        int messages = 0;
        framer.Feed(
            buf, len,
            [&](const std::string& message) {
                HandOn(message);
                ++messages;
            },
            DropTooLong);
        // The link's pacing: one pause after each read that handed messages on, so that a burst
        // of small messages is not held a second per message.
        if (messages > 0) SleepMs(g_timings.sendPauseMs);
    }
    return param;
}
