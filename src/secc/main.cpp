// secc: the supply-equipment communication controller (ISO 15118-2, DIN SPEC 70121).
//
//   secc -c config_file [-p d|s|r|t] [-h] [logging options -DF -Df -Dl -DL -DC -DS]
//
// Exit status: 0 after -h, SIGINT or SIGTERM; 255 (-1) without -c; 254 (-2) when the
// configuration cannot be loaded; 134 after SIGABRT. Otherwise secc runs until a signal ends it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "config/config.h"
#include "debug_log.h"
#include "secc_main.h"
#include "signal_watch.h"
#include "startup.h"

namespace {

void Usage() {
    printf("        Usage: ./secc -c config_file [-h]\n"
           "            -c  config file name\n"
           "            -p  protocol d = dummy r = tul s = nolt t = table\n"
           "            -h  help message\n");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // 1. Signals: the handler only records; the watcher started below acts.
    main_pid = getpid();
    if (!InstallSignalHandlers()) fprintf(stderr, "Can't install the signal handlers\n");
    // Log lines go to standard output when no log file is set; keep them whole and timely also
    // when it is a pipe or a file (a service manager's journal).
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // 2. Logging options, then the watcher thread, then our own options.
    DebugInitFromArgs(argc, argv);
    StartSignalWatcher();

    std::string configFile;
    char adapter = kAdapterDummy;
    opterr = 0;  // the logging options' letters are not ours: ignore unknown ones silently
    int option;
    while ((option = getopt(argc, argv, "c:p:hDlLfF")) != -1) {
        switch (option) {
            case 'c': configFile = optarg; break;
            case 'p': adapter = SelectAdapter(adapter, optarg); break;
            case 'h': Usage(); return 0;
            default: break;  // D, l, L, f, F belong to the logging options; others are ignored
        }
    }
    if (configFile.empty()) {
        DBG_OUT(DBG_ERR, "Please specify a configuration file!\n");
        return -1;
    }

    // 3. Configuration.
    g_pSeccConfigs = new SeccConfigs(configFile.c_str());
    if (!g_pSeccConfigs->LoadConfig()) {
        DBG_OUT(DBG_ERR, "Load configuration error!\n");
        return -2;
    }

    // 4. Random seed (session IDs, network keys) and the control-pilot hardware.
    srand(static_cast<unsigned>(time(nullptr)));
    InitCpHardware();

    // 5. SDP, TCP and TLS servers.
    StartTransport(*g_pSeccConfigs);

    // 6. Under the EVSE lock: session manager, then the adapter of gun 0 with its SLAC controller.
    //    An SDP datagram or a connection that arrives meanwhile waits for the lock.
    const char* adapterName = "none";
    {
        std::lock_guard<std::mutex> lock(m_muteEVSE);
        StartSessionManager(*g_pSeccConfigs);
        s_pGunImp = StartAdapter(adapter, 0, *g_pSeccConfigs, &adapterName);
    }
    DBG_OUT(DBG_ALWAYS, "evse type: %s!\n", adapterName);

    // 7. Nothing more to do here: the process ends through a signal or a fatal error.
    for (;;) sleep(1);
}
