// Unknown words of a command line; see option_words.h.
#include "option_words.h"

#include <cstring>

namespace {

// 0 unknown, 1 a flag, 2 takes a value.
int LetterKind(const char* shortOptions, char letter) {
    if (letter == ':') return 0;
    const char* at = std::strchr(shortOptions, letter);
    if (at == nullptr) return 0;
    return at[1] == ':' ? 2 : 1;
}

// getopt_long takes an unambiguous abbreviation of a long option.
bool KnownLong(const char* name) {
    const size_t length = std::strlen(name);
    return length > 0 && std::strchr(name, '=') == nullptr && std::strncmp("help", name, length) == 0;
}

}  // namespace

std::vector<std::string> UnknownOptionWords(const std::vector<char*>& args, const char* shortOptions) {
    std::vector<std::string> unknown;
    for (size_t i = 1; i < args.size() && args[i] != nullptr; ++i) {
        const char* word = args[i];
        if (word[0] != '-' || word[1] == '\0') continue;  // an operand
        if (std::strcmp(word, "--") == 0) break;
        if (word[1] == '-') {
            if (!KnownLong(word + 2)) unknown.emplace_back(word);
            continue;
        }
        bool named = false;
        for (const char* p = word + 1; *p != '\0'; ++p) {
            const int kind = LetterKind(shortOptions, *p);
            if (kind == 0 && !named) {
                unknown.emplace_back(word);
                named = true;
            }
            if (kind == 2) {
                // The rest of the word, or else the next word, is the value.
                if (p[1] == '\0' && i + 1 < args.size() && args[i + 1] != nullptr) ++i;
                break;
            }
        }
    }
    return unknown;
}
