// Text (XML) form of decoded documents, for tests and conformance tools.
// Writing follows the encoder's walk; reading fills structs by element and
// attribute names (no namespaces, as in the golden vectors).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "exi_walk.hpp"

namespace exi {

namespace {

// Text escapes &, < and >; attribute values also the quote.
void escape(const char* p, size_t n, bool attribute, std::string* out) {
    for (size_t i = 0; i < n; ++i) {
        switch (p[i]) {
            case '&': *out += "&amp;"; break;
            case '<': *out += "&lt;"; break;
            case '>': *out += "&gt;"; break;
            case '"':
                *out += attribute ? "&quot;" : "\"";
                break;
            default: *out += p[i];
        }
    }
}

// Appends the text of one value to out and is the counterpart of parse_value. The range and length
// checks come before the append, so a value that is refused adds nothing to out.
int format_value(const SchemaDesc& sc, const FieldDesc& f, const uint8_t* slot, bool attribute, std::string* out) {
    const ValueDesc& v = sc.values[f.type];
    switch (v.kind) {
        case ValueKind::Bool:
            *out += load_signed(v.ctype, slot) ? "true" : "false";
            return EXI_OK;
        case ValueKind::Enum: {
            // An enum is held as an int index into enumNames, so it is checked against enumCount
            // before it is used as a subscript.
            int64_t e = load_signed(CType::Int, slot);
            if (e < 0 || e >= v.enumCount) return EXI_ERROR_ENUM_RANGE;
            *out += v.enumNames[e];
            return EXI_OK;
        }
        case ValueKind::Unsigned:
            *out += std::to_string(load_unsigned(v.ctype, slot));
            return EXI_OK;
        case ValueKind::NBit:
        case ValueKind::Integer:
            // The C type of the field, not the schema kind, decides which load is used, so a large
            // unsigned value is not printed as a negative one.
            if (is_unsigned(v.ctype)) {
                *out += std::to_string(load_unsigned(v.ctype, slot));
            } else {
                *out += std::to_string(load_signed(v.ctype, slot));
            }
            return EXI_OK;
        case ValueKind::BigInteger: {
            // Values of variable size keep their 16-bit length at lenOffset, counted from the
            // start of the slot. It is compared with the capacity before any content is read,
            // because a wrong length would carry the read past the slot. A big integer has one
            // more byte at lenOffset + 2, the same one that parse_value has big_from_decimal fill.
            uint16_t len = load_u16(slot + f.lenOffset);
            if (len > f.capacity) return EXI_ERROR_INTEGER_RANGE;
            *out += big_to_decimal(slot, len, slot[f.lenOffset + 2] != 0);
            return EXI_OK;
        }
        case ValueKind::String: {
            uint16_t len = load_u16(slot + f.lenOffset);
            if (len > f.capacity) return EXI_ERROR_STRING_TOO_LONG;
            escape(reinterpret_cast<const char*>(slot), len, attribute, out);
            return EXI_OK;
        }
        case ValueKind::Hex:
        case ValueKind::Base64: {
            uint16_t len = load_u16(slot + f.lenOffset);
            if (len > f.capacity) return EXI_ERROR_BINARY_TOO_LONG;
            *out += v.kind == ValueKind::Hex ? hex_encode(slot, len) : base64_encode(slot, len);
            return EXI_OK;
        }
    }
    return EXI_ERROR_INVALID_ARGUMENT;
}

// Sink for walk_element that turns its calls into tags. A start tag is left without its closing
// bracket while open is true, so that attribute can still append to it; the first child or
// non-empty text closes it through close_tag.
struct XmlSink {
    const SchemaDesc& sc;
    std::string* out;
    bool open = false;

    void close_tag() {
        if (open) {
            *out += '>';
            open = false;
        }
    }
    // Event codes have no text form; returning EXI_OK lets the walk carry on to the calls that do
    // write something.
    int code(unsigned, uint32_t) { return EXI_OK; }
    int start(const FieldDesc& f) {
        // The parent's start tag may still be open here, and it has to be closed before the
        // child's tag begins.
        close_tag();
        *out += '<';
        *out += f.name;
        open = true;
        return EXI_OK;
    }
    int attribute(const FieldDesc& f, uint16_t, const uint8_t* slot) {
        *out += ' ';
        *out += f.name;
        *out += "=\"";
        int rc = format_value(sc, f, slot, true, out);
        *out += '"';
        return rc;
    }
    int simple(const FieldDesc& f, const uint8_t* slot) { return value(f, f.qname, slot); }
    int value(const FieldDesc& f, uint16_t, const uint8_t* slot) {
        // The text is built aside first, so that an empty value leaves the start tag open and end
        // can write the short form with "/>". An element a with an empty string therefore becomes
        // <a/>, and one holding 5 becomes <a>5</a>.
        std::string text;
        int rc = format_value(sc, f, slot, false, &text);
        if (!text.empty()) {
            close_tag();
            *out += text;
        }
        return rc;
    }
    int end(const FieldDesc& f) {
        // The tag can only still be open if this element had neither text nor a child: a child's
        // start closes it, and the child's own end leaves open false.
        if (open) {
            *out += "/>";
            open = false;
        } else {
            *out += "</";
            *out += f.name;
            *out += '>';
        }
        return EXI_OK;
    }
};

// ---- reading ---------------------------------------------------------------

struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<Node> children;
    // All character data directly inside the element, joined across comments and children, white
    // space included: "1", a comment, then "2" gives "12".
    std::string text;
};

// Recursive descent reader over s, which it only refers to, so the string must outlive it. i is
// the next byte to read, and every method leaves it behind what it consumed. A false result ends
// the whole parse. DOCTYPE and CDATA sections are refused, because name finds no name character
// after the opening bracket.
struct Parser {
    const std::string& s;
    size_t i = 0;

    // Appends s[from..to) to out with entities replaced. Only the five named ones below are known;
    // a numeric reference such as &#65; makes it fail.
    bool unescape(size_t from, size_t to, std::string* out) {
        for (size_t k = from; k < to; ++k) {
            if (s[k] != '&') {
                *out += s[k];
                continue;
            }
            size_t semi = s.find(';', k);
            // The search runs to the end of s, so a semicolon found beyond the range belongs to
            // later text and does not end this entity.
            if (semi == std::string::npos || semi >= to) return false;
            std::string ent = s.substr(k + 1, semi - k - 1);
            if (ent == "amp") *out += '&';
            else if (ent == "lt") *out += '<';
            else if (ent == "gt") *out += '>';
            else if (ent == "quot") *out += '"';
            else if (ent == "apos") *out += '\'';
            else return false;
            // Stands on the semicolon; the loop's own increment steps past it.
            k = semi;
        }
        return true;
    }
    // Skips white space, processing instructions and comments around the root element. It also
    // returns true when there is nothing to skip or the input has ended; only an unterminated
    // construct fails.
    bool skip_misc() {
        for (;;) {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            if (s.compare(i, 2, "<?") == 0) {
                size_t e = s.find("?>", i);
                if (e == std::string::npos) return false;
                i = e + 2;
            } else if (s.compare(i, 4, "<!--") == 0) {
                size_t e = s.find("-->", i);
                if (e == std::string::npos) return false;
                i = e + 3;
            } else {
                return true;
            }
        }
    }
    bool name(std::string* out) {
        size_t b = i;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == ':' ||
                                s[i] == '-' || s[i] == '.')) {
            ++i;
        }
        *out = s.substr(b, i - b);
        // Everything up to the first colon goes, so "a:Body" gives "Body", and "a:" leaves nothing
        // and is refused.
        size_t colon = out->find(':');
        if (colon != std::string::npos) *out = out->substr(colon + 1);  // drop a prefix
        return !out->empty();
    }
    // Expects i on the opening bracket and leaves it just past the element's end. The depth limit
    // bounds the recursion, and so the stack that nested input can use; the root is depth 0.
    bool element(Node* n, int depth) {
        if (depth > 32 || i >= s.size() || s[i] != '<') return false;
        ++i;
        if (!name(&n->name)) return false;
        for (;;) {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            if (i >= s.size()) return false;
            if (s[i] == '/') {
                if (s.compare(i, 2, "/>") != 0) return false;
                i += 2;
                return true;
            }
            if (s[i] == '>') {
                ++i;
                break;
            }
            std::string an, av;
            if (!name(&an) || i >= s.size() || s[i] != '=') return false;
            ++i;
            if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return false;
            char q = s[i++];
            // The value ends at the next quote of the kind that opened it, so the other kind may
            // appear inside.
            size_t e = s.find(q, i);
            if (e == std::string::npos || !unescape(i, e, &av)) return false;
            i = e + 1;
            if (an.compare(0, 5, "xmlns") != 0) n->attrs.emplace_back(an, av);
        }
        for (;;) {
            size_t lt = s.find('<', i);
            if (lt == std::string::npos || !unescape(i, lt, &n->text)) return false;
            i = lt;
            if (s.compare(i, 2, "</") == 0) {
                i += 2;
                std::string en;
                if (!name(&en) || en != n->name) return false;
                while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
                if (i >= s.size() || s[i] != '>') return false;
                ++i;
                return true;
            }
            if (s.compare(i, 4, "<!--") == 0) {
                size_t e = s.find("-->", i);
                if (e == std::string::npos) return false;
                i = e + 3;
                continue;
            }
            // The child is parsed in place. The recursion adds only to the child's own vectors, so
            // the pointer to back() stays valid throughout the call.
            n->children.emplace_back();
            if (!element(&n->children.back(), depth + 1)) return false;
        }
    }
};

// Finds the place for the next value of f in base and records it as present; nullptr means there
// is no room. For an array with bound 3 and a count of 2, the count becomes 3 and the slot is
// offset + 2 * stride; the next call returns nullptr. An optional field can be claimed once.
uint8_t* claim(const FieldDesc& f, uint8_t* base) {
    switch (f.occurs) {
        case kOccursOne:
            return base + f.offset;
        case kOccursOptional:
            if (base[f.used]) return nullptr;
            base[f.used] = 1;
            return base + f.offset;
        default: {
            uint16_t n = load_u16(base + f.used);
            if (n >= f.bound) return nullptr;
            store_u16(base + f.used, static_cast<uint16_t>(n + 1));
            return base + f.offset + static_cast<size_t>(n) * f.stride;
        }
    }
}

bool parse_int(const std::string& t, bool isUnsigned, int64_t* sv, uint64_t* uv) {
    if (t.empty()) return false;
    // strtoll and strtoull set errno on overflow but never reset it, so an old value would look
    // like a failure here.
    errno = 0;
    char* end = nullptr;
    if (isUnsigned) {
        // strtoull accepts a minus sign and negates the result, so "-1" would come back as
        // 18446744073709551615 with no error.
        if (t[0] == '-') return false;
        *uv = std::strtoull(t.c_str(), &end, 10);
    } else {
        *sv = std::strtoll(t.c_str(), &end, 10);
    }
    // end must have reached the terminator, which refuses trailing characters as in "12x" or "12
    // ".
    return errno == 0 && end != nullptr && *end == '\0';
}

int parse_value(const SchemaDesc& sc, const FieldDesc& f, const std::string& t, uint8_t* slot) {
    const ValueDesc& v = sc.values[f.type];
    int64_t sv = 0;
    uint64_t uv = 0;
    size_t n = 0;
    switch (v.kind) {
        case ValueKind::Bool:
            if (t != "true" && t != "false" && t != "1" && t != "0") return EXI_ERROR_XML;
            store_signed(v.ctype, slot, (t == "true" || t == "1") ? 1 : 0);
            return EXI_OK;
        case ValueKind::Enum:
            // The position of the name is the stored value: a match with the third name stores 2,
            // which format_value uses as its index again.
            for (uint16_t k = 0; k < v.enumCount; ++k) {
                if (t == v.enumNames[k]) {
                    store_signed(CType::Int, slot, k);
                    return EXI_OK;
                }
            }
            return EXI_ERROR_XML;
        case ValueKind::Unsigned:
        case ValueKind::NBit:
        case ValueKind::Integer:
            if (is_unsigned(v.ctype)) {
                if (!parse_int(t, true, &sv, &uv)) return EXI_ERROR_XML;
                store_unsigned(v.ctype, slot, uv);
            } else {
                if (!parse_int(t, false, &sv, &uv)) return EXI_ERROR_XML;
                store_signed(v.ctype, slot, sv);
            }
            return EXI_OK;
        case ValueKind::BigInteger: {
            uint16_t len = 0;
            if (!big_from_decimal(t, slot, f.capacity, &len, slot + f.lenOffset + 2)) return EXI_ERROR_XML;
            store_u16(slot + f.lenOffset, len);
            return EXI_OK;
        }
        case ValueKind::String:
            if (t.size() > f.capacity) return EXI_ERROR_STRING_TOO_LONG;
            // No terminator is written; the length stored next is what marks the end of the
            // string.
            std::memcpy(slot, t.data(), t.size());
            store_u16(slot + f.lenOffset, static_cast<uint16_t>(t.size()));
            return EXI_OK;
        case ValueKind::Hex:
        case ValueKind::Base64: {
            bool ok = v.kind == ValueKind::Hex ? hex_decode(t, slot, f.capacity, &n)
                                               : base64_decode(t, slot, f.capacity, &n);
            if (!ok) return EXI_ERROR_XML;
            store_u16(slot + f.lenOffset, static_cast<uint16_t>(n));
            return EXI_OK;
        }
    }
    return EXI_ERROR_INVALID_ARGUMENT;
}

// The kind is compared as well as the name, so an attribute and an element of the same name stay
// apart. Returns nullptr for an unknown name.
const FieldDesc* find_field(const SchemaDesc& sc, const ComplexDesc& t, uint8_t kind, const std::string& name) {
    for (unsigned i = 0; i < t.fieldCount; ++i) {
        const FieldDesc& f = sc.fields[t.firstField + i];
        if (f.kind == kind && name == f.name) return &f;
    }
    return nullptr;
}

// Declared ahead because fill_complex and fill_element call each other, once per nesting level.
int fill_element(const SchemaDesc& sc, const FieldDesc& f, const Node& n, uint8_t* slot);

// Fills the struct at base by name. Children of different fields may come in any order, since each
// finds its own field; elements of one array are stored in document order. An unknown name, or one
// that claim has no room for, is EXI_ERROR_XML.
int fill_complex(const SchemaDesc& sc, uint16_t typeIndex, const Node& n, uint8_t* base) {
    const ComplexDesc& t = sc.types[typeIndex];
    for (const auto& a : n.attrs) {
        const FieldDesc* f = find_field(sc, t, kFieldAttribute, a.first);
        uint8_t* slot = f ? claim(*f, base) : nullptr;
        if (slot == nullptr) return EXI_ERROR_XML;
        int rc = parse_value(sc, *f, a.second, slot);
        if (rc != 0) return rc;
    }
    const FieldDesc* content = find_field(sc, t, kFieldContent, "CONTENT");
    // Without a content field n.text is not looked at, so line breaks and indentation between
    // children do no harm. With one, even empty text is parsed: it gives a string of length 0 but
    // is an error for a number.
    if (content != nullptr) {
        int rc = parse_value(sc, *content, n.text, base + content->offset);
        if (rc != 0) return rc;
    }
    for (const Node& c : n.children) {
        const FieldDesc* f = find_field(sc, t, kFieldElement, c.name);
        uint8_t* slot = f ? claim(*f, base) : nullptr;
        if (slot == nullptr) return EXI_ERROR_XML;
        int rc = fill_element(sc, *f, c, slot);
        if (rc != 0) return rc;
    }
    return EXI_OK;
}

int fill_element(const SchemaDesc& sc, const FieldDesc& f, const Node& n, uint8_t* slot) {
    if (f.complex) return fill_complex(sc, f.type, n, slot);
    if (!n.children.empty() || !n.attrs.empty()) return EXI_ERROR_XML;
    // The text is passed on untrimmed, so a boolean written with spaces around "true" is refused.
    return parse_value(sc, f, n.text, slot);
}

}  // namespace

int to_xml(const SchemaDesc& schema, const void* root, bool fragment, std::string* out) {
    const FieldDesc* fields = fragment ? schema.fragFields : schema.docFields;
    uint16_t count = fragment ? schema.fragCount : schema.docCount;
    const uint8_t* r = static_cast<const uint8_t*>(root);
    int idx = root_index(fields, count, r);
    // root_index returns either an index or an error code in the same int. out is cleared only
    // after this check; an error later in the walk leaves the part written so far in it.
    if (idx < 0) return idx;
    out->clear();
    XmlSink k{schema, out};
    return walk_element(k, schema, fields[idx], r + fields[idx].offset, 0);
}

int from_xml(const SchemaDesc& schema, const std::string& xml, bool fragment, void* root) {
    Parser p{xml};
    Node n;
    // The order matters, as each call continues where the previous one stopped. Anything left
    // after the trailing comments and white space, such as a second root element, fails the
    // comparison with the size.
    if (!p.skip_misc() || !p.element(&n, 0) || !p.skip_misc() || p.i != xml.size()) return EXI_ERROR_XML;
    const FieldDesc* fields = fragment ? schema.fragFields : schema.docFields;
    uint16_t count = fragment ? schema.fragCount : schema.docCount;
    uint8_t* r = static_cast<uint8_t*>(root);
    for (unsigned i = 0; i < count; ++i) {
        if (n.name == fields[i].name && !(fields[i].flags & kFlagAbstract)) {
            // Only this flag is set and root is not cleared here, so the caller must pass it with
            // its flags and array counts at zero: root_index accepts exactly one used root, and
            // claim counts on from what it finds. On an error root stays partly filled.
            r[fields[i].used] = 1;
            return fill_element(schema, fields[i], n, r + fields[i].offset);
        }
    }
    return EXI_ERROR_XML;
}

}  // namespace exi
