// The pilot's files of a test's station root on a memory file system.
//
// The sys/ folder of a station root holds the files of the pilot and the outputs (CP ADC, PWM,
// GPIO, LEDs) that the adapter's thread opens and closes on every turn. On the board they are
// sysfs files, which never wait for a disk; in a test, on the disk's file system beside a busy
// neighbour, one such open or close was seen to take a second, so that the station judged the
// vehicle's timing late. KeepPilotFilesInMemory(root) puts them on a memory file system when the
// machine has one (the same rule as sim_memory_dir of sim/lib.sh). A test that still fails only
// under load has found something else than the pilot's files.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace station_test_paths {

namespace pilot_files_detail {

constexpr long kTmpfsMagic = 0x01021994;  // TMPFS_MAGIC
constexpr long kRamfsMagic = 0x858458f6;  // RAMFS_MAGIC

inline bool IsWritableMemoryDir(const char* dir) {
    if (dir == nullptr || *dir == '\0') return false;
    struct statfs fs {};
    if (statfs(dir, &fs) != 0) return false;
    const long type = static_cast<long>(fs.f_type);
    return (type == kTmpfsMagic || type == kRamfsMagic) && access(dir, W_OK | X_OK) == 0;
}

// The memory folders made, each with the process that made it: removed when that process ends
// (a forked child that exits leaves its parent's alone).
struct Made {
    std::mutex mutex;
    bool handlerSet = false;
    std::vector<std::pair<pid_t, std::string>> dirs;
};
inline Made& MadeDirs() {
    static Made* made = new Made;  // read by the exit handler: never destroyed
    return *made;
}
inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);
    return 0;
}
inline void RemoveMadeDirs() {
    Made& made = MadeDirs();
    std::lock_guard<std::mutex> lock(made.mutex);
    for (const auto& dir : made.dirs) {
        if (dir.first == getpid()) nftw(dir.second.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

}  // namespace pilot_files_detail

// A folder on a memory file system (tmpfs or ramfs) that this process may write: $TMPDIR,
// /dev/shm or /run/shm, the first that is one; "" when the machine has none.
inline std::string MemoryDir() {
    const char* const candidates[] = {std::getenv("TMPDIR"), "/dev/shm", "/run/shm"};
    for (const char* dir : candidates) {
        if (pilot_files_detail::IsWritableMemoryDir(dir)) return dir;
    }
    return "";
}

// Makes root/sys, which must not exist yet, a link to a new folder on a memory file system; that
// folder is removed when this process ends. Without a memory file system (or when the folder or
// the link cannot be made) nothing changes: sys/ is then made on the disk as before. True when
// sys/ is in memory.
inline bool KeepPilotFilesInMemory(const std::string& root) {
    const std::string memory = MemoryDir();
    if (memory.empty() || root.empty()) return false;
    std::string pattern = memory + "/station-pilot.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return false;
    if (symlink(pattern.c_str(), (root + "/sys").c_str()) != 0) {
        rmdir(pattern.c_str());
        return false;
    }
    pilot_files_detail::Made& made = pilot_files_detail::MadeDirs();
    std::lock_guard<std::mutex> lock(made.mutex);
    if (!made.handlerSet) made.handlerSet = std::atexit(pilot_files_detail::RemoveMadeDirs) == 0;
    made.dirs.emplace_back(getpid(), pattern);
    return true;
}

}  // namespace station_test_paths
