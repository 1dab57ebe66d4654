// V2G transport on IPv6: the socket base IPv6, the listening TCP_Server (50001) and TLS_Server
// (50002), the connections TCP_Client and TLS_Client that a session reads from and writes to, and
// network_init, which starts both servers and the SDP responder (sdp.h).
//
// A connection is served only when it comes from the vehicle that SLAC matched on a gun: the peer
// MAC, derived from the interface identifier of its IPv6 address, must name an adapter
// (GunLookup, which the program's top implements over its guns). RegisterClient then hands it to
// the ClientSink, which the session layer implements: it makes a session of it, registers it with
// the adapter and starts its thread. Both are handed to the servers before they start
// (TransportLinks).
//
// Threads: each server runs its own accept loop (10 ms); a client is used only by its session's
// thread and is never run as a thread itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ThreadBase.h"
#include "mono_clock.h"

class EvseInterface;
class SeccConfigs;
class TCP_Client;

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

constexpr int kSdpPort = 15118;
constexpr int kTcpPort = 50001;
constexpr int kTlsPort = 50002;
constexpr int kListenBacklog = 10;
constexpr int kAcceptWaitMs = 1000;
constexpr int kServerIntervalUs = 10000;
// Cipher list of the TLS server (TLS 1.2 and older; no anonymous, RSA key exchange, RC4 or MD5).
constexpr const char* kTlsCipherList = "HIGH:!aNULL:!kRSA:!RC4:!MD5";
// Key exchange group of ISO 15118-2 (secp256r1).
constexpr const char* kTlsEcdhCurve = "prime256v1";
constexpr int kTlsVerifyDepth = 10;
// A vehicle completes the handshake within this limit or is dropped, so that no host on the link
// can hold the TLS server's accept loop (ISO 15118-2 allows 2 s for V2G messages; the handshake
// gets a few round trips more).
constexpr int kTlsHandshakeTimeoutMs = 5000;
// A TLS write that cannot go out within this limit fails (the peer stopped reading).
constexpr int kTlsWriteTimeoutMs = 5000;

// The station's guns as the transport sees them.
class GunLookup {
public:
    virtual ~GunLookup() = default;
    // The adapter whose SLAC run matched the vehicle MAC (6 bytes), or none.
    virtual EvseInterface* LookupEVSE(const uint8_t* mac) = 0;
};

// Where an accepted connection of a matched vehicle goes.
class ClientSink {
public:
    virtual ~ClientSink() = default;
    // Makes a running session of `client` on the gun `evse` (takes the client in every case):
    // 0, or -1100 (session set-up failed), -1101 (the adapter refused it).
    virtual int OpenSession(TCP_Client* client, EvseInterface* evse) = 0;
};

// What the servers need of the layers above them; a server without a lookup serves no one.
struct TransportLinks {
    GunLookup* guns = nullptr;
    ClientSink* clients = nullptr;
};

class IPv6 : public ThreadBase {
public:
    IPv6() = default;
    ~IPv6() override;
    const char* ThreadName() const override { return "IPv6"; }

    virtual bool Initialize() = 0;
    // Closes the socket (when open) and forgets it.
    virtual void Disconnect();

    // The first IPv6 address that the system lists for the interface m_dev_name; false (output
    // untouched) when there is none or the list cannot be read.
    bool GetLocalIP(unsigned char* ip16);

    void SetPort(int port) { m_port = port; }
    void SetDevName(const char* name) { m_dev_name = name != nullptr ? name : ""; }
    // The gun lookup and the session sink of a server; set before Initialize.
    void SetLinks(const TransportLinks& links) { m_links = links; }

    int m_sock = -1;
    int m_port = -1;
    std::string m_dev_name;  // empty: none

protected:
    // Closes m_sock when it is open and sets it to -1.
    void CloseSocket();
    // The adapter that matched `mac` through the handed-in lookup, or none.
    EvseInterface* LookupEVSE(const uint8_t* mac) const {
        return m_links.guns != nullptr ? m_links.guns->LookupEVSE(mac) : nullptr;
    }

    TransportLinks m_links;
};

class TCP_Client : public IPv6 {
public:
    explicit TCP_Client(int descriptor);
    ~TCP_Client() override;
    const char* ThreadName() const override { return "TCP_Client"; }

    bool Initialize() override { return true; }
    // Connection test: 0 while the kernel reports the TCP state ESTABLISHED, else -1 (logged).
    int TskProc() override;
    bool IsConnected();

    // One write of the bytes; its result, or 0 when the connection is no longer established.
    virtual int Send(const unsigned char* data, int length);
    // One read of at most `length` bytes when some are ready: its result (0 at end of stream, -1
    // on error); 0 when nothing is ready or the connection is gone.
    virtual int Read(unsigned char* buffer, int length);
    virtual bool IsSecureClient() const { return false; }
    // Input that was already taken from the socket and waits in the connection (decrypted TLS
    // bytes): the socket does not show it as readable. The plain connection keeps none.
    virtual bool HasBufferedInput() const { return false; }
    // The socket is readable at this moment (input, end of stream or an error to collect).
    bool ReadableNow() const { return WaitReadable(0) > 0; }

    // The peer's IPv6 address (16 bytes); false (logged) when it cannot be read.
    bool GetPeerIP(unsigned char* ip16);
    // The MAC derived from the peer's IPv6 interface identifier.
    bool GetPeerMAC(unsigned char* mac6);

protected:
    // The kernel's TCP state of the socket (1 = ESTABLISHED), or -1 when it cannot be read.
    int ConnectState() const;
    // Readiness of the socket within `timeoutMs`: >0 readable, 0 not, -1 error.
    int WaitReadable(int timeoutMs) const;
};

class TLS_Client : public TCP_Client {
public:
    explicit TLS_Client(int descriptor) : TCP_Client(descriptor) {}
    ~TLS_Client() override;
    const char* ThreadName() const override { return "TLS_Client"; }

    int Send(const unsigned char* data, int length) override;
    int Read(unsigned char* buffer, int length) override;
    bool IsSecureClient() const override { return true; }
    bool HasBufferedInput() const override;

    // Server side of the handshake on the client's socket within kTlsHandshakeTimeoutMs (or
    // `timeoutMs`): 1 when the connection is up, 0 when the handshake failed or timed out (the
    // caller deletes the client, which closes the socket).
    int SslInit(SSL_CTX* context, int timeoutMs = kTlsHandshakeTimeoutMs);
    // The same handshake in steps, for a server that runs many at once: SslStart makes the TLS
    // object on the (now non-blocking) socket, 1 or 0 on failure; each SslStep goes as far as the
    // bytes at hand allow: 1 when the connection is up, 0 while it waits for the socket
    // (*events: POLLIN or POLLOUT), -1 when the handshake failed (logged).
    int SslStart(SSL_CTX* context);
    int SslStep(short* events);

    SSL* m_ssl = nullptr;
};

class TCP_Server : public IPv6 {
public:
    TCP_Server() = default;
    ~TCP_Server() override;
    const char* ThreadName() const override { return "TCP_Server"; }

    // Socket, bind to all IPv6 addresses on m_port, listen, thread (10 ms).
    bool Initialize() override;
    // One accept turn: waits up to 1 s for a connection and registers it and every other one
    // already waiting.
    int TskProc() override;
    // Turns an accepted connection into a running session through the client sink (takes the
    // client in every case): 0, or -1100 (no peer address, session set-up failed, no sink),
    // -1101 (the adapter refused it), -1102 (no gun matched the peer's MAC).
    virtual int RegisterClient(TCP_Client* client);
    bool Enable(bool) { return false; }

protected:
    // Opens, binds and listens; false (logged, socket closed) on failure.
    bool OpenListener();
    // Waits up to `waitMs` (default kAcceptWaitMs) and accepts: the new descriptor, or -1
    // (nothing, or an error).
    int AcceptOne(const char* kind, int logLevel, int waitMs = kAcceptWaitMs);
};

// Files and pass phrase of the TLS server (from the [MAIN] section of the configuration).
struct TlsServerFiles {
    std::string caChainFile;
    std::string certificateFile;
    std::string privateKeyFile;
    std::string privateKeyPassword;  // empty: the key is not encrypted
};

class TLS_Server : public TCP_Server {
public:
    TLS_Server() = default;
    ~TLS_Server() override;
    const char* ThreadName() const override { return "TLS_Server"; }

    void SetFiles(const TlsServerFiles& files) { m_files = files; }
    // OpenSSL server context, then as TCP_Server. A certificate, key or CA chain that cannot be
    // loaded ends the process with status 1: a station without its TLS identity must not run.
    bool Initialize() override;
    // One turn: waits up to 1 s for a new connection or for a handshake in progress to be able
    // to go on. The peer MAC is checked before the handshake, so a foreign host costs no
    // handshake; every handshake runs on its own, bounded by kTlsHandshakeTimeoutMs from its
    // accept, so a stalled peer holds up neither the accept nor another vehicle's handshake.
    int TskProc() override;
    // The handshake limit (tests shorten it).
    void SetHandshakeTimeoutMs(int ms) { m_nHandshakeTimeoutMs = ms; }

    SSL_CTX* m_pSslCtx = nullptr;

private:
    struct Handshake {
        TLS_Client* client;
        station::MonoDeadline deadline;
        short events;  // what its last step waits for
    };
    // One wait of at most `waitMs` for the listening socket and the handshakes, and what it found.
    void PollOnce(int64_t waitMs);
    // Takes one accepted connection: refused, handed on, or kept as a handshake in progress.
    void StartHandshake(int fd);
    // One step of the handshake at `index`; false when it left the list (up or dropped).
    bool StepHandshake(size_t index);

    TlsServerFiles m_files;
    int m_nHandshakeTimeoutMs = kTlsHandshakeTimeoutMs;
    std::vector<Handshake> m_handshakes;  // the server's thread only
};

// Deletes servers of an earlier call, then starts UDP_Server (15118), TCP_Server (50001) and
// TLS_Server (50002) on all IPv6 addresses with `links`, the TLS server with the files and pass
// phrase of `configs`; `interface` names the address that SDP answers carry.
// 0, or -2 / -4 / -6 when the SDP, TCP or TLS server failed to start.
int network_init(const char* interface, const TransportLinks& links, const SeccConfigs& configs);
// Deletes the servers that exist.
void network_destroy();

class UDP_Server;
extern UDP_Server* p_udp_server;
extern TCP_Server* p_tcp_server;
extern TLS_Server* p_tls_server;
