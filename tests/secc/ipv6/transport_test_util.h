// Helpers of the transport tests: a private network namespace, the one test adapter of the
// process, loopback connections and byte helpers.
#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "EVSE/EVSE.h"

using Bytes = std::vector<uint8_t>;

// Moves the calling thread (and the threads and children it starts later) into a new network
// namespace with the loopback interface up. False when not permitted (not root).
bool EnterPrivateNetns();
// Runs a shell command; its exit status (-1 when it could not run).
int Shell(const std::string& command);
// Runs a command and returns what it printed (standard output and error).
std::string ShellOutput(const std::string& command, int* status = nullptr);

// The adapter of gun 0, registered as the station's adapter (s_pGunImp), with the session
// manager as its registry. Its matched MAC and HLC flag are set by each test.
EvseInterface* TestGun();
void MatchMac(const unsigned char* mac);
// The MAC that the station derives from an IPv6 address text.
void MacOfAddress(const char* address, unsigned char* mac);

// A connected loopback pair on ::1: `client` is the vehicle's socket, `server` the station's.
bool LoopbackPair(int* client, int* server);
// Connects to [address]:port (scope: interface index for link-local), -1 on failure.
int Connect6(const char* address, int port, unsigned scope = 0);
// Reads exactly n bytes within timeoutMs; false on time-out, error or end of stream.
bool ReadExactly(int fd, uint8_t* out, size_t n, int timeoutMs);
// True when the peer closed the socket (end of stream) within timeoutMs.
bool PeerClosed(int fd, int timeoutMs);
bool WriteAll(int fd, const uint8_t* data, size_t n);

Bytes Hex(const char* text);
std::string ToHex(const uint8_t* data, size_t n);
// A V2GTP packet of type `type` around `payload`.
Bytes Packet(const Bytes& payload, uint16_t type = 0x8001);
// A fresh temporary directory.
std::string TempDir();

// One AppProtocol entry of a supportedAppProtocolReq.
struct Offer {
    const char* nameSpace;
    uint32_t major;
    uint32_t minor;
    uint8_t schemaId;
    uint8_t priority;
};
// The EXI of a supportedAppProtocolReq with these entries (through the station's codec).
Bytes EncodeOffers(const std::vector<Offer>& offers);

// A thread in a network namespace of its own: the vehicle's side of the veth pair. Work handed to
// Run executes on that thread, so its sockets and commands live in the vehicle's namespace.
class VehicleThread {
public:
    VehicleThread() {
        m_thread = std::thread([this] { Loop(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_tid != 0; });
    }
    ~VehicleThread() {
        Run([this] { m_stop = true; });
        m_thread.join();
    }
    pid_t Tid() const { return m_tid; }
    bool Ok() const { return m_ok; }
    void Run(const std::function<void()>& job) {
        std::packaged_task<void()> task(job);
        auto done = task.get_future();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push(std::move(task));
        }
        m_cv.notify_all();
        done.wait();
    }

private:
    void Loop() {
        // No duplicate address detection: the link-local address is usable at once.
        m_ok = unshare(CLONE_NEWNET) == 0 &&
               Shell("sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0") == 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tid = static_cast<pid_t>(syscall(SYS_gettid));
        }
        m_cv.notify_all();
        while (!m_stop) {
            std::packaged_task<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return !m_jobs.empty(); });
                task = std::move(m_jobs.front());
                m_jobs.pop();
            }
            task();
        }
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::queue<std::packaged_task<void()>> m_jobs;
    pid_t m_tid = 0;
    bool m_ok = false;
    bool m_stop = false;
};
