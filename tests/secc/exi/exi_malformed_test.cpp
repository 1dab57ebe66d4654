// Malformed streams give a negative code, never a crash or an out-of-bounds
// access (the ASan build runs these too). Streams are built bit by bit along
// the supportedAppProtocolReq grammar, or cut from golden vectors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "exi_codec.hpp"
#include "stream_builder.hpp"
#include "vector_file.hpp"

namespace {

using exitest::Builder;

// Gives only the result code and drops the record. A test that looks at the decoded content has to
// run the decoder itself.
int decode_apphand(std::vector<uint8_t> bytes) {
    auto doc = std::make_unique<appHandEXIDocument>();
    exi_bitstream_t s;
    exi_bitstream_init(&s, bytes.data(), bytes.size(), 0);
    return decode_appHandExiDocument(&s, doc.get());
}

// The stream is held as a function, so its bytes are built when the test runs and not while the
// static table is set up.
struct MalformedCase {
    const char* name;
    std::function<std::vector<uint8_t>()> stream;
    int expected;
};

// Most streams open with the header byte 0x80 (binary 10, no options, version bits zero) and a
// 2-bit event code for the root: 0 is the request, 1 the response, 2 the undeclared SE(*), and 3
// is past the table. String lengths are sent plus two, because 0 means a local table hit and 1 a
// global one: uint(3) announces one literal character, here the bad code point.
const MalformedCase kCases[] = {
    {"empty stream", [] { return std::vector<uint8_t>{}; }, EXI_ERROR_END_OF_STREAM},
    {"header without distinguishing bits", [] { return std::vector<uint8_t>{0x00, 0x00}; }, EXI_ERROR_BAD_HEADER},
    {"header with options", [] { return std::vector<uint8_t>{0xA0, 0x00}; }, EXI_ERROR_BAD_HEADER},
    {"document event code past SE(*)", [] { return Builder().bits(8, 0x80).bits(2, 3).done(); },
     EXI_ERROR_UNKNOWN_EVENT},
    {"undeclared root element SE(*)", [] { return Builder().bits(8, 0x80).bits(2, 2).done(); },
     EXI_ERROR_UNSUPPORTED_EVENT},
    {"request that ends after its header", [] { return Builder().request(0).done(); }, EXI_ERROR_END_OF_STREAM},
    {"21 AppProtocol entries (the 21st only as undeclared SE(*))",
     [] { return Builder().request(20).bits(1, 1).bits(1, 0).done(); }, EXI_ERROR_UNSUPPORTED_EVENT},
    {"escape to a second-level code past the table",
     [] { return Builder().request(1).bits(2, 3).bits(2, 3).done(); }, EXI_ERROR_UNKNOWN_EVENT},
    {"untyped characters (second level) after a value",
     [] { return Builder().bits(8, 0x80).bits(2, 0).bits(1, 0).bits(1, 0).bits(1, 0).literal("x").bits(1, 0)
              .bits(1, 0).bits(1, 0).uint(1).bits(1, 1).bits(1, 1).done(); },
     EXI_ERROR_UNSUPPORTED_EVENT},
    {"ProtocolNamespace of 101 characters",
     [] { return Builder().bits(8, 0x80).bits(2, 0).bits(1, 0).protocol(std::string(101, 'a')).bits(2, 1).done(); },
     EXI_ERROR_STRING_TOO_LONG},
    {"code point that is a surrogate",
     [] { return Builder().bits(8, 0x80).bits(2, 0).bits(1, 0).bits(1, 0).bits(1, 0).uint(3).uint(0xD800).done(); },
     EXI_ERROR_BAD_CHARACTER},
    {"code point above U+10FFFF",
     [] { return Builder().bits(8, 0x80).bits(2, 0).bits(1, 0).bits(1, 0).bits(1, 0).uint(3).uint(0x110000).done(); },
     EXI_ERROR_BAD_CHARACTER},
    {"local string-table hit on an empty table",
     [] { return Builder().bits(8, 0x80).bits(2, 0).bits(1, 0).bits(1, 0).bits(1, 0).uint(0).done(); },
     EXI_ERROR_STRING_TABLE},
    {"global string-table hit past the table",
     [] { return Builder().bits(8, 0x80).bits(2, 0).bits(1, 0).bits(1, 0).bits(1, 0).uint(1).bits(8, 0).done(); },
     EXI_ERROR_STRING_TABLE},
    {"Priority 21 in its 5-bit field",
     [] { return Builder().bits(8, 0x80).bits(2, 0).bits(1, 0).protocol("urn:x", 2, 22).bits(2, 1).done(); },
     EXI_ERROR_INTEGER_RANGE},
    {"ResponseCode index 3 of 3 values",
     [] { return Builder().bits(8, 0x80).bits(2, 1).bits(1, 0).bits(1, 0).bits(2, 3).done(); },
     EXI_ERROR_ENUM_RANGE},
    {"unsigned integer of eleven 7-bit groups",
     [] {
         Builder b;
         // The literal fills the namespace, so that the number that follows is the first thing
         // wrong in the stream.
         b.bits(8, 0x80).bits(2, 0).bits(1, 0).bits(1, 0).bits(1, 0).literal("x").bits(1, 0).bits(1, 0).bits(1, 0);
         // The high bit of 0xFF says that another group follows. Ten of these and the closing 0x01
         // make 77 bits of value, more than 64 bits can hold.
         for (int i = 0; i < 10; ++i) b.bits(8, 0xFF);
         return b.bits(8, 0x01).done();
     },
     EXI_ERROR_INTEGER_RANGE},
};

// GoogleTest finds this overload by argument type and prints the case name in its messages, which
// matters because the test names below carry just an index.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, GivesItsErrorCode) {
    // The exact code is compared, not just its sign, so a case also fails when the decoder stops
    // at some other fault than the one intended.
    EXPECT_EQ(decode_apphand(GetParam().stream()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(AppHand, Malformed, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                             // Test names may not hold the spaces and punctuation of the case
                             // names, so the index is used. A case put in the middle of the table
                             // renumbers those after it.
                             return "case" + std::to_string(info.index);
                         });

TEST(Malformed, VersionNumberAbove32BitsIsOutOfRange) {
    Builder b;
    b.bits(8, 0x80).bits(2, 0).bits(1, 0).bits(1, 0).bits(1, 0).literal("urn:x").bits(1, 0);
    // 2^32 is one more than 32 bits can hold, yet takes just five 7-bit groups, so the value
    // itself is refused and not the number of groups. The shift needs the 64-bit operand: shifting
    // a 32-bit int by 32 is undefined.
    b.bits(1, 0).bits(1, 0).uint(uint64_t{1} << 32);
    EXPECT_EQ(decode_apphand(b.done()), EXI_ERROR_INTEGER_RANGE);
}

// The accepted side of the limit that the 21-entry case in the table crosses: after twenty entries
// a 0 bit ends the request, where that case sends a 1 to escape to the second level.
TEST(Malformed, TwentyEntriesAreAcceptedAndTheChainEndsThere) {
    std::vector<uint8_t> s = Builder().request(20).bits(1, 0).bits(1, 0).done();  // EE of request, of nothing
    auto doc = std::make_unique<appHandEXIDocument>();
    exi_bitstream_t st;
    exi_bitstream_init(&st, s.data(), s.size(), 0);
    ASSERT_EQ(decode_appHandExiDocument(&st, doc.get()), 0);
    EXPECT_EQ(doc->supportedAppProtocolReq.AppProtocol.arrayLen, 20);
}

// Every strict prefix of a golden stream is an error (the last byte of an
// encoded stream always carries content bits). Streams with a flipped bit
// either fail with a negative code or decode to content that encodes again.
TEST(Malformed, EveryTruncationOfGoldenStreamsFails) {
    struct Source {
        const char* file;
        const char* schema;
    };
    const Source kSources[] = {{"vectors/apphand.jsonl", "apphand"},
                               {"vectors/din.jsonl", "din"},
                               {"vectors/iso1.jsonl", "iso1"},
                               {"vectors/iso1-fragment.jsonl", "iso1-fragment"}};
    for (const Source& src : kSources) {
        std::vector<exitest::Record> records = exitest::load_vectors(src.file);
        // Each seventh record is enough here, since every one is decoded once per byte for the
        // cuts and again for the flipped bits.
        for (size_t k = 0; k < records.size(); k += 7) {
            std::vector<uint8_t> bytes = exitest::from_hex(records[k].get("hex"));
            SCOPED_TRACE(records[k].label());
            // Runs from the empty stream to one byte short of the whole; the full length is left
            // out because it must decode.
            for (size_t n = 0; n < bytes.size(); ++n) {
                std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
                exitest::Result r = exitest::reencode(src.schema, cut);
                ASSERT_LT(r.rc, 0) << "prefix of " << n << " bytes";
            }
            // Starts after the header byte. As 5 and 8 share no factor, the steps 8, 13, 18, 23
            // and so on reach every bit position within a byte in turn.
            for (size_t bit = 8; bit < bytes.size() * 8; bit += 5) {
                std::vector<uint8_t> flipped = bytes;
                // Bits count from the high end, as the stream is read: bit 13 is in byte 1 with
                // mask 0x80 >> 5 = 0x04.
                flipped[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
                exitest::Result r = exitest::reencode(src.schema, flipped);
                // Zero is allowed because a flipped bit can turn one valid value into another; a
                // positive code would break the rule that errors are negative.
                EXPECT_LE(r.rc, 0);
            }
        }
    }
}

}  // namespace
