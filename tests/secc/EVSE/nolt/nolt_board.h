// Test peers of the Nolt adapter: a station tree below a temporary STATION_ROOT (CP hardware
// files and the board's serial device), a scripted board on a pseudo-terminal pair, the real
// Kelmby on a second pair, and a SLAC controller double.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EVSE/EVSE.h"
#include "frame/evse_frame.h"

namespace nolt_test {

// Raw ADC values well inside the CP bands (volts = raw * 12.8304 / 4095 + 0.425).
constexpr int kRawStateA = 3700;  // 12.0 V
constexpr int kRawStateB = 2740;  //  9.0 V
constexpr int kRawStateC = 1780;  //  6.0 V

// The station root of this test process. STATION_ROOT is read once per process, so the tree is
// made (and the variable set) once, by a global test environment.
class StationTree {
public:
    static const std::string& Root();
    // Recreates the CP hardware folders and removes the serial device link.
    static void Reset();
    static void WriteAdcRaw(int raw);
    static std::string DevicePath();  // <root>/dev/ttymxc7
};

struct PeerFrame {
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
};

// A pseudo-terminal pair whose slave is the adapter's /dev/ttymxc7 (a link below the root).
// The test keeps the slave open too, so that the line never hangs up between opens.
class ScriptedBoard : private EvseFrameDecoder::Listener {
public:
    ScriptedBoard();
    ~ScriptedBoard() override;
    // Points <root>/dev/ttymxc7 at this pair's slave.
    void Link();
    int SlaveFd() const { return m_slave; }
    int MasterFd() const { return m_master; }

    void Send(uint8_t cmd, const std::vector<uint8_t>& data);
    void SendRaw(const std::vector<uint8_t>& bytes);
    // Reads what the adapter wrote within timeoutMs (0: only what is there) and answers every
    // request that has a scripted reply; the frames are kept for Next, in order.
    void Poll(int timeoutMs);
    // The next frame of the adapter within timeoutMs; false when none came.
    bool Next(PeerFrame* frame, int timeoutMs);
    // The next frame with this command within timeoutMs, passing over others.
    bool NextOf(uint8_t cmd, PeerFrame* frame, int timeoutMs);
    // Drops every frame read so far and what is waiting on the line.
    void Drain();
    // Answers the next request `cmd` with `data` (once), after sending the frames of `before`.
    void ReplyTo(uint8_t cmd, const std::vector<uint8_t>& data,
                 const std::vector<PeerFrame>& before = {});

private:
    void OnFrame(EVSE_MSG_T* msg) override;

    int m_master = -1;
    int m_slave = -1;
    std::string m_slaveName;
    EvseFrameDecoder m_decoder{kEvseLinkTagNolt};
    EvseFrameCounter m_counter;
    EVSE_MSG_T m_msg{};
    std::deque<PeerFrame> m_frames;
    std::map<uint8_t, std::vector<PeerFrame>> m_replies;  // sent in order
};

// The real Kelmby on its own pseudo-terminal below its own root, joined to the adapter's
// /dev/ttymxc7 by a relay thread that copies bytes between the two masters.
class KelmbyPeer {
public:
    KelmbyPeer();
    ~KelmbyPeer();
    bool Start();
    // Ends Kelmby (the line stays, silent).
    void Kill();
    std::string Console() const;
    // Waits until the console contains text at least `count` times.
    bool WaitConsole(const std::string& text, int count, int timeoutMs) const;

private:
    void Relay();

    std::string m_root;
    std::string m_console;
    int m_stationMaster = -1;  // the adapter's side
    int m_stationSlave = -1;
    int m_kelmbyMaster = -1;
    int m_kelmbySlave = -1;
    pid_t m_pid = -1;
    std::atomic<bool> m_run{true};
    std::thread m_relay;
};

class FakeSlac : public SlacController {
public:
    int Initialize() override { return 0; }
    bool CreateObserveThread(int) override { return true; }
    int Launch(SLAC_TYPE_T type) override;
    int State() override { return kSlacStepIdle; }
    bool IsBCBToggling() override { return false; }
    int Resume() override { return 0; }
    void HangUp() override {}
    void Disconnect() override {}
    SLAC_RESULT_T Result() override { return kSLACStateUnoccupied; }
    const unsigned char* MatchedEVMAC() override { return m_mac; }
    bool IsBusy() override { return false; }

    std::vector<SLAC_TYPE_T> Launches();

private:
    std::mutex m_lock;
    std::vector<SLAC_TYPE_T> m_launches;
    unsigned char m_mac[6] = {};
};

// Occurrences of `needle` in `text`.
int CountOf(const std::string& text, const std::string& needle);

}  // namespace nolt_test
