// The charger-board protocol on the CAN bus: this controller is the communication board (address
// 0x66) of a station built from charger control boards (one per gun, DC or AC) and power
// distribution units. It sends the heartbeat and the time, forwards charging commands and
// parameters, collects status, meter values and vehicle data, answers insulation and real-time
// requests and updates the boards' firmware.
//
//   CCP_Init(&handle);                         // event callback and fill functions
//   CCP_SetFirmwareFuns(&firmware);            // optional: where firmware images come from
//   can_pthread_init(CAN0, OnFrame);           // OnFrame calls CCP_OS_Recv(frame)
//   for (;;) { CCP_OS_Send(GetSysTimeTick()); sleep a little; }
//
// Gun indexes are 1..12. One recursive module mutex guards the gun records, the index table and
// the update slots and serialises sending (CCP_CANLock/CCP_CANUnlock hold it across several
// sends); events are raised after it is released, with copies of the records.
//
// The module's clock is the tick handed to CCP_OS_Send: the receive side stamps its waits with
// the last such tick, so that every time limit runs on the caller's clock.
#pragma once

#include <linux/can.h>

#include <cstdint>

enum {
  COMM_BOARD_ADDR = 0x66,
  CHGCTRL_DC_BOARD_ADDR = 0x00,  // DC boards 0x01..0x1F
  CHGCTRL_AC_BOARD_ADDR = 0x20,  // AC boards 0x21..0x3F
  BOARDCAST_ADDR = 0x00,         // 0x00 or 0xFF: every board
};

constexpr int CCP_GUN_NUM = 12;
constexpr int CCP_OTA_NUM = 16;
constexpr int CCP_OTA_PARTS = 4;
constexpr int CCP_OTA_BLOCK_BYTES = 128;
constexpr int CCP_RELAY_BYTES = 7;
constexpr int CCP_FW_INFO_NUM = 12;

// Periods of the periodic work, and the limits of the firmware update, in ms.
constexpr uint32_t kCcpHeartPeriodMs = 1000;
constexpr uint32_t kCcpTimePeriodMs = 3000;
constexpr uint32_t kCcpEvInfoPeriodMs = 300;
constexpr uint32_t kCcpGunBoardPeriodMs = 2000;
constexpr uint32_t kCcpOtaAnnouncePeriodMs = 5000;
constexpr int kCcpOtaAnnounceMax = 4;
constexpr uint32_t kCcpOtaCheckWaitMs = 20000;
constexpr uint32_t kCcpOtaTotalMs = 1800000;  // 30 minutes
constexpr int kCcpOtaAttemptMax = 2;
// The pause after every frame sent.
constexpr int kCcpSendPauseMs = 5;

// Commands: the upper half of the identifier (with the priority). The identifier is
// command | destination << 8 | source.
enum : uint32_t {
  CMD_HEART = 0x14000000,
  CMD_HEART_RES_CHG = 0x14010000,
  CMD_VERSION = 0x1C050000,
  CMD_GUN_FAULT = 0x1C060000,
  CMD_GUN_PARA_SET = 0x18070000,
  CMD_HW_TEST = 0x180B0000,
  CMD_RECTIFIER_QSTOP = 0x08130000,
  CMD_METER_VAL1 = 0x1C140000,
  CMD_METER_VAL2 = 0x1C150000,
  CMD_TIME = 0x1C160000,
  CMD_ON_OFF_CTRL = 0x0C230000,
  CMD_ON_OFF_RES = 0x10240000,
  CMD_EV_INFO = 0x10260000,
  CMD_EVSE_INFO = 0x10270000,
  CMD_INSULATION_REQ = 0x0C280000,
  CMD_INSULATION_RES = 0x10290000,
  CMD_RELAY_CTRL = 0x0C2A0000,
  CMD_RELAY_RES = 0x0C2B0000,
  CMD_REAL_REQ = 0x102C0000,
  CMD_REAL_RES = 0x102D0000,
  CMD_FAULT_OFF_REQ = 0x0C2E0000,
  CMD_FAULT_OFF_RES = 0x102F0000,
  CMD_EV_REAL_INFO = 0x10300000,
  CMD_OTA_VER = 0x18F10000,
  CMD_OTA_REQ = 0x18F20000,
  CMD_OTA_PKGINFO_SND = 0x1CF30000,
  CMD_OTA_PKG_REQ = 0x18F40000,
  CMD_OTA_DATA_SND = 0x1CF50000,
  CMD_OTA_DATA_RES = 0x18F60000,
  CMD_OTA_RESULT = 0x18F70000,
};
constexpr uint32_t kCcpCmdMask = 0x1FFF0000;

// One entry of the gun index table; addr 0 is a free entry.
typedef struct {
  int index;         // gun index 1..12
  uint8_t singleAC;  // 1: an AC board without a DC board of the same number
  uint8_t addr;      // board address
} INDEX_ADDR_STRUCT;

typedef struct {
  uint8_t insulation;  // 2 bits
  uint8_t gunDoor;     // 2 bits
  uint8_t carSelect;   // 2 bits
} GUN_STA_STRUCT;

// The gun record exchanged with the application (voltages, currents and powers as the boards
// give them).
typedef struct {
  int32_t type, ctrl, run, ctrl_res, res_reason, step, stop_reason, start_meter;
  int32_t volNeed, curNeed, insulReq, insulVol, volOut, curOut, volOutMax, volOutMin, curOutMax;
  int32_t tempLevel;
  GUN_STA_STRUCT sta;
  uint8_t meterId[6];
  int32_t meterVol, meterCur, meterFre, meterElec;
  uint8_t cardNo[16];
  uint8_t vin[17];
  int32_t battTemp, soc, battType, elec, socTime, money;
  int32_t EVCurMax, EVPwrMax, EVVolMax, EVEnergyCap;
  int32_t EVSECurMax, EVSEPwrMax, EVSEVolMax, EVSEVolMin, EVSERealPwrMax;
  int32_t EVRealCurMax, EVRealPwrMax, EVRealVolMax;
} GUN_PARA_STRUCT;

// A board's heartbeat answer, and the update result (ota_res: 2 done, 3 failed) on gun 1.
typedef struct {
  uint8_t chgSta, conSta;
  uint8_t chgErr[4];
  uint8_t update, gunTemp, ota_res;
} HEART_RES_CHG_STRUCT;

typedef struct {
  uint8_t quickStopAC, meter, card, ground, mdl, mdlAll, gunTemp, leakageElec, meterVal, door,
      quickStopDC, stealElec;
} GUN_FAULT_STRUCT;

// The communication board's heartbeat record; chg[i], ter[i] and pdu[i] are the online bits
// chg_1..chg_12, ter_1..ter_12 and pdu_1..pdu_12 of gun index i + 1.
typedef struct {
  uint8_t QRCode[4];
  uint8_t comm, pwr;
  uint8_t chg[CCP_GUN_NUM], ter[CCP_GUN_NUM], pdu[CCP_GUN_NUM];
} HEART_STRUCT;

typedef enum { ON_OFF_RES = 0, EV_INFO = 1, STOP_REQ = 2, GUNBOARD_INFO = 3, OTA_RES = 4 } CAN_EVT_TYPE_ENUM;

// One event: the gun record (ON_OFF_RES, EV_INFO, STOP_REQ) or the heartbeat answer
// (GUNBOARD_INFO, OTA_RES) of gun `index`.
typedef struct {
  CAN_EVT_TYPE_ENUM type;
  GUN_PARA_STRUCT gun;
  HEART_RES_CHG_STRUCT heart;
  int index;
} CAN_EVT_STRUCT;

typedef struct {
  void (*HEART_Data)(HEART_STRUCT* heart);
  void (*GUN_FAULT_Data)(GUN_FAULT_STRUCT* fault, int index);
  void (*GUN_PARA_Data)(GUN_PARA_STRUCT* gun, int index);
} INFO_FUNS_STRUCT;

typedef struct {
  INFO_FUNS_STRUCT infoFuns;
  void (*CanEvtHandle)(const CAN_EVT_STRUCT* evt);
} HANDLE_STRUCT;

typedef struct {
  uint32_t heartTick, timeTick, QstopTick, dbusEVInfoTick, dbusGunBoardTick;
} TIMETICK_STRUCT;

enum { OTA_FREE = 0, OTA_VER_ISSUED = 1, OTA_PKG_INFO_ISSUED = 2, OTA_DATA_ISSUED = 3, OTA_WAIT_CHECK = 4, OTA_RESULT = 5 };
// Update results sent with CMD_OTA_RESULT, and the faults.
enum { OTA_RES_SUCCESS = 1, OTA_RES_FAIL = 2 };
enum {
  OTA_FAULT_NONE = 0,
  OTA_FAULT_PART = 1,      // wrong part mark, failed block, or no image for the part
  OTA_FAULT_ATTEMPTS = 2,  // more than 2 attempts at one block
  OTA_FAULT_BLOCK = 3,     // a request for another block than the announced one
  OTA_FAULT_TIMEOUT = 4,   // announcements unanswered, or no block result within 20 s
};

// The firmware update of one board.
typedef struct {
  uint8_t addr;  // 0: free slot
  char boardmark[CCP_OTA_PARTS];  // file letter of each part, 0 none
  uint16_t cursoftware[CCP_OTA_PARTS], newsoftware[CCP_OTA_PARTS];
  uint32_t fileSize[CCP_OTA_PARTS];
  uint16_t totalPkgNum[CCP_OTA_PARTS];
  uint8_t boards_status[CCP_OTA_PARTS];  // 1 the board wants the part, 2 done
  int curnum;
  char curfilemark;
  uint16_t curTotalPkgNum;
  uint16_t blockBytes;
  int step;
  uint8_t fault;
  uint8_t curBuffer[CCP_OTA_BLOCK_BYTES];
  uint16_t curPkgNum;     // block being sent, from 1
  uint16_t curBlockBytes;
  uint16_t curCount;      // pieces sent of the block
  uint16_t curBytes;      // bytes sent of the block
  uint8_t curCRCH, curCRCL;
  uint16_t oldSoftWare;
  uint32_t curBlockAddr;  // offset of the block in the image
  uint8_t curReqCount;    // the board's attempt count
  uint8_t Result;
  uint8_t upFault;        // 1 once this slot's update failed
  int sendCount;
  uint32_t sendTick, recvTick;
} OTA_STRUCT;

// One firmware image the station holds: file letter, version, size in bytes, 128-byte blocks.
typedef struct {
  char filemark;
  int ver;
  uint32_t filesize;
  uint16_t blocknum;
} CCP_FW_INFO;

// Where the firmware comes from (the station's firmware store): Load fills up to
// CCP_FW_INFO_NUM entries (unused ones zero) and returns 0 or -1; Read copies len bytes of the
// image `mark` from offset and returns the count read or -1.
typedef struct {
  int (*Load)(CCP_FW_INFO* info, int count);
  int (*Read)(char mark, uint32_t offset, uint8_t* buf, int len);
} CCP_FIRMWARE_FUNS;

// Milliseconds of the monotonic clock, 32 bits.
uint32_t GetSysTimeTick();

// Keeps the handle, clears the records, the index table, the ticks and the update slots.
int CCP_Init(const HANDLE_STRUCT* handle);
void CCP_SetFirmwareFuns(const CCP_FIRMWARE_FUNS* funs);
// The periodic work; call it regularly with the current tick.
void CCP_OS_Send(uint32_t tick);
// Handles one received frame; 0, or -1 when the frame is ignored.
int CCP_OS_Recv(const struct can_frame* frame);

// Gun gun index of a board address (registering a new board); -1 for address 0, an address
// outside the DC and AC classes, a number above 12, or a full table.
int Addr2GunId(uint8_t addr);
// A copy of the index table (CCP_GUN_NUM entries).
void CCP_GetIndexTable(INDEX_ADDR_STRUCT* table);

// Commands to the board of gun `index`; 0, or -1 (bad index or argument, send failure).
int CCP_SetGunPara(const GUN_PARA_STRUCT* gun, int type, int index);
int CCP_SetOnOff(const GUN_PARA_STRUCT* gun, int index);
int CCP_SetRelay(uint32_t word, uint8_t data, int index);
int CCP_SendGunPara(const GUN_PARA_STRUCT* gun, int index);
int CCP_FaultOffRes(uint8_t status, int index);
// Copies the relay state (7 bytes) / the four meter values of gun `index`.
int CCP_GetRelay(uint8_t* pdu, int index);
int CCP_GetGunPara(GUN_PARA_STRUCT* gun, int index);
// Stores the output values (volOut, curOut, EVSERealPwrMax) into the gun record.
int CCP_UpdateGunInfo(const GUN_PARA_STRUCT* gun, int index);
// A copy of the gun record / heartbeat answer of gun `index`, and of the heartbeat record.
int CCP_GetGunRecord(GUN_PARA_STRUCT* gun, int index);
int CCP_GetHeartRes(HEART_RES_CHG_STRUCT* res, int index);
void CCP_GetHeart(HEART_STRUCT* heart);
// A copy of update slot `slot` (0..15).
int CCP_GetOta(OTA_STRUCT* ota, int slot);
// Starts a version announcement on every idle update slot that holds a board.
int CCP_SendVerInfo();

void CCP_CANLock();
void CCP_CANUnlock();
