// NoltEVSE: serial link, heartbeat and credit, the Init exchange, forced stops, frame writer and
// reader, and the request/reply wait. The V2G request hooks are in NoltEVSE_requests.cpp.
#include "EVSE/nolt/NoltEVSE.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "JxUtils.h"
#include "debug_log.h"
#include "muart.h"
#include "station_path.h"

namespace {

// Init reply: the protocol version secc speaks and the text after the EVSE ID.
constexpr uint8_t kNoltVersionMajor = 1;
constexpr uint8_t kNoltVersionMinor = 0;
constexpr const char* kNoltBuildText = "Nolt-SECC " __DATE__;

}  // namespace

NoltEVSE::NoltEVSE(int gun) : EvseInterface(gun), m_heartbeatTime(m_pHeartClock->NowMs()) {}

NoltEVSE::~NoltEVSE() {
    // The adapter thread calls this object's overrides: stop it while they still exist.
    TerminateObserveThread();
}

void NoltEVSE::SetHeartbeatClock(const station::Clock& clock) {
    m_pHeartClock = &clock;
    m_heartbeatTime = clock.NowMs();
}

// ---- start-up and the adapter turn ----------------------------------------------------------

int NoltEVSE::Initialize() {
    const int result = EvseInterface::Initialize();
    if (result < 0) return result;
    if (OpenPort() < 0) return -1;
    return result;
}

int NoltEVSE::OpenPort() {
    const std::string device = StationPath(kDevice);
    const int fd = muart_open(device.c_str());
    m_evseFD = fd;
    if (fd < 0) {
        // Start-up goes on without the board: every frame is then refused, so every request that
        // needs an answer counts as unanswered and stops the charge (SendMsg, Request).
        DBG_OUT(DBG_ALERT, "open device error. %s\n", device.c_str());
        return -1;
    }
    muart_setup(fd, kBaud, 8, 1, 'N');
    return 0;
}

int NoltEVSE::TskProc() {
    const int result = EvseInterface::TskProc();
    if (result < 0) return result;
    HeartbeatStep();
    return 0;
}

void NoltEVSE::HeartbeatStep() {
    if (m_pHeartClock->NowMs() - m_heartbeatTime < kHeartbeatPeriodMs) return;
    if (m_nHeartSecond.load() <= 0) {
        // The board has been silent for the whole credit. A charge is stopped once per loss:
        // while high-level communication is enabled (SLAC matched, no session yet) and also when
        // a session is registered, since the handshake switches HLC off and a running charge
        // would otherwise go on without a board.
        if (!m_bLossStopDone && (m_bHLCEnabled.load() || RegisteredSession() != nullptr)) {
            m_bLossStopDone = true;
            DBG_OUT(DBG_ERR, "E %d:Heartbeat lost, stop charging\n", m_gunID);
            StopChargProcess(ERR_NOLT_HEARTBEAT_LOST);
        }
        EnableSLAC(false);
    }
    Heartbeat();
    m_heartbeatTime = m_pHeartClock->NowMs();
}

int NoltEVSE::Heartbeat() {
    const int credit = m_nHeartSecond.load();
    NoltHeartbeat hb;
    {
        std::lock_guard<std::mutex> lock(m_muteSession);
        if (m_pSession != nullptr) {
            hb.status |= kNoltHeartSessionRegistered;
            hb.state = static_cast<uint8_t>(m_pSession->GetState());
        }
    }
    const bool slacEnabled = m_bSLACEnabled.load();
    if (!slacEnabled) hb.status |= kNoltHeartSlacDisabled;
    // While SLAC is off no plug event may have been taken up yet: the CP tells the board anyway.
    if (m_emPlugStatus.load() != kPlugOut || (!slacEnabled && CPStatus() == kCPVol_9V)) {
        hb.status |= kNoltHeartVehiclePlugged;
    }
    if (credit <= 0) hb.status |= kNoltHeartBoardSilent;
    uint8_t data[kNoltHeartLen];
    const int result = SendMsg(kNoltMSgHeart, data, hb.Encode(data, sizeof data));
    // The credit keeps falling while the board stays silent; it stops short of the int range.
    if (credit > INT_MIN) m_nHeartSecond = credit - 1;
    return result;
}

// ---- stops and CP events ---------------------------------------------------------------------

void NoltEVSE::StopChargProcess(int code) {
    EvseInterface::StopChargProcess(code);
    if (code == 0) return;  // the board's own force stop needs no reason
    uint8_t data[kNoltStopReasonLen];
    SendMsg(kNoltMsgStopReason, data, NoltStopReason::FromCode(code).Encode(data, sizeof data));
}

int NoltEVSE::EventPlug(PLUG_OPER_T operType) { return EvseInterface::EventPlug(operType); }

int NoltEVSE::EventCPVoltage(CP_STATUS_T state) {
    const int result = EvseInterface::EventCPVoltage(state);
    if (result < 0) return result;
    NoltCpEvent ev;
    ev.voltage = NoltCpVoltage(CpVoltage());
    ev.plug = static_cast<uint8_t>(m_emPlugStatus.load());
    uint8_t data[kNoltCpEventLen];
    SendMsg(kNoltMsgCPEvent, data, ev.Encode(data, sizeof data));
    return result;
}

// ---- frames from the board -------------------------------------------------------------------

int NoltEVSE::Decode(const unsigned char* data, int len, EVSE_MSG_T* msg) {
    return m_decoder.Decode(data, len, msg, *this);
}

void NoltEVSE::OnFrame(EVSE_MSG_T* msg) {
    DBG_OUT(DBG_DEBUG, "Recv from EVSE:cmd=%02X Len=%d pdat = ", msg->msg_type, msg->length);
    DBG_HEX(DBG_DEBUG, msg->body, msg->length);
    DBG_OUT_RAW(DBG_DEBUG, "\n");
    DispatchMsg(msg);
}

void NoltEVSE::OnCrcError(uint16_t computed, uint16_t received) {
    DBG_OUT(DBG_WARNIG, "Check sum error. %04x != %04x\n", computed, received);
}

void NoltEVSE::OnBadLength(uint16_t length) {
    DBG_OUT(DBG_WARNIG, "E %d:Frame length %u out of range, dropped\n", m_gunID,
            static_cast<unsigned>(length));
}

int NoltEVSE::DispatchMsg(EVSE_MSG_T* msg) {
    if (OfferWaitMsg(msg)) return 0;  // the reply a request waits for
    switch (msg->msg_type) {
        case kNoltMSgHeart:
            m_nHeartSecond = kHeartbeatCredit;
            m_bLossStopDone = false;
            break;
        case kNoltMsgInit:
            OnInitRequest();
            break;
        case kNoltMsgForceStop:
            StopChargProcess(0);
            break;
        default:
            DBG_OUT(DBG_WARNIG, "Exception Message. type = %02x body = ", msg->msg_type);
            DBG_HEX(DBG_WARNIG, msg->body, msg->length);
            DBG_OUT_RAW(DBG_WARNIG, "\n");
            break;
    }
    return 0;
}

void NoltEVSE::OnInitRequest() {
    DBG_OUT(DBG_NOTICE, "NoltEVSE initializeReq...\n");
    NoltInitReply reply;
    struct tm local {};
    jx_get_local_time(&local);
    char time[kNoltInitTimeField] = {};
    std::strftime(time, sizeof time, "%Y%m%d%H%M%S", &local);
    reply.time = time;
    reply.versionMajor = kNoltVersionMajor;
    reply.versionMinor = kNoltVersionMinor;
    reply.evseId = m_evseID;
    reply.other = kNoltBuildText;
    uint8_t data[kNoltInitReplyLen];
    SendMsg(kNoltMsgInit, data, reply.Encode(data, sizeof data));

    m_nHeartSecond = kHeartbeatCredit;
    m_bLossStopDone = false;
    EnableSLAC(true);
    if (m_emPlugStatus.load() == kPlugIn) {
        // A vehicle came while the board was away: report the CP again and take the plug-in up
        // anew, so that SLAC starts now that it is allowed.
        EnableHLC(false);
        EventCPVoltage(CPStatus());
        EventPlug(m_emPlugStatus.load());
    }
}

// ---- frames to the board and the reply wait --------------------------------------------------

int NoltEVSE::SendMsg(unsigned char cmd, const unsigned char* data, int len) {
    if (m_evseFD < 0) {
        // No port: the frame is refused here rather than written to a descriptor that is not the
        // board's. The caller treats a refused request as unanswered.
        DBG_OUT(DBG_DEBUG, "E %d:No serial port, frame %02X not sent\n", m_gunID, cmd);
        return -1;
    }
    if (!DBG_ASSERT(len >= 0 && len < MAX_EVSE_MSG_SIZE - MSG_CONTAINER_SIZE)) return -1;
    const uint16_t id = m_msgIdx.Next();
    DBG_OUT(DBG_DEBUG, "NoltEVSE SendMsg. msg_id=%04X cmd=%02X dat_length %d pdat = ", id, cmd, len);
    if (len > 0) DBG_HEX(DBG_DEBUG, data, len);
    DBG_OUT_RAW(DBG_DEBUG, "\n");
    uint8_t frame[MAX_EVSE_MSG_SIZE];
    const int n = EvseFrameEncode(kEvseLinkTagNolt, cmd, id, data, len, frame, sizeof frame);
    if (!DBG_ASSERT(n > 0)) return -1;
    return SendToEVSE(frame, n);
}

bool NoltEVSE::Request(uint8_t cmd, const uint8_t* data, int len, EVSE_MSG_T* reply) {
    // The reply slot is armed before the frame goes out, so a board (or a pseudo-terminal) that
    // answers before this thread gets to wait still finds the request waiting for it.
    {
        std::lock_guard<std::mutex> lock(m_muteMsg);
        m_waitMsgType = cmd;
        m_bWaitMsgComplete = false;
    }
    if (SendMsg(cmd, data, len) < 0) {
        DBG_OUT(DBG_ERR, "E %d:Request %02X not sent\n", m_gunID, cmd);
        std::lock_guard<std::mutex> lock(m_muteMsg);
        m_bWaitMsgComplete = true;
        m_waitMsgType = 0;
        return false;
    }
    station::MonoDeadline deadline;  // the board answers in real time
    deadline.Start(kEvseReplyTimeoutMs);
    while (!deadline.Expired()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(m_muteMsg);
        if (m_bWaitMsgComplete) {
            *reply = m_waitMsg;
            m_waitMsgType = 0;
            return true;
        }
    }
    // A late reply is still taken into the slot and overwritten by the next request's wait.
    return false;
}

int NoltEVSE::NoReply(int code) {
    TimeoutAction(code);
    return ERR_EVSE_NO_REPLY;
}

// ---- status blocks ---------------------------------------------------------------------------

void NoltEVSE::SeperateEVSEStatus(const unsigned char* block) {
    NoltEvseStatus st;
    st.Get(block);
    ApplyEVSEStatus(st);
}

void NoltEVSE::ApplyEVSEStatus(const NoltEvseStatus& st) {
    SetNotification(static_cast<EVSENotificationType>(st.notification), st.notificationMaxDelay);
    m_emIsolationLevel = static_cast<IsolationLevelType>(st.isolation);
    m_emStatusCode = static_cast<DC_EVSEStatusCodeType>(st.statusCode);
    DumpEVSEStatus();
}

bool NoltEVSE::CheckReplyEnums(const char* what, int responseCode, int processing,
                               const NoltEvseStatus* st) {
    // The board's bytes become enumerations of the V2G response; a value outside its type would
    // reach the vehicle as nonsense (and is no valid value of the enumeration here), so such a
    // reply is refused like a short one.
    bool ok = responseCode >= 0 && responseCode <= kResponseCodeType_FAILED_EVSEPresentVoltageToLow;
    if (processing >= 0) {
        ok = ok && processing <= kEVSEProcessingType_Ongoing_WaitingForCustomerInteraction;
    }
    if (st != nullptr) {
        ok = ok && st->notification <= kEVSENotificationType_ReNegotiation &&
             st->isolation <= kIsolationLevelType_No_IMD &&
             st->statusCode <= kDC_EVSEStatusCodeType_Reserved_C;
    }
    if (!ok) {
        DBG_OUT(DBG_ERR,
                "E %d:%s reply with values out of range: ResponseCode %d processing %d notification %d "
                "isolation %d status %d\n",
                m_gunID, what, responseCode, processing, st != nullptr ? st->notification : -1,
                st != nullptr ? st->isolation : -1, st != nullptr ? st->statusCode : -1);
    }
    return ok;
}
