// The broker's link and pipes without sockets: websocket settings and headers, the framing of the
// OCPP client's byte stream and the bounded queue towards it.
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <string>
#include <vector>

#include "conf/conf.h"
#include "io/frame_guard.h"
#include "io/pipe_framer.h"
#include "io/pipe_queue.h"
#include "io/websocket.h"

namespace {

TEST(DunvikWebsocket, PathFlagsAndAuthorization) {
    struct PathCase {
        const char* path;
        const char* sep;
        const char* cpid;
        const char* want;
    } paths[] = {
        {"/ocpp", nullptr, "CP001", "/ocpp/CP001"},
        {"/ocpp", "", "CP001", "/ocppCP001"},
        {nullptr, nullptr, "CP001", "/CP001"},
        {"/a", "-", "B", "/a-B"},
    };
    for (const auto& c : paths) EXPECT_EQ(BuildWsPath(c.path, c.sep, c.cpid), c.want);

    struct FlagCase {
        int sslOn, accept, want;
    } flags[] = {{0, 1, 0}, {1, 0, 1}, {3, 0, 1}, {3, 1, 3}, {5, 0, 5}, {7, 1, 7}, {15, 1, 7}, {7, 0, 5}};
    for (const auto& c : flags) EXPECT_EQ(TlsFlags(c.sslOn, c.accept), c.want) << c.sslOn << "/" << c.accept;

    EXPECT_EQ(BasicAuthorization("CP001", ""), "");
    EXPECT_EQ(BasicAuthorization("CP001", nullptr), "");
    EXPECT_EQ(BasicAuthorization("CP001", "secret"), "Basic Q1AwMDE6c2VjcmV0");
    // Longer than one 64-character Base64 line: the header value stays on one line.
    const std::string longPass(100, 'p');
    const std::string header = BasicAuthorization("CP001", longPass.c_str());
    EXPECT_EQ(header.find('\n'), std::string::npos);
    EXPECT_EQ(header.size(), 6u + 4 * ((6 + 100 + 2) / 3));

    struct HostCase {
        const char* url;
        int port;
        int tlsFlags;
        const char* want;
    } hosts[] = {
        {"csms.example", 80, 0, "csms.example"},
        {"csms.example", 443, 1, "csms.example"},
        {"csms.example", 443, 0, "csms.example:443"},
        {"csms.example", 80, 1, "csms.example:80"},
        {"localhost", 8180, 0, "localhost:8180"},
        {"::1", 9000, 0, "[::1]:9000"},
        {"[::1]", 443, 1, "[::1]"},
    };
    for (const auto& c : hosts) EXPECT_EQ(HostHeader(c.url, c.port, c.tlsFlags), c.want) << c.url << " " << c.port;

    EXPECT_EQ(ConnectStatusMessage(1), "[99,\"Proprietary Protocol\",\"Connection\",{\"connectionStatus\":1}]");
    EXPECT_EQ(ConnectStatusMessage(0), "[99,\"Proprietary Protocol\",\"Connection\",{\"connectionStatus\":0}]");
}

// A frame of the server: FIN and opcode, then the length in the short, 16-bit or 64-bit form.
std::string Frame(unsigned char opcode, size_t len, bool masked) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const unsigned char m = masked ? 0x80 : 0;
    if (len < 126) {
        f += static_cast<char>(m | len);
    } else if (len <= 0xFFFF) {
        f += static_cast<char>(m | 126);
        f += static_cast<char>(len >> 8);
        f += static_cast<char>(len & 0xFF);
    } else {
        f += static_cast<char>(m | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((static_cast<uint64_t>(len) >> shift) & 0xFF);
    }
    if (masked) f += "MASK";
    // A payload that looks like frame headers with the mask bit, so that only real headers count.
    return f + std::string(len, static_cast<char>(0xFF));
}

TEST(DunvikWebsocket, MaskedFrameFromTheServerIsFound) {
    const std::string http = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX: \xFF\xFF\r\n\r\n";
    struct Case {
        const char* name;
        std::string stream;
        bool masked;
    };
    const Case cases[] = {
        {"the answer alone", http, false},
        {"unmasked frames of every length form", http + Frame(1, 5, false) + Frame(9, 0, false) + Frame(1, 200, false) +
                                                     Frame(2, 70000, false) + Frame(1, 1, false), false},
        {"a masked text after sound frames", http + Frame(1, 5, false) + Frame(1, 300, false) + Frame(1, 4, true), true},
        {"a masked ping", http + Frame(9, 0, true), true},
        {"mask bits inside the answer do not count", "HTTP/1.1 101 \x81\x85\r\n\r\n" + Frame(1, 3, false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {c.stream.size(), size_t{1}, size_t{7}, size_t{4096}}) {
            FrameHeaderTracker t;
            for (size_t at = 0; at < c.stream.size(); at += piece) {
                const std::string part = c.stream.substr(at, piece);
                t.Feed(reinterpret_cast<const unsigned char*>(part.data()), part.size());
            }
            EXPECT_EQ(t.MaskedSeen(), c.masked) << "pieces of " << piece;
        }
    }
}

struct Framed {
    std::vector<std::string> messages;
    std::vector<size_t> dropped;
};

// Feeds the reads one after the other to one framer.
Framed Frame(const std::vector<std::string>& reads, size_t max = kMaxMessageBytes) {
    PipeFramer framer(max);
    Framed f;
    for (const std::string& r : reads) {
        framer.Feed(r.data(), r.size(), [&](const std::string& m) { f.messages.push_back(m); },
                    [&](size_t size) { f.dropped.push_back(size); });
    }
    return f;
}

// Whatever the reads of the pipe hold, each OCPP-J message goes to the CSMS whole and alone.
TEST(DunvikPipe, ReadsAreCutIntoWholeMessages) {
    const std::string hb = "[2,\"1\",\"Heartbeat\",{}]";
    const std::string acc = "[3,\"7\",{\"status\":\"Accepted\"}]";
    const std::string tricky = "[2,\"a]\",\"DataTransfer\",{\"data\":\"x\\\"]}[\\\\\"}]";
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"one message, blanks around it dropped", {" " + hb + " \n"}, {hb}},
        {"two in one read", {hb + acc}, {hb, acc}},
        {"brackets, quotes and escapes inside strings", {tricky + "\n" + hb}, {tricky, hb}},
        {"a message cut by the read is completed by the next", {hb + acc.substr(0, 5), acc.substr(5)}, {hb, acc}},
        {"cut inside a string after a backslash", {tricky.substr(0, 34), tricky.substr(34)}, {tricky}},
        {"one message over many reads", {"[2,", "\"9\"", ",\"Heartbeat\"", ",{}", "]"}, {"[2,\"9\",\"Heartbeat\",{}]"}},
        {"an unfinished tail waits", {hb + "[2,\"2\",\"Heart"}, {hb}},
        {"the status query alone", {"GetConnectStatus"}, {"GetConnectStatus"}},
        {"the query with more after it", {"GetConnectStatus and more"}, {"GetConnectStatus and more"}},
        {"the query between messages", {hb + "GetConnectStatus" + acc}, {hb, "GetConnectStatus", acc}},
        {"text ends with its read", {"abc", "def"}, {"abc", "def"}},
        {"nothing", {"", "  \n"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Framed f = Frame(c.reads);
        EXPECT_EQ(f.messages, c.messages);
        EXPECT_TRUE(f.dropped.empty());
    }
}

TEST(DunvikPipe, MessageLongerThanTheBoundIsDroppedAloneWithItsSize) {
    const std::string small = "[2,\"s\",\"Heartbeat\",{}]";
    const std::string big = "[2,\"b\",\"DataTransfer\",{\"data\":\"" + std::string(300, 'x') + "\"}]";
    // The long one spans reads; what stands before and after it goes on.
    const Framed f = Frame({small + big.substr(0, 100), big.substr(100, 150), big.substr(250) + small}, 200);
    EXPECT_EQ(f.messages, (std::vector<std::string>{small, small}));
    EXPECT_EQ(f.dropped, std::vector<size_t>{big.size()});
    // Exactly the bound is carried.
    const std::string edge = "[\"" + std::string(196, 'e') + "\"]";
    ASSERT_EQ(edge.size(), 200u);
    EXPECT_EQ(Frame({edge}, 200).messages, std::vector<std::string>{edge});
    // Broken texts the pipe has gone quiet on are ended as they stand, so that they swallow
    // nothing after them; a long one is reported dropped.
    PipeFramer framer(200);
    std::vector<std::string> got;
    std::vector<size_t> sizes;
    const auto out = [&](const std::string& m) { got.push_back(m); };
    const auto drop = [&](size_t n) { sizes.push_back(n); };
    const std::string broken = "[2,\"x\",\"Heartbeat\",{}";
    framer.Feed(broken.data(), broken.size(), out, drop);
    EXPECT_TRUE(framer.Unfinished());
    framer.Flush(out, drop);
    EXPECT_FALSE(framer.Unfinished());
    framer.Feed(small.data(), small.size(), out, drop);
    framer.Feed(big.data(), 250, out, drop);
    framer.Flush(out, drop);
    framer.Flush(out, drop);  // nothing left: nothing more
    EXPECT_EQ(got, (std::vector<std::string>{broken, small}));
    EXPECT_EQ(sizes, std::vector<size_t>{250});
    // The default bound carries more than 64 KiB.
    EXPECT_GT(kMaxMessageBytes, 65537u);
}

// The queue towards the OCPP client drops whole messages, oldest first, when a new one does not fit
// its bound; each message is charged its bytes and one entry.
TEST(DunvikPipe, QueueOverflowDropsTheOldestWholeMessages) {
    constexpr size_t E = PipeQueue::kEntryBytes;
    struct Case {
        const char* name;
        size_t maxBytes;
        std::vector<size_t> pushes;        // sizes, in order
        std::vector<size_t> droppedAt;     // messages dropped by each push
        std::vector<std::string> left;     // what stays, oldest first
    };
    const Case cases[] = {
        {"all fit", 3 * (10 + E), {10, 10, 10}, {0, 0, 0}, {"0", "1", "2"}},
        {"each entry is charged", 3 * (1 + E) - 1, {1, 1, 1}, {0, 0, 1}, {"1", "2"}},
        {"drops as many as needed", 100 + 3 * E, {40, 40, 10, 90}, {0, 0, 0, 2}, {"2", "3"}},
        {"exactly full", 2 * (50 + E), {50, 50}, {0, 0}, {"0", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeQueue q(c.maxBytes);
        for (size_t i = 0; i < c.pushes.size(); ++i) {
            std::string m = std::to_string(i);
            m.resize(c.pushes[i], '.');
            EXPECT_EQ(q.Push(m).messages, c.droppedAt[i]) << "push " << i;
            EXPECT_LE(q.Bytes(), c.maxBytes);
        }
        std::vector<std::string> left;
        std::string m;
        while (q.TryPop(&m)) left.push_back(m.substr(0, m.find('.')));
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(q.Bytes(), 0u);
    }
}

// Before the OCPP client first opened the pipe the queue holds: only the newest status message is
// kept (the others are out of date) and Release puts it before every held message; after Release
// a status message is queued as any other. The bound applies to what is held too.
TEST(DunvikPipe, HeldQueueKeepsTheNewestStatusFirst) {
    using K = PipeQueue::Kind;
    struct Push {
        const char* text;
        K kind;
    };
    struct Case {
        const char* name;
        size_t maxBytes;
        std::vector<Push> held, after;    // pushed before and after Release
        size_t waitingAtRelease;
        std::vector<std::string> popped;  // in order
    };
    const size_t roomy = 1024;
    const Case cases[] = {
        {"no status", roomy, {{"a", K::kMessage}, {"b", K::kMessage}}, {}, 2, {"a", "b"}},
        {"status first", roomy, {{"a", K::kMessage}, {"S1", K::kStatus}, {"b", K::kMessage}}, {}, 3, {"S1", "a", "b"}},
        {"only the newest status", roomy,
         {{"S0", K::kStatus}, {"a", K::kMessage}, {"S1", K::kStatus}, {"S0'", K::kStatus}, {"b", K::kMessage}}, {}, 3,
         {"S0'", "a", "b"}},
        {"after release in order", roomy, {{"S1", K::kStatus}, {"a", K::kMessage}}, {{"S0", K::kStatus}, {"b", K::kMessage}},
         2, {"S1", "a", "S0", "b"}},
        {"nothing held", roomy, {}, {{"a", K::kMessage}}, 0, {"a"}},
        {"bound drops the oldest message, never the status", 3 * (2 + PipeQueue::kEntryBytes),
         {{"S1", K::kStatus}, {"m1", K::kMessage}, {"m2", K::kMessage}, {"m3", K::kMessage}}, {}, 3, {"S1", "m2", "m3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeQueue q(c.maxBytes, true);
        for (const Push& p : c.held) {
            EXPECT_TRUE(q.Push(p.text, p.kind).held);
            EXPECT_LE(q.Bytes(), c.maxBytes);
        }
        EXPECT_EQ(q.Release(), c.waitingAtRelease);
        for (const Push& p : c.after) EXPECT_FALSE(q.Push(p.text, p.kind).held);
        std::vector<std::string> popped;
        std::string m;
        while (q.TryPop(&m)) popped.push_back(m);
        EXPECT_EQ(popped, c.popped);
        EXPECT_EQ(q.Bytes(), 0u);
    }
}

}  // namespace

namespace {

// ws_ping_pong_interval as the context and every connection request carry it: 0 means no ping
// and no drop of a quiet link. Without a policy of its own the library would ping after 300 s
// and drop the link 10 s later; with a hang-up time of 0 it sets no validity timer at all.
TEST(DunvikWebsocket, PingIntervalZeroMeansNoPingAndNoIdleDrop) {
    struct Case {
        int interval;
        uint16_t ping, hangup;
    } cases[] = {{0, 0, 0}, {1, 1, 12}, {20, 20, 50}, {3600, 3600, 7210}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        appConf.ws_ping_pong_interval = c.interval;
        lws_context_creation_info info;
        LinkContextSettings(&info);
        ASSERT_NE(info.retry_and_idle_policy, nullptr);
        EXPECT_EQ(info.retry_and_idle_policy, LinkIdlePolicy());
        EXPECT_EQ(info.retry_and_idle_policy->secs_since_valid_ping, c.ping);
        EXPECT_EQ(info.retry_and_idle_policy->secs_since_valid_hangup, c.hangup);
    }
}

}  // namespace
