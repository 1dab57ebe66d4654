// The secc program itself: options, exit codes and signals, run as a child process with its
// standard output on a pipe.
#include "../common/test_paths.h"
#include "../common/pilot_files.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "mono_clock.h"
#include "../common/emulator.h"

namespace {

std::string SeccPath() { return SECC_BINARY; }

std::string SampleConfig() {
    const char* source = getenv("STATION_SOURCE_DIR");
    return std::string(source ? source : STATION_TEST_SOURCE_DIR) + "/config/secc.ini";
}

class Secc {
public:
    explicit Secc(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        // An empty station root: the adapter's hardware files are never the machine's own.
        char root[] = "/tmp/secc_root_XXXXXX";
        m_root = mkdtemp(root) ? root : "";
        if (!m_root.empty()) station_test_paths::KeepPilotFilesInMemory(m_root);
        // The TLS server needs the station's identity: a throw-away one below the root.
        if (!m_root.empty()) {
            const std::string dir = m_root + "/ubi/conf/secc/cert";
            const std::string make =
                "mkdir -p " + dir + " && openssl req -x509 -newkey ec -pkeyopt "
                "ec_paramgen_curve:prime256v1 -nodes -subj /CN=secc-test -days 2 -keyout " + dir +
                "/secc_key.pem -out " + dir + "/secc_cert.pem >/dev/null 2>&1 && cp " + dir +
                "/secc_cert.pem " + dir + "/cpo_chain.pem";
            const int made = std::system(make.c_str());  // secc reports a missing identity
            (void)made;
        }
        m_pid = fork();
        if (m_pid == 0) {
            if (!m_root.empty()) setenv("STATION_ROOT", m_root.c_str(), 1);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> argv;
            std::string path = SeccPath();
            std::vector<std::string> copy = {path};
            copy.insert(copy.end(), args.begin(), args.end());
            copy = station_test::Emulated(copy);
            for (std::string& a : copy) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            dprintf(2, "cannot run %s: errno %d\n", path.c_str(), errno);
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
    }
    ~Secc() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
        if (!m_root.empty()) (void)system(("rm -rf " + m_root).c_str());
    }

    // Reads output until `text` has appeared (true) or 10 s have passed / the output ended.
    bool WaitForOutput(const std::string& text) {
        station::MonoDeadline deadline;
        deadline.Start(10000);
        while (m_output.find(text) == std::string::npos) {
            if (deadline.Expired() || !ReadSome(static_cast<int>(deadline.RemainingMs()))) {
                return m_output.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // Waits for the exit (reading all output); the shell's view of the status: the exit code, or
    // 128 + signal.
    int ExitStatus() {
        while (ReadSome(10000)) {
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool StillRunning() {
        int status = 0;
        return waitpid(m_pid, &status, WNOHANG) == 0;
    }

    void Signal(int signal) { kill(m_pid, signal); }
    const std::string& output() const { return m_output; }
    // The station root the program runs below.
    const std::string& root() const { return m_root; }

private:
    bool ReadSome(int timeoutMs) {
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(m_out, buffer, sizeof buffer);
        if (n <= 0) return false;
        m_output.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_output;
    std::string m_root;
};

// A private copy of the sample configuration (the pass phrase warning needs a mode of 0600).
class ConfigCopy {
public:
    explicit ConfigCopy(const std::string& extra = "") {
        char pattern[] = "/tmp/secc_start_XXXXXX";
        close(mkstemp(pattern));
        m_path = pattern;
        std::ifstream in(SampleConfig());
        std::ofstream out(m_path);
        out << in.rdbuf() << extra;
        chmod(m_path.c_str(), 0600);
    }
    ~ConfigCopy() { unlink(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

const char* const kUsage =
    "        Usage: ./secc -c config_file [-h]\n"
    "            -c  config file name\n"
    "            -p  protocol d = dummy r = tul s = nolt t = table\n"
    "                d (the default) is the simulated controller, for tests and the simulation; on\n"
    "                a board, give the protocol of its EVSE controller board: s (Nolt), r (Tul)\n"
    "                or t (register table)\n"
    "            -h  help message\n"
    "            -Dl level     trace level 0..7 (default 6)\n"
    "            -DL base      log to the files base + start time (default: standard output)\n"
    "            -DS bytes     size of a log file before the next one begins (default 1048576)\n"
    "            -DC count     finished log files kept (default 5)\n"
    "            -DF file      trace every line of a source file\n"
    "            -Df function  trace every line of a function\n";

// Every option of secc's command line is named once in the usage, at the head of its line.
TEST(SeccStartup, UsageNamesEachOptionOnce) {
    const std::string usage = std::string("\n") + kUsage;
    for (const char* option : {"-c", "-p", "-h", "-Dl", "-DL", "-DS", "-DC", "-DF", "-Df"}) {
        const std::string head = std::string("\n            ") + option + " ";
        const size_t at = usage.find(head);
        EXPECT_NE(at, std::string::npos) << option;
        EXPECT_EQ(usage.find(head, at + 1), std::string::npos) << option << " named twice";
    }
}

TEST(SeccStartup, OptionsAndExitCodes) {
    ConfigCopy good;
    // The sample with the first line that begins with `key` replaced by `line`.
    std::vector<std::string> edited;
    const auto edit = [&](const std::string& key, const std::string& replacement) {
        const std::string path = "/tmp/secc_edited" + std::to_string(edited.size()) + ".ini." + std::to_string(getpid());
        std::ifstream in(SampleConfig());
        std::ofstream out(path);
        std::string line;
        bool done = false;
        while (std::getline(in, line)) {
            const bool hit = !done && line.rfind(key, 0) == 0;
            out << (hit ? replacement : line) << "\n";
            done = done || hit;
        }
        edited.push_back(path);
        return path;
    };
    const std::string badMode = edit("TransferMode=", "TransferMode=DC_core/AC");
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* output;
        const char* absent = nullptr;  // must not be printed
    } rows[] = {
        {"help", {"-h"}, 0, kUsage},
        {"long help", {"--help"}, 0, kUsage},
        {"help after other options", {"-p", "s", "-c", good.path(), "-h"}, 0, kUsage},
        {"no configuration file", {}, 255, "Please specify a configuration file!\n"},
        {"adapter but no configuration file", {"-p", "t"}, 255, "Please specify a configuration file!\n"},
        {"configuration cannot be read", {"-c", "/nonexistent.ini"}, 254, "Load configuration error!\n"},
        {"configuration refused", {"-c", badMode}, 254, "Error transfer mode. DC_core/AC\n"},
        // Settings that are not what they say, each refused with the key it names.
        {"mode cut at a semicolon", {"-c", edit("TransferMode=", "TransferMode=DC_core;AC")}, 254, "[MAIN] TransferMode = DC_core;AC"},
        {"energy neither DC nor AC", {"-c", edit("energy=", "energy=XX")}, 254, "[MAIN] energy = XX"},
        {"empty transfer mode list", {"-c", edit("TransferMode=", "TransferMode=")}, 254, "[MAIN] TransferMode names no energy transfer mode"},
        {"free neither true nor false", {"-c", edit("Free=", "Free=maybe")}, 254, "[Charging] Free = maybe is not a boolean"},
        {"unknown category", {"-c", edit("Category=", "Category=Bananas")}, 254, "[Charging] Category = Bananas",
         "Error service category."},
        {"service ID as written", {"-c", edit("ID=", "ID=-5")}, 254, "[Charging] ID = -5:"},
        {"logging options are not ours", {"-Dl", "3", "-DC", "2"}, 255, "Trace level 3\n", "is unknown"},
        // Unknown options are passed over, each named once.
        {"unknown options named", {"-x", "--bogus", "-Dl", "6", "-c", "/nonexistent.ini"}, 254,
         "Option -x is unknown, passed over\n"},
        {"unknown long option named", {"--bogus=1", "-c", "/nonexistent.ini"}, 254,
         "Option --bogus=1 is unknown, passed over\n"},
        // A logging option in last place has no value: passed over, and secc goes on.
        {"log file option in last place", {"-c", "/nonexistent.ini", "-DL"}, 254,
         "Option -DL without its value, passed over\n", "is unknown"},
        {"trace level option in last place", {"-c", "/nonexistent.ini", "-Dl"}, 254,
         "Option -Dl without its value, passed over\n", "Trace level"},
        {"log size option in last place", {"-c", "/nonexistent.ini", "-DS"}, 254,
         "Option -DS without its value, passed over\n", "Log file size"},
        // Refused command lines, each named, with the status of a command line that cannot run.
        {"unknown adapter letter", {"-c", good.path(), "-p", "x"}, 255, "Option -p x: no such adapter"},
        {"adapter letter missing", {"-c", good.path(), "-p"}, 255, "Option -p needs a value"},
        {"trace level that is no number", {"-Dl", "abc", "-c", good.path()}, 255, "Option -Dl abc: not a number\n",
         "Trace level"},
        {"log file size that is no number", {"-c", good.path(), "-DS", "1M"}, 255, "Option -DS 1M: not a number\n"},
        {"help wins over a refused option", {"-p", "x", "--help"}, 0, kUsage},
        {"help applies no logging option", {"-Dl", "3", "-DL", "/nonexistent/secc_", "-h"}, 0, kUsage},
        // Errors of the start-up are printed whatever the trace level.
        {"no configuration file at trace level 0", {"-Dl", "0"}, 255, "Please specify a configuration file!\n"},
        {"configuration refused at trace level 0", {"-Dl", "0", "-c", badMode}, 254, "Error transfer mode. DC_core/AC\n"},
        // The TLS identity: the setting and the file it names below the station root ({root}).
        {"certificate file missing", {"-Dl", "0", "-c", edit("CertificateFile=", "CertificateFile=/nonexistent/c.pem")}, 1,
         "[MAIN] CertificateFile = \"{root}/nonexistent/c.pem\": "},
        {"key file missing", {"-c", edit("PrivateKeyFile=", "PrivateKeyFile=/nonexistent/k.pem")}, 1,
         "[MAIN] PrivateKeyFile = \"{root}/nonexistent/k.pem\": "},
        {"CA chain file missing", {"-c", edit("CaChainFile=", "CaChainFile=/nonexistent/ca.pem")}, 1,
         "Error setting the verify locations. [MAIN] CaChainFile = \"{root}/nonexistent/ca.pem\": "},
    };
    for (const Row& row : rows) {
        Secc secc(row.args);
        EXPECT_EQ(row.status, secc.ExitStatus()) << row.what << "\n" << secc.output();
        std::string expected = row.output;
        if (expected.find("{root}") != std::string::npos) {
            expected.replace(expected.find("{root}"), 6, secc.root());
        }
        EXPECT_NE(std::string::npos, secc.output().find(expected)) << row.what << "\n"
                                                                   << secc.output();
        if (row.absent != nullptr) {
            EXPECT_EQ(std::string::npos, secc.output().find(row.absent)) << row.what << "\n"
                                                                         << secc.output();
        }
        // -h prints the usage and has no other effect: no confirmation line, no log file.
        if (row.output == kUsage) {
            EXPECT_EQ(kUsage, secc.output()) << row.what;
        }
    }
    for (const std::string& path : edited) unlink(path.c_str());
}

TEST(SeccStartup, SigpipeIsOnlyLoggedAndSigtermEndsWithZero) {
    ConfigCopy config;
    Secc secc({"-c", config.path(), "-p", "d"});
    ASSERT_TRUE(secc.WaitForOutput("evse type: ")) << secc.output();
    secc.Signal(SIGPIPE);
    ASSERT_TRUE(secc.WaitForOutput("Received signal SIGPIPE\n")) << secc.output();
    secc.Signal(SIGPIPE);
    EXPECT_TRUE(secc.StillRunning());
    secc.Signal(SIGTERM);
    EXPECT_EQ(0, secc.ExitStatus()) << secc.output();
    EXPECT_NE(std::string::npos, secc.output().find("Received signal SIGTERM, exiting...\n"));
}

TEST(SeccStartup, LastKnownAdapterLetterWins) {
    ConfigCopy config;
    const std::vector<std::vector<std::string>> rows = {
        {"-p", "s", "-p", "d", "-c", config.path()},  // the last letter
        {"-c", config.path(), "-p", "dummy"},          // the first letter counts
    };
    for (const auto& args : rows) {
        Secc secc(args);
        EXPECT_TRUE(secc.WaitForOutput("evse type: DummyEVSE!\n")) << secc.output();
        secc.Signal(SIGTERM);
        EXPECT_EQ(0, secc.ExitStatus());
    }
}

// Reads `path` until it holds `text` (true) or 10 s have passed.
bool WaitForFileText(const std::string& path, const std::string& text) {
    station::MonoDeadline deadline;
    deadline.Start(10000);
    for (;;) {
        std::ifstream in(path);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(text) != std::string::npos) return true;
        if (deadline.Expired()) return false;
        usleep(20000);
    }
}

// The one log file of base `base` (base + time stamp), or empty.
std::string LogFileOf(const std::string& dir, const std::string& prefix) {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found = dir + "/" + e->d_name;
        }
        closedir(d);
    }
    return found;
}

// With a log file, each line is in the file as soon as it is logged (secc still runs, nothing has
// flushed it), and the signal's line goes to the file as well as to the console.
TEST(SeccStartup, LogFileHoldsEachLineAsLoggedAndTheSignalLine) {
    ConfigCopy config;
    char dirPattern[] = "/tmp/secc_logdir_XXXXXX";
    ASSERT_NE(mkdtemp(dirPattern), nullptr);
    const std::string dir = dirPattern;
    {
        Secc secc({"-c", config.path(), "-DL", dir + "/secc_"});
        ASSERT_TRUE(secc.WaitForOutput("Log file = ")) << secc.output();
        const std::string file = LogFileOf(dir, "secc_");
        ASSERT_FALSE(file.empty());
        EXPECT_TRUE(WaitForFileText(file, "evse type: DummyEVSE!\n")) << secc.output();
        EXPECT_TRUE(secc.StillRunning());
        secc.Signal(SIGTERM);
        EXPECT_EQ(0, secc.ExitStatus()) << secc.output();
        EXPECT_NE(std::string::npos, secc.output().find("Received signal SIGTERM, exiting...\n"));
        EXPECT_TRUE(WaitForFileText(file, "Received signal SIGTERM, exiting...\n"));
    }
    (void)system(("rm -rf " + dir).c_str());
}

// A station whose PLC interface does not exist waits for it, and says so, naming the interface,
// whatever the trace level.
TEST(SeccStartup, MissingPlcInterfaceIsNamedWhileStartUpWaits) {
    ConfigCopy config;
    const std::string path = config.path() + ".noplc";
    {
        std::ifstream in(config.path());
        std::ofstream out(path);
        for (std::string line; std::getline(in, line);) {
            out << (line.rfind("network.interface=", 0) == 0 ? "network.interface=noplc9" : line) << "\n";
        }
    }
    Secc secc({"-Dl", "0", "-c", path});
    EXPECT_TRUE(secc.WaitForOutput("PLC interface \"noplc9\": ")) << secc.output();
    EXPECT_TRUE(secc.WaitForOutput("retrying every second\n")) << secc.output();
    EXPECT_TRUE(secc.StillRunning());
    EXPECT_EQ(std::string::npos, secc.output().find("evse type: ")) << secc.output();
    unlink(path.c_str());
}

TEST(SeccStartup, SigintEndsWithZeroAndSigabrtWithFailure) {
    struct Row {
        int signal;
        int status;
        const char* line;
    } rows[] = {
        {SIGINT, 0, "Received signal SIGINT, exiting...\n"},
        {SIGABRT, 134, "Received signal SIGABRT, exiting...\n"},
    };
    ConfigCopy config;
    for (const Row& row : rows) {
        Secc secc({"-c", config.path()});
        ASSERT_TRUE(secc.WaitForOutput("evse type: ")) << secc.output();
        secc.Signal(row.signal);
        EXPECT_EQ(row.status, secc.ExitStatus()) << row.line << secc.output();
        EXPECT_NE(std::string::npos, secc.output().find(row.line)) << secc.output();
    }
}

}  // namespace
