// Older logging form: "time.ms file:function:line:" prefix, hex dump with a line end, one log
// file named by -DL itself and flushed after every message, the assertion report at level 3.
#include <gtest/gtest.h>

#include "log_test_util.h"

namespace {

using common_test::LogInChild;

TEST(LiteLog, PrefixNamesTimeFileFunctionAndLine) {
    const auto child = LogInChild({}, [] {
        DebugOut("net.cpp", "Reload", 57, DBG_ERR, "status %d\n", 3);
        // Line number 0 leaves the prefix out, so this text continues the earlier message.
        DebugOut("net.cpp", "Reload", 0, DBG_ERR, "continued\n");
    });
    // One to three digits are accepted for the milliseconds, so both .7 and .007 pass. The match
    // must cover the whole output, so a prefix before "continued" would fail it.
    const std::regex expected("\\d\\d:\\d\\d:\\d\\d\\.\\d{1,3} net\\.cpp:Reload:57:status 3\ncontinued\n");
    EXPECT_TRUE(std::regex_match(child.out, expected)) << child.out;
}

TEST(LiteLog, HexDumpEndsTheLine) {
    const auto child = LogInChild({}, [] {
        const unsigned char bytes[] = {0x01, 0xAB};
        DebugHexOut("net.cpp", "Dump", 0, DBG_INFO, bytes, 2);
        DebugHexOut("net.cpp", "Dump", 9, DBG_INFO, bytes, 1);
    });
    EXPECT_EQ(child.out, "01 ab \n             net.cpp:                Dump:   9:01 \n");
}

TEST(LiteLog, FailedCheckIsReportedAtLevel3) {
    const auto child = LogInChild({}, [] {
        const int x = 2;
        if (!DBG_ASSERT(x == 1)) std::printf("after\n");
    });
    // The check sits inside a lambda, so the pattern accepts any function name without a colon.
    const std::regex expected("\\d\\d:\\d\\d:\\d\\d\\.\\d{1,3} debug_log_lite_test\\.cpp:[^:]+:\\d+:"
                              "==ASSERT ERROR==\n Expression :x == 1\nafter\n");
    EXPECT_TRUE(std::regex_match(child.out, expected)) << child.out;
    // Threshold 2 is below the report's level 3, so only the confirmation of -Dl is left.
    const auto quiet = LogInChild({"-Dl", "2"}, [] { DBG_ASSERT(false); });
    EXPECT_EQ(quiet.out, "Trace level 2\n");
}

TEST(LiteLog, LogFileIsTheValueItselfAppendedAndFlushedAtOnce) {
    common_test::TempDir dir;
    const std::string path = dir.File("network.log");
    common_test::WriteFile(path, "earlier\n");
    const auto child = LogInChild({"-DL", path}, [&] {
        DebugOut("n.cpp", "f", 0, DBG_INFO, "<first>\n");
        // Read back before anything else happens: the message must already be in the file.
        std::printf("%s", common_test::ReadFile(path).c_str());
    });
    // "earlier" survives only if the file is opened for appending.
    EXPECT_EQ(child.out, "Log info write into file \" " + path + "\"\nearlier\n<first>\n");
    // The exact name shows that no time stamp is added and no second file appears.
    EXPECT_EQ(common_test::ListDir(dir.Path()), std::vector<std::string>{"network.log"});
}

TEST(LiteLog, UnopenableLogFileIsReported) {
    common_test::TempDir dir;
    // The folder "missing" is never created, so opening the file fails.
    const std::string path = dir.File("missing/network.log");
    const auto child = LogInChild({"-DL", path}, [] { DebugOut("n.cpp", "f", 0, DBG_INFO, "<stdout>\n"); });
    // The confirmation line is printed even after the failed open, and the message then goes to
    // standard output.
    EXPECT_EQ(child.out, " Can't open log file '" + path + "'\nLog info write into file \" " + path + "\"\n<stdout>\n");
}

}  // namespace
