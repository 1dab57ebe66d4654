// The OCPP link: calls of the OCPP client arrive through the D-Bus gateway, wait in a queue of at
// most 101 elements and are handled one at a time by the dispatcher thread, which turns them
// into power-board commands (pwrcom.h) or answers the client directly; the senders relay board
// events to "OCPP.Message". The link state is the record of ocpp_link.h.
//
//   OcppInit(InitOcppPara, InitOcppCPinfo);
//   OcppDealData(cmd, len, data, msgId);   // from the gateway's method handler
//   OcppUninit();
#pragma once

#include <cstdint>

#include "ocpp_link.h"

constexpr uint16_t kOcppOwnMsgId = 0xFFFF;
constexpr int kOcppStatusTimeoutMs = 2000;

// 0, or -1 (no InitOcppPara, "ocpp pthread_create error!", already running).
int OcppInit(void (*InitOcppPara)(), void (*InitOcppCPinfo)());
void OcppUninit();
// Queues one call; 0 queued, -1 refused ("OcppDealData OCPP_MAX_DATALEN error!", "OcppDealData
// OCPP_MAX_MSGNUM error!", "malloc error!", or not accepting).
int OcppDealData(int cmd, int datalen, const void* data, int msgId);
void OcppChgparaUpdate(int connNum, int ScreenEn);
// Sends the charge-point information (OCPP_CPINFO) and takes the gun count used.
void OcppCpInfoChange(const char* pileId, uint32_t groupId, int connNum);
// The synchronous CSMS status query; 0 (the online flag updated) or -1.
int OcppDbusGetStatus();
int OcppIsOnlineFlag();
uint16_t OcppLimitDay();
// Elements waiting in the queue.
int OcppQueuedCount();
// The handler of the firmware-update request OCPP_UPDATEWARE (called on the dispatcher thread
// with the call's msg_id and data); without one the request is dropped.
void OcppSetUpdateHandler(void (*handler)(int msgId, const uint8_t* data, int len));

// Senders to the OCPP client, each one frame to "OCPP.Message".
int OcppSendBoot(int msgId, const char* buf, int len);
int OcppSendHeart(int msgId, const char* buf, int len);
int OcppCommonStart(int msgId, const char* buf, int len);
int OcppMeterVal(int msgId, const char* buf, int len);
int OcppCommonStop(int msgId, const char* buf, int len);
int OcppStartMeter(int msgId, const char* buf, int len);
int OcppVIPOWER(int msgId, const char* buf, int len);
int OcppUnlock(int msgId, const char* buf, int len);
int OcppReset(int msgId, const char* buf, int len);
int OcppChangeAvail(int msgId, const char* buf, int len);
int OcppChargeStart(int msgId, const char* buf, int len);
int OcppCardTypeGet(int msgId, const char* buf, int len);
int OcppSendVIN(int msgId, const char* buf, int len);
int OcppGetQrCode(int gunId);
int OcppGetStatus(int msgId);

// The printable form of a peer's text: at most max characters, up to the first NUL, every
// control character replaced by '.'.
void OcppPrintableText(const uint8_t* src, int len, int max, char* out);
