// The Modbus RTU slave of the touch screen (HMI) on the RS-485 line /dev/ttymxc3, 38400 8N1.
// The screen reads a few status registers (charger id, card presence, answer count) and writes
// setting blocks (LTE, Wi-Fi, Wi-Fi and Ethernet addresses with DHCP server, network work mode,
// OCPP connection, gun choice), which go out as settings messages to the network service and the
// OCPP client over D-Bus.
//
//   Screen_Init();   // once: opens the line and starts the thread that serves it for ever
//
// The line is shared with the external meters: while the user configuration names a meter type,
// the meters own it and the screen slave does not start. The station's start-up does not start
// the screen slave.
//
// Registers (start address of the request):
//   read  64   two zero bytes (charger information, not kept here)
//   read  93   data byte 1: a card is on the reader
//   read  95   data byte 1: the answer count of the last settings command
//   read  640  the station id (PileId), first 40 bytes, zero-padded
//   write 20 / 23 / 92 / 399 / 450 / 490 / 570 / 600 / 601: see screen.cpp
// A frame with a wrong CRC, or a function other than 3 and 16, gets no answer. The slave address
// is not checked: every frame is answered with the request's address. A read of more than 125
// registers, or a write whose byte count does not match or that is shorter than the fields of
// its block, is refused with exception 03 (illegal data value) and changes nothing.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int kScreenBufLen = 256;
constexpr int kScreenBaud = 38400;
constexpr int kScreenMaxReadRegs = 125;
constexpr int kScreenPauseMs = 100;  // after each handled frame

// The card-reader status shared with the card task: the gun the screen chose and whether a card
// is on the reader.
struct CARDREADER_STATUS_STRUCT {
  std::atomic<uint8_t> gunchoose{0};
  std::atomic<uint8_t> cardreader_status{0};
};
const CARDREADER_STATUS_STRUCT& Screen_CardReaderStatus();

// Opens the line and starts the thread Screen_Deal. 0 (also when it already runs), or -1: a
// meter type owns the line, the line cannot be opened ("Open Screen ComPort error! ") or set,
// or the thread cannot start.
int Screen_Init();

// Appends the CRC to the first `length` reply bytes and sends them; 0 or -1.
int Screen_ReplyRead(int length);
// Answers a write with the request's first six bytes and the CRC; 0 or -1.
int Screen_ReplyWrite();

// One answer of the network service to the last settings command.
void hmi_set_rlystatus();

// Whether a card is on the reader (the card-reader module); without one, never.
int CardReader_GetCardOnline();
