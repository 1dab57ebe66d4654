/*
 * Turns 16 random bytes into a hex password, derives the key pair from it and wiped both
 * intermediates, touching the outputs only once all the bytes have arrived.
 */
#include "network_key.h"

#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "homeplug.h"

bool NewNetworkKey(uint8_t nmk[kHPAVKeyNMKLen], uint8_t nid[kHPAVKeyNIDLen]) {
    uint8_t random[16];
    size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            // A signal only repeats the call; bytes already gathered stay counted in got.
            if (errno == EINTR) continue;
            explicit_bzero(random, sizeof random);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    char password[2 * sizeof random + 1];
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < sizeof random; ++i) {
        password[2 * i] = kDigits[random[i] >> 4];
        password[2 * i + 1] = kDigits[random[i] & 0x0F];
    }
    password[sizeof password - 1] = '\0';
    HPAVKeyNMK(nmk, password);
    // Must follow the NMK derivation, since it hashes the nmk just written.
    HPAVKeyNID(nid, nmk, 0);
    explicit_bzero(password, sizeof password);
    explicit_bzero(random, sizeof random);
    return true;
}
