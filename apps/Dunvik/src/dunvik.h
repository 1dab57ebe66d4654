// Open this header first: the modules of Dunvik, the OCPP-J websocket broker.
//
//   main.cpp            start-up in order (command line, one-broker lock, log, configuration, CA
//                       bundle, signals, link, pipes), then the idle loop that starts the test
//                       injector after a SIGUSR1
//   conf/conf.h         config.ini (inih) into `appConf`
//   utils/log.h         LOG_INFO / LOG_DBG / LOG_WARN / LOG_ERR, one whole line per write
//   utils/ca.h          the CA bundle /tmp/CSMSRootCA.crt (temporary file and rename)
//   utils/assist_func.h time text, Base64, secret masking for log copies of OCPP texts
//   utils/timing.h      every interval in one record (tests run it on a fast clock)
//   io/websocket.h      the libwebsockets client: one service thread, send queue, reconnection
//   io/frame_guard.h    fails the connection on a masked frame from the server
//   io/cppipe.h         the /tmp/cpio_in and /tmp/cpio_out pipes, their reader and writer threads
//   io/pipe_framer.h    the OCPP client's byte stream cut into whole JSON messages
//   io/pipe_queue.h     the bounded queue of whole messages towards the OCPP client
//   io/tester.h         the TCP test injector on 127.0.0.1:8765
//
// Layers: utils, then conf, then io, then main; each uses only those before it.
//
// Threads: the main thread idles; the service thread alone enters libwebsockets; the pipe reader
// frames and queues messages and wakes the service thread with lws_cancel_service; the pipe
// writer alone writes /tmp/cpio_in, one whole message after the other, as the OCPP client reads
// (and waits for it while it has closed the pipe), and wakes the service thread to read from the
// CSMS again once a backlog that held the link back is worked off;
// the injector thread exists only after a SIGUSR1. No thread but the writer waits on the pipe.
// What comes for the OCPP client before it first opens /tmp/cpio_in waits in the writer's queue
// (the link's current status first) until it does.
#pragma once

#include "conf/conf.h"
#include "io/cppipe.h"
#include "io/tester.h"
#include "io/websocket.h"
#include "utils/assist_func.h"
#include "utils/ca.h"
#include "utils/log.h"
#include "utils/timing.h"
