// The protocols of the contactless card readers on the station's card-reader port: the VOB and
// the KQ families, with detection of the family that is attached, the card waits, the presence
// checks and block reads and writes. The port is reached through four operations that the reader
// thread installs with Dev_Init (hmi/cardreader.h).
//
// VOB frame (both directions):
//   [len = all bytes][type 1 device, 2 card][cmd letter | status][L][data L][check][0x03]
//   check = ~(XOR of all bytes before it); L = 0xFC: no check, the check byte is 0xFF.
//   Some commands are answered with a 6-byte acknowledgement before the data, in the same read.
// KQ frame:
//   reply   [0x02][cmd][status][len hi][len lo][data][check][0x03]   check = XOR cmd..data
//   request [0x02][cmd][len hi][len lo][data][check][0x03]
//
// The card buffers (UID and block data) are shared with the thread that takes the cards; every
// access goes through the functions below, which hold one lock.
#pragma once

#include <cstdint>

typedef enum { CARDREADER_NONE = 0, CARDREADER_VOB = 1, CARDREADER_KQ = 2 } CARDREADER_TYPE;

typedef enum {
  MF_BRSET_SUC = 0,
  MF_SUCCESS = 1,
  MF_WRITE_OK = 2,
  MF_READ_OK = 3,
  MF_BRSET_ERR = 4,
  MF_COM_ERR = 5,
  MF_WRITE_ERR = 6,
  MF_READ_ERR = 7,
} CARDREADER_RES;

typedef enum { CARD_NONE = 0, CARD_M1_S50, CARD_M1_S70, CARD_M3, CARD_CPU } CARD_TYPE;

constexpr int kCardBufLen = 16;           // gCard_SN and gCard_Data
constexpr int kCardFrameMax = 256;        // one frame, either direction
constexpr int kCardFrameBuf = kCardFrameMax + 4;
constexpr int kVobMaxUidLen = 15;         // a longer UID is stored as zeros
constexpr int kKqMaxUidLen = 16;
constexpr int kBoundrateErrInit = 10;     // detection countdown
constexpr uint8_t kVobKeyA = 0x60;
constexpr uint8_t kVobKeyB = 0x61;

// The port operations: send len bytes (the count sent), receive (wait up to 80 ms, then one read
// of at most len bytes: the count, 0 on silence, -1 on error), discard output, discard input.
typedef struct {
  int (*send)(const uint8_t* data, int len);
  int (*recv)(uint8_t* buf, int len);
  int (*clearWrite)();
  int (*clearRead)();
} CARD_INTERFACE;

void Dev_Init(const CARD_INTERFACE* ops);
// Sends one request frame (len bytes); the count sent.
int Dev_Send(const uint8_t* cmd, int len);
// Finds the family of the attached reader (at once when one is known): MF_BRSET_SUC or
// MF_BRSET_ERR after 8 rounds of the three probes.
CARDREADER_RES Dev_BoundrateSet();
// Forces a new detection at the next Dev_BoundrateSet.
void Dev_BoundrateErrReset();
CARDREADER_TYPE Dev_GetCardReaderType();
// The 16-bit card type a KQ reader reported with the last card.
uint16_t Dev_GetCardType();
// Copies of the card buffers (16 bytes each).
void Dev_Get_SNData(uint8_t* out);
void Dev_Get_ReadData(uint8_t* out);
// Block data for Dev_Write, zero-padded to 16 bytes (longer data is cut at 16).
void Dev_Set_WriteData(const uint8_t* data, int len);

// VOB: waits for a card with automatic detection, authentication with the 6-byte key (keytype 0
// or 0x60: key A, else key B) and the read of `block`; MF_SUCCESS with the UID and block in the
// card buffers, or MF_COM_ERR (the next call puts the reader back into card detection).
CARDREADER_RES Dev_AutoDetect(const uint8_t* key, uint8_t keytype, uint8_t block);
// VOB: reads `block` every 200 ms while the card stays; MF_READ_ERR once it is gone.
CARDREADER_RES Dev_Read(uint8_t block);
// VOB: writes the data of Dev_Set_WriteData into `block`; MF_WRITE_OK or MF_WRITE_ERR.
CARDREADER_RES Dev_Write(uint8_t block);
// KQ: waits for a card; MF_SUCCESS with the type and UID, or MF_COM_ERR.
CARDREADER_RES Dev_KQAutoDetect();
// KQ: waits until the card is gone: MF_READ_ERR, or MF_COM_ERR when the reader went silent.
CARDREADER_RES Dev_KQCheckCardOnline();

// Ends the waits above early (they return MF_COM_ERR, MF_READ_ERR or MF_BRSET_ERR) while set.
void Dev_Abort(bool abort);
// Back to the state after start: no family known, countdown 10, empty buffers.
void Dev_Reset();

// ---- frames (pure functions, also used by the tests) ----------------------------------------

uint8_t VobCheck(const uint8_t* frame, int lenBeforeCheck);
// Builds a VOB request: [len][type][cmd][L][data][check][3]; the length or -1 when it does not fit.
int VobBuildFrame(uint8_t type, uint8_t cmd, const uint8_t* data, int len, uint8_t* out, int outSize);
// The length of a well-formed VOB frame at buf (length byte within the bytes read, data length
// matching, check and end byte right), else 0.
int VobFrameAt(const uint8_t* buf, int len);
// The VOB frame a read answers with: the frame itself, or the one after a leading 6-byte
// acknowledgement with status 0. *ackOnly is set when the read held only an acknowledgement.
// Returns the offset of the frame and its length in *frameLen, or -1.
int VobAnswer(const uint8_t* buf, int len, int* frameLen, bool* ackOnly);
// A VOB card report in a read: status 0, more than 30 bytes, UID length and block within the
// frame. The UID (zeros when longer than 15 bytes) goes to sn (16 bytes, zero-padded), the block
// to data (16 bytes). True when one was found.
bool VobParseCardReport(const uint8_t* buf, int len, uint8_t* sn, uint8_t* data);
// A VOB block frame in a read (22 bytes, status 0): the 16 bytes to data.
bool VobParseBlock(const uint8_t* buf, int len, uint8_t* data);

uint8_t KqCheck(const uint8_t* from, int len);
int KqBuildRequest(uint8_t cmd, const uint8_t* data, int len, uint8_t* out, int outSize);
// A well-formed KQ reply at the start of buf: its command, status, data and length; false for
// anything else (short, data beyond the bytes read, wrong check or end byte).
struct KqReply {
  uint8_t cmd;
  uint8_t status;
  const uint8_t* data;
  int dataLen;
  int frameLen;
};
bool KqParseReply(const uint8_t* buf, int len, KqReply* out);
// A KQ card reply (command 0x10, status 0): type and UID (at most 16 bytes, within the data).
bool KqParseCard(const KqReply& reply, uint16_t* type, uint8_t* sn);
