// Reading text keys of the secc INI file through minIni.
//
// Every text of the configuration holds at most 255 characters (what a 256-byte buffer holds).
// minIni cuts a longer value to the buffer without telling, which would silently change a file
// name or a hex value, so the text is read into a larger buffer and a longer one is refused.
#pragma once

#include <string>
#include <vector>

constexpr size_t kIniTextMaxChars = 255;

// The value of `key` in `section` (or `def` when absent).
std::string IniText(const char* section, const char* key, const char* def, const char* file);

// The same, but false (logged with section and key) when the value is longer than 255 characters,
// or when the reader cut it at a ';' or '#' that belongs to it ("DC_core;AC" would read as
// "DC_core"): such a character starts a comment only after a blank (or quoted values hold it).
bool IniTextChecked(const char* section, const char* key, const char* def, const char* file,
                    std::string* value);

// A boolean key: absent or empty gives `def`; true, yes, t, y, 1 and false, no, f, n, 0 (any
// case) are read as they say; any other word is refused (false, logged with section and key).
bool IniBoolChecked(const char* section, const char* key, bool def, const char* file, bool* value);

// Splits `text` at any of `separators`; with keepEmpty, empty pieces are kept (",A" is "" and
// "A"), else skipped.
std::vector<std::string> SplitList(const std::string& text, const char* separators,
                                   bool keepEmpty);
