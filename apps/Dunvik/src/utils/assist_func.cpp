/*
 * Prepares times, Base64 text and OCPP messages for log lines and headers. LogText hands a whole
 * message to MaskSecrets, which scans it once without building a JSON tree, collects the byte
 * ranges of secret strings and then copies the text around them. Braces push and pop one frame per
 * object, because the key that makes a value secret may stand after that value. The functions keep
 * no state between calls.
 */
#include "utils/assist_func.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "base64.h"

time_t GetDateTimeSec() { return time(nullptr); }

void long2str(time_t seconds, char* text) {
    struct tm t{};
    gmtime_r(&seconds, &t);
    char full[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give "2024-01".
    snprintf(full, sizeof(full), "%d-%02d-%02dT%02d:%02d:%02d.000Z", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    memcpy(text, full, 24);  // 24 characters for every four-digit year
    text[24] = '\0';
}

int base64_encode(const unsigned char* in, int in_len, char* out, int out_len) {
    if (in == nullptr || out == nullptr || in_len < 0 || out_len <= 0) return -1;
    const std::string text = Base64Encode(in, static_cast<size_t>(in_len), 64);
    // A short buffer cuts the text instead of failing: with out_len 10, a longer result leaves 9
    // characters and the NUL, and 9 is returned.
    const int n = std::min(static_cast<int>(text.size()), out_len - 1);
    memcpy(out, text.data(), static_cast<size_t>(n));
    out[n] = '\0';
    return n;
}

char* del_chr(char* s, char ch) {
    if (s == nullptr) return s;
    // The write position never passes the read position, so the text can shrink in place: "a-b-"
    // without '-' becomes "ab".
    char* w = s;
    for (const char* r = s; *r != '\0'; ++r) {
        if (*r != ch) *w++ = *r;
    }
    *w = '\0';
    return s;
}

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Names of members or configuration keys whose values are secrets.
bool IsSecretName(const std::string& name) {
    // Lower case and a substring search make "BasicAuthPassword" match as well as "password".
    const std::string low = Lower(name);
    return low.find("password") != std::string::npos || low.find("authorizationkey") != std::string::npos;
}

struct ObjectFrame {
    bool secret = false;       // the object names a secret key ("key"/"name" member)
    bool childSecret = false;  // a directly nested object did
    std::vector<std::pair<size_t, size_t>> valueSpans;  // "value"/"attributeValue" strings
};

}  // namespace

std::string MaskSecrets(const char* text, size_t len) {
    std::string in(text, len);
    std::vector<std::pair<size_t, size_t>> masks;  // [begin, end) of string contents
    std::vector<ObjectFrame> stack;
    std::string memberName;
    bool haveName = false;
    size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        if (c == '{') {
            stack.emplace_back();
            haveName = false;
            ++i;
        } else if (c == '}') {
            if (!stack.empty()) {
                ObjectFrame frame = std::move(stack.back());
                stack.pop_back();
                // Decided only when the object closes, since "value" may come before "key". A
                // child's mark counts too, as in
                // {"attributeValue":"x","variable":{"name":"AuthorizationKey"}}, where the name
                // sits one level below the value.
                if (frame.secret || frame.childSecret) {
                    masks.insert(masks.end(), frame.valueSpans.begin(), frame.valueSpans.end());
                }
                // Only the object's own mark goes up, and by one level; childSecret is not passed
                // on.
                if (frame.secret && !stack.empty()) stack.back().childSecret = true;
            }
            haveName = false;
            ++i;
        } else if (c == '"') {
            const size_t begin = i + 1;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. That double step can overshoot the text, hence the min below.
            size_t j = begin;
            while (j < in.size() && in[j] != '"') j += (in[j] == '\\') ? 2 : 1;
            const size_t end = std::min(j, in.size());
            const std::string str = in.substr(begin, end - begin);
            size_t k = end + 1;
            while (k < in.size() && isspace(static_cast<unsigned char>(in[k]))) ++k;
            // A string followed by a colon is a member name; the next string is its value while
            // haveName holds.
            if (k < in.size() && in[k] == ':') {
                memberName = str;
                haveName = true;
                i = k + 1;
                continue;
            }
            if (haveName) {
                if (IsSecretName(memberName)) {
                    masks.emplace_back(begin, end);
                } else if (!stack.empty()) {
                    if ((memberName == "key" || memberName == "name") && IsSecretName(str)) {
                        stack.back().secret = true;
                    } else if (memberName == "value" || memberName == "attributeValue") {
                        stack.back().valueSpans.emplace_back(begin, end);
                    }
                }
            }
            haveName = false;
            i = end + 1;
        } else {
            // Ends the wait for a value, so strings inside an array are not taken for the value of
            // the member that holds it.
            if (c == ',' || c == '[' || c == ']') haveName = false;
            ++i;
        }
    }
    if (masks.empty()) return in;
    // Inner objects close before outer ones, so ranges may arrive out of text order, while the
    // copy below moves forward only.
    std::sort(masks.begin(), masks.end());
    std::string out;
    out.reserve(in.size());
    size_t pos = 0;
    for (const auto& m : masks) {
        if (m.first < pos) continue;
        out.append(in, pos, m.first - pos);
        out += "****";
        pos = m.second;
    }
    out.append(in, pos, std::string::npos);
    return out;
}

std::string LogText(const char* text, size_t len) {
    // Masked before the cut: a shortened text could lack the key or closing brace that marks a
    // value as secret.
    std::string masked = MaskSecrets(text, len);
    if (masked.size() <= kLogTextBytes) return masked;
    masked.resize(kLogTextBytes);
    return masked + "... (" + std::to_string(len) + " bytes)";
}
