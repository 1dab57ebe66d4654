// The OCPP link state: one process-wide record shared by the OCPP dispatcher, the power-board
// dispatcher and the card task. Every reader and writer holds OcppLinkLock() while it touches the
// record, so that no thread sees a half-written identity or gun entry.
//
//   {
//     OcppLinkGuard guard;
//     OCPP_PRIV_STRUCT* link = OcppLink();
//     link->gunInfo[0].heartSave = 1;
//   }
#pragma once

#include <cstdint>
#include <mutex>


constexpr int OCPP_GUN_MAX_NUM = 8;
constexpr int OCPP_IDTAG_MAX_LEN = 36;
constexpr int OCPP_QRCODE_LEN = 60;
constexpr int OCPP_MAX_DATALEN = 1024;
// A push is refused while more than this many elements are queued (101 fit).
constexpr int OCPP_MAX_MSGNUM = 100;

// OCPP function codes.
enum {
  OCPP_BOOT = 0x0000,
  OCPP_HEART = 0x0001,
  OCPP_AUTHOR_START = 0x0003,
  OCPP_METERVAL = 0x0004,
  OCPP_STOP = 0x0005,
  OCPP_START_METER = 0x0007,
  OCPP_REMOTE_STOP = 0x0008,
  OCPP_RESERVE = 0x0009,
  OCPP_VIPOWER = 0x000B,
  OCPP_UNLOCK = 0x000C,
  OCPP_RESET = 0x000D,
  OCPP_CHANGEAVAIL = 0x000F,
  OCPP_REMOTE_START = 0x001B,
  OCPP_CHARGE_START = 0x001D,
  OCPP_DATATRANSFER = 0x0020,
  OCPP_CPINFO = 0x0021,
  OCPP_QRCODEREQ = 0x0022,
  OCPP_LIMITDAY = 0x0027,
  OCPP_CARDTYPE_SET = 0x002C,
  OCPP_CARDTYPE_GET = 0x002D,
  OCPP_UPDATEWARE = 0x0030,
  OCPP_VIN = 0x0031,
  OCPP_STATUS_QUERY = 0x5009,
};

typedef struct {
  int gunId;           // 1..8
  int chargingStatus;  // the board's OCPP status byte
  int avail;
  int heartSave;       // a board heartbeat arrived since the last one sent to the board
  int reserve;         // reserved by the CSMS
  uint32_t metervalue; // last meter value, 0.01 kWh
} OCPP_GUN_INFO;

typedef struct {
  void (*InitOcppCPinfo)();
  uint8_t CBSerialNo[25];
  uint8_t CPModel[20];
  uint8_t CPserialNo[25];
  uint8_t CPVendor[20];
  uint8_t firmwareVer[50];
  uint8_t iccid[20];
  uint8_t imsi[20];
  uint8_t meterSerialNo[25];
  uint8_t meterType[25];
  int cbSerialKnown;  // 1 once a boot message of the board has filled the identity fields
  int ocppOnline;     // 1 once the client has confirmed boot
  int gunChoose;      // chosen gun number, 0 none
  int ScreenEn;
  int askforElecSign[OCPP_GUN_MAX_NUM];
  int cardSendstopSign[OCPP_GUN_MAX_NUM];
  int gunNum;
  int QRCodeReqEnable;
  OCPP_GUN_INFO gunInfo[OCPP_GUN_MAX_NUM];
  int statusOcppDeal;  // 1 asks the dispatcher to end
  int getMsgEnable;    // 1 while the queue accepts messages
} OCPP_PRIV_STRUCT;

OCPP_PRIV_STRUCT* OcppLink();
// A message id from the process's own generator (seeded once; never the shared rand()).
uint16_t OcppRandomMsgId();
std::recursive_mutex& OcppLinkLock();
struct OcppLinkGuard {
  OcppLinkGuard() { OcppLinkLock().lock(); }
  ~OcppLinkGuard() { OcppLinkLock().unlock(); }
  OcppLinkGuard(const OcppLinkGuard&) = delete;
  OcppLinkGuard& operator=(const OcppLinkGuard&) = delete;
};
