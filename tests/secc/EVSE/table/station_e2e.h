// Whole ISO 15118-2 sessions in-process against a serial adapter: the station's TCP server on ::1
// (port 0) with its sessions and message states, the adapter under test installed as the gun,
// and the test EV, whose S2 switch moves the gun's control pilot through the CP ADC file below
// the station root. Shared by the register-table and the Tul end-to-end tests; the pieces of any
// whole-session test come from e2e_station.h and e2e_checks.h.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "EVSE/EVSE.h"
#include "session/session.h"
#include "board_pty.h"
#include "config/config.h"
#include "e2e_checks.h"
#include "e2e_station.h"
#include "secc_main.h"
#include "session/session_manage.h"
#include "test_ev.h"

namespace station_e2e {

// The process-wide part: the configuration (the station's sample, DC and AC offered), the session
// manager's thread and the TCP server. Made once per test program; never torn down (server threads live to the end).
class Station {
public:
    static bool Start() {
        static bool started = [] {
            const std::string path = board_test::StationTree::Root() + "/secc.ini";
            if (!e2e::WriteConfigFile(path, {{"TransferMode=DC_core,DC_extended",
                                              "TransferMode=DC_extended,AC_three_phase_core"}})) {
                return false;
            }
            auto* config = new SeccConfigs(path.c_str());
            if (!config->LoadConfig()) return false;
            Config() = config;
            g_sessionManage.SetConfigs(config);
            // As at the station's start-up: the manager recycles the sessions that ended, also
            // those that a forced stop from another thread terminated.
            g_sessionManage.CreateObserveThread(SeccSessionManage::kIntervalUs);
            e2e::InstallStationStates();
            auto* server = new TCP_Server;
            server->SetLinks(StationLinks());
            server->SetPort(0);
            if (!server->Initialize()) return false;
            Server() = server;
            return true;
        }();
        return started;
    }
    static int Port() { return Server() != nullptr ? Server()->m_port : 0; }
    // The station's configuration (after Start).
    static const SeccConfigs& Configs() { return *Config(); }

private:
    static SeccConfigs*& Config() {
        static SeccConfigs* config = nullptr;
        return config;
    }
    static TCP_Server*& Server() {
        static TCP_Server* server = nullptr;
        return server;
    }
};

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
            EXPECT_TRUE(e2e::WaitFor([&] {
                EvseSession* s = gun.RegisteredSession();
                return s == nullptr || s->GetState() != EM_SECC_STATE_POWER_DELIVERY;
            }));
        }
        board_test::StationTree::WriteCpRaw(closed ? board_test::kRawStateC : board_test::kRawStateB);
        const CP_STATUS_T wanted = closed ? kCPVol_6V : kCPVol_9V;
        EXPECT_TRUE(e2e::WaitFor([&] { return gun.CPStatus() == wanted; })) << "CP state " << wanted;
    };
    return cfg;
}

}  // namespace station_e2e
