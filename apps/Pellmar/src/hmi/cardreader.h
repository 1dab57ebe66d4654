// The card reader of the station: /dev/ttymxc6 (below the station path root) at 19200 baud, 8N1,
// with a VOB or a KQ reader module (lib/cardreader_api.h). One reader thread detects the module,
// waits for a card, reports card events and reader errors to the power board (COM_CARDSWIPED),
// and offers each card to the card task while the card lies on the reader.
//
//   CardReader_Init(InitCardReaderPara);        // block and key, then the reader thread
//   uint8_t id[33];
//   if (CardReader_GetCardData(id) == 1) ...    // a card read since the last call
//
// Reports to the power board (msg id, data): reader lost 0xFFFF 00 FF (on the first failed
// detection and every third one after it), reader back 0xFFFF 00 00, card read 0xEEEE FF 00.
#pragma once

#include <cstdint>

constexpr const char* kCardReaderPort = "/dev/ttymxc6";
constexpr int kCardReaderBaud = 19200;
constexpr int kCardReaderTurnMs = 100;
// CardReader_GetCardData's buffer: 16 block bytes, or the UID as hex text and a NUL.
constexpr int kCardIdTextSize = 33;

typedef struct {
  uint8_t type;      // not used
  uint8_t blocknum;  // the card block to read; 0: the UID identifies the card
  uint8_t codeA[6];  // key A of that block
} CARDREADER_CONFIG;

// Sets block and key through the callback (a negative result is logged and start-up goes on),
// opens the port and starts the reader thread. 0, or -1 when the port cannot be opened ("Open
// CardReader ComPort error! ") or the thread already runs.
int CardReader_Init(int (*callback)());
// Stops the reader thread and closes the port (the station never does; the tests do).
void CardReader_Uninit();

void CardReader_SetBlockNum(uint8_t blocknum);
void CardReader_SetCodeA(const uint8_t* code);

// 1 when a card was read since the last call: data gets the 16 block bytes (block set), or the
// UID as upper-case hex text up to its last non-zero byte and a NUL (block 0; 33 bytes). Else 0
// and 16 zero bytes. The card is consumed either way.
int CardReader_GetCardData(uint8_t* data);
// 1 while a card lies on the reader.
int CardReader_GetCardOnline();
