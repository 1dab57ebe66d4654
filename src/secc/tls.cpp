// TLS side of the V2G transport: the server context of TLS_Server and the per-connection TLS
// object of TLS_Client (OpenSSL 3).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "JxUtils.h"
#include "debug_log.h"
#include "ipv6.h"
#include "mono_clock.h"
#include "secc_main.h"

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
    if (SSL_CTX_load_verify_locations(ctx, m_files.caChainFile.c_str(), nullptr) != 1) {
        DBG_OUT(DBG_ERR, "Error setting the verify locations.\n");
        std::exit(1);
    }
    SSL_CTX_set_verify_depth(ctx, kTlsVerifyDepth);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        DBG_OUT(DBG_ERR, "Call to SSL_CTX_set_default_verify_paths failed");
        return false;
    }
    if (SSL_CTX_use_certificate_file(ctx, m_files.certificateFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        DBG_OUT(DBG_ERR, "Openssl: %s\n", SslErrorText().c_str());
        std::exit(1);
    }
    SSL_CTX_set_default_passwd_cb(ctx, PassPhrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &m_files.privateKeyPassword);
    const bool keyOk =
        SSL_CTX_use_PrivateKey_file(ctx, m_files.privateKeyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(ctx) == 1;
    // The pass phrase is needed only for this load: forget it.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    OPENSSL_cleanse(&m_files.privateKeyPassword[0], m_files.privateKeyPassword.size());
    m_files.privateKeyPassword.clear();
    if (!keyOk) {
        ERR_print_errors_fp(stdout);
        fflush(stdout);
        std::exit(1);
    }
    // Ephemeral ECDH on P-256 only (OpenSSL 3 has no temporary-key callback; the group list does
    // the same for TLS 1.2 and 1.3).
    if (SSL_CTX_set1_groups_list(ctx, kTlsEcdhCurve) != 1) {
        DBG_OUT(DBG_ERR, "Openssl: %s\n", SslErrorText().c_str());
        std::exit(1);
    }
    // No verification mode: the vehicle is not asked for a certificate.
    m_pSslCtx = ctx;
    return TCP_Server::Initialize();
}

int TLS_Server::TskProc() {
    if (m_sock < 0) return 0;
    const int fd = AcceptOne("TLS", DBG_DEBUG);
    if (fd < 0) return 0;
    auto* client = new TLS_Client(fd);
    // Only the vehicle that SLAC matched gets a handshake: any other host is closed at once and
    // cannot hold this loop.
    unsigned char ip[16];
    unsigned char mac[6];
    if (!client->GetPeerIP(ip)) {
        delete client;
        return 0;
    }
    ExtractMacFromIPv6(ip, mac);
    if (LookupEVSE(mac) == nullptr) {
        DBG_OUT(DBG_ALWAYS, "No matching device. %d\n", ERR_V2G_NO_MATCHING_DEVICE);
        delete client;
        return 0;
    }
    if (client->SslInit(m_pSslCtx, m_nHandshakeTimeoutMs) == 0) {
        delete client;
        return 0;
    }
    RegisterClient(client);
    return 0;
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

int TLS_Client::SslInit(SSL_CTX* context, int timeoutMs) {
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

    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_accept(m_ssl);
        if (r == 1) break;
        const int error = SSL_get_error(m_ssl, r);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
            WaitForSsl(m_sock, error, deadline)) {
            continue;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            printf("accept error. error code =  %d\n. handshake not done within %d ms\n", error,
                   timeoutMs);
        } else {
            printf("accept error. error code =  %d\n.", error);
            ERR_print_errors_fp(stdout);
        }
        fflush(stdout);
        ERR_clear_error();
        return 0;
    }
    if (SSL_get_verify_result(m_ssl) != X509_V_OK) {
        printf("SSL Client Authentication error\n");
        fflush(stdout);
        return 0;
    }
    DBG_OUT(DBG_INFO, "SSL connection on socket %x,Version: %s, Cipher: %s\n", m_sock,
            SSL_get_version(m_ssl), SSL_get_cipher(m_ssl));
    return 1;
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
