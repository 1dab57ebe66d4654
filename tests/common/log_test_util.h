// Helpers for the logging tests: the log module is process-wide, so every case configures it in
// a forked child and the parent looks at what the child printed or wrote.
#pragma once

#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "debug_log.h"
#include "test_util.h"

namespace common_test {

// Runs DebugInitFromArgs(args) and then body in a child; returns its standard output.
inline ChildResult LogInChild(const std::vector<std::string>& args, const std::function<void()>& body) {
    return RunInChild([&] {
        Args a(args);
        DebugInitFromArgs(a.argc(), a.argv());
        body();
        return 0;
    });
}

// Ids of the "<id>" markers found in a text.
inline std::set<std::string> Markers(const std::string& text) {
    std::set<std::string> ids;
    static const std::regex marker("<([A-Za-z0-9_]+)>");
    for (std::sregex_iterator it(text.begin(), text.end(), marker), end; it != end; ++it) ids.insert((*it)[1]);
    return ids;
}

inline std::set<std::string> Words(const std::string& text) {
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.insert(w);
    return words;
}

// The lines of a text that carry no "<id>" marker (the option confirmations), each with "\n".
inline std::string UnmarkedLines(const std::string& text) {
    std::string out;
    for (const std::string& line : SplitLines(text)) {
        if (line.find('<') == std::string::npos) out += line + "\n";
    }
    return out;
}

}  // namespace common_test
