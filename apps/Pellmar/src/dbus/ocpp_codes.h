// The function codes and sizes of the frames this controller exchanges with the OCPP client
// service over "OCPP.Message", shared by every module that talks to the client.
#pragma once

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
