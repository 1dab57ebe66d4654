// Pieces shared by the whole-session tests: the station's sample configuration with edits, the
// station's message states for the sessions that the servers make, the station's TCP server, the
// gun registered as the station's one adapter and retired again, the SLAC match of the loopback
// vehicle and the wait for the end of a session; the codec round trips of the answers come with
// e2e_decode.h.
#pragma once

#include "../../common/test_paths.h"
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "EVSE/EVSE.h"
#include "JxUtils.h"
#include "e2e_decode.h"
#include "e2e_wait.h"
#include "ipv6/ipv6.h"
#include "secc_main.h"
#include "session/session.h"
#include "session/session_manage.h"
#include "station_states.h"

namespace e2e {

using ConfigEdits = std::vector<std::pair<std::string, std::string>>;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The source tree: STATION_SOURCE_DIR as CTest sets it, else the tree the helpers were built from.
inline std::string SourceDir() {
    const char* source = std::getenv("STATION_SOURCE_DIR");
    return source != nullptr ? source : STATION_TEST_SOURCE_DIR;
}

// The station's sample configuration (config/secc.ini) with each `from` line replaced by its
// `to`; "" when the sample cannot be read or a line is not found.
inline std::string SampleConfig(const ConfigEdits& edits) {
    std::string text = ReadFile(SourceDir() + "/config/secc.ini");
    if (text.empty()) return "";
    for (const auto& e : edits) {
        const size_t at = text.find(e.first);
        if (at == std::string::npos) return "";
        text.replace(at, e.first.size(), e.second);
    }
    return text;
}

// The edited sample written to `path`; false when it cannot be made or written.
inline bool WriteConfigFile(const std::string& path, const ConfigEdits& edits) {
    const std::string text = SampleConfig(edits);
    if (text.empty()) return false;
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// The edited sample written as secc.ini into the new folder `dir` (mkdtemp template); the file's
// path, or "" when the sample cannot be read, a line is not found or the folder cannot be made.
inline std::string WriteConfig(char* dir, const ConfigEdits& edits) {
    if (SampleConfig(edits).empty() || mkdtemp(dir) == nullptr) return "";
    const std::string path = std::string(dir) + "/secc.ini";
    return WriteConfigFile(path, edits) ? path : "";
}

// As the station's start-up: the sessions that the servers make from now on run the station's
// message states (the ISO 15118-2 factory with the DIN SPEC 70121 classes).
inline void InstallStationStates() { SeccSession::SetDefaultStateFactory(&StationStates()); }

// Makes `gun` the station's adapter (what the servers look vehicles up in; null: none).
inline void InstallGun(EvseInterface* gun) {
    std::lock_guard<std::mutex> lock(m_muteEVSE);
    s_pGunImp = gun;
}

// The gun's SLAC run "matched" the vehicle at ::1: the servers accept its connection.
inline void MatchLoopbackVehicle(EvseInterface& gun) {
    unsigned char ip[16] = {};
    inet_pton(AF_INET6, "::1", ip);
    unsigned char mac[6];
    ExtractMacFromIPv6(ip, mac);
    gun.EventSLAC(kSLACStateMatched, 10, mac);
}

// The station's TCP server on a free port, with the station's links, as at start-up; null when it
// does not start.
inline TCP_Server* StartServer() {
    auto* server = new TCP_Server;
    server->SetLinks(StationLinks());
    server->SetPort(0);
    if (server->Initialize()) return server;
    delete server;
    return nullptr;
}

// A session ends on its own thread: waits until the gun is free again and the thread that let it
// go is done with the gun (the release and the steps after it run under the gun's SLAC lock), so
// that the caller may destroy the gun; false after `limitMs`.
inline bool WaitGunFree(EvseInterface& gun, int limitMs = 10000) {
    if (!WaitFor([&] { return gun.RegisteredSession() == nullptr; }, limitMs)) return false;
    std::lock_guard<std::mutex> released(gun.m_muteSlac);
    return true;
}

// The end of a test's gun: its session has ended (false when not within `limitMs`) and is joined,
// and the gun is no longer the station's adapter; the caller may then destroy it.
inline bool RetireGun(EvseInterface& gun, int limitMs = 10000) {
    const bool free = WaitGunFree(gun, limitMs);
    g_sessionManage.RecycleResources();
    InstallGun(nullptr);
    return free;
}

}  // namespace e2e
