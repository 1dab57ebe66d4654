// Pieces shared by the whole-session tests: the station's sample configuration with edits, the
// gun registered as the station's one adapter, the SLAC match of the loopback vehicle and the wait
// for the end of a session, and the codec round trips of the answers.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EVSE.h"
#include "JxUtils.h"
#include "exi_codec.hpp"
#include "ipv6.h"
#include "secc_main.h"

namespace e2e {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The station's sample configuration (config/secc.ini) with each `from` line replaced by its
// `to`, written as secc.ini into the new folder `dir` (mkdtemp template); the file's path, or ""
// when the sample cannot be read, a line is not found or the folder cannot be made.
inline std::string WriteConfig(char* dir, const std::vector<std::pair<std::string, std::string>>& edits) {
    const char* source = std::getenv("STATION_SOURCE_DIR");
    std::string text = ReadFile(std::string(source != nullptr ? source : "../../..") + "/config/secc.ini");
    if (text.empty()) return "";
    for (const auto& e : edits) {
        const size_t at = text.find(e.first);
        if (at == std::string::npos) return "";
        text.replace(at, e.first.size(), e.second);
    }
    if (mkdtemp(dir) == nullptr) return "";
    const std::string path = std::string(dir) + "/secc.ini";
    std::ofstream(path) << text;
    return path;
}

// Makes `gun` the station's adapter (what the servers look vehicles up in).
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

// A session ends on its own thread: waits until the gun is free again; false after `limitMs`.
inline bool WaitGunFree(EvseInterface& gun, int limitMs = 10000) {
    for (int waited = 0; gun.RegisteredSession() != nullptr; waited += 10) {
        if (waited >= limitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline iso1EXIDocument DecodeIso(const std::vector<uint8_t>& exi, bool* ok) {
    iso1EXIDocument doc;
    init_iso1EXIDocument(&doc);
    std::vector<uint8_t> copy = exi;
    exi_bitstream_t s;
    exi_bitstream_init(&s, copy.data(), copy.size(), 0);
    *ok = decode_iso1ExiDocument(&s, &doc) == 0;
    return doc;
}

inline dinEXIDocument DecodeDin(const std::vector<uint8_t>& exi, bool* ok) {
    dinEXIDocument doc;
    init_dinEXIDocument(&doc);
    std::vector<uint8_t> copy = exi;
    exi_bitstream_t s;
    exi_bitstream_init(&s, copy.data(), copy.size(), 0);
    *ok = decode_dinExiDocument(&s, &doc) == 0 && doc.V2G_Message_isUsed;
    return doc;
}

}  // namespace e2e
