// The Nolt command set: the data of every command between secc and the EVSE controller board,
// carried in frames with link tag 0x08 both ways (evse_frame.h).
//
// Multi-byte numbers are little-endian. Physical values travel as signed 16-bit numbers in tenths
// (0.1 A, 0.1 V, and the tenth of the session's power and energy unit). The records below keep the
// wire values (tenths as int16_t), so what the board sends can be echoed exactly; NoltToTenths and
// NoltFromTenths convert at the adapter.
//
// Every Encode writes the command's fixed size into out and returns it, or -1 when cap is smaller.
// Every Decode first checks that the data holds the size the command needs and returns -1 without
// reading any field when it does not (a short reply counts as no reply); 0 on success.
//
// A request hook of the adapter, for example:
//     NoltCableCheck req;
//     req.ev = ...;                                   // from the session
//     uint8_t data[kNoltCableCheckLen];
//     SendMsg(kNoltMsgCableCheck, data, req.Encode(data, sizeof data));
//     EVSE_MSG_T reply;
//     NoltCableCheckReply res;
//     if (!WaitMsg(&reply, kNoltMsgCableCheck, 3000) || res.Decode(reply.body, reply.length) < 0)
//       ... no reply ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum EM_SECC_MSG_T : uint8_t {
  kNoltMsgInit = 0x00,
  kNoltMSgHeart = 0x01,
  kNoltMsgCPEvent = 0x02,
  kNoltMsgSlacResult = 0x03,
  kNoltMsgHandShake = 0x04,
  kNoltMsgSessionSetup = 0x05,
  kNoltMsgServiceDiscovery = 0x06,
  kNoltMsgServiceDetail = 0x07,
  kNoltMsgServicePayment = 0x08,
  kNoltMsgCertificationInstall = 0x09,
  kNoltMsgCertificationUpdate = 0x0A,
  kNoltMsgPaymentDetail = 0x0B,
  kNoltMsgAutheration = 0x0C,
  kNoltMsgChargeParameterDiscovery = 0x0D,
  kNoltMsgCableCheck = 0x0E,
  kNoltMsgPrecharge = 0x0F,
  kNoltMsgPowerDelivery = 0x10,
  kNoltMsgCurrentDemand = 0x11,
  kNoltMsgWeddingDetecting = 0x12,
  kNoltMsgSessionStop = 0x13,
  kNoltMsgForceStop = 0x30,
  kNoltMsgParameterError = 0x31,
  kNoltMsgStopReason = 0x32,
};

// Heartbeat status word of secc.
constexpr uint16_t kNoltHeartSessionRegistered = 1u << 0;
constexpr uint16_t kNoltHeartSlacDisabled = 1u << 1;
constexpr uint16_t kNoltHeartVehiclePlugged = 1u << 2;
constexpr uint16_t kNoltHeartBoardSilent = 1u << 3;  // no board heartbeat within the last four sent

// Data sizes. Where the board sends more than secc reads, the Len is what secc needs.
constexpr int kNoltInitRequestLen = 15;  // board -> secc, not read; the test tool sends 15 zeros
constexpr int kNoltInitReplyLen = 102;
constexpr int kNoltHeartLen = 3;  // secc's heartbeat; the board's carries nothing that is read
constexpr int kNoltCpEventLen = 3;
constexpr int kNoltSlacResultLen = 8;
constexpr int kNoltSlacResultReplyLen = 1;
constexpr int kNoltHandshakeLen = 4;
constexpr int kNoltSessionSetupLen = 8;
constexpr int kNoltServiceDiscoveryLen = 33;
constexpr int kNoltServicePaymentLen = 2;
constexpr int kNoltAuthorizationLen = 80;
constexpr int kNoltChargeParameterLen = 20;
constexpr int kNoltChargeParameterReplyLen = 23;
constexpr int kNoltCableCheckLen = 3;
constexpr int kNoltCableCheckReplyLen = 7;
constexpr int kNoltPreChargeLen = 7;
constexpr int kNoltPreChargeReplyLen = 8;
constexpr int kNoltPowerDeliveryLen = 8;
constexpr int kNoltPowerDeliveryReplyLen = 6;
constexpr int kNoltCurrentDemandLen = 23;
constexpr int kNoltCurrentDemandReplyLen = 20;
constexpr int kNoltWeldingDetectionLen = 3;
constexpr int kNoltWeldingDetectionReplyLen = 8;
constexpr int kNoltSessionStopLen = 1;
constexpr int kNoltResponseCodeReplyLen = 1;  // ServiceDiscovery, ServicePayment, SessionStop
constexpr int kNoltAuthorizationReplyLen = 2;
constexpr int kNoltStopReasonLen = 4;

// Fixed text fields.
constexpr int kNoltInitTimeField = 15;     // "%Y%m%d%H%M%S" and its NUL
constexpr int kNoltInitEvseIdField = 37;   // at most 36 characters and a NUL
constexpr int kNoltInitOtherField = 48;    // "Nolt-SECC <build date>" and a NUL
constexpr int kNoltScopeField = 32;        // no terminator when the scope fills it
constexpr int kNoltAuthIdField = 64;       // no terminator when the Id fills it
constexpr int kNoltGenChallengeLen = 16;

// session value -> wire: times 10, truncated toward zero, saturated to the signed 16-bit range
// (a power of 80 kW and more in W does not fit and would otherwise wrap). NaN gives 0.
int16_t NoltToTenths(double value);
double NoltFromTenths(int16_t tenths);
// CP voltage -> wire: times 100, truncated, saturated the same way.
int16_t NoltCpVoltage(double volts);

void NoltPutLe16(uint8_t* p, uint16_t v);
void NoltPutLe32(uint8_t* p, uint32_t v);
uint16_t NoltGetLe16(const uint8_t* p);
uint32_t NoltGetLe32(const uint8_t* p);

// EV status block (3 bytes): EVReady, EVErrorCode (DC_EVErrorCodeType), EVRESSOC (percent).
struct NoltEvStatus {
  uint8_t ready = 0;
  uint8_t errorCode = 0;
  uint8_t soc = 0;
  void Put(uint8_t* p) const;
  void Get(const uint8_t* p);
};

// EVSE status block (5 bytes): NotificationMaxDelay (s), EVSENotification, EVSEIsolationStatus,
// EVSEStatusCode (DC_EVSEStatusCodeType).
struct NoltEvseStatus {
  uint16_t notificationMaxDelay = 0;
  uint8_t notification = 0;
  uint8_t isolation = 0;
  uint8_t statusCode = 0;
  void Put(uint8_t* p) const;
  void Get(const uint8_t* p);
};

// 0x00 secc -> board, 102 bytes. Texts are cut to their field less one and NUL-padded.
struct NoltInitReply {
  std::string time;  // local time "%Y%m%d%H%M%S"
  uint8_t versionMajor = 1;
  uint8_t versionMinor = 0;
  std::string evseId;
  std::string other;  // "Nolt-SECC <build date>"
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x01 secc -> board, 3 bytes.
struct NoltHeartbeat {
  uint16_t status = 0;  // kNoltHeart* bits
  uint8_t state = 0;    // EM_SECC_STATE_T of the registered session, 0 without one
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x02 secc -> board, 3 bytes.
struct NoltCpEvent {
  int16_t voltage = 0;  // CP voltage x 100 (NoltCpVoltage)
  uint8_t plug = 0;     // PLUG_OPER_T
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x03 secc -> board, 8 bytes.
struct NoltSlacResult {
  uint8_t result = 0;  // SLAC_RESULT_T
  uint8_t attenuation = 0;
  uint8_t evMac[6] = {};
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x03 board -> secc: byte 0 = 1 lets high-level communication start.
struct NoltSlacResultReply {
  uint8_t allowHlc = 0;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x04 secc -> board, 4 bytes (low bytes of the session's values).
struct NoltHandshake {
  uint8_t protocol = 0;  // EM_PROTOCOL_TYPE
  uint8_t versionMajor = 0;
  uint8_t versionMinor = 0;
  uint8_t result = 0;  // appHandresponseCodeType
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x05 secc -> board, 8 bytes: the first 6 bytes of the EVCC ID, two zero bytes.
struct NoltSessionSetup {
  uint8_t evccId[6] = {};
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x06 secc -> board, 33 bytes.
struct NoltServiceDiscovery {
  std::string scope;     // at most 32 characters travel
  uint8_t category = 0;  // EMServiceCategoryType
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// Replies whose only field secc reads is the ResponseCode (0x06, 0x08, 0x13).
struct NoltResponseCodeReply {
  uint8_t responseCode = 0;  // ResponseCodeType
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x08 secc -> board, 2 bytes: always 1, 0.
struct NoltServicePayment {
  uint8_t paymentOption = 1;
  uint8_t service = 0;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x0C secc -> board, 80 bytes.
struct NoltAuthorization {
  std::string id;  // at most 64 characters travel
  uint8_t genChallenge[kNoltGenChallengeLen] = {};
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x0C board -> secc, 2 bytes.
struct NoltAuthorizationReply {
  uint8_t responseCode = 0;
  uint8_t processing = 0;  // EVSEProcessingType
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x0D secc -> board, 20 bytes. Values in tenths.
struct NoltChargeParameter {
  uint8_t energyTransferMode = 0;
  NoltEvStatus ev;
  uint32_t departureTime = 0;  // seconds
  int16_t maxCurrent = 0;
  int16_t maxVoltage = 0;
  int16_t maxPower = 0;
  int16_t energyCapacity = 0;
  int16_t energyRequest = 0;
  uint8_t fullSoc = 0;
  uint8_t bulkSoc = 0;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x0D board -> secc, 23 bytes read (DC_EVSEChargeParameter). Values in tenths.
struct NoltChargeParameterReply {
  uint8_t responseCode = 0;
  uint8_t processing = 0;
  NoltEvseStatus evse;
  int16_t maxCurrent = 0;
  int16_t maxVoltage = 0;
  int16_t maxPower = 0;
  int16_t minCurrent = 0;
  int16_t minVoltage = 0;
  int16_t currentRegulationTolerance = 0;
  int16_t peakCurrentRipple = 0;
  int16_t energyToBeDelivered = 0;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x0E and 0x12 secc -> board, 3 bytes: the EV status block.
struct NoltEvStatusRequest {
  NoltEvStatus ev;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};
using NoltCableCheck = NoltEvStatusRequest;
using NoltWeldingDetection = NoltEvStatusRequest;

// 0x0E board -> secc, 7 bytes.
struct NoltCableCheckReply {
  uint8_t responseCode = 0;
  uint8_t processing = 0;
  NoltEvseStatus evse;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x0F secc -> board, 7 bytes. Values in tenths.
struct NoltPreCharge {
  NoltEvStatus ev;
  int16_t targetCurrent = 0;
  int16_t targetVoltage = 0;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x0F and 0x12 board -> secc, 8 bytes: ResponseCode, EVSE status (1-5), present voltage (6-7).
struct NoltPresentVoltageReply {
  uint8_t responseCode = 0;
  NoltEvseStatus evse;
  int16_t presentVoltage = 0;  // tenths
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};
using NoltPreChargeReply = NoltPresentVoltageReply;
using NoltWeldingDetectionReply = NoltPresentVoltageReply;

// 0x10 secc -> board, 8 bytes.
struct NoltPowerDelivery {
  uint8_t chargeProgress = 0;  // EMChargeProgressType: 0 start, 1 stop, 2 renegotiate
  uint8_t saScheduleTupleId = 0;
  NoltEvStatus ev;
  uint8_t chargeComplete = 0;      // byte 5
  uint8_t bulkChargeComplete = 0;  // byte 6
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x10 board -> secc, 6 bytes.
struct NoltPowerDeliveryReply {
  uint8_t responseCode = 0;
  NoltEvseStatus evse;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x11 secc -> board, 23 bytes. Values in tenths.
struct NoltCurrentDemand {
  NoltEvStatus ev;
  int16_t targetCurrent = 0;
  int16_t targetVoltage = 0;
  int16_t maxCurrent = 0;
  int16_t maxVoltage = 0;
  int16_t maxPower = 0;
  uint8_t bulkChargeComplete = 0;  // byte 13
  uint8_t chargeComplete = 0;      // byte 14
  int32_t remainingTimeToFullSoc = 0;  // seconds
  int32_t remainingTimeToBulkSoc = 0;  // seconds
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x11 board -> secc, 20 bytes. Values in tenths; the adapter takes the maxima only when above 0.
struct NoltCurrentDemandReply {
  uint8_t responseCode = 0;
  NoltEvseStatus evse;
  int16_t presentCurrent = 0;
  int16_t presentVoltage = 0;
  int16_t maxCurrent = 0;
  int16_t maxVoltage = 0;
  int16_t maxPower = 0;
  bool currentLimitAchieved = false;
  bool voltageLimitAchieved = false;
  bool powerLimitAchieved = false;
  uint8_t saScheduleTupleId = 0;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x13 secc -> board, 1 byte.
struct NoltSessionStop {
  uint8_t stopType = 0;
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};

// 0x32 secc -> board, 4 bytes: the positive value of the result code that ended the charge.
struct NoltStopReason {
  int32_t reason = 0;  // -code
  static NoltStopReason FromCode(int code);
  int Encode(uint8_t* out, size_t cap) const;
  int Decode(const uint8_t* data, size_t len);
};
