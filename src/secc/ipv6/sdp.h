// UDP_Server: the SECC Discovery Protocol responder of ISO 15118-2 (UDP 15118, joined to FF02::1).
//
// Answers a vehicle's SDP request (payload type 0x9000) with the station's IPv6 address and the
// port of the TLS server (50002, security 0x00 requested) or of the TCP server (50001, security
// 0x10), in an SDP response (0x9001). Only the vehicle that SLAC matched on a gun whose adapter
// has high-level communication enabled gets an answer; anything else gets none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipv6/ipv6.h"

constexpr int kSdpRequestSize = 10;
constexpr int kSdpResponseSize = 28;
constexpr uint8_t kSdpSecurityTls = 0x00;
constexpr uint8_t kSdpSecurityNone = 0x10;
constexpr uint8_t kSdpTransportTcp = 0x00;
// A receive waits at most this long, so that the responder stops promptly when it is deleted.
constexpr int kSdpReceiveWaitMs = 200;

// Result of judging one SDP request datagram (without the sender check).
struct SdpReply {
    int port = 0;                // 50001 or 50002; 0 when the request gets no answer
    uint8_t security = 0;        // the request's security byte
    enum Refusal { kNone, kMalformed, kTransport, kSecurity } refusal = kMalformed;
};
// Checks a request datagram: exactly 10 bytes, header 01 FE 90 00 00 00 00 02, transport TCP,
// security 0x00 or 0x10.
SdpReply JudgeSdpRequest(const unsigned char* data, size_t length);
// Builds the 28-byte answer for `address` (16 bytes) into `out`.
void BuildSdpResponse(const unsigned char* address, const SdpReply& reply, unsigned char* out);

class UDP_Server : public IPv6 {
public:
    UDP_Server() = default;
    ~UDP_Server() override;
    const char* ThreadName() const override { return "UDP_Server"; }

    // Datagram socket on all addresses and m_port, joined to FF02::1, thread (10 ms).
    bool Initialize() override;
    // One request: always 0.
    int TskProc() override;
    // The pause between two requests waits on the socket, so a request is answered as it comes.
    void WaitNextTurn(int interval_us) override;
};
