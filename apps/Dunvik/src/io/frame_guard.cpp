#include "io/frame_guard.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <mutex>

bool FrameHeaderTracker::Feed(const unsigned char* data, size_t len) {
    for (size_t i = 0; i < len && !m_masked; ++i) {
        const unsigned char c = data[i];
        switch (m_part) {
            case Part::kHttp:
                m_last4 = (m_last4 << 8) | c;
                if (m_last4 == 0x0D0A0D0Au) {
                    m_part = Part::kHead;
                    m_got = 0;
                }
                break;
            case Part::kHead:
                m_head[m_got++] = c;
                if (m_got < 2) break;
                m_frameMasked = (m_head[1] & 0x80) != 0;
                if (m_frameMasked) {
                    m_masked = true;
                    break;
                }
                m_payload = m_head[1] & 0x7F;
                m_got = 0;
                if (m_payload == 126 || m_payload == 127) {
                    m_lengthBytes = m_payload == 126 ? 2 : 8;
                    m_payload = 0;
                    m_part = Part::kLength;
                } else {
                    m_part = m_payload > 0 ? Part::kPayload : Part::kHead;
                }
                break;
            case Part::kLength:
                m_payload = (m_payload << 8) | c;
                if (++m_got < m_lengthBytes) break;
                m_got = 0;
                m_part = m_payload > 0 ? Part::kPayload : Part::kHead;
                break;
            case Part::kMask:  // never reached: a masked frame ends the tracking
                break;
            case Part::kPayload: {
                // Skip the rest of the payload at once.
                const uint64_t take = std::min<uint64_t>(m_payload, len - i);
                m_payload -= take;
                i += static_cast<size_t>(take) - 1;
                if (m_payload == 0) {
                    m_part = Part::kHead;
                    m_got = 0;
                }
                break;
            }
        }
    }
    return m_masked;
}

namespace {

// MSG_PEEK of Linux; <sys/socket.h> is not included here, as its fortified inline recv would clash
// with the definition below.
constexpr int kMsgPeek = 0x02;

std::mutex g_mutex;  // the library reads on the service thread; tests may read elsewhere
int g_fd = -1;
void* g_ssl = nullptr;
FrameHeaderTracker g_tracker;
std::atomic<bool> g_masked{false};
std::atomic<bool> g_peerClosed{false};

void Seen(const void* buf, ssize_t n) {
    if (n <= 0) return;
    if (g_tracker.Feed(static_cast<const unsigned char*>(buf), static_cast<size_t>(n))) g_masked = true;
}

}  // namespace

void FrameGuardWatch(int fd, void* ssl) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fd = fd;
    g_ssl = ssl;
    g_tracker = FrameHeaderTracker();
    g_masked = false;
    g_peerClosed = false;
}

void FrameGuardStop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fd = -1;
    g_ssl = nullptr;
    g_masked = false;
    g_peerClosed = false;
}

bool FrameGuardMaskedSeen() { return g_masked.load(); }

bool FrameGuardPeerClosed() { return g_peerClosed.load(); }

// The reads of the websocket library pass through these two (the program's own definitions come
// first for the library); each hands the call on unchanged to the C library or to OpenSSL.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const Recv next = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
    const ssize_t n = next(fd, buf, len, flags);
    if (n >= 0 && (flags & kMsgPeek) == 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (fd == g_fd && g_ssl == nullptr) {
            if (n == 0 && len > 0) g_peerClosed = true;
            Seen(buf, n);
        }
    }
    return n;
}

extern "C" int SSL_read(void* ssl, void* buf, int num) {
    using Read = int (*)(void*, void*, int);
    static const Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "SSL_read"));
    const int n = next(ssl, buf, num);
    if (n >= 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (ssl != nullptr && ssl == g_ssl) {
            // 0: the server's close_notify, or (OpenSSL 3) its end of the connection without one.
            if (n == 0 && num > 0) g_peerClosed = true;
            Seen(buf, n);
        }
    }
    return n;
}
