// A scripted stand-in for the station's PLC modem on the far end of a veth pair, for fault
// injection (tests/sim/plc_modem_sim is the well-behaved pair of modems): answers
// CM_SET_KEY.REQ and VS_PL_LNK_STATUS.REQ sent to the local management address, records the
// keys it was given, and can misbehave in the ways a test asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "plc_test_util.h"

namespace plctest {

struct ScriptedModemOptions {
    bool answerSetKey = true;
    uint8_t setKeyResult = 1;         // the modem's "accepted" is non-zero
    bool echoNonce = true;            // CNF YourNonce = REQ MyNonce
    bool toRequester = true;          // CNF addressed to the requester, else to another MAC
    int framesBeforeAnswer = 0;       // unrelated frames sent before each CNF
    // When set: the CNF is this frame (one a real modem sent), readdressed to the requester and
    // with the request's nonce; everything else stays as the modem sent it.
    std::vector<uint8_t> recordedAnswer;
    bool floodWithoutAnswer = false;  // send unrelated frames every 2 ms, never answer
    uint8_t linkStatus = 0;           // VS_PL_LNK_STATUS.CNF link byte
    uint8_t linkMStatus = 0;          // its MSTATUS
};

struct ReceivedKey {
    std::vector<uint8_t> nid;  // 7 bytes
    std::vector<uint8_t> nmk;  // 16 bytes
    std::vector<uint8_t> destination;
    size_t length;
};

class ScriptedModem {
public:
    static const uint8_t kModemMac[6];

    ScriptedModem(const char* ifname, const ScriptedModemOptions& options);
    ~ScriptedModem();
    bool ok() const { return m_peer.ok(); }
    std::vector<ReceivedKey> Keys() const;
    int LinkQueries() const { return m_linkQueries.load(); }

private:
    void Run();
    void Answer(const std::vector<uint8_t>& req);

    RawPeer m_peer;
    ScriptedModemOptions m_options;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_linkQueries{0};
    mutable std::mutex m_mutex;
    std::vector<ReceivedKey> m_keys;
    std::thread m_thread;
};

}  // namespace plctest
