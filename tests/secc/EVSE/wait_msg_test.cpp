// The serial request/reply hand-over against a pseudo-terminal that plays the controller board:
// the adapter thread reads and decodes the link (FF 6A A6 frames), a request waits for the reply
// with its command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "EVSE/EVSE.h"
#include "evse_fakes.h"
#include "muart.h"

using namespace evse_test;

namespace {

constexpr uint8_t kCmdCableCheck = 0x0B;
constexpr uint8_t kCmdReport = 0x30;

// An adapter with a serial link: decodes the controller frame and offers each message to the
// waiting request first, as the board adapters do.
class SerialEvse : public EvseInterface, private EvseFrameDecoder::Listener {
public:
    explicit SerialEvse(int fd) : EvseInterface(0), m_decoder(kEvseLinkTagNolt) { m_evseFD = fd; }
    ~SerialEvse() override {
        TerminateObserveThread();
        m_evseFD = -1;  // the test owns the descriptor
    }
    int Decode(const unsigned char* data, int len, EVSE_MSG_T* msg) override {
        return m_decoder.Decode(data, len, msg, *this);
    }
    int DispatchMsg(EVSE_MSG_T* msg) override {
        if (!OfferWaitMsg(msg)) ++m_unsolicited;
        return 0;
    }
    bool Complete() {
        std::lock_guard<std::mutex> lock(m_muteMsg);
        return m_bWaitMsgComplete;
    }
    uint8_t StoredType() {
        std::lock_guard<std::mutex> lock(m_muteMsg);
        return m_waitMsg.msg_type;
    }
    std::atomic<int> m_unsolicited{0};

private:
    void OnFrame(EVSE_MSG_T* msg) override { DispatchMsg(msg); }
    EvseFrameDecoder m_decoder;
};

// The board end of the pseudo-terminal.
class Board {
public:
    Board() {
        int slave = -1;
        if (openpty(&m_master, &slave, nullptr, nullptr, nullptr) != 0) return;
        m_slave = slave;
        muart_setup(m_slave, 38400, 8, 1, 'N');
        muart_setup(m_master, 38400, 8, 1, 'N');
    }
    ~Board() {
        if (m_thread.joinable()) m_thread.join();
        if (m_master >= 0) close(m_master);
        if (m_slave >= 0) close(m_slave);
    }
    // Waits for one request frame and answers it with the same command after `delayMs`.
    void AnswerAfter(int delayMs, const uint8_t* data, int len) {
        std::vector<uint8_t> body(data, data + len);
        m_thread = std::thread([this, delayMs, body] {
            uint8_t request[256];
            const int n = muart_read_timelimit(m_master, request, sizeof(request), 2000, 20);
            EvseFrameView view{};
            if (n <= 0 || EvseFrameParse(request, n, &view) != kEvseFrameOk) {
                m_requestOk = false;
                return;
            }
            m_requestOk = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            Write(static_cast<uint8_t>(view.funcCode & 0xFF), body.data(), static_cast<int>(body.size()));
        });
    }
    void Write(uint8_t cmd, const uint8_t* data, int len) {
        uint8_t frame[64];
        const int n = EvseFrameEncode(kEvseLinkTagNolt, cmd, m_nextId++, data, len, frame, sizeof(frame));
        if (n > 0) muart_write(m_master, frame, n);
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    int m_master = -1;
    int m_slave = -1;
    std::atomic<bool> m_requestOk{false};

private:
    std::thread m_thread;
    uint16_t m_nextId = 1;
};

int Request(EvseInterface& evse, uint8_t cmd) {
    const uint8_t data[2] = {0x01, 0x02};
    uint8_t frame[32];
    const int n = EvseFrameEncode(kEvseLinkTagNolt, cmd, 7, data, sizeof(data), frame, sizeof(frame));
    return evse.SendToEVSE(frame, n);
}

TEST(WaitMsg, ReplyWithinTheWaitIsHandedOverAndOthersAreNot) {
    Board board;
    ASSERT_GE(board.m_slave, 0);
    SerialEvse evse(board.m_slave);
    ASSERT_TRUE(evse.CreateObserveThread(1000));

    // A board report of another command meanwhile is not taken as the reply.
    const uint8_t report[1] = {0x55};
    board.Write(kCmdReport, report, sizeof(report));
    const uint8_t answer[3] = {0x0A, 0x0B, 0x0C};
    board.AnswerAfter(100, answer, sizeof(answer));
    ASSERT_GT(Request(evse, kCmdCableCheck), 0);
    EVSE_MSG_T reply{};
    ASSERT_TRUE(evse.WaitMsg(&reply, kCmdCableCheck, kEvseReplyTimeoutMs));
    board.Join();
    EXPECT_TRUE(board.m_requestOk.load()) << "the board got a well-formed request";
    EXPECT_EQ(reply.msg_type, kCmdCableCheck);
    ASSERT_EQ(reply.length, 3);
    EXPECT_EQ(0, std::memcmp(reply.body, answer, 3));
    EXPECT_EQ(evse.m_unsolicited.load(), 1);

    // The slot is free again: a second copy of the reply is not taken.
    board.Write(kCmdCableCheck, answer, sizeof(answer));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(evse.m_unsolicited.load(), 2);
}

TEST(WaitMsg, LateReplyIsStoredButNotUsedByItsRequest) {
    Board board;
    ASSERT_GE(board.m_slave, 0);
    SerialEvse evse(board.m_slave);
    ASSERT_TRUE(evse.CreateObserveThread(1000));

    const uint8_t answer[1] = {0x99};
    board.AnswerAfter(kEvseReplyTimeoutMs + 500, answer, sizeof(answer));
    ASSERT_GT(Request(evse, kCmdCableCheck), 0);
    EVSE_MSG_T reply{};
    EXPECT_FALSE(evse.WaitMsg(&reply, kCmdCableCheck, kEvseReplyTimeoutMs));
    EXPECT_FALSE(evse.Complete());
    board.Join();
    for (int i = 0; i < 200 && !evse.Complete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(evse.Complete()) << "the late reply of the awaited type is still stored";
    EXPECT_EQ(evse.StoredType(), kCmdCableCheck);

    // The next request starts over and does not take the stale reply.
    EXPECT_FALSE(evse.WaitMsg(&reply, kCmdCableCheck, 50));
}

// A board that answers at once: the reply is decoded and offered from within the send, before
// the requesting thread returns from it (as when the adapter thread runs first).
class ImmediateBoardEvse : public EvseInterface {
public:
    ImmediateBoardEvse() : EvseInterface(0) {}
    int SendToEVSE(const unsigned char* /*data*/, int len) override {
        EVSE_MSG_T reply{};
        reply.msg_type = m_answerType;
        reply.length = 1;
        reply.body[0] = 0x5A;
        m_taken = OfferWaitMsg(&reply);
        return len;
    }
    uint8_t m_answerType = kCmdCableCheck;
    bool m_taken = false;
};

TEST(WaitMsg, SlotArmedBeforeTheSendTakesAnImmediateReply) {
    ImmediateBoardEvse evse;
    evse.ArmWaitMsg(kCmdCableCheck);
    ASSERT_GT(Request(evse, kCmdCableCheck), 0);
    EXPECT_TRUE(evse.m_taken) << "the reply found its request waiting";
    EVSE_MSG_T reply{};
    ASSERT_TRUE(evse.WaitMsg(&reply, kCmdCableCheck, 50));
    EXPECT_EQ(reply.msg_type, kCmdCableCheck);
    ASSERT_EQ(reply.length, 1);
    EXPECT_EQ(reply.body[0], 0x5A);

    // The next request of the same type does not see that reply again.
    evse.m_answerType = kCmdReport;  // the board answers with something else this time
    evse.ArmWaitMsg(kCmdCableCheck);
    ASSERT_GT(Request(evse, kCmdCableCheck), 0);
    EXPECT_FALSE(evse.m_taken);
    EXPECT_FALSE(evse.WaitMsg(&reply, kCmdCableCheck, 20));
}

TEST(WaitMsg, ArmedSlotTakesOnlyTheAwaitedType) {
    struct Case {
        const char* name;
        uint8_t armed;        // type armed before the send
        uint8_t answered;     // type of the immediate reply
        bool expectReply;     // WaitMsg(kCmdCableCheck) gets it
    };
    const Case cases[] = {
        {"same type", kCmdCableCheck, kCmdCableCheck, true},
        {"armed for another request", kCmdReport, kCmdCableCheck, false},
        {"reply of another type", kCmdCableCheck, kCmdReport, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImmediateBoardEvse evse;
        evse.m_answerType = c.answered;
        evse.ArmWaitMsg(c.armed);
        ASSERT_GT(Request(evse, kCmdCableCheck), 0);
        EVSE_MSG_T reply{};
        EXPECT_EQ(evse.WaitMsg(&reply, kCmdCableCheck, 20), c.expectReply);
    }
}

TEST(SerialLink, WriteNeedsAnOpenPortAndDescriptorZeroIsOne) {
    EvseInterface closed(0);
    const uint8_t byte = 0x42;
    EXPECT_EQ(closed.SendToEVSE(&byte, 1), -1);
    EXPECT_EQ(closed.RecvFromEVSE(), 0);

    Board board;
    ASSERT_GE(board.m_slave, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In the child the link is descriptor 0 (standard input replaced by the port).
        if (dup2(board.m_slave, 0) != 0) _exit(2);
        int written = 0;
        {
            EvseInterface evse(0);
            evse.m_evseFD = 0;
            written = evse.SendToEVSE(&byte, 1);
        }
        const bool closedByDestructor = fcntl(0, F_GETFD) == -1;
        _exit(written != 1 ? 1 : closedByDestructor ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    uint8_t got = 0;
    EXPECT_EQ(muart_read_with_timeout(board.m_master, &got, 1, 1000), 1);
    EXPECT_EQ(got, byte);
}

}  // namespace
