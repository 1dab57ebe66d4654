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

// The same, but false (logged with section and key) when the value is longer than 255 characters.
bool IniTextChecked(const char* section, const char* key, const char* def, const char* file,
                    std::string* value);

// Splits `text` at any of `separators`; with keepEmpty, empty pieces are kept (",A" is "" and
// "A"), else skipped.
std::vector<std::string> SplitList(const std::string& text, const char* separators,
                                   bool keepEmpty);
