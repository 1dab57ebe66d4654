// OCPP-J websocket client to the CSMS (libwebsockets). The library is entered from the service
// thread only: other threads queue messages and wake the service loop (lws_cancel_service), which
// asks for writable callbacks on the live connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

struct lws_context_creation_info;
struct lws_retry_bo;

enum CONNECTION_STATUS { DISCONNECT = 0, CONNECTED = 1 };

// Last status told to the OCPP client: -1 unknown (nothing told yet), DISCONNECT or CONNECTED.
extern std::atomic<int> nowConnectStaus;

// Client certificate of the station (below the station path root).
#define CLIENT_CERT_PATH "/etc/ssl/certs/client/cert.crt"
#define CLIENT_KEY_PATH "/etc/ssl/certs/client/cert.key"

// Longest accepted settings; longer ones are refused with an error line at start.
constexpr size_t kMaxWsPath = 126;      // websocket path
constexpr size_t kMaxUrl = 253;         // host name or address
constexpr size_t kMaxCredentials = 255; // cpid ":" password

// Builds the settings, makes the first connection request (at most firstConnectAttempts, 3 s
// apart) and keeps the link up for ever in the service thread. 0, or -1 when the settings are
// refused or the first connection gives up.
int websocket_init();

// Queues one message (the text of `str` up to its first NUL) for the CSMS and wakes the service
// thread; never waits. -1 when `str` is null, before the first connection handle, or while the
// status is DISCONNECT (logged).
int websocket_send(const char* str, size_t len);

// Tells the OCPP client the link status (0 or 1; other values do nothing) on /tmp/cpio_in (held
// until the OCPP client first opens it; only the newest one is held, cppipe_send_status).
void sendConnectStaus(int newStatus);

// The text of the connection-status message.
std::string ConnectStatusMessage(int status);

// The idle policy of the link from ws_ping_pong_interval, set on the context and on every
// connection request: pings after the interval, a drop after twice it plus 10 s; for 0 neither.
const lws_retry_bo* LinkIdlePolicy();
// The settings of the link's context (the files below the station path root, the idle policy,
// the library's own stage time-outs beyond the connection deadline).
void LinkContextSettings(lws_context_creation_info* info);

// websocket path from path, pathsep (absent: "/") and cpid.
std::string BuildWsPath(const char* path, const char* pathsep, const char* cpid);

// The Host header of the opening handshake: the address, and the port when it is not the scheme's
// default (80, or 443 with TLS); an IPv6 address in brackets.
std::string HostHeader(const char* url, int port, int tlsFlags);

// libwebsockets client flags from ssl_on and accept_self_sign.
int TlsFlags(int sslOn, int acceptSelfSign);

// "Basic " and the Base64 of cpid ":" password, or "" when there is no password.
std::string BasicAuthorization(const char* cpid, const char* password);

// Frees every queued message.
void websocket_unInit();
