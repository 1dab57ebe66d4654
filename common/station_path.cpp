// Station path root (STATION_ROOT).
#include "station_path.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

int TakeProcessLock(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
