// The generated per-type encoders and decoders (encode_/decode_...ExiDocument
// and ...ExiFragment) and the walk of the grammar tables (exi::encode_document,
// exi::decode_document and the fragment forms) are two codecs of one grammar.
// Encoding every vector and capture, and records changed at random where a
// message can go wrong (presence flags, array counts, lengths, values out of
// range, several root elements), both must return the same code, stop at the
// same bit and write the same bytes, also when the buffer is too small.
// Decoding every vector and capture, and streams changed at random (bits
// flipped, cut short, bytes put in), both must return the same code, stop at
// the same bit and leave the same bytes in a record that held garbage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "exi_codec.hpp"
#include "exi_grammar.hpp"
#include "vector_file.hpp"

namespace {

using exitest::Record;

// A member that a change can make wrong: a flag, a count or length, the low byte of a scalar.
struct Member {
    enum Kind { Flag, Count, Scalar } kind;
    uint8_t* at;
    unsigned limit;  // counts and lengths: the largest value to try
};

// Every member the encoders read, below the root elements that are used.
void collect(const exi::SchemaDesc& sc, const exi::FieldDesc* fields, unsigned count, uint8_t* base,
             std::vector<Member>* out, int depth) {
    if (depth > 30) return;
    for (unsigned i = 0; i < count; ++i) {
        const exi::FieldDesc& f = fields[i];
        unsigned n = 1;
        if (f.occurs == exi::kOccursOptional) {
            out->push_back({Member::Flag, base + f.used, 1});
            n = base[f.used] != 0 ? 1 : 0;
        } else if (f.occurs == exi::kOccursArray) {
            out->push_back({Member::Count, base + f.used, f.bound + 1u});
            uint16_t len;
            std::memcpy(&len, base + f.used, 2);
            n = len < f.bound ? len : f.bound;
        }
        for (unsigned k = 0; k < n; ++k) {
            uint8_t* slot = base + f.offset + static_cast<size_t>(k) * f.stride;
            if (f.complex) {
                const exi::ComplexDesc& t = sc.types[f.type];
                collect(sc, sc.fields + t.firstField, t.fieldCount, slot, out, depth + 1);
                continue;
            }
            switch (sc.values[f.type].kind) {
                case exi::ValueKind::String:
                case exi::ValueKind::Hex:
                case exi::ValueKind::Base64:
                case exi::ValueKind::BigInteger:
                    out->push_back({Member::Count, slot + f.lenOffset, f.capacity + 1u});
                    if (sc.values[f.type].kind == exi::ValueKind::BigInteger) out->push_back({Member::Scalar, slot, 0});
                    break;
                default:
                    out->push_back({Member::Scalar, slot, 0});
                    break;
            }
        }
    }
}

void change(const Member& m, std::mt19937& rng) {
    switch (m.kind) {
        case Member::Flag:
            m.at[0] = m.at[0] != 0 ? 0 : 1;
            break;
        case Member::Count: {
            uint16_t v;
            std::memcpy(&v, m.at, 2);
            // Near the present value, at the limit or past it, or anywhere below.
            const unsigned pick = rng() % 4;
            v = static_cast<uint16_t>(pick == 0 ? v + 1 : pick == 1 ? (v > 0 ? v - 1 : 0) : pick == 2 ? m.limit - rng() % 2 : rng() % (m.limit + 1));
            std::memcpy(m.at, &v, 2);
            break;
        }
        case Member::Scalar:
            // Mostly a near value (most still encode), else any byte.
            m.at[0] = static_cast<uint8_t>(rng() % 3 != 0 ? m.at[0] + 1 + rng() % 2 : rng());
            break;
    }
}

struct Outcome {
    int rc;
    size_t pos;
    uint8_t bit;
    std::vector<uint8_t> bytes;  // up to and with the started byte
};

Outcome run(int (*enc)(exi_bitstream_t*, const void*), const void* doc, size_t room) {
    std::vector<uint8_t> buf(room + 1, 0xEE);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf.data(), room, 0);
    Outcome o;
    o.rc = enc(&s, doc);
    o.pos = s.pos;
    o.bit = s.bit;
    const size_t end = s.pos + (s.bit != 0 ? 1 : 0);
    o.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(std::min(end, room)));
    return o;
}

struct Pair {
    int (*generated)(exi_bitstream_t*, const void*);
    int (*walk)(exi_bitstream_t*, const void*);
};

Pair writers(const std::string& schema) {
    const exitest::Codec& c = exitest::codec(schema);
    static const exi::SchemaDesc* current = nullptr;
    current = c.schema;
    Pair p{c.encode, nullptr};
    p.walk = c.fragment ? [](exi_bitstream_t* s, const void* d) { return exi::encode_fragment(s, *current, d); }
                        : [](exi_bitstream_t* s, const void* d) { return exi::encode_document(s, *current, d); };
    return p;
}

void expect_same(const Pair& p, const void* doc, size_t room, const std::string& what) {
    const Outcome a = run(p.generated, doc, room);
    const Outcome b = run(p.walk, doc, room);
    EXPECT_EQ(a.rc, b.rc) << what;
    EXPECT_EQ(a.pos, b.pos) << what;
    EXPECT_EQ(a.bit, b.bit) << what;
    EXPECT_TRUE(a.bytes == b.bytes) << what << ": " << exitest::to_hex(a.bytes.data(), a.bytes.size()) << " against "
                                    << exitest::to_hex(b.bytes.data(), b.bytes.size());
}

struct Source {
    const char* file;
    unsigned every;  // every n-th record (the captures repeat their messages many times)
};
void PrintTo(const Source& s, std::ostream* os) { *os << s.file; }

const Source kSources[] = {
    {"vectors/apphand.jsonl", 1},          {"vectors/din.jsonl", 1},
    {"vectors/iso1.jsonl", 1},             {"vectors/iso1-fragment.jsonl", 1},
    {"vectors/xmldsig-fragment.jsonl", 1}, {"vectors/pnc-examples.jsonl", 1},
    {"vectors/captures-din.jsonl", 7},
};

class GeneratedEncoder : public ::testing::TestWithParam<Source> {};

TEST_P(GeneratedEncoder, WritesWhatTheTableWalkWrites) {
    const std::vector<Record> records = exitest::load_vectors(GetParam().file);
    ASSERT_FALSE(records.empty());
    std::mt19937 rng(19);
    unsigned changed = 0, refused = 0;
    for (size_t r = 0; r < records.size(); r += GetParam().every) {
        const Record& rec = records[r];
        SCOPED_TRACE(rec.label());
        const exitest::Codec& c = exitest::codec(rec.get("schema"));
        const Pair p = writers(rec.get("schema"));
        std::vector<uint8_t> bytes = exitest::from_hex(rec.get("hex"));
        auto decoded = exitest::blank(c.size);
        exi_bitstream_t s;
        exi_bitstream_init(&s, bytes.data(), bytes.size(), 0);
        ASSERT_EQ(c.decode(&s, decoded.get()), 0);

        // As decoded, with room to spare and with every buffer too small by a byte or more.
        const Outcome full = run(p.generated, decoded.get(), 8192);
        ASSERT_EQ(full.rc, 0);
        expect_same(p, decoded.get(), 8192, "as decoded");
        for (size_t room = 0; room < full.pos + 1; room += 1 + full.pos / 24) {
            expect_same(p, decoded.get(), room, "room " + std::to_string(room));
        }

        // Changed: one to three members at a time.
        auto work = exitest::blank(c.size);
        for (int round = 0; round < 40; ++round) {
            std::memcpy(work.get(), decoded.get(), c.size);
            const exi::FieldDesc* roots = c.fragment ? c.schema->fragFields : c.schema->docFields;
            const unsigned rootCount = c.fragment ? c.schema->fragCount : c.schema->docCount;
            if (round % 20 == 19) {
                // A second root element, or none.
                work[roots[rng() % rootCount].used] ^= 1;
            } else {
                for (unsigned k = 1 + rng() % 3; k > 0; --k) {
                    std::vector<Member> members;
                    collect(*c.schema, roots, rootCount, work.get(), &members, 0);
                    // The root flags are left to the rounds above.
                    members.erase(std::remove_if(members.begin(), members.end(),
                                                 [&](const Member& m) {
                                                     return m.at >= work.get() + roots[0].used &&
                                                            m.at < work.get() + roots[0].used + rootCount;
                                                 }),
                                  members.end());
                    change(members[rng() % members.size()], rng);
                }
            }
            const size_t room = round % 4 == 3 ? rng() % (full.pos + 2) : 8192;
            const Outcome a = run(p.generated, work.get(), room);
            ++changed;
            refused += a.rc != 0;
            expect_same(p, work.get(), room, "change round " + std::to_string(round));
            if (HasFailure()) return;
        }
    }
    // The changes reach both outcomes: many are refused, many still encode.
    if (changed >= 400) {
        EXPECT_GT(refused, changed / 8);
        EXPECT_GT(changed - refused, changed / 16);
    }
}

class GeneratedDecoder : public ::testing::TestWithParam<Source> {};

struct Decoded {
    int rc;
    size_t pos;
    uint8_t bit;
    std::unique_ptr<uint8_t[]> record;
};

Decoded decode_with(int (*dec)(exi_bitstream_t*, void*), size_t size, std::vector<uint8_t> bytes) {
    Decoded d;
    d.record.reset(new uint8_t[size]);
    std::memset(d.record.get(), 0xA5, size);
    exi_bitstream_t s;
    exi_bitstream_init(&s, bytes.data(), bytes.size(), 0);
    d.rc = dec(&s, d.record.get());
    d.pos = s.pos;
    d.bit = s.bit;
    return d;
}

TEST_P(GeneratedDecoder, ReadsWhatTheTableWalkReads) {
    const std::vector<Record> records = exitest::load_vectors(GetParam().file);
    ASSERT_FALSE(records.empty());
    std::mt19937 rng(70121);
    unsigned changed = 0, refused = 0;
    for (size_t r = 0; r < records.size(); r += GetParam().every) {
        const Record& rec = records[r];
        SCOPED_TRACE(rec.label());
        const exitest::Codec& c = exitest::codec(rec.get("schema"));
        static const exi::SchemaDesc* current = nullptr;
        current = c.schema;
        static size_t currentSize = 0;
        currentSize = c.size;
        int (*walkDecode)(exi_bitstream_t*, void*) =
            c.fragment ? +[](exi_bitstream_t* s, void* d) { return exi::decode_fragment(s, *current, d, currentSize); }
                       : +[](exi_bitstream_t* s, void* d) { return exi::decode_document(s, *current, d, currentSize); };
        const std::vector<uint8_t> bytes = exitest::from_hex(rec.get("hex"));
        for (int round = 0; round < 9; ++round) {
            std::vector<uint8_t> in = bytes;
            if (round > 0) {
                switch (rng() % 3) {
                    case 0:  // bits flipped
                        for (unsigned k = 1 + rng() % 3; k > 0; --k) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                        break;
                    case 1:  // cut short
                        in.resize(rng() % in.size());
                        break;
                    default:  // bytes put in
                        in.insert(in.begin() + static_cast<long>(1 + rng() % in.size()), 1 + rng() % 3, static_cast<uint8_t>(rng()));
                        break;
                }
                ++changed;
            }
            const Decoded a = decode_with(c.decode, c.size, in);
            const Decoded b = decode_with(walkDecode, c.size, in);
            if (round == 0) {
                ASSERT_EQ(a.rc, 0);
            }
            refused += round > 0 && a.rc != 0;
            EXPECT_EQ(a.rc, b.rc) << "round " << round;
            EXPECT_EQ(a.pos, b.pos) << "round " << round;
            EXPECT_EQ(a.bit, b.bit) << "round " << round;
            EXPECT_EQ(std::memcmp(a.record.get(), b.record.get(), c.size), 0) << "round " << round;
            if (HasFailure()) return;
        }
    }
    if (changed >= 400) {
        EXPECT_GT(refused, changed / 8);
        EXPECT_GT(changed - refused, changed / 16);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, GeneratedDecoder, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             std::string n = info.param.file + 8;
                             for (char& ch : n) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

INSTANTIATE_TEST_SUITE_P(Files, GeneratedEncoder, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             std::string n = info.param.file + 8;
                             for (char& ch : n) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

}  // namespace
