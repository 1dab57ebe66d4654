// Helpers of the HomePlug layer tests: a private network namespace with a veth pair, a plain
// packet socket for the far end, hex text, and running a program with its output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace plctest {

// Bytes of a hex text ("0a1B..."); ignores anything that is not a hex digit pair.
std::vector<uint8_t> FromHex(const std::string& text);
std::string ToHex(const uint8_t* bytes, size_t n);

// Runs argv[0] (looked up on PATH) with the given arguments, without a shell; returns its exit
// status (-1 when it could not run) and its standard output in *out.
int RunCapture(const std::vector<std::string>& argv, std::string* out);
bool HaveProgram(const char* name);

// Each test that needs it gets a network namespace of its own (unshare) with the veth pair
// "plcA" <-> "plcB", both up, with fixed MACs. The namespace goes away with the test process.
// Skips the test when not root or when `ip` is missing.
class VethTest : public ::testing::Test {
protected:
    static constexpr const char* kIfA = "plcA";
    static constexpr const char* kIfB = "plcB";
    static const uint8_t kMacA[6];
    static const uint8_t kMacB[6];
    void SetUp() override;
    // One more veth pair in the same namespace (random MACs), up and passing frames.
    void AddPair(const char* a, const char* b, const char* macA = nullptr,
                 const char* macB = nullptr);
    // A host's own interface `name` on `lower`, the end of a pair whose other end is `peer`: a
    // macvlan, up and passing frames to and from `peer`. Like a network card, and unlike a raw
    // socket on `lower` itself, it takes only the frames addressed to it, broadcasts and
    // multicasts.
    void AddHostLink(const char* lower, const char* peer, const char* name);

private:
    // Waits until broadcasts pass between `a` and `b` both ways.
    static void ProbeLink(const char* a, const char* b);
};

// A plain AF_PACKET socket on one interface for ethertype 0x88E1, independent of the code under
// test, for the far end of the pair.
class RawPeer {
public:
    // With `bothWays` it also receives the frames that other programs send out on the
    // interface (a sniffer's view).
    explicit RawPeer(const char* ifname, bool bothWays = false);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    bool ok() const { return m_fd >= 0; }
    // Sends exactly these bytes (no padding); returns the count sent or -1.
    long Send(const std::vector<uint8_t>& frame);
    // Waits up to timeoutMs for one incoming frame; empty when none came.
    std::vector<uint8_t> Receive(int timeoutMs);

private:
    int m_fd = -1;
    int m_ifindex = 0;
    bool m_bothWays = false;
};

}  // namespace plctest

namespace plctest {

// Captures what the process logs (the log goes to standard output while no log file is set) at
// the given threshold, by pointing standard output at a temporary file for its lifetime.
class LogCapture {
public:
    explicit LogCapture(int level);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Everything logged since construction or the last Mark().
    std::string Text() const;
    bool Contains(const std::string& needle) const {
        return Text().find(needle) != std::string::npos;
    }
    void Mark();

private:
    std::FILE* m_file = nullptr;
    int m_savedStdout = -1;
    long m_skip = 0;
};

}  // namespace plctest
