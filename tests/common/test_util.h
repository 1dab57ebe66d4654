// Helpers for the common library tests: unique temporary directories and running a piece of code
// in a child process with its standard output (and error) captured. Tests run as parallel
// processes, so every file a test makes lives in its own temporary directory, and code that
// changes process-wide state (the log module, STATION_ROOT) runs in a child.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace common_test {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/common_test.XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) m_path = pattern;
    }
    ~TempDir() {
        if (!m_path.empty()) Remove(m_path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    static void Remove(const std::string& path) {
        if (DIR* dir = opendir(path.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                const std::string child = path + "/" + name;
                struct stat st{};
                if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    Remove(child);
                } else {
                    unlink(child.c_str());
                }
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }
    std::string m_path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct ChildResult {
    int exitCode = -1;   // exit status, or -1 when the child did not exit normally
    std::string out;     // what the child wrote to standard output (and standard error if merged)
};

// Runs `body` in a forked child with standard output going into a pipe; standard error too when
// mergeStderr. The child flushes every stream and ends with _exit(status of body).
inline ChildResult RunInChild(const std::function<int()>& body, bool mergeStderr = false) {
    ChildResult result;
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return result;
    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        if (mergeStderr) dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        const int status = body();
        std::fflush(nullptr);
        _exit(status);
    }
    close(fds[1]);
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            result.out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// True when no live process has this pid: none, or a zombie that its parent has yet to reap.
inline bool ProcessGone(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return stat.empty() || (name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'Z');
}

// A stub program that never ends by itself: it writes its pid and then that of its own child
// (a sleep, as a script's daemon or DHCP client) to pidFile, one per line, and waits for the child.
// With ignoreTerm both of them ignore SIGTERM.
inline std::string HangingStub(const std::string& pidFile, bool ignoreTerm = false) {
    return std::string("#!/bin/sh\n") + (ignoreTerm ? "trap '' TERM\n" : "") + "echo $$ >> '" + pidFile +
           "'\nsleep 100000 &\necho $! >> '" + pidFile + "'\nwait\n";
}

// The pids in a file of one pid per line.
inline std::vector<pid_t> PidsIn(const std::string& path) {
    std::vector<pid_t> pids;
    for (const std::string& line : SplitLines(ReadFile(path))) {
        if (!line.empty()) pids.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
    }
    return pids;
}

// argv-style array over a list of strings (argv[0] is the program name).
class Args {
public:
    explicit Args(std::vector<std::string> words) : m_words(std::move(words)) {
        m_words.insert(m_words.begin(), "prog");
        for (std::string& word : m_words) m_argv.push_back(&word[0]);
        m_argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_words.size()); }
    char** argv() { return m_argv.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_argv;
};

}  // namespace common_test
