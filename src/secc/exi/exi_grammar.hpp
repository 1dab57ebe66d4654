// Grammar tables that the generator writes for each schema set, and the
// generic codec that interprets them (W3C EXI 1.0, schema-informed, strict =
// false, bit-packed, no options in the header).
#ifndef EXI_GRAMMAR_HPP
#define EXI_GRAMMAR_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "exi_bitstream.hpp"

namespace exi {

enum class ValueKind : uint8_t { Bool, Unsigned, NBit, Integer, String, Hex, Base64, Enum, BigInteger };
// C type of a stored scalar; Int is a plain int (booleans, enumerations).
enum class CType : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, Int };
enum class Event : uint8_t { At, Se, SeAny, Ee, Ch, ChMixed };

// EXI datatype representation of one simple type with its facets.
struct ValueDesc {
    ValueKind kind;
    CType ctype;
    uint8_t nbits;       // n-bit integers and enumerations
    int64_t min;         // integer range (signed types; n-bit offset)
    int64_t max;
    uint64_t umax;       // upper bound of unsigned types
    const char* const* enumNames;
    uint16_t enumCount;
};

enum : uint8_t { kFieldElement = 0, kFieldAttribute = 1, kFieldContent = 2 };
enum : uint8_t { kOccursOne = 0, kOccursOptional = 1, kOccursArray = 2 };
enum : uint8_t { kFlagAbstract = 1, kFlagRelaxed = 2 };

// One member of a generated struct: an element, an attribute or simple content.
struct FieldDesc {
    const char* name;    // element or attribute local name
    uint16_t qname;      // key of the string table's local value partition
    uint8_t kind;
    uint8_t occurs;
    uint8_t complex;     // element of complex type: type indexes kTypes
    uint8_t flags;
    uint16_t type;       // complex type index, or value type index
    uint16_t bound;      // array size (1 otherwise)
    uint32_t offset;     // value, or the array's first element
    uint32_t used;       // offset of X_isUsed (optional) or arrayLen (array)
    uint32_t stride;     // array element size
    uint32_t lenOffset;  // charactersLen/bytesLen within the value
    uint32_t capacity;   // bytes the value holds (strings: UTF-8)
    uint32_t maxChars;   // strings: characters allowed (the schema's maxLength or the bound)
};

struct Production {
    Event event;
    uint16_t field;      // index within the type's fields
    uint16_t next;       // next state within the type
    uint8_t occurs;      // the field's, so the encoder finds what to write
    uint32_t used;       // without reading the field: its X_isUsed (optional)
};

struct StateDesc {
    uint16_t first;      // first production in the schema's table
    uint8_t count;       // first-level productions
    uint8_t bits;        // first-level event code width (count + escape)
    uint8_t second;      // second-level productions (undeclared ones)
    uint8_t secondBits;
    uint8_t eeSecond;    // second-level code 0 is EE
};

struct ComplexDesc {
    const char* name;
    uint16_t firstField;
    uint16_t fieldCount;
    uint16_t firstState;
    uint16_t stateCount;
    uint32_t size;
    uint32_t flagsAt;     // the X_isUsed flags of the optional fields: consecutive bytes in field order
    uint16_t flagCount;
    uint16_t arrayCount;  // fields of each occurrence kind
    uint16_t oneCount;
    uint16_t abstractCount;  // abstract substitution-group heads
};

struct SchemaDesc {
    const char* name;
    const FieldDesc* fields;
    const Production* prods;
    const StateDesc* states;
    const ComplexDesc* types;
    const ValueDesc* values;
    const FieldDesc* docFields;   // global elements in event-code order
    uint16_t docCount;
    uint8_t docBits;
    const FieldDesc* fragFields;  // all element names in event-code order
    uint16_t fragCount;
    uint8_t fragBits;
    uint16_t qnameCount;
};

// Largest number of fields of one complex type the walkers handle.
constexpr unsigned kMaxFields = 128;

// Decoding does not clear the whole record first (it is large and a message
// uses little of it): it clears the presence flags and counts of every type it
// reaches, so the members that the flags and counts reach are defined and the
// rest keeps what it held. A stream that fails leaves the whole record cleared
// apart from what was decoded before the failure. `size` is the record's size.
int decode_document(exi_bitstream_t* s, const SchemaDesc& schema, void* doc, size_t size);
int encode_document(exi_bitstream_t* s, const SchemaDesc& schema, const void* doc);
int decode_fragment(exi_bitstream_t* s, const SchemaDesc& schema, void* frag, size_t size);
int encode_fragment(exi_bitstream_t* s, const SchemaDesc& schema, const void* frag);

// Text form of a decoded document or fragment: the schema's element names
// without namespaces, attributes in EXI order, base64Binary as base64,
// hexBinary as upper-case hex, enumerations by name, booleans true/false.
int to_xml(const SchemaDesc& schema, const void* root, bool fragment, std::string* out);
// Fills a document or fragment (initialised by the caller) from that text form.
int from_xml(const SchemaDesc& schema, const std::string& xml, bool fragment, void* root);

}  // namespace exi

#endif
