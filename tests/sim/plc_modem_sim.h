// A stand-in for the two HomePlug Green PHY modems and the charging cable between them, for
// tests of SLAC and key handling without hardware.
//
//   station host  --(stationIf)--  [station modem]  ~~cable~~  [EV modem]  --(evIf)--  EV host
//
// On each side the simulator answers the management messages that a host sends to its local
// modem (00:B0:52:00:00:01):
//   CM_SET_KEY.REQ        the side's modem takes the key; CM_SET_KEY.CNF with the configured
//                         result (non-zero: accepted) and the request's nonce echoed
//   VS_PL_LNK_STATUS.REQ  VS_PL_LNK_STATUS.CNF, MSTATUS 0, link 1 while both modems hold the
//                         same key other than the factory key (the EV has joined the station's
//                         network) and the cable is not cut
//   VS_FAC_DEFAULTS.REQ   VS_FAC_DEFAULTS.CNF, MSTATUS 0; the modem's key returns to the default
//                         key of the password "HomePlugAV"
// Every other HomePlug frame crosses the cable to the other side unchanged. For each
// CM_MNBC_SOUND.IND that crosses from the EV side, the station modem also sends its host a
// CM_ATTEN_PROFILE.IND for the sounding vehicle with 58 groups of the configured attenuation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plcsim {

struct ModemSimConfig {
    std::string stationIf;
    std::string evIf;
    uint8_t setKeyResult = 1;  // CM_SET_KEY.CNF result byte
    uint8_t attenuationDb = 20;
    bool forward = true;       // false: the cable is cut
};

struct LoadedKey {
    bool station;              // which modem took it
    std::vector<uint8_t> nid;  // 7 bytes
    std::vector<uint8_t> nmk;  // 16 bytes
};

class PlcModemSim {
public:
    static const uint8_t kStationModemMac[6];
    static const uint8_t kEvModemMac[6];

    explicit PlcModemSim(const ModemSimConfig& config);
    ~PlcModemSim();
    PlcModemSim(const PlcModemSim&) = delete;
    PlcModemSim& operator=(const PlcModemSim&) = delete;

    // Opens both sides and starts the thread; false when a side cannot be opened.
    bool Start();
    void Stop();

    std::vector<LoadedKey> Keys() const;
    bool Linked() const;
    int FactoryResets() const { return m_factoryResets.load(); }
    int Forwarded() const { return m_forwarded.load(); }
    int Profiles() const { return m_profiles.load(); }

private:
    struct Side {
        int fd = -1;
        int ifindex = 0;
        const uint8_t* modemMac = nullptr;
        std::vector<uint8_t> nmk;  // the key the modem holds
    };
    void Run();
    void Handle(Side& from, Side& to, bool fromStation, std::vector<uint8_t>& frame);
    void Send(const Side& side, const std::vector<uint8_t>& frame);
    bool LinkedLocked() const;

    ModemSimConfig m_config;
    Side m_station;
    Side m_ev;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_factoryResets{0};
    std::atomic<int> m_forwarded{0};
    std::atomic<int> m_profiles{0};
    mutable std::mutex m_mutex;  // guards the keys of both sides
    std::vector<LoadedKey> m_keys;
    std::thread m_thread;
};

}  // namespace plcsim
