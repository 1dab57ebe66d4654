// Reading one text key of the secc INI file through minIni, into the 256-byte buffer that every
// text of the configuration uses (at most 255 characters).
#pragma once

#include <string>
#include <vector>

#include <minIni.h>

constexpr int kIniTextBufferSize = 256;

inline std::string IniText(const char* section, const char* key, const char* def,
                           const char* file) {
    char buffer[kIniTextBufferSize] = "";
    ini_gets(section, key, def, buffer, sizeof buffer, file);
    return buffer;
}

// Splits `text` at any of `separators`; with keepEmpty, empty pieces are kept (", A" is "" and
// " A"), else skipped.
std::vector<std::string> SplitList(const std::string& text, const char* separators,
                                   bool keepEmpty);
