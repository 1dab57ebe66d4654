// Station path root (STATION_ROOT).
#include "station_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {

// Why a lock folder or file that fstat/lstat describes is not safe to lock with, or "" when it is.
std::string Unsafe(const struct stat& st, bool folder) {
    char text[96];
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (folder && !S_ISDIR(st.st_mode)) return "is not a folder";
    if (!folder && !S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != geteuid()) {
        std::snprintf(text, sizeof(text), "is owned by uid %u, not by this user (uid %u)",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return text;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(text, sizeof(text), "is writable by group or others (mode %04o)",
                      static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
    return std::string();
}

// Fails the lock: errno `error`, and the path with the reason in *problem.
int Refuse(const std::string& path, const std::string& reason, int error, std::string* problem) {
    if (problem != nullptr) *problem = path + (reason.front() == ':' ? "" : " ") + reason;
    errno = error;
    return -1;
}

// Why an open of `path` (a lock folder or file) failed with `error`: what lstat finds there, or the
// system's error text.
int RefuseOpen(int dirFd, const std::string& name, const std::string& path, bool folder, int error,
               std::string* problem) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string why = Unsafe(st, folder);
        if (!why.empty()) return Refuse(path, why, S_ISLNK(st.st_mode) ? ELOOP : error, problem);
    }
    return Refuse(path, std::string(": ") + std::strerror(error), error, problem);
}

}  // namespace

int TakeProcessLock(const std::string& path, std::string* problem) {
    const size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0 || last + 1 == path.size()) {
        return Refuse(path, "has no folder of its own", EINVAL, problem);
    }
    const std::string folder = path.substr(0, last);
    const std::string name = path.substr(last + 1);
    for (size_t slash = path.find('/', 1); slash < last; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        return Refuse(folder, std::string(": ") + std::strerror(error), error, problem);
    }
    // Opened without following a link, then checked on the descriptor: what is checked is what
    // the lock file is opened in.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        const int error = errno;
        return RefuseOpen(AT_FDCWD, folder, folder, true, error, problem);
    }
    struct stat st {};
    std::string why = fstat(dir, &st) == 0 ? Unsafe(st, true) : std::string(": ") + std::strerror(errno);
    if (!why.empty()) {
        close(dir);
        return Refuse(folder, why, EPERM, problem);
    }
    const int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        const int result = RefuseOpen(dir, name, path, false, error, problem);
        close(dir);
        return result;
    }
    close(dir);
    why = fstat(fd, &st) == 0 ? Unsafe(st, false) : std::string(": ") + std::strerror(errno);
    if (!why.empty()) {
        close(fd);
        return Refuse(path, why, EPERM, problem);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error != EWOULDBLOCK) return Refuse(path, std::string(": ") + std::strerror(error), error, problem);
        errno = error;
        return -1;
    }
    return fd;
}
