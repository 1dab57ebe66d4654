// Fuzz target of one schema set (chosen at build time): decode any input;
// when it decodes, encode it, decode that again (into a used record) and
// encode once more. Nothing may crash, and the two encodings must be equal.
// The generated codecs and the walk of the grammar tables must agree on every
// input: the same code, the same bytes left in a record that held garbage,
// the same bytes written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exi_codec.hpp"
#include "exi_grammar.hpp"

namespace {

template <class T>
void roundtrip(const uint8_t* data, size_t size, int (*dec)(exi_bitstream_t*, T*),
               int (*enc)(exi_bitstream_t*, const T*), const exi::SchemaDesc& schema, bool fragment) {
    std::vector<uint8_t> in(data, data + size);
    auto doc = std::make_unique<T>();
    auto walked = std::make_unique<T>();
    std::memset(static_cast<void*>(doc.get()), 0x5A, sizeof(T));
    std::memset(static_cast<void*>(walked.get()), 0x5A, sizeof(T));
    exi_bitstream_t s;
    exi_bitstream_init(&s, in.data(), in.size(), 0);
    const int rc = dec(&s, doc.get());
    const size_t end = s.pos;
    exi_bitstream_init(&s, in.data(), in.size(), 0);
    const int walkRc = fragment ? exi::decode_fragment(&s, schema, walked.get(), sizeof(T))
                                : exi::decode_document(&s, schema, walked.get(), sizeof(T));
    if (rc != walkRc || end != s.pos || std::memcmp(doc.get(), walked.get(), sizeof(T)) != 0) std::abort();
    if (rc != 0) return;
    std::string xml;
    exi::to_xml(schema, doc.get(), fragment, &xml);
    std::vector<uint8_t> first(1 << 16), second(1 << 16);
    exi_bitstream_init(&s, first.data(), first.size(), 0);
    const int encRc = enc(&s, doc.get());
    const size_t n = s.pos;
    std::vector<uint8_t> third(1 << 16);
    exi_bitstream_init(&s, third.data(), third.size(), 0);
    const int walkEncRc = fragment ? exi::encode_fragment(&s, schema, doc.get()) : exi::encode_document(&s, schema, doc.get());
    if (encRc != walkEncRc || s.pos != n || std::memcmp(first.data(), third.data(), n) != 0) std::abort();
    if (encRc != 0) return;  // e.g. an empty element where content is mandatory
    // The second decode goes into a record full of garbage: decoding sets all
    // it reaches, so the encodings must still agree.
    auto again = std::make_unique<T>();
    std::memset(static_cast<void*>(again.get()), 0xA5, sizeof(T));
    exi_bitstream_init(&s, first.data(), n, 0);
    if (dec(&s, again.get()) != 0) std::abort();
    exi_bitstream_init(&s, second.data(), second.size(), 0);
    if (enc(&s, again.get()) != 0 || s.pos != n || std::memcmp(first.data(), second.data(), n) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if defined(EXI_FUZZ_apphand)
    roundtrip(data, size, decode_appHandExiDocument, encode_appHandExiDocument, appHandSchema, false);
#elif defined(EXI_FUZZ_din)
    roundtrip(data, size, decode_dinExiDocument, encode_dinExiDocument, dinSchema, false);
#elif defined(EXI_FUZZ_iso1)
    roundtrip(data, size, decode_iso1ExiDocument, encode_iso1ExiDocument, iso1Schema, false);
    roundtrip(data, size, decode_iso1ExiFragment, encode_iso1ExiFragment, iso1Schema, true);
#elif defined(EXI_FUZZ_xmldsig)
    roundtrip(data, size, decode_xmldsigExiFragment, encode_xmldsigExiFragment, xmldsigSchema, true);
#endif
    return 0;
}
