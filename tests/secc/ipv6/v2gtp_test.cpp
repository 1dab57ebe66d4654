// V2GTP header decoding and encoding, and packet reassembly from a byte stream.
#include <gtest/gtest.h>

#include <cstring>

#include "ipv6/V2GTP.h"
#include "transport_test_util.h"

namespace {

// A positive expected value is the payload length that the decoder returns; the kV2gtpErr values
// stand for refusals.
struct DecodeCase {
    const char* name;
    const char* hex;
    int expected;  // result of DecodeV2GTP
};

// DecodeV2GTP takes a buffer holding exactly one packet: 01fe800100000002 aabb has 10 bytes, 8 of
// header plus the announced 2, and returns 2. One byte more or less is a length error. A zero
// length is refused even though the 8 bytes present agree with it.
TEST(V2gtpHeader, DecodesOneWholePacket) {
    const DecodeCase cases[] = {
        {"exi packet", "01fe800100000002 aabb", 2},
        {"one byte too many", "01fe800100000002 aabbcc", kV2gtpErrLength},
        {"one byte short", "01fe800100000002 aa", kV2gtpErrLength},
        {"wrong inverse version", "01ff800100000002 aabb", kV2gtpErrVersion},
        {"wrong version", "02fd800100000002 aabb", kV2gtpErrVersion},
        {"zero length", "01fe800100000000", kV2gtpErrLength},
        {"header cut short", "01fe8001", kV2gtpErrLength},
        // A length that only matches when it wraps around 32 bits.
        {"huge length", "01fe8001ffffffff aabb", kV2gtpErrLength},
    };
    for (const DecodeCase& c : cases) {
        const Bytes b = Hex(c.hex);
        V2GTP_HEAD_T head;
        EXPECT_EQ(DecodeV2GTP(b.data(), static_cast<int>(b.size()), &head), c.expected) << c.name;
        // The header fields are compared for accepted packets alone, since head starts
        // uninitialised and a refusal need not fill it.
        if (c.expected > 0) {
            EXPECT_EQ(head.payload_type, 0x8001) << c.name;
            // The payload is not copied: it points into the input just behind the header, so the
            // input must outlive head.
            EXPECT_EQ(head.payload, b.data() + 8) << c.name;
        }
    }
}

TEST(V2gtpHeader, EncodesOnlyWhenThePacketFits) {
    unsigned char payload[100];
    std::memset(payload, 0x5A, sizeof(payload));
    V2GTP_HEAD_T head;
    head.version = 0x01;
    head.inverse_version = 0xFE;
    head.payload_type = 0x8001;
    head.payload_length = sizeof(payload);
    head.payload = payload;
    unsigned char out[108];
    // The result is the whole packet size, 8 + 100 = 108, which fills the buffer exactly; 100
    // appears as 00000064 in the header. With room for 107 the same packet must be refused.
    ASSERT_EQ(EncodeV2GTP(&head, out, 108), 108);
    EXPECT_EQ(ToHex(out, 8), "01fe800100000064");
    EXPECT_EQ(std::memcmp(out + 8, payload, sizeof(payload)), 0);
    EXPECT_EQ(EncodeV2GTP(&head, out, 107), kV2gtpErrLength);
    // The length is signed. Added to the header, -1 would give 7 and seem to fit in 108 bytes, so
    // a negative length needs a refusal of its own.
    head.payload_length = -1;
    EXPECT_EQ(EncodeV2GTP(&head, out, 108), kV2gtpErrLength);
}

// Feeds `chunks` one after the other and collects the payloads that come out.
std::vector<Bytes> Reassemble(V2GTPStream& stream, const std::vector<Bytes>& chunks, int* error) {
    std::vector<Bytes> out;
    *error = 0;
    for (const Bytes& c : chunks) {
        size_t at = 0;
        while (at < c.size()) {
            // A chunk may exceed the free space, so it goes in by pieces, with finished packets
            // taken out between them to make room.
            const size_t n = std::min(c.size() - at, static_cast<size_t>(stream.Space()));
            // No space left although all complete packets were taken out: without this exit the
            // loop would never advance. The rest of the chunk is dropped and error stays 0, so the
            // callers' checks on the packets have to notice it.
            if (n == 0) break;
            std::memcpy(stream.WritePtr(), c.data() + at, n);
            stream.Commit(static_cast<int>(n));
            at += n;
            V2GTP_HEAD_T head;
            int r;
            // One commit can complete several packets, so Next is called until it stops returning
            // 1. Each payload is copied before Consume gives up the packet it belongs to. Zero
            // means more bytes are needed, a negative value is an error.
            while ((r = stream.Next(&head)) == 1) {
                out.emplace_back(head.payload, head.payload + head.payload_length);
                stream.Consume();
            }
            if (r < 0) {
                *error = r;
                // Reading stops at the first error, and the packets completed before it are still
                // returned.
                return out;
            }
        }
    }
    return out;
}

TEST(V2gtpStream, SplitAndMergedPacketsComeOutWhole) {
    const Bytes a = Packet(Hex("80 00 db ab"));
    const Bytes b = Packet(Bytes(5000, 0x11));  // a PaymentDetailsReq-sized packet: > one read
    // Packet a has 12 bytes and b 5008, so merged has 5020 and the bytewise case makes as many
    // commits.
    Bytes merged = a;
    merged.insert(merged.end(), b.begin(), b.end());
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
    };
    std::vector<Case> cases;
    cases.push_back({"one read each", {a, b}});
    cases.push_back({"both in one read", {merged}});
    std::vector<Bytes> bytewise;
    for (uint8_t x : merged) bytewise.push_back(Bytes{x});
    cases.push_back({"byte by byte", bytewise});
    // The first chunk ends after 5 of the 8 header bytes, before the length is complete. The
    // second brings the other 3, the payload of a and all of b.
    cases.push_back({"cut inside the header",
                     {Bytes(merged.begin(), merged.begin() + 5), Bytes(merged.begin() + 5, merged.end())}});
    for (const Case& c : cases) {
        // A new stream for each case, so leftover bytes cannot pass from one to the next.
        V2GTPStream stream;
        int error = 0;
        const std::vector<Bytes> got = Reassemble(stream, c.chunks, &error);
        EXPECT_EQ(error, 0) << c.name;
        // This must be an ASSERT, because the lines below index both elements.
        ASSERT_EQ(got.size(), 2u) << c.name;
        EXPECT_EQ(got[0], Hex("80 00 db ab")) << c.name;
        EXPECT_EQ(got[1], Bytes(5000, 0x11)) << c.name;
        // Nothing may remain buffered, or it would be taken as the start of the next packet.
        EXPECT_EQ(stream.Buffered(), 0) << c.name;
    }
}

TEST(V2gtpStream, RefusesWhatCannotStartAPacket) {
    struct Case {
        const char* name;
        const char* hex;
        int expected;
    };
    // Each error must come as early as the bytes allow: two bytes suffice for a bad version, and a
    // bare header for a bad length. The last case announces 0x4000 = 16384 payload bytes and is
    // refused without any of them arriving.
    const Case cases[] = {
        {"bad version at once", "02fe", kV2gtpErrVersion},
        {"zero length", "01fe800100000000", kV2gtpErrLength},
        {"longer than the largest request", "01fe800100004000", kV2gtpErrLength},
    };
    for (const Case& c : cases) {
        V2GTPStream stream;
        int error = 0;
        Reassemble(stream, {Hex(c.hex)}, &error);
        EXPECT_EQ(error, c.expected) << c.name;
    }
    // The largest packet taken fits exactly.
    V2GTPStream stream;
    int error = 0;
    // kMaxPacketSize includes the 8-byte header, so the payload is that much smaller and the
    // packet reaches the limit without passing it.
    const auto got =
        Reassemble(stream, {Packet(Bytes(V2GTPStream::kMaxPacketSize - 8, 0x22))}, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got.size(), 1u);
}

}  // namespace
