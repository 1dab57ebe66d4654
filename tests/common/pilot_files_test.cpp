// The pilot's files of a test's station root on a memory file system (pilot_files.h): where they
// go, and that their folder lives as long as the process that made it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pilot_files.h"
#include "test_util.h"

namespace {

using common_test::RunInChild;
using common_test::TempDir;

const char* const kAdcDir = "/sys/bus/platform/devices/2198000.adc/iio:device0";

bool OnMemory(const std::string& path) {
    struct statfs fs {};
    namespace detail = station_test_paths::pilot_files_detail;
    return statfs(path.c_str(), &fs) == 0 && (static_cast<long>(fs.f_type) == detail::kTmpfsMagic ||
                                              static_cast<long>(fs.f_type) == detail::kRamfsMagic);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The ADC file written as the tests write it (a new file renamed over the old one) below the root.
bool WriteAdc(const std::string& root) {
    if (std::system(("mkdir -p '" + root + kAdcDir + "'").c_str()) != 0) return false;
    const std::string path = root + kAdcDir + "/in_voltage8_raw";
    FILE* f = std::fopen((path + ".new").c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "2740\n");
    return std::fclose(f) == 0 && std::rename((path + ".new").c_str(), path.c_str()) == 0;
}

// With a memory file system the root's sys/ and everything below it is on it; the rest of the root
// stays where the root is. Without one, sys/ is an ordinary folder of the root.
TEST(PilotFiles, SysOfTheRootIsOnAMemoryFileSystemWhenTheMachineHasOne) {
    TempDir root;
    ASSERT_FALSE(root.Path().empty());
    const bool memory = !station_test_paths::MemoryDir().empty();
    EXPECT_EQ(station_test_paths::KeepPilotFilesInMemory(root.Path()), memory);
    ASSERT_TRUE(WriteAdc(root.Path()));
    EXPECT_EQ(OnMemory(root.Path() + kAdcDir + "/in_voltage8_raw"), memory);
    struct stat st {};
    ASSERT_EQ(lstat((root.Path() + "/sys").c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), memory);
}

// The memory folder goes when the process that made it ends, not when a child of it exits.
TEST(PilotFiles, TheMemoryFolderGoesWithTheProcessThatMadeIt) {
    if (station_test_paths::MemoryDir().empty()) GTEST_SKIP() << "no memory file system on this machine";
    TempDir root;
    ASSERT_FALSE(root.Path().empty());
    const common_test::ChildResult r = RunInChild([&root] {
        if (!station_test_paths::KeepPilotFilesInMemory(root.Path()) || !WriteAdc(root.Path())) return 2;
        char target[4096] = {};
        if (readlink((root.Path() + "/sys").c_str(), target, sizeof(target) - 1) <= 0) return 3;
        std::printf("memory %s\n", target);
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) std::exit(0);  // runs the exit handlers of a child
        int status = 0;
        waitpid(child, &status, 0);
        std::printf("after the child %s\n", Exists(target) ? "kept" : "gone");
        std::exit(0);  // runs the exit handlers of the process that made the folder
    });
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const size_t at = r.out.find("memory ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string folder = r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
    EXPECT_NE(r.out.find("after the child kept"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(folder)) << folder;
}

}  // namespace
