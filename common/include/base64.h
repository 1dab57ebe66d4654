// Base64 (RFC 4648 standard alphabet, "=" padding) with a line feed after every 72 characters.
#pragma once

#include <cstddef>

// Base64 text of `len` bytes in a new heap buffer (free() it). A non-empty result ends with a
// line feed; an empty input gives an empty text. Null when memory runs out or the size overflows.
char* base64_encode(const unsigned char* data, size_t len);

// Decodes a NUL-terminated Base64 text; characters outside the alphabet (line feeds, blanks, ...)
// are ignored. Returns the bytes in a new heap buffer (free() it; not NUL-terminated) and their
// number in *outLen. Null (and *outLen 0) when the text holds no Base64 characters, their number is
// not a multiple of 4, the padding is bad, or memory runs out. Decoding stops after the first
// group that holds "=".
unsigned char* base64_decode(const char* text, size_t* outLen);
