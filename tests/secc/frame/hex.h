// Hex text helpers for the frame tests: "ff 6a a6" <-> bytes (spaces ignored).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> Hex(const std::string& text);
std::string ToHex(const uint8_t* data, size_t len);
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }
