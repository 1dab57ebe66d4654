// Test injector: after SIGUSR1, a TCP listener on port 8765 whose clients' texts are written to
// /tmp/cpio_in as if the CSMS had sent them. It has no authentication, so it listens on
// 127.0.0.1 unless [connection] test_injector_address widens it.
#pragma once

constexpr int kTesterPort = 8765;

// 1 while the injector runs, else 0.
int GetTestingState();

// SIGUSR1 handler: only records the request (async-signal-safe).
void SigUsrHandler(int sig);

// Called by the main loop: starts the injector thread when a SIGUSR1 asked for it and it is not
// running.
void StartTesterIfRequested();

// Body of the injector thread.
void* TcpTesterProcess(void* p);
