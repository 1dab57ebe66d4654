// Signal handling of secc.
//
// One handler, signal_gui_handler, is installed for SIGPIPE, SIGINT, SIGABRT and SIGTERM. It only
// records the signal (one byte into a pipe); a dedicated thread reads the pipe, prints the signal's
// line and ends the process, so nothing that is unsafe in a signal handler (stdio, locks, exit
// handlers) ever runs inside one:
//   SIGINT, SIGTERM  "Received signal SIG..., exiting..." and a normal exit with status 0, which
//                    runs the static destructors;
//   SIGABRT          the same line, then an immediate exit with status 134 (128 + SIGABRT, what a
//                    shell reports for an abort): an abort is a failure, never a clean stop; an
//                    abort() inside the process ends it by the signal itself once the handler
//                    has returned;
//   SIGPIPE          "Received signal SIGPIPE" only: a write to a connection that the vehicle has
//                    closed fails with EPIPE and the process goes on.
#pragma once

// The signal handler (async-signal-safe: getpid and write only).
extern "C" void signal_gui_handler(int signal);

// Creates the pipe and installs the handler for SIGPIPE, SIGINT, SIGABRT and SIGTERM, in that
// order. Signals that arrive before the watcher runs wait in the pipe. False when the pipe cannot
// be created or a handler cannot be installed.
bool InstallSignalHandlers();

// Starts the thread that acts on recorded signals (call after DebugInitFromArgs, which must run
// before any thread starts).
bool StartSignalWatcher();

// Exit status after SIGABRT.
constexpr int kAbortExitStatus = 134;
