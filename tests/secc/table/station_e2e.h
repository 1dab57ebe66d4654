// Whole ISO 15118-2 sessions in-process against a serial adapter: the station's TCP server on ::1
// (port 0) with its sessions and message states, the adapter under test installed as the gun,
// and the test EV, whose S2 switch moves the gun's control pilot through the CP ADC file below
// the station root. Shared by the register-table and the Tul end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EVSE.h"
#include "JxUtils.h"
#include "board_pty.h"
#include "config.h"
#include "exi_codec.hpp"
#include "ipv6.h"
#include "mono_clock.h"
#include "secc_main.h"
#include "session_manage.h"
#include "test_ev.h"

namespace station_e2e {

// The process-wide part: the configuration (the station's sample, DC and AC offered), the session
// manager's thread and the TCP server. Made once per test program; never torn down (server threads live to the end).
class Station {
public:
    static bool Start() {
        static bool started = [] {
            const char* source = std::getenv("STATION_SOURCE_DIR");
            std::ifstream in(std::string(source != nullptr ? source : "../../..") + "/config/secc.ini");
            std::stringstream text;
            text << in.rdbuf();
            std::string ini = text.str();
            const std::string from = "TransferMode=DC_core,DC_extended";
            const size_t at = ini.find(from);
            if (at == std::string::npos) return false;
            ini.replace(at, from.size(), "TransferMode=DC_extended,AC_three_phase_core");
            const std::string path = board_test::StationTree::Root() + "/secc.ini";
            std::ofstream(path) << ini;
            auto* config = new SeccConfigs(path.c_str());
            if (!config->LoadConfig()) return false;
            g_pSeccConfigs = config;
            // As at the station's start-up: the manager recycles the sessions that ended, also
            // those that a forced stop from another thread terminated.
            g_sessionManage.CreateObserveThread(SeccSessionManage::kIntervalUs);
            auto* server = new TCP_Server;
            server->SetPort(0);
            if (!server->Initialize()) return false;
            Server() = server;
            return true;
        }();
        return started;
    }
    static int Port() { return Server() != nullptr ? Server()->m_port : 0; }

private:
    static TCP_Server*& Server() {
        static TCP_Server* server = nullptr;
        return server;
    }
};

// Makes `gun` the station's adapter (null: none).
inline void InstallGun(EvseInterface* gun) {
    std::lock_guard<std::mutex> lock(m_muteEVSE);
    s_pGunImp = gun;
}

// The gun's SLAC run matched the vehicle at ::1: the server accepts its connection.
inline void MatchLoopbackVehicle(EvseInterface& gun) {
    unsigned char ip[16] = {};
    inet_pton(AF_INET6, "::1", ip);
    unsigned char mac[6];
    ExtractMacFromIPv6(ip, mac);
    gun.EventSLAC(kSLACStateMatched, 10, mac);
}

template <class Pred>
bool WaitFor(Pred pred, int ms = 3000) {
    station::MonoDeadline deadline;
    deadline.Start(ms);
    while (!pred()) {
        if (deadline.Expired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The test EV's configuration for the station, its S2 switch wired to the gun's CP ADC file. The
// hook returns once the gun has debounced the new state, as a vehicle's next request comes well
// after its switch. Opening waits first until the session has taken the PowerDelivery Stop (the
// EV has its response, and the station leaves the state right after sending it), so that the
// gun judges the C-to-B change in the session's next state, as with a real vehicle's delay.
inline testev::EvConfig EvConfigFor(EvseInterface& gun, testev::EvEnergy energy) {
    testev::EvConfig cfg;
    cfg.host = "::1";
    cfg.port = Station::Port();
    cfg.energy = energy;
    cfg.chargeLoops = 4;
    cfg.loopDelayMs = 50;  // the table board answers requests after 100 ms
    cfg.log = [](const std::string&) {};
    cfg.pilot = [&gun](bool closed) {
        if (!closed) {
            EXPECT_TRUE(WaitFor([&] {
                SeccSession* s = gun.RegisteredSession();
                return s == nullptr || s->GetState() != EM_SECC_STATE_POWER_DELIVERY;
            }));
        }
        board_test::StationTree::WriteCpRaw(closed ? board_test::kRawStateC : board_test::kRawStateB);
        const CP_STATUS_T wanted = closed ? kCPVol_6V : kCPVol_9V;
        EXPECT_TRUE(WaitFor([&] { return gun.CPStatus() == wanted; })) << "CP state " << wanted;
    };
    return cfg;
}

// A session ends on its own thread: waits until the gun is free again.
inline bool WaitGunFree(EvseInterface& gun) {
    return WaitFor([&] { return gun.RegisteredSession() == nullptr; }, 10000);
}

// The distinct response names of a session, in order.
inline std::vector<std::string> ResponseNames(const testev::EvSessionResult& r) {
    std::vector<std::string> names;
    for (const auto& m : r.messages) {
        if (names.empty() || names.back() != m.response) names.push_back(m.response);
    }
    return names;
}

inline iso1EXIDocument DecodeIso(const std::vector<uint8_t>& exi, bool* ok) {
    iso1EXIDocument doc;
    init_iso1EXIDocument(&doc);
    std::vector<uint8_t> copy = exi;
    exi_bitstream_t s;
    exi_bitstream_init(&s, copy.data(), copy.size(), 0);
    *ok = decode_iso1ExiDocument(&s, &doc) == 0 && doc.V2G_Message_isUsed;
    return doc;
}

// The body of a recorded response (the test fails when it does not decode).
inline iso1BodyType ResponseBody(const testev::EvMessageRecord* m) {
    bool ok = false;
    iso1EXIDocument doc = DecodeIso(m->responseExi, &ok);
    EXPECT_TRUE(ok) << m->request;
    return doc.V2G_Message.Body;
}

inline double Value(const iso1PhysicalValueType& v) { return v.Value * std::pow(10.0, v.Multiplier); }

}  // namespace station_e2e
