// Base64 (RFC 4648 standard alphabet, "=" padding): the one coder of the station. Base64Encode and
// Base64Decode hold the algorithm; base64_encode / base64_decode below (a line feed after every 72
// characters), the EXI codec's and the OCPP broker's keep their names as thin wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Base64 text of `len` bytes. With `lineChars` > 0 a line feed follows every `lineChars`
// characters (a multiple of 4) and ends a non-empty text; 0 gives one line without a line feed.
std::string Base64Encode(const uint8_t* data, size_t len, size_t lineChars);

// How a text is read:
//   kLenient  characters outside the alphabet are ignored; the alphabet and "=" characters must
//             make whole groups of 4 (at least one); decoding stops after the first group that
//             holds "=", which may hold 1 or 2 of them.
//   kStrict   blanks (space, tab, CR, LF) are skipped, any other character outside the alphabet is
//             refused; "=" may only be followed by more "="; an unpadded tail gives its whole bytes.
enum class Base64Rules { kLenient, kStrict };

// Decodes `len` characters at `text` into *out; false (and *out empty) for a text the rules refuse.
bool Base64Decode(const char* text, size_t len, Base64Rules rules, std::vector<uint8_t>* out);

// Base64 text of `len` bytes in a new heap buffer (free() it). A non-empty result ends with a
// line feed; an empty input gives an empty text. Null when memory runs out or the size overflows.
char* base64_encode(const unsigned char* data, size_t len);

// Decodes a NUL-terminated Base64 text; characters outside the alphabet (line feeds, blanks, ...)
// are ignored. Returns the bytes in a new heap buffer (free() it; not NUL-terminated) and their
// number in *outLen. Null (and *outLen 0) when the text holds no Base64 characters, their number is
// not a multiple of 4, the padding is bad, or memory runs out. Decoding stops after the first
// group that holds "=".
unsigned char* base64_decode(const char* text, size_t* outLen);
