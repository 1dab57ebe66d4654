// TLS side of the V2G transport: the server context of TLS_Server and the per-connection TLS
// object of TLS_Client (OpenSSL 3).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "JxUtils.h"
#include "debug_log.h"
#include "ipv6/ipv6.h"
#include "mono_clock.h"
#include "config/result_codes.h"

namespace {

// Text of the oldest error in OpenSSL's queue (the queue is emptied).
std::string SslErrorText() {
    char text[256] = "unknown";
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    return text;
}

// Pass phrase callback: hands over the configured pass phrase and nothing else. OpenSSL's own
// default would ask on the terminal when no phrase is set, which would hang a station service.
int PassPhrase(char* buffer, int size, int /*rwflag*/, void* userdata) {
    const auto* phrase = static_cast<const std::string*>(userdata);
    if (phrase == nullptr || phrase->empty() || size <= 0) return 0;
    const int n = static_cast<int>(phrase->size()) < size ? static_cast<int>(phrase->size()) : size;
    std::memcpy(buffer, phrase->data(), static_cast<size_t>(n));
    return n;
}

// Waits for the socket as the last TLS call asked (read or write) until the deadline: true when
// the socket is ready, false on time-out or error.
bool WaitForSsl(int fd, int sslError, const station::MonoDeadline& deadline) {
    pollfd p{};
    p.fd = fd;
    p.events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    for (;;) {
        const int64_t left = deadline.RemainingMs();
        if (left <= 0) return false;
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

// ---- TLS_Server ---------------------------------------------------------------------------------

TLS_Server::~TLS_Server() {
    TerminateObserveThread();
    for (Handshake& h : m_handshakes) delete h.client;
    m_handshakes.clear();
    if (m_pSslCtx != nullptr) {
        SSL_CTX_free(m_pSslCtx);
        m_pSslCtx = nullptr;
    }
}

bool TLS_Server::Initialize() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        DBG_OUT(DBG_ERR, "Openssl: %s\n", SslErrorText().c_str());
        return false;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_cipher_list(ctx, kTlsCipherList) != 1) {
        SSL_CTX_free(ctx);
        DBG_OUT(DBG_ERR, "Failed to set cipher list %s\n", kTlsCipherList);
        return false;
    }
    // The fatal set-up errors below end the process with status 1: a station whose TLS identity
    // cannot be loaded must not look healthy to its supervisor.
    // Each names the setting ([MAIN] of the configuration) and the file it gave, with OpenSSL's
    // reason (a missing file, a file that holds no PEM, a key that does not fit).
    if (SSL_CTX_load_verify_locations(ctx, m_files.caChainFile.c_str(), nullptr) != 1) {
        DBG_OUT(DBG_ERR, "Error setting the verify locations. [MAIN] CaChainFile = \"%s\": %s\n",
                m_files.caChainFile.c_str(), SslErrorText().c_str());
        SSL_CTX_free(ctx);  // the process ends: nothing of it is left behind
        std::exit(1);
    }
    SSL_CTX_set_verify_depth(ctx, kTlsVerifyDepth);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        DBG_OUT(DBG_ERR, "Call to SSL_CTX_set_default_verify_paths failed");
        return false;
    }
    if (SSL_CTX_use_certificate_file(ctx, m_files.certificateFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        DBG_OUT(DBG_ERR, "Openssl: [MAIN] CertificateFile = \"%s\": %s\n",
                m_files.certificateFile.c_str(), SslErrorText().c_str());
        SSL_CTX_free(ctx);
        std::exit(1);
    }
    SSL_CTX_set_default_passwd_cb(ctx, PassPhrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &m_files.privateKeyPassword);
    const bool keyLoaded =
        SSL_CTX_use_PrivateKey_file(ctx, m_files.privateKeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    const bool keyOk = keyLoaded && SSL_CTX_check_private_key(ctx) == 1;
    // The pass phrase is needed only for this load: forget it.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    OPENSSL_cleanse(&m_files.privateKeyPassword[0], m_files.privateKeyPassword.size());
    m_files.privateKeyPassword.clear();
    if (!keyOk) {
        DBG_OUT(DBG_ERR, "Openssl: [MAIN] PrivateKeyFile = \"%s\": %s\n",
                m_files.privateKeyFile.c_str(),
                keyLoaded ? "the key does not belong to [MAIN] CertificateFile"
                          : SslErrorText().c_str());
        ERR_print_errors_fp(stdout);
        fflush(stdout);
        SSL_CTX_free(ctx);
        std::exit(1);
    }
    // Ephemeral ECDH on P-256 only (OpenSSL 3 has no temporary-key callback; the group list does
    // the same for TLS 1.2 and 1.3).
    if (SSL_CTX_set1_groups_list(ctx, kTlsEcdhCurve) != 1) {
        DBG_OUT(DBG_ERR, "Openssl: %s\n", SslErrorText().c_str());
        SSL_CTX_free(ctx);
        std::exit(1);
    }
    // No verification mode: the vehicle is not asked for a certificate.
    m_pSslCtx = ctx;
    return TCP_Server::Initialize();
}

int TLS_Server::TskProc() {
    if (m_sock < 0) return 0;
    // While handshakes are in progress the turn goes on serving them as their bytes come, so
    // that no round trip of a handshake waits for the pause between two turns.
    station::MonoDeadline turn;
    turn.Start(kAcceptWaitMs);
    do {
        PollOnce(turn.RemainingMs());
    } while (!m_handshakes.empty() && !turn.Expired() && m_run_flag.load());
    return 0;
}

void TLS_Server::PollOnce(int64_t waitMs) {
    // The listening socket and every handshake in progress; the wait ends at the nearest
    // handshake limit at the latest.
    std::vector<pollfd> fds(m_handshakes.size() + 1);
    fds[0].fd = m_sock;
    fds[0].events = POLLIN;
    for (size_t i = 0; i < m_handshakes.size(); ++i) {
        fds[i + 1].fd = m_handshakes[i].client->m_sock;
        fds[i + 1].events = m_handshakes[i].events;
        const int64_t left = m_handshakes[i].deadline.RemainingMs();
        if (left < waitMs) waitMs = left;
    }
    const int r = poll(fds.data(), fds.size(), static_cast<int>(waitMs));
    if (r < 0 && errno != EINTR) DBG_OUT(DBG_ALWAYS, "Select errno = %d\r\n", errno);
    // Handshakes first, from the last so that removals keep the earlier indices; those that
    // were not ready only go when their limit has passed.
    for (size_t i = m_handshakes.size(); i-- > 0;) {
        Handshake& h = m_handshakes[i];
        if (r > 0 && fds[i + 1].revents != 0) {
            StepHandshake(i);
        } else if (h.deadline.Expired()) {
            printf("accept error. error code =  %d\n. handshake not done within %d ms\n",
                   h.events == POLLOUT ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ,
                   m_nHandshakeTimeoutMs);
            fflush(stdout);
            delete h.client;
            m_handshakes.erase(m_handshakes.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if (r > 0 && (fds[0].revents & POLLIN) != 0) {
        for (int fd = AcceptOne("TLS", DBG_DEBUG, 0); fd >= 0; fd = AcceptOne("TLS", DBG_DEBUG, 0)) {
            StartHandshake(fd);
            if (!m_run_flag.load()) break;
        }
    }
}

void TLS_Server::StartHandshake(int fd) {
    auto* client = new TLS_Client(fd);
    // Only the vehicle that SLAC matched gets a handshake: any other host is closed at once.
    unsigned char ip[16];
    unsigned char mac[6];
    if (!client->GetPeerIP(ip)) {
        delete client;
        return;
    }
    ExtractMacFromIPv6(ip, mac);
    if (LookupEVSE(mac) == nullptr) {
        DBG_OUT(DBG_ALWAYS, "No matching device. %d\n", ERR_V2G_NO_MATCHING_DEVICE);
        delete client;
        return;
    }
    if (client->SslStart(m_pSslCtx) == 0) {
        delete client;
        return;
    }
    Handshake h{client, station::MonoDeadline(), POLLIN};
    h.deadline.Start(m_nHandshakeTimeoutMs);
    m_handshakes.push_back(h);
    // The ClientHello may be there already.
    StepHandshake(m_handshakes.size() - 1);
}

bool TLS_Server::StepHandshake(size_t index) {
    Handshake& h = m_handshakes[index];
    const int rc = h.client->SslStep(&h.events);
    if (rc == 0) return true;
    TLS_Client* client = h.client;
    m_handshakes.erase(m_handshakes.begin() + static_cast<std::ptrdiff_t>(index));
    if (rc < 0) {
        delete client;
    } else {
        RegisterClient(client);
    }
    return false;
}

// ---- TLS_Client ---------------------------------------------------------------------------------

TLS_Client::~TLS_Client() {
    if (m_ssl != nullptr) {
        // A quiet shutdown: one close_notify when the socket takes it, no wait for the peer's.
        if (m_sock >= 0) SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
}

int TLS_Client::SslStart(SSL_CTX* context) {
    if (context == nullptr || m_sock < 0) return 0;
    m_ssl = SSL_new(context);
    if (m_ssl == nullptr) return 0;
    SSL_set_fd(m_ssl, m_sock);
    if (SSL_set_cipher_list(m_ssl, kTlsCipherList) != 1) {
        printf("Error setting the cipher list.\n");
        fflush(stdout);
        std::exit(1);
    }
    // The connection stays non-blocking: the handshake and every later read or write wait with a
    // limit, so a silent or slow peer never holds a thread.
    const int flags = fcntl(m_sock, F_GETFL, 0);
    if (flags < 0 || fcntl(m_sock, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    return 1;
}

int TLS_Client::SslStep(short* events) {
    if (m_ssl == nullptr) return -1;
    ERR_clear_error();
    const int r = SSL_accept(m_ssl);
    if (r != 1) {
        const int error = SSL_get_error(m_ssl, r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (events != nullptr) *events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
            return 0;
        }
        printf("accept error. error code =  %d\n.", error);
        ERR_print_errors_fp(stdout);
        fflush(stdout);
        ERR_clear_error();
        return -1;
    }
    if (SSL_get_verify_result(m_ssl) != X509_V_OK) {
        printf("SSL Client Authentication error\n");
        fflush(stdout);
        return -1;
    }
    DBG_OUT(DBG_INFO, "SSL connection on socket %x,Version: %s, Cipher: %s\n", static_cast<unsigned>(m_sock),
            SSL_get_version(m_ssl), SSL_get_cipher(m_ssl));
    return 1;
}

int TLS_Client::SslInit(SSL_CTX* context, int timeoutMs) {
    if (SslStart(context) == 0) return 0;
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    for (;;) {
        short events = POLLIN;
        const int rc = SslStep(&events);
        if (rc != 0) return rc > 0 ? 1 : 0;
        if (!WaitForSsl(m_sock, events == POLLOUT ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ,
                        deadline)) {
            printf("accept error. error code =  %d\n. handshake not done within %d ms\n",
                   events == POLLOUT ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ, timeoutMs);
            fflush(stdout);
            ERR_clear_error();
            return 0;
        }
    }
}

int TLS_Client::Send(const unsigned char* data, int length) {
    if (TskProc() != 0) return 0;
    DBG_OUT(DBG_DEBUG, "TLS Send %d bytes to evcc.\n", length);
    DBG_HEX(DBG_DEBUG, data, length);
    DBG_OUT_RAW(DBG_DEBUG, "\n");
    if (length <= 0 || m_ssl == nullptr) return 0;
    station::MonoDeadline deadline;
    deadline.Start(kTlsWriteTimeoutMs);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_write(m_ssl, data, length);
        if (r > 0) return r;
        const int error = SSL_get_error(m_ssl, r);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
            WaitForSsl(m_sock, error, deadline)) {
            continue;
        }
        ERR_clear_error();
        return -1;
    }
}

int TLS_Client::Read(unsigned char* buffer, int length) {
    if (TskProc() != 0) return 0;
    if (m_ssl == nullptr) return -1;
    // Bytes that the TLS layer already decrypted do not show on the socket: they count as ready.
    if (SSL_pending(m_ssl) <= 0) {
        const int ready = WaitReadable(0);
        if (ready <= 0) return ready;
    }
    ERR_clear_error();
    const int n = SSL_read(m_ssl, buffer, length);
    if (n > 0) {
        DBG_OUT(DBG_DEBUG, "TLS recv %d bytes from evcc.\n", n);
        DBG_HEX(DBG_DEBUG, buffer, n);
        DBG_OUT_RAW(DBG_DEBUG, "\n");
        return n;
    }
    const int error = SSL_get_error(m_ssl, n);
    ERR_clear_error();
    // A record not yet complete, or a handshake message only (TLS 1.3 tickets): nothing yet.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the peer closed the TLS connection
    return -1;
}

bool TLS_Client::HasBufferedInput() const {
    return m_ssl != nullptr && SSL_pending(m_ssl) > 0;
}
