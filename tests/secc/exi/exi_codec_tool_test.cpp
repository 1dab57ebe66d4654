// The exi-codec program answers each "SCHEMA HEX" line with the re-encoded hex
// or "error CODE", one line per input line, in order, and says in its exit status
// whether any line failed.
#include "../../common/test_paths.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "../../common/emulator.h"
#include "exi_errors.hpp"
#include "vector_file.hpp"

namespace {

std::string Tool() {
    const char* bin = std::getenv("STATION_BIN_DIR");
    return std::string(bin != nullptr ? bin : STATION_TEST_BIN_DIR) + "/exi-codec";
}

// Runs a shell command line; its output and exit status.
int RunShell(const std::string& command, std::string* out) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExiCodecTool, AnswersEveryLineInOrder) {
    const std::string tool = Tool();
    if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " not built";
    const std::string apphand = exitest::load_vectors("vectors/apphand.jsonl").at(0).get("hex");
    const std::string din = exitest::load_vectors("vectors/din.jsonl").at(0).get("hex");
    const std::string frag = exitest::load_vectors("vectors/iso1-fragment.jsonl").at(1).get("hex");
    char input[] = "/tmp/exi-codec-in-XXXXXX";
    int fd = ::mkstemp(input);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream in(input);
        in << "apphand " << apphand << "\n"
           << "din " << din.substr(0, 10) << "\n"  // truncated
           << "din " << din << "\n"
           << "iso1-fragment " << frag << "\n"
           << "din 8x\n"        // not hex
           << "dni " << din << "\n";  // unknown schema
    }
    std::string out;
    EXPECT_EQ(RunShell(station_test::EmulatorPrefix(tool) + tool + " < " + input, &out), 1) << "failed lines give exit status 1";
    ::unlink(input);
    const std::string bad = "error " + std::to_string(EXI_ERROR_INVALID_ARGUMENT) + "\n";
    EXPECT_EQ(out, apphand + "\n" + "error " + std::to_string(EXI_ERROR_END_OF_STREAM) + "\n" + din + "\n" + frag +
                       "\n" + bad + bad);
}

// Runs the tool with args; writes input to its standard input and, unless keepInputOpen, closes
// it. Output (both streams) until the tool ends (at most 20 s); its exit status, -1 otherwise.
int RunTool(const std::vector<std::string>& toolArgs, const std::string& input, bool keepInputOpen,
            std::string* out) {
    const std::vector<std::string> args = station_test::Emulated(toolArgs);
    int in[2], outPipe[2];
    if (::pipe(in) != 0 || ::pipe(outPipe) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(outPipe[1], 2);
        ::close(in[1]);
        ::close(outPipe[0]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(outPipe[1]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "write";
    if (!keepInputOpen) ::close(in[1]);
    // The output ends when the tool does (the test holds no copy of its write end).
    char buf[4096];
    pollfd p{outPipe[0], POLLIN, 0};
    for (;;) {
        if (::poll(&p, 1, 20000) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(outPipe[0], buf, sizeof buf);
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(outPipe[0]);
    if (keepInputOpen) ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status and the start of the output at the program's edges. The help never waits on
// its input (the rows with an open input keep it open until the tool has ended).
TEST(ExiCodecTool, CommandLineAndExitStatusAsTheTableSays) {
    const std::string tool = Tool();
    if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " not built";
    const std::string apphand = exitest::load_vectors("vectors/apphand.jsonl").at(0).get("hex");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        bool keepInputOpen;
        int status;
        std::string outStart;
    } cases[] = {
        {"-h", {tool, "-h"}, "", true, 0, "usage: exi-codec"},
        {"--help after another argument", {tool, "x", "--help"}, "", true, 0, "usage: exi-codec"},
        {"unknown argument", {tool, "-x"}, "", false, 2, "exi-codec: unknown argument '-x'"},
        {"every line good", {tool}, "apphand " + apphand + "\napphand " + apphand + "\n", false, 0, apphand + "\n" + apphand},
        {"one line of two failed", {tool}, "apphand " + apphand + "\napphand 00\n", false, 1, apphand + "\nerror "},
        {"no input", {tool}, "", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(RunTool(c.args, c.input, c.keepInputOpen, &out), c.status) << out;
        EXPECT_EQ(out.substr(0, c.outStart.size()), c.outStart) << out;
    }
}

}  // namespace
