// A client fails the connection when the server sends a masked frame (RFC 6455 5.1). The
// websocket library (4.1) unmasks such a frame and passes it on as if it were sound, so the
// broker follows the bytes of the connection itself, as the library reads them: the socket's
// recv, or SSL_read with TLS, are passed through here for the watched connection only, and the
// frame headers after the HTTP upgrade answer are tracked. The service thread then closes the
// connection, which is made again as after any other drop. The same reads tell when the server
// has ended the connection (for the reason of an attempt that ends before its upgrade is answered).
#pragma once

#include <cstddef>
#include <cstdint>

// The frame headers of one byte stream from the server, from the start of its HTTP answer.
class FrameHeaderTracker {
public:
    // Takes the next bytes; true once a masked frame has begun (and from then on).
    bool Feed(const unsigned char* data, size_t len);
    bool MaskedSeen() const { return m_masked; }

private:
    enum class Part { kHttp, kHead, kLength, kMask, kPayload };
    Part m_part = Part::kHttp;
    uint32_t m_last4 = 0;      // the last bytes of the HTTP answer, for its blank line
    unsigned char m_head[2] = {0, 0};
    size_t m_got = 0;          // bytes of the current part so far
    size_t m_lengthBytes = 0;  // 2 or 8 bytes of extended length
    uint64_t m_payload = 0;    // payload bytes still to skip
    bool m_frameMasked = false;
    bool m_masked = false;
};

// Watches the connection on socket `fd` (and its TLS object `ssl`, or null) from now on; called
// before the upgrade request goes out. Replaces any earlier connection.
void FrameGuardWatch(int fd, void* ssl);
// Stops watching (the connection has ended).
void FrameGuardStop();
// A masked frame has come on the watched connection.
bool FrameGuardMaskedSeen();
// The server has closed the watched connection: its end has been read (a read that returned 0).
bool FrameGuardPeerClosed();
