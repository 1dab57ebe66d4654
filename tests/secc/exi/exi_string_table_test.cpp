// String-table hits (W3C EXI 1.0 section 7.3.3) decode to the values they
// name: a local hit indexes the values already seen for the same element, a
// global hit all values seen in the stream. Our encoder always writes
// literals, so these streams are built bit by bit.
#include <gtest/gtest.h>

#include <memory>

#include "exi_codec.hpp"
#include "stream_builder.hpp"

namespace {

using exitest::Builder;

// An AppProtocol whose ProtocolNamespace is written by `value`.
template <class F>
void protocol_with(Builder& b, F value) {
    b.bits(1, 0).bits(1, 0);
    value(b);
    b.bits(1, 0);
    b.bits(1, 0).bits(1, 0).uint(2).bits(1, 0);
    b.bits(1, 0).bits(1, 0).uint(0).bits(1, 0);
    b.bits(1, 0).bits(1, 0).bits(8, 1).bits(1, 0);
    b.bits(1, 0).bits(1, 0).bits(5, 0).bits(1, 0);
    b.bits(1, 0);
}

TEST(StringTable, LocalAndGlobalHitsDecodeToEarlierValues) {
    Builder b;
    b.bits(8, 0x80).bits(2, 0);
    b.bits(1, 0);
    protocol_with(b, [](Builder& x) { x.literal("urn:a"); });  // global 0, local 0
    b.bits(2, 0);
    protocol_with(b, [](Builder& x) { x.literal("urn:b"); });  // global 1, local 1
    b.bits(2, 0);
    protocol_with(b, [](Builder& x) { x.uint(0).bits(1, 1); });  // local hit 1 of 2 entries
    b.bits(2, 0);
    protocol_with(b, [](Builder& x) { x.uint(1).bits(1, 0); });  // global hit 0 of 2 entries
    b.bits(2, 0);
    protocol_with(b, [](Builder& x) { x.literal(""); });  // empty: not added to the table
    b.bits(2, 0);
    protocol_with(b, [](Builder& x) { x.uint(0).bits(1, 0); });  // still 2 entries: 1-bit index
    b.bits(2, 1).bits(1, 0);  // EE of the request; the document ends
    std::vector<uint8_t> bytes = b.done();

    auto doc = std::make_unique<appHandEXIDocument>();
    exi_bitstream_t s;
    exi_bitstream_init(&s, bytes.data(), bytes.size(), 0);
    ASSERT_EQ(decode_appHandExiDocument(&s, doc.get()), 0);
    const auto& list = doc->supportedAppProtocolReq.AppProtocol;
    ASSERT_EQ(list.arrayLen, 6);
    const char* expected[] = {"urn:a", "urn:b", "urn:b", "urn:a", "", "urn:a"};
    for (int i = 0; i < 6; ++i) {
        const auto& ns = list.array[i].ProtocolNamespace;
        EXPECT_EQ(std::string(ns.characters, ns.charactersLen), expected[i]) << "entry " << i;
    }

    // Written again with literals, the content survives a second decode.
    uint8_t out[512];
    exi_bitstream_init(&s, out, sizeof out, 0);
    ASSERT_EQ(encode_appHandExiDocument(&s, doc.get()), 0);
    auto again = std::make_unique<appHandEXIDocument>();
    exi_bitstream_t in;
    exi_bitstream_init(&in, out, s.pos, 0);
    ASSERT_EQ(decode_appHandExiDocument(&in, again.get()), 0);
    EXPECT_EQ(again->supportedAppProtocolReq.AppProtocol.array[3].ProtocolNamespace.charactersLen, 5);
}

}  // namespace
