#include "ini_text.h"

#include <cstring>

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
    if (keepEmpty || !piece.empty()) pieces.push_back(piece);
    return pieces;
}
