/*
 * Translates between V2GTP packets and their header fields, and cuts packets out of a byte stream.
 * Received bytes are written at WritePtr() and accounted by Commit(); Next() then checks the
 * header at the front and hands a complete packet to DecodeV2GTP. The payload it reports stays
 * inside the stream's buffer until Consume(), or the following Next(), moves the remaining bytes
 * forward. After a header error the bytes stay in place, so Next() repeats the error until
 * Reset().
 */
#include "ipv6/V2GTP.h"

#include <cstring>

namespace {

uint32_t ReadBe32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

// A wrong version leaves `head` untouched. A wrong length still fills in version, type and payload
// pointer but sets payload_length to 0, so only the result tells whether the packet is usable.
int DecodeV2GTP(const unsigned char* buffer, int received, V2GTP_HEAD_T* head) {
    if (buffer == nullptr || head == nullptr || received < kV2gtpHeaderSize) {
        return kV2gtpErrLength;
    }
    if (buffer[0] != kV2gtpVersion || buffer[1] != kV2gtpInverseVersion) {
        return kV2gtpErrVersion;
    }
    const uint32_t length = ReadBe32(buffer + 4);
    head->version = buffer[0];
    head->inverse_version = buffer[1];
    head->payload_type = static_cast<uint16_t>((buffer[2] << 8) | buffer[3]);
    head->payload = buffer + kV2gtpHeaderSize;
    // Compared in 64 bits: a length field above INT_MAX must not wrap into a match.
    if (length == 0 ||
        static_cast<int64_t>(length) != static_cast<int64_t>(received) - kV2gtpHeaderSize) {
        head->payload_length = 0;
        return kV2gtpErrLength;
    }
    head->payload_length = static_cast<int>(length);
    return head->payload_length;
}

int EncodeV2GTP(const V2GTP_HEAD_T* head, unsigned char* out, int outSize) {
    if (head == nullptr || out == nullptr || head->payload_length < 0 ||
        (head->payload_length > 0 && head->payload == nullptr)) {
        return kV2gtpErrLength;
    }
    // Added in 64 bits, because a payload length near INT_MAX plus 8 would overflow an int and
    // could slip past the size check.
    const int64_t total = static_cast<int64_t>(head->payload_length) + kV2gtpHeaderSize;
    if (total > outSize) return kV2gtpErrLength;
    const uint32_t length = static_cast<uint32_t>(head->payload_length);
    // The header is written before the payload is moved, so a payload already inside `out` must
    // start at offset 8 or later, or these bytes overwrite it.
    out[0] = head->version;
    out[1] = head->inverse_version;
    out[2] = static_cast<unsigned char>(head->payload_type >> 8);
    out[3] = static_cast<unsigned char>(head->payload_type);
    out[4] = static_cast<unsigned char>(length >> 24);
    out[5] = static_cast<unsigned char>(length >> 16);
    out[6] = static_cast<unsigned char>(length >> 8);
    out[7] = static_cast<unsigned char>(length);
    // memmove: a caller may frame a payload that already sits in the output buffer.
    if (length > 0) std::memmove(out + kV2gtpHeaderSize, head->payload, length);
    return static_cast<int>(total);
}

// A read result can be passed in directly: 0 and -1 add nothing, and a count above the free room
// is cut to it, which keeps m_used within the buffer.
void V2GTPStream::Commit(int n) {
    if (n <= 0) return;
    if (n > Space()) n = Space();
    m_used += n;
}

int V2GTPStream::Next(V2GTP_HEAD_T* head) {
    if (m_front > 0) Consume();  // the previous packet was not consumed: it is done now
    // Two bytes are enough to check the version, so a foreign stream is refused without waiting
    // for a full header.
    if (m_used < 2) return 0;
    if (m_buffer[0] != kV2gtpVersion || m_buffer[1] != kV2gtpInverseVersion) {
        return kV2gtpErrVersion;
    }
    if (m_used < kV2gtpHeaderSize) return 0;
    const uint32_t length = ReadBe32(m_buffer + 4);
    // The largest length accepted is 16384 - 8 = 16376. A longer packet could not become complete
    // in this buffer: Space() would reach 0 while Next() kept asking for more.
    if (length == 0 || length > static_cast<uint32_t>(kMaxPacketSize - kV2gtpHeaderSize)) {
        return kV2gtpErrLength;
    }
    const int total = static_cast<int>(length) + kV2gtpHeaderSize;
    if (m_used < total) return 0;
    const int result = DecodeV2GTP(m_buffer, total, head);
    if (result < 0) return result;
    // Only the size is noted here; the bytes must stay where they are because head->payload points
    // at them.
    m_front = total;
    return 1;
}

// Applies the checks of Next() without moving anything. With two 20-byte packets buffered and the
// first one reported, m_front is 20 and m_used 40, so the second is examined at offset 20 and the
// answer is true.
bool V2GTPStream::HasPacket() const {
    const int start = m_front;  // a packet reported by Next() and not consumed yet is skipped
    const int used = m_used - start;
    const unsigned char* front = m_buffer + start;
    if (used < 2) return false;
    if (front[0] != kV2gtpVersion || front[1] != kV2gtpInverseVersion) return true;
    if (used < kV2gtpHeaderSize) return false;
    const uint32_t length = ReadBe32(front + 4);
    if (length == 0 || length > static_cast<uint32_t>(kMaxPacketSize - kV2gtpHeaderSize)) return true;
    return used >= static_cast<int>(length) + kV2gtpHeaderSize;
}

void V2GTPStream::Consume() {
    if (m_front <= 0) return;
    // The ranges may overlap, hence memmove. With 50 bytes kept and a front packet of 20, the last
    // 30 move to the start; payload pointers from the earlier Next() then no longer show their
    // packet.
    std::memmove(m_buffer, m_buffer + m_front, static_cast<size_t>(m_used - m_front));
    m_used -= m_front;
    m_front = 0;
}
