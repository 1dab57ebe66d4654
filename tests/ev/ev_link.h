// Transport of the test EV: SDP client, one TCP or TLS connection and V2GTP framing.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_ev.h"

namespace testev {

constexpr uint16_t kV2gtpExi = 0x8001;
constexpr uint16_t kSdpRequest = 0x9000;
constexpr uint16_t kSdpResponse = 0x9001;
constexpr uint8_t kSdpSecurityTls = 0x00;
constexpr uint8_t kSdpSecurityNone = 0x10;
// Largest V2GTP payload the EV accepts: far above any message of the codec's bounds, small
// enough that a corrupt length cannot make it wait for or allocate gigabytes.
constexpr uint32_t kMaxPayload = 65536;

// The 10-byte SDP request.
std::vector<uint8_t> SdpRequest(uint8_t security);
// Parses a 28-byte SDP response; false unless header, length and transport are right.
bool ParseSdpResponse(const uint8_t* data, size_t n, EvSdpAnswer* answer);
// 8-byte header + payload.
std::vector<uint8_t> FrameV2gtp(const std::vector<uint8_t>& payload, uint16_t type = kV2gtpExi);

// Sends SDP requests to config.sdpAddress on config.sdpInterface until one valid answer arrives.
int SdpDiscover(const EvConfig& config, EvSdpAnswer* answer, const std::function<void(const std::string&)>& log);

class EvLink {
public:
    EvLink() = default;
    ~EvLink();
    EvLink(const EvLink&) = delete;
    EvLink& operator=(const EvLink&) = delete;

    // Connects to address:port (scope = interface index for a link-local address), with TLS
    // when config.tls. Returns 0 or kEvErrConnect / kEvErrConfig; `error` tells why.
    int Connect(const std::string& address, int port, unsigned scope, const EvConfig& config,
                std::string* error);
    void Close();
    bool Open() const { return m_fd >= 0; }

    int SendPayload(const std::vector<uint8_t>& payload);
    // Reads one whole V2GTP packet of type 0x8001 within timeoutMs (monotonic deadline).
    int ReceivePayload(std::vector<uint8_t>* payload, int timeoutMs);

private:
    int ReadExact(uint8_t* out, size_t n, int64_t deadlineMs);
    int WriteAll(const uint8_t* data, size_t n);

    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

}  // namespace testev
