// Base64 (RFC 4648, standard alphabet) with a line feed after every 72 output characters.
#include "base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 72;  // 18 groups of 4 characters per line

// Value of an alphabet character ('=' counts as 0), or -1 for a character that is ignored.
int DecodeValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}

}  // namespace

char* base64_encode(const unsigned char* data, size_t len) {
    if (data == nullptr && len != 0) return nullptr;
    // Size: 4 characters per 3 bytes (rounded up by the +4), a line feed per 72 characters, NUL.
    if (len > (SIZE_MAX - 4) / 4) return nullptr;
    size_t size = len * 4 / 3 + 4;
    size += size / kLineChars;
    size += 1;
    if (size < len) return nullptr;
    char* out = static_cast<char*>(std::malloc(size));
    if (out == nullptr) return nullptr;

    char* pos = out;
    size_t lineLen = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        *pos++ = kAlphabet[(v >> 18) & 0x3F];
        *pos++ = kAlphabet[(v >> 12) & 0x3F];
        *pos++ = kAlphabet[(v >> 6) & 0x3F];
        *pos++ = kAlphabet[v & 0x3F];
        lineLen += 4;
        if (lineLen >= kLineChars) {
            *pos++ = '\n';
            lineLen = 0;
        }
    }
    const size_t rest = len - i;
    if (rest > 0) {
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
        *pos++ = kAlphabet[(v >> 18) & 0x3F];
        *pos++ = kAlphabet[(v >> 12) & 0x3F];
        *pos++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *pos++ = '=';
        lineLen += 4;
    }
    if (lineLen > 0) *pos++ = '\n';
    *pos = '\0';
    return out;
}

unsigned char* base64_decode(const char* text, size_t* outLen) {
    if (outLen != nullptr) *outLen = 0;
    if (text == nullptr || outLen == nullptr) return nullptr;

    size_t count = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (DecodeValue(*p) >= 0) ++count;
    }
    if (count == 0 || count % 4 != 0) return nullptr;

    unsigned char* out = static_cast<unsigned char*>(std::malloc(count / 4 * 3));
    if (out == nullptr) return nullptr;

    size_t written = 0;
    uint32_t group = 0;
    int inGroup = 0;
    int pads = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        const int value = DecodeValue(*p);
        if (value < 0) continue;
        if (*p == '=') {
            ++pads;
        } else if (pads > 0) {
            // A data character after "=" within one group ("A=BC"): not valid padding.
            std::free(out);
            return nullptr;
        }
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++inGroup < 4) continue;

        if (pads > 2) {
            std::free(out);
            return nullptr;
        }
        out[written++] = static_cast<unsigned char>(group >> 16);
        if (pads < 2) out[written++] = static_cast<unsigned char>(group >> 8);
        if (pads < 1) out[written++] = static_cast<unsigned char>(group);
        if (pads > 0) break;  // the padded group is the last; the rest of the text is ignored
        group = 0;
        inGroup = 0;
    }
    *outLen = written;
    return out;
}
