// Whole-file reads and folders, and the guarded saves.
#include "nw_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

int ReadWholeFile(const std::string& path, std::string* content) {
    content->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            content->clear();
            return error;
        }
        if (n == 0) break;
        content->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

int MakeDirs(const std::string& path) {
    if (path.empty()) return -1;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        }
    }
    struct stat st{};
    return (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

namespace {

// Held for each save, and for good by StopSaves. Never destroyed: the process may end while a
// thread waits for it.
std::mutex& SaveLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

}  // namespace

int SaveFile(const std::string& path, const std::string& content, mode_t mode) {
    std::lock_guard<std::mutex> hold(SaveLock());
    return WriteFileAtomic(path, content, mode);
}

void StopSaves() { SaveLock().lock(); }
