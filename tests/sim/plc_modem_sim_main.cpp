// plc_modem_sim: the two PLC modems and the cable between a station host interface and an EV
// host interface, for hand tests and simulations. Runs until SIGINT or SIGTERM.
//   plc_modem_sim STATION_IF EV_IF [ATTENUATION_DB] [--link-file FILE]
// With --link-file the simulator keeps FILE holding "1" while the two modems share a network
// (the EV has joined the station's logical network) and "0" otherwise, so that the station's link
// script can report what a real modem would. Every key a modem takes is printed as it comes:
// "station NID 0E:12:..." or "ev NID ..." (the identifier only, never the key itself).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plc_modem_sim.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Replaces the file whole (a new file renamed over the old one): a reader never sees it empty.
bool WriteLinkFile(const std::string& path, bool linked) {
    const std::string tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(linked ? "1\n" : "0\n", f);
    if (std::fclose(f) != 0) return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void PrintKey(const plcsim::LoadedKey& key) {
    std::printf("%s NID ", key.station ? "station" : "ev");
    for (size_t i = 0; i < key.nid.size(); ++i) std::printf(i == 0 ? "%02X" : ":%02X", key.nid[i]);
    std::printf("\n");
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    plcsim::ModemSimConfig config;
    std::string linkFile;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--link-file") == 0 && i + 1 < argc) {
            linkFile = argv[++i];
        } else if (positional == 0) {
            config.stationIf = argv[i];
            ++positional;
        } else if (positional == 1) {
            config.evIf = argv[i];
            ++positional;
        } else if (positional == 2) {
            config.attenuationDb = static_cast<uint8_t>(std::atoi(argv[i]));
            ++positional;
        } else {
            positional = -1;
            break;
        }
    }
    if (positional < 2) {
        std::fprintf(stderr, "usage: %s STATION_IF EV_IF [ATTENUATION_DB] [--link-file FILE]\n", argv[0]);
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    plcsim::PlcModemSim sim(config);
    if (!sim.Start()) {
        std::fprintf(stderr, "plc_modem_sim: cannot open %s and %s\n", config.stationIf.c_str(),
                     config.evIf.c_str());
        return 1;
    }
    // The link state is looked at every 50 ms: the station's script asks about once a second.
    int written = -1;
    size_t printed = 0;
    while (!g_stop) {
        const std::vector<plcsim::LoadedKey> keys = sim.Keys();
        for (; printed < keys.size(); ++printed) PrintKey(keys[printed]);
        if (!linkFile.empty()) {
            const int linked = sim.Linked() ? 1 : 0;
            if (linked != written) {
                if (!WriteLinkFile(linkFile, linked == 1)) {
                    std::fprintf(stderr, "plc_modem_sim: cannot write %s\n", linkFile.c_str());
                }
                written = linked;
            }
        }
        usleep(50 * 1000);
    }
    sim.Stop();
    std::printf("forwarded %d frames, %d profiles, linked %d\n", sim.Forwarded(), sim.Profiles(),
                sim.Linked() ? 1 : 0);
    return 0;
}
