// Kelmby's answers: one case per Nolt command of secc.
//
// Every request is checked against the size of the fields printed or echoed before any of them
// is read; a short request is reported and gets no answer. Texts are printed bounded by their
// fields, since a 32-character scope (and a peer's full field) has no terminator.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelmby.h"
#include "muart.h"
#include "nolt_cmd.h"

namespace {

constexpr int kCpdReplyLen = 25;  // the 23 bytes secc reads and two zero bytes

// The EVSE's fixed answers (ISO 15118-2 / DIN SPEC 70121 enumerations).
constexpr uint8_t kIsolationValid = 1;
constexpr uint8_t kEvseReady = 1;
constexpr uint8_t kEvseShutdown = 2;
constexpr uint8_t kNotificationStopCharging = 1;
constexpr uint8_t kSlacMatched = 3;

// The status that every answer with a status block starts from. Only OnCurrentDemand changes it
// afterwards; fields not set here keep the record's defaults.
NoltEvseStatus ReadyStatus() {
  NoltEvseStatus s;
  s.isolation = kIsolationValid;
  s.statusCode = kEvseReady;
  return s;
}

// With n = 0 the pointer is never read, so the heartbeat answer can pass null data.
void PrintBytes(FILE* out, const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) std::fprintf(out, "%02x ", p[i]);
}

void PrintEvStatus(FILE* out, const NoltEvStatus& ev) {
  std::fprintf(out, "VStatus:\n\t\tEVReady=%d\n\t\tEVErrorCode=%d\n\t\tEVRESSOC=%d\n", ev.ready,
               ev.errorCode, ev.soc);
}

template <class Record>
int Reply(KelmbyBoard& board, uint8_t cmd, const Record& r) {
  // An answer must fit these 64 bytes. When Encode reports a negative length, nothing is sent and
  // the result is -1; otherwise exactly the encoded length goes out.
  uint8_t data[64];
  const int n = r.Encode(data, sizeof data);
  return n < 0 ? -1 : KelmbySendMsg(board, cmd, data, n);
}

void OnInitReply(KelmbyBoard& board, const NoltInitReply& r) {
  std::fprintf(board.out, "InitializeRes: \nt\time=%s \n\tVersion=%d.%d \n\tSECC_ID=%s\n\tOther= %s\n",
               r.time.c_str(), r.versionMajor, r.versionMinor, r.evseId.c_str(), r.other.c_str());
  // Set only here, once the answer has decoded in full; a short Init answer leaves the board
  // uninitialized.
  board.bInitialized = true;
}

void OnHeartbeat(KelmbyBoard& board, const NoltHeartbeat& hb) {
  // The empty answer goes out before the heartbeat is printed, so its SendMessage line stands
  // above the heartbeat's fields on the console.
  KelmbySendMsg(board, kNoltMSgHeart, nullptr, 0);
  std::fprintf(board.out, "Heartbeat: \n\tStatus=%04x\n\tChargeState=%d\n", hb.status, hb.state);
  // secc reports SLAC disabled while it has no board: ask for the Init exchange again
  if (hb.status & kNoltHeartSlacDisabled) board.bInitialized = false;
}

void OnSlacResult(KelmbyBoard& board, const NoltSlacResult& r) {
  std::fprintf(board.out, "SLAC Result: %d MAC=", r.result);
  PrintBytes(board.out, r.evMac, 6);
  std::fprintf(board.out, "\n");
  uint8_t reply[2] = {0, 0};
  // Result 3 is answered with 01 03, any other result with 00 00; secc gets an answer in both
  // cases.
  if (r.result == kSlacMatched) {
    reply[0] = 1;
    reply[1] = 3;
  }
  KelmbySendMsg(board, kNoltMsgSlacResult, reply, sizeof reply);
}

void OnChargeParameter(KelmbyBoard& board, const NoltChargeParameter& r) {
  std::fprintf(board.out, "Charge Parameter Request: \n\tEnergyTransferMode = %d\n\t\033",
               r.energyTransferMode);
  PrintEvStatus(board.out, r.ev);
  std::fprintf(board.out,
               "\tDC_EVChargeParameter:\n\t\tDeparttureTime=%d S\n\t\tMaximumCurrent=%f\n"
               "\t\tMaximumVoltage=%f\n\t\tMaximumPower=%f\n\t\tEvergyCapacity=%f\n"
               "\t\tEnergyRequest=%f\n\t\tFullSoc=%d\n\t\tBulkSoc=%d\n",
               static_cast<int>(r.departureTime), NoltFromTenths(r.maxCurrent),
               NoltFromTenths(r.maxVoltage), NoltFromTenths(r.maxPower),
               NoltFromTenths(r.energyCapacity), NoltFromTenths(r.energyRequest), r.fullSoc,
               r.bulkSoc);
  // the EV's own values come back as the EVSE's
  NoltChargeParameterReply a;
  a.evse = ReadyStatus();
  // Copied raw, still in tenths: a maximum voltage of 4500 from the vehicle, printed as 450.0,
  // returns as 4500. The EVSE therefore never offers less than the vehicle's own maxima.
  a.maxCurrent = r.maxCurrent;
  a.maxVoltage = r.maxVoltage;
  a.maxPower = r.maxPower;
  a.minCurrent = 10;
  a.minVoltage = 1000;
  a.currentRegulationTolerance = 10;
  a.peakCurrentRipple = 20;
  a.energyToBeDelivered = r.energyRequest;
  // Zeroed first so that the two bytes after the encoded fields go out as zero. Reply is not used
  // here because it would send only the length that Encode returns.
  uint8_t data[kCpdReplyLen] = {};
  a.Encode(data, sizeof data);
  KelmbySendMsg(board, kNoltMsgChargeParameterDiscovery, data, sizeof data);
}

void OnCableCheck(KelmbyBoard& board, const NoltCableCheck& r) {
  std::fprintf(board.out, "Cable Check Request: \n\tE");
  PrintEvStatus(board.out, r.ev);
  NoltCableCheckReply a;
  // Isolation is reported valid on the first request, with no measuring phase before it.
  a.evse = ReadyStatus();
  Reply(board, kNoltMsgCableCheck, a);
}

void OnPreCharge(KelmbyBoard& board, const NoltPreCharge& r) {
  std::fprintf(board.out, "Cable Precharge Request: \n\t\033");
  PrintEvStatus(board.out, r.ev);
  std::fprintf(board.out, "\tTargetCurrent=%d\n\tTargetVoltage=%d\n", r.targetCurrent,
               r.targetVoltage);
  // Gives each charge its full run of normal CurrentDemand answers. Without the reset, a second
  // charge would continue the old count and could be told to stop at its first request.
  board.ChargeTimerCount = 0;
  NoltPreChargeReply a;
  a.evse = ReadyStatus();
  // The target comes back as the present voltage at once; no ramp is simulated.
  a.presentVoltage = r.targetVoltage;
  Reply(board, kNoltMsgPrecharge, a);
}

void OnPowerDelivery(KelmbyBoard& board, const NoltPowerDelivery& r) {
  // Each label prints its own byte: secc sends ChargeComplete in byte 5 and BulkChargeComplete
  // in byte 6.
  std::fprintf(board.out,
               "Cable Power Delivery Request: \n\tChargeProess=%d\n\tSaScheduleID=%d\n\tE",
               r.chargeProgress, r.saScheduleTupleId);
  PrintEvStatus(board.out, r.ev);
  std::fprintf(board.out, "\tBulkChargeComplete=%d\n\tChargeComplete=%d\n", r.bulkChargeComplete,
               r.chargeComplete);
  NoltPowerDeliveryReply a;
  // Start and stop get the same answer: chargeProgress is printed but does not affect the reply,
  // and the CurrentDemand count is left alone.
  a.evse = ReadyStatus();
  Reply(board, kNoltMsgPowerDelivery, a);
}

void OnCurrentDemand(KelmbyBoard& board, const NoltCurrentDemand& r) {
  std::fprintf(board.out, "Current Demand Request: \n\tE");
  PrintEvStatus(board.out, r.ev);
  std::fprintf(board.out,
               "\tTargetCurrent=%f\n\tTargetVoltage=%f\n\tMaxCurrent=%f\n\tMaxVoltage=%f\n"
               "\tMaxPower=%f\n\tBulkChargeComplete=%d\n\tChargeComplete=%d\n"
               "\tRemainingTimeToFull=%d\n\tRemainTimeToBulk=%d\n",
               NoltFromTenths(r.targetCurrent), NoltFromTenths(r.targetVoltage),
               NoltFromTenths(r.maxCurrent), NoltFromTenths(r.maxVoltage),
               NoltFromTenths(r.maxPower), r.bulkChargeComplete, r.chargeComplete,
               r.remainingTimeToFullSoc, r.remainingTimeToBulkSoc);
  // The old count is compared, then incremented. The 100th request compares 99 > 99 and is normal;
  // the 101st compares 100 > 99 and asks for the stop. Later requests keep asking until a
  // PreCharge resets the count.
  const bool stop = board.ChargeTimerCount++ > kKelmbyNormalCurrentDemands - 1;
  if (stop) std::fprintf(board.out, "Stop charging...\n");
  NoltCurrentDemandReply a;
  a.evse = ReadyStatus();
  // The stop is signalled twice, in the notification and in the status code. The measured values
  // below still echo the targets, so the current does not fall while secc reacts.
  if (stop) {
    a.evse.notification = kNotificationStopCharging;
    a.evse.statusCode = kEvseShutdown;
  }
  a.presentCurrent = r.targetCurrent;
  a.presentVoltage = r.targetVoltage;
  a.maxCurrent = r.maxCurrent;
  a.maxVoltage = r.maxVoltage;
  a.maxPower = r.maxPower;
  a.saScheduleTupleId = 1;
  Reply(board, kNoltMsgCurrentDemand, a);
}

void OnWeldingDetection(KelmbyBoard& board, const NoltWeldingDetection& r) {
  std::fprintf(board.out, "Weldding Detection Request: \n\tE");
  PrintEvStatus(board.out, r.ev);
  NoltWeldingDetectionReply a;
  // Only the status is filled in; the rest of the reply keeps the record's defaults.
  a.evse = ReadyStatus();
  Reply(board, kNoltMsgWeddingDetecting, a);
}

void ReportShort(KelmbyBoard& board, const EVSE_MSG_T* msg) {
  std::fprintf(board.out, "Short message. type = %02x len = %d\n", msg->msg_type, msg->length);
}

// Decodes the request into Record (refusing short data) and hands it to the handler.
template <class Record, class Handler>
void Handle(KelmbyBoard& board, const EVSE_MSG_T* msg, Handler handler) {
  Record r;
  // A negative result means the body is too short for the record. The handler is then not run, so
  // nothing is answered and the board's state stays as it was.
  if (r.Decode(msg->body, msg->length) < 0) {
    ReportShort(board, msg);
    return;
  }
  handler(board, r);
}

}  // namespace

int KelmbySendMsg(KelmbyBoard& board, uint8_t cmd, const uint8_t* data, int len) {
  // Descriptor 0 is refused along with negative ones. By the limit in the message text, 1024 - 11,
  // the longest accepted body is 1012 bytes.
  if (board.evse_fd <= 0 || len < 0 || len >= MAX_EVSE_MSG_SIZE - MSG_CONTAINER_SIZE) {
    // callers pass an open port and fixed lengths: a violation is a programming error
    std::fprintf(board.out, "==ASSERT ERROR==\n Expression :%s\n",
                 board.evse_fd <= 0 ? "evse_fd > 0" : "len < 1024 - 11");
    // abort need not flush stdio buffers, so the message could be lost without this.
    std::fflush(board.out);
    std::abort();
  }
  // Answers take the next number of the board's own counter too; they do not repeat the number of
  // the request. The number is used up even if encoding then fails.
  const uint16_t id = board.msg_idx.Next();
  std::fprintf(board.out, "SendMessage msg_idx=%04X cmd=%04X len=%d pdat=", id, cmd, len);
  PrintBytes(board.out, data, len);
  std::fprintf(board.out, "\n");
  uint8_t frame[MAX_EVSE_MSG_SIZE];
  const int n = EvseFrameEncode(kEvseLinkTagNolt, cmd, id, data, len, frame, sizeof frame);
  if (n < 0) return -1;
  return muart_write(board.evse_fd, frame, n);
}

// Leaves bInitialized alone, since only secc's answer sets it; the request can therefore be
// repeated until that answer arrives.
int KelmbySendInitRequest(KelmbyBoard& board) {
  const uint8_t zeros[kNoltInitRequestLen] = {};
  return KelmbySendMsg(board, kNoltMsgInit, zeros, sizeof zeros);
}

// Each case pairs a command with the record that decodes it and the handler that answers it.
// Handlers run inside this call, so an answer is written before the function returns. The 0 says
// nothing about whether an answer was sent.
int KelmbyDispatchMsg(KelmbyBoard& board, const EVSE_MSG_T* msg) {
  FILE* out = board.out;
  switch (msg->msg_type) {
    case kNoltMsgInit:
      Handle<NoltInitReply>(board, msg, OnInitReply);
      break;
    case kNoltMSgHeart:
      Handle<NoltHeartbeat>(board, msg, OnHeartbeat);
      break;
    case kNoltMsgCPEvent:
      // Printed only, without an answer. The voltage arrives in hundredths: 900 prints as
      // 9.000000.
      Handle<NoltCpEvent>(board, msg, [out](KelmbyBoard&, const NoltCpEvent& r) {
        std::fprintf(out, "CP event:\n\tVoltate=%f\n\tevent=%d", r.voltage / 100.0, r.plug);
      });
      break;
    case kNoltMsgSlacResult:
      Handle<NoltSlacResult>(board, msg, OnSlacResult);
      break;
    case kNoltMsgHandShake:
      // Printed only; the handshake result gets no answer.
      Handle<NoltHandshake>(board, msg, [out](KelmbyBoard&, const NoltHandshake& r) {
        std::fprintf(out, "Handshake result: \n\tprotocol=%d\n\tversion=%d.%d\n\tMatching level=%d\n",
                     r.protocol, r.versionMajor, r.versionMinor, r.result);
      });
      break;
    case kNoltMsgSessionSetup:
      // Also printed without an answer.
      Handle<NoltSessionSetup>(board, msg, [out](KelmbyBoard&, const NoltSessionSetup& r) {
        std::fprintf(out, "Session setup:\n\tEVCC_ID=");
        PrintBytes(out, r.evccId, 6);
        std::fprintf(out, "\n");
      });
      break;
    case kNoltMsgServiceDiscovery:
      // msg is captured because the raw start of the body is printed beside the decoded fields.
      // The handler runs before Handle returns, so the pointer is still valid.
      Handle<NoltServiceDiscovery>(board, msg, [msg](KelmbyBoard& b, const NoltServiceDiscovery& r) {
        std::fprintf(b.out, "Service Discover Request: \n\tScope=%s\n\tCategory=%d", r.scope.c_str(),
                     r.category);
        PrintBytes(b.out, msg->body, 6);
        std::fprintf(b.out, "\n");
        const uint8_t reply[5] = {0x00, 0x01, 0x01, 0x00, 0x03};
        KelmbySendMsg(b, kNoltMsgServiceDiscovery, reply, sizeof reply);
      });
      break;
    case kNoltMsgServicePayment:
      // The answer is a default-constructed record whichever payment option was chosen.
      Handle<NoltServicePayment>(board, msg, [](KelmbyBoard& b, const NoltServicePayment& r) {
        std::fprintf(b.out, "Service Payment Request:\n\tPaymentOption=%d\n\tService=%d\n",
                     r.paymentOption, r.service);
        Reply(b, kNoltMsgServicePayment, NoltResponseCodeReply{});
      });
      break;
    case kNoltMsgAutheration: {
      // nothing of the request is read
      std::fprintf(out, "Authorization Request.\n");
      // Bypasses Handle, so there is no length check: even an empty request is answered.
      Reply(board, kNoltMsgAutheration, NoltAuthorizationReply{});
      break;
    }
    case kNoltMsgChargeParameterDiscovery:
      Handle<NoltChargeParameter>(board, msg, OnChargeParameter);
      break;
    case kNoltMsgCableCheck:
      Handle<NoltCableCheck>(board, msg, OnCableCheck);
      break;
    case kNoltMsgPrecharge:
      Handle<NoltPreCharge>(board, msg, OnPreCharge);
      break;
    case kNoltMsgPowerDelivery:
      Handle<NoltPowerDelivery>(board, msg, OnPowerDelivery);
      break;
    case kNoltMsgCurrentDemand:
      Handle<NoltCurrentDemand>(board, msg, OnCurrentDemand);
      break;
    case kNoltMsgWeddingDetecting:
      Handle<NoltWeldingDetection>(board, msg, OnWeldingDetection);
      break;
    case kNoltMsgSessionStop:
      Handle<NoltSessionStop>(board, msg, [](KelmbyBoard& b, const NoltSessionStop& r) {
        std::fprintf(b.out, "Stop Request: \n\tStoptype=%d\n", r.stopType);
        Reply(b, kNoltMsgSessionStop, NoltResponseCodeReply{});
      });
      break;
    // Known commands that are neither printed nor answered; listing them keeps them out of the
    // exception report below.
    case kNoltMsgServiceDetail:
    case kNoltMsgCertificationInstall:
    case kNoltMsgCertificationUpdate:
    case kNoltMsgPaymentDetail:
    case kNoltMsgForceStop:
    case kNoltMsgParameterError:
      break;
    default:
      std::fprintf(out, "Exception Message. type = %02x\n", msg->msg_type);
      break;
  }
  return 0;
}

// msg is used only during this call; nothing keeps the pointer.
void KelmbyFrameSink::OnFrame(EVSE_MSG_T* msg) { KelmbyDispatchMsg(m_board, msg); }

// A damaged frame is only reported: it never reaches KelmbyDispatchMsg, so it gets no answer and
// leaves the board's state unchanged.
void KelmbyFrameSink::OnCrcError(uint16_t computed, uint16_t received) {
  std::fprintf(m_board.out, "Check sum error. %04x != %04x", computed, received);
}
