/*
 * Turns a buffer into one line of hex text and hands it to log_send. HexBufLine checks the full
 * length before it writes anything, so a line is built whole or not at all.
 */
#include "hexdump.h"

#include <cstdint>
#include <cstring>

#include "libzq.h"

namespace {
constexpr int kHexLineMax = 1024;
constexpr int kPrefixMax = 20;
}  // namespace

int HexBufLine(const char* prefix, const void* buf, int len, char* out, int outSize) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (out == nullptr || outSize <= 0 || len < 0 || (len > 0 && buf == nullptr)) return -1;
  const size_t prefixLen = prefix != nullptr ? strnlen(prefix, kPrefixMax) : 0;
  const long total = static_cast<long>(prefixLen) + 3L * len;
  // The terminator needs one byte more than total: a 4-character prefix and 3 bytes give 4 + 9 =
  // 13, so outSize must be at least 14.
  if (total > kHexLineMax || total >= outSize) return -1;
  memcpy(out, prefix != nullptr ? prefix : "", prefixLen);
  char* p = out + prefixLen;
  const auto* bytes = static_cast<const uint8_t*>(buf);
  for (int i = 0; i < len; ++i) {
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0x0F];
    *p++ = ' ';
  }
  *p = '\0';
  return static_cast<int>(total);
}

int printfHexBuf(const char* prefix, const void* buf, int len) {
  char line[kHexLineMax + 1];
  const int n = HexBufLine(prefix, buf, len, line, sizeof(line));
  if (n < 0) return -1;
  log_send("%s", line);
  return n;
}

void PrintHexBuf(const void*, int) {}
