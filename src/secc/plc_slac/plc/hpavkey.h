// HomePlug AV key derivations: a network password to its network membership key (NMK), and an
// NMK to its network identifier (NID).
//
// Both use PBKDF1 over SHA-256 as the HomePlug AV standard fixes it:
//   NMK = the first 16 bytes of PBKDF1(password, salt 08 85 6D AF 7C F5 81 86, 1000 rounds)
//   NID = the first 7 bytes of PBKDF1(NMK, no salt, 5 rounds), whose last byte keeps only the
//         high nibble of the digest byte, shifted down, with the security level in bits 4..5.
// The results equal those of the hpavkey tool (-M, -N with -L).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kHPAVKeyNMKLen = 16;
constexpr size_t kHPAVKeyNIDLen = 7;

// NMK of a NUL-terminated password.
void HPAVKeyNMK(uint8_t nmk[kHPAVKeyNMKLen], const char* password);
// NID of an NMK at a security level (0 simple connect, 1 secure; only the low two bits count).
void HPAVKeyNID(uint8_t nid[kHPAVKeyNIDLen], const uint8_t nmk[kHPAVKeyNMKLen], unsigned level);
