// Path root mapping (STATION_ROOT).
#include "station_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
