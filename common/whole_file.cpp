// Whole-file saves through a unique temporary file, flush and rename (see whole_file.h).
#include "whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// mkostemp replaces the six X; RemoveStaleTemps matches the same shape.
constexpr const char kTempSuffix[] = ".tmpXXXXXX";
// Must equal the number of X in kTempSuffix, since RemoveStaleTemps compares name lengths with it.
constexpr size_t kTempRandom = 6;

// "a.xml" gives ".", "/a.xml" gives "/", "/etc/a.xml" gives "/etc".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take only part of the data, so the loop goes on from where it stopped; size 0 succeeds
// at once.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, yet WriteFileAtomic reports one to its caller.
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode,
                    WriteFileFailure* failure) {
    WriteFileFailure scrap = WriteFileFailure::kNone;
    if (failure == nullptr) failure = &scrap;
    *failure = WriteFileFailure::kNone;
    std::string tmp = path + kTempSuffix;
    // O_EXCL, 0600 until the content is whole: nobody else's name is opened, and nobody reads a
    // half-written file.
    const int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        *failure = WriteFileFailure::kCreate;
        return -1;
    }
    // fchmod sets the mode exactly, as the umask does not apply to it. The fsync comes before the
    // rename, so that a power loss cannot leave the new name on unwritten content.
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, static_cast<const char*>(data), size) && fsync(fd) == 0;
    // Kept now, because close and unlink below may change errno.
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // The temporary lies in the target's own folder, so the rename replaces the old file in one
    // step.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        *failure = WriteFileFailure::kWrite;
        errno = error;
        return -1;
    }
    // The rename itself reaches the medium only with its folder.
    const int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure here is not reported.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

int WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode, WriteFileFailure* failure) {
    return WriteFileAtomic(path, content.data(), content.size(), mode, failure);
}

// Must not run during a save of the same path, whose live temporary would match too.
std::vector<std::string> RemoveStaleTemps(const std::string& path) {
    std::vector<std::string> removed;
    const std::string dir = FolderOf(path);
    const size_t slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return removed;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        // For "network.xml" the prefix has 15 characters, so only names of 21 match;
        // "network.xml.bad.tmp" plus six fails on both length and prefix.
        if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string full = (dir == "/" ? "" : dir) + "/" + name;
        struct stat st{};
        // lstat does not follow links, so a symbolic link of that name is left alone.
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlink(full.c_str()) == 0) removed.push_back(full);
    }
    closedir(d);
    return removed;
}
