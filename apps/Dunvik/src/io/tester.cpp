/*
 * Turns SIGUSR1 into a running TCP injector in three steps: the signal handler posts a semaphore,
 * a starter thread wakes on it and launches one injector thread, and that thread listens and
 * serves its clients one after the other. Each text received goes to cppipe_send. Testing tells
 * that the listener is up, while g_running covers the thread's whole life, its set-up included.
 */
#include "io/tester.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "conf/conf.h"
#include "io/cppipe.h"
#include "utils/log.h"
#include "utils/timing.h"

namespace {

std::atomic<int> Testing{0};
std::atomic<bool> g_running{false};  // the injector thread exists (set before it starts)
sem_t g_requests;  // posted by the SIGUSR1 handler

void print_error() {
    LOG_DBG("Tester exited");
    Testing = 0;
}

// Asks the kernel for the TCP state. Once the client has closed its side the socket is in
// CLOSE_WAIT, which counts as no longer established and ends ServeClient's loop.
bool Established(int fd) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED;
}

// One receive of at most 1024 bytes into a new NUL-terminated buffer (free() it); null when
// nothing came. *closed is set when the client has gone.
char* recieve(int fd, bool* closed) {
    char* buf = static_cast<char*>(calloc(1025, 1));
    if (buf == nullptr) return nullptr;
    const ssize_t n = recv(fd, buf, 1024, MSG_DONTWAIT);
    // 0 means that the client closed in order. A read that would block or was interrupted leaves
    // the client connected, and the caller polls again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) *closed = true;
    if (n <= 0) {
        free(buf);
        return nullptr;
    }
    return buf;
}

void ServeClient(int client) {
    bool closed = false;
    while (!closed && Established(client)) {
        pollfd p{client, POLLIN, 0};
        // A time-out and a failed poll both go back to the loop condition, so a connection that
        // dropped silently is noticed after a poll interval.
        if (poll(&p, 1, static_cast<int>(g_timings.testerPollMs)) <= 0) continue;
        // Whatever arrived within one poll becomes one write, as if the CSMS had sent it.
        SleepMs(g_timings.testerPollMs);
        char* text = recieve(client, &closed);
        if (text != nullptr) {
            const size_t len = strlen(text);
            if (len > 0) cppipe_send(text, len);
            free(text);
        }
    }
    LOG_DBG("Client request completed.");
    close(client);
}

}  // namespace

int GetTestingState() { return Testing.load(); }

void SigUsrHandler(int sig) {
    (void)sig;
    // The handler may interrupt code between a failed call and its look at errno, which sem_post
    // could overwrite.
    const int saved = errno;
    sem_post(&g_requests);
    errno = saved;
}

void StartTesterWatch() {
    sem_init(&g_requests, 0, 0);
    std::thread([] {
        for (;;) {
            if (sem_wait(&g_requests) != 0) continue;  // EINTR
            // Set anew on each turn, because a failed exchange writes the current value into it.
            bool expected = false;
            // g_running is claimed before the thread exists, so a second signal that comes before
            // Testing turns 1 starts no second injector. A request made during a run is used up
            // without effect.
            if (GetTestingState() != 0 || !g_running.compare_exchange_strong(expected, true)) continue;
            std::thread([] {
                TcpTesterProcess(nullptr);
                g_running = false;
            }).detach();
        }
    }).detach();
}

void* TcpTesterProcess(void* p) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) {
        print_error();
        return p;
    }
    const int on = 1;
    // Lets a new run bind the port while connections of an earlier run are still in TIME_WAIT.
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kTesterPort);
    const char* address = appConf.test_injector_address != nullptr ? appConf.test_injector_address : "127.0.0.1";
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        LOG_ERR("test_injector_address %s is not an IPv4 address", address);
        close(server);
        print_error();
        return p;
    }
    if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(server);
        print_error();
        return p;
    }
    if (listen(server, 10) != 0) {
        close(server);
        return p;
    }
    // Set after listen has succeeded, so a state of 1 means that clients can connect.
    Testing = 1;
    while (Testing.load() == 1) {
        LOG_DBG("waiting for client to connect...");
        const int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            print_error();
            break;
        }
        LOG_DBG("Accepted client connection");
        // Runs in this thread until the client has gone; further clients wait in the listen
        // backlog meanwhile.
        ServeClient(client);
    }
    close(server);
    return p;
}
