// The CAN socket of the charger-board bus: Linux SocketCAN raw sockets on can0 and can1, every
// frame with a 29-bit extended identifier (the flag is set on sending and cleared on receiving).
//
//   can_init(CAN0);                          // or can_attach(CAN0, fd): any socket that carries
//   can_send(CAN0, &frame);                  // one struct can_frame per message (a socketpair)
//   can_pthread_init(CAN0, OnFrame);         // receive thread: OnFrame(frame, sizeof frame)
//   ...
//   can_pthread_unInit(CAN0);
//   can_unInit(CAN0);
#pragma once

#include <linux/can.h>

enum { CAN0 = 0, CAN1 = 1, CAN_DEV_NUM = 2 };

// How long can_send waits for the socket to take a frame, and can_recv for one to arrive.
constexpr long kCanSendWaitNs = 20000;  // 20 us
constexpr int kCanRecvWaitMs = 5;
// The receive thread's pause when it has nothing to hand on.
constexpr int kCanIdlePauseMs = 20;

// Opens a raw CAN socket on "can0" (dev 0) or "can1" (dev 1), non-blocking, bound to that
// interface. An open socket is kept. 0, or -1 ("socket_fd" or "bind" through perror).
int can_init(int dev);
// Uses fd (a socket carrying struct can_frame, one per message) as the socket of dev; the module
// owns and closes it. 0, or -1 for a bad dev or fd, or when dev already has a socket.
int can_attach(int dev, int fd);
// Closes the socket of dev.
void can_unInit(int dev);
// Sends one frame with the extended flag set; 0, or -1 ("can send error" through perror).
int can_send(int dev, const struct can_frame* frame);
// Waits up to 5 ms for one frame; 0 with the frame (flags cleared from the identifier), -2 on
// time-out, -1 on error or a frame that is not a whole can_frame of at most 8 data bytes.
int can_recv(int dev, struct can_frame* frame);

// Called on the receive thread with each received frame and its length.
typedef void (*CAN_RECV_CALLBACK)(void* data, int len);
// Opens the socket (can_init, unless one is attached) and starts the receive thread, which
// queues the frames it reads and hands each to callback. 0, or -1.
int can_pthread_init(int dev, CAN_RECV_CALLBACK callback);
// Stops the receive thread of dev and waits for it.
void can_pthread_unInit(int dev);
