// Full logging form: level tags and time prefix, hex dumps, the assertion report, log files,
// rotation, and many threads logging at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <thread>

#include "log_test_util.h"

namespace {

using common_test::LogInChild;
using common_test::SplitLines;

struct TagCase {
    int level;
    const char* tag;
};

TEST(FullLog, EachLevelHasItsTagAndTimePrefix) {
    const TagCase cases[] = {
        {0, "\x1b[45;37m[ALWA]\x1b[0m"}, {1, "\x1b[41;37m[ALRT]\x1b[0m"}, {2, "\x1b[35m[CRIT]\x1b[0m"},
        {3, "\x1b[31m[ERR ]\x1b[0m"},    {4, "\x1b[33m[WARN]\x1b[0m"},    {5, "\x1b[32m[NOTI]\x1b[0m"},
        {6, "\x1b[36m[INFO]\x1b[0m"},    {7, "\x1b[37m[DBG ]\x1b[0m"},
    };
    const auto child = LogInChild({"-Dl", "7"}, [] {
        for (int level = 0; level <= 7; ++level) DebugOut("a.cpp", "fa", 12, level, "message %d\n", level);
    });
    const auto lines = SplitLines(child.out);
    ASSERT_EQ(lines.size(), 9u);  // the confirmation and eight messages
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_STREQ(LOG_COLOR_CMD[c.level], c.tag);
        const std::string& line = lines[static_cast<size_t>(c.level) + 1];
        ASSERT_EQ(line.compare(0, std::strlen(c.tag), c.tag), 0) << line;
        const std::regex rest("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d:message " + std::to_string(c.level));
        EXPECT_TRUE(std::regex_match(line.substr(std::strlen(c.tag)), rest)) << line;
    }
}

TEST(FullLog, LineZeroContinuesWithoutPrefix) {
    const auto child = LogInChild({}, [] {
        const unsigned char bytes[] = {0x01, 0xAB};
        DebugOut("a.cpp", "fa", 7, DBG_INFO, "key:");
        DebugHexOut("a.cpp", "fa", 0, DBG_INFO, bytes, 2);
        DebugOut("a.cpp", "fa", 0, DBG_INFO, "\n");
        DebugHexOut("a.cpp", "fa", -1, DBG_INFO, bytes, 1);  // only a line above 0 gets a prefix
        DebugHexOut("a.cpp", "fa", 3, DBG_INFO, bytes, 1);
        DebugHexOut("a.cpp", "fa", 3, DBG_DEBUG, bytes, 1);  // filtered
    });
    const std::regex expected(
        "\x1b\\[36m\\[INFO\\]\x1b\\[0m\\d\\d:\\d\\d:\\d\\d\\.\\d{3}:key:01 ab \n"
        "01 \x1b\\[36m\\[INFO\\]\x1b\\[0m\\d\\d:\\d\\d:\\d\\d\\.\\d{3}:01 ");
    EXPECT_TRUE(std::regex_match(child.out, expected)) << child.out;
}

TEST(FullLog, FailedCheckIsReportedAtAlertAndTheProgramGoesOn) {
    const auto child = LogInChild({}, [&] {
        void* m_pState = nullptr;
        const bool held = DBG_ASSERT(m_pState);
        std::printf("after:%d\n", held ? 1 : 0);
    });
    const std::string report = "==ASSERT ERROR==\n debug_log_test.cpp ";
    const size_t at = child.out.find(report);
    ASSERT_NE(at, std::string::npos) << child.out;
    EXPECT_EQ(child.out.compare(0, std::strlen(LOG_COLOR_CMD[DBG_ALERT]), LOG_COLOR_CMD[DBG_ALERT]), 0);
    const std::regex tail("\\d+ Expression :m_pState\n==ASSERT END==\nafter:0\n");
    EXPECT_TRUE(std::regex_match(child.out.substr(at + report.size()), tail)) << child.out;

    // Level 1 is filtered like any message.
    const auto quiet = LogInChild({"-Dl", "0"}, [] { DBG_ASSERT(1 + 1 == 3); });
    EXPECT_EQ(quiet.out, "Trace level 0\n");
}

class LogDir : public ::testing::Test {
protected:
    // Files of the log "secc_" in the directory.
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> out;
        const std::regex stamped("secc_\\d\\d-\\d\\d-\\d\\d_\\d\\d:\\d\\d:\\d\\d");
        for (const std::string& name : common_test::ListDir(m_dir.Path())) {
            if (std::regex_match(name, stamped)) out.push_back(name);
        }
        return out;
    }
    common_test::TempDir m_dir;
};

TEST_F(LogDir, LogFileIsTheBaseWithATimeStamp) {
    const std::string base = m_dir.File("secc_");
    const auto child = LogInChild({"-DL", base}, [] { DebugOut("a.cpp", "fa", 1, DBG_INFO, "<in_file>\n"); });
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(child.out, "Log file = " + m_dir.File(files[0]) + "\nLog info write into file \" " + base + "\"\n");
    EXPECT_EQ(common_test::Markers(common_test::ReadFile(m_dir.File(files[0]))), std::set<std::string>{"in_file"});
}

TEST_F(LogDir, UncreatableLogFileFallsBackToStandardOutput) {
    const std::string base = m_dir.File("missing/secc_");
    const auto child = LogInChild({"-DL", base}, [] { DebugOut("a.cpp", "fa", 0, DBG_INFO, "<on_stdout>\n"); });
    EXPECT_EQ(child.out, " Can't create log file '" + base + "'\nLog info write into file \" " + base +
                             "\"\n<on_stdout>\n");
}

// Each line is in the file as soon as it has been logged: before the next one is logged, and
// after a kill -9 that gives no stream a chance to be flushed. A line logged in pieces (a prefix,
// a hex dump, its end) arrives whole once it is ended.
TEST_F(LogDir, EachLineIsInTheFileAsItIsLogged) {
    const std::string base = m_dir.File("secc_");
    const std::string dir = m_dir.Path();
    const auto child = LogInChild({"-DL", base}, [&] {
        const auto file = [&] {
            for (const std::string& name : common_test::ListDir(dir)) {
                if (name.rfind("secc_", 0) == 0) return common_test::ReadFile(dir + "/" + name);
            }
            return std::string();
        };
        // What the child saw goes out unbuffered, so that the kill below cannot lose it either.
        const auto report = [](const std::string& text) {
            const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
            (void)n;
        };
        DebugOut("a.cpp", "fa", 1, DBG_INFO, "<first>\n");
        report(file().find("<first>\n") != std::string::npos ? "[first in file]\n" : "[first missing]\n");
        const unsigned char bytes[] = {0x01, 0xAB};
        DebugOut("a.cpp", "fa", 1, DBG_INFO, "<dump>");
        DebugHexOut("a.cpp", "fa", 0, DBG_INFO, bytes, 2);
        DebugOut("a.cpp", "fa", 0, DBG_INFO, "\n");
        DebugOut("a.cpp", "fa", 1, DBG_INFO, "<last>\n");
        kill(getpid(), SIGKILL);
    });
    EXPECT_NE(child.out.find("[first in file]"), std::string::npos) << child.out;
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = common_test::ReadFile(m_dir.File(files[0]));
    EXPECT_EQ(common_test::Markers(text), (std::set<std::string>{"first", "dump", "last"})) << text;
    EXPECT_NE(text.find("<dump>01 ab \n"), std::string::npos) << text;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

// -DS 1000 -DC 2: the line that carries a file to 1000 bytes is still written to it, the next one
// goes to a new file; once more than 2 files exist each rotation deletes the oldest, so 3 remain.
// Files that merely begin with the base name are never counted or deleted. Each rotation waits
// for the next second, because file names carry the time to the second.
TEST_F(LogDir, RotationKeepsTheConfiguredNumberOfFiles) {
    const std::vector<std::string> foreign = {"secc_notes.txt", "secc_20-01-01_00:00:00.bak", "secc_"};
    for (const std::string& name : foreign) common_test::WriteFile(m_dir.File(name), "keep me\n");
    const std::string base = m_dir.File("secc_");
    constexpr int kRotations = 4;
    const std::string line(99, 'r');  // 100 bytes with the line feed: 10 lines reach the limit
    const auto child = LogInChild({"-DL", base, "-DS", "1000", "-DC", "2"}, [&] {
        // The current file was opened in the second `opened` (or earlier); wait for the next
        // second before the line that rotates, so that the new file gets a name of its own.
        time_t opened = time(nullptr);
        for (int r = 0; r < kRotations; ++r) {
            while (time(nullptr) == opened) usleep(10000);
            for (int i = 0; i < 10; ++i) DebugOut("a.cpp", "fa", 0, DBG_INFO, "%s\n", line.c_str());
            opened = time(nullptr);
        }
        // One line into the last file; it does not rotate.
        DebugOut("a.cpp", "fa", 0, DBG_INFO, "%s\n", line.c_str());
    });
    ASSERT_EQ(child.exitCode, 0);
    std::vector<std::string> opened;
    for (const std::string& l : SplitLines(child.out)) {
        if (l.rfind("Log file = ", 0) == 0) opened.push_back(l.substr(std::strlen("Log file = ") + m_dir.Path().size() + 1));
    }
    ASSERT_EQ(opened.size(), static_cast<size_t>(kRotations + 1)) << child.out;
    // The three newest files remain, in time order the last three opened.
    const auto files = LogFiles();
    EXPECT_EQ(files, std::vector<std::string>(opened.end() - 3, opened.end()));
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        EXPECT_EQ(common_test::ReadFile(m_dir.File(files[i])).size(), 1000u) << files[i];
    }
    EXPECT_EQ(common_test::ReadFile(m_dir.File(files.back())).size(), 100u);
    for (const std::string& name : foreign) EXPECT_EQ(common_test::ReadFile(m_dir.File(name)), "keep me\n") << name;
}

// A rotation that cannot read the log's folder (here: removed under the running program) says so
// on standard output, then falls back to it, instead of going quiet.
TEST_F(LogDir, UnreadableFolderAtRotationIsReported) {
    const std::string folder = m_dir.File("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string base = folder + "/secc_";
    const std::string line(99, 'r');
    const auto child = LogInChild({"-DL", base, "-DS", "100", "-DC", "2"}, [&] {
        for (const std::string& name : common_test::ListDir(folder)) unlink((folder + "/" + name).c_str());
        rmdir(folder.c_str());
        DebugOut("a.cpp", "fa", 0, DBG_INFO, "%s\n", line.c_str());
        DebugOut("a.cpp", "fa", 0, DBG_INFO, "<after>\n");
    });
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_NE(child.out.find(" Can't read log folder '" + folder + "': No such file or directory\n"), std::string::npos)
        << child.out;
    EXPECT_NE(child.out.find("<after>\n"), std::string::npos) << child.out;
}

struct LargeLogCase {
    const char* name;
    std::vector<std::string> args;  // beside -DL
    off_t existing;                 // bytes already in the log file it opens (a sparse file)
    bool rotates;                   // after one more line of 100 bytes
};

// Positions past 2 GiB, which a 32-bit long cannot hold: the limit of -DS at its highest, and a log
// file of more than 4 GiB that the program opens again. The program opens the file of the current
// second, so the files of the next seconds are laid out beforehand, sparse, at the case's size.
TEST_F(LogDir, RotatesPastTwoGibibytes) {
    const LargeLogCase cases[] = {
        {"-DS 2147483647, the line crosses it", {"-DS", "2147483647"}, 2147483647 - 50, true},
        {"-DS 2147483647, the line stays below", {"-DS", "2147483647"}, 2147483647 - 200, false},
        {"a log of 4 GiB + 1000 bytes opened again", {}, (off_t{1} << 32) + 1000, true},
    };
    constexpr int kSeconds = 10;  // the child opens its log within this many seconds
    const std::string base = m_dir.File("secc_");
    for (const LargeLogCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : LogFiles()) unlink(m_dir.File(name).c_str());
        const time_t now = time(nullptr);
        for (int s = 0; s < kSeconds; ++s) {
            const time_t t = now + s;
            struct tm local{};
            localtime_r(&t, &local);
            char stamp[32];
            strftime(stamp, sizeof(stamp), "%y-%m-%d_%H:%M:%S", &local);
            common_test::WriteFile(base + stamp, "");
            ASSERT_EQ(truncate((base + stamp).c_str(), c.existing), 0) << std::strerror(errno);
        }
        std::vector<std::string> args = {"-DL", base, "-DC", "100"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string line(99, 'r');
        const auto child = LogInChild(args, [&] { DebugOut("a.cpp", "fa", 0, DBG_INFO, "%s\n", line.c_str()); });
        ASSERT_EQ(child.exitCode, 0);
        std::vector<std::string> opened;
        for (const std::string& l : SplitLines(child.out)) {
            if (l.rfind("Log file = ", 0) == 0) opened.push_back(l.substr(std::strlen("Log file = ")));
        }
        ASSERT_FALSE(opened.empty()) << child.out;
        struct stat st{};
        ASSERT_EQ(stat(opened[0].c_str(), &st), 0) << opened[0];
        ASSERT_EQ(st.st_size, c.existing + 100) << "the line went to the end of a file laid out here";
        EXPECT_EQ(opened.size(), c.rotates ? 2u : 1u) << child.out;
    }
    for (const std::string& name : LogFiles()) unlink(m_dir.File(name).c_str());
}

struct ThreadCase {
    const char* name;
    bool toFile;
};

// Eight threads log 2000 lines each; every line arrives exactly once and whole, on standard
// output as well as in rotating log files (small limit, so rotation runs while others write).
TEST_F(LogDir, ManyThreadsLoseNoLineAndTearNone) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    const ThreadCase cases[] = {{"standard output", false}, {"rotating files", true}};
    for (const ThreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        common_test::TempDir dir;
        std::vector<std::string> args;
        if (c.toFile) args = {"-DL", dir.File("secc_"), "-DS", "50000", "-DC", "1000"};
        const auto child = LogInChild(args, [] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t] {
                    for (int i = 0; i < kLines; ++i) {
                        DebugOut("a.cpp", "worker", 100 + t, DBG_INFO, "T%d L%d %s\n", t, i, "payload-payload-payload");
                    }
                });
            }
            for (std::thread& th : threads) th.join();
        });
        ASSERT_EQ(child.exitCode, 0);
        std::string text = child.out;
        if (c.toFile) {
            text.clear();
            for (const std::string& name : common_test::ListDir(dir.Path())) text += common_test::ReadFile(dir.File(name));
        }
        const std::regex whole("\x1b\\[36m\\[INFO\\]\x1b\\[0m\\d\\d:\\d\\d:\\d\\d\\.\\d{3}:T(\\d) L(\\d+) payload-payload-payload");
        std::map<std::pair<int, int>, int> seen;
        int torn = 0;
        for (const std::string& line : SplitLines(text)) {
            std::smatch m;
            if (std::regex_match(line, m, whole)) {
                ++seen[{std::stoi(m[1]), std::stoi(m[2])}];
            } else if (line.rfind("Log file = ", 0) != 0 && line.rfind("Log ", 0) != 0) {
                ++torn;
            }
        }
        EXPECT_EQ(torn, 0);
        EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
        for (const auto& entry : seen) {
            if (entry.second != 1) {
                ADD_FAILURE() << "line T" << entry.first.first << " L" << entry.first.second << " seen " << entry.second;
                break;
            }
        }
    }
}

}  // namespace
