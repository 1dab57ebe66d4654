// Test injector: after SIGUSR1, a TCP listener on port 8765 whose clients' texts are written to
// /tmp/cpio_in as if the CSMS had sent them. It has no authentication, so it listens on
// 127.0.0.1 unless [connection] test_injector_address widens it.
#pragma once

constexpr int kTesterPort = 8765;

// 1 while the injector runs, else 0.
int GetTestingState();

// SIGUSR1 handler: only hands the request to the injector's starter thread (async-signal-safe).
void SigUsrHandler(int sig);

// Starts the thread that starts the injector when a SIGUSR1 asks for it and it is not running,
// whatever the rest of the broker does meanwhile (the first connection, the wait for the OCPP
// client's pipes). Call once, before SIGUSR1 is handled.
void StartTesterWatch();

// Body of the injector thread.
void* TcpTesterProcess(void* p);
