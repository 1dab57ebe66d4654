// TulInterface: serial link, receive decoder, board commands (init, start, all stop) and the
// reports to the board. The V2G request messages are in TulEVSE_msgs.cpp.
#include "EVSE/tul/TulEVSE.h"

#include <cstring>

#include "debug_log.h"
#include "muart.h"
#include "station_path.h"

namespace {

// The gun number is the index, so Initialize refuses everything but 0 and 1 before it looks a path
// up here.
const char* const kTulDevice[2] = {"/dev/ttymxc6", "/dev/ttymxc7"};
constexpr int kTulBaud = 38400;
// The two directions use different start pairs, and the decoder reacts only to the board's pair,
// so an "XJ" frame of this side would never be decoded as a board message.
constexpr uint8_t kStartToBoard[2] = {'X', 'J'};
constexpr uint8_t kStartFromBoard[2] = {'T', 'L'};

// An empty payload gives 0. The largest payload, 255 bytes of 255, gives 65025, so the sum never
// wraps and its upper two bytes on the wire are 0.
uint32_t SumOf(const unsigned char* data, int len) {
    uint32_t sum = 0;
    for (int i = 0; i < len; ++i) sum += data[i];
    return sum;
}

}  // namespace

TulInterface::TulInterface(int gun) : EvseInterface(gun) { m_decodeStatus = 0; }

TulInterface::~TulInterface() {
    // The adapter thread calls this object's overrides: stop it while they still exist.
    TerminateObserveThread();
}

int TulInterface::TskProc() {
    EvseInterface::TskProc();
    return 0;
}

// The base is initialised first and its negative result is passed on unchanged. After that, -2
// means a gun number without a device and -1 a port that did not open. m_evseFD is set only once
// the port is open.
int TulInterface::Initialize() {
    const int result = EvseInterface::Initialize();
    if (result < 0) return result;
    if (m_gunID != 0 && m_gunID != 1) return -2;
    const std::string path = StationPath(kTulDevice[m_gunID]);
    const int fd = muart_open(path.c_str());
    if (fd < 0) {
        // Without a port every request writes nothing and ends in its reply time-out.
        DBG_OUT(DBG_ALERT, "E %d:open device error. %s\n", m_gunID, path.c_str());
        return -1;
    }
    m_evseFD = fd;
    muart_setup(fd, kTulBaud, 8, 1, 'N');
    return 0;
}

// ---- frames --------------------------------------------------------------------------------

int TulInterface::SendMsg(unsigned char cmd, const unsigned char* data, int len) {
    // A null pointer counts as an empty payload whatever length came with it, so the copy below
    // never reads from null.
    if (data == nullptr) len = 0;
    if (len < 0 || len > kMaxPayload) {
        DBG_OUT(DBG_ERR, "E %d:Tul SendMsg refused: %d payload bytes\n", m_gunID, len);
        return -1;
    }
    // Sized for the largest payload, which is why the length check has to come before anything is
    // written. Only the first len + 8 bytes are sent.
    unsigned char frame[kMaxPayload + kFrameOverhead];
    frame[0] = kStartToBoard[0];
    frame[1] = kStartToBoard[1];
    frame[2] = cmd;
    frame[3] = static_cast<unsigned char>(len);
    if (len > 0) std::memcpy(frame + 4, data, static_cast<size_t>(len));
    const uint32_t sum = SumOf(frame + 4, len);
    // Low byte first. A plug report with payload 2, 2, 1, 0 has the sum 5, so 05 00 00 00 follows
    // the payload and the whole frame is 12 bytes long.
    for (int i = 0; i < 4; ++i) frame[4 + len + i] = static_cast<unsigned char>(sum >> (8 * i));
    // SendToEVSE takes the message lock itself; taking it here as well would lock it twice.
    return SendToEVSE(frame, len + kFrameOverhead);
}

// A byte-wise state machine whose progress is kept in members, so a frame may arrive split over
// several calls. Type, length and body collect directly in msg, so the caller must pass the same
// msg, untouched, until the frame is complete. One call may also complete several frames.
int TulInterface::Decode(const unsigned char* data, int len, EVSE_MSG_T* msg) {
    for (int i = 0; i < len; ++i) {
        const unsigned char b = data[i];
        switch (m_decodeStatus) {
            case 0:
                if (b == kStartFromBoard[0]) m_decodeStatus = 1;
                break;
            case 1:
                m_decodeStatus = (b == kStartFromBoard[1]) ? 2 : 0;
                break;
            case 2:
                msg->msg_type = b;
                m_decodeStatus = 3;
                break;
            case 3:
                msg->length = b;
                // The offset restarts with each frame; otherwise the body would continue where the
                // previous one ended.
                m_decodeOffset = 0;
                m_decodeStatus = 4;
                // A frame without body goes straight on to its checksum.
                if (msg->length == 0) m_decodeStatus = 5;
                break;
            case 4:
                // length is one byte, so the body (at most 255 bytes) always fits.
                msg->body[m_decodeOffset++] = b;
                if (m_decodeOffset == msg->length) m_decodeStatus = 5;
                break;
            case 5:
                // A plain assignment, unlike the three steps that follow: it clears what the
                // previous frame left in the upper bytes.
                m_decodeCheckSum = b;
                m_decodeStatus = 6;
                break;
            case 6:
                m_decodeCheckSum |= static_cast<uint32_t>(b) << 8;
                m_decodeStatus = 7;
                break;
            case 7:
                m_decodeCheckSum |= static_cast<uint32_t>(b) << 16;
                m_decodeStatus = 8;
                break;
            case 8: {
                m_decodeCheckSum |= static_cast<uint32_t>(b) << 24;
                // Back to the start state before the outcome is known, so a good and a bad frame
                // alike leave the decoder looking for the next start pair.
                m_decodeStatus = 0;
                // Only the body is summed; the type and length bytes take no part. A frame without
                // body therefore needs four zero bytes here.
                const uint32_t sum = SumOf(msg->body, msg->length);
                if (sum == m_decodeCheckSum) {
                    // The handler runs inside the byte loop, so the rest of the received bytes
                    // waits until it returns.
                    DispatchMsg(msg);
                } else {
                    DBG_OUT(DBG_ERR, "E %d:EVSE %d: Check sum error. %08x != %08x", m_gunID, m_gunID,
                            sum, m_decodeCheckSum);
                }
                break;
            }
            default:
                m_decodeStatus = 0;
                break;
        }
    }
    return 0;
}

// ---- board commands ------------------------------------------------------------------------

int TulInterface::DispatchMsg(EVSE_MSG_T* msg) {
    // The reply a Transact call is waiting for is offered first. Without this step it would fall
    // through to the switch, which has no case for replies, and be logged as an exception.
    if (OfferWaitMsg(msg)) return 0;
    switch (msg->msg_type) {
        case kStartTul_REQ: OnStart(msg); break;
        case kTulMsgAllStop: OnAllStop(); break;
        case kTulMsgInitReq: OnInit(); break;
        default:
            DBG_OUT(DBG_WARNIG, "E %d:Exception Message. type = %02x\n", m_gunID, msg->msg_type);
            break;
    }
    return 0;
}

void TulInterface::OnStart(const EVSE_MSG_T* msg) {
    DBG_OUT(DBG_NOTICE, "E %d:Start Tul... \n", m_gunID);
    // An existing data connection is only logged; the start still goes on to the checks below.
    if (IsDataConnectionExists()) DBG_OUT(DBG_WARNIG, "E %d:Data connection is existed\n", m_gunID);
    if (msg->length < 1) {
        // The protocol byte is missing: a start that names no protocol is not acted on.
        DBG_OUT(DBG_WARNIG, "E %d:Start without protocol byte ignored\n", m_gunID);
        return;
    }
    if (msg->body[0] != 0) {
        DBG_OUT(DBG_WARNIG, "E %d:Only support EU protocol! \n", m_gunID);
        return;
    }
    if (m_emPlugStatus.load() != kPlugIn) {
        DBG_OUT(DBG_WARNIG, "E %d:Plug is outdock\n", m_gunID);
        return;
    }
    // SLAC is enabled before the plug event runs. That event is this class's override, so the
    // board also receives a plug report (2, 2, 1, 0) in answer to its start.
    EnableSLAC(true);
    EventPlug(kPlugEIM);
}

void TulInterface::OnAllStop() {
    // This runs the override below, so the board first gets a V2G report with TUL_NO_ERROR and
    // only then the stop reply.
    StopChargProcess(0);
    const unsigned char reply[4] = {0, 0, 0, 0};
    SendMsg(kTulMsgAllStopRes, reply, sizeof(reply));
}

void TulInterface::OnInit() {
    // Zero-filled, 32 bytes in all. The release text has 18 characters, so the last 6 bytes of its
    // 24-byte field stay 0; a longer text must still fit the field.
    unsigned char reply[8 + kReleaseFieldSize] = {};
    reply[4] = 1;
    reply[5] = 0;
    reply[6] = 1;
    reply[7] = kReleaseFieldSize;
    std::memcpy(reply + 8, kReleaseText, std::strlen(kReleaseText));
    SendMsg(kTulMsgInitRes, reply, sizeof(reply));
    if (m_emPlugStatus.load() == kPlugIn) {
        // The vehicle was plugged in while the board was away: tell the board again.
        EnableSLAC(false);
        // Both events are the overrides, so each runs the base's handling again and sends its
        // state report. SLAC stays off until the board sends a start.
        EventPlug(kPlugIn);
        EventCPVoltage(CPStatus());
    }
    DBG_OUT(DBG_NOTICE, "E %d:TULEvse initialized... \n", m_gunID);
}

// ---- reports to the board ------------------------------------------------------------------

int TulInterface::ReportV2G(EM_TUL_ERRCODE_T code) {
    DBG_OUT(DBG_ERR, "E %d:EVSE %d: ReportV2G %d! \n", m_gunID, m_gunID, static_cast<int>(code));
    const unsigned char data[4] = {static_cast<unsigned char>(code), 0, 0, 0};
    return SendMsg(kTulMsgReportV2G, data, sizeof(data));
}

// Several codes share one board code, and a code without a case, such as the cable check time-out,
// becomes TUL_DIN_ERROR_GENERAL (80).
EM_TUL_ERRCODE_T TulInterface::ConvertErrCodeToTul(int code) {
    switch (code) {
        case 0: return TUL_NO_ERROR;
        case ERR_EVSE_NO_REPLY: return TUL_DIN_ERROR_TIMEOUT;
        case ERR_TUL_SESSION_SETUP_TIMEOUT: return TUL_SDP_ERROR_TIMEOUT;
        case ERR_SLAC_NO_EV: return TUL_SLAC_ERROR_GENERAL;
        case ERR_SLAC_MATCH_TIMEOUT: return TUL_SLAC_ERROR_PARAM_TIMEOUT;
        case ERR_SLAC_LINK_TIMEOUT:
        case ERR_SLAC_SDP_TIMEOUT: return TUL_SDP_ERROR_TIMEOUT;
        default: return TUL_DIN_ERROR_GENERAL;
    }
}

void TulInterface::StopChargProcess(int reason) {
    // The report goes out before SLAC is disabled and the base stops the process, so the board
    // hears the cause first. Reason 0 is reported as TUL_NO_ERROR.
    ReportV2G(ConvertErrCodeToTul(reason));
    EnableSLAC(false);
    EvseInterface::StopChargProcess(reason);
}

int TulInterface::TimeoutAction(int code) {
    // The board is told 87 for whichever request timed out; the specific code goes only to the
    // base.
    ReportV2G(TUL_DIN_ERROR_TIMEOUT);
    EvseInterface::TimeoutAction(code);
    return 0;
}

int TulInterface::EventPlug(PLUG_OPER_T operType) {
    const int r = EvseInterface::EventPlug(operType);
    // A plug event the base refuses is not reported to the board.
    if (r < 0) return r;
    // Everything except kPlugOut counts as plugged in, including the kPlugEIM raised by a start.
    const unsigned char data[4] = {2, 2, static_cast<unsigned char>(operType == kPlugOut ? 0 : 1), 0};
    SendMsg(kTulMsgReportState, data, sizeof(data));
    return r;
}

int TulInterface::EventCPVoltage(CP_STATUS_T state) {
    unsigned char level = 0;
    switch (state) {
        case kCPVol_12V: level = 12; break;
        case kCPVol_9V: level = 9; break;
        case kCPVol_6V: level = 6; break;
        case kCPVol_3V: level = 3; break;
        case kCPVol_0V: break;
        default:
            DBG_OUT(DBG_ERR, "E %d:Unkown CP Status!!! status = %d  voltage = %10.3f\n", m_gunID,
                    static_cast<int>(state), CpVoltage());
            // An unknown state ends here, before the base's handling and without a report.
            return -1;
    }
    const int r = EvseInterface::EventCPVoltage(state);
    // 0 V reaches the base but is not reported, since level is then still 0. For 9 V the payload
    // is 1, 9, 0, 0.
    if (level != 0) {
        const unsigned char data[4] = {1, level, 0, 0};
        SendMsg(kTulMsgReportState, data, sizeof(data));
    }
    return r;
}

int TulInterface::EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) {
    const int r = EvseInterface::EventSLAC(result, attenuation, mac);
    if (r < 0) return r;
    EM_TUL_ERRCODE_T code = TUL_NO_ERROR;
    if (result == kSLACStateMatched) {
        // High-level communication is enabled only for a match, and before the board learns of it.
        EnableHLC(true);
    } else {
        code = ConvertErrCodeToTul(m_pSlac != nullptr ? m_pSlac->m_nSlacErrCode.load() : 0);
    }
    // Byte 0 holds the code, byte 4 the low byte of the attenuation and bytes 6 to 11 the MAC,
    // which stays all zero when none is given.
    unsigned char data[12] = {};
    data[0] = code;
    data[4] = static_cast<unsigned char>(attenuation);
    if (mac != nullptr) std::memcpy(data + 6, mac, 6);
    SendMsg(kTulMsgReportSLAC, data, sizeof(data));
    return r;
}

int TulInterface::EventSDPRequest(int port, unsigned char security, unsigned char transport) {
    const int r = EvseInterface::EventSDPRequest(port, security, transport);
    unsigned char data[8] = {};
    // Low byte first: port 15118 (0x3B0E) is sent as 0E 3B. The report goes out whatever the base
    // returned.
    data[4] = static_cast<unsigned char>(port);
    data[5] = static_cast<unsigned char>(port >> 8);
    data[6] = security;
    data[7] = transport;
    SendMsg(kTulMsgReportSDP, data, sizeof(data));
    return r;
}
