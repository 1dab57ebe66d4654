/*
 * Keeps one slot per CAN device with its socket, its receive thread and the queue between reading
 * and callback. Opening, attaching and closing a socket go through one mutex, while sending and
 * receiving load the descriptor atomically, with -1 standing for no socket. Received frames pass
 * from can_recv into the queue and from there to the callback, all on the receive thread. That
 * thread has to be stopped before its socket is closed; stopping it leaves the socket open.
 */
#include "can_api.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can/raw.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "msg_queue.h"

namespace {

// running marks a thread that still has to be joined, stop asks can_deal to leave its loop. The
// callback and the queue are set before the thread starts.
struct CanDev {
  std::atomic<int> fd{-1};
  pthread_t thread{};
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  CAN_RECV_CALLBACK callback = nullptr;
  MSG_QUEUE queue;
};

// The module's state, reached only through the functions of this file.
struct CanModule {
  CanDev dev[CAN_DEV_NUM];
  pthread_mutex_t openMutex = PTHREAD_MUTEX_INITIALIZER;
};

CanModule g_can;

bool ValidDev(int dev) { return dev >= 0 && dev < CAN_DEV_NUM; }

void PauseMs(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void* can_deal(void* arg) {
  CanDev* d = static_cast<CanDev*>(arg);
  // The argument points into g_can.dev, so the pointer difference is the device number: &dev[1] -
  // dev gives 1.
  const int dev = static_cast<int>(d - g_can.dev);
  while (!d->stop.load()) {
    // Take every frame the socket holds, then hand the queued ones on.
    struct can_frame frame;
    int rc;
    bool failed = false;
    while ((rc = can_recv(dev, &frame)) == 0) push(&d->queue, &frame, sizeof(frame));
    // A result of -2 only means that no frame came in time. -1 can return at once, for example
    // without a socket, so it forces the pause below and keeps the loop from spinning.
    if (rc == -1) failed = true;
    bool handed = false;
    uint8_t buf[sizeof(struct can_frame)];
    int n;
    while ((n = pop(&d->queue, buf, sizeof(buf))) > 0) {
      if (d->callback != nullptr) d->callback(buf, n);
      handed = true;
    }
    if (!handed || failed) PauseMs(kCanIdlePauseMs);
  }
  return nullptr;
}

}  // namespace

int can_init(int dev) {
  if (!ValidDev(dev)) return -1;
  pthread_mutex_lock(&g_can.openMutex);
  if (g_can.dev[dev].fd.load() >= 0) {
    pthread_mutex_unlock(&g_can.openMutex);
    return 0;
  }
  const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) {
    perror("socket_fd");
    pthread_mutex_unlock(&g_can.openMutex);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", dev == CAN0 ? "can0" : "can1");
  struct sockaddr_can addr;
  memset(&addr, 0, sizeof(addr));
  addr.can_family = AF_CAN;
  bool bound = ioctl(fd, SIOCGIFINDEX, &ifr) == 0;
  if (bound) {
    addr.can_ifindex = ifr.ifr_ifindex;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  // An interface that does not exist ends here too and is also reported as "bind". The descriptor
  // is stored only after a successful bind.
  if (!bound) {
    perror("bind");
    close(fd);
    pthread_mutex_unlock(&g_can.openMutex);
    return -1;
  }
  g_can.dev[dev].fd.store(fd);
  pthread_mutex_unlock(&g_can.openMutex);
  return 0;
}

int can_attach(int dev, int fd) {
  if (!ValidDev(dev) || fd < 0) return -1;
  pthread_mutex_lock(&g_can.openMutex);
  int rc = -1;
  // On refusal the descriptor is neither stored nor closed, so it still belongs to the caller.
  if (g_can.dev[dev].fd.load() < 0) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    g_can.dev[dev].fd.store(fd);
    rc = 0;
  }
  pthread_mutex_unlock(&g_can.openMutex);
  return rc;
}

void can_unInit(int dev) {
  if (!ValidDev(dev)) return;
  pthread_mutex_lock(&g_can.openMutex);
  const int fd = g_can.dev[dev].fd.exchange(-1);
  if (fd >= 0) close(fd);
  pthread_mutex_unlock(&g_can.openMutex);
}

int can_send(int dev, const struct can_frame* frame) {
  if (!ValidDev(dev) || frame == nullptr) return -1;
  const int fd = g_can.dev[dev].fd.load();
  if (fd < 0) return -1;
  struct can_frame out = *frame;
  // Keeps the 29 identifier bits and drops the remote and error flags: 0x123 goes out as
  // 0x80000123.
  out.can_id = (out.can_id & CAN_EFF_MASK) | CAN_EFF_FLAG;
  pollfd p{fd, POLLOUT, 0};
  // The wait is given in nanoseconds because poll counts whole milliseconds and cannot express 20
  // us.
  const timespec wait{0, kCanSendWaitNs};
  if (ppoll(&p, 1, &wait, nullptr) <= 0 || (p.revents & POLLOUT) == 0 ||
      send(fd, &out, sizeof(out), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(out))) {
    perror("can send error");
    return -1;
  }
  return 0;
}

int can_recv(int dev, struct can_frame* frame) {
  if (!ValidDev(dev) || frame == nullptr) return -1;
  const int fd = g_can.dev[dev].fd.load();
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  const int rc = poll(&p, 1, kCanRecvWaitMs);
  if (rc == 0) return -2;
  // A wait broken by a signal counts as a time-out, so the receive thread does not treat it as a
  // failure.
  if (rc < 0) return errno == EINTR ? -2 : -1;
  if ((p.revents & POLLIN) == 0) return -1;
  const ssize_t n = recv(fd, frame, sizeof(*frame), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
  if (n != static_cast<ssize_t>(sizeof(*frame)) || frame->can_dlc > CAN_MAX_DLEN) return -1;
  frame->can_id &= CAN_EFF_MASK;
  return 0;
}

int can_pthread_init(int dev, CAN_RECV_CALLBACK callback) {
  if (!ValidDev(dev)) return -1;
  CanDev& d = g_can.dev[dev];
  if (d.running.load()) return -1;
  if (d.fd.load() < 0 && can_init(dev) != 0) return -1;
  if (msg_init(&d.queue) != 0) return -1;
  d.callback = callback;
  d.stop.store(false);
  if (pthread_create(&d.thread, nullptr, can_deal, &d) != 0) {
    msg_unInit(&d.queue);
    return -1;
  }
  d.running.store(true);
  return 0;
}

void can_pthread_unInit(int dev) {
  if (!ValidDev(dev)) return;
  CanDev& d = g_can.dev[dev];
  if (!d.running.load()) return;
  d.stop.store(true);
  // The thread uses the queue until it ends, so the join comes before msg_unInit. Called from the
  // callback, this would make the thread wait for itself.
  pthread_join(d.thread, nullptr);
  d.running.store(false);
  msg_unInit(&d.queue);
}
