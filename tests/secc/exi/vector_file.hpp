// Golden EXI vectors of tests/secc/exi/vectors/: one JSON object per line.
#ifndef TESTS_EXI_VECTOR_FILE_HPP
#define TESTS_EXI_VECTOR_FILE_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exi_bitstream.hpp"

namespace exi {
struct SchemaDesc;
}

namespace exitest {

struct Record {
    std::map<std::string, std::string> fields;  // schema, message, kind, hex, xml, capture, ...
    int line = 0;

    const std::string& get(const std::string& key) const;
    std::string label() const;
};

// Reads a JSONL file of flat objects (string and number values); a relative name is taken below
// the test's own source folder (tests/secc/exi).
std::vector<Record> load_vectors(const std::string& name);
std::vector<uint8_t> from_hex(const std::string& hex);
std::string to_hex(const uint8_t* data, size_t n);

// The entry points and tables of a schema set by the name the files give it: apphand, din, iso1,
// iso1-fragment, xmldsig-fragment.
struct Codec {
    const char* name;
    const exi::SchemaDesc* schema;
    bool fragment;
    size_t size;  // of the document or fragment record
    int (*decode)(exi_bitstream_t*, void*);
    int (*encode)(exi_bitstream_t*, const void*);
};
const Codec& codec(const std::string& name);
// A cleared record of n bytes.
std::unique_ptr<uint8_t[]> blank(size_t n);

// One codec entry of a schema set: apphand, din, iso1, iso1-fragment, xmldsig-fragment.
struct Result {
    int rc = 0;
    size_t consumed = 0;       // decode: bytes read
    std::vector<uint8_t> out;  // encode output
    std::string xml;           // decode: text form
};
Result decode_to_xml(const std::string& schema, std::vector<uint8_t> stream);
Result encode_from_xml(const std::string& schema, const std::string& xml);
Result reencode(const std::string& schema, std::vector<uint8_t> stream);

}  // namespace exitest

#endif
