/*
 * Gathers certificate files from two folders into the one bundle file. BuildCABundle creates an
 * empty temporary file, lets MergeCAInDir append the system folder and then the external one to it
 * by name, and renames it over the bundle last. A reader of the bundle's name therefore sees the
 * old content or the finished new one, not a half-written file.
 */
#include "utils/ca.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "station_path.h"
#include "utils/log.h"

namespace {

bool LooksLikeCertificate(const char* name) {
    // Matches anywhere in the name and by exact case: "root.crt.bak" passes, "ROOT.CRT" does not.
    return strstr(name, ".pem") != nullptr || strstr(name, ".cer") != nullptr ||
           strstr(name, ".der") != nullptr || strstr(name, ".crt") != nullptr;
}

bool WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        // write may take fewer bytes than asked, so the loop goes on with the rest.
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Copies one file's bytes to `dst`; a file that cannot be read is skipped.
void AppendFile(const std::string& src, int dst) {
    // O_NOFOLLOW again, because the entry may have been swapped for a link since the folder was
    // listed.
    const int fd = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!WriteAll(dst, buf, static_cast<size_t>(n))) break;
    }
    close(fd);
}

}  // namespace

int MergeCAInDir(const char* basePath, const char* dstCaFile) {
    DIR* dir = opendir(basePath);
    if (dir == nullptr) {
        perror("Open dir error...");
        return -1;
    }
    // Opened after the folder, so a missing folder creates no file; O_APPEND keeps what an earlier
    // merge wrote.
    const int dst = open(dstCaFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (dst < 0) {
        LOG_ERR("cannot write the CA bundle %s: %s", dstCaFile, strerror(errno));
        closedir(dir);
        return -1;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared each round because AppendFile may have left a value in it.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        // Only what the listing reports as a regular file: links and unknown types are skipped.
        if (entry->d_type != DT_REG || !LooksLikeCertificate(entry->d_name)) continue;
        AppendFile(std::string(basePath) + "/" + entry->d_name, dst);
    }
    // Saved before close and closedir, which can change errno.
    const int readError = errno;
    close(dst);
    closedir(dir);
    if (readError != 0) {
        LOG_ERR("cannot read the certificate folder %s: %s", basePath, strerror(readError));
        return -1;
    }
    return 0;
}

int BuildCABundle(const char* externalDir) {
    const std::string bundle = StationPath(CA_FILE_PATH);
    std::string temp = bundle + ".XXXXXX";
    // The temporary file stands in the bundle's own folder, since rename cannot cross file
    // systems.
    const int fd = mkstemp(&temp[0]);  // O_EXCL: never an existing file or link
    if (fd < 0) {
        LOG_ERR("cannot create the CA bundle beside %s: %s", bundle.c_str(), strerror(errno));
        return -1;
    }
    // mkstemp creates the file with mode 0600; this lets other users read the bundle.
    fchmod(fd, 0644);
    close(fd);
    MergeCAInDir(StationPath(SYSTEM_CA_DIR).c_str(), temp.c_str());
    if (externalDir != nullptr) MergeCAInDir(externalDir, temp.c_str());
    if (rename(temp.c_str(), bundle.c_str()) != 0) {
        LOG_ERR("cannot put the CA bundle in place at %s: %s", bundle.c_str(), strerror(errno));
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}
