// The end of a service on SIGTERM, SIGINT or SIGHUP, in order: the signals are taken by a thread
// of their own, which calls the service's own end with the first that comes.
//     TakeStopSignals([](int sig) { ...; DBG_OUT(DBG_NOTICE, "%s: exit\n", StopSignalName(sig)); _exit(0); });
#pragma once

#include <functional>

// Blocks the three signals in the calling thread and starts the thread that waits for them; call
// before any other thread starts, so that every thread has them blocked (outside programs get
// them unblocked again, outside_command.h). onStop runs on that thread and is expected to end the
// process.
void TakeStopSignals(std::function<void(int sig)> onStop);

// "SIGTERM", "SIGINT", "SIGHUP"; "signal" for any other.
const char* StopSignalName(int sig);
