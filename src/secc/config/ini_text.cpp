/*
 * Reads values through minIni and then checks them against the file itself, because minIni does
 * not report when it shortens a value. IniTextChecked gets the value from IniText, finds the same
 * line again with RawValue and lets CutInsideValue compare the two. IniBoolChecked builds on it,
 * so booleans get the same checks, while SplitList works on text already read.
 */
#include "config/ini_text.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include <minIni.h>

#include "debug_log.h"

namespace {
// Larger than a minIni line (INI_BUFFERSIZE 512), so that any value it reads arrives whole.
constexpr int kReadBufferSize = 1024;

std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The text after the separator of the first `key` line in `section`, as the file has it (the
// reader's own matching: names without case, '=' or else ':' as separator); false when absent.
bool RawValue(const char* section, const char* key, const char* file, std::string* raw) {
    // A file that cannot be opened yields no lines, so the result is false, as for an absent key.
    std::ifstream in(file);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            const size_t close = t.find(']');
            // For "[MAIN]" the bracket is at 5 and substr(1, 4) gives "MAIN". A header without a
            // closing bracket matches no section, so the keys below it are skipped.
            inSection = close != std::string::npos && strcasecmp(Trim(t.substr(1, close - 1)).c_str(), section) == 0;
            continue;
        }
        if (!inSection) continue;
        size_t sep = t.find('=');
        // The colon counts only when the line has no '=', so "a:b=c" has the key "a:b" and the
        // value "c".
        if (sep == std::string::npos) sep = t.find(':');
        if (sep == std::string::npos) continue;
        if (strcasecmp(Trim(t.substr(0, sep)).c_str(), key) != 0) continue;
        *raw = t.substr(sep + 1);
        return true;
    }
    return false;
}

// Whether the reader's `value` is `raw` cut at a ';' or '#' that is part of the value: one that
// stands right after the separator or after a character other than a blank.
bool CutInsideValue(const std::string& raw, const std::string& value) {
    const std::string whole = Trim(raw);
    // Equal texts mean nothing was cut. A quoted value is left to the reader, since quotes may
    // hold these characters.
    if (whole == value || whole.empty() || whole[0] == '"') return false;
    const size_t at = raw.find_first_of(";#");
    if (at == std::string::npos) return false;
    // With "DC_core;AC" the character before ';' is 'e', so the cut is inside the value. With
    // "DC_core ; note" it is a blank, so the rest is an ordinary comment.
    return at == 0 || !std::isspace(static_cast<unsigned char>(raw[at - 1]));
}

}  // namespace

std::string IniText(const char* section, const char* key, const char* def, const char* file) {
    char buffer[kReadBufferSize] = "";
    ini_gets(section, key, def, buffer, sizeof buffer, file);
    return buffer;
}

bool IniTextChecked(const char* section, const char* key, const char* def, const char* file,
                    std::string* value) {
    *value = IniText(section, key, def, file);
    // The length is tested on what the larger buffer received: 255 characters pass and 256 are
    // refused.
    if (value->size() > kIniTextMaxChars) {
        DBG_OUT(DBG_ERR, "[%s] %s is longer than %d characters\n", section, key,
                static_cast<int>(kIniTextMaxChars));
        return false;
    }
    std::string raw;
    // When RawValue finds no such line, the value is the default and there is nothing to compare.
    if (RawValue(section, key, file, &raw) && CutInsideValue(raw, *value)) {
        DBG_OUT(DBG_ERR, "[%s] %s = %s: ';' and '#' start a comment, the value would be cut to \"%s\"\n",
                section, key, Trim(raw).c_str(), value->c_str());
        return false;
    }
    return true;
}

bool IniBoolChecked(const char* section, const char* key, bool def, const char* file, bool* value) {
    std::string text;
    // Reading with an empty default makes an absent key and an empty one look the same, so both
    // take def below. After a refusal *value is left as it was.
    if (!IniTextChecked(section, key, "", file, &text)) return false;
    if (text.empty()) {
        *value = def;
        return true;
    }
    static const char* const kTrue[] = {"true", "yes", "t", "y", "1"};
    static const char* const kFalse[] = {"false", "no", "f", "n", "0"};
    for (const char* word : kTrue) {
        if (strcasecmp(text.c_str(), word) == 0) {
            *value = true;
            return true;
        }
    }
    for (const char* word : kFalse) {
        if (strcasecmp(text.c_str(), word) == 0) {
            *value = false;
            return true;
        }
    }
    DBG_OUT(DBG_ERR, "[%s] %s = %s is not a boolean (true or false)\n", section, key, text.c_str());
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
    // The last piece has no separator after it, so it is added here. With keepEmpty, an empty text
    // gives one empty piece and "A," gives "A" and an empty one; without it, an empty text gives
    // an empty list.
    if (keepEmpty || !piece.empty()) pieces.push_back(piece);
    return pieces;
}
