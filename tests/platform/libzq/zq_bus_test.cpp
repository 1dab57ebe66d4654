// The layer's D-Bus part against a private dbus-daemon: busctl and dbus-send as outside clients,
// zq_test_peer (the layer in a process of its own) as the service that the test calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../Pellmar/log_sink.h"  // the log service's stand-in (generic, shared)
#include "../../common/test_util.h"
#include "libzq.h"
#include "zq_names.h"
#include "zq_seam.h"
#include "zq_test_util.h"

namespace {

using zq_test::Process;

// One station root for the whole program (the root is read once per process): its dev/log is
// where log_send delivers the layer's lines, read by a LogSink in the tests that need them.
common_test::TempDir* g_root = nullptr;
class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_root = new common_test::TempDir();
        mkdir((g_root->Path() + "/dev").c_str(), 0755);
        setenv("STATION_ROOT", g_root->Path().c_str(), 1);
    }
    void TearDown() override {
        delete g_root;
        g_root = nullptr;
    }
};
::testing::Environment* const kRootEnvironment = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

std::string Busctl(const std::string& address) { return "--address=" + address; }

// busctl's argument list for one Message call with the given bytes.
std::vector<std::string> BusctlCall(const std::string& address, const std::string& service,
                                    const std::vector<int>& bytes, const std::string& type = "ay") {
    std::vector<std::string> argv = {"busctl", Busctl(address), "--timeout=15", "call",
                                     std::string("org.evstation.") + service, "/org/evstation/" + service,
                                     std::string("org.evstation.") + service, "Message", type};
    if (type == "ay") argv.push_back(std::to_string(bytes.size()));
    for (int b : bytes) argv.push_back(std::to_string(b));
    return argv;
}

class ZqBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_bus.Start()) << m_bus.Error();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
    }
    void TearDown() override {
        dbs_connect_uninit();
        for (auto& peer : m_peers) peer->CloseStdin();
        for (auto& peer : m_peers) peer->Wait();
    }

    // Starts zq_test_peer serving name; waits until it owns the name.
    Process& StartPeer(const std::string& name) {
        m_peers.push_back(std::make_unique<Process>());
        Process& p = *m_peers.back();
        EXPECT_TRUE(p.Start({zq_test::SelfDir() + "/zq_test_peer", name}, true));
        EXPECT_TRUE(p.WaitOutput("ready")) << p.Output();
        return p;
    }

    // The test process as a pure caller.
    void ConnectCaller() { ASSERT_EQ(dbs_connect_init("ZQTEST", nullptr), kZqOk); }

    int Call(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* answer, int timeoutMs = 15000,
             int bufSize = 1024, const char* target = "ZQPEER.Message") {
        METHOD_DATA d{static_cast<int>(bytes.size()), const_cast<uint8_t*>(bytes.data()), target, timeoutMs};
        std::vector<uint8_t> buf(static_cast<size_t>(bufSize));
        int len = -1;
        const int rc = dbs_send_method_sync(&d, bufSize, &len, buf.data());
        if (answer != nullptr) answer->assign(buf.begin(), buf.begin() + (len > 0 ? len : 0));
        return rc;
    }

    zq_test::PrivateBus m_bus;
    std::vector<std::unique_ptr<Process>> m_peers;
};

// ---- names ------------------------------------------------------------------------------------

struct NameCase {
    const char* shortName;
    bool valid;
    const char* busName;
    const char* path;
    const char* interface;
    const char* member;
};

TEST(ZqNames, MemberNamesMapOntoValidDbusNames) {
    const NameCase cases[] = {
        {"OCPPGATEWAY.Message", true, "org.evstation.OCPPGATEWAY", "/org/evstation/OCPPGATEWAY", "org.evstation.OCPPGATEWAY", "Message"},
        {"OCPP.Message", true, "org.evstation.OCPP", "/org/evstation/OCPP", "org.evstation.OCPP", "Message"},
        {"NETWORKING.Message", true, "org.evstation.NETWORKING", "/org/evstation/NETWORKING", "org.evstation.NETWORKING", "Message"},
        {"networktest.sig_reset", true, "org.evstation.networktest", "/org/evstation/networktest", "org.evstation.networktest", "sig_reset"},
        {"networktest.sig_test_param", true, "org.evstation.networktest", "/org/evstation/networktest", "org.evstation.networktest", "sig_test_param"},
        {"OCPPGATEWAY", false, "", "", "", ""},
        {".Message", false, "", "", "", ""},
        {"OCPP.", false, "", "", "", ""},
        {"a.b.Message", false, "", "", "", ""},
        {"9abc.Message", false, "", "", "", ""},
        {"OCPP.9go", false, "", "", "", ""},
        {"OC-PP.Message", false, "", "", "", ""},
        {"OCPP.Mess'age", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const NameCase& c : cases) {
        zq::MemberName name;
        ASSERT_EQ(zq::MapMemberName(c.shortName, &name), c.valid) << c.shortName;
        if (!c.valid) continue;
        EXPECT_EQ(name.busName, c.busName) << c.shortName;
        EXPECT_EQ(name.path, c.path) << c.shortName;
        EXPECT_EQ(name.interface, c.interface) << c.shortName;
        EXPECT_EQ(name.member, c.member) << c.shortName;
    }
    zq::ServiceName svc;
    ASSERT_TRUE(zq::MapServiceName("OCPPGATEWAY", &svc));
    EXPECT_EQ(svc.busName, "org.evstation.OCPPGATEWAY");
    EXPECT_EQ(svc.path, "/org/evstation/OCPPGATEWAY");
    EXPECT_FALSE(zq::MapServiceName("OCPP.GATEWAY", &svc));
}

// ---- handlers served to outside clients -------------------------------------------------------

struct BusctlCase {
    const char* what;
    std::vector<int> call;
    const char* answer;  // busctl's printed answer
};

TEST_F(ZqBusTest, ServiceAnswersBusctlByteExact) {
    Process& peer = StartPeer("ZQPEER");
    const BusctlCase cases[] = {
        {"echo", {0, 0xFF, 0x6A, 0xA6, 7}, "ay 5 0 255 106 166 7"},
        {"answer of 5 bytes", {2, 0, 5}, "ay 5 0 1 2 3 4"},
        {"handler returns without answering: empty answer", {3}, "ay 0"},
        {"second answer dropped: the first arrives", {4}, "ay 5 102 105 114 115 116"},
        {"no bytes at all", {}, "ay 0"},
    };
    for (const BusctlCase& c : cases) {
        const auto r = zq_test::Run(BusctlCall(m_bus.Address(), "ZQPEER", c.call));
        EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.out;
        EXPECT_EQ(r.out, std::string(c.answer) + "\n") << c.what;
    }
    // The handler saw its first answer accepted and the second refused.
    EXPECT_TRUE(peer.WaitOutput("replies 0 -1")) << peer.Output();
}

TEST_F(ZqBusTest, WrongArgumentsAndUnknownMembersGetErrors) {
    StartPeer("ZQPEER");
    auto r = zq_test::Run({"busctl", Busctl(m_bus.Address()), "call", "org.evstation.ZQPEER", "/org/evstation/ZQPEER",
             "org.evstation.ZQPEER", "Message", "u", "5"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("byte array"), std::string::npos) << r.out;
    r = zq_test::Run({"busctl", Busctl(m_bus.Address()), "call", "org.evstation.ZQPEER", "/org/evstation/ZQPEER",
             "org.evstation.ZQPEER", "Other", "ay", "0"});
    EXPECT_NE(r.exitCode, 0) << r.out;
    // The service still answers afterwards.
    r = zq_test::Run(BusctlCall(m_bus.Address(), "ZQPEER", {0, 1}));
    EXPECT_EQ(r.out, "ay 2 0 1\n");
}

// ---- calls made through the layer -------------------------------------------------------------

TEST_F(ZqBusTest, NoAnswerAndSecondAnswerThroughTheLayer) {
    Process& peer = StartPeer("ZQPEER");
    ConnectCaller();
    std::vector<uint8_t> answer;
    EXPECT_EQ(Call({3}, &answer), kZqOk);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(Call({4}, &answer), kZqOk);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "first");
    EXPECT_TRUE(peer.WaitOutput("replies 0 -1"));
    // Nothing more came for the second answer: the next call gets its own answer.
    EXPECT_EQ(Call({0, 9}, &answer), kZqOk);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0, 9}));
}

TEST_F(ZqBusTest, TwentyConcurrentSyncCallersEachAnsweredOnce) {
    StartPeer("ZQPEER");
    ConnectCaller();
    constexpr int kCallers = 20;
    std::vector<std::thread> threads;
    std::vector<int> rcs(kCallers, 1);
    std::vector<std::vector<uint8_t>> answers(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
            // op 1: the peer sleeps 50 ms, so the calls overlap in its worker pool
            rcs[i] = Call({1, 0, 50, static_cast<uint8_t>(i), static_cast<uint8_t>(0xA0 + i)}, &answers[i]);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(rcs[i], kZqOk) << i;
        EXPECT_EQ(answers[i], (std::vector<uint8_t>{1, 0, 50, static_cast<uint8_t>(i), static_cast<uint8_t>(0xA0 + i)})) << i;
    }
    std::vector<uint8_t> count;
    ASSERT_EQ(Call({5}, &count), kZqOk);
    EXPECT_EQ(count, (std::vector<uint8_t>{0, 0, 0, kCallers + 1}));  // each call handled once
}

std::mutex g_asyncMtx;
std::multiset<int> g_asyncIds;
std::atomic<int> g_asyncLen{0};

int CollectAsync(int len, void* buf) {
    std::lock_guard<std::mutex> lock(g_asyncMtx);
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    g_asyncIds.insert(len == 4 ? b[3] : -len);
    return 0;
}

TEST_F(ZqBusTest, TwentyAsyncCallsEachReturnOnce) {
    StartPeer("ZQPEER");
    ConnectCaller();
    {
        std::lock_guard<std::mutex> lock(g_asyncMtx);
        g_asyncIds.clear();
    }
    for (int i = 0; i < 20; ++i) {
        uint8_t call[4] = {1, 0, 20, static_cast<uint8_t>(i)};
        METHOD_DATA d{4, call, "ZQPEER.Message", 15000};
        ASSERT_EQ(dbs_send_method_async(&d, &CollectAsync), kZqOk);
    }
    // A call without a reply handler is fine too.
    uint8_t plain[2] = {0, 1};
    METHOD_DATA d{2, plain, "ZQPEER.Message", 0};
    EXPECT_EQ(dbs_send_method_async(&d, nullptr), kZqOk);
    ASSERT_TRUE(zq_test::WaitFor([] {
        std::lock_guard<std::mutex> lock(g_asyncMtx);
        return g_asyncIds.size() >= 20;
    }));
    std::vector<uint8_t> count;
    ASSERT_EQ(Call({5}, &count), kZqOk);  // a full round trip later, no extra returns came
    std::lock_guard<std::mutex> lock(g_asyncMtx);
    ASSERT_EQ(g_asyncIds.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(g_asyncIds.count(i), 1u) << i;
}

TEST_F(ZqBusTest, TwentyConcurrentBusctlClientsEachGetTheirAnswer) {
    StartPeer("ZQPEER");
    std::vector<std::unique_ptr<Process>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Process>());
        ASSERT_TRUE(clients.back()->Start(BusctlCall(m_bus.Address(), "ZQPEER", {1, 0, 30, i})));
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(clients[i]->Wait(), 0) << i;
        EXPECT_EQ(clients[i]->Output(), "ay 4 1 0 30 " + std::to_string(i) + "\n") << i;
    }
}

TEST_F(ZqBusTest, SyncCallToSleepingPeerFailsAtItsTimeLimit) {
    StartPeer("ZQPEER");
    ConnectCaller();
    const auto start = zq_test::Clock::now();
    std::vector<uint8_t> answer;
    // The peer sleeps 3 s; the caller allows 300 ms.
    EXPECT_EQ(Call({1, 0x0B, 0xB8}, &answer, 300), kZqErrTimeout);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(zq_test::Clock::now() - start).count();
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 3000);  // it did not wait for the answer
    // The layer stays usable, and the late answer does not end up with a later caller.
    EXPECT_EQ(Call({0, 42}, &answer), kZqOk);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0, 42}));
}

struct BufferCase {
    int answerLen;
    int bufSize;
    int rc;
    int len;
};

TEST_F(ZqBusTest, AnswerLargerThanTheCallersBufferIsRefused) {
    StartPeer("ZQPEER");
    ConnectCaller();
    const BufferCase cases[] = {
        {256, 256, kZqOk, 256},
        {257, 256, kZqErrTooLong, -1},
        {300, 256, kZqErrTooLong, -1},
        {1, 0, kZqErrTooLong, -1},
        {0, 0, kZqOk, 0},
        {11, 256, kZqOk, 11},
    };
    for (const BufferCase& c : cases) {
        std::vector<uint8_t> buf(600, 0xEE);  // canary beyond every case's buffer
        uint8_t call[3] = {2, static_cast<uint8_t>(c.answerLen >> 8), static_cast<uint8_t>(c.answerLen)};
        METHOD_DATA d{3, call, "ZQPEER.Message", 15000};
        int len = 1234;
        EXPECT_EQ(dbs_send_method_sync(&d, c.bufSize, &len, buf.data()), c.rc) << c.answerLen << "/" << c.bufSize;
        EXPECT_EQ(len, c.len) << c.answerLen;
        const int written = c.rc == kZqOk ? c.len : 0;
        for (int i = 0; i < written; ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i)) << i;
        for (size_t i = static_cast<size_t>(written); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
    }
}

std::atomic<bool> g_slowDone{false};
int SlowReturned(int, void*) {
    g_slowDone = true;
    return 0;
}

TEST_F(ZqBusTest, SlowHandlerDoesNotHoldUpOtherAnswers) {
    StartPeer("ZQPEER");
    ConnectCaller();
    g_slowDone = false;
    uint8_t slow[3] = {1, 0x04, 0x4C};  // a 1.1 s handler, like a configuration save
    METHOD_DATA d{3, slow, "ZQPEER.Message", 15000};
    ASSERT_EQ(dbs_send_method_async(&d, &SlowReturned), kZqOk);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> answer;
        ASSERT_EQ(Call({0, static_cast<uint8_t>(i)}, &answer), kZqOk);
        EXPECT_EQ(answer, (std::vector<uint8_t>{0, static_cast<uint8_t>(i)}));
    }
    EXPECT_FALSE(g_slowDone.load()) << "the fast calls waited for the slow one";
    EXPECT_TRUE(zq_test::WaitFor([] { return g_slowDone.load(); }));
}

TEST_F(ZqBusTest, CallErrorsAreReportedAtOnce) {
    ConnectCaller();
    std::vector<uint8_t> answer;
    // Nobody owns the name: the bus answers with an error, long before the 15 s limit.
    EXPECT_EQ(Call({0}, &answer, 15000, 256, "NOBODY.Message"), kZqErrRemote);
    EXPECT_EQ(Call({0}, &answer, 15000, 256, "not a name"), kZqErrArgs);
    METHOD_DATA bad{4, nullptr, "ZQPEER.Message", 100};
    int len = 0;
    uint8_t buf[8];
    EXPECT_EQ(dbs_send_method_sync(&bad, 8, &len, buf), kZqErrArgs);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(dbs_send_method_async(&bad, nullptr), kZqErrArgs);
    EXPECT_EQ(dbs_send_method_sync(nullptr, 8, &len, buf), kZqErrArgs);
}

TEST_F(ZqBusTest, InitRefusals) {
    StartPeer("ZQPEER");
    METHOD_FUN badMethods[] = {{"no_dot", [](int, void*, void*, ZQ_REPLY_FN) { return 0; }}, {nullptr, nullptr}};
    MSG_MONITOR bad = {nullptr, badMethods};
    EXPECT_EQ(dbs_connect_init("ZQTEST", &bad), kZqErrArgs);
    EXPECT_EQ(dbs_connect_init("ZQ.TEST", nullptr), kZqErrArgs);
    EXPECT_EQ(dbs_connect_init("ZQPEER", nullptr), kZqErrName);  // owned by the peer
    EXPECT_TRUE(dbs_name_owned("ZQPEER"));
    EXPECT_FALSE(dbs_name_owned("ZQTEST"));
    EXPECT_FALSE(dbs_name_owned("ZQ.TEST"));
    ASSERT_EQ(dbs_connect_init("ZQTEST", nullptr), kZqOk);
    EXPECT_TRUE(dbs_name_owned("ZQTEST"));
    EXPECT_EQ(dbs_connect_init("ZQTEST", nullptr), kZqErrBusy);
    dbs_connect_uninit();
    EXPECT_TRUE(zq_test::WaitFor([] { return !dbs_name_owned("ZQTEST"); }));
    // After leaving, the layer connects again and works.
    ASSERT_EQ(dbs_connect_init("ZQTEST", nullptr), kZqOk);
    std::vector<uint8_t> answer;
    EXPECT_EQ(Call({0, 5}, &answer), kZqOk);
    dbs_connect_uninit();
    std::vector<uint8_t> none;
    EXPECT_EQ(Call({0, 5}, &none), kZqErrNotConnected);
}

TEST_F(ZqBusTest, UnreachableBusFailsInit) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + m_bus.Dir() + "/nothing").c_str(), 1);
    EXPECT_EQ(dbs_connect_init("ZQTEST", nullptr), kZqErrConnect);
    EXPECT_FALSE(dbs_name_owned("ZQTEST"));
}

// ---- signals ----------------------------------------------------------------------------------

std::mutex g_sigMtx;
std::vector<std::string> g_pings;
std::vector<std::string> g_resets;

int OnPing(int len, void* data) {
    std::lock_guard<std::mutex> lock(g_sigMtx);
    g_pings.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
    return 0;
}
int OnReset(int len, void* data) {
    std::lock_guard<std::mutex> lock(g_sigMtx);
    g_resets.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
    return 0;
}

size_t Count(const std::vector<std::string>& v) {
    std::lock_guard<std::mutex> lock(g_sigMtx);
    return v.size();
}

TEST_F(ZqBusTest, SignalsReachTheirHandlers) {
    {
        std::lock_guard<std::mutex> lock(g_sigMtx);
        g_pings.clear();
        g_resets.clear();
    }
    SIGNAL_FUN signals[] = {{"zqtest.sig_ping", &OnPing}, {"networktest.sig_reset", &OnReset}, {nullptr, nullptr}};
    MSG_MONITOR monitor = {signals, nullptr};
    ASSERT_EQ(dbs_connect_init("ZQTEST", &monitor), kZqOk);
    const std::string bus = "--bus=" + m_bus.Address();
    auto send = [&](const std::string& member, const std::string& arg) {
        const auto r = zq_test::Run({"dbus-send", bus, "--type=signal", "/org/evstation/x",
                            "org.evstation." + member, arg});
        EXPECT_EQ(r.exitCode, 0) << r.out;
    };
    send("zqtest.sig_ping", "array:byte:1,2,3");
    send("zqtest.sig_other", "array:byte:9");  // not in the table: nobody is called
    send("networktest.sig_reset", "string:hello");
    send("zqtest.sig_ping", "array:byte:");
    ASSERT_TRUE(zq_test::WaitFor([] { return Count(g_pings) == 2 && Count(g_resets) == 1; }));
    std::lock_guard<std::mutex> lock(g_sigMtx);
    std::multiset<std::string> pings(g_pings.begin(), g_pings.end());
    EXPECT_EQ(pings, (std::multiset<std::string>{std::string("\x01\x02\x03"), std::string()}));
    EXPECT_EQ(g_resets[0], "hello");
}

// ---- the bus policy ---------------------------------------------------------------------------

// The policy file lets only root (and the station group) own the names, call them and send the
// networktest signals; an ordinary user (nobody) is refused by the bus.
TEST_F(ZqBusTest, PolicyRefusesOtherUsers) {
    {
        std::lock_guard<std::mutex> lock(g_sigMtx);
        g_resets.clear();
    }
    StartPeer("ZQPEER");
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    auto withNobody = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), asNobody.begin(), asNobody.end());
        return argv;
    };
    auto r = zq_test::Run(withNobody(BusctlCall(m_bus.Address(), "ZQPEER", {0, 1})));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("ccess denied"), std::string::npos) << r.out;
    r = zq_test::Run(BusctlCall(m_bus.Address(), "ZQPEER", {0, 1}));
    EXPECT_EQ(r.out, "ay 2 0 1\n");

    Process other;
    ASSERT_TRUE(other.Start(withNobody({zq_test::SelfDir() + "/zq_test_peer", "ZQOTHER"}), true));
    EXPECT_TRUE(other.WaitOutput("init failed " + std::to_string(kZqErrName))) << other.Output();

    SIGNAL_FUN signals[] = {{"networktest.sig_reset", &OnReset}, {nullptr, nullptr}};
    MSG_MONITOR monitor = {signals, nullptr};
    ASSERT_EQ(dbs_connect_init("ZQTEST", &monitor), kZqOk);
    const std::string bus = "--bus=" + m_bus.Address();
    r = zq_test::Run(withNobody({"dbus-send", bus, "--type=signal", "/org/evstation/networktest",
                        "org.evstation.networktest.sig_reset", "string:nobody"}));
    r = zq_test::Run({"dbus-send", bus, "--type=signal", "/org/evstation/networktest", "org.evstation.networktest.sig_reset",
             "string:root"});
    ASSERT_TRUE(zq_test::WaitFor([] { return Count(g_resets) >= 1; }));
    // One more round trip through the bus, so a signal let through would have arrived by now.
    std::vector<uint8_t> answer;
    EXPECT_EQ(Call({0}, &answer), kZqOk);
    std::lock_guard<std::mutex> lock(g_sigMtx);
    EXPECT_EQ(g_resets, (std::vector<std::string>{"root"}));
}

// ---- every message leaves at once --------------------------------------------------------------

// libdbus writes a message on the sending thread only when that thread gets the connection's I/O
// path at once; when the loop thread holds the path to read, the message is only queued and the
// loop woken up, and a read never turns the write watch on. In a running service that happens
// when a worker sends in the instant the loop takes the path for a read. The read hook makes it
// happen every time: it sends from inside the loop's read, where the path is taken (a send from
// another thread would wait there for the connection lock, which the read holds as well, and find
// the path free by then).

std::atomic<bool> g_hookArmed{false};
std::atomic<int> g_hookFired{0};
void (*g_sendInRead)() = nullptr;

void SendInRead() {
    if (!g_hookArmed.exchange(false)) return;
    g_sendInRead();
    ++g_hookFired;
}

// A method handler that keeps its call unanswered until the hook answers it.
struct ParkedCall {
    std::mutex mtx;
    std::condition_variable cv;
    void* priv = nullptr;
    ZQ_REPLY_FN reply = nullptr;
    bool answered = false;
};
ParkedCall g_parked;

int ParkCall(int, void*, void* priv, ZQ_REPLY_FN reply) {
    std::unique_lock<std::mutex> lock(g_parked.mtx);
    g_parked.priv = priv;
    g_parked.reply = reply;
    g_parked.cv.notify_all();
    g_parked.cv.wait_for(lock, std::chrono::milliseconds(zq_test::kWaitMs),
                         [] { return g_parked.answered; });
    return 0;
}

std::atomic<bool> g_heldReturned{false};
int HeldReturned(int len, void* buf) {
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    if (len == 2 && b[0] == 0 && b[1] == 0x51) g_heldReturned = true;
    return 0;
}

int CountPing(int, void*);

class ZqHeldSendTest;
struct HeldSendCase {
    const char* name;  // of the test case
    const char* what;
    void (*prepare)(ZqHeldSendTest&);  // everything up to the moment of the send
    void (*send)();                    // the send, made from inside the loop's read
    bool (*arrived)(ZqHeldSendTest&);  // waits for the message's effect at its receiver
};

class ZqHeldSendTest : public ZqBusTest, public ::testing::WithParamInterface<HeldSendCase> {
public:
    using ZqBusTest::m_bus;
    using ZqBusTest::StartPeer;
    void TearDown() override {
        zq::SetReadHookForTest(nullptr);
        {
            std::lock_guard<std::mutex> lock(g_parked.mtx);
            g_parked.answered = true;
        }
        g_parked.cv.notify_all();
        ZqBusTest::TearDown();
    }
    Process m_busctl;
};

const HeldSendCase kHeldSendCases[] = {
    {"AsyncCall", "an asynchronous call",
     [](ZqHeldSendTest& t) {
         t.StartPeer("ZQPEER");
         g_heldReturned = false;
     },
     [] {
         static uint8_t call[2] = {0, 0x51};
         static METHOD_DATA d{2, call, "ZQPEER.Message", 15000};
         EXPECT_EQ(dbs_send_method_async(&d, &HeldReturned), kZqOk);
     },
     [](ZqHeldSendTest&) { return zq_test::WaitFor([] { return g_heldReturned.load(); }); }},
    {"HandlersAnswer", "the answer of a handler on a worker",
     [](ZqHeldSendTest& t) {
         {
             std::lock_guard<std::mutex> lock(g_parked.mtx);
             g_parked.priv = nullptr;
             g_parked.answered = false;
         }
         ASSERT_TRUE(t.m_busctl.Start(BusctlCall(t.m_bus.Address(), "ZQTEST", {0, 0x52})));
         std::unique_lock<std::mutex> lock(g_parked.mtx);
         ASSERT_TRUE(g_parked.cv.wait_for(lock, std::chrono::milliseconds(zq_test::kWaitMs),
                                          [] { return g_parked.priv != nullptr; }));
     },
     [] {
         std::lock_guard<std::mutex> lock(g_parked.mtx);
         uint8_t answer[2] = {0, 0x52};
         EXPECT_EQ(g_parked.reply(2, answer, g_parked.priv), 0);
         g_parked.answered = true;
         g_parked.cv.notify_all();
     },
     [](ZqHeldSendTest& t) {
         return t.m_busctl.Wait() == 0 && t.m_busctl.Output() == "ay 2 0 82\n";
     }},
};

TEST_P(ZqHeldSendTest, MessageQueuedWhileTheLoopReadsLeavesAtOnce) {
    const HeldSendCase& c = GetParam();
    METHOD_FUN methods[] = {{"ZQTEST.Message", &ParkCall}, {nullptr, nullptr}};
    SIGNAL_FUN signals[] = {{"zqtest.sig_ping", &CountPing}, {nullptr, nullptr}};
    MSG_MONITOR monitor = {signals, methods};
    ASSERT_EQ(dbs_connect_init("ZQTEST", &monitor), kZqOk);
    zq_test::SignalSource source;
    ASSERT_TRUE(source.Connect(m_bus.Address(), "zqtest", "sig_ping"));
    c.prepare(*this);
    if (HasFatalFailure()) return;

    g_sendInRead = c.send;
    g_hookFired = 0;
    zq::SetReadHookForTest(&SendInRead);
    g_hookArmed = true;
    // The signal makes the loop read; nothing else is sent by anyone until the message arrives.
    ASSERT_TRUE(source.Send());
    ASSERT_TRUE(zq_test::WaitFor([] { return g_hookFired.load() == 1; }))
        << "the loop never read the signal";
    EXPECT_TRUE(c.arrived(*this)) << c.what << " stayed unsent";
}

void PrintTo(const HeldSendCase& c, std::ostream* os) { *os << c.what; }

INSTANTIATE_TEST_SUITE_P(Sends, ZqHeldSendTest, ::testing::ValuesIn(kHeldSendCases),
                         [](const ::testing::TestParamInfo<HeldSendCase>& info) {
                             return std::string(info.param.name);
                         });

// The stress: calls to a peer that answers at once, then the peer's calls to us answered at once
// by our workers, each sent the moment the previous one came back, while signals keep both
// loops reading. Bounded by count and by time, so that a slow (sanitizer, loaded) build does
// fewer rounds; a message left unsent waits for the next one that its process sends, which in a
// chain never comes, so it shows as a call of seconds.
std::atomic<uint32_t> g_stressPings{0};
int CountPing(int, void*) {
    ++g_stressPings;
    return 0;
}
int EchoAtOnce(int len, void* buf, void* priv, ZQ_REPLY_FN reply) { return reply(len, buf, priv); }

constexpr uint32_t kStressMostCalls = 20000;
constexpr uint32_t kStressFewestCalls = 2000;
constexpr uint32_t kStressBudgetMs = 8000;
constexpr int kSlowCallUs = 1000000;

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void Put32(std::vector<uint8_t>* b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

TEST_F(ZqBusTest, CallsAndAnswersBesideSignalsEachLeaveAtOnce) {
    g_stressPings = 0;
    METHOD_FUN methods[] = {{"ZQTEST.Message", &EchoAtOnce}, {nullptr, nullptr}};
    SIGNAL_FUN signals[] = {{"zqtest.sig_ping", &CountPing}, {nullptr, nullptr}};
    MSG_MONITOR monitor = {signals, methods};
    ASSERT_EQ(dbs_connect_init("ZQTEST", &monitor), kZqOk);
    StartPeer("ZQPEER");
    zq_test::SignalSource source;
    ASSERT_TRUE(source.Connect(m_bus.Address(), "zqtest", "sig_ping"));
    source.Start(200);

    // Our calls, from this thread.
    uint32_t calls = 0;
    int worstUs = 0;
    const auto end = zq_test::Clock::now() + std::chrono::milliseconds(kStressBudgetMs);
    for (; calls < kStressMostCalls && (calls < kStressFewestCalls || zq_test::Clock::now() < end);
         ++calls) {
        std::vector<uint8_t> call = {0};
        Put32(&call, calls);
        std::vector<uint8_t> answer;
        const auto start = zq_test::Clock::now();
        const int rc = Call(call, &answer, 5000);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(zq_test::Clock::now() - start)
                .count();
        worstUs = std::max(worstUs, static_cast<int>(us));
        ASSERT_EQ(rc, kZqOk) << "call " << calls << " after " << us << " us";
        ASSERT_EQ(answer, call) << "call " << calls;
    }
    EXPECT_LT(worstUs, kSlowCallUs) << "the slowest of " << calls << " calls";

    // The peer's calls, answered by our workers.
    std::vector<uint8_t> chain = {6};
    Put32(&chain, kStressMostCalls);
    Put32(&chain, kStressFewestCalls);
    Put32(&chain, kStressBudgetMs);
    for (char ch : std::string("ZQTEST.Message")) chain.push_back(static_cast<uint8_t>(ch));
    std::vector<uint8_t> stats;
    ASSERT_EQ(Call(chain, &stats, kStressBudgetMs + 120000), kZqOk);
    ASSERT_EQ(stats.size(), 24u);
    const uint32_t answered = Get32(stats, 0);
    EXPECT_EQ(Get32(stats, 4), 0u) << "a call of the peer failed after " << answered << " answered";
    EXPECT_GE(answered, kStressFewestCalls);
    EXPECT_LT(Get32(stats, 8), static_cast<uint32_t>(kSlowCallUs))
        << "the slowest of " << answered << " answers";

    // The signals all arrived, at both ends.
    const uint32_t sent = source.Stop();
    EXPECT_GT(sent, 0u);
    EXPECT_TRUE(zq_test::WaitFor([sent] { return g_stressPings.load() == sent; }))
        << g_stressPings.load() << " of " << sent << " signals";
    std::vector<uint8_t> peerPings;
    ASSERT_TRUE(zq_test::WaitFor([&] {
        return Call({7}, &peerPings) == kZqOk && peerPings.size() == 4 &&
               Get32(peerPings, 0) == sent;
    })) << "the peer got "
        << (peerPings.size() == 4 ? Get32(peerPings, 0) : 0) << " of " << sent << " signals";
    std::printf("%u calls (worst %.1f ms), %u answers (worst %.1f ms), %u signals\n", calls,
                worstUs / 1000.0, answered, Get32(stats, 8) / 1000.0, sent);
}


// ---- frames that do not fit, peers that do not read ----------------------------------------------

// The counts of each kind of failure in the layer's lines about frames to target
// ("D-Bus frames to T failed: 3 x kind, 1 x other kind"), and the number of those lines.
std::map<std::string, int> FailureCounts(pellmar_test::LogSink& sink, const std::string& target, int* lines = nullptr) {
    const std::string head = "D-Bus frames to " + target + " failed: ";
    std::map<std::string, int> counts;
    if (lines != nullptr) *lines = 0;
    for (const std::string& line : sink.Lines()) {
        if (line.rfind(head, 0) != 0) continue;
        if (lines != nullptr) ++*lines;
        size_t at = head.size();
        while (at < line.size()) {
            size_t end = line.find(", ", at);
            if (end == std::string::npos) end = line.size();
            const std::string part = line.substr(at, end - at);
            const size_t x = part.find(" x ");
            if (x != std::string::npos) counts[part.substr(x + 3)] += std::atoi(part.c_str());
            at = end + 2;
        }
    }
    return counts;
}

// The handler's calls so far (zq_test_peer op 5 counts itself too).
uint32_t HandledCalls(const std::string& address, const std::string& service) {
    std::vector<uint8_t> answer;
    const std::string error = zq_test::RawCall(address, service, [](DBusMessage* m) {
        return zq_test::AppendByteArray(m, 1, 5);
    }, &answer);
    return error.empty() && answer.size() == 4 ? Get32(answer, 0) : 0;
}

struct ArgsCase {
    const char* what;
    std::function<bool(DBusMessage*)> build;
};

// zq_names.h: the argument is exactly one byte array. Anything else is refused with InvalidArgs
// before any handler runs.
TEST_F(ZqBusTest, CallsThatAreNotExactlyOneByteArrayReachNoHandler) {
    StartPeer("ZQPEER");
    const char* text = "x";
    const int32_t number = 7;
    const ArgsCase cases[] = {
        {"no argument", [](DBusMessage*) { return true; }},
        {"a byte array and a string", [&](DBusMessage* m) {
             return zq_test::AppendByteArray(m, 3) && dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
         }},
        {"two byte arrays", [](DBusMessage* m) { return zq_test::AppendByteArray(m, 3) && zq_test::AppendByteArray(m, 1); }},
        {"a byte array and a number", [&](DBusMessage* m) {
             return zq_test::AppendByteArray(m, 3) && dbus_message_append_args(m, DBUS_TYPE_INT32, &number, DBUS_TYPE_INVALID);
         }},
        {"a string", [&](DBusMessage* m) { return dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID); }},
        {"a number and a byte array", [&](DBusMessage* m) {
             return dbus_message_append_args(m, DBUS_TYPE_INT32, &number, DBUS_TYPE_INVALID) && zq_test::AppendByteArray(m, 3);
         }},
    };
    const uint32_t before = HandledCalls(m_bus.Address(), "ZQPEER");
    ASSERT_GT(before, 0u);
    for (const ArgsCase& c : cases) {
        EXPECT_EQ(zq_test::RawCall(m_bus.Address(), "ZQPEER", c.build), DBUS_ERROR_INVALID_ARGS) << c.what;
    }
    // One byte array, empty or not, is served.
    std::vector<uint8_t> answer;
    EXPECT_EQ(zq_test::RawCall(m_bus.Address(), "ZQPEER", [](DBusMessage* m) { return zq_test::AppendByteArray(m, 0); }, &answer), "");
    EXPECT_TRUE(answer.empty());
    // Only the two counting calls and the empty frame reached the handler.
    EXPECT_EQ(HandledCalls(m_bus.Address(), "ZQPEER"), before + 2);
}

// A call over kZqFrameMax bytes is answered with an error before the layer copies it, and the
// service goes on; one of exactly kZqFrameMax bytes is served.
TEST_F(ZqBusTest, IncomingFrameOverTheLimitIsRefusedBeforeItsHandler) {
    StartPeer("ZQPEER");
    const uint32_t before = HandledCalls(m_bus.Address(), "ZQPEER");
    for (size_t len : {static_cast<size_t>(kZqFrameMax) + 1, size_t{4} << 20}) {
        EXPECT_EQ(zq_test::RawCall(m_bus.Address(), "ZQPEER", [len](DBusMessage* m) { return zq_test::AppendByteArray(m, len); }),
                  DBUS_ERROR_LIMITS_EXCEEDED) << len;
    }
    std::vector<uint8_t> answer;
    EXPECT_EQ(zq_test::RawCall(m_bus.Address(), "ZQPEER", [](DBusMessage* m) {
        return zq_test::AppendByteArray(m, kZqFrameMax);  // op 0: echoed
    }, &answer), "");
    EXPECT_EQ(answer.size(), static_cast<size_t>(kZqFrameMax));
    EXPECT_EQ(HandledCalls(m_bus.Address(), "ZQPEER"), before + 2);
}

// A frame over kZqFrameMax never reaches the bus (whose daemon would end the whole connection for
// one over its own limit): it fails alone, with a log line, and the calls around it are answered.
TEST_F(ZqBusTest, OversizeCallFailsAloneBetweenTwoGoodOnes) {
    pellmar_test::LogSink sink;
    ASSERT_TRUE(sink.Start(g_root->Path()));
    StartPeer("ZQPEER");
    ConnectCaller();
    const size_t sizes[] = {static_cast<size_t>(kZqFrameMax) + 1, size_t{33} << 20};  // ours, the bus's 32 MiB
    for (size_t size : sizes) {
        std::vector<uint8_t> answer;
        ASSERT_EQ(Call({0, 1}, &answer), kZqOk);
        EXPECT_EQ(answer, (std::vector<uint8_t>{0, 1}));
        std::vector<uint8_t> big(size, 0);
        EXPECT_EQ(Call(big, &answer), kZqErrTooLong) << size;
        METHOD_DATA d{static_cast<int>(size), big.data(), "ZQPEER.Message", 0};
        EXPECT_EQ(dbs_send_method_async(&d, nullptr), kZqErrTooLong) << size;
        EXPECT_EQ(dbs_send_method_async(&d, &CollectAsync), kZqErrTooLong) << size;
        ASSERT_EQ(Call({0, 2}, &answer), kZqOk) << "after " << size;
        EXPECT_EQ(answer, (std::vector<uint8_t>{0, 2}));
    }
    // The largest frame that fits goes through.
    std::vector<uint8_t> largest(static_cast<size_t>(kZqFrameMax), 0);
    std::vector<uint8_t> answer;
    EXPECT_EQ(Call(largest, &answer, 15000, kZqFrameMax), kZqOk);
    EXPECT_EQ(answer.size(), largest.size());
    const std::string kind = "not sent (over " + std::to_string(kZqFrameMax) + " bytes)";
    EXPECT_TRUE(zq_test::WaitFor([&] { return FailureCounts(sink, "ZQPEER.Message")[kind] == 6; }))
        << FailureCounts(sink, "ZQPEER.Message")[kind] << " of 6 refusals logged";
}

std::atomic<int> g_stalledReturns{0};
int CountStalledReturn(int, void*) {
    ++g_stalledReturns;
    return 0;
}
std::atomic<int> g_healthyReturns{0};
int CountHealthyReturn(int, void*) {
    ++g_healthyReturns;
    return 0;
}

// A peer that stops reading (SIGSTOP) costs only its own calls. The layer sends it frames without
// a handler, calls with a handler and blocking calls, while it calls a second, healthy peer: each
// of those calls is answered within 1 s (before, the stopped peer took the daemon's 128 places
// for awaited answers of the whole connection, and every later call failed). Once the peer reads
// again it gets every frame without a handler, in order, and the calls the layer let through;
// the calls it did not send are each in a log line.
TEST_F(ZqBusTest, StoppedPeerCostsOnlyItsOwnCalls) {
    pellmar_test::LogSink sink;
    ASSERT_TRUE(sink.Start(g_root->Path()));
    StartPeer("ZQPEER");
    Process stalled;  // prints "RECV ZQSTALL <hex>" for each call, in the order it reads them
    ASSERT_TRUE(stalled.Start({"/usr/bin/python3", zq_test::SourceDir() + "/tests/Pellmar/fake_service.py", "--address",
                               m_bus.Address(), "--name", "ZQSTALL"}, true));
    ASSERT_TRUE(stalled.WaitOutput("READY")) << stalled.Output();
    ConnectCaller();
    g_stalledReturns = 0;
    g_healthyReturns = 0;

    ASSERT_EQ(kill(stalled.Pid(), SIGSTOP), 0);
    constexpr int kFrames = 400;
    int handlerCalls = 0, handlerBusy = 0, syncCalls = 0, syncTimedOut = 0, syncBusy = 0, healthyAsync = 0;
    long worstUs = 0;
    for (int i = 0; i < kFrames; ++i) {
        uint8_t frame[3] = {0xA1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        METHOD_DATA plain{3, frame, "ZQSTALL.Message", 0};
        ASSERT_EQ(dbs_send_method_async(&plain, nullptr), kZqOk) << i;
        if (i % 4 == 0) {
            uint8_t call[3] = {0xB2, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            METHOD_DATA d{3, call, "ZQSTALL.Message", 120000};  // answered after the stop
            const int rc = dbs_send_method_async(&d, &CountStalledReturn);
            ASSERT_TRUE(rc == kZqOk || rc == kZqErrPeerBusy) << rc;
            (rc == kZqOk ? handlerCalls : handlerBusy) += 1;
        }
        if (i % 40 == 0) {
            uint8_t call[3] = {0xC3, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            METHOD_DATA d{3, call, "ZQSTALL.Message", 200};
            uint8_t buf[16];
            int len = 0;
            const int rc = dbs_send_method_sync(&d, sizeof(buf), &len, buf);
            ASSERT_TRUE(rc == kZqErrTimeout || rc == kZqErrPeerBusy) << rc;
            if (rc == kZqErrTimeout) ++syncTimedOut;
            if (rc == kZqErrPeerBusy) ++syncBusy;
            ++syncCalls;
        }
        std::vector<uint8_t> answer;
        const auto start = zq_test::Clock::now();
        ASSERT_EQ(Call({0, static_cast<uint8_t>(i)}, &answer, 5000), kZqOk) << "call " << i << " to the healthy peer";
        worstUs = std::max<long>(worstUs, std::chrono::duration_cast<std::chrono::microseconds>(
                                              zq_test::Clock::now() - start).count());
        uint8_t call[2] = {0, static_cast<uint8_t>(i)};
        METHOD_DATA d{2, call, "ZQPEER.Message", 15000};
        ASSERT_EQ(dbs_send_method_async(&d, &CountHealthyReturn), kZqOk);
        ++healthyAsync;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the stop lasts a few seconds
    }
    EXPECT_LT(worstUs, 1000000) << "the slowest call to the healthy peer";
    EXPECT_GT(handlerBusy + syncBusy, 0) << "the stopped peer never reached its bound";
    EXPECT_LE(handlerCalls + syncTimedOut, kZqCallsPerTarget);
    EXPECT_TRUE(zq_test::WaitFor([&] { return g_healthyReturns.load() == healthyAsync; }));

    ASSERT_EQ(kill(stalled.Pid(), SIGCONT), 0);
    // Every frame without a handler, in order, and each call that was sent.
    const int expected = kFrames + handlerCalls + syncTimedOut;
    auto lines = [&](const std::string& prefix) {
        std::vector<std::string> found;
        size_t at = 0;
        const std::string& out = stalled.Output();
        while ((at = out.find(prefix, at)) != std::string::npos) {
            const size_t end = out.find('\n', at);
            if (end == std::string::npos) break;
            found.push_back(out.substr(at + prefix.size(), end - at - prefix.size()));
            at = end;
        }
        return found;
    };
    ASSERT_TRUE(zq_test::WaitFor([&] {
        stalled.Pump(5);
        return static_cast<int>(lines("RECV ZQSTALL ").size()) >= expected;
    })) << lines("RECV ZQSTALL ").size() << " of " << expected;
    const std::vector<std::string> plain = lines("RECV ZQSTALL A1 ");
    ASSERT_EQ(plain.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "%02X %02X", i >> 8, i & 0xFF);
        ASSERT_EQ(plain[static_cast<size_t>(i)], hex) << "frame " << i;
    }
    EXPECT_TRUE(zq_test::WaitFor([&] { return g_stalledReturns.load() == handlerCalls; }))
        << g_stalledReturns.load() << " of " << handlerCalls << " returns";
    // The calls that the layer did not send, and those that found no answer in time, are logged.
    const std::string busy = "not sent (" + std::to_string(kZqCallsPerTarget) + " calls await answers)";
    EXPECT_TRUE(zq_test::WaitFor([&] {
        auto counts = FailureCounts(sink, "ZQSTALL.Message");
        return counts[busy] == handlerBusy + syncBusy && counts["no answer within 200 ms"] == syncTimedOut;
    })) << FailureCounts(sink, "ZQSTALL.Message")[busy] << " of " << handlerBusy + syncBusy << " refusals logged";
    // Once the answers came, the stopped peer's calls go through again.
    std::vector<uint8_t> answer;
    EXPECT_TRUE(zq_test::WaitFor([&] { return Call({0xC3}, &answer, 5000, 1024, "ZQSTALL.Message") == kZqOk; }));
}

// What the daemon refuses is never silent: a stopped peer's queue in the daemon is full (its
// max_outgoing_bytes lowered here), so the daemon refuses the frames sent to it with LimitsExceeded,
// even those that ask for no answer. Each refusal is counted in a line, one a second at most, and
// the frames the peer gets afterwards plus those counted make all that were sent.
TEST_F(ZqBusTest, RefusedFramesAreLoggedOnceASecondWithTheirCount) {
    zq_test::PrivateBus bus;  // a daemon of its own, with a small queue per peer
    ASSERT_TRUE(bus.Start("<limit name=\"max_outgoing_bytes\">65536</limit>")) << bus.Error();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    pellmar_test::LogSink sink;
    ASSERT_TRUE(sink.Start(g_root->Path()));
    m_peers.push_back(std::make_unique<Process>());
    Process& stalled = *m_peers.back();
    ASSERT_TRUE(stalled.Start({zq_test::SelfDir() + "/zq_test_peer", "ZQSTALL"}, true));
    ASSERT_TRUE(stalled.WaitOutput("ready")) << stalled.Output();
    ConnectCaller();

    ASSERT_EQ(kill(stalled.Pid(), SIGSTOP), 0);
    constexpr int kFrames = 3000;
    std::vector<uint8_t> frame(500, 0);  // op 0 (echo, no answer asked for)
    const auto start = zq_test::Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        METHOD_DATA d{static_cast<int>(frame.size()), frame.data(), "ZQSTALL.Message", 0};
        ASSERT_EQ(dbs_send_method_async(&d, nullptr), kZqOk) << i;
        bus.Daemon().Pump(0);  // the daemon writes each refusal to its output: read, so it never blocks
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // over 3 s
    }
    ASSERT_EQ(kill(stalled.Pid(), SIGCONT), 0);
    const std::string refused = DBUS_ERROR_LIMITS_EXCEEDED;
    int queries = 0;
    uint32_t handled = 0;
    int logged = 0;
    EXPECT_TRUE(zq_test::WaitFor([&] {
        bus.Daemon().Pump(0);
        const uint32_t count = HandledCalls(bus.Address(), "ZQSTALL");  // 0: refused, not handled
        if (count == 0) return false;
        handled = count;
        ++queries;
        logged = FailureCounts(sink, "ZQSTALL.Message")[refused];
        return logged > 0 && static_cast<int>(handled) - queries + logged == kFrames;
    })) << handled - queries << " frames handled, " << logged << " refusals logged, of " << kFrames;
    const double seconds = std::chrono::duration<double>(zq_test::Clock::now() - start).count();
    int lines = 0;
    FailureCounts(sink, "ZQSTALL.Message", &lines);
    EXPECT_LE(lines, static_cast<int>(seconds) + 2) << "lines in " << seconds << " s";
    EXPECT_GE(lines, 2) << "a flood over seconds is more than one line";
    // The fixture's own daemon serves the teardown.
    dbs_connect_uninit();
    m_peers.clear();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
}


// The daemon counts what it holds for a stopped peer against the sender as well, and stops
// reading a sender past its max_incoming_bytes (lowered here to 24 MiB): before, frames without a
// handler to one stopped peer then stalled every call of the process. The layer holds at most
// kZqUnreadMax unread bytes per target: beyond, frames to the stopped peer fail at once, logged,
// the calls to the healthy peer are answered all the while, and the stopped peer gets every frame
// that was sent once it reads again, after which frames to it go through again.
TEST_F(ZqBusTest, FramesToAStoppedPeerNeverStallTheSender) {
    zq_test::PrivateBus bus;
    ASSERT_TRUE(bus.Start("<limit name=\"max_incoming_bytes\">25165824</limit>")) << bus.Error();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    pellmar_test::LogSink sink;
    ASSERT_TRUE(sink.Start(g_root->Path()));
    StartPeer("ZQPEER");
    Process& stalled = StartPeer("ZQSTALL");
    ConnectCaller();

    ASSERT_EQ(kill(stalled.Pid(), SIGSTOP), 0);
    std::vector<uint8_t> frame(60000, 0);  // op 0, no answer asked for
    int sent = 0, refused = 0;
    long worstUs = 0;
    for (int i = 0; i < 450; ++i) {
        METHOD_DATA d{static_cast<int>(frame.size()), frame.data(), "ZQSTALL.Message", 0};
        const int rc = dbs_send_method_async(&d, nullptr);
        ASSERT_TRUE(rc == kZqOk || rc == kZqErrPeerBusy) << rc;
        (rc == kZqOk ? sent : refused) += 1;
        bus.Daemon().Pump(0);
        if (i % 10 != 0) continue;
        std::vector<uint8_t> answer;
        const auto start = zq_test::Clock::now();
        ASSERT_EQ(Call({0, static_cast<uint8_t>(i)}, &answer, 5000), kZqOk) << "call to the healthy peer after " << i;
        worstUs = std::max<long>(worstUs, std::chrono::duration_cast<std::chrono::microseconds>(
                                              zq_test::Clock::now() - start).count());
    }
    EXPECT_LT(worstUs, 1000000) << "the slowest call to the healthy peer";
    EXPECT_GT(refused, 0);
    EXPECT_LE(static_cast<int64_t>(sent) * 60000, kZqUnreadMax);

    ASSERT_EQ(kill(stalled.Pid(), SIGCONT), 0);
    int queries = 0;
    uint32_t handled = 0;
    EXPECT_TRUE(zq_test::WaitFor([&] {
        bus.Daemon().Pump(0);
        const uint32_t count = HandledCalls(bus.Address(), "ZQSTALL");
        if (count == 0) return false;
        handled = count;
        ++queries;
        return static_cast<int>(handled) - queries == sent;
    })) << static_cast<int>(handled) - queries << " of " << sent << " frames handled";
    const std::string kind = "not sent (" + std::to_string(kZqUnreadMax >> 20) + " MiB not yet read)";
    EXPECT_TRUE(zq_test::WaitFor([&] { return FailureCounts(sink, "ZQSTALL.Message")[kind] == refused; }))
        << FailureCounts(sink, "ZQSTALL.Message")[kind] << " of " << refused << " refusals logged";
    // The peer read them: its Ping answered, frames to it are sent again.
    EXPECT_TRUE(zq_test::WaitFor([&] {
        METHOD_DATA d{static_cast<int>(frame.size()), frame.data(), "ZQSTALL.Message", 0};
        return dbs_send_method_async(&d, nullptr) == kZqOk;
    }));
    dbs_connect_uninit();
    for (auto& peer : m_peers) peer->CloseStdin();
    for (auto& peer : m_peers) peer->Wait();
    m_peers.clear();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
}

// ---- the bus daemon restarts ------------------------------------------------------------------

// The daemon goes away and comes back at the same address, 20 times (by turns killed as in a
// crash and stopped in order), while a sender keeps calling the peer through the layer, by
// blocking calls and by asynchronous sends. Every call is answered or fails at once with the
// layer's error, never running into its time limit; both layers (this process and the peer) come
// back each time with their names and subscriptions, log each loss and return once, and the
// peer's descriptors and threads stay as they were.
constexpr int kDaemonRestarts = 20;
constexpr int kRestartCallTimeoutMs = 4000;

std::mutex g_layerMtx;
std::vector<std::string> g_layerLines;
void KeepLayerLine(const char* line) {
    std::lock_guard<std::mutex> lock(g_layerMtx);
    g_layerLines.emplace_back(line);
}
int CountLayerLines(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_layerMtx);
    return static_cast<int>(std::count(g_layerLines.begin(), g_layerLines.end(), text));
}

// What the senders saw.
// A failure held back for the once-a-second rule still reaches the log while the bus is away,
// not only once it is back.
TEST_F(ZqBusTest, FailureHeldBackIsLoggedWhileTheBusIsAway) {
    pellmar_test::LogSink sink;
    ASSERT_TRUE(sink.Start(g_root->Path()));
    ConnectCaller();
    const std::string line = std::string("D-Bus frames to ZQNOBODY.Message failed: 1 x ") + DBUS_ERROR_SERVICE_UNKNOWN;
    EXPECT_EQ(Call({0, 1}, nullptr, 15000, 1024, "ZQNOBODY.Message"), kZqErrRemote);
    ASSERT_TRUE(sink.WaitLine(line, 1));
    EXPECT_EQ(Call({0, 2}, nullptr, 15000, 1024, "ZQNOBODY.Message"), kZqErrRemote);  // held back
    m_bus.StopDaemon(SIGKILL);
    EXPECT_TRUE(sink.WaitLine(line, 2)) << "the held failure waited for the bus";
    ASSERT_TRUE(m_bus.StartDaemon()) << m_bus.Error();
}

struct RestartTally {
    std::atomic<uint32_t> answered{0};
    std::atomic<uint32_t> refused{0};  // failed at once: not connected, or the bus's error
    std::atomic<int64_t> worstRefusalUs{0};
    std::atomic<uint32_t> asyncAnswers{0};
    std::mutex mtx;
    std::vector<std::string> faults;  // anything else, the first few

    void Fault(const std::string& what) {
        std::lock_guard<std::mutex> lock(mtx);
        if (faults.size() < 10) faults.push_back(what);
    }
    void Refused(int64_t us) {
        ++refused;
        int64_t worst = worstRefusalUs.load();
        while (us > worst && !worstRefusalUs.compare_exchange_weak(worst, us)) {
        }
    }
};
RestartTally* g_restartTally = nullptr;
int CountAsyncAnswer(int, void*) {
    if (g_restartTally != nullptr) ++g_restartTally->asyncAnswers;
    return 0;
}

TEST_F(ZqBusTest, BackOnTheBusAfterEachDaemonRestartWhileEveryCallEndsInTime) {
    {
        std::lock_guard<std::mutex> lock(g_layerMtx);
        g_layerLines.clear();
    }
    dbs_set_log_handler(&KeepLayerLine);
    Process& peer = StartPeer("ZQPEER");
    ConnectCaller();
    std::vector<uint8_t> first;
    ASSERT_EQ(Call({0, 1}, &first), kZqOk);
    const int peerFds = zq_test::OpenFds(peer.Pid());
    const int peerThreads = zq_test::Threads(peer.Pid());
    ASSERT_GT(peerFds, 0);

    RestartTally tally;
    g_restartTally = &tally;
    std::atomic<bool> stop{false};
    std::thread syncSender([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            std::vector<uint8_t> call = {0};
            Put32(&call, i);
            std::vector<uint8_t> answer;
            const auto start = zq_test::Clock::now();
            const int rc = Call(call, &answer, kRestartCallTimeoutMs);
            const int64_t us =
                std::chrono::duration_cast<std::chrono::microseconds>(zq_test::Clock::now() - start).count();
            if (rc == kZqOk && answer == call) {
                ++tally.answered;
            } else if (rc == kZqErrNotConnected || rc == kZqErrRemote) {
                tally.Refused(us);
            } else {
                tally.Fault("call " + std::to_string(i) + ": " + std::to_string(rc) + " after " +
                            std::to_string(us) + " us");
            }
            if (us >= kRestartCallTimeoutMs * 1000LL) {
                tally.Fault("call " + std::to_string(i) + " waited " + std::to_string(us) + " us");
            }
            // Refused at once: the next try follows a moment later, not in a busy loop.
            if (rc != kZqOk) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread asyncSender([&] {
        uint8_t call[3] = {0, 0xA5, 0x5A};
        METHOD_DATA d{3, call, "ZQPEER.Message", kRestartCallTimeoutMs};
        while (!stop.load()) {
            const auto start = zq_test::Clock::now();
            const int rc = dbs_send_method_async(&d, &CountAsyncAnswer);
            const int64_t us =
                std::chrono::duration_cast<std::chrono::microseconds>(zq_test::Clock::now() - start).count();
            if (rc != kZqOk && rc != kZqErrNotConnected) tally.Fault("async send: " + std::to_string(rc));
            if (us >= kRestartCallTimeoutMs * 1000LL) tally.Fault("async send took " + std::to_string(us) + " us");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    int64_t worstBackMs = 0;
    for (int round = 1; round <= kDaemonRestarts && !HasFailure(); ++round) {
        const uint32_t refusedBefore = tally.refused.load();
        m_bus.StopDaemon(round % 2 != 0 ? SIGKILL : SIGTERM);
        // Away: the calls fail at once.
        EXPECT_TRUE(zq_test::WaitFor([&] { return tally.refused.load() > refusedBefore; }))
            << "round " << round << ": no call failed while the bus was away";
        ASSERT_TRUE(m_bus.StartDaemon()) << m_bus.Error();
        const auto back = zq_test::Clock::now();
        const uint32_t answeredBefore = tally.answered.load();
        EXPECT_TRUE(zq_test::WaitFor([&] { return tally.answered.load() > answeredBefore + 1; }))
            << "round " << round << ": the peer never answered again";
        worstBackMs = std::max<int64_t>(
            worstBackMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(zq_test::Clock::now() - back).count());
    }
    stop = true;
    syncSender.join();
    asyncSender.join();
    {
        std::lock_guard<std::mutex> lock(tally.mtx);
        EXPECT_TRUE(tally.faults.empty()) << tally.faults.size() << " faults, the first: " << tally.faults[0];
    }
    EXPECT_GT(tally.asyncAnswers.load(), 0u);

    // The peer's subscription is back too: a signal reaches it.
    std::vector<uint8_t> pings;
    ASSERT_EQ(Call({7}, &pings), kZqOk);
    const uint32_t pingsBefore = Get32(pings, 0);
    zq_test::SignalSource source;
    ASSERT_TRUE(source.Connect(m_bus.Address(), "zqtest", "sig_ping"));
    ASSERT_TRUE(source.Send());
    EXPECT_TRUE(zq_test::WaitFor([&] {
        return Call({7}, &pings) == kZqOk && pings.size() == 4 && Get32(pings, 0) > pingsBefore;
    })) << "the peer's signal subscription did not come back";

    // One line each way per restart, naming the bus name.
    EXPECT_TRUE(zq_test::WaitFor([] {
        return CountLayerLines("D-Bus connection back: org.evstation.ZQTEST is on the bus again") == kDaemonRestarts;
    }));
    EXPECT_EQ(CountLayerLines("D-Bus connection lost: org.evstation.ZQTEST is off the bus until the bus is back"),
              kDaemonRestarts);
    {
        std::lock_guard<std::mutex> lock(g_layerMtx);
        EXPECT_EQ(g_layerLines.size(), 2u * kDaemonRestarts);
    }

    // Nothing of the lost connections stays in the peer.
    EXPECT_TRUE(zq_test::WaitFor([&] { return zq_test::OpenFds(peer.Pid()) == peerFds; }))
        << zq_test::OpenFds(peer.Pid()) << " descriptors, " << peerFds << " before";
    EXPECT_EQ(zq_test::Threads(peer.Pid()), peerThreads);
    std::printf("%u calls answered, %u refused (the slowest refusal %.1f ms), %u async answers; "
                "answered again at most %lld ms after the daemon was back\n",
                tally.answered.load(), tally.refused.load(), tally.worstRefusalUs.load() / 1000.0,
                tally.asyncAnswers.load(), static_cast<long long>(worstBackMs));
    g_restartTally = nullptr;
    dbs_set_log_handler(nullptr);
}

}  // namespace
