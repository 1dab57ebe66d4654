// Helpers for tests that talk D-Bus: a private dbus-daemon per test (its own config and socket in a
// temporary directory, the station's policy file included), child processes with their output
// captured, signals sent from a plain libdbus connection, and waits on events with generous
// deadlines (never a fixed sleep).
//
//   zq_test::PrivateBus bus;
//   ASSERT_TRUE(bus.Start()) << bus.Error();
//   setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);   // the layer and children use it
//   auto out = zq_test::Run({"busctl", "--address=" + bus.Address(), "call", ...});
//   bus.StopDaemon(SIGKILL); bus.StartDaemon();                    // the daemon restarts
#pragma once

#include "../../common/emulator.h"

#include <dbus/dbus.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zq_test {

using Clock = std::chrono::steady_clock;

// Generous limit for anything a test waits for: the machine may be loaded.
constexpr int kWaitMs = 20000;

// Polls cond every few milliseconds until it holds or timeoutMs pass; true when it held.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = kWaitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (Clock::now() >= end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string SourceDir() {
    const char* dir = std::getenv("STATION_SOURCE_DIR");
    return dir != nullptr ? dir : "";
}

// The folder of the running test program (helper programs are built beside it).
inline std::string SelfDir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// A child process with standard output and error in one pipe; killed and reaped at destruction.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { Kill(SIGKILL); }

    // Starts argv[0] (looked up in PATH). stdinPipe: the child's stdin is a pipe that Close()
    // ends, so children can notice the test going away.
    bool Start(const std::vector<std::string>& argv, bool stdinPipe = false) {
        int out[2];
        int in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        if (stdinPipe && pipe2(in, O_CLOEXEC) != 0) return false;
        const std::vector<std::string> run = station_test::Emulated(argv);
        std::vector<char*> args;
        for (const std::string& a : run) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            if (stdinPipe) dup2(in[0], STDIN_FILENO);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
        if (stdinPipe) {
            close(in[0]);
            m_in = in[1];
        }
        return true;
    }

    // Reads what the child wrote so far (without blocking longer than waitMs).
    void Pump(int waitMs = 0) {
        if (m_out < 0) return;
        pollfd p{m_out, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            char buf[4096];
            const ssize_t n = read(m_out, buf, sizeof(buf));
            if (n <= 0) {
                close(m_out);
                m_out = -1;
                return;
            }
            m_text.append(buf, static_cast<size_t>(n));
            waitMs = 0;
        }
    }
    // Waits until the output holds text.
    bool WaitOutput(const std::string& text, int timeoutMs = kWaitMs) {
        return WaitFor([&] {
            Pump(5);
            return m_text.find(text) != std::string::npos;
        }, timeoutMs);
    }
    // Waits for the child to end; its exit status, or -1 (killed, or still running at the limit).
    int Wait(int timeoutMs = kWaitMs) {
        const bool ended = WaitFor([&] {
            Pump(5);
            if (m_pid <= 0) return true;
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            return false;
        }, timeoutMs);
        if (!ended) return -1;
        Pump(0);
        return m_status;
    }
    void CloseStdin() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    void Kill(int sig) {
        CloseStdin();
        if (m_pid > 0) {
            kill(m_pid, sig);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_out >= 0) close(m_out);
        m_out = -1;
    }
    pid_t Pid() const { return m_pid; }
    const std::string& Output() const { return m_text; }
    // Forgets what was read so far (before the object starts a new child).
    void ClearOutput() { m_text.clear(); }
    // How often text appears in what the child wrote so far.
    int CountOutput(const std::string& text) {
        Pump(0);
        int n = 0;
        for (size_t at = m_text.find(text); at != std::string::npos; at = m_text.find(text, at + text.size())) ++n;
        return n;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    int m_status = -1;
    std::string m_text;
};

// The number of entries of a /proc folder: "/proc/<pid>/fd" (open descriptors) or
// "/proc/<pid>/task" (threads); -1 when it cannot be read.
inline int CountEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(d)) n += (e->d_name[0] != '.') ? 1 : 0;
    closedir(d);
    return n;
}
inline int OpenFds(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }
inline int Threads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

struct RunResult {
    int exitCode = -1;
    std::string out;
};

// Runs a command to its end (up to timeoutMs) and returns its exit status and output.
inline RunResult Run(const std::vector<std::string>& argv, int timeoutMs = kWaitMs) {
    Process p;
    RunResult r;
    if (!p.Start(argv)) return r;
    r.exitCode = p.Wait(timeoutMs);
    r.out = p.Output();
    return r;
}

// A dbus-daemon of the test's own: system-bus rules (calls refused unless a policy allows them)
// plus the station's policy file config/dbus/station.conf.
class PrivateBus {
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() {
        m_daemon.Kill(SIGTERM);
        if (!m_dir.empty()) {
            unlink((m_dir + "/bus.conf").c_str());
            unlink((m_dir + "/bus").c_str());
            rmdir(m_dir.c_str());
        }
    }

    // limits: extra lines for the daemon's configuration, e.g.
    // "<limit name=\"max_outgoing_bytes\">65536</limit>".
    bool Start(const std::string& limits = "") {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zqbus.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) return Fail("mkdtemp failed");
        m_dir = pattern;
        chmod(m_dir.c_str(), 0755);  // other users (the policy tests) reach the socket
        const std::string policy = SourceDir() + "/config/dbus/station.conf";
        if (access(policy.c_str(), R_OK) != 0) return Fail("no policy file " + policy);
        std::ofstream conf(m_dir + "/bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>system</type>\n"
                "  <listen>unix:path=" << m_dir << "/bus</listen>\n"
                "  <auth>EXTERNAL</auth>\n" << limits << "\n"
                "  <policy context=\"default\">\n"
                "    <allow user=\"*\"/>\n"
                "    <deny own=\"*\"/>\n"
                "    <deny send_type=\"method_call\"/>\n"
                "    <allow send_type=\"signal\"/>\n"
                "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                "    <allow receive_type=\"method_call\"/>\n"
                "    <allow receive_type=\"method_return\"/>\n"
                "    <allow receive_type=\"error\"/>\n"
                "    <allow receive_type=\"signal\"/>\n"
                "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
                "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
                "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Peer\"/>\n"
                "  </policy>\n"
                "  <include>" << policy << "</include>\n"
                "</busconfig>\n";
        conf.close();
        m_address = "unix:path=" + m_dir + "/bus";
        return StartDaemon();
    }

    // Ends the daemon with sig (SIGKILL as a crash or an OOM kill does, SIGTERM as an orderly
    // stop); the clients' connections end with it.
    void StopDaemon(int sig) {
        m_daemon.Kill(sig);
        m_daemon.ClearOutput();
    }
    // Starts a (new) daemon at the same address; true once it listens.
    bool StartDaemon() {
        if (!m_daemon.Start({"dbus-daemon", "--nofork", "--nopidfile", "--nosyslog", "--print-address=1",
                             "--config-file=" + m_dir + "/bus.conf"})) {
            return Fail("cannot start dbus-daemon");
        }
        if (!m_daemon.WaitOutput("unix:")) return Fail("dbus-daemon did not start: " + m_daemon.Output());
        return true;
    }

    const std::string& Address() const { return m_address; }
    const std::string& Error() const { return m_error; }
    const std::string& Dir() const { return m_dir; }
    Process& Daemon() { return m_daemon; }

private:
    bool Fail(const std::string& why) {
        m_error = why;
        return false;
    }
    Process m_daemon;
    std::string m_dir;
    std::string m_address;
    std::string m_error;
};

// One method call from a connection of its own, plain libdbus and not the layer (so nothing of
// the layer's own checks stands between the call and the service): build appends the arguments.
// The error's name, or "" with the answer's bytes in *answer.
inline std::string RawCall(const std::string& address, const std::string& service,
                           const std::function<bool(DBusMessage*)>& build,
                           std::vector<uint8_t>* answer = nullptr, int timeoutMs = kWaitMs) {
    dbus_threads_init_default();
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
    if (conn != nullptr && !dbus_bus_register(conn, &err)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
    }
    std::string result = "(no connection)";
    if (conn != nullptr) {
        const std::string name = "org.evstation." + service;
        const std::string path = "/org/evstation/" + service;
        DBusMessage* msg = dbus_message_new_method_call(name.c_str(), path.c_str(), name.c_str(), "Message");
        result = "(no message)";
        if (msg != nullptr && build(msg)) {
            dbus_error_free(&err);
            dbus_error_init(&err);
            DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, timeoutMs, &err);
            if (reply == nullptr) {
                result = err.name != nullptr ? err.name : "(no answer)";
            } else {
                result.clear();
                DBusMessageIter it;
                if (answer != nullptr && dbus_message_iter_init(reply, &it) &&
                    dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
                    DBusMessageIter sub;
                    dbus_message_iter_recurse(&it, &sub);
                    const uint8_t* bytes = nullptr;
                    int n = 0;
                    dbus_message_iter_get_fixed_array(&sub, &bytes, &n);
                    answer->assign(bytes, bytes + (n > 0 ? n : 0));
                }
                dbus_message_unref(reply);
            }
        }
        if (msg != nullptr) dbus_message_unref(msg);
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
    dbus_error_free(&err);
    return result;
}

// Appends one byte array of len bytes (all `value`) to a call being built.
inline bool AppendByteArray(DBusMessage* msg, size_t len, uint8_t value = 0) {
    std::vector<uint8_t> bytes(len, value);
    static const uint8_t kNone = 0;
    const uint8_t* p = bytes.empty() ? &kNone : bytes.data();
    return dbus_message_append_args(msg, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p, static_cast<int>(len),
                                    DBUS_TYPE_INVALID) != 0;
}

// Signals org.evstation.<group>.<member> (one byte array: the signal's number, 4 bytes) from a
// connection of its own, plain libdbus and not the layer: one at a time (Send) or, from a thread,
// one after another with a pause between (Start, Stop), as a busy bus delivers them.
class SignalSource {
public:
    SignalSource() = default;
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;
    ~SignalSource() {
        Stop();
        if (m_conn != nullptr) {
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
        }
    }

    bool Connect(const std::string& address, const std::string& group, const std::string& member) {
        dbus_threads_init_default();
        DBusError err;
        dbus_error_init(&err);
        m_conn = dbus_connection_open_private(address.c_str(), &err);
        if (m_conn != nullptr && !dbus_bus_register(m_conn, &err)) {
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
            m_conn = nullptr;
        }
        dbus_error_free(&err);
        m_path = "/org/evstation/" + group;
        m_interface = "org.evstation." + group;
        m_member = member;
        return m_conn != nullptr;
    }
    // One signal, written to the bus before it returns.
    bool Send() {
        if (m_conn == nullptr) return false;
        DBusMessage* msg =
            dbus_message_new_signal(m_path.c_str(), m_interface.c_str(), m_member.c_str());
        if (msg == nullptr) return false;
        const uint32_t n = m_sent;
        const uint8_t bytes[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        const uint8_t* p = bytes;
        const bool ok = dbus_message_append_args(msg, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p, 4,
                                                 DBUS_TYPE_INVALID) &&
                        dbus_connection_send(m_conn, msg, nullptr);
        dbus_message_unref(msg);
        if (!ok) return false;
        dbus_connection_flush(m_conn);
        ++m_sent;
        return true;
    }
    void Start(int pauseUs) {
        m_stop = false;
        m_thread = std::thread([this, pauseUs] {
            while (!m_stop.load() && Send())
                std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        });
    }
    // Ends the thread; the count of signals sent.
    uint32_t Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_sent;
    }
    uint32_t Sent() const { return m_sent; }

private:
    DBusConnection* m_conn = nullptr;
    std::string m_path;
    std::string m_interface;
    std::string m_member;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_sent{0};
};

}  // namespace zq_test
