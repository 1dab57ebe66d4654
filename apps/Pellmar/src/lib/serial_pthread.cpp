// The threaded serial reader; see serial_pthread.h.
#include "serial_pthread.h"

#include <cstdint>

#include "serial.h"

namespace {
constexpr int kReadSize = 1024;
}  // namespace

SERIAL_PTHREAD* serial_pthread_open(const char* path, int baudrate, SERIAL_RECV_CALLBACK callback) {
  if (path == nullptr || callback == nullptr) return nullptr;
  SERIAL_PTHREAD* r = new SERIAL_PTHREAD;
  r->callback = callback;
  r->fd = serial_open(path);
  // The checks stop at the first failure and the queue is made last, so on this path only the
  // descriptor can need closing.
  if (r->fd < 0 || serial_set_com(r->fd, baudrate, 8, "1", 'N') != 0 || msg_init(&r->queue) != 0) {
    if (r->fd >= 0) serial_close(r->fd);
    delete r;
    return nullptr;
  }
  if (pthread_create(&r->thread, nullptr, serial_deal, r) != 0) {
    msg_unInit(&r->queue);
    serial_close(r->fd);
    delete r;
    return nullptr;
  }
  return r;
}

void* serial_deal(void* reader) {
  SERIAL_PTHREAD* r = static_cast<SERIAL_PTHREAD*>(reader);
  uint8_t buf[kReadSize];
  while (!r->stop.load()) {
    const int n = serial_recv(r->fd, buf, sizeof(buf));
    if (n > 0) push(&r->queue, buf, n);
    // The queue is emptied after every read, even a timed-out one, reusing buf for each block.
    int len;
    while ((len = pop(&r->queue, buf, sizeof(buf))) > 0) r->callback(buf, len);
  }
  return nullptr;
}

void serial_pthread_close(SERIAL_PTHREAD* reader) {
  if (reader == nullptr) return;
  reader->stop.store(true);
  // The reader thread uses the descriptor, the queue and the object until it returns, so they go
  // only after the join. Call this from another thread than the reader, not from its callback.
  pthread_join(reader->thread, nullptr);
  serial_close(reader->fd);
  msg_unInit(&reader->queue);
  delete reader;
}
