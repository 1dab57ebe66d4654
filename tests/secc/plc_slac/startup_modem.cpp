// A PLC modem for tests that run the secc program: secc's start-up waits until its modem has
// taken a network key, so the program's tests get a private network namespace in which the
// configured interface "eth1" leads to the modem simulator. Linked into those tests; they need
// root for the namespace and are skipped without it.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "plc_modem_sim.h"

namespace {

class StartupModemEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Without root there is no namespace and no modem, and secc would wait for ever.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the modem's network namespace";
        if (unshare(CLONE_NEWNET) != 0) return;
        for (const char* command : {"ip link add eth1 type veth peer name plcM",
                                    "ip link add plcN type veth peer name plcO",
                                    "ip link set eth1 up", "ip link set plcM up",
                                    "ip link set plcN up", "ip link set plcO up"}) {
            if (std::system(command) != 0) return;
        }
        plcsim::ModemSimConfig config;
        config.stationIf = "plcM";
        config.evIf = "plcN";
        m_sim.reset(new plcsim::PlcModemSim(config));
        if (!m_sim->Start()) m_sim.reset();
    }
    void TearDown() override {
        if (m_sim) m_sim->Stop();
    }

private:
    std::unique_ptr<plcsim::PlcModemSim> m_sim;
};

::testing::Environment* const g_modem =
    ::testing::AddGlobalTestEnvironment(new StartupModemEnvironment);

}  // namespace
