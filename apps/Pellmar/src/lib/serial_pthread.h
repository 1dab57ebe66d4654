// The threaded serial reader: one thread per opened port reads what arrives into a buffer queue
// (msg_queue.h) and hands each block, in arrival order, to the caller's callback on that thread.
// The station's running code does not use it (its links have their own threads).
//
//   SERIAL_PTHREAD* r = serial_pthread_open(StationPath("/dev/ttymxc5").c_str(), 9600, OnBlock);
//   ...
//   serial_pthread_close(r);
#pragma once

#include <pthread.h>

#include <atomic>

#include "msg_queue.h"

typedef void (*SERIAL_RECV_CALLBACK)(const uint8_t* data, int len);

struct SERIAL_PTHREAD {
  int fd = -1;
  MSG_QUEUE queue;
  SERIAL_RECV_CALLBACK callback = nullptr;
  pthread_t thread{};
  std::atomic<bool> stop{false};
};

// Opens the port (8 data bits, 1 stop bit, no parity at baudrate, serial_set_com) and starts its
// reader thread; the reader, or nullptr when the port, the queue or the thread cannot be made.
SERIAL_PTHREAD* serial_pthread_open(const char* path, int baudrate, SERIAL_RECV_CALLBACK callback);
// Body of the reader thread: reads (80 ms waits) into the queue, then hands every queued block to
// the callback; ends once serial_pthread_close asks it to.
void* serial_deal(void* reader);
// Stops and joins the reader thread, closes the port, drops what is still queued and frees the
// reader. A null reader does nothing.
void serial_pthread_close(SERIAL_PTHREAD* reader);
