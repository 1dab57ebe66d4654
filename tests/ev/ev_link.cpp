// SDP client, TCP/TLS connection and V2GTP framing of the test EV.
#include "ev_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mono_clock.h"

namespace testev {

namespace {

// Asks for a station's address over UDP, then carries length-prefixed packets over one TCP or TLS
// connection. SdpDiscover sends what SdpRequest builds and accepts a datagram once
// ParseSdpResponse and the security byte agree; its answer supplies the address and port that
// Connect needs. After Connect, SendPayload frames the data for WriteAll, and ReceivePayload calls
// ReadExact for the header and then the body under one deadline. m_ssl selects the path: null
// means plain socket calls, otherwise OpenSSL ones. Deadlines are points on the monotonic clock,
// which LeftMs turns into poll() waits.
int64_t NowMs() { return station::MonoClock::MonoNowMs(); }

// Clamps a passed deadline to 0, because poll() takes a negative time-out as a wait without limit.
// For deadline 5000, a clock at 4800 gives 200 and one at 5100 gives 0.
int LeftMs(int64_t deadlineMs) {
    const int64_t left = deadlineMs - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Takes the oldest queued OpenSSL error and drops the rest, so a later failure does not report a
// leftover. With an empty queue the text is empty.
std::string SslError() {
    char buf[256] = "";
    unsigned long e = ERR_get_error();
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

// Eight header bytes with a big-endian payload length of 2, then security and transport. For TLS
// the packet is 01 FE 90 00 00 00 00 02 00 00.
std::vector<uint8_t> SdpRequest(uint8_t security) {
    return {0x01, 0xFE, kSdpRequest >> 8, kSdpRequest & 0xFF, 0, 0, 0, 2, security, 0x00};
}

// The size test comes first and makes the fixed indexes up to 27 valid. The fields are written
// before the final port test, so a false result can leave a changed answer behind.
bool ParseSdpResponse(const uint8_t* d, size_t n, EvSdpAnswer* answer) {
    if (n != 28 || d[0] != 0x01 || d[1] != 0xFE) return false;
    if (((d[2] << 8) | d[3]) != kSdpResponse) return false;
    // The payload is 16 address bytes, 2 port bytes, 1 security byte and 1 transport byte, hence
    // 20.
    if (d[4] != 0 || d[5] != 0 || d[6] != 0 || d[7] != 20) return false;
    if (d[27] != 0x00) return false;  // only TCP is usable
    memcpy(answer->address, d + 8, 16);
    // Network byte order: 0xC3 0x50 gives 50000.
    answer->port = (d[24] << 8) | d[25];
    answer->security = d[26];
    answer->transport = d[27];
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, answer->address, text, sizeof text);
    answer->addressText = text;
    return answer->port != 0;
}

// The length field counts the payload without the header, most significant byte first: 300 bytes
// give 00 00 01 2C and a packet of 308. An empty payload gives a bare header.
std::vector<uint8_t> FrameV2gtp(const std::vector<uint8_t>& payload, uint16_t type) {
    std::vector<uint8_t> out(8 + payload.size());
    const uint32_t n = static_cast<uint32_t>(payload.size());
    out[0] = 0x01;
    out[1] = 0xFE;
    out[2] = type >> 8;
    out[3] = type & 0xFF;
    out[4] = n >> 24;
    out[5] = (n >> 16) & 0xFF;
    out[6] = (n >> 8) & 0xFF;
    out[7] = n & 0xFF;
    if (!payload.empty()) memcpy(out.data() + 8, payload.data(), payload.size());
    return out;
}

// Makes up to sdpAttempts tries, with a listening window of sdpTimeoutMs after each request. The
// answer is meaningful only with kEvOk, since a datagram rejected for its security byte has
// already been parsed into it.
int SdpDiscover(const EvConfig& config, EvSdpAnswer* answer,
                const std::function<void(const std::string&)>& log) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kEvErrSdp;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(config.sdpPort));
    if (inet_pton(AF_INET6, config.sdpAddress.c_str(), &to.sin6_addr) != 1) {
        close(fd);
        log("SDP: bad address " + config.sdpAddress);
        return kEvErrConfig;
    }
    if (!config.sdpInterface.empty()) {
        unsigned index = if_nametoindex(config.sdpInterface.c_str());
        if (index == 0) {
            close(fd);
            log("SDP: no interface " + config.sdpInterface);
            return kEvErrConfig;
        }
        // The scope ties a link-local destination to this interface; the socket option below picks
        // the same one for outgoing multicast.
        to.sin6_scope_id = index;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    }
    const uint8_t security = config.tls ? kSdpSecurityTls : kSdpSecurityNone;
    const std::vector<uint8_t> req = SdpRequest(security);
    for (int attempt = 1; attempt <= config.sdpAttempts; ++attempt) {
        log("SDP request " + std::to_string(attempt) + " to [" + config.sdpAddress + "]:" +
            std::to_string(config.sdpPort) + (config.tls ? " (TLS)" : " (TCP)"));
        sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Fixed once per attempt, so a stream of foreign datagrams cannot stretch the window.
        const int64_t deadline = NowMs() + config.sdpTimeoutMs;
        while (LeftMs(deadline) > 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, LeftMs(deadline)) <= 0) break;
            // Larger than the 28 bytes expected, so an overlong datagram shows its excess length
            // and is rejected instead of being cut to a valid size.
            uint8_t buf[64];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) continue;
            // An answer that asks for another security than requested is not ours.
            if (ParseSdpResponse(buf, static_cast<size_t>(n), answer) && answer->security == security) {
                log("SDP answer: [" + answer->addressText + "]:" + std::to_string(answer->port));
                close(fd);
                return kEvOk;
            }
            log("SDP: ignored a datagram of " + std::to_string(n) + " bytes");
        }
    }
    close(fd);
    return kEvErrSdp;
}

EvLink::~EvLink() { Close(); }

// Can be called repeatedly, as each handle is reset after release. TLS goes first because
// SSL_shutdown still needs the open socket; SSL_free leaves the descriptor open, since SSL_set_fd
// does not hand over its ownership.
void EvLink::Close() {
    if (m_ssl != nullptr) {
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_ctx != nullptr) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

// Drops an existing connection first, so one object can connect again. Failures after the socket
// is created go through Close(), except a failed socket() itself, which leaves m_fd negative;
// Open() is therefore false after an error.
int EvLink::Connect(const std::string& address, int port, unsigned scope, const EvConfig& config,
                    std::string* error) {
    Close();
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_scope_id = scope;
    if (inet_pton(AF_INET6, address.c_str(), &to.sin6_addr) != 1) {
        *error = "bad address " + address;
        return kEvErrConfig;
    }
    // Non-blocking so that connect() returns at once and the poll() below can enforce
    // connectTimeoutMs.
    m_fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return kEvErrConnect;
    }
    const int64_t deadline = NowMs() + config.connectTimeoutMs;
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            *error = std::string("connect: ") + strerror(errno);
            Close();
            return kEvErrConnect;
        }
        pollfd p{m_fd, POLLOUT, 0};
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writability alone does not mean success, as a refused connection also wakes poll().
        // SO_ERROR holds the real outcome, and soerr staying 0 here is reported as a time-out.
        if (poll(&p, 1, LeftMs(deadline)) <= 0 ||
            getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
            *error = std::string("connect: ") + (soerr != 0 ? strerror(soerr) : "time-out");
            Close();
            return kEvErrConnect;
        }
    }
    // Blocking from here; every read waits in poll() first, and the TLS handshake is bounded by
    // the socket time-outs.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    if (!config.tls) return kEvOk;

    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{config.connectTimeoutMs / 1000, (config.connectTimeoutMs % 1000) * 1000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (m_ctx == nullptr) {
        *error = "TLS context: " + SslError();
        Close();
        return kEvErrConnect;
    }
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    if (config.tlsSkipVerify) {
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        // The station's chain must end at the given root (or the system's roots without one).
        const bool loaded = config.tlsRootFile.empty()
                                ? SSL_CTX_set_default_verify_paths(m_ctx) == 1
                                : SSL_CTX_load_verify_locations(m_ctx, config.tlsRootFile.c_str(), nullptr) == 1;
        if (!loaded) {
            *error = "TLS root " + config.tlsRootFile + ": " + SslError();
            Close();
            return kEvErrConfig;
        }
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    }
    m_ssl = SSL_new(m_ctx);
    if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_fd) != 1 || SSL_connect(m_ssl) != 1) {
        *error = "TLS handshake: " + SslError();
        // The verification result is read before Close() frees m_ssl; it adds the certificate
        // reason to the general handshake error.
        if (m_ssl != nullptr && SSL_get_verify_result(m_ssl) != X509_V_OK) {
            *error += std::string(" (") + X509_verify_cert_error_string(SSL_get_verify_result(m_ssl)) + ")";
        }
        // No close_notify on a failed handshake.
        if (m_ssl != nullptr) SSL_set_quiet_shutdown(m_ssl, 1);
        Close();
        return kEvErrConnect;
    }
    return kEvOk;
}

// Loops because a send may accept just part of the data; done marks where the next one continues.
// A zero or negative result ends the packet, which may then be partly sent.
int EvLink::WriteAll(const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w;
        if (m_ssl != nullptr) {
            w = SSL_write(m_ssl, data + done, static_cast<int>(n - done));
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the process.
            w = send(m_fd, data + done, n - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
        }
        if (w <= 0) return kEvErrClosed;
        done += static_cast<size_t>(w);
    }
    return kEvOk;
}

int EvLink::SendPayload(const std::vector<uint8_t>& payload) {
    if (m_fd < 0) return kEvErrClosed;
    const std::vector<uint8_t> packet = FrameV2gtp(payload);
    return WriteAll(packet.data(), packet.size());
}

// Returns kEvOk only with all n bytes in place. On a time-out or a closed connection, bytes
// already taken from the stream are not put back, so the next read would start in mid-packet.
int EvLink::ReadExact(uint8_t* out, size_t n, int64_t deadlineMs) {
    size_t done = 0;
    while (done < n) {
        // OpenSSL may hold decrypted bytes from a record it has already read. The socket can then
        // look idle, and polling it would wait for data that is already here.
        const bool buffered = m_ssl != nullptr && SSL_pending(m_ssl) > 0;
        if (!buffered) {
            pollfd p{m_fd, POLLIN, 0};
            const int left = LeftMs(deadlineMs);
            if (left == 0) return kEvErrTimeout;
            int pr = poll(&p, 1, left);
            // The interrupted wait is repeated with the time left, not with the full time-out.
            if (pr < 0 && errno == EINTR) continue;
            if (pr == 0) return kEvErrTimeout;
            if (pr < 0) return kEvErrClosed;
        }
        ssize_t r;
        if (m_ssl != nullptr) {
            r = SSL_read(m_ssl, out + done, static_cast<int>(n - done));
            if (r <= 0) {
                int e = SSL_get_error(m_ssl, static_cast<int>(r));
                if (e == SSL_ERROR_WANT_READ) continue;  // a record without application data
                return kEvErrClosed;
            }
        } else {
            r = recv(m_fd, out + done, n - done, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return kEvErrClosed;
        }
        done += static_cast<size_t>(r);
    }
    return kEvOk;
}

// Header and body share one deadline, so a slow header leaves less time for the body. After
// kEvErrFraming the body is still unread and the stream is no longer aligned to a packet start.
int EvLink::ReceivePayload(std::vector<uint8_t>* payload, int timeoutMs) {
    if (m_fd < 0) return kEvErrClosed;
    const int64_t deadline = NowMs() + timeoutMs;
    uint8_t h[8];
    int rc = ReadExact(h, sizeof h, deadline);
    if (rc != kEvOk) return rc;
    // The casts come before the shifts so that a high first byte does not overflow a signed int.
    // Bytes 00 00 01 2C give 300.
    const uint32_t n = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
    if (h[0] != 0x01 || h[1] != 0xFE || ((h[2] << 8) | h[3]) != kV2gtpExi || n == 0 || n > kMaxPayload) {
        return kEvErrFraming;
    }
    // Sized only after n has passed the limit check above, so the received length cannot drive a
    // huge allocation.
    payload->assign(n, 0);
    return ReadExact(payload->data(), n, deadline);
}

}  // namespace testev
