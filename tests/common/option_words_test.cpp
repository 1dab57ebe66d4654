// The unknown words of a command line, as getopt_long would pass them over.
#include <gtest/gtest.h>

#include "option_words.h"
#include "test_util.h"

namespace {

using Words = std::vector<std::string>;

// Each row's words become an argv, and the result must match the row's list exactly, order and
// repeats included.
TEST(UnknownOptionWords, EachUnknownWordOnceAndNoValue) {
    struct Row {
        const char* name;
        Words args;
        Words unknown;
    } rows[] = {
        {"known options and operands", {"-d", "/dev/x", "-cfile", "-t", "word", "-"}, {}},
        {"an unknown letter", {"-Z", "-c", "x"}, {"-Z"}},
        {"a cluster with two unknown letters: named once", {"-tZY"}, {"-tZY"}},
        {"a value is never an option", {"-c", "-Z", "-d", "--bogus"}, {}},
        {"a value in the same word", {"-d-Z"}, {}},
        {"an unknown long option", {"--bogus", "--bogus=1"}, {"--bogus", "--bogus=1"}},
        {"--help and its abbreviations", {"--help", "--he", "--h"}, {}},
        {"--help takes no value", {"--help=1"}, {"--help=1"}},
        {"a colon is no option letter", {"-:"}, {"-:"}},
        {"-- ends the options", {"--", "-Z"}, {}},
        {"a missing value is no unknown option", {"-t", "-c"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        common_test::Args a(row.args);
        // The + 1 takes in the closing null pointer: three words give five entries, with prog
        // first. The pointers reach into a's strings, so a must outlive args.
        const std::vector<char*> args(a.argv(), a.argv() + a.argc() + 1);
        // Here d, c and s take a value, t and h none: in "-c", "-Z" the second word is c's value,
        // while "-tZY" goes on past t to Z.
        EXPECT_EQ(UnknownOptionWords(args, ":d:c:s:th"), row.unknown);
    }
}

}  // namespace
