// Time limits of the broker, in one record so that tests can run them on a fast clock.
// The defaults are the station's; only a test harness shortens them (environment variable
// DUNVIK_TIME_DIVISOR, read once by main, divides every interval; DUNVIK_CONNECT_DEADLINE_MS sets
// the connection deadline alone; DUNVIK_END_CONNECTION_STEPS the steps of endConnectionSteps).
#pragma once

#include <cstdint>

struct DunvikTimings {
    int64_t reconnectMs = 3000;      // between connection requests, first connection and later
    int64_t errorPauseMs = 5000;     // extra pause after every 22nd connection error
    int64_t sendPauseMs = 1000;      // pause of the pipe reader after a read that queued messages
    int64_t pipeWaitMs = 1000;       // pipe reader's wait for readable data
    int64_t testerPollMs = 200;      // test injector's receive poll
    int64_t stepMs = 500;            // longest wait of one service step of the websocket library
    int64_t pingHangupSlackMs = 10000; // a link silent for twice the ping interval plus this is dropped
    int64_t connectDeadlineMs = 30000; // a connection attempt not established by then is ended (an error)
    int firstConnectAttempts = 100;  // connection requests of the first connection before giving up
    int endConnectionSteps = 10;     // service steps the library may take to let go of an ended
                                     // connection before the context is made anew instead
};

extern DunvikTimings g_timings;

// The shortest connection deadline that ScaleTimings leaves.
constexpr int64_t kMinConnectDeadlineMs = 10000;

// Divides every interval by `divisor` (>= 1; 1 keeps the defaults); the connection deadline not
// below kMinConnectDeadlineMs.
void ScaleTimings(int divisor);

// Sleeps `ms` milliseconds on the monotonic clock (restarted after signals).
void SleepMs(int64_t ms);
