// The platform library layer (libzq) of the station controller and the network service.
//
// Open this header first. It is the one face of platform/libzq/ (static library `zq`):
//   - D-Bus: a service name with method and signal handler tables, answers sent exactly once,
//     asynchronous and blocking calls to other services (zq_bus.cpp, names in zq_names.h);
//   - log_send: one bounded line to the system log (zq_log.cpp);
//   - ring_buffer_*: a byte ring for one writer thread and one reader thread (zq_ring.cpp);
//   - ModBusCRC (zq_crc.cpp); LinkList and CRC16 are the common library's (msglist.h, crc.h),
//     included here so that callers find every platform routine behind this one header.
//
// Use, as the station controller does it:
//     static int OnMessage(int len, void* buf, void* priv, ZQ_REPLY_FN reply) {
//         reply(answerLen, answer, priv);            // once; (0, NULL) for no answer
//         return 0;
//     }
//     static METHOD_FUN methods[] = {{"OCPPGATEWAY.Message", OnMessage}, {NULL, NULL}};
//     static SIGNAL_FUN signals[] = {{NULL, NULL}};
//     static MSG_MONITOR monitor = {signals, methods};
//     if (dbs_connect_init("OCPPGATEWAY", &monitor) < 0) ...
//
// The bus: the system bus, or the address in DBUS_SYSTEM_BUS_ADDRESS when that is set (read at
// every dbs_connect_init; tests point it at a private dbus-daemon). Who may own and call the
// station's names is limited by config/dbus/station.conf.
//
// Threads: one thread of the layer reads and writes the connection and never runs caller code.
// Method and signal handlers run on a small pool of worker threads (several at once: handlers
// serialise themselves); reply handlers of asynchronous calls run on a second pool, so a slow
// method handler (a 1.1 s save) holds up neither the replies nor the blocking calls.
#pragma once

#include <cstdint>

#include "crc.h"      // CRC16 (common library)
#include "msglist.h"  // LinkList (common library)

// ---- D-Bus -----------------------------------------------------------------------------------

// Sends the one answer of a method call: (len, buf) is copied; (0, NULL) answers with no bytes.
// priv is the handler's own priv argument. Returns 0; -1 for every call after the first (ignored).
typedef int (*ZQ_REPLY_FN)(int len, void* buf, void* priv);

// A method handler: len bytes of the call at buf (valid until it returns; at most kZqFrameMax,
// and only a call with exactly one byte array reaches it, see zq_names.h), the call's priv for
// reply. It calls reply exactly once before it returns; when it returns without answering, the
// layer answers with no bytes. Its result is not used.
typedef int (*ZQ_METHOD_HANDLER)(int len, void* buf, void* priv, ZQ_REPLY_FN reply);
// A signal handler: len bytes of the signal's data. Its result is not used.
typedef int (*ZQ_SIGNAL_HANDLER)(int len, void* data);

typedef struct {
    const char* name;  // "SERVICE.Method", e.g. "OCPPGATEWAY.Message"
    ZQ_METHOD_HANDLER deal_method;
} METHOD_FUN;

typedef struct {
    const char* name;  // "group.signal", e.g. "networktest.sig_reset"
    ZQ_SIGNAL_HANDLER deal_signal;
} SIGNAL_FUN;

// Both tables end with an all-zero entry; either pointer may be NULL for an empty table. The
// tables and their names must live until dbs_connect_uninit.
typedef struct {
    SIGNAL_FUN* sgfun;
    METHOD_FUN* mdfun;
} MSG_MONITOR;

// Result codes of the D-Bus functions (all below 0).
enum ZqResult {
    kZqOk = 0,
    kZqErrArgs = -1,        // a null or malformed argument, a name that cannot be mapped
    kZqErrNotConnected = -2,
    kZqErrConnect = -3,     // the bus cannot be reached or refused the connection
    kZqErrName = -4,        // the service name is owned by another or the policy refuses it
    kZqErrSend = -5,        // the call could not be queued (no memory, connection lost)
    kZqErrTimeout = -6,     // no answer within the time limit
    kZqErrRemote = -7,      // the bus or the peer answered with an error (no such service, denied)
    kZqErrTooLong = -8,     // the answer is longer than the caller's buffer, or the frame than kZqFrameMax
    kZqErrBusy = -9,        // already connected
    kZqErrPeerBusy = -10,   // the target does not read: kZqCallsPerTarget calls await answers, or
                            // kZqUnreadMax bytes without a handler are not yet read
};

// The longest frame the layer sends, answers or takes (one call's, answer's or signal's bytes).
// The station's frames stay far below it: the gateway builds its frames in 512-byte buffers, the
// network service its answers in 1,024 bytes, and the service's decoder takes calls of up to
// 30,731 bytes (30,720 data bytes with the frame's 11). 64 KiB holds the longest of them twice
// over and stays far below the bus's own limit (the daemon's max_message_size, 32 MiB by
// default), so a longer frame is a fault of its sender: the layer refuses it alone, with an error
// to its caller (kZqErrTooLong), a D-Bus error to the peer, or a log line, before copying it, and
// the connection stays.
constexpr int kZqFrameMax = 64 * 1024;

// Calls to one target that may await their answers at once. The daemon lets each connection
// await at most 128 answers (max_replies_per_connection) and never times one out itself, so a
// service that stops reading would otherwise take them all, and then every call of the process
// fails. 32 is far more than a station program has in flight to one service (a status query,
// a settings sender), and the three services a program calls stay below 128 together. A call
// that its caller no longer waits for (timed out) still counts until its answer, or the daemon's
// error, comes. Frames sent without a reply handler ask for no answer and are not counted.
constexpr int kZqCallsPerTarget = 32;

// Bytes of frames without a reply handler that one target may have unread in the daemon's queue.
// The daemon counts them against the sender too and stops reading a sender that has 127 MiB
// (max_incoming_bytes) in its queues, which would stall all its calls; 16 MiB per target keeps
// the three targets of a program far below that and still holds over 30,000 of the station's
// frames for a peer that stopped reading. Beyond it frames to that target fail at once
// (kZqErrPeerBusy). The layer learns what the target read by a Ping sent after every
// kZqProbeEvery bytes of such frames.
constexpr int64_t kZqUnreadMax = 16 << 20;
constexpr int64_t kZqProbeEvery = 64 << 10;

// Connects to the bus, owns the service name mapped from busname (see zq_names.h; NULL: connect
// without a name, for a pure caller), subscribes to the signals of the table and starts the
// layer's threads. Below 0 on failure (nothing stays open). Once per process until uninit.
//
// When the bus goes away later (its daemon restarts), the layer logs "D-Bus connection lost: <bus
// name> ...", fails every waiting call at once and connects again by itself, trying every 250 ms:
// once the bus is back it owns the same name with the same tables and subscriptions and logs
// "D-Bus connection back: <bus name> ...". Meanwhile every call and send fails at once with
// kZqErrNotConnected; handlers are not called.
int dbs_connect_init(const char* busname, MSG_MONITOR* monitor);
// Leaves the bus: no new handler starts, running handlers are waited for, blocking calls in
// progress fail, the threads end. Afterwards dbs_connect_init may be called again.
void dbs_connect_uninit(void);

// The program's own log for the layer's lines about its connection: each line (without a line
// end) goes to the system log (log_send) and, once this is set, to handler too, on the layer's
// thread. NULL: the system log only. Set it before dbs_connect_init.
typedef void (*ZQ_LOG_HANDLER)(const char* line);
void dbs_set_log_handler(ZQ_LOG_HANDLER handler);

// Whether the service name mapped from busname (see zq_names.h) has an owner on the bus that
// dbs_connect_init picks, asked over a short connection of its own (with or without the layer
// connected). false when the bus cannot be reached.
bool dbs_name_owned(const char* busname);

typedef struct {
    int send_len;
    void* send_buf;
    const char* target;  // "SERVICE.Method", e.g. "OCPP.Message"
    int timeout;         // ms; 0 or below: the default of 8000 ms
} METHOD_DATA;

typedef int (*ZQ_RETURN_HANDLER)(int len, void* buf);

constexpr int kZqDefaultTimeoutMs = 8000;

// Sends one call and returns at once (0, or below 0 when it could not be sent). The answer's
// bytes, if one comes within the time limit, go to deal_return on a thread of the layer; an error
// answer or a time-out calls nothing. Without deal_return (NULL) the frame asks for no answer
// (D-Bus NO_REPLY_EXPECTED): the bus keeps it for a peer that does not read for a while and
// hands it over, in order, when the peer reads again.
// Not silent: a frame that the bus or the peer refuses, one the layer does not send (too long,
// kZqCallsPerTarget reached) and a call that gets no answer in time each give a line to the
// system log, at most one a second per target, with the count of each kind since the last one:
//   "D-Bus frames to OCPP.Message failed: 12 x org.freedesktop.DBus.Error.LimitsExceeded"
int dbs_send_method_async(METHOD_DATA* d, ZQ_RETURN_HANDLER deal_return);

// Sends one call and waits up to d->timeout ms for the answer. On success (0) the answer's bytes
// are in revbuf and their count in *revlen. An answer longer than revbufsize is a failure
// (kZqErrTooLong) and nothing is written to revbuf; on every failure *revlen is -1.
int dbs_send_method_sync(METHOD_DATA* d, int revbufsize, int* revlen, void* revbuf);

// ---- system log ------------------------------------------------------------------------------

// Longest line log_send sends (longer lines are cut); control characters become spaces.
constexpr int kZqLogLineMax = 480;

// One printf-style line to the system log (facility user, level info), tagged with the program
// name; sent to the log socket /dev/log below the station path root. Never blocks for long and
// never fails the caller: a missing log service drops the line.
void log_send(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- byte ring -------------------------------------------------------------------------------

// A ring over caller storage for exactly one writer thread and one reader thread, without a lock.
// last_written_index is advanced only by the writer, last_read_index only by the reader; both run
// over 0 .. 2*size-1 so that a full ring and an empty one differ. full is a hint, refreshed by
// both sides; ring_buffer_bytes_available is exact. size is at most 0x7FFFFFFF.
typedef struct {
    uint8_t* storage;
    uint32_t size;
    uint32_t last_read_index;
    uint32_t last_written_index;
    uint8_t full;
} ring_buffer_t;

void ring_buffer_init(ring_buffer_t* rb, uint8_t* storage, uint32_t size);
// Appends what fits of len bytes; returns the count appended (less than len when the ring fills).
uint32_t ring_buffer_write(ring_buffer_t* rb, const void* data, uint32_t len);
// Copies up to len of the oldest bytes into buf without consuming them; returns the count.
uint32_t ring_buffer_read(ring_buffer_t* rb, void* buf, uint32_t len);
// Discards the n oldest bytes (at most all of them); returns the count discarded.
uint32_t ring_buffer_free(ring_buffer_t* rb, uint32_t n);
uint32_t ring_buffer_bytes_available(ring_buffer_t* rb);

// ---- CRC -------------------------------------------------------------------------------------

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial value 0xFFFF, no final XOR) of len bytes;
// "123456789" gives 0x4B37, no bytes 0xFFFF. D-Bus frames store it high byte first, Modbus RTU
// frames low byte first.
uint16_t ModBusCRC(const unsigned char* buf, unsigned len);
