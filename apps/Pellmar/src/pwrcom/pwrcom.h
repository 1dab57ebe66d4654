// The power-board serial link: /dev/ttymxc4 (below the station path root) at 38400 baud, 8N1.
//
//   Com_Init();                      // opens the port, starts the four threads
//   ComUnlock(msgId, 1, guns);       // queue a command for the board
//   Com_Uninit();                    // stops the threads, drops what is still queued
//
// Threads: the sender writes at most one queued frame per 50 ms; the receiver moves bytes from
// the port into a 1024-byte ring, never more than the ring has room for (the rest waits in the
// port); the scanner finds frames in the ring and queues them on the receive list (a head whose
// frame is not whole within its time on the line is dropped like one with a bad CRC); the
// dispatcher hands each received message to the handlers (pwrcom_deal.h). Each list holds at
// most 51 messages; a frame the full receive list refuses stays in the ring for the next pass.
//
// Frames, board <-> controller:
//   normal:   [AA|BB][msg_id hi lo][code][n][data n][CRC hi lo]      CRC-16/MODBUS over 0..4+n
//   firmware: [68][code F0..F5][0 0|msg_id][msg_id][0][n hi lo][data n][CRC lo hi]  over 0..8+n
#pragma once

#include <cstdint>
#include <functional>

constexpr const char* kPwrComPort = "/dev/ttymxc4";
constexpr int kPwrComBaud = 38400;
constexpr int COM_RINGBUF_SIZE = 1024;
// A push is refused while a list holds more than this many messages (51 fit).
constexpr int COM_MAX_MSGNUM = 50;
// The scanner looks at most this many bytes at once.
constexpr int kComPeekSize = 512;
// The largest firmware frame data that fits into the peek window (11 + n <= 512).
constexpr int kComMaxFirmwareData = kComPeekSize - 11;
// The copying senders take at most this many data bytes (firmware data 136).
constexpr int kComMaxSendData = 104;
constexpr int kComMaxFirmwareSendData = 136;

enum {
  COM_BOOT = 0x00,
  COM_HEART = 0x01,
  COM_PWR_AUTHRLY = 0x03,
  COM_METER = 0x04,
  COM_STOP = 0x05,
  COM_STARTMETER = 0x07,
  COM_OCPP_STOP = 0x08,
  COM_LIMITSET = 0x0B,
  COM_UNLOCK = 0x0C,
  COM_REBOOT = 0x0D,
  COM_GUNCHOOSE = 0x0E,
  COM_AVAILSET = 0x0F,
  COM_OCPP_ASKAUTH = 0x1B,
  COM_START = 0x1D,
  COM_GETQRCODE = 0x20,
  COM_CUR_MAX_SET = 0x21,
  COM_SEND_CUR_VOL = 0x22,
  COM_CHARGER_CTRL = 0x23,
  COM_CHARGER_READ = 0x24,
  COM_LIMITSET_OTHER = 0x25,
  COM_CARD_LOCALSTOP = 0x26,
  COM_CARDTYPE_SET = 0x2C,
  COM_CARDTYPE_GET = 0x2D,
  COM_DEVINFO_SET = 0x2F,
  COM_DEVINFO_GET = 0x30,
  COM_CHGCURR_GET = 0x31,
  COM_CHGVOLT_GET = 0x32,
  COM_CHGKWH_GET = 0x33,
  COM_CHGCARDUID_UPLOAD = 0x34,
  COM_UPDATEREQUEST = 0xF0,
  COM_VERSIONINFO = 0xF1,
  COM_PACKETNUM = 0xF2,
  COM_FIRMWAREDATA = 0xF3,
  COM_FINISHEDCONF = 0xF4,
  COM_FAILEDCONF = 0xF5,
  COM_CARDSWIPED = 0xFF,
  COM_LED = 0xDD,
};

typedef enum {
  SR_UNKNOW = 0, SR_ABNORMAL, SR_PAUSE, SR_NOEFCCURRENT, SR_TOPKWH, SR_TOPTICK, SR_DISCONNECT,
  SR_APP, SR_CARD, SR_BUTTON, SR_VESKO, SR_OVERTEMP, SR_METERDATA, SR_METERCOM, SR_CARDCOM,
  SR_OVERCUR, SR_OVERVOL, SR_UNDERVOL, SR_ESBUTTON, SR_PE, SR_LEAK, SR_RELAY, SR_POWEROFF,
  SR_ELECLOCK,
} StopReason_t;

// Bits of the board's 32-bit fault word.
enum CHG_FAULT_T : uint32_t {
  kFaultPE = 1u << 0, kFaultOverVol = 1u << 1, kFaultUnderVol = 1u << 2, kFaultOverCur = 1u << 3,
  kFaultOverTemp = 1u << 4, kFaultMeterDataErr = 1u << 5, kFaultMeterCommErr = 1u << 6,
  kFaultEStop = 1u << 7, kFaultCardReaderCommErr = 1u << 8, kFaultGprsCommErr = 1u << 9,
  kFaultLeakage = 1u << 10, kFaultOverVolWarning = 1u << 11, kFaultUnderVolWarning = 1u << 12,
  kFaultOverTempWarning = 1u << 13, kFaultRelayAdhesion = 1u << 14, kFaultElecLockFail = 1u << 15,
  kFaultCpError = 1u << 16, kFaultMeterPhaseErr = 1u << 17, kFaultConnecterResErr = 1u << 18,
};

typedef struct {
  uint32_t pwrErrorCode;     // one fault bit (0 for the no-fault row)
  uint8_t ocppErrorCode;     // OCPP 1.6 ChargePointErrorCode index
  uint32_t vendorErrorCode;
  StopReason_t stopReason;
  uint8_t isAllConnectorError;
} ERRORCODE_TABLE;

// One queued message: data is an owned copy of datalen bytes.
typedef struct {
  int msgId;
  uint8_t cmd;
  int datalen;
  uint8_t* data;
} COM_MSG_STRUCT;

// 0, or -1 ("Open Com ComPort error!", "COM pthread_mutex_init error!", "COM pthread_cond_init
// error!"); -1 also when the link already runs.
int Com_Init();
// Stops the four threads through their stop flag, drops both lists, closes the port. Sends are
// refused from the start of the call until the next Com_Init. Safe to call when not started.
void Com_Uninit();
bool Com_IsRunning();
// Messages waiting on the send list (direction 1) or the receive list (0).
int Com_QueuedCount(int direction);

// direction 1: the send list, 0: the receive list (wakes the dispatcher). 1 queued; 0 refused
// (list full: "COMSendData COM_MAX_MSGNUM error!", no memory: "COM send malloc error!", link
// closed, or data missing).
int Com_AddMsgtoList(int msgid, unsigned cmd, int datalen, const void* data, int direction);

// The error-code table row of a fault word (row 0 for 0, the first row whose bit is set, an
// all-zero row when none is).
ERRORCODE_TABLE Com_Search_DTC(unsigned comCode);

// Senders: each queues its data (at most 104 bytes; firmware data 136) for the board; 1 or 0.
int ComBoot(int msgId, int datalen, const void* data);  // data: [result][6 time bytes]
int ComHeart(int msgId, int datalen, const void* data); // always 4 bytes, short data padded with 0
int ComMeterVal(int msgId, int datalen, const void* data);
int ComStop(int msgId, int datalen, const void* data);
int ComStartMeter(int msgId, int datalen, const void* data);
int ComRemoteStop(int msgId, int datalen, const void* data);
int ComVIPower(int msgId, int datalen, const void* data);
int ComUnlock(int msgId, int datalen, const void* data);
int ComReset(int msgId, int datalen, const void* data);
int ComPileId(int msgId, int datalen, const void* data);
int ComAvail(int msgId, int datalen, const void* data);
int ComRemoteStart(int msgId, int datalen, const void* data);
int ComChargeStart(int msgId, int datalen, const void* data);
int ComVIPower_Other(int msgId, int datalen, const void* data);
int ComTxCtrlCmd(int msgId, int datalen, const void* data);
int ComCardTypeSet(int msgId, int datalen, const void* data);
int ComCardTypeGet(int msgId, int datalen, const void* data);
int ComCardSwiped(int msgId, int datalen, const void* data);
int ComUpdateRequest(int msgId, int datalen, const void* data);
int ComVersionInfo(int msgId, int datalen, const void* data);
int ComPacketNumber(int msgId, int datalen, const void* data);
int ComFirmwareData(int msgId, int datalen, const void* data);
int ComFinishedConf(int msgId, int datalen, const void* data);
int ComFailedUpdateResponse(int msgId, int datalen, const void* data);
// [gun][curMax hi][curMax lo] of gun entry `gun` (1..PowerCount), msg_id from a running counter.
int ComCurMaxSet(unsigned gun);
// [connId][code], msg_id 0.
int ComReadPwrData(unsigned code);
// The 16-byte device settings of the live device record, msg_id 0.
int ComDevInfo_set();

// ---- frames (pure functions, also used by the tests) ----------------------------------------

// Builds the controller's frame for cmd (firmware frame for 0xF0..0xF5) into out (outSize
// bytes); the frame length, or -1 when it does not fit or n is too large for the format.
int ComBuildFrame(int msgId, unsigned cmd, int datalen, const uint8_t* data, uint8_t* out, int outSize);

// One frame the scanner found: points into the scanned buffer.
struct ComFrame {
  int msgId;
  uint8_t cmd;
  int datalen;
  const uint8_t* data;
  const uint8_t* frame;  // the whole frame, head to CRC
  int frameLen;
};
// Where a scan stopped to wait for the rest of a frame.
struct ComPartial {
  int at = -1;       // offset of the frame's head; -1: the scan did not stop at a frame still arriving
  int frameLen = 0;  // the frame's length as far as its head tells (the shortest frame of its kind
                     // while the length bytes are still out)
};
// Scans len bytes for the first board frame and returns how many leading bytes to discard:
// garbage before a head; a head byte whose frame fails its CRC (one byte, two for a firmware
// frame) or declares more data than the window can hold (one byte); a whole frame that `accept`
// took. A frame still incomplete, or refused by `accept`, discards only the bytes before it; an
// incomplete one is also described in *partial (when given).
int ComParseFrames(const uint8_t* buf, int len, const std::function<bool(const ComFrame&)>& accept,
                   ComPartial* partial = nullptr);

// The board writes each frame in one go, so a frame is whole in the ring within its time on the
// line after its head came. A head still short of its frame after that long was line noise (or
// its frame was cut): the scanner drops its head byte as it does for a bad CRC, so that a frame
// starting inside it is found at once instead of waiting for bytes that may take a minute of
// heartbeats to make up the declared length. The margin covers the receiver's pause between
// reads (20 ms) and a busy controller's scheduling.
constexpr int kComFrameMarginMs = 200;
// The time frameLen bytes take at kPwrComBaud (10 bits a byte on 8N1), rounded up, plus the margin.
constexpr int ComFrameTimeMs(int frameLen) {
  return (frameLen * 10 * 1000 + kPwrComBaud - 1) / kPwrComBaud + kComFrameMarginMs;
}

// Counters of the link since Com_Init (for diagnostics).
struct ComStats {
  uint64_t rxFrames;      // frames queued on the receive list
  uint64_t crcErrors;     // heads whose frame failed the CRC
  uint64_t discarded;     // bytes discarded that were not part of a queued frame
  uint64_t dispatched;    // messages handled by the dispatcher
  uint64_t txFrames;      // frames written to the board
};
ComStats Com_GetStats();
