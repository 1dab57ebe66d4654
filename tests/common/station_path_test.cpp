// Path root mapping (STATION_ROOT).
#include "station_path.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lock_plants.h"
#include "test_util.h"

namespace {

struct RootCase {
    const char* name;
    const char* root;
    const char* path;
    const char* expected;
};

TEST(StationPath, MappingTable) {
    const RootCase cases[] = {
        {"empty root leaves the path", "", "/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "/sys/class/pwm/pwmchip0/pwm0/duty_cycle"},
        {"slash root leaves the path", "/", "/dev/ttymxc7", "/dev/ttymxc7"},
        {"root prefixes the path", "/tmp/st", "/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "/tmp/st/sys/class/pwm/pwmchip0/pwm0/duty_cycle"},
        {"trailing slashes of the root are dropped", "/tmp/st//", "/ubi/conf/x", "/tmp/st/ubi/conf/x"},
        {"relative path unchanged", "/tmp/st", "secc.ini", "secc.ini"},
        {"empty path unchanged", "/tmp/st", "", ""},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StationPathWithRoot(c.root, c.path), c.expected);
    }
}

// The variable is read once: a later change of the environment does not move the root of a
// running process.
TEST(StationPath, RootComesFromTheEnvironmentOnce) {
    const auto child = common_test::RunInChild([] {
        setenv("STATION_ROOT", "/tmp/root-a/", 1);
        std::printf("%s|", StationPath("/run/network/status").c_str());
        setenv("STATION_ROOT", "/tmp/root-b", 1);
        std::printf("%s|%s", StationPath("/dev/ttyUSB2").c_str(), StationRoot().c_str());
        return 0;
    });
    EXPECT_EQ(child.out, "/tmp/root-a/run/network/status|/tmp/root-a/dev/ttyUSB2|/tmp/root-a");
}

TEST(StationPath, UnsetRootLeavesPaths) {
    const auto child = common_test::RunInChild([] {
        unsetenv("STATION_ROOT");
        std::printf("%s", StationPath("/etc/init.d/S84Reset4G.sh").c_str());
        return 0;
    });
    EXPECT_EQ(child.out, "/etc/init.d/S84Reset4G.sh");
}

// A lock that another user could hold or take away is refused with its path and reason, and
// nothing is made or changed through a planted link; a held lock is EWOULDBLOCK, as before.
TEST(ProcessLock, RefusesWhatAnotherUserCouldHoldOrTakeAway) {
    common_test::TempDir root;
    const std::string lock = root.Path() + "/run/prog-lock/prog.lock";
    const std::string elsewhere = root.Path() + "/elsewhere";
    for (const common_test::LockCase& c : common_test::LockCases()) {
        SCOPED_TRACE(c.name);
        const int held = common_test::PlantLock(c, lock, elsewhere);
        std::string problem;
        errno = 0;
        EXPECT_EQ(TakeProcessLock(lock, &problem), -1);
        if (c.plant == common_test::LockPlant::kHeld) {
            EXPECT_EQ(errno, EWOULDBLOCK);
            ASSERT_GE(held, 0);
            close(held);
        } else {
            EXPECT_NE(errno, EWOULDBLOCK);
            EXPECT_EQ(problem, common_test::LockProblem(c, lock));
        }
        EXPECT_TRUE(common_test::ElsewhereUntouched(elsewhere)) << common_test::ListDir(elsewhere).size();
    }
}

// A lock folder and file of this user's own are taken, fresh or left by an earlier run; a fresh
// folder is for this user only and the fresh file is 0600.
TEST(ProcessLock, TakesItsOwnFolderFreshOrLeftBehind) {
    common_test::TempDir root;
    const std::string folder = root.Path() + "/run/prog-lock";
    const std::string lock = folder + "/prog.lock";
    const struct {
        const char* name;
        int folderMode;  // -1 none
        int fileMode;    // -1 none
    } cases[] = {{"fresh", -1, -1}, {"left by an earlier run", 0700, 0600}, {"folder readable by all", 0755, 0644}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + root.Path() + "/run'").c_str()), 0);
        if (c.folderMode >= 0) {
            ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
            ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(c.folderMode)), 0);
        }
        if (c.fileMode >= 0) {
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchmod(fd, static_cast<mode_t>(c.fileMode)), 0);
            close(fd);
        }
        std::string problem;
        const int fd = TakeProcessLock(lock, &problem);
        ASSERT_GE(fd, 0) << problem;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.folderMode >= 0 ? c.folderMode : 0700));
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.fileMode >= 0 ? c.fileMode : 0600));
        // Held: a second taker is told so; once it is closed, the lock can be taken again.
        EXPECT_EQ(TakeProcessLock(lock), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        close(fd);
        const int again = TakeProcessLock(lock);
        EXPECT_GE(again, 0);
        close(again);
    }
}

// A program that runs as a user other than root takes a folder of that user's own, and refuses
// one of root's: the owner looked for is the user the program runs as.
TEST(ProcessLock, TheOwnerIsTheUserThatRuns) {
    common_test::TempDir root;
    ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
    const std::string own = root.Path() + "/run/own-lock";
    const std::string roots = root.Path() + "/run/roots-lock";
    ASSERT_EQ(system(("mkdir -p '" + own + "' '" + roots + "'").c_str()), 0);
    ASSERT_EQ(chmod(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), common_test::kOtherUid, common_test::kOtherUid), 0);
    const auto child = common_test::RunInChild([&] {
        if (setgid(common_test::kOtherUid) != 0 || setuid(common_test::kOtherUid) != 0) return 99;
        std::string problem;
        const int fd = TakeProcessLock(own + "/p.lock", &problem);
        std::printf("own %s|", fd >= 0 ? "taken" : problem.c_str());
        TakeProcessLock(roots + "/p.lock", &problem);
        std::printf("%s", problem.c_str());
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out, "own taken|" + roots + " is owned by uid 0, not by this user (uid 65534)");
}

}  // namespace
