// A peer service for the layer's tests, in a process of its own: zq_test_peer NAME
// registers NAME with the method "NAME.Message" and answers by the first byte of each call:
//   0  echo the call's bytes
//   1  sleep (bytes 1..2, big-endian, in ms), then echo
//   2  answer with N bytes 0, 1, 2, ... (N in bytes 1..2)
//   3  return without answering
//   4  answer "first", then try "second" (the layer must drop it)
//   5  answer the number of calls handled so far (4 bytes, big-endian)
//   6  a chain of calls back: bytes 1..4 the most calls, 5..8 the fewest, 9..12 a time budget in
//      ms, the rest the target ("SERVICE.Method"). Each call (0, then its number, 4 bytes) is sent
//      the moment the previous one was answered; it stops at the most calls, or at the budget
//      once the fewest are done, or at the first call that fails or comes back altered. Answers
//      six numbers of 4 bytes: calls answered, calls failed, then the worst, median and 99th
//      percentile time of a call in us, and the count of calls slower than 1 s.
//   7  answer the number of zqtest.sig_ping signals received so far (4 bytes)
// It prints "ready" once registered (or "init failed <rc>") and ends when its stdin closes.
#include <unistd.h>

#include <algorithm>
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
std::atomic<uint32_t> g_pings{0};

uint32_t Get32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}
void Put32(uint8_t* b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

// Op 6: the chain of calls back; fills the six numbers of the answer.
void CallChain(const uint8_t* in, int len, uint8_t out[24]) {
    using Clock = std::chrono::steady_clock;
    const uint32_t most = Get32(in + 1);
    const uint32_t fewest = Get32(in + 5);
    const auto end = Clock::now() + std::chrono::milliseconds(Get32(in + 9));
    const std::string target(reinterpret_cast<const char*>(in + 13), static_cast<size_t>(len - 13));
    std::vector<uint32_t> us;
    uint32_t failed = 0;
    for (uint32_t i = 0; i < most && (i < fewest || Clock::now() < end); ++i) {
        uint8_t call[5] = {0};
        Put32(call + 1, i);
        uint8_t answer[8];
        int answerLen = -1;
        METHOD_DATA d{5, call, target.c_str(), 5000};
        const auto start = Clock::now();
        const int rc = dbs_send_method_sync(&d, sizeof(answer), &answerLen, answer);
        us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        if (rc != 0 || answerLen != 5 || std::memcmp(answer, call, 5) != 0) {
            ++failed;
            break;
        }
    }
    const uint32_t slow = static_cast<uint32_t>(
        std::count_if(us.begin(), us.end(), [](uint32_t v) { return v > 1000000; }));
    std::sort(us.begin(), us.end());
    const auto at = [&us](size_t permille) {
        return us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * permille / 1000)];
    };
    Put32(out, static_cast<uint32_t>(us.size()) - failed);
    Put32(out + 4, failed);
    Put32(out + 8, us.empty() ? 0 : us.back());
    Put32(out + 12, at(500));
    Put32(out + 16, at(990));
    Put32(out + 20, slow);
}

int OnPing(int, void*) {
    ++g_pings;
    return 0;
}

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
        uint8_t out[4];
        Put32(out, count);
        reply(4, out, priv);
        break;
    }
    case 6: {
        uint8_t out[24] = {0};
        if (len > 13) CallChain(in, len, out);
        reply(sizeof(out), out, priv);
        break;
    }
    case 7: {
        uint8_t out[4];
        Put32(out, g_pings.load());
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
    static SIGNAL_FUN signals[] = {{"zqtest.sig_ping", &OnPing}, {nullptr, nullptr}};
    static MSG_MONITOR monitor = {signals, methods};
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
