// Rostell start-up and the reset ladder; see rostell_main.h.
#include "rostell_main.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "annotate_ini.h"
#include "cell_makers.h"
#include "cell_run.h"
#include "cell_status.h"
#include "debug_log.h"
#include "muart.h"
#include "option_words.h"
#include "outside_command.h"
#include "station_path.h"
#include "stop_signals.h"

namespace cellular {

namespace {

constexpr const char* kDefaultDevice = "/dev/ttyUSB2";
constexpr const char* kDefaultConfig = "/run/network/ifcfg-lte";
constexpr const char* kRunDir = "/run/network";
constexpr const char* kResetScript = "/etc/init.d/S84Reset4G.sh";
constexpr const char* kLockFile = "/run/Rostell-lock/Rostell.lock";
constexpr size_t kDeviceArgMax = 4095;
constexpr size_t kScriptArgMax = 4095;
constexpr size_t kConfigArgMax = 255;

// Reset steps that run the modem reset script before the soft reset.
constexpr int kFirstPinResetStep = 3;
constexpr int kFirstPowerResetStep = 6;
constexpr int kLastScriptStep = 8;
constexpr int kTopResetStep = 9;

const char kUsage[] =
    "usage: Rostell [option]\n"
    "            \t-d device (default /dev/ttyUSB2)\n"
    "            \t-c config (default /run/network/ifcfg-lte)\n"
    "            \t-s script (default none)\n"
    "            \t-t debug terminal\n"
    "            \t-h help\n"
    "            \t-Dl level (default 6, 0..7)\n"
    "            \t-DL log file (default standard output)\n"
    "            \t-DF source file to trace\n"
    "            \t-Df function to trace";

void MakeDirs(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
        }
    }
}

int OpenPort(const std::string& device) {
    const int fd = muart_open(device.c_str());
    if (fd >= 0) muart_setup(fd, 115200, 8, 1, 'N');
    return fd;
}

// After a reset the modem's USB ports may come back only some seconds later: the port is tried
// again for a bounded time before the dialer gives up.
int ReopenPort(const std::string& device) {
    const CellTimes& times = Times();
    station::MonoDeadline deadline(CellClock());
    deadline.Start(times.reopenLimitMs);
    for (;;) {
        const int fd = OpenPort(device);
        if (fd >= 0 || deadline.Expired()) return fd;
        CellSleepMs(times.reopenRetryMs);
    }
}

// SIGTERM, SIGINT and SIGHUP end the dialer in order: the status file says offline, the outside
// programs still running end with it (each runs in a process group of its own, which a signal to
// the dialer's group does not reach), then the process ends. The signals are taken by a thread of
// their own; every other thread has them blocked (the programs the dialer starts get them
// unblocked again, outside_command.cpp).
void StopOnSignals() {
    TakeStopSignals([](int sig) {
        DBG_OUT(DBG_NOTICE, "%s: the status file says offline, exit\n", StopSignalName(sig));
        EndStatus();
        EndRunningCommands();
        std::fflush(nullptr);
        _exit(0);
    });
}

// One dialer at a time: the lock file in a folder of the dialer's own below the path root, held for
// the life of the process. Returns the descriptor (kept open), or -1 with errno (EWOULDBLOCK:
// another dialer holds it; else the lock is not safe to take, *problem says why).
int TakeDialerLock(std::string* problem) {
    // Close-on-exec: the DHCP client and the reset script must not hold the lock after the dialer.
    return TakeProcessLock(StationPath(kLockFile), problem);
}

// Whatever way the program returns, the status file then says offline.
struct OfflineAtReturn {
    OfflineAtReturn() = default;
    OfflineAtReturn(const OfflineAtReturn&) = delete;
    OfflineAtReturn& operator=(const OfflineAtReturn&) = delete;
    ~OfflineAtReturn() { EndStatus(); }
};

bool WantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)) return true;
    }
    return false;
}

// A setting that the dialer reads as a decimal number. A value that is none (a word, trailing
// characters, empty) still reads as strtol reads it, and is logged with its key.
long NumberSetting(const char* key, const char* value) {
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    if (end == value || *end != '\0') {
        std::string shown;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != '\0'; ++p) {
            if (*p < 0x20 || *p == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof(esc), "\\x%02x", *p);
                shown += esc;
            } else {
                shown += static_cast<char>(*p);
            }
        }
        DBG_OUT(DBG_WARNIG, "%s=%s is not a number, read as %ld\n", key, shown.c_str(), number);
    }
    return number;
}

const char* Value(const CfgItem* config, const char* key) {
    const char* value = cfgGetValue(config, key);
    if (value == nullptr || SettingAllowed(value)) return value;
    DBG_OUT(DBG_ERR, "%s ignored: it holds a double quote or a control character\n", key);
    return nullptr;
}

}  // namespace

bool SettingAllowed(const char* value) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != '\0'; ++p) {
        if (*p == '"' || *p < 0x20 || *p == 0x7F) return false;
    }
    return true;
}

void ApplySettings(CellBase* cell, const CfgItem* config) {
    (void)cfgGetValue(config, "IMSI");  // the SIM reports its own
    if (const char* apn = Value(config, "APN")) cell->SetAPN(apn);
    if (const char* user = Value(config, "USERNAME")) cell->SetUsername(user);
    if (const char* password = Value(config, "PASSWORD")) cell->SetPassword(password);
    if (const char* auth = cfgGetValue(config, "AUTH_TYPE")) {
        cell->SetAuthType(static_cast<int>(NumberSetting("AUTH_TYPE", auth)));
    }
    if (const char* pin = Value(config, "CARD_PIN")) cell->SetCardPin(pin);
    if (const char* autoConnect = cfgGetValue(config, "AUTOCONNECT")) {
        cell->SetAutoConnect(NumberSetting("AUTOCONNECT", autoConnect) > 0);
    }
}

int RostellMain(int argc, char** argv, const CellTimes& times) {
    // -h and --help anywhere: the usage and nothing else (no log file, no status file).
    if (WantsHelp(argc, argv)) {
        std::puts(kUsage);
        return 0;
    }
    SetCellTimes(times);
    DebugInitFromArgs(argc, argv);

    std::string device = kDefaultDevice;
    std::string config = kDefaultConfig;
    std::string script;
    bool debugTerminal = false;
    // Our options, from the arguments without the logging options; unknown ones are passed over,
    // each named once.
    std::vector<char*> args = DebugProgramArgs(argc, argv);
    static const char kShort[] = ":d:c:s:th";
    for (const std::string& word : UnknownOptionWords(args, kShort)) {
        if (DebugIsOptionWord(word.c_str())) {
            DBG_OUT(DBG_WARNIG, "Option %s without its value, passed over\n", word.c_str());
        } else {
            DBG_OUT(DBG_WARNIG, "Option %s is unknown, passed over\n", word.c_str());
        }
    }
    static const struct option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 0;  // a full new scan
    for (int opt; (opt = getopt_long(static_cast<int>(args.size()) - 1, args.data(), kShort, kLong, nullptr)) != -1;) {
        switch (opt) {
        case 'd': device = optarg; break;
        case 'c': config = optarg; break;
        case 's': script = optarg; break;
        case 't': debugTerminal = true; break;
        case 'h': std::puts(kUsage); return 0;
        case ':': DBG_OUT(DBG_WARNIG, "Option -%c needs a value, passed over\n", optopt); break;
        default: break;
        }
    }
    optind = 1;

    // Before the port or the status file is touched: no other dialer may run.
    // A lock that someone else could hold or take away is no lock: the start is refused.
    std::string lockProblem;
    const int lock = TakeDialerLock(&lockProblem);
    const int lockError = errno;
    if (lock < 0 && lockError == EWOULDBLOCK) {
        DBG_OUT(DBG_ALWAYS, "another Rostell runs (%s is locked), exit\n", StationPath(kLockFile).c_str());
        return -1;
    }
    if (lock < 0) {
        DBG_OUT(DBG_ALWAYS, "the lock cannot be taken safely (%s), exit\n", lockProblem.c_str());
        return -1;
    }
    StopOnSignals();

    // Until the first dial the status file says offline, whatever an earlier run left in it; and
    // it says so again when the program ends, whatever the way.
    MakeDirs(StationPath(kRunDir));
    WriteCellStatus(CellStatus());
    const OfflineAtReturn offlineAtReturn;

    if (device.size() > kDeviceArgMax || script.size() > kScriptArgMax || config.size() > kConfigArgMax) {
        DBG_OUT(DBG_ALWAYS, "an option value is too long\n");
        std::fprintf(stderr, "an option value is too long\n%s\n", kUsage);
        return -1;
    }
    device = StationPath(device);
    config = StationPath(config);
    DBG_OUT(DBG_ALWAYS, "dev = %s, config = %s, script = %s\n", device.c_str(), config.c_str(),
            script.c_str());

    CfgItem* settings = cfgInit(config.c_str());
    if (settings == nullptr) {
        DBG_OUT(DBG_ALWAYS, "config %s don't exist\n", config.c_str());
        return -1;
    }

    const int fd = OpenPort(device);
    if (fd < 0) {
        DBG_OUT(DBG_ERR, "open device error. %s\n", device.c_str());
        cfgClose(settings);
        return -1;
    }
    const unsigned maker = CellBase::CheckDevType(fd);
    CellBase* cell = CreateCell(maker, fd);
    if (cell == nullptr) {
        DBG_OUT(DBG_ALWAYS, "Unknow Cell Device!\n");
        muart_close(fd);
        cfgClose(settings);
        DBG_OUT(DBG_NOTICE, "soft exit!!!\n");
        return 0;
    }

    cell->Initialize();
    cell->CheckSimCard();
    cell->SetDhcpcScript(script.c_str());
    ApplySettings(cell, settings);
    cell->UpdateStatus();
    cell->Connect();

    if (debugTerminal) {
        const int status = cell->DbgTask();
        cfgClose(settings);
        return status;
    }

    // The reset ladder: two plain soft resets, three after a pin reset, three after a power reset,
    // then plain soft resets; a good supervision round starts it again from the bottom.
    for (;;) {
        cell->Task();
        // Every reset takes the data connection down: the status says so from its start.
        cell->GoOffline();
        CellSleepMs(times.resetPauseMs);
        muart_close(cell->Port());
        if (cell->ResetStep() < kTopResetStep) cell->Set_network_check_s_r_p_times(cell->ResetStep() + 1);
        const int step = cell->ResetStep();
        if (step >= kFirstPinResetStep && step < kFirstPowerResetStep) {
            DBG_OUT(DBG_NOTICE, "pin reset!!!\n");
            RunAndWait(StationPath(kResetScript), {"start", "pin_rst"}, times.commandLimitMs);
        } else if (step >= kFirstPowerResetStep && step <= kLastScriptStep) {
            DBG_OUT(DBG_NOTICE, "power reset!!!\n");
            RunAndWait(StationPath(kResetScript), {"start", "pin_power"}, times.commandLimitMs);
        }
        CellSleepMs(times.reopenPauseMs);
        const int port = ReopenPort(device);
        if (port < 0) {
            DBG_OUT(DBG_ERR, "open device error. %s\n", device.c_str());
            cfgClose(settings);
            return -1;
        }
        cell->SetPort(port);
        DBG_OUT(DBG_NOTICE, "soft reset.\n");
        cell->Initialize();
        cell->CheckSimCard();
    }
}

}  // namespace cellular
