// Test peers of the broker's end-to-end tests: the Dunvik program in its own station tree, the
// python3-websockets CSMS (csms_peer.py) and the OCPP client's side of the two pipes. Every wait
// is for an event (a log line, a peer event, bytes in a pipe) with a generous deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_util.h"
#include "../common/emulator.h"
#include "mono_clock.h"

namespace dunvik_test {

// A TCP port on 127.0.0.1 where nothing listens.
inline int ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

constexpr int64_t kWaitMs = 30000;  // generous: the machine may be loaded

inline std::string SourceDir() {
    const char* d = getenv("STATION_SOURCE_DIR");
    return std::string(d != nullptr ? d : ".") + "/tests/Dunvik";
}
inline std::string RootDir() {
    const char* d = getenv("STATION_SOURCE_DIR");
    return d != nullptr ? d : ".";
}
inline std::string BinDir() {
    const char* d = getenv("STATION_BIN_DIR");
    return d != nullptr ? d : "bin";
}

inline std::string Hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
inline std::string Unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// A child process whose standard output (and error) is collected line by line.
class Child {
public:
    ~Child() { Stop(); }

    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool withStdin) {
        int out[2], in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        if (withStdin && pipe2(in, O_CLOEXEC) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (withStdin) dup2(in[0], 0);
            for (const std::string& e : env) putenv(strdup(e.c_str()));
            std::vector<std::string> run = station_test::Emulated(argv);
            std::vector<char*> args;
            for (const std::string& a : run) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        m_outFd = out[0];
        if (withStdin) {
            close(in[0]);
            m_inFd = in[1];
        }
        m_reader = std::thread([this] { ReadLoop(); });
        return m_pid > 0;
    }

    pid_t Pid() const { return m_pid; }

    void WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        if (m_inFd >= 0) (void)!write(m_inFd, text.data(), text.size());
    }

    // Waits for a line (from index `from` on) for which `match` holds; its index or -1.
    int WaitLine(const std::function<bool(const std::string&)>& match, size_t from = 0, int64_t ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        int found = -1;
        size_t next = from;  // each line is looked at once, however long the log grows
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (; next < m_lines.size(); ++next) {
                if (match(m_lines[next])) {
                    found = static_cast<int>(next);
                    return true;
                }
            }
            return m_eof;
        });
        if (found < 0) {
            for (size_t i = from; i < m_lines.size(); ++i) {
                if (match(m_lines[i])) return static_cast<int>(i);
            }
        }
        return found;
    }
    // Waits until `done` holds for all lines so far; false on a time-out (or the end of output).
    bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done, int64_t ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done(m_lines) || m_eof; });
        return done(m_lines);
    }
    int WaitText(const std::string& text, size_t from = 0, int64_t ms = kWaitMs) {
        return WaitLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, from, ms);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    size_t LineCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.size();
    }
    int Count(const std::string& text) {
        int n = 0;
        for (const std::string& l : Lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string All() {
        std::string all;
        for (const std::string& l : Lines()) all += l + "\n";
        return all;
    }
    // Monotonic time (ms) at which line `i` arrived.
    int64_t LineTime(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_times.size() ? m_times[i] : -1;
    }

    // Waits for the process to end; its exit status (WEXITSTATUS) or -1 on a time-out or a signal.
    int WaitExit(int64_t ms = kWaitMs) {
        station::MonoDeadline deadline;
        deadline.Start(ms);
        while (m_pid > 0) {
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                JoinReader();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (deadline.Expired()) return -1;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait_for(lock, std::chrono::milliseconds(20));
        }
        return -1;
    }

    void Stop() {
        if (m_pid > 0) {
            kill(-m_pid, SIGKILL);
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        JoinReader();
    }

private:
    void JoinReader() {
        if (m_inFd >= 0) {
            close(m_inFd);
            m_inFd = -1;
        }
        if (m_reader.joinable()) m_reader.join();
        if (m_outFd >= 0) {
            close(m_outFd);
            m_outFd = -1;
        }
    }
    void ReadLoop() {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(m_outFd, buf, sizeof(buf));
            if (n <= 0) break;
            partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            std::lock_guard<std::mutex> lock(m_mutex);
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::string line = partial.substr(0, nl);
                line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
                m_lines.push_back(line);
                m_times.push_back(station::MonoClock::MonoNowMs());
                partial.erase(0, nl + 1);
            }
            m_cv.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!partial.empty()) {
            m_lines.push_back(partial);
            m_times.push_back(station::MonoClock::MonoNowMs());
        }
        m_eof = true;
        m_cv.notify_all();
    }

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_inFd = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::vector<int64_t> m_times;
    bool m_eof = false;
};

// The CSMS: csms_peer.py on loopback.
class Csms {
public:
    struct Event {
        std::string name;
        std::map<std::string, std::string> fields;
    };

    bool Start(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/csms_peer.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!m_child.Start(argv, {}, true)) return false;
        const int i = m_child.WaitText("listening ");
        if (i < 0) return false;
        m_port = std::stoi(Parse(m_child.Lines()[static_cast<size_t>(i)]).fields["port"]);
        return true;
    }
    int Port() const { return m_port; }

    static Event Parse(const std::string& line) {
        Event e;
        size_t pos = 0;
        while (pos <= line.size()) {
            size_t sp = line.find(' ', pos);
            if (sp == std::string::npos) sp = line.size();
            const std::string word = line.substr(pos, sp - pos);
            if (e.name.empty()) {
                e.name = word;
            } else {
                const size_t eq = word.find('=');
                if (eq != std::string::npos) e.fields[word.substr(0, eq)] = Unhex(word.substr(eq + 1));
            }
            pos = sp + 1;
        }
        return e;
    }

    // The `n`-th (0-based) event of that name, waited for.
    bool WaitEvent(const std::string& name, int n, Event* out, int64_t ms = kWaitMs) {
        std::string found;
        const bool ok = m_child.WaitUntil(
            [&](const std::vector<std::string>& lines) {
                int seen = 0;
                for (const std::string& l : lines) {
                    if (Parse(l).name == name && seen++ == n) {
                        found = l;
                        return true;
                    }
                }
                return false;
            },
            ms);
        if (ok && out != nullptr) *out = Parse(found);
        return ok;
    }
    int CountEvents(const std::string& name) {
        int n = 0;
        for (const std::string& l : m_child.Lines()) n += Parse(l).name == name;
        return n;
    }
    std::vector<std::string> Received() {
        std::vector<std::string> texts;
        for (const std::string& l : m_child.Lines()) {
            Event e = Parse(l);
            if (e.name == "recv") texts.push_back(e.fields["text"]);
        }
        return texts;
    }
    void Send(const std::string& text) { m_child.WriteLine("send " + Hex(text)); }
    // `count` CALLs numbered from 0, each padded to `size` bytes when it is given.
    void Burst(int count, const std::string& prefix, int size = 0) {
        m_child.WriteLine("burst " + std::to_string(count) + " " + Hex(prefix) + (size > 0 ? " " + std::to_string(size) : ""));
    }
    void Close() { m_child.WriteLine("close"); }
    void Stop() { m_child.Stop(); }
    Child& Process() { return m_child; }

private:
    Child m_child;
    int m_port = 0;
};

// The OCPP client's side of the pipes: reads /tmp/cpio_in, writes /tmp/cpio_out.
class PipeClient {
public:
    ~PipeClient() { Close(); }

    // Opens /tmp/cpio_in for reading first, then /tmp/cpio_out for writing, as the broker expects.
    bool Open(const std::string& root, int64_t ms = kWaitMs) {
        const std::string in = root + "/tmp/cpio_in", out = root + "/tmp/cpio_out";
        if (!WaitFifo(in, ms)) return false;
        m_inPath = in;
        m_in = open(in.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_in < 0) return false;
        m_reader = std::thread([this] { ReadLoop(); });
        if (!WaitFifo(out, ms)) return false;
        m_out = open(out.c_str(), O_WRONLY | O_CLOEXEC);  // the broker opens its reader next
        return m_out >= 0;
    }

    bool Write(const std::string& text) {
        return write(m_out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Closes the reader of /tmp/cpio_in without reading what the pipe holds, and opens it again
    // (the OCPP client restarting).
    void CloseReader() {
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
        if (m_in >= 0) close(m_in);
        m_in = -1;
        m_stop = false;
        m_paused = false;
    }
    bool ReopenReader() {
        m_in = open(m_inPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_in < 0) return false;
        m_reader = std::thread([this] { ReadLoop(); });
        return true;
    }

    // Stops and resumes the reader of /tmp/cpio_in (the OCPP client busy elsewhere).
    void PauseReading(bool paused) { m_paused = paused; }

    // Waits until the bytes read so far hold `text` `count` times.
    bool WaitFor(const std::string& text, int count = 1, int64_t ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return CountLocked(text) >= count; });
    }
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountLocked(text);
    }
    std::string Data() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    // The bytes read so far from offset `from` on, and their count.
    std::string DataFrom(size_t from) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return from < m_data.size() ? m_data.substr(from) : std::string();
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data.size();
    }
    // Waits until the bytes read from offset `from` on hold `text`.
    bool WaitForAfter(size_t from, const std::string& text, int64_t ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        size_t searched = from;  // only the new bytes (and one text's length before them) are searched each time
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            if (m_data.size() < from) return false;
            const size_t at = std::max(from, searched > text.size() ? searched - text.size() : size_t{0});
            searched = m_data.size();
            return m_data.find(text, at) != std::string::npos;
        });
    }
    void CloseWriter() {
        if (m_out >= 0) close(m_out);
        m_out = -1;
    }
    void Close() {
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
        if (m_in >= 0) close(m_in);
        CloseWriter();
        m_in = -1;
    }

private:
    static bool WaitFifo(const std::string& path, int64_t ms) {
        station::MonoDeadline deadline;
        deadline.Start(ms);
        struct stat st{};
        while (!(lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))) {
            if (deadline.Expired()) return false;
            usleep(5000);  // polling for the file to appear, not a wait for an event to have happened
        }
        return true;
    }
    int CountLocked(const std::string& text) const {
        int n = 0;
        for (size_t p = m_data.find(text); p != std::string::npos; p = m_data.find(text, p + text.size())) ++n;
        return n;
    }
    void ReadLoop() {
        char buf[65536];
        while (!m_stop) {
            if (m_paused) {
                usleep(5000);  // the paused reader looks again soon; no event to wait for
                continue;
            }
            pollfd p{m_in, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(m_in, buf, sizeof(buf));
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_data.append(buf, static_cast<size_t>(n));
                m_cv.notify_all();
            } else {
                usleep(5000);  // no writer at the moment: do not spin
            }
        }
    }

    int m_in = -1, m_out = -1;
    std::string m_inPath;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_paused{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_data;
};

// The broker in its own station tree.
class Station {
public:
    Station() {
        for (const char* d : {"/ubi/conf/ocpp", "/tmp", "/etc/ssl/certs/client"}) {
            const std::string path = m_root.Path() + d;
            (void)!system(("mkdir -p '" + path + "'").c_str());
        }
    }
    const std::string& Root() const { return m_root.Path(); }
    std::string Path(const std::string& p) const { return m_root.Path() + p; }
    void Config(const std::string& ini) { common_test::WriteFile(Path("/ubi/conf/ocpp/config.ini"), ini); }

    // Starts the broker with its intervals divided by `divisor`; `wrapper` runs before it (e.g.
    // unshare), `args` are its own arguments.
    // `env`: more of its environment (NAME=value).
    bool Start(int divisor, const std::vector<std::string>& wrapper = {}, const std::vector<std::string>& args = {},
               const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = wrapper;
        argv.push_back(BinDir() + "/Dunvik");
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> all = {"STATION_ROOT=" + Root(), "DUNVIK_TIME_DIVISOR=" + std::to_string(divisor)};
        all.insert(all.end(), env.begin(), env.end());
        return m_log.Start(argv, all, false);
    }
    Child& Log() { return m_log; }

private:
    common_test::TempDir m_root;
    Child m_log;
};

// The sample config/Dunvik/config.ini with the given keys set (a commented-out key is set too);
// every key named must stand in the sample.
inline std::string SampleConfig(const std::map<std::string, std::string>& set) {
    const std::string sample = common_test::ReadFile(RootDir() + "/config/Dunvik/config.ini");
    std::string out;
    std::map<std::string, bool> done;
    size_t pos = 0;
    while (pos < sample.size()) {
        size_t nl = sample.find('\n', pos);
        if (nl == std::string::npos) nl = sample.size();
        std::string line = sample.substr(pos, nl - pos);
        const std::string bare = line.rfind(";", 0) == 0 ? line.substr(1) : line;
        const size_t eq = bare.find('=');
        if (eq != std::string::npos && bare.find(' ') == eq - 1) {
            const std::string key = bare.substr(0, eq - 1);
            auto it = set.find(key);
            if (it != set.end() && !done[key]) {
                line = key + " = " + it->second;
                done[key] = true;
            }
        }
        out += line + "\n";
        pos = nl + 1;
    }
    for (const auto& kv : set) {
        if (!done[kv.first]) ADD_FAILURE() << "key " << kv.first << " is not in the sample config.ini";
    }
    return out;
}

inline const std::string kStatus1 = "[99,\"Proprietary Protocol\",\"Connection\",{\"connectionStatus\":1}]";
inline const std::string kStatus0 = "[99,\"Proprietary Protocol\",\"Connection\",{\"connectionStatus\":0}]";

}  // namespace dunvik_test
