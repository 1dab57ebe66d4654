/*
 * Keeps copies of byte blocks in arrival order and hands them back whole, with the deque changed
 * under the queue's mutex. msg_init comes first, and msg_unInit belongs after the last use by any
 * thread, because it destroys that mutex.
 */
#include "msg_queue.h"

#include <cstring>

int msg_init(MSG_QUEUE* q) {
  if (q == nullptr || pthread_mutex_init(&q->mutex, nullptr) != 0) return -1;
  q->blocks.clear();
  q->ready = true;
  return 0;
}

int push(MSG_QUEUE* q, const void* data, int len) {
  if (q == nullptr || !q->ready || data == nullptr || len <= 0) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  pthread_mutex_lock(&q->mutex);
  int rc = -1;
  if (q->blocks.size() < static_cast<size_t>(kMsgQueueMaxBlocks)) {
    q->blocks.emplace_back(bytes, bytes + len);
    rc = 0;
  }
  pthread_mutex_unlock(&q->mutex);
  return rc;
}

int pop(MSG_QUEUE* q, void* buf, int size) {
  if (q == nullptr || !q->ready || buf == nullptr) return -1;
  pthread_mutex_lock(&q->mutex);
  int rc = -1;
  if (!q->blocks.empty()) {
    const std::vector<uint8_t>& front = q->blocks.front();
    // A negative size counts as 0, and since push refuses empty blocks the answer is then -2 with
    // the block still queued.
    if (front.size() > static_cast<size_t>(size < 0 ? 0 : size)) {
      rc = -2;
    } else {
      memcpy(buf, front.data(), front.size());
      // The length is taken before pop_front, which destroys the block that front refers to.
      rc = static_cast<int>(front.size());
      q->blocks.pop_front();
    }
  }
  pthread_mutex_unlock(&q->mutex);
  return rc;
}

int msg_size(MSG_QUEUE* q) {
  if (q == nullptr || !q->ready) return 0;
  pthread_mutex_lock(&q->mutex);
  const int n = static_cast<int>(q->blocks.size());
  pthread_mutex_unlock(&q->mutex);
  return n;
}

void msg_unInit(MSG_QUEUE* q) {
  if (q == nullptr || !q->ready) return;
  pthread_mutex_lock(&q->mutex);
  q->blocks.clear();
  q->ready = false;
  pthread_mutex_unlock(&q->mutex);
  pthread_mutex_destroy(&q->mutex);
}
