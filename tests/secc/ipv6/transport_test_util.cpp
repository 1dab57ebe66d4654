/*
 * Gives the transport tests their surroundings: a network namespace, shell commands, one
 * process-wide adapter, IPv6 sockets with bounded waits, and V2GTP and EXI bytes. A static
 * initialiser first points STATION_ROOT at a temporary directory, and TestGun later builds the
 * adapter on first use. MacOfAddress derives the MAC that MatchMac then hands to that adapter. A
 * test that wants its own namespace has to call EnterPrivateNetns before it opens sockets or
 * starts threads, because a socket stays in the namespace where it was created. Descriptors
 * returned by Connect6 and LoopbackPair belong to the caller.
 */
#include "transport_test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../common/pilot_files.h"
#include "JxUtils.h"
#include "mono_clock.h"
#include "secc_main.h"
#include "session/session_manage.h"

namespace {
// The adapter writes its hardware files (PWM, LED, emergency output) below STATION_ROOT: keep
// them out of the real /sys before anything reads the root.
const bool kRootSet = [] {
    // mkdtemp replaces the X's in place, so the pattern must be a writable local array. The
    // returned pointer refers to that array; setenv copies the text, so the variable outlives it.
    char pattern[] = "/tmp/transport-root-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir != nullptr) station_test_paths::KeepPilotFilesInMemory(dir);
    if (dir != nullptr) setenv("STATION_ROOT", dir, 1);
    return dir != nullptr;
}();
}  // namespace

bool EnterPrivateNetns() {
    (void)kRootSet;
    if (geteuid() != 0) return false;
    // This affects the calling thread and what it starts later, not threads that already run. The
    // new namespace begins with its loopback interface down, so ::1 is unreachable until the ip
    // command has succeeded.
    if (unshare(CLONE_NEWNET) != 0) return false;
    return Shell("ip link set lo up") == 0;
}

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // A command killed by a signal has no exit status and also gives -1. A command the shell
    // cannot find gives the shell's own status, 127.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string ShellOutput(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    // The pipe is read to its end first; closing it earlier could end a command that is still
    // writing. pclose then waits for the shell and yields its wait status.
    const int s = pclose(p);
    if (status != nullptr) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

EvseInterface* TestGun() {
    static EvseInterface* gun = [] {
        (void)kRootSet;
        // The adapter is created once and not deleted here, so s_pGunImp stays valid for station
        // threads until the process ends. The registry is set before the pointer is published
        // under the lock, so a reader holding that lock finds the adapter already connected to the
        // session manager.
        auto* g = new EvseInterface(0);
        g->SetSessionRegistry(&g_sessionManage);
        std::lock_guard<std::mutex> lock(m_muteEVSE);
        s_pGunImp = g;
        return g;
    }();
    return gun;
}

void MatchMac(const unsigned char* mac) {
    // Each call reports a new match, so a test can switch to a foreign MAC and later back to the
    // real one on the same adapter.
    TestGun()->EventSLAC(kSLACStateMatched, 10, mac);
}

void MacOfAddress(const char* address, unsigned char* mac) {
    unsigned char ip[16] = {};
    // The result is not checked, so the caller must pass a valid numeric IPv6 address; host names
    // are not resolved.
    inet_pton(AF_INET6, address, ip);
    ExtractMacFromIPv6(ip, mac);
}

int Connect6(const char* address, int port, unsigned scope) {
    // Close-on-exec keeps the descriptor out of commands started by Shell. An inherited copy would
    // hold the connection open after the test closes its own.
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_scope_id = scope;
    inet_pton(AF_INET6, address, &addr.sin6_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool LoopbackPair(int* client, int* server) {
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(addr);
    // Port 0 lets the kernel choose a free port, and getsockname writes it back into addr for the
    // connect below. The backlog lets that connect complete before accept4 is called, so one
    // thread can play both sides.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listener);
        return false;
    }
    *client = Connect6("::1", ntohs(addr.sin6_port));
    *server = *client >= 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    // The accepted connection does not depend on the listener, which has done its work.
    close(listener);
    return *client >= 0 && *server >= 0;
}

bool ReadExactly(int fd, uint8_t* out, size_t n, int timeoutMs) {
    // One deadline covers the whole read, so a peer that sends a byte now and then cannot extend
    // it. On failure, bytes already received stay in out and are gone from the socket.
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(deadline.RemainingMs());
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool PeerClosed(int fd, int timeoutMs) {
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(deadline.RemainingMs());
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        uint8_t b[256];
        // Data that arrives before the close, such as a TLS alert, is read and discarded while the
        // same deadline runs on. A reset counts as closed too: TCP sends one when the peer closes
        // with unread input, as can happen after garbage.
        const ssize_t r = recv(fd, b, sizeof(b), 0);
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET;
    }
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // peer into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

Bytes Hex(const char* text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. Other characters are skipped, so "80
    // 00" gives 0x80 and 0x00; a last digit without a partner is dropped.
    int high = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const uint8_t* data, size_t n) {
    std::string s;
    // Two digits and the terminating zero; %02x pads, so 0x05 becomes "05".
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", data[i]);
        s += b;
    }
    return s;
}

Bytes Packet(const Bytes& payload, uint16_t type) {
    Bytes p = {0x01, 0xFE, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    // The length counts the payload without the 8 header bytes, most significant byte first: 5000
    // bytes are written as 00 00 13 88.
    const uint32_t n = static_cast<uint32_t>(payload.size());
    p.push_back(static_cast<uint8_t>(n >> 24));
    p.push_back(static_cast<uint8_t>(n >> 16));
    p.push_back(static_cast<uint8_t>(n >> 8));
    p.push_back(static_cast<uint8_t>(n));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::string TempDir() {
    char pattern[] = "/tmp/transport-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    // The conversion to std::string copies the name before the local array goes away. If no
    // directory could be made, the caller gets the shared /tmp.
    return dir != nullptr ? dir : "/tmp";
}

#include "exi_codec.hpp"

Bytes EncodeOffers(const std::vector<Offer>& offers) {
    auto doc = std::make_unique<appHandEXIDocument>();
    init_appHandEXIDocument(doc.get());
    doc->supportedAppProtocolReq_isUsed = 1;
    init_appHandAnonType_supportedAppProtocolReq(&doc->supportedAppProtocolReq);
    auto& list = doc->supportedAppProtocolReq.AppProtocol;
    for (const Offer& o : offers) {
        // Entries are appended in the order given. The caller must keep their number within the
        // codec's array and each name within its character buffer, as neither is checked here.
        appHandAppProtocolType& e = list.array[list.arrayLen++];
        init_appHandAppProtocolType(&e);
        const size_t n = std::strlen(o.nameSpace);
        std::memcpy(e.ProtocolNamespace.characters, o.nameSpace, n);
        e.ProtocolNamespace.charactersLen = static_cast<uint16_t>(n);
        e.VersionNumberMajor = o.major;
        e.VersionNumberMinor = o.minor;
        e.SchemaID = o.schemaId;
        e.Priority = o.priority;
    }
    uint8_t buffer[4096];
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, buffer, sizeof(buffer), 0);
    // A failed encoding gives an empty vector, which callers can tell from a real document.
    if (encode_appHandExiDocument(&stream, doc.get()) != 0) return Bytes();
    return Bytes(buffer, buffer + stream.pos);
}
