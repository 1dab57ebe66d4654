// A queue of received blocks: each push stores a copy of one block, each pop hands the oldest
// block back whole. One mutex guards the queue, so one thread may push while another pops.
//
//   MSG_QUEUE q;
//   msg_init(&q);
//   push(&q, frame, sizeof(frame));         // reader thread
//   int n = pop(&q, buf, sizeof(buf));      // worker: the block's length, or -1 when empty
//   msg_unInit(&q);
#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <vector>

// The queue keeps at most this many blocks; a push beyond it is refused, so that a reader that
// outruns its worker cannot take all memory.
constexpr int kMsgQueueMaxBlocks = 4096;

struct MSG_QUEUE {
  pthread_mutex_t mutex;
  std::deque<std::vector<uint8_t>> blocks;
  bool ready = false;
};

// 0, or -1 when the mutex cannot be made.
int msg_init(MSG_QUEUE* q);
// Copies len bytes (len >= 1) as one block; 0, or -1 (not initialised, no data, queue full).
int push(MSG_QUEUE* q, const void* data, int len);
// Moves the oldest block into buf; its length, -1 when the queue is empty, -2 when the block is
// longer than size (the block stays queued, nothing is cut).
int pop(MSG_QUEUE* q, void* buf, int size);
// Blocks queued.
int msg_size(MSG_QUEUE* q);
// Drops every block and the mutex.
void msg_unInit(MSG_QUEUE* q);
