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

#include "ocpp_codes.h"
#include "pwrcom_ocpp_sink.h"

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

// The link state as the power-board dispatcher changes it (each call under the link's lock);
// handed to the power-board link at start-up with PwrCom_SetOcppSink.
PwrComOcppSink* OcppPwrComSink();
