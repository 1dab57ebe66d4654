// Hex dump of a buffer to the platform logging service.
#pragma once

// prefix (at most 20 characters) then each byte as two upper-case hex digits and a space, one
// log_send line; nothing when the line would exceed 1024 characters. Returns the line length,
// or -1 when nothing was sent.
int printfHexBuf(const char* prefix, const void* buf, int len);
// Builds the line of printfHexBuf into out (outSize bytes); its length, or -1.
int HexBufLine(const char* prefix, const void* buf, int len, char* out, int outSize);
// Does nothing.
void PrintHexBuf(const void* buf, int len);
