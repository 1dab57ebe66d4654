// Station path root (STATION_ROOT).
#include "station_path.h"

#include <cstdlib>

namespace {

std::string NormaliseRoot(const char* value) {
    std::string root = value != nullptr ? value : "";
    while (!root.empty() && root.back() == '/') root.pop_back();  // "/" and "" both mean no root
    return root;
}

}  // namespace

const std::string& StationRoot() {
    // Read once: a function-local static is initialised exactly once, also when several threads
    // ask at the same time. The value never changes afterwards, so readers need no lock.
    static const std::string root = NormaliseRoot(std::getenv("STATION_ROOT"));
    return root;
}

std::string StationPathWithRoot(const std::string& root, const std::string& absolute) {
    if (absolute.empty() || absolute.front() != '/') return absolute;
    const std::string base = NormaliseRoot(root.c_str());
    return base + absolute;
}

std::string StationPath(const std::string& absolute) {
    if (absolute.empty() || absolute.front() != '/') return absolute;
    return StationRoot() + absolute;
}
