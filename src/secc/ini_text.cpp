/*
 * Reads text values of an INI file through minIni and cuts list texts into pieces. IniTextChecked
 * adds a length limit on top of IniText; SplitList works on a string already read, and no state is
 * kept between calls.
 */
#include "ini_text.h"

#include <cstring>

#include <minIni.h>

#include "debug_log.h"

namespace {
// Larger than a minIni line (INI_BUFFERSIZE 512), so that any value it reads arrives whole.
constexpr int kReadBufferSize = 1024;
}  // namespace

std::string IniText(const char* section, const char* key, const char* def, const char* file) {
    char buffer[kReadBufferSize] = "";
    ini_gets(section, key, def, buffer, sizeof buffer, file);
    return buffer;
}

bool IniTextChecked(const char* section, const char* key, const char* def, const char* file,
                    std::string* value) {
    *value = IniText(section, key, def, file);
    // 255 characters pass and 256 are refused; the long text is already stored in *value by then,
    // so callers must go by the result.
    if (value->size() <= kIniTextMaxChars) return true;
    DBG_OUT(DBG_ERR, "[%s] %s is longer than %d characters\n", section, key,
            static_cast<int>(kIniTextMaxChars));
    return false;
}

std::vector<std::string> SplitList(const std::string& text, const char* separators,
                                   bool keepEmpty) {
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : text) {
        if (std::strchr(separators, c) != nullptr) {
            if (keepEmpty || !piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last piece has no separator behind it. With keepEmpty, "A," gives "A" and "", and an
    // empty text gives one empty piece.
    if (keepEmpty || !piece.empty()) pieces.push_back(piece);
    return pieces;
}
