// network: the network configuration service. Start-up, top to bottom.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "annotate_ini.h"
#include "debug_log.h"
#include "libzq.h"
#include "nw_config.h"
#include "nw_export.h"
#include "nw_service.h"
#include "nw_text.h"
#include "station_path.h"

namespace {

// The service's own settings: DEFAULT_AP_PASSPHRASE, the access-point passphrase that the
// defaults use (shipped value "40962751"; 8 to 63 characters that the shell scripts can take).
constexpr const char* kServiceSettings = "/ubi/conf/network/network.conf";

std::string ReadApPassphrase() {
    const std::string path = StationPath(kServiceSettings);
    std::string value = kDefaultApPassphrase;
    if (access(path.c_str(), R_OK) != 0) return value;
    CfgItem* list = cfgInit(path.c_str());
    const char* v = cfgGetValue(list, "DEFAULT_AP_PASSPHRASE");
    if (v != nullptr) {
        const size_t n = std::strlen(v);
        if (n >= 8 && n <= 63 && TextAcceptable(v, kTextUnquoted)) {
            value = v;
        } else {
            DBG_OUT(DBG_ERR, "DEFAULT_AP_PASSPHRASE in %s is not usable, the shipped default stays\n", path.c_str());
        }
    }
    cfgClose(list);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    DebugInitFromArgs(argc, argv);

    g_nwcfg.m_apPassphrase = ReadApPassphrase();
    g_nwcfg.Load(nullptr);
    export_config();

    if (dbs_connect_init("NETWORKING", NetworkingMonitor()) < 0) {
        std::printf("DBUS initialize error!\n%s\n", std::strerror(errno));
        std::fflush(stdout);
        return -1;
    }
    for (;;) sleep(10);
}
