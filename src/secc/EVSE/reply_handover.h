// ReplyHandover: the slot through which a serial board adapter hands a decoded reply from its own
// thread to the thread that sent the request and waits for it.
//
// The requesting thread calls ArmWaitMsg(type) before the request frame is written, then
// WaitMsg(out, type, ms). Armed first, the slot also takes a reply that the adapter thread
// decodes before the requesting thread gets to wait (a board, or a pseudo-terminal, may answer at
// once). The adapter thread offers each decoded message with OfferWaitMsg.
//
// m_muteMsg guards the slot; the adapter also holds it for its serial writes and meter record. It
// is released while waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "frame/evse_frame.h"

class ReplyHandover {
public:
    //   ArmWaitMsg  empties the slot (a stale late reply included) and awaits `type`.
    //   WaitMsg     waits up to `ms` (woken when the reply is offered) for the armed reply; true and the reply
    //               in *out when it came. Without a matching ArmWaitMsg it arms the slot itself
    //               first (a reply that came before that is then not seen). A reply that comes
    //               after the time-out is still stored, but not used by this request.
    void ArmWaitMsg(unsigned char type);
    bool WaitMsg(EVSE_MSG_T* out, unsigned char type, int ms);

    std::mutex m_muteMsg;
    EVSE_MSG_T m_waitMsg{};
    uint8_t m_waitMsgType = 0;
    bool m_bWaitMsgComplete = true;
    bool m_bWaitMsgArmed = false;  // ArmWaitMsg ran and its WaitMsg has not yet begun
    std::condition_variable m_replyOffered;  // signalled (under m_muteMsg) when the slot is filled

protected:
    // Offers a decoded message to the request that waits for it (serial adapters call this first
    // in DispatchMsg): true when it was the awaited reply and has been taken.
    bool OfferWaitMsg(const EVSE_MSG_T* msg);
};
