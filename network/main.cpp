// network: the network configuration service. Start-up, top to bottom: -h, the logging options,
// the stop signals, the one-instance guard and the temporaries of an interrupted save; then load
// the settings, write the run-time files and restart the network (within the restart's deadline),
// register on the bus.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "annotate_ini.h"
#include "debug_log.h"
#include "libzq.h"
#include "nw_config.h"
#include "nw_export.h"
#include "nw_file.h"
#include "nw_service.h"
#include "nw_start.h"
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

// The platform layer's lines about the bus (lost, back) go to this log too, not only to syslog.
void LogBusLine(const char* line) { DBG_OUT(DBG_WARNIG, "%s\n", line); }

}  // namespace

int main(int argc, char** argv) {
    if (WantsHelp(argc, argv)) {
        std::printf("%s\n", kNetworkUsage);
        return 0;
    }
    std::vector<std::string> refused;
    std::vector<char*> logArgs = LoggingArgs(argc, argv, &refused);
    DebugInitFromArgs(static_cast<int>(logArgs.size()) - 1, logArgs.data());
    for (const std::string& option : refused) {
        DBG_OUT(DBG_ERR, "%s refused: a log path never begins with '-'\n", option.c_str());
    }
    for (const std::string& arg : UnknownArgs(logArgs)) {
        DBG_OUT(DBG_WARNIG, "Option %s is unknown, passed over\n", arg.c_str());
    }
    EndOnSignals();
    // A test harness may shorten the restart's deadline; the station never sets this.
    if (const char* ms = std::getenv(kRestartDeadlineVariable)) SetRestartLimitMs(std::atoi(ms));

    // One service at a time, found before any file is touched: by its bus name (also an instance
    // below another station root on the same bus), then by the lock of this station root (an
    // instance still starting). A second instance ends as a failed registration does, and so does
    // a start whose lock someone else could hold or take away.
    const bool named = BusNameOwned("NETWORKING");
    std::string lockProblem;
    const int lock = named ? -1 : TakeInstanceLock(&lockProblem);
    const int lockError = errno;
    const bool locked = !named && lock < 0 && lockError == EWOULDBLOCK;
    if (!named && lock < 0 && !locked) {
        DBG_OUT(DBG_ERR, "the lock cannot be taken safely (%s)\n", lockProblem.c_str());
        std::printf("DBUS initialize error!\n%s\n", std::strerror(lockError));
        std::fflush(stdout);
        return -1;
    }
    if (named || locked) {
        DBG_OUT(DBG_ERR, "another network service runs (%s)\n",
                named ? "its bus name is owned" : StationPath(kNetworkLockFile).c_str());
        std::printf("DBUS initialize error!\n%s\n", std::strerror(named ? EADDRINUSE : EWOULDBLOCK));
        std::fflush(stdout);
        return -1;
    }
    std::vector<std::string> saved = {g_nwcfg.FilePath(), g_nwcfg.FilePath() + ".bad"};
    for (const std::string& file : RunFilePaths()) saved.push_back(file);
    for (const std::string& file : saved) {
        for (const std::string& stale : RemoveStaleTemps(file)) {
            DBG_OUT(DBG_NOTICE, "removed %s, left by an interrupted save\n", stale.c_str());
        }
    }

    g_nwcfg.m_apPassphrase = ReadApPassphrase();
    g_nwcfg.Load(nullptr);
    export_config();

    dbs_set_log_handler(&LogBusLine);
    if (dbs_connect_init("NETWORKING", NetworkingMonitor()) < 0) {
        std::printf("DBUS initialize error!\n%s\n", std::strerror(errno));
        std::fflush(stdout);
        return -1;
    }
    for (;;) sleep(10);
}
