// The Bluetooth app messages: answers to the Bluetooth service's calls on "OCPPGATEWAY.Message"
// (codes 0xEE01..0xEE05, 0xEEE1, 0x0025) and the pushes to "BLUETOOTH.Message" when the power
// board reports fresh data. Every record describes the first gun of the gun table: its EVSE id
// (16-bit big-endian) and connector id, then the fields, big-endian, from the live records.
#pragma once

#include <cstdint>

constexpr int kBleDevStatusLen = 11;
constexpr int kBleDevInfoLen = 30;
constexpr int kBleMeterLen = 27;
constexpr int kBleCardIdLen = 19;

// Answer builders: the record into out (size bytes); its length, or -1 when it does not fit.
int RetPack_BLUETOOTH_DEVSTATUS_GET(const uint8_t* data, int len, uint8_t* out, int size);
int RetPack_BLUETOOTH_DEVINFO_GET(const uint8_t* data, int len, uint8_t* out, int size);
int RetPack_BLUETOOTH_METER_GET(const uint8_t* data, int len, uint8_t* out, int size);
int RetPack_BLUETOOTH_CARDUID_GET(const uint8_t* data, int len, uint8_t* out, int size);
// The gateway's builder for the codes 0xEE01..0xEE05.
int BLUETOOTH_RetPack(int cmd, const uint8_t* data, int len, uint8_t* out, int outSize);

// 0xEEE1: nothing to do; 0.
int BLUETOOTH_CHGDEVINFO_SET(const uint8_t* data, int len, int msgId);
// 0x0025: [EVSE id hi lo][connector][5 limit bytes][unit]; sends COM_LIMITSET_OTHER with the
// gun list, the unit and the limit bytes reversed. 0, or -1 (short call, unit not W or A).
int BLUETOOTH_CHGVIPOWER_SET(const uint8_t* data, int len, int msgId);

// Pushes to "BLUETOOTH.Message" with a fresh random msg_id, only after the Bluetooth service has
// called once. 0 sent, -1 not sent.
int BLUETOOTH_DEVSTATUS_GET();
int BLUETOOTH_DEVINFO_GET();
int BLUETOOTH_METER_GET();
int BLUETOOTH_CARDID_GET();

// Hands the pushes to the power-board message handling.
void BLUETOOTH_Init();
