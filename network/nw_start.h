// What start-up checks before it touches any file: the command line, and whether another network
// service already runs (the one-instance lock below the path root, the bus name on the bus); and
// how the service ends on a signal.
#pragma once

#include <string>
#include <vector>

constexpr const char* kNetworkUsage =
    "usage: network [-DF file] [-Df function] [-Dl level] [-DL logfile] [-h|--help]";

// True when an argument is -h or --help.
bool WantsHelp(int argc, char** argv);

// The arguments for the logging options: argv without each -DL whose value begins with '-' (that
// is the next option, never a log path); each one dropped is named in *refused. The pointers are
// argv's own.
std::vector<char*> LoggingArgs(int argc, char** argv, std::vector<std::string>* refused);

// The arguments of LoggingArgs' list that are neither a logging option with its value nor -h:
// the service passes over them, and start-up names each one in the log so that a typo is seen.
// An option word without its value (the last argument) is one of them.
std::vector<std::string> UnknownArgs(const std::vector<char*>& args);

constexpr const char* kNetworkLockFile = "/run/network-lock/network.lock";

// Takes the service's lock (the file in a folder of the service's own below the path root, both
// made when missing) for the life of the process. The descriptor (kept open), or -1 with errno:
// EWOULDBLOCK when another instance holds it; else the lock is not safe to take and *problem (when
// given) names the path and the reason.
int TakeInstanceLock(std::string* problem = nullptr);

// True when the service's bus name (mapped from "NETWORKING") has an owner on the bus that
// dbs_connect_init would use. A bus that cannot be reached owns nothing: start-up then fails where
// it registers.
bool BusNameOwned(const char* service);

// SIGTERM, SIGINT and SIGHUP end the service in order: the save in progress finishes (no later one
// starts), the restart in progress is ended with its process group, then the signal ends the
// process as it would have at once. The signals are taken by a thread of their own; call before
// any other thread starts (every thread has them blocked; the restart script gets them again).
void EndOnSignals();

// The test harness's shorter restart deadline: NETWORK_RESTART_DEADLINE_MS in milliseconds, read
// once at start-up (the station never sets it).
constexpr const char* kRestartDeadlineVariable = "NETWORK_RESTART_DEADLINE_MS";
