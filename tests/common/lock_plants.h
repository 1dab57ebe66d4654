// What another user might leave at a program's one-instance lock (its folder of its own and the
// lock file in it), for tests that start the program with each and see the start refused.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace common_test {

// The uid of "nobody": a user other than the one the tests run as (root).
constexpr uid_t kOtherUid = 65534;

enum class LockPlant {
    kLinkAtFile,         // the lock file is a symbolic link to a file elsewhere
    kDanglingLinkAtFile, // ... to a name that does not exist
    kFolderAtFile,       // the lock file is a folder
    kLinkAtFolder,       // the folder is a symbolic link to a folder elsewhere
    kFileAtFolder,       // the folder is a regular file
    kFolderForOthers,    // the folder is writable by everyone (as /run/lock is)
    kFolderForGroup,     // the folder is writable by its group
    kFolderOfOther,      // the folder belongs to another user
    kFileOfOther,        // the lock file belongs to another user
    kFileForOthers,      // the lock file is writable by everyone
    kHeld,               // another process holds the lock
};

struct LockCase {
    const char* name;
    LockPlant plant;
    bool atFolder;       // the refusal names the folder; else the lock file
    const char* reason;  // as the refusal words it after the path; "" for kHeld
};

inline const std::vector<LockCase>& LockCases() {
    static const std::vector<LockCase> cases = {
        {"link_at_the_lock_file", LockPlant::kLinkAtFile, false, "is a symbolic link"},
        {"dangling_link_at_the_lock_file", LockPlant::kDanglingLinkAtFile, false, "is a symbolic link"},
        {"folder_at_the_lock_file", LockPlant::kFolderAtFile, false, "is not a regular file"},
        {"link_at_the_folder", LockPlant::kLinkAtFolder, true, "is a symbolic link"},
        {"regular_file_at_the_folder", LockPlant::kFileAtFolder, true, "is not a folder"},
        {"folder_writable_by_others", LockPlant::kFolderForOthers, true, "is writable by group or others (mode 1777)"},
        {"folder_writable_by_group", LockPlant::kFolderForGroup, true, "is writable by group or others (mode 0770)"},
        {"folder_of_another_user", LockPlant::kFolderOfOther, true, "is owned by uid 65534, not by this user (uid 0)"},
        {"lock_file_of_another_user", LockPlant::kFileOfOther, false, "is owned by uid 65534, not by this user (uid 0)"},
        {"lock_file_writable_by_others", LockPlant::kFileForOthers, false, "is writable by group or others (mode 0666)"},
        {"lock_held", LockPlant::kHeld, false, ""},
    };
    return cases;
}

// Makes the case's situation at `lockFile` (whose folder is the lock's own), clearing what an
// earlier case left there. Returns the descriptor that holds the lock for kHeld (close it when
// done), else -1. A link points at `elsewhere` (a folder of the test's own), which no start may
// change.
inline int PlantLock(const LockCase& c, const std::string& lockFile, const std::string& elsewhere) {
    const std::string folder = lockFile.substr(0, lockFile.rfind('/'));
    (void)!system(("rm -rf '" + folder + "' && mkdir -p '" + elsewhere + "' '" +
                   folder.substr(0, folder.rfind('/')) + "'").c_str());
    const auto makeFolder = [&](mode_t mode) {
        mkdir(folder.c_str(), 0700);
        chmod(folder.c_str(), mode);
    };
    const auto makeFile = [&](mode_t mode) {
        makeFolder(0700);
        const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) fchmod(fd, mode);
        return fd;
    };
    int held = -1;
    switch (c.plant) {
    case LockPlant::kLinkAtFile:
        makeFolder(0700);
        WriteFile(elsewhere + "/victim", "keep me\n");
        (void)!symlink((elsewhere + "/victim").c_str(), lockFile.c_str());
        break;
    case LockPlant::kDanglingLinkAtFile:
        makeFolder(0700);
        (void)!symlink((elsewhere + "/made-through-the-link").c_str(), lockFile.c_str());
        break;
    case LockPlant::kFolderAtFile:
        makeFolder(0700);
        mkdir(lockFile.c_str(), 0700);
        break;
    case LockPlant::kLinkAtFolder:
        chmod(elsewhere.c_str(), 0700);
        (void)!symlink(elsewhere.c_str(), folder.c_str());
        break;
    case LockPlant::kFileAtFolder: WriteFile(folder, "not a folder\n"); break;
    case LockPlant::kFolderForOthers: makeFolder(01777); break;
    case LockPlant::kFolderForGroup: makeFolder(0770); break;
    case LockPlant::kFolderOfOther:
        makeFolder(0700);
        (void)!chown(folder.c_str(), kOtherUid, kOtherUid);
        break;
    case LockPlant::kFileOfOther: {
        const int fd = makeFile(0600);
        if (fd >= 0) {
            (void)!fchown(fd, kOtherUid, kOtherUid);
            close(fd);
        }
        break;
    }
    case LockPlant::kFileForOthers: {
        const int fd = makeFile(0666);
        if (fd >= 0) close(fd);
        break;
    }
    case LockPlant::kHeld:
        held = makeFile(0600);
        if (held >= 0 && flock(held, LOCK_EX | LOCK_NB) != 0) {
            close(held);
            held = -1;
        }
        break;
    }
    return held;
}

// The path and reason of a refused case as the program's line gives them ("<path> <reason>").
inline std::string LockProblem(const LockCase& c, const std::string& lockFile) {
    return (c.atFolder ? lockFile.substr(0, lockFile.rfind('/')) : lockFile) + " " + c.reason;
}

// What a start must have left of `elsewhere` (the links' targets): the victim as it was, nothing
// made through a link.
inline bool ElsewhereUntouched(const std::string& elsewhere) {
    const std::vector<std::string> names = ListDir(elsewhere);
    for (const std::string& name : names) {
        if (name != "victim") return false;
    }
    return names.empty() || ReadFile(elsewhere + "/victim") == "keep me\n";
}

}  // namespace common_test
