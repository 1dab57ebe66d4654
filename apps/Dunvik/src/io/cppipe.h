// Named-pipe bridge to the station's OCPP client: it reads what the CSMS sent from /tmp/cpio_in
// (written here) and writes what it sends to the CSMS into /tmp/cpio_out (read here). Raw bytes
// without separators: towards the OCPP client each whole websocket message and each status
// message is written whole, one after the other (pipe_queue.h); from the OCPP client the stream
// is cut into whole JSON messages (pipe_framer.h). Both paths lie below the station path root.
#pragma once

#include <cstddef>

#define FDIN_PATH "/tmp/cpio_in"
#define FDOUT_PATH "/tmp/cpio_out"

// Receive buffer of the reader: one read takes at most this many bytes (plus room for a NUL).
constexpr size_t kPipeReadSize = 10240;

// Creates (mode 0660) and opens both pipes: /tmp/cpio_in for writing first (waits for the OCPP
// client's reader, then lets what was held for it go), then /tmp/cpio_out for reading. An existing path must be a FIFO; links are
// never followed. Any failure ends the process with 1. While a reader holds /tmp/cpio_in, the
// path names a new FIFO for the next reader (see the writer in cppipe.cpp).
int cppipe_init();
int cppipe_open();

// Logs one whole message for /tmp/cpio_in and queues it; the pipe's writer thread writes it as the
// OCPP client reads, and waits for it while the OCPP client has closed its reader (until it opens
// the pipe again). Never waits for the reader. What comes before the OCPP client first opened the
// pipe is held in the same queue and written, in order, once it has. Returns 0; only when the
// queue is full (kPipeQueueBytes) are the oldest queued messages dropped, whole, and counted in a
// log line at most once a second.
int cppipe_send(const char* buf, size_t len);

// The same for the link's status message. Of those that come before the OCPP client first opened
// the pipe only the newest is written (the others are out of date), before every held message.
int cppipe_send_status(const char* buf, size_t len);

// Body of the pipe reader thread.
void* cppipe_recv(void* param);
