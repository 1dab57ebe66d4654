// The check of texts that reach the platform's shell scripts.
#include "nw_text.h"

#include <cstring>

bool TextAcceptable(const char* text, TextRule rule) {
    // Characters the shell treats specially in an unquoted or double-quoted word.
    static const char kShellSpecial[] = "\"'`$\\;&|<>(){}[]*?!#~";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 0x20 || *p == 0x7F) return false;
        if (std::strchr(kShellSpecial, *p) != nullptr) return false;
        if (*p == ' ' && rule != kTextQuoted) return false;
        if (*p == '=' && rule == kTextKeyValue) return false;
    }
    return true;
}

bool TakeFieldText(const unsigned char* field, size_t width, TextRule rule, char* out, size_t outSize) {
    if (outSize < width + 1) return false;
    size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    std::memcpy(out, field, n);
    std::memset(out + n, 0, outSize - n);
    return TextAcceptable(out, rule);
}
