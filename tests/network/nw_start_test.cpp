// Start-up's checks as functions: which arguments reach the logging options, what asks for the
// usage, and the one-instance lock below the station root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "nw_start.h"
#include "nw_test_env.h"

namespace {

using Words = std::vector<std::string>;

struct LogArgsCase {
    const char* name;
    Words args;      // after the program name
    Words logging;   // what the logging options are read from
    Words refused;
    Words unknown;   // passed over, each named in the log
};

const LogArgsCase kLogArgs[] = {
    {"log_path", {"-DL", "/var/log/network.log", "-Dl", "7"}, {"-DL", "/var/log/network.log", "-Dl", "7"}, {}, {}},
    {"next_option_is_no_path", {"-DL", "-Dl", "7"}, {"-Dl", "7"}, {"-DL -Dl"}, {}},
    {"help_is_no_path", {"-DL", "-h"}, {"-h"}, {"-DL -h"}, {}},
    {"a_lone_dash", {"-DL", "-"}, {"-"}, {"-DL -"}, {"-"}},
    {"dl_as_the_value_of_df", {"-DF", "-DL", "-x"}, {"-DF", "-DL", "-x"}, {}, {"-x"}},
    {"dl_in_last_position", {"x", "-DL"}, {"x", "-DL"}, {}, {"x", "-DL"}},
    {"two_log_paths_one_refused", {"-DL", "-DL", "/l"}, {"-DL", "/l"}, {"-DL -DL"}, {}},
    {"typos", {"-dl", "7", "--bogus", "-Dl", "5"}, {"-dl", "7", "--bogus", "-Dl", "5"}, {}, {"-dl", "7", "--bogus"}},
};

TEST(NwStartTest, ALogPathNeverBeginsWithADash) {
    for (const LogArgsCase& c : kLogArgs) {
        common_test::Args args(c.args);
        Words refused;
        const std::vector<char*> out = LoggingArgs(args.argc(), args.argv(), &refused);
        ASSERT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(out.back(), nullptr) << c.name;
        Words logging;
        for (size_t i = 1; i + 1 < out.size(); ++i) logging.push_back(out[i]);
        EXPECT_EQ(logging, c.logging) << c.name;
        EXPECT_EQ(refused, c.refused) << c.name;
        Words unknown;
        for (const std::string& a : UnknownArgs(out)) unknown.push_back(a);
        EXPECT_EQ(unknown, c.unknown) << c.name;
    }
}

TEST(NwStartTest, HelpAnywhere) {
    const struct {
        Words args;
        bool help;
    } cases[] = {{{"-h"}, true}, {{"--help"}, true}, {{"-Dl", "7", "-h"}, true}, {{"-DL", "-h"}, true},
                 {{}, false},    {{"-hx"}, false},  {{"help"}, false},          {{"-Dl", "7"}, false}};
    for (const auto& c : cases) {
        common_test::Args args(c.args);
        EXPECT_EQ(WantsHelp(args.argc(), args.argv()), c.help) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(NwStartTest, TheLockIsHeldOnceAndFreedWithItsHolder) {
    const int first = TakeInstanceLock();
    ASSERT_GE(first, 0) << std::strerror(errno);
    EXPECT_EQ(TakeInstanceLock(), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(first);
    const int again = TakeInstanceLock();
    EXPECT_GE(again, 0);
    close(again);
}

}  // namespace
// The station root is the one nw_config_test.cpp sets up for this test program.
