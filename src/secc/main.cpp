// secc: the supply-equipment communication controller (ISO 15118-2, DIN SPEC 70121).
//
//   secc -c config_file [-p d|s|r|t] [-h] [logging options -DF -Df -Dl -DL -DC -DS]
//
// Exit status: 0 after -h, SIGINT or SIGTERM; 255 (-1) without -c and for a refused option (an
// unknown -p letter, -c or -p without its value, a logging option whose number is no number);
// 254 (-2) when the configuration cannot be loaded; 134 after SIGABRT. Otherwise secc runs until
// a signal ends it. Errors of the start-up are printed whatever the trace level. An unknown option,
// and a logging option in last place (no value after it), is passed over and named in a warning
// once the logging options are applied.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "debug_log.h"
#include "option_words.h"
#include "secc_main.h"
#include "signal_watch.h"
#include "startup.h"

namespace {

void Usage() {
    printf("        Usage: ./secc -c config_file [-h]\n"
           "            -c  config file name\n"
           "            -p  protocol d = dummy r = tul s = nolt t = table\n"
           "                d (the default) is the simulated controller, for tests and the simulation; on\n"
           "                a board, give the protocol of its EVSE controller board: s (Nolt), r (Tul)\n"
           "                or t (register table)\n"
           "            -h  help message\n"
           "            -Dl level     trace level 0..7 (default 6)\n"
           "            -DL base      log to the files base + start time (default: standard output)\n"
           "            -DS bytes     size of a log file before the next one begins (default 1048576)\n"
           "            -DC count     finished log files kept (default 5)\n"
           "            -DF file      trace every line of a source file\n"
           "            -Df function  trace every line of a function\n");
    fflush(stdout);
}

constexpr int kBadArguments = -1;  // the exit status of a command line that cannot be run

struct Options {
    bool help = false;
    std::string configFile;
    char adapter = kAdapterDummy;
    std::string refusal;  // why the command line is refused; empty when it is not
    std::vector<std::string> unknown;  // options passed over
};

// Our own options, read from the arguments without the logging options (the logging module reads
// the original argv afterwards). Unknown options are passed over, each named in `unknown`; -h (or
// --help) wins over everything else.
Options ParseOptions(int argc, char** argv) {
    Options options;
    std::vector<char*> args = DebugProgramArgs(argc, argv);
    static const char kShort[] = ":c:p:h";
    options.unknown = UnknownOptionWords(args, kShort);
    static const struct option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    opterr = 0;  // an unknown option is warned about once the log is set up, not by getopt
    optind = 0;  // a full new scan
    int option;
    while ((option = getopt_long(static_cast<int>(args.size()) - 1, args.data(), kShort, kLong, nullptr)) != -1) {
        switch (option) {
            case 'c': options.configFile = optarg; break;
            case 'p':
                if (KnownAdapter(optarg)) {
                    options.adapter = SelectAdapter(options.adapter, optarg);
                } else if (options.refusal.empty()) {
                    options.refusal = std::string("Option -p ") + optarg +
                                      ": no such adapter (d dummy, s nolt, r tul, t table)";
                }
                break;
            case 'h': options.help = true; break;
            case ':':
                if (options.refusal.empty()) {
                    options.refusal = std::string("Option -") + static_cast<char>(optopt) +
                                      " needs a value";
                }
                break;
            default: break;  // unknown: passed over
        }
    }
    optind = 1;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // 1. Signals: the handler only records; the watcher started below acts.
    main_pid = getpid();
    if (!InstallSignalHandlers()) fprintf(stderr, "Can't install the signal handlers\n");
    // Log lines go to standard output when no log file is set; keep them whole and timely also
    // when it is a pipe or a file (a service manager's journal).
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // 2. The command line as a whole before anything acts on it: -h only prints the usage, and a
    //    refused option leaves no log file or thread behind.
    const Options options = ParseOptions(argc, argv);
    if (options.help) {
        Usage();
        return 0;
    }
    const char* badOption = nullptr;
    const char* badValue = nullptr;
    if (!DebugCheckArgs(argc, argv, &badOption, &badValue)) {
        DBG_OUT(DBG_ERR, "Option %s %s: not a number\n", badOption, badValue);
        return kBadArguments;
    }
    if (!options.refusal.empty()) {
        DBG_OUT(DBG_ERR, "%s\n", options.refusal.c_str());
        return kBadArguments;
    }

    // 3. Logging options, then the watcher thread. Until the start-up is done its errors pass
    //    whatever trace level the options set.
    DebugShowErrors(true);
    DebugInitFromArgs(argc, argv);
    for (const std::string& word : options.unknown) {
        if (DebugIsOptionWord(word.c_str())) {
            DBG_OUT(DBG_WARNIG, "Option %s without its value, passed over\n", word.c_str());
        } else {
            DBG_OUT(DBG_WARNIG, "Option %s is unknown, passed over\n", word.c_str());
        }
    }
    StartSignalWatcher();

    if (options.configFile.empty()) {
        DBG_OUT(DBG_ERR, "Please specify a configuration file!\n");
        return -1;
    }

    // 4. Configuration.
    g_pSeccConfigs = new SeccConfigs(options.configFile.c_str());
    if (!g_pSeccConfigs->LoadConfig()) {
        DBG_OUT(DBG_ERR, "Load configuration error!\n");
        return -2;
    }

    // 5. Random seed (session IDs, network keys) and the control-pilot hardware.
    srand(static_cast<unsigned>(time(nullptr)));
    InitCpHardware();

    // 6. SDP, TCP and TLS servers.
    StartTransport(*g_pSeccConfigs);

    // 7. Session manager, then the adapter of gun 0 with its SLAC controller, made known to the
    //    servers under the EVSE lock once it runs. Its start-up takes the SLAC controller's state
    //    lock, which comes before the EVSE lock, so it runs without it; an SDP datagram or a
    //    connection that arrives meanwhile finds no gun (no vehicle has been matched yet).
    const char* adapterName = "none";
    StartSessionManager(*g_pSeccConfigs);
    EvseInterface* gun = StartAdapter(options.adapter, 0, *g_pSeccConfigs, &adapterName);
    {
        std::lock_guard<std::mutex> lock(m_muteEVSE);
        s_pGunImp = gun;
    }
    DBG_OUT(DBG_ALWAYS, "evse type: %s!\n", adapterName);
    DebugShowErrors(false);  // running: the trace level alone decides from here on

    // 8. Nothing more to do here: the process ends through a signal or a fatal error.
    for (;;) sleep(1);
}
