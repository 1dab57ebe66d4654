// Decoding clears only the flags and counts of what a stream reaches, not the
// whole record: a record that held anything before (a former message, or
// garbage) must decode to the same content as a cleared one, and a stream that
// fails must leave what it always left: the whole record cleared apart from
// what was decoded up to the failure. Encoding callers still start from init_.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exi_codec.hpp"
#include "exi_grammar.hpp"
#include "vector_file.hpp"

namespace {

using exitest::Record;

template <class T>
struct Codec {
    int (*dec)(exi_bitstream_t*, T*);
    int (*enc)(exi_bitstream_t*, const T*);
    const exi::SchemaDesc* schema;
    bool fragment;
};

// Decodes `bytes` into a record first filled with `fill`; the result code,
// the bytes read, the text form and the encoding again.
template <class T>
struct Decoded {
    int rc = 0;
    size_t consumed = 0;
    std::string xml;
    std::vector<uint8_t> again;
    std::unique_ptr<T> doc;
};

template <class T>
Decoded<T> decode_into(const Codec<T>& c, std::vector<uint8_t> bytes, int fill) {
    Decoded<T> d;
    d.doc.reset(new T);
    std::memset(static_cast<void*>(d.doc.get()), fill, sizeof(T));
    exi_bitstream_t s;
    exi_bitstream_init(&s, bytes.data(), bytes.size(), 0);
    d.rc = c.dec(&s, d.doc.get());
    d.consumed = s.pos;
    if (d.rc != 0) return d;
    EXPECT_EQ(exi::to_xml(*c.schema, d.doc.get(), c.fragment, &d.xml), 0);
    std::vector<uint8_t> out(65536);
    exi_bitstream_init(&s, out.data(), out.size(), 0);
    EXPECT_EQ(c.enc(&s, d.doc.get()), 0);
    out.resize(s.pos);
    d.again = out;
    return d;
}

template <class T>
void check_file(const Codec<T>& c, const std::string& file, const std::string& schema) {
    size_t checked = 0;
    for (const Record& r : exitest::load_vectors(file)) {
        if (r.get("schema") != schema) continue;
        SCOPED_TRACE(r.label());
        const std::vector<uint8_t> bytes = exitest::from_hex(r.get("hex"));
        Decoded<T> clean = decode_into(c, bytes, 0);
        ASSERT_EQ(clean.rc, 0);
        // A record full of set bits: every flag, count and length "used".
        Decoded<T> dirty = decode_into(c, bytes, 0xFF);
        ASSERT_EQ(dirty.rc, 0);
        EXPECT_EQ(dirty.consumed, clean.consumed);
        EXPECT_EQ(dirty.xml, clean.xml);
        EXPECT_EQ(dirty.again, clean.again);
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

const Codec<appHandEXIDocument> kAppHand{decode_appHandExiDocument, encode_appHandExiDocument, &appHandSchema, false};
const Codec<dinEXIDocument> kDin{decode_dinExiDocument, encode_dinExiDocument, &dinSchema, false};
const Codec<iso1EXIDocument> kIso1{decode_iso1ExiDocument, encode_iso1ExiDocument, &iso1Schema, false};
const Codec<iso1EXIFragment> kIso1Fragment{decode_iso1ExiFragment, encode_iso1ExiFragment, &iso1Schema, true};

TEST(ReusedRecord, GoldenVectorsAndCapturesDecodeAsIntoAClearedRecord) {
    check_file(kAppHand, "vectors/apphand.jsonl", "apphand");
    check_file(kDin, "vectors/din.jsonl", "din");
    check_file(kIso1, "vectors/iso1.jsonl", "iso1");
    check_file(kIso1Fragment, "vectors/iso1-fragment.jsonl", "iso1-fragment");
    check_file(kAppHand, "vectors/captures-din.jsonl", "apphand");
    check_file(kDin, "vectors/captures-din.jsonl", "din");
}

// One record decoding a session's messages in turn (as a session state does)
// gives each message's own content, whatever the one before held.
TEST(ReusedRecord, OneRecordForASessionsMessagesInTurn) {
    std::vector<Record> records = exitest::load_vectors("vectors/din.jsonl");
    ASSERT_GT(records.size(), 10u);
    std::unique_ptr<dinEXIDocument> shared(new dinEXIDocument);
    init_dinEXIDocument(shared.get());
    // Forwards, then backwards: each message follows a different one.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < records.size(); ++k) {
            const Record& r = records[pass == 0 ? k : records.size() - 1 - k];
            SCOPED_TRACE(r.label());
            std::vector<uint8_t> bytes = exitest::from_hex(r.get("hex"));
            exi_bitstream_t s;
            exi_bitstream_init(&s, bytes.data(), bytes.size(), 0);
            ASSERT_EQ(decode_dinExiDocument(&s, shared.get()), 0);
            std::string xml;
            ASSERT_EQ(exi::to_xml(dinSchema, shared.get(), false, &xml), 0);
            EXPECT_EQ(xml, decode_into(kDin, bytes, 0).xml);
        }
    }
}

// Every cut of a golden stream fails, and leaves the record exactly as a
// record cleared before decoding: cleared, with what came before the cut.
TEST(ReusedRecord, AFailedStreamLeavesTheClearedRecordWithWhatItDecoded) {
    size_t failures = 0;
    for (const std::string file : {"vectors/din.jsonl", "vectors/iso1.jsonl"}) {
        std::vector<Record> records = exitest::load_vectors(file);
        for (size_t k = 0; k < records.size(); k += 7) {
            const Record& r = records[k];
            const std::vector<uint8_t> bytes = exitest::from_hex(r.get("hex"));
            for (size_t cut = 1; cut + 1 < bytes.size(); cut += 1 + bytes.size() / 9) {
                SCOPED_TRACE(r.label() + " cut at " + std::to_string(cut));
                std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
                if (r.get("schema") == "din") {
                    Decoded<dinEXIDocument> clean = decode_into(kDin, part, 0);
                    Decoded<dinEXIDocument> dirty = decode_into(kDin, part, 0xA5);
                    ASSERT_NE(clean.rc, 0);
                    EXPECT_EQ(dirty.rc, clean.rc);
                    EXPECT_EQ(dirty.consumed, clean.consumed);
                    EXPECT_EQ(std::memcmp(dirty.doc.get(), clean.doc.get(), sizeof(dinEXIDocument)), 0);
                } else {
                    Decoded<iso1EXIDocument> clean = decode_into(kIso1, part, 0);
                    Decoded<iso1EXIDocument> dirty = decode_into(kIso1, part, 0xA5);
                    ASSERT_NE(clean.rc, 0);
                    EXPECT_EQ(dirty.rc, clean.rc);
                    EXPECT_EQ(dirty.consumed, clean.consumed);
                    EXPECT_EQ(std::memcmp(dirty.doc.get(), clean.doc.get(), sizeof(iso1EXIDocument)), 0);
                }
                ++failures;
            }
        }
    }
    EXPECT_GT(failures, 100u);
}

}  // namespace
