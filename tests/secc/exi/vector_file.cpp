/*
 * Turns JSONL test vectors into records and runs their bytes or XML through the codec that a
 * schema name selects. Callers load the records first, then pass a record's schema, hex bytes or
 * XML to one of the three conversion functions. Each conversion looks up its codec entry, works in
 * its own zeroed record and puts the first non-zero code into the result. An unreadable file,
 * malformed JSON or an unknown schema name throws instead. The codec table and the empty fallback
 * string are shared but constant, so conversions can run on several threads.
 */
#include "../../common/test_paths.h"
#include "vector_file.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>

#include "exi_codec.hpp"
#include "exi_grammar.hpp"

namespace exitest {

namespace {

// Picks the sequence length from the size of the code point and puts six bits into each
// continuation byte. For example, 0xE9 takes the two-byte branch and becomes 0xC3 0xA9.
void append_utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Cursor over one line, which it holds by reference, so the line must outlive it and stay
// unchanged while it is in use. load_vectors also reads the position directly to choose the next
// step.
struct JsonLine {
    const std::string& s;
    size_t i = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    void expect(char c) {
        ws();
        if (i >= s.size() || s[i] != c) throw std::runtime_error(std::string("expected ") + c);
        ++i;
    }
    uint32_t hex4() {
        if (i + 4 > s.size()) throw std::runtime_error("bad \\u");
        uint32_t v = static_cast<uint32_t>(std::stoul(s.substr(i, 4), nullptr, 16));
        i += 4;
        return v;
    }
    std::string str() {
        expect('"');
        std::string out;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = s[i++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && s.compare(i, 2, "\\u") == 0) {
                        i += 2;
                        uint32_t lo = hex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(cp, &out);
                    break;
                }
                // Covers the escapes that stand for themselves: quote, backslash and slash.
                default: out += e;
            }
        }
        expect('"');
        return out;
    }
    // Keeps a number as the raw text up to the next comma or closing brace, so nothing is lost by
    // converting it. Blanks before that delimiter stay in the value.
    std::string scalar() {
        ws();
        size_t b = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
        return s.substr(b, i - b);
    }
};

// Encodes into a fixed 8192-byte buffer, then trims it to the bytes written. On failure the output
// is empty, so no partial stream reaches a comparison.
int encode(const Codec& c, const void* doc, std::vector<uint8_t>* out) {
    out->assign(8192, 0);
    exi_bitstream_t s;
    exi_bitstream_init(&s, out->data(), out->size(), 0);
    int rc = c.encode(&s, doc);
    out->resize(rc == 0 ? s.pos : 0);
    return rc;
}

}  // namespace

// The codec functions are template arguments, so the lambdas capture nothing and convert to the
// plain function pointers in Codec. They cast the untyped record back to T, so a caller must
// supply at least sizeof(T) bytes.
template <class T, int (*D)(exi_bitstream_t*, T*), int (*E)(exi_bitstream_t*, const T*)>
Codec make_codec(const char* name, const exi::SchemaDesc* schema, bool fragment) {
    return Codec{name, schema, fragment, sizeof(T),
                 [](exi_bitstream_t* s, void* d) { return D(s, static_cast<T*>(d)); },
                 [](exi_bitstream_t* s, const void* d) { return E(s, static_cast<const T*>(d)); }};
}

// The table is built once, on first use, and that initialisation is thread-safe. The returned
// reference stays valid until the program ends.
const Codec& codec(const std::string& name) {
    static const Codec kCodecs[] = {
        make_codec<appHandEXIDocument, decode_appHandExiDocument, encode_appHandExiDocument>("apphand", &appHandSchema,
                                                                                        false),
        make_codec<dinEXIDocument, decode_dinExiDocument, encode_dinExiDocument>("din", &dinSchema, false),
        make_codec<iso1EXIDocument, decode_iso1ExiDocument, encode_iso1ExiDocument>("iso1", &iso1Schema, false),
        make_codec<iso1EXIFragment, decode_iso1ExiFragment, encode_iso1ExiFragment>("iso1-fragment", &iso1Schema, true),
        make_codec<xmldsigEXIFragment, decode_xmldsigExiFragment, encode_xmldsigExiFragment>("xmldsig-fragment",
                                                                                        &xmldsigSchema, true),
    };
    for (const Codec& c : kCodecs) {
        if (name == c.name) return c;
    }
    throw std::runtime_error("unknown schema " + name);
}

std::unique_ptr<uint8_t[]> blank(size_t n) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
    std::fill(p.get(), p.get() + n, 0);
    return p;
}


// A missing key yields a reference to a static empty string, so the result can be bound to a
// reference in either case.
const std::string& Record::get(const std::string& key) const {
    static const std::string kEmpty;
    auto it = fields.find(key);
    return it == fields.end() ? kEmpty : it->second;
}

std::string Record::label() const {
    return "line " + std::to_string(line) + " " + get("schema") + " " + get("message") + " " + get("kind") + " " +
           get("seed") + get("capture");
}

std::vector<Record> load_vectors(const std::string& name) {
    // A relative name is below this test's folder, not below the working folder.
    const std::string file =
        !name.empty() && name[0] == '/' ? name : std::string(STATION_TEST_DATA_DIR) + "/" + name;
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open " + file);
    std::vector<Record> out;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Counted before blank lines are skipped, so the number in a label matches the line in the
        // file.
        ++n;
        if (line.empty()) continue;
        Record r;
        r.line = n;
        JsonLine j{line};
        j.expect('{');
        for (;;) {
            std::string key = j.str();
            j.expect(':');
            j.ws();
            // The first character of the value decides how it is read. On a line cut short here,
            // the index reaches the string's terminating null, and the later expect(',') throws.
            r.fields[key] = line[j.i] == '"' ? j.str() : j.scalar();
            j.ws();
            if (line[j.i] == '}') break;
            j.expect(',');
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes lower-case digits without separators. The tests compare this text directly with the hex
// field, so the vector files must use the same form.
std::string to_hex(const uint8_t* data, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

// The consumed count is set even when decoding fails and shows where the decoder stopped. XML is
// produced only from a record that decoded.
Result decode_to_xml(const std::string& schema, std::vector<uint8_t> stream) {
    const Codec& c = codec(schema);
    auto doc = blank(c.size);
    exi_bitstream_t s;
    exi_bitstream_init(&s, stream.data(), stream.size(), 0);
    Result r;
    r.rc = c.decode(&s, doc.get());
    r.consumed = s.pos;
    if (r.rc == 0) r.rc = exi::to_xml(*c.schema, doc.get(), c.fragment, &r.xml);
    return r;
}

Result encode_from_xml(const std::string& schema, const std::string& xml) {
    const Codec& c = codec(schema);
    auto doc = blank(c.size);
    Result r;
    r.rc = exi::from_xml(*c.schema, xml, c.fragment, doc.get());
    if (r.rc == 0) r.rc = encode(c, doc.get(), &r.out);
    return r;
}

// Goes from bytes to record to bytes without passing through XML, so it also serves captures that
// have no XML. The consumed count can be below the stream size when padding follows the document.
Result reencode(const std::string& schema, std::vector<uint8_t> stream) {
    const Codec& c = codec(schema);
    auto doc = blank(c.size);
    exi_bitstream_t s;
    exi_bitstream_init(&s, stream.data(), stream.size(), 0);
    Result r;
    r.rc = c.decode(&s, doc.get());
    r.consumed = s.pos;
    if (r.rc == 0) r.rc = encode(c, doc.get(), &r.out);
    return r;
}

}  // namespace exitest
