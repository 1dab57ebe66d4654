/*
 * Turns spaced hex text into bytes and back for comparing test data; anything but whitespace and
 * complete digit pairs throws std::invalid_argument, and empty text gives no bytes.
 */
#include "hex.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("hex: " + text);
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("hex: odd digit count: " + text);
  return out;
}

std::string ToHex(const uint8_t* data, size_t len) {
  std::string s;
  // The longest piece, a space and two digits, plus its NUL fills all four bytes.
  char b[4];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", data[i]);
    s += b;
  }
  return s;
}
