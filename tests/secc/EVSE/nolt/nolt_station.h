// The whole station with the Nolt adapter, for end-to-end tests of the secc program:
//
//   secc -p s (plcA) -- plcB [modem simulator] plcC -- plcD (pev, then the test EV on ::1)
//       |
//   /dev/ttymxc7 == socat pty pair == [optional frame tap == socat pty pair ==] /dev/ttymxc7
//                                                                                  Kelmby
//
// in a network namespace of the test process's own. secc and Kelmby each get a station root of
// their own, whose dev/ttymxc7 is one end of a socat pair. pev's interface carries the MAC that
// the test EV's address ::1 stands for (02:00:00:00:00:01), so the vehicle that SLAC matched is
// the one that connects to the station's TCP server on ::1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plc_modem_sim.h"
#include "plc_test_util.h"
#include "test_ev.h"

namespace nolt_e2e {

// A program started with its output (stdout and stderr) in a file; killed at destruction.
class Child {
public:
    Child() = default;
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Starts argv[0] (a path, or a name looked up in PATH) with STATION_ROOT=root when root is
    // not empty. False when it cannot be started.
    bool Start(const std::vector<std::string>& argv, const std::string& root,
               const std::string& output);
    // SIGTERM, then SIGKILL after 3 s; waits for the end.
    void Stop();
    bool Running();
    std::string Output() const;
    // Waits until the output holds `text` at least `count` times; false at the time-out or when
    // the program has ended without it.
    bool WaitOutput(const std::string& text, int count, int timeoutMs);

private:
    pid_t m_pid = -1;
    std::string m_output;
};

// socat joining two pseudo-terminals whose slaves are linked at the two paths.
class SocatPair {
public:
    bool Start(const std::string& linkA, const std::string& linkB, const std::string& log);

private:
    Child m_socat;
};

// One frame on the Nolt line, as the tap saw it.
struct TapFrame {
    bool fromStation;  // secc -> board; otherwise board -> secc
    uint8_t cmd;
    std::vector<uint8_t> data;
    bool dropped = false;  // withheld by the drop rule
};

// Passes bytes between the station's line and the board's, frame by frame: a frame that the
// drop rule names does not reach the other side. Bytes outside frames pass unchanged.
class FrameTap {
public:
    using DropRule = std::function<bool(const TapFrame& frame)>;
    ~FrameTap();
    // Opens both paths (pty slaves) and starts the thread.
    bool Start(const std::string& stationSide, const std::string& boardSide, DropRule drop);
    std::vector<TapFrame> Frames();
    // Frames of one direction and command seen so far.
    int Count(bool fromStation, uint8_t cmd);

private:
    struct Splitter {
        std::vector<uint8_t> pending;
    };
    void Run();
    void Feed(bool fromStation, const uint8_t* data, size_t n);

    int m_fd[2] = {-1, -1};  // 0 station side, 1 board side
    Splitter m_split[2];
    DropRule m_drop;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<TapFrame> m_frames;
    std::thread m_thread;
};

// The namespace, the station root, the modem simulator, socat, secc and Kelmby.
class NoltStationTest : public plctest::VethTest {
protected:
    static constexpr const char* kStationIf = "plcA";
    static constexpr const char* kEvIf = "plcD";

    void SetUp() override;
    void TearDown() override;

    // Starts the line (with a frame tap when `drop` is set), Kelmby and secc, and waits until
    // secc's modem holds its first key and Kelmby has had its Init reply.
    void StartStation(FrameTap::DropRule drop = nullptr);
    // Plug-in (CP 9 V) and SLAC with pev, until Kelmby has seen the match.
    void PlugInAndMatch();
    // The test EV for a DC session on ::1; it plays the S2 switch on the CP ADC file.
    testev::EvConfig EvConfig();

    void SetCpVolts(double volts);
    std::string SeccLog() const { return m_secc.Output(); }
    std::string Console() const { return m_kelmby.Output(); }
    // Text for a failure message: the tails of secc's log and Kelmby's console.
    std::string Logs() const;

    std::string m_work;         // temporary directory of the test
    std::string m_seccRoot;     // secc's station root
    std::string m_kelmbyRoot;   // Kelmby's station root
    std::unique_ptr<plcsim::PlcModemSim> m_sim;
    SocatPair m_line;           // secc's line (to Kelmby, or to the tap)
    SocatPair m_boardLine;      // the tap's line to Kelmby
    FrameTap m_tap;
    Child m_kelmby;
    Child m_secc;
    Child m_pev;
};

// Occurrences of `needle` in `text`.
int CountOf(const std::string& text, const std::string& needle);

}  // namespace nolt_e2e
