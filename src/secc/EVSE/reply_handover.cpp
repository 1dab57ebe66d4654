// EvseInterface's serial link and the request/reply hand-over (ReplyHandover) shared by the board
// adapters.
#include "EVSE/reply_handover.h"

#include "EVSE/EVSE.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "debug_log.h"
#include "mono_clock.h"
#include "muart.h"

namespace {

// Bytes of one receive step and its wait.
constexpr int kRecvChunk = 1024;
constexpr int kRecvWaitMs = 10;

}  // namespace

int EvseInterface::SendToEVSE(const unsigned char* data, int len) {
    if (m_evseFD < 0) return -1;  // no port open (descriptor 0 is a valid one)
    int written;
    {
        std::lock_guard<std::mutex> lock(m_muteMsg);
        written = muart_write(m_evseFD, data, len);
    }
    DBG_OUT(DBG_DEBUG, "E %d:Send to EVSE:", m_gunID);
    DBG_HEX(DBG_DEBUG, data, len);
    DBG_OUT_RAW(DBG_DEBUG, "\n");
    return written;
}

int EvseInterface::RecvFromEVSE() {
    if (m_evseFD < 0) return 0;
    unsigned char buffer[kRecvChunk];
    const int n = muart_read_with_timeout(m_evseFD, buffer, sizeof(buffer), kRecvWaitMs);
    if (n <= 0) return n;
    DBG_OUT(DBG_DEBUG, "E %d:Recv %d bytes:", m_gunID, n);
    DBG_HEX(DBG_DEBUG, buffer, n);
    DBG_OUT_RAW(DBG_DEBUG, "\n");
    Decode(buffer, n, &m_msg);
    return n;
}

int EvseInterface::Decode(const unsigned char* data, int len, EVSE_MSG_T* msg) { return 0; }

int EvseInterface::DispatchMsg(EVSE_MSG_T* msg) { return 0; }

bool ReplyHandover::OfferWaitMsg(const EVSE_MSG_T* msg) {
    std::lock_guard<std::mutex> lock(m_muteMsg);
    if (m_bWaitMsgComplete || msg->msg_type != m_waitMsgType) return false;
    m_waitMsg = *msg;
    m_bWaitMsgComplete = true;
    m_replyOffered.notify_all();
    return true;
}

void ReplyHandover::ArmWaitMsg(unsigned char type) {
    std::lock_guard<std::mutex> lock(m_muteMsg);
    m_waitMsgType = type;
    m_bWaitMsgComplete = false;
    m_bWaitMsgArmed = true;
}

bool ReplyHandover::WaitMsg(EVSE_MSG_T* out, unsigned char type, int ms) {
    station::MonoDeadline deadline;  // the real monotonic clock: the board answers in real time
    deadline.Start(ms);
    std::unique_lock<std::mutex> lock(m_muteMsg);
    // A slot armed for this type before the request went out keeps what it holds: the reply may
    // already be in. Otherwise (no ArmWaitMsg, or one for another type) arm it now.
    if (!m_bWaitMsgArmed || m_waitMsgType != type) {
        m_waitMsgType = type;
        m_bWaitMsgComplete = false;
    }
    m_bWaitMsgArmed = false;
    // The wait releases the lock; the reply is taken and the slot freed in one step under it, so
    // that the adapter thread never offers a second message into a slot that is being read.
    while (!m_bWaitMsgComplete) {
        const int64_t left = deadline.RemainingMs();
        if (left <= 0) break;
        m_replyOffered.wait_for(lock, std::chrono::milliseconds(left));
    }
    if (m_bWaitMsgComplete) {
        if (out != nullptr) *out = m_waitMsg;
        m_waitMsgType = 0;
        return true;
    }
    // Time-out: the slot keeps waiting for this type, so a late reply is still stored (and
    // emptied by the next request's ArmWaitMsg or WaitMsg).
    return false;
}
