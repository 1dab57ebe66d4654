// plc_modem_sim: the two PLC modems and the cable between a station host interface and an EV
// host interface, for hand tests and simulations. Runs until SIGINT or SIGTERM.
//   plc_modem_sim STATION_IF EV_IF [ATTENUATION_DB]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "plc_modem_sim.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s STATION_IF EV_IF [ATTENUATION_DB]\n", argv[0]);
        return 2;
    }
    plcsim::ModemSimConfig config;
    config.stationIf = argv[1];
    config.evIf = argv[2];
    if (argc > 3) config.attenuationDb = static_cast<uint8_t>(std::atoi(argv[3]));
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    plcsim::PlcModemSim sim(config);
    if (!sim.Start()) {
        std::fprintf(stderr, "plc_modem_sim: cannot open %s and %s\n", argv[1], argv[2]);
        return 1;
    }
    while (!g_stop) pause();
    sim.Stop();
    std::printf("forwarded %d frames, %d profiles, linked %d\n", sim.Forwarded(), sim.Profiles(),
                sim.Linked() ? 1 : 0);
    return 0;
}
