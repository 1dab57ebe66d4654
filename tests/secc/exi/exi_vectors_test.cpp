// Golden vectors: every record decodes (consuming all of its bytes) to exactly
// the content its XML states, encodes again to the same bytes, and our
// encoder writes the record's bytes from its XML content. Real captures of DIN
// SPEC 70121 sessions decode and re-encode to the bytes that were sent.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <thread>

#include "vector_file.hpp"

namespace {

using exitest::Record;

struct VectorFile {
    const char* file;
    size_t minRecords;  // the file must not silently shrink
};
// Test names show the case's name, not the bytes of the whole row.
void PrintTo(const VectorFile& c, std::ostream* os) { *os << c.file; }

const VectorFile kGoldenFiles[] = {
    {"vectors/apphand.jsonl", 20},
    {"vectors/din.jsonl", 351},
    {"vectors/iso1.jsonl", 353},
    {"vectors/iso1-fragment.jsonl", 90},
    {"vectors/xmldsig-fragment.jsonl", 10},
    {"vectors/pnc-examples.jsonl", 4},
};

class GoldenVectors : public ::testing::TestWithParam<VectorFile> {};

TEST_P(GoldenVectors, DecodeToTheirXmlAndEncodeToTheirBytes) {
    std::vector<Record> records = exitest::load_vectors(GetParam().file);
    ASSERT_GE(records.size(), GetParam().minRecords);
    for (const Record& r : records) {
        SCOPED_TRACE(r.label());
        const std::string& schema = r.get("schema");
        std::vector<uint8_t> bytes = exitest::from_hex(r.get("hex"));

        exitest::Result d = exitest::decode_to_xml(schema, bytes);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.consumed, bytes.size());
        EXPECT_EQ(d.xml, r.get("xml"));

        exitest::Result again = exitest::reencode(schema, bytes);
        ASSERT_EQ(again.rc, 0);
        EXPECT_EQ(exitest::to_hex(again.out.data(), again.out.size()), r.get("hex"));

        exitest::Result fromXml = exitest::encode_from_xml(schema, r.get("xml"));
        ASSERT_EQ(fromXml.rc, 0);
        EXPECT_EQ(exitest::to_hex(fromXml.out.data(), fromXml.out.size()), r.get("hex"));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, GoldenVectors, ::testing::ValuesIn(kGoldenFiles),
                         [](const ::testing::TestParamInfo<VectorFile>& info) {
                             std::string n = info.param.file + 8;
                             for (char& c : n) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

// Captures carry no XML: each must decode, and re-encoding must give the bytes
// that were sent. One sender pads its stream with a zero byte after the end of
// the document; that byte carries no content and is not written again.
TEST(RealCaptures, DecodeAndReencodeToTheSentBytes) {
    std::vector<Record> records = exitest::load_vectors("vectors/captures-din.jsonl");
    ASSERT_GE(records.size(), 1490u);
    size_t padded = 0;
    for (const Record& r : records) {
        SCOPED_TRACE(r.label());
        std::vector<uint8_t> bytes = exitest::from_hex(r.get("hex"));
        exitest::Result again = exitest::reencode(r.get("schema"), bytes);
        ASSERT_EQ(again.rc, 0);
        ASSERT_LE(again.out.size(), bytes.size());
        EXPECT_EQ(again.consumed, again.out.size());
        EXPECT_TRUE(std::equal(again.out.begin(), again.out.end(), bytes.begin()));
        for (size_t i = again.out.size(); i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
        padded += again.out.size() != bytes.size();
    }
    EXPECT_LE(padded, 1u);
}

// Session threads call the codec at the same time: it keeps no shared state,
// so concurrent round trips give the same bytes as single ones.
TEST(GoldenVectorsConcurrently, RoundTripsOnFourThreadsMatch) {
    std::vector<Record> records = exitest::load_vectors("vectors/iso1.jsonl");
    std::vector<Record> din = exitest::load_vectors("vectors/din.jsonl");
    records.insert(records.end(), din.begin(), din.end());
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&records, &mismatches, t] {
            for (size_t i = static_cast<size_t>(t); i < records.size() * 2; i += 3) {
                const Record& r = records[i % records.size()];
                exitest::Result again = exitest::reencode(r.get("schema"), exitest::from_hex(r.get("hex")));
                if (again.rc != 0 || exitest::to_hex(again.out.data(), again.out.size()) != r.get("hex")) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
