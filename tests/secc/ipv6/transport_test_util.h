// Helpers of the transport tests: a private network namespace, the one test adapter of the
// process, loopback connections and byte helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "EVSE/EVSE.h"

using Bytes = std::vector<uint8_t>;

// Moves the calling thread (and the threads and children it starts later) into a new network
// namespace with the loopback interface up. False when not permitted (not root).
bool EnterPrivateNetns();
// Runs a shell command; its exit status (-1 when it could not run).
int Shell(const std::string& command);
// Runs a command and returns what it printed (standard output and error).
std::string ShellOutput(const std::string& command, int* status = nullptr);

// The adapter of gun 0, registered as the station's adapter (s_pGunImp), with the session
// manager as its registry. Its matched MAC and HLC flag are set by each test.
EvseInterface* TestGun();
void MatchMac(const unsigned char* mac);
// The MAC that the station derives from an IPv6 address text.
void MacOfAddress(const char* address, unsigned char* mac);

// A connected loopback pair on ::1: `client` is the vehicle's socket, `server` the station's.
bool LoopbackPair(int* client, int* server);
// Connects to [address]:port (scope: interface index for link-local), -1 on failure.
int Connect6(const char* address, int port, unsigned scope = 0);
// Reads exactly n bytes within timeoutMs; false on time-out, error or end of stream.
bool ReadExactly(int fd, uint8_t* out, size_t n, int timeoutMs);
// True when the peer closed the socket (end of stream) within timeoutMs.
bool PeerClosed(int fd, int timeoutMs);
bool WriteAll(int fd, const uint8_t* data, size_t n);

Bytes Hex(const char* text);
std::string ToHex(const uint8_t* data, size_t n);
// A V2GTP packet of type `type` around `payload`.
Bytes Packet(const Bytes& payload, uint16_t type = 0x8001);
// A fresh temporary directory.
std::string TempDir();

// One AppProtocol entry of a supportedAppProtocolReq.
struct Offer {
    const char* nameSpace;
    uint32_t major;
    uint32_t minor;
    uint8_t schemaId;
    uint8_t priority;
};
// The EXI of a supportedAppProtocolReq with these entries (through the station's codec).
Bytes EncodeOffers(const std::vector<Offer>& offers);
