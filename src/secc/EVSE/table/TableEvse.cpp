// TableEvse: serial link, turn, report queue, board requests and the V2G request hooks.
// Its registers are in table_registers.cpp.
#include "EVSE/table/TableEvse.h"

#include <cstring>

#include "debug_log.h"
#include "muart.h"
#include "station_path.h"

using namespace table_regs;

namespace {

const char* const kTableDevice = "/dev/ttymxc7";
constexpr int kTableBaud = 115200;

const char* YesNo(bool b) { return b ? "true" : "false"; }

// Any mode other than these two is treated as DC by EventChargeParameterDiscoveryReq.
bool IsAcTransferMode(EnergyTransferModeType mode) {
    return mode == kEnergyTransferModeType_AC_single_phase_core ||
           mode == kEnergyTransferModeType_AC_three_phase_core;
}

}  // namespace

// The heartbeat time starts at the present, so the first heartbeat is due one full period after
// construction, not on the first turn.
TableEvse::TableEvse(int gun) : EvseInterface(gun), m_pTableClock(&station::MonoClock::Instance()) {
    m_heartbeatTime = Now();
}

TableEvse::~TableEvse() {
    // The adapter thread calls this object's overrides: stop it while they still exist.
    TerminateObserveThread();
}

// The base comes first, and its failure ends the set-up before the port is opened. A result of -1
// from a missing port therefore means that the base part is already initialised.
int TableEvse::Initialize() {
    const int result = EvseInterface::Initialize();
    if (result < 0) return result;
    const std::string path = StationPath(kTableDevice);
    const int fd = muart_open(path.c_str());
    if (fd < 0) {
        // Without a port every send is refused by SendToEVSE; the turn still samples the CP.
        DBG_OUT(DBG_ALERT, "open device error. %s\n", path.c_str());
        return -1;
    }
    m_evseFD = fd;
    muart_setup(fd, kTableBaud, 8, 1, 'N');
    return result;
}

// ---- turn ----------------------------------------------------------------------------------

bool TableEvse::BoardAlive() const {
    // A negative time counts as "no status received". The value is loaded once, so the sign test
    // and the age test see the same time.
    const int64_t t = m_boardStatusTime.load();
    return t >= 0 && Now() - t < kBoardStatusTimeoutMs;
}

// One turn of the adapter: the base's work, the heartbeat when it is due, then the queued reports.
// A negative base result skips the rest of the turn.
int TableEvse::TskProc() {
    const int result = EvseInterface::TskProc();
    if (result < 0) return result;
    if (Now() - m_heartbeatTime.load() >= kHeartbeatPeriodMs) {
        // The board is checked only when a heartbeat is due, so its loss is noticed up to one
        // period late. The two conditions avoid stopping a charge without a session and switching
        // SLAC off twice.
        if (!BoardAlive()) {
            if (RegisteredSession() != nullptr) StopChargProcess(ERR_TABLE_BOARD_LOST);
            if (m_bSLACEnabled.load()) EnableSLAC(false);
        }
        Heartbeat();
        // Counted from now and not from the due time, so a late turn is not followed by a burst of
        // heartbeats. The result of the send does not matter here.
        m_heartbeatTime = Now();
    }
    TriggerReport();
    PeriodReport();
    return 0;
}

int TableEvse::Heartbeat() {
    unsigned char reg8[4];
    unsigned char reg9[4];
    {
        // The registers are filled under the session lock. It is released before SendMsg, so a
        // slow serial write does not hold up threads that need the session.
        std::lock_guard<std::mutex> lock(m_muteSession);
        FillHeartbeatReg8(reg8);
        FillHeartbeatReg9(reg9);
    }
    unsigned char data[kHeartbeatReportLen];
    // A negative length from the encoder is refused by SendMsg, so no broken frame goes out.
    return SendMsg(kCmdReport, data, EncodeHeartbeat(reg8, reg9, data, sizeof(data)));
}

// Called on each turn; this adapter has no periodic report besides the heartbeat.
int TableEvse::PeriodReport() { return 0; }

int TableEvse::CheckParamList(const unsigned char* /*data*/, int /*len*/) { return 0; }

// ---- frames --------------------------------------------------------------------------------

int TableEvse::SendMsg(unsigned char cmd, const unsigned char* data, int len) {
    // A frame may be empty, and only then may data be null. The upper bound is also the size of
    // the reply and report buffers in this class.
    if (len < 0 || len > kEvseFrameMaxWriteData || (len > 0 && data == nullptr)) {
        DBG_OUT(DBG_ERR, "E %d:TableEVSE SendMsg refused: %d data bytes\n", m_gunID, len);
        return -1;
    }
    // Tested before Next(), so a closed port uses up no message ids.
    if (m_evseFD < 0) return -1;
    const uint16_t id = m_msgIdx.Next();
    DBG_OUT(DBG_INFO, "TableEVSE SendMsg. msg_id=%04X cmd=%02X dat_length %d pdat = ", id, cmd, len);
    if (len > 0) DBG_HEX(DBG_INFO, data, len);
    DBG_OUT_RAW(DBG_INFO, "\n");
    uint8_t frame[MAX_EVSE_MSG_SIZE];
    const int n = EvseFrameEncode(kEvseLinkTagNolt, cmd, id, data, len, frame, sizeof(frame));
    if (n < 0) return -1;
    // The caller gets the serial write's own result: the number of bytes written, or a negative
    // value on failure.
    return SendToEVSE(frame, n);
}

// Called by RecvFromEVSE with the received bytes. Frames come back through m_listener: OnFrame
// passes them to DispatchMsg, still on the receiving thread and inside this call.
int TableEvse::Decode(const unsigned char* data, int len, EVSE_MSG_T* msg) {
    return m_decoder.Decode(data, len, msg, m_listener);
}

void TableEvse::FrameListener::OnFrame(EVSE_MSG_T* msg) {
    DBG_OUT(DBG_INFO, "Recv from EVSE:cmd=%02X Len=%d pdat = ", msg->msg_type, msg->length);
    if (msg->length > 0) DBG_HEX(DBG_INFO, msg->body, msg->length);
    DBG_OUT_RAW(DBG_INFO, "\n");
    m_evse.DispatchMsg(msg);
}

// Only logs the mismatch; nothing is dispatched from here.
void TableEvse::FrameListener::OnCrcError(uint16_t computed, uint16_t received) {
    DBG_OUT(DBG_WARNIG, "Check sum error. %04x != %04x\n", computed, received);
}

// The hand-over slot starts out complete and is not armed by this adapter, so OfferWaitMsg returns
// false and the switch handles the message.
int TableEvse::DispatchMsg(EVSE_MSG_T* msg) {
    if (OfferWaitMsg(msg)) return 0;  // this adapter never waits; kept for the shared hand-over
    switch (msg->msg_type) {
        case kCmdMultiRead: return EventMultiRead(msg->body, msg->length);
        case kCmdMultiWrite: return EventMultiWrite(msg->body, msg->length);
        // These two types need no action; listing them keeps them out of the exception log.
        case 2:
        case 4: return 0;
        default:
            DBG_OUT(DBG_WARNIG, "Exception Message. type = %02x body = ", msg->msg_type);
            if (msg->length > 0) DBG_HEX(DBG_WARNIG, msg->body, msg->length);
            DBG_OUT_RAW(DBG_WARNIG, "\n");
            return 0;
    }
}

// ---- board requests ------------------------------------------------------------------------

int TableEvse::EventMultiRead(const unsigned char* data, int len) {
    MultiRead request;
    if (request.Decode(data, len) < 0) return -1;
    unsigned char reply[kEvseFrameMaxWriteData];
    // EntryList writes straight into reply, whose size is the most that SendMsg accepts.
    EntryList entries(reply, sizeof(reply));
    {
        // One lock around the whole loop, so that all registers of a reply describe the same
        // session. RegisterValues also relies on this lock. A register that AppendEntry does not
        // add does not stop the others.
        std::lock_guard<std::mutex> lock(m_muteSession);
        for (int i = 0; i < request.count; ++i) AppendEntry(request.regs[i], entries);
    }
    return SendMsg(kCmdMultiRead, reply, entries.Finish()) < 0 ? -1 : 0;
}

int TableEvse::EventMultiWrite(const unsigned char* data, int len) {
    MultiWrite request;
    if (request.Decode(data, len) < 0) return -1;
    // Writes take effect one by one. If the second of three registers is unknown, the first stays
    // written, the third is not applied, and the result is -2.
    for (int i = 0; i < request.count; ++i) {
        const WriteEntry& entry = request.entries[i];
        if (!ApplyWrite(entry.reg, entry.value)) {
            DBG_OUT(DBG_WARNIG, "update unknown reg. %02x\n", entry.reg);
            return -2;
        }
    }
    // The entries decoded from a truncated request have been applied by now; -1 still reports that
    // the request was cut short.
    return request.truncated ? -1 : 0;
}

int TableEvse::EventWorkControl(const unsigned char* value, int len) {
    // GetU32 reads four bytes, so a shorter value is refused before it is read.
    if (value == nullptr || len < 4) return -1;
    const WorkControl reg{GetU32(value)};
    m_regWorkControl = reg.word;
    DBG_OUT(DBG_INFO,
            "Work Control:\n\tPayoptions = %d certificateSupport = %s isolateSupport = %s "
            "protocolType = %d energyTransMode = %d\n",
            reg.PayOptions(), YesNo(reg.CertificateSupport()), YesNo(reg.IsolateSupport()),
            reg.ProtocolType(), reg.EnergyTransMode());
    return 0;
}

int TableEvse::EventEVSERequest(const unsigned char* value) {
    // Command 1 opens or closes the gate m_bRequestEnabled. Command 2 with para1 = 2 stops the
    // charge whether or not the gate is open; with other values of para1 it passes the gate and
    // controls SLAC and authorization.
    const EvseRequest request = EvseRequest::Of(value);
    const unsigned char cmd = request.cmd;
    const unsigned char para1 = request.para1;
    const uint16_t para2 = request.para2;
    DBG_OUT(DBG_INFO, "EventEVSERequest cmd:%02x para1:%02x para2:%04x\n", cmd, para1, para2);
    if (cmd == 1) {
        m_bRequestEnabled = para1 != 0;
    } else if (cmd == 2 && para1 == 2) {
        // The board stops the charge; the vehicle is told through the EVSE status.
        SetNotification(kEVSENotificationType_StopCharging, static_cast<int16_t>(para2));
        m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Shutdown;
    } else if (cmd == 2) {
        // With the gate closed the request is ignored but still answered with 0, not as an error.
        if (!m_bRequestEnabled.load()) return 0;
        const PLUG_OPER_T plug = m_emPlugStatus.load();
        if (plug == kPlugIn) {
            // A vehicle waits plugged in: SLAC restarts with a CP reset (the EIM path), then stays
            // off for further plug events until the board switches it on again.
            EnableSLAC(true);
            EventPlug(kPlugEIM);
            // Only para1 = 1 authorizes; any other value that gets here withdraws an earlier
            // authorization.
            m_bAuthorized = para1 == 1;
            EnableSLAC(false);
        } else if (plug == kPlugOut) {
            // No vehicle is plugged in: SLAC is left on for the next plug-in, and the
            // authorization is already decided.
            EnableSLAC(true);
            m_bAuthorized = para1 == 1;
        }
    } else {
        DBG_OUT(DBG_ERR, "Unkown Evse Request %d\n", cmd);
    }
    return 0;
}

int TableEvse::EventHeartbeat(const RegEVSEStatus_T* status) {
    m_regEvseStatus = status->Word();
    // A status that is not ready leaves the code alone; EventSession and EventHandshake are what
    // set it back to NotReady.
    if (status->Ready()) m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Ready;
    DBG_OUT(DBG_INFO, "ESVE Status: ready=%d RCD=%d OnGoing=%d Isolate=%d sw=%d  reqest=%d\n",
            status->Ready() ? 1 : 0, status->RCD() ? 1 : 0, status->OnGoing() ? 1 : 0,
            status->Isolation(), status->Sw() ? 1 : 0, status->request);
    // BoardAlive measures the board's silence from this time, and RequestDone compares it with the
    // time a request was sent.
    m_boardStatusTime = Now();
    return 0;
}

// ---- reports and requests to the board -----------------------------------------------------

int TableEvse::AddTriggerReport(unsigned char reg) {
    // Returns the register's position in the queue counted from 1, or 0 when the queue is full.
    // With two registers queued, adding the second again gives 2 and a new one gives 3.
    std::lock_guard<std::mutex> lock(m_muteReport);
    if (m_nReportCount >= kReportQueueSize) {
        DBG_OUT(DBG_CRIT, "Report buff is overload! %d > %d\n", m_nReportCount, kReportQueueSize);
        return 0;
    }
    // A register is queued once. Its value is read only when TriggerReport runs, so that one entry
    // carries the latest value.
    for (int i = 0; i < m_nReportCount; ++i) {
        if (m_reportQueue[i] == reg) return i + 1;
    }
    m_reportQueue[m_nReportCount++] = reg;
    return m_nReportCount;
}

// Puts all queued registers into one frame, with the values they have now and not those at the
// time of queuing.
int TableEvse::TriggerReport() {
    unsigned char report[kEvseFrameMaxWriteData];
    EntryList entries(report, sizeof(report));
    {
        std::lock_guard<std::mutex> reportLock(m_muteReport);
        if (m_nReportCount == 0) return 0;
        // The order is m_muteReport, then m_muteSession. Code that holds m_muteSession must not
        // call AddTriggerReport, or the two threads can block each other.
        std::lock_guard<std::mutex> sessionLock(m_muteSession);
        for (int i = 0; i < m_nReportCount; ++i) {
            const unsigned char reg = m_reportQueue[i];
            if (!AppendEntry(reg, entries)) {
                DBG_OUT(DBG_WARNIG, "Extract registor error! regnum = %02xX\n", reg);
            }
        }
        // The queue is emptied before the frame is sent, so registers that could not be added, or
        // whose send fails, are not tried again by themselves.
        m_nReportCount = 0;
    }
    // If no register could be added, no empty report is sent.
    if (entries.Count() == 0) return 0;
    const int n = entries.Finish();
    return SendMsg(kCmdReport, report, n);
}

int TableEvse::Request(unsigned char type, unsigned char para1, unsigned short para2) {
    // Resets what an earlier request left behind. Ongoing stays until a later hook sees the
    // board's answer and sets Finished.
    m_emIsolationLevel = kIsolationLevelType_Invalid;
    m_emProcess = kEVSEProcessingType_Ongoing;
    // Taken before the frame is written, so even an immediate answer is not older than its
    // request. The bound protects the four-element range of m_requestTime.
    if (type < 4) m_requestTime[type] = Now();
    unsigned char data[kRequestReportLen];
    return SendMsg(kCmdReport, data, RequestReg{type, para1, para2}.Encode(data, sizeof(data)));
}

// Tells whether the board's last status answers the request of this type; *ongoing is filled in
// either case but matters only when the result is true.
bool TableEvse::RequestDone(uint8_t type, bool* ongoing) const {
    const RegEVSEStatus_T status = EvseStatusReg();
    *ongoing = status.OnGoing();
    // The type is tested here, before it is used as an index below.
    if (status.request != type || type >= 4) return false;
    const int64_t sent = m_requestTime[type].load();
    // Only a status written after this session sent the request speaks of that request.
    return sent >= 0 && m_boardStatusTime.load() >= sent;
}

// With -1 in all entries RequestDone returns false until Request has run again.
void TableEvse::ForgetRequests() {
    for (auto& t : m_requestTime) t = -1;
}

// Copies the registered session's values into m_requestValues, from which registers are answered.
// The hooks call it after the base's work, and before they queue registers that depend on it.
EvRequestValues TableEvse::TakeRequestValues() {
    std::lock_guard<std::mutex> lock(m_muteSession);
    m_requestValues = RequestValuesOf(m_pSession);
    return m_requestValues;
}

// The caller must hold m_muteSession, since both members are read without a lock. kNone is static,
// so the returned reference stays valid without a session.
const EvRequestValues& TableEvse::RegisterValues() const {
    static const EvRequestValues kNone{};
    return m_pSession != nullptr ? m_requestValues : kNone;
}

EvseInterface* TableEvse::RegisterSession(EvseSession* session) {
    EvseInterface* r = EvseInterface::RegisterSession(session);
    // The registering thread is the only one that touches the new session yet.
    if (r != nullptr) TakeRequestValues();
    return r;
}

int TableEvse::UnRegisterSession(EvseSession* session) {
    const int r = EvseInterface::UnRegisterSession(session);
    std::lock_guard<std::mutex> lock(m_muteSession);
    // If another session is still registered, because the base refused the release, its values are
    // kept.
    if (m_pSession == nullptr) m_requestValues = EvRequestValues{};
    return r;
}

// Authorization and request times are dropped first, so that the next charge has to ask the board
// again.
void TableEvse::StopChargProcess(int reason) {
    m_bAuthorized = false;
    ForgetRequests();
    EvseInterface::StopChargProcess(reason);
}

// ---- V2G request hooks ---------------------------------------------------------------------

int TableEvse::EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) {
    // The base judges the SLAC result; if it is negative, HLC is not enabled and the board gets no
    // report.
    const int r = EvseInterface::EventSLAC(result, attenuation, mac);
    if (r < 0) return r;
    EnableHLC(true);
    AddTriggerReport(kRegSlac);
    return r;
}

int TableEvse::EventHandshake() {
    const int r = EvseInterface::EventHandshake();
    // The copy is refreshed even when the base failed, so register reads do not show older values.
    TakeRequestValues();
    if (r < 0) return r;
    SetNotification(kEVSENotificationType_None, 0);
    m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_NotReady;
    AddTriggerReport(kRegHandshake);
    return r;
}

int TableEvse::EventSession(const unsigned char* sessionId) {
    const int r = EvseInterface::EventSession(sessionId);
    // Has to follow the base call, which may have put a resumed session in place of the new one.
    TakeRequestValues();
    if (r < 0) return r;
    ForgetRequests();  // a new session starts its board requests afresh
    AddTriggerReport(kRegEvccId);
    AddTriggerReport(kRegSessionId);
    return r;
}

int TableEvse::EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option) {
    const int r = EvseInterface::EventStatePaymentServiceSelection(option);
    // The base only logs the option; this copy is what makes the chosen payment visible to the
    // registers.
    TakeRequestValues();
    return r;
}

int TableEvse::EventAuthorizationReq(const char* id, const unsigned char* challenge) {
    const int r = EvseInterface::EventAuthorizationReq(id, challenge);
    const EvRequestValues v = TakeRequestValues();
    if (r < 0) return r;
    const EM_PAYMENT_TYPE payment = v.paymentOption;  // external without a session
    // Contract payment, or an authorization the board gave earlier, finishes without asking the
    // board.
    if (payment == EM_PAYMENT_CONTRACT || m_bAuthorized.load()) {
        m_emProcess = kEVSEProcessingType_Finished;
        return r;
    }
    bool ongoing = false;
    // The first call finds no answer and sends the request, which sets Ongoing. When the vehicle
    // repeats its request and the board has answered, Finished is set; if the board is still busy,
    // Ongoing remains. Until an answer arrives, each call sends the request again.
    if (RequestDone(kRequestAuthorize, &ongoing)) {
        if (!ongoing) m_emProcess = kEVSEProcessingType_Finished;
    } else {
        Request(kRequestAuthorize, 0, 0);
    }
    return r;
}

int TableEvse::EventChargeParameterDiscoveryReq() {
    const int r = EvseInterface::EventChargeParameterDiscoveryReq();
    const EvRequestValues v = TakeRequestValues();
    if (r < 0) return r;
    // Without session values the transfer mode is unknown, and the DC registers are reported.
    const bool ac = v.present && IsAcTransferMode(v.transferMode);
    AddTriggerReport(kRegChargeMode);
    if (!ac) {
        for (unsigned char reg : {kRegEvMaxVI, kRegEvMaxPower, kRegEvEnergy, kRegEvSoc, kRegDepartureTime}) {
            AddTriggerReport(reg);
        }
    } else {
        for (unsigned char reg : {kRegDepartureTime, kRegAcValue, kRegEvMaxVI}) AddTriggerReport(reg);
    }
    DumpEVSEChargeParameter();
    return r;
}

int TableEvse::EventCableCheckReq() {
    const int r = EvseInterface::EventCableCheckReq();
    TakeRequestValues();
    if (r < 0) return r;
    // Without isolation support the board is not asked: the check is finished at once, with No_IMD
    // as its level.
    if (!IsolateSupport()) {
        m_emProcess = kEVSEProcessingType_Finished;
        m_emIsolationLevel = kIsolationLevelType_No_IMD;
        return r;
    }
    bool ongoing = false;
    // Works like the authorization: ask, stay Ongoing while the board measures, and take over its
    // result on a later call.
    if (!RequestDone(kRequestCableCheck, &ongoing)) {
        Request(kRequestCableCheck, 0, 0);
    } else if (!ongoing) {
        m_emProcess = kEVSEProcessingType_Finished;
        const int isolation = EvseStatusReg().Isolation();
        // Values up to No_IMD are taken over as they are. With a 6 the check is still Finished,
        // but the level stays Invalid.
        if (isolation <= kIsolationLevelType_No_IMD) {
            m_emIsolationLevel = static_cast<IsolationLevelType>(isolation);
        } else {
            // 5..7 name no isolation level: the level stays Invalid (set by the request).
            DBG_OUT(DBG_WARNIG, "E %d:Unknown isolation level %d from the board\n", m_gunID, isolation);
        }
    }
    return r;
}

int TableEvse::EventPreChargeReq() {
    const int r = EvseInterface::EventPreChargeReq();
    TakeRequestValues();
    if (r < 0) return r;
    // Only queues the register; the adapter's next turn sends it with the values copied above.
    AddTriggerReport(kRegEvTarget);
    DBG_OUT(DBG_NOTICE, "EventPreChargeRes: ResponseCode %d PresentVoltage %10.3f\n", r,
            m_fPresentVoltage.load());
    return r;
}

int TableEvse::EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) {
    const int r = EvseInterface::EventPowerDeliveryReq(progress, saScheduleTupleId);
    TakeRequestValues();
    if (r < 0) return r;
    // Start queues the charge mode and sends para1 = 0; Stop sends para1 = 1. The request goes out
    // at once from this thread, while the queued register waits for the next turn.
    if (progress == kChargeProgressType_Start) {
        AddTriggerReport(kRegChargeMode);
        Request(kRequestPower, 0, 0);
    } else {
        Request(kRequestPower, 1, 0);
    }
    return r;
}

int TableEvse::EventCurrentDemandReq() {
    const int r = EvseInterface::EventCurrentDemandReq();
    TakeRequestValues();
    if (r < 0) return r;
    // This request repeats throughout the charge. Since a register is queued only once, several
    // requests between two turns still give one entry each.
    AddTriggerReport(kRegEvTarget);
    AddTriggerReport(kRegEvSoc);
    return r;
}

int TableEvse::EventWeldingDetectionReq() {
    // The welding check runs with the vehicle's S2 open (State B): the base's own check.
    const int r = EvseInterface::EventWeldingDetectionReq();
    TakeRequestValues();
    if (r < 0) return r;
    DBG_OUT(DBG_NOTICE, "EventWeldingDetectionRes: ResponseCode %d PresentVoltage %10.3f\n", r,
            m_fPresentVoltage.load());
    return r;
}

int TableEvse::EventSessionStopReq() {
    const int r = EvseInterface::EventSessionStopReq();
    // Only the copy is refreshed; the board gets neither a report nor a request from here.
    TakeRequestValues();
    if (r < 0) return r;
    DBG_OUT(DBG_NOTICE, "EventSessionStopReq: ResponseCode %d\n", r);
    return r;
}
