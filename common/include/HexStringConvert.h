// Hex text to bytes and back.
#pragma once

// Converts hex text into at most `size` bytes. Blanks and tabs are skipped anywhere, also between
// the two digits of one byte. Returns the number of bytes, or
//   -1 null text or output, -2 more digits than 2 * size, -3 a character that is neither a hex
//   digit nor a blank or tab, -4 an odd number of digits.
int HexStringToBin(const char* text, unsigned char* out, int size);

// Writes each byte as "%02X " and a terminating NUL; returns 3 * len. Returns -1 for null data or
// text and -2 when 3 * len is not less than textSize (nothing is written then).
int BinToHexString(const unsigned char* data, int len, char* text, int textSize);
