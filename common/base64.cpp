// Base64 (RFC 4648, standard alphabet).
#include "base64.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Turns bytes into Base64 text and back. Base64Encode and Base64Decode do the work on C++
// containers; base64_encode and base64_decode wrap them for callers that want malloc buffers,
// which those callers must free. The wrappers fix the choices: 72-character lines when encoding,
// lenient rules when decoding. They report bad input and lack of memory alike as null.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 72;  // 18 groups of 4 characters per line

// Value of an alphabet character, or -1 (also for "=").
int DecodeValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t len, size_t lineChars) {
    std::string out;
    if (data == nullptr || len == 0) return out;
    // Room for the text and its line breaks: 100 bytes at 72 per line give 136 characters plus 2
    // breaks, 138.
    out.reserve((len + 2) / 3 * 4 + (lineChars > 0 ? (len + 2) / 3 * 4 / lineChars + 1 : 0));
    size_t lineLen = 0;
    for (size_t i = 0; i < len; i += 3) {
        const size_t rest = len - i;
        // Up to three bytes fill 24 bits from the top, and missing ones stay zero. The single byte
        // 0x4D yields the values 19 and 16, then two pads: "TQ==".
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest > 1) v |= uint32_t{data[i + 1]} << 8;
        if (rest > 2) v |= data[i + 2];
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += rest > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += rest > 2 ? kAlphabet[v & 0x3F] : '=';
        lineLen += 4;
        // Checked after whole groups of four, so a lineChars of 70 breaks at 72.
        if (lineChars > 0 && lineLen >= lineChars) {
            out += '\n';
            lineLen = 0;
        }
    }
    // Ends a partly filled last line; a full one already has its break.
    if (lineChars > 0 && lineLen > 0) out += '\n';
    return out;
}

bool Base64Decode(const char* text, size_t len, Base64Rules rules, std::vector<uint8_t>* out) {
    out->clear();
    if (text == nullptr) return false;
    const bool lenient = rules == Base64Rules::kLenient;
    if (lenient) {
        // Lenient input may hold foreign characters, which are skipped, but alphabet characters
        // and '=' together must come to a nonzero multiple of 4.
        size_t count = 0;
        for (size_t i = 0; i < len; ++i) {
            if (text[i] == '=' || DecodeValue(static_cast<unsigned char>(text[i])) >= 0) ++count;
        }
        if (count == 0 || count % 4 != 0) return false;
    }
    uint32_t acc = 0;
    int bits = 0;
    int inGroup = 0;
    int pads = 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        const int value = DecodeValue(static_cast<unsigned char>(c));
        if (c == '=') {
            ++pads;
        } else if (value < 0) {
            if (lenient || IsBlank(c)) continue;
            out->clear();
            return false;
        } else {
            if (pads > 0) {
                // A data character after "=" ("A=BC"): not valid padding.
                out->clear();
                return false;
            }
            // Bits collect until a byte is full. "TWE=" brings 18 bits, which give 0x4D and 0x61;
            // the last two are dropped.
            acc = (acc << 6) | static_cast<uint32_t>(value);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out->push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
            }
        }
        // Skipped characters never get here, so inGroup counts only alphabet characters and '='.
        if (lenient && ++inGroup == 4) {
            if (pads > 2) {
                out->clear();
                return false;
            }
            if (pads > 0) break;  // the padded group is the last; the rest of the text is ignored
            inGroup = 0;
        }
    }
    return true;
}

char* base64_encode(const unsigned char* data, size_t len) {
    if (data == nullptr && len != 0) return nullptr;
    // Keeps the fourfold text size within size_t.
    if (len > (SIZE_MAX - 4) / 4) return nullptr;
    std::string text;
    try {
        text = Base64Encode(data, len, kLineChars);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The extra byte holds the NUL; empty input gives an empty string, not null.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

unsigned char* base64_decode(const char* text, size_t* outLen) {
    // Cleared first, so each later failure leaves the length at 0.
    if (outLen != nullptr) *outLen = 0;
    if (text == nullptr || outLen == nullptr) return nullptr;
    std::vector<uint8_t> bytes;
    try {
        if (!Base64Decode(text, std::strlen(text), Base64Rules::kLenient, &bytes)) return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Avoids malloc(0), which may return null and would look like a failure. The bytes carry no
    // terminating NUL; *outLen is their only length.
    unsigned char* out = static_cast<unsigned char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (out == nullptr) return nullptr;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *outLen = bytes.size();
    return out;
}
