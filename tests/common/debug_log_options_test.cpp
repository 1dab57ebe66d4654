// DebugInitFromArgs and the message filter, for both logging forms: this file is built into the
// test program of each form, LOG_TEST_FULL_FORM telling which one it is.
#include <gtest/gtest.h>

#include "log_test_util.h"

namespace {

using common_test::LogInChild;

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    const char* printedFull;  // confirmation lines of the full form
    const char* printedLite;  // ... of the older form
    const char* writtenFull;  // probe ids written by the full form
    const char* writtenLite;  // ... by the older form
};

// Probes sent after the options are read: id, file, function, level.
struct Probe {
    const char* id;
    const char* file;
    const char* function;
    int level;
};
const Probe kProbes[] = {
    {"P0", "a.cpp", "fa", DBG_ALWAYS},       {"P1", "a.cpp", "fa", DBG_ALERT},
    {"P6", "a.cpp", "fa", DBG_INFO},         {"P7", "a.cpp", "fa", DBG_DEBUG},
    {"Tfn", "b.cpp", "traced_fn", DBG_DEBUG}, {"Tfile", "traced.cpp", "fb", DBG_DEBUG},
};

TEST(DebugInitFromArgs, OptionTable) {
    const OptionCase cases[] = {
        {"no options: levels 0 to 6", {}, "", "", "P0 P1 P6", "P0 P1 P6"},
        {"level above 7 is limited to 7, printed as given", {"-Dl", "9"}, "Trace level 9\n", "Trace level 9\n",
         "P0 P1 P6 P7 Tfn Tfile", "P0 P1 P6 P7 Tfn Tfile"},
        {"level that is no number counts as 0", {"-Dl", "abc"}, "Trace level 0\n", "Trace level 0\n", "P0", "P0"},
        {"negative level writes nothing untraced", {"-Dl", "-1"}, "Trace level -1\n", "Trace level -1\n", "", ""},
        {"traced function logs at every level", {"-Df", "traced_fn", "-Dl", "0"},
         "Trace function traced_fn\nTrace level 0\n", "Trace function traced_fn\nTrace level 0\n", "P0 Tfn", "P0 Tfn"},
        {"traced file given twice", {"-DF", "traced.cpp", "-DF", "traced.cpp", "-Dl", "0"},
         "Trace file traced.cpp\nTrace file traced.cpp\nTrace level 0\n",
         "Trace file traced.cpp\nTrace file traced.cpp\nTrace level 0\n", "P0 Tfile", "P0 Tfile"},
        {"names are compared case-sensitively", {"-Df", "TRACED_FN", "-DF", "Traced.cpp", "-Dl", "0"},
         "Trace function TRACED_FN\nTrace file Traced.cpp\nTrace level 0\n",
         "Trace function TRACED_FN\nTrace file Traced.cpp\nTrace level 0\n", "P0", "P0"},
        {"option in last position is passed over", {"-Dl", "1", "-DF"}, "Trace level 1\n", "Trace level 1\n", "P0 P1",
         "P0 P1"},
        {"lone option word", {"-Dl"}, "", "", "P0 P1 P6", "P0 P1 P6"},
        {"an option after -DL is no log file: it is read as an option",
         {"-DL", "-Dl", "1"}, "Option -DL -Dl: an option is no log file, -DL ignored\nTrace level 1\n",
         "Option -DL -Dl: an option is no log file, -DL ignored\nTrace level 1\n", "P0 P1", "P0 P1"},
        {"last level wins", {"-Dl", "7", "-Dl", "1"}, "Trace level 7\nTrace level 1\n",
         "Trace level 7\nTrace level 1\n", "P0 P1", "P0 P1"},
        {"other arguments around the options", {"-c", "secc.ini", "-Dl", "1", "-p", "d"}, "Trace level 1\n",
         "Trace level 1\n", "P0 P1", "P0 P1"},
        {"only exact option words", {"-dl", "0", "-Dlx", "0", "-D", "l"}, "", "", "P0 P1 P6", "P0 P1 P6"},
        // The full form takes "-Dl" as the value of -DC; the older form does not know -DC and reads -Dl.
        {"-DC consumes the next word in the full form only", {"-DC", "-Dl", "1"}, "Log file count 0.\n",
         "Trace level 1\n", "P0 P1 P6", "P0 P1"},
        {"-DS and -DC confirmations", {"-DS", "5000", "-DC", "3"}, "Log file size 5000.\nLog file count 3.\n", "",
         "P0 P1 P6", "P0 P1 P6"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto child = LogInChild(c.args, [] {
            for (const Probe& p : kProbes) DebugOut(p.file, p.function, 10, p.level, "<%s>\n", p.id);
        });
        ASSERT_EQ(child.exitCode, 0);
#if LOG_TEST_FULL_FORM
        EXPECT_EQ(common_test::UnmarkedLines(child.out), c.printedFull);
        EXPECT_EQ(common_test::Markers(child.out), common_test::Words(c.writtenFull));
#else
        EXPECT_EQ(common_test::UnmarkedLines(child.out), c.printedLite);
        EXPECT_EQ(common_test::Markers(child.out), common_test::Words(c.writtenLite));
#endif
    }
}

// DebugCheckArgs finds a number option whose value is no number, as DebugInitFromArgs would read
// the words, and applies nothing.
TEST(DebugCheckArgs, NamesTheFirstOptionWhoseNumberIsNoNumber) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* optionFull;  // the refused option of the full form, or "" when none
        const char* optionLite;  // ... of the older form
        const char* value;
    } rows[] = {
        {"numbers", {"-Dl", "7", "-DC", "3", "-DS", "-1"}, "", "", ""},
        {"level that is no number", {"-Dl", "abc"}, "-Dl", "-Dl", "abc"},
        {"digits followed by text", {"-c", "x", "-Dl", "5x"}, "-Dl", "-Dl", "5x"},
        {"empty value", {"-Dl", ""}, "-Dl", "-Dl", ""},
        {"beyond an int", {"-Dl", "99999999999"}, "-Dl", "-Dl", "99999999999"},
        {"size with a unit: the older form knows no -DS", {"-DS", "1M"}, "-DS", "", "1M"},
        {"a name as value is not looked at", {"-DF", "-Dl", "-Dl", "4"}, "", "", ""},
        {"option word in last position", {"-Dl"}, "", "", ""},
        {"the first of two", {"-DC", "many", "-Dl", "abc"}, "-DC", "-Dl", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        common_test::Args a(row.args);
#if LOG_TEST_FULL_FORM
        const std::string expected = row.optionFull;
#else
        const std::string expected = row.optionLite;
#endif
        const char* option = nullptr;
        const char* value = nullptr;
        EXPECT_EQ(DebugCheckArgs(a.argc(), a.argv(), &option, &value), expected.empty());
        if (!expected.empty()) {
            ASSERT_NE(option, nullptr);
            EXPECT_EQ(expected, option);
            if (*row.value != '\0') {
                EXPECT_STREQ(row.value, value);
            }
        }
    }
}

// The program's own arguments: each logging option goes with its value, as DebugInitFromArgs
// pairs them; everything else stays, in order.
TEST(DebugProgramArgs, LeavesOutTheLoggingOptions) {
    using Words = std::vector<std::string>;
    struct Row {
        const char* name;
        Words args;
        Words restFull;  // what the full form leaves
        Words restLite;  // ... the older form
    } rows[] = {
        {"none", {"-c", "x", "--bogus"}, {"-c", "x", "--bogus"}, {"-c", "x", "--bogus"}},
        {"each with its value", {"-DL", "/l", "-c", "x", "-Dl", "7", "-DF", "-c"}, {"-c", "x"}, {"-c", "x"}},
        {"a log path never begins with '-'", {"-DL", "-c", "x"}, {"-c", "x"}, {"-c", "x"}},
        {"option word in last position", {"-c", "x", "-Dl"}, {"-c", "x", "-Dl"}, {"-c", "x", "-Dl"}},
        {"full-form options", {"-DC", "3", "-DS", "9"}, {}, {"-DC", "3", "-DS", "9"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        common_test::Args a(row.args);
        const std::vector<char*> rest = DebugProgramArgs(a.argc(), a.argv());
        ASSERT_GE(rest.size(), 2u);
        EXPECT_EQ(rest.front(), a.argv()[0]);
        EXPECT_EQ(rest.back(), nullptr);
#if LOG_TEST_FULL_FORM
        const Words& expected = row.restFull;
#else
        const Words& expected = row.restLite;
#endif
        EXPECT_EQ(Words(rest.begin() + 1, rest.end() - 1), expected);
    }
}

// While DebugShowErrors is on, errors pass whatever the threshold; nothing else does.
TEST(DebugShowErrors, ErrorsPassWhileOnAndOnlyThen) {
    const auto child = LogInChild({"-Dl", "0"}, [] {
        DebugShowErrors(true);
        DebugOut("a.cpp", "fa", 1, DBG_ERR, "<err_on>\n");
        DebugOut("a.cpp", "fa", 1, DBG_CRIT, "<crit_on>\n");
        DebugOut("a.cpp", "fa", 1, DBG_WARNIG, "<warn_on>\n");
        DebugShowErrors(false);
        DebugOut("a.cpp", "fa", 1, DBG_ERR, "<err_off>\n");
    });
    EXPECT_EQ(common_test::Markers(child.out), std::set<std::string>{"err_on"});
}

// Before DebugInitFromArgs has run, messages go to standard output with the default threshold.
TEST(DebugOut, WorksBeforeInitialisation) {
    const auto child = common_test::RunInChild([] {
        DebugOut("a.cpp", "fa", 1, DBG_INFO, "<early>\n");
        DebugOut("a.cpp", "fa", 1, DBG_DEBUG, "<hidden>\n");
        return 0;
    });
    EXPECT_EQ(common_test::Markers(child.out), std::set<std::string>{"early"});
}

// A "%" inside an argument's value (a peer's text) is written as it stands.
TEST(DebugOut, PercentInAnArgumentIsLiteral) {
    const auto child = LogInChild({}, [] {
        DebugOut("a.cpp", "fa", 0, DBG_INFO, "%s\n", "100% %s %n %d");
        DBG_OUT_RAW(DBG_INFO, "%s|%d\n", "%x", 5);
    });
    EXPECT_EQ(child.out, "100% %s %n %d\n%x|5\n");
}

// The whole line, prefix included, is cut at 1023 characters; nothing marks the cut.
TEST(DebugOut, LongMessageIsCutAt1023Characters) {
    const std::string text(2000, 'x');
    for (int line : {0, 42}) {
        SCOPED_TRACE(line);
        const auto child = LogInChild({}, [&] { DebugOut("a.cpp", "fa", line, DBG_INFO, "%s", text.c_str()); });
        ASSERT_EQ(child.out.size(), 1023u);
        EXPECT_EQ(child.out.back(), 'x');
    }
}

TEST(DebugOut, MacroPassesTheBaseNameOfTheSourceFile) {
    EXPECT_STREQ(DBG_FILE_NAME, "debug_log_options_test.cpp");
    EXPECT_STREQ(debug_log_detail::BaseName("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(debug_log_detail::BaseName("c.cpp"), "c.cpp");
    const auto child = LogInChild({"-DF", "debug_log_options_test.cpp", "-Dl", "0"},
                                  [] { DBG_OUT(DBG_DEBUG, "<traced_by_file>\n"); });
    EXPECT_EQ(common_test::Markers(child.out), std::set<std::string>{"traced_by_file"});
}

TEST(DbgAssert, HoldingCheckIsSilent) {
    const auto child = LogInChild({}, [] {
        const bool held = DBG_ASSERT(2 + 2 == 4);
        std::printf("%s", held ? "held" : "failed");
    });
    EXPECT_EQ(child.out, "held");
}

}  // namespace
