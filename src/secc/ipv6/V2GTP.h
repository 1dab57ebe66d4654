// V2G transfer protocol (ISO 15118-2, clause 7.8): the 8-byte header in front of every EXI
// message between vehicle and station, and the reassembly of whole packets from a TCP byte stream.
//
// Wire form: version 0x01, inverse version 0xFE, payload type (big-endian 16 bit), payload length
// (big-endian 32 bit), then the payload. Only payload type 0x8001 (EXI encoded V2G message) is
// served on the session's connection; the SDP packets (0x9000/0x9001) are handled by the SDP
// responder itself.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kV2gtpVersion = 0x01;
constexpr uint8_t kV2gtpInverseVersion = 0xFE;
constexpr uint16_t kV2gtpPayloadExi = 0x8001;
constexpr int kV2gtpHeaderSize = 8;

// Result codes of the header functions: ERR_V2G_V2GTP_VERSION and ERR_V2G_V2GTP_LENGTH of the
// session (which adds -10002 for a foreign payload type); the session checks that they agree.
constexpr int kV2gtpErrVersion = -10001;
constexpr int kV2gtpErrLength = -10003;

struct V2GTP_HEAD_T {
    uint8_t version = 0;
    uint8_t inverse_version = 0;
    uint16_t payload_type = 0;
    int payload_length = 0;
    const unsigned char* payload = nullptr;  // into the receive buffer (decode) or the bytes to copy
};

// Fills `head` from one whole packet of `received` bytes; returns the payload length, -10001 for a
// wrong version byte, -10003 for a zero length or one that differs from received - 8.
int DecodeV2GTP(const unsigned char* buffer, int received, V2GTP_HEAD_T* head);
// Writes header and payload into `out` (room for `outSize` bytes); returns the packet length
// (payload + 8), or -10003 when it would not fit.
int EncodeV2GTP(const V2GTP_HEAD_T* head, unsigned char* out, int outSize);

// Cuts whole V2GTP packets out of the bytes of one connection. TCP keeps no message boundaries: a
// vehicle's packet may arrive in several reads and two packets may arrive in one. Bytes are
// appended behind the ones kept; Next() reports the packet at the front once all of it is there.
class V2GTPStream {
public:
    // Largest packet taken. A session's largest legal requests are PaymentDetailsReq and
    // CertificateUpdateReq with a full contract chain (leaf and 4 sub-certificates of up to 800
    // bytes each) plus eMAID, root certificate IDs and signature: about 5 kB of EXI, more than the
    // 4096 bytes of one read. 16 kB leaves room for every legal request and still refuses a
    // length field that would make the station buffer without end.
    static constexpr int kMaxPacketSize = 16384;
    // One read takes at most this many bytes.
    static constexpr int kReadChunk = 4096;

    // Free room behind the kept bytes and the number of bytes a read may add now.
    unsigned char* WritePtr() { return m_buffer + m_used; }
    int Space() const { return kMaxPacketSize - m_used; }
    // Accounts `n` bytes written at WritePtr().
    void Commit(int n);

    // 1 and `head` filled (payload pointing into this object) when a whole packet is at the
    // front; 0 when more bytes are needed; -10001 (version) or -10003 (length zero or larger than
    // kMaxPacketSize - 8) when the bytes at the front cannot start a packet.
    int Next(V2GTP_HEAD_T* head);
    // Drops the packet that Next() reported (the caller is done with its payload).
    void Consume();
    // Drops every kept byte (after a header error, where no packet boundary can be found).
    void Reset() { m_used = 0; m_front = 0; }
    int Buffered() const { return m_used; }
    // A whole packet, or bytes that cannot start one, wait at the front: Next() would not ask
    // for more bytes. Changes nothing.
    bool HasPacket() const;

private:
    unsigned char m_buffer[kMaxPacketSize];
    int m_used = 0;   // bytes kept, from the buffer's start
    int m_front = 0;  // size of the packet reported by Next(), 0 when none
};
