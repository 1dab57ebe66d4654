// A peer service for the layer's tests, in a process of its own: zq_test_peer NAME
// registers NAME with the method "NAME.Message" and answers by the first byte of each call:
//   0  echo the call's bytes
//   1  sleep (bytes 1..2, big-endian, in ms), then echo
//   2  answer with N bytes 0, 1, 2, ... (N in bytes 1..2)
//   3  return without answering
//   4  answer "first", then try "second" (the layer must drop it)
//   5  answer the number of calls handled so far (4 bytes, big-endian)
// It prints "ready" once registered (or "init failed <rc>") and ends when its stdin closes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libzq.h"

namespace {

std::atomic<uint32_t> g_calls{0};

int OnMessage(int len, void* buf, void* priv, ZQ_REPLY_FN reply) {
    const uint32_t count = ++g_calls;
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    const int op = len > 0 ? in[0] : 0;
    const int arg = len >= 3 ? (in[1] << 8 | in[2]) : 0;
    switch (op) {
    case 1:
        std::this_thread::sleep_for(std::chrono::milliseconds(arg));
        reply(len, buf, priv);
        break;
    case 2: {
        std::vector<uint8_t> out(static_cast<size_t>(arg));
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
        reply(arg, out.data(), priv);
        break;
    }
    case 3:
        break;
    case 4: {
        char first[] = "first";
        char second[] = "second";
        const int a = reply(5, first, priv);
        const int b = reply(6, second, priv);
        std::printf("replies %d %d\n", a, b);
        std::fflush(stdout);
        break;
    }
    case 5: {
        uint8_t out[4] = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        reply(4, out, priv);
        break;
    }
    default:
        reply(len, buf, priv);
        break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    static std::string method = std::string(argv[1]) + ".Message";
    static METHOD_FUN methods[] = {{method.c_str(), &OnMessage}, {nullptr, nullptr}};
    static MSG_MONITOR monitor = {nullptr, methods};
    const int rc = dbs_connect_init(argv[1], &monitor);
    if (rc < 0) {
        std::printf("init failed %d\n", rc);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    dbs_connect_uninit();
    return 0;
}
