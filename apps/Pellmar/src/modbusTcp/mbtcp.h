// The Modbus TCP port layer: one listening IPv4 socket, at most one client at a time (a second
// one waits in the listen backlog until the first is dropped), MBAP framing and a one-slot event
// queue. Used by the service thread only (modbus.h), which owns the sockets and the buffers.
//
//   MbTcpInit(port, address);        // listen (port 0: 502; address 0: all addresses)
//   MbTcpReceivePoll();              // accept, or read one frame into MbTcpRxBuff()
//   MbTcpSendResponse(buf, size);    // one answer, never SIGPIPE
//   MbTcpClose(1, 1);
//
// Frame reception: the 7 header bytes, then the rest of the MBAP length L (bytes 4-5); the
// waits of one frame share a budget of 5 s + 5 ms, after which the client is dropped. A header
// of L >= 256 does not fit: it and whatever the client has sent behind it are thrown away at
// once, the client stays and gets no answer. L below 2 (no function code) drops the client.
#pragma once

#include <cstdint>
#include <string>

constexpr int MB_TCP_DEFAULT_PORT = 502;
constexpr int MB_TCP_BUF_SIZE = 256 + 7;
constexpr int MB_TCP_MAX_LENGTH = 255;  // the largest MBAP length that fits the buffer
constexpr int kMbTcpFrameBudgetMs = 5005;

typedef struct {
  uint16_t size;  // bytes used
  uint8_t buf[MB_TCP_BUF_SIZE];
} MBTCP_BYTEARRAY_STRUCT;

typedef enum { EV_READY = 0, EV_FRAME_RECEIVED = 1, EV_EXECUTE = 2, EV_FRAME_SENT = 3 } eMBEventType;

// The port layer's two buffers (owned by mbtcp.cpp).
MBTCP_BYTEARRAY_STRUCT& MbTcpRxBuff();     // the frame being received
MBTCP_BYTEARRAY_STRUCT& MbTcpByteArray();  // the request being handled, then its answer

// Listens on the port (0: 502) at the IPv4 address (network order; 0: all addresses), backlog 5.
// Non-null on success; on failure "Create socket failed.", "Bind socket failed." or "Listen
// socket failed." in the process log, nullptr.
void* MbTcpInit(unsigned port, uint32_t address = 0);
// One step of reception: without a client, waits for one (returns after a short wait when
// none comes, so the caller can look at its stop flags); with a client, reads one frame and
// posts EV_FRAME_RECEIVED when it is complete.
void MbTcpReceivePoll();
// Sends the answer; 1 when all bytes went out. A failed send is retried after 100 us, at most
// 10 times; a peer that is gone releases the client.
int MbTcpSendResponse(const uint8_t* frame, uint16_t length);
// Drops the client: discards what it has pending, clears the receive buffer, closes.
void MbTcpReleaseClient();
void MbTcpClose(int client, int listener);
MBTCP_BYTEARRAY_STRUCT* MbTcpGetRequest();
// True while a client is connected; its address text ("" without one).
bool MbTcpHasClient();
std::string MbTcpClientText();
// A predicate the waits look at when they start and on each MbTcpWakeWaits; true ends the wait
// (the client stays).
void MbTcpSetAbortCheck(bool (*check)());
// Wakes the waits: a wait for a client returns to its caller, a wait for a client's bytes looks
// at the predicate. Call it after changing what the predicate or the caller looks at.
void MbTcpWakeWaits();

void MbPortEventInit();
void MbPortEventPost(eMBEventType event);
// 1 with the stored event (the slot is emptied); otherwise one MbTcpReceivePoll() and 0.
int MbPortEventGet(eMBEventType* event);
