// Texts from configuration clients (APN, user, password, PIN, SSID, passphrase) end up in files that
// the platform's shell scripts source, so they are refused when they hold a control character or
// one of the shell's special characters. Bytes from 0x80 up (UTF-8 names) are allowed.
#pragma once

#include <cstddef>

enum TextRule {
    kTextUnquoted = 0,     // written as KEY=value: no blank either
    kTextQuoted = 1,       // written as KEY="value" (the SSID): blanks allowed
    kTextKeyValue = 2,     // read back by the key=value reader (the LTE file): no blank, no '='
};

// The text of a fixed-width field: up to the first NUL or the whole width. True when every
// character is acceptable under rule; out (size >= width + 1) receives the text, terminated.
bool TakeFieldText(const unsigned char* field, size_t width, TextRule rule, char* out, size_t outSize);
bool TextAcceptable(const char* text, TextRule rule);
