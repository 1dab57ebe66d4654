// A new key for the station's logical network.
#pragma once

#include <cstdint>

#include "hpavkey.h"

// Makes a password of 16 bytes from the kernel's cryptographic generator (as 32 hex digits) and
// derives from it the NMK and the NID at security level 0. A key that a vehicle or a neighbour on
// the power line could guess would let it join the station's network, so there is no fallback
// to a weaker source: returns false, outputs untouched, when the generator fails.
bool NewNetworkKey(uint8_t nmk[kHPAVKeyNMKLen], uint8_t nid[kHPAVKeyNIDLen]);
