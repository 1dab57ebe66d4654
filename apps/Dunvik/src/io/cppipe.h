// Named-pipe bridge to the station's OCPP client: it reads what the CSMS sent from /tmp/cpio_in
// (written here) and writes what it sends to the CSMS into /tmp/cpio_out (read here). Raw bytes,
// no framing: each websocket text fragment and each status message is one write; each read from
// /tmp/cpio_out is one message. Both paths lie below the station path root.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#define FDIN_PATH "/tmp/cpio_in"
#define FDOUT_PATH "/tmp/cpio_out"

// Receive buffer of the reader: one read takes at most this many bytes (plus room for a NUL).
constexpr size_t kPipeReadSize = 10240;

// Creates (mode 0660) and opens both pipes: /tmp/cpio_in for writing first (waits for the OCPP
// client's reader), then /tmp/cpio_out for reading. An existing path must be a FIFO; links are
// never followed. Any failure ends the process with 1.
int cppipe_init();
int cppipe_open();

// Writes `len` bytes to /tmp/cpio_in as one write (serialised between threads) and logs them.
// Returns 0; a write that cannot be made (no reader, no room within the time limit) is logged and
// dropped.
int cppipe_send(const char* buf, size_t len);

// The messages of one read from /tmp/cpio_out, as (offset, length) pieces. The pipe has no
// framing, so a client that writes twice before the reader wakes leaves two OCPP-J messages in
// one read: each complete top-level JSON array or object becomes its own piece (blanks between
// them dropped); what follows the last one that is not a complete JSON text is one more piece.
// A read that holds one message (or no JSON) is one piece, exactly as read.
std::vector<std::pair<size_t, size_t>> SplitPipeText(const char* buf, size_t len);

// Body of the pipe reader thread.
void* cppipe_recv(void* param);
