// The Tul serial protocol between secc and the Tul EVSE controller board: its frame, its reader and
// the typed data of every command. A plain codec without threads, logging or I/O.
//
// Frames (all numbers little-endian):
//   secc -> board  "XJ" command length(n) payload[n] checksum(4)
//   board -> secc  "TL" type    length(n) body[n]    checksum(4)
// The checksum is the sum of the n data bytes as an unsigned 32-bit number (0 for n = 0). A reply
// carries its request's command + 0x80.
//
// Physical values travel in the 4-byte DIN SPEC 70121 form: multiplier, unit code, value (u16).
// The records keep that form (TulPhysical); the adapter converts to and from floating point.
//
// Every Encode writes the message's fixed size into out and returns it, or -1 when cap is smaller.
// Every Decode first checks that the data holds the bytes the message's read fields need and
// returns -1 without reading any field when it does not (a short reply counts as no reply); 0 on
// success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "evse_frame.h"

constexpr uint8_t kTulStartToBoard[2] = {'X', 'J'};
constexpr uint8_t kTulStartFromBoard[2] = {'T', 'L'};
constexpr int kTulMaxPayload = 255;
constexpr int kTulFrameOverhead = 8;  // start pair, command, length, checksum
constexpr uint8_t kTulReplyOffset = 0x80;

// Sum of len bytes as an unsigned 32-bit number; 0 for none.
uint32_t TulChecksum(const uint8_t* data, int len);

// Builds one "XJ" frame into out: its size (len + 8), or -1 for a payload over 255 bytes, a
// negative len, or an out smaller than the frame. A null data carries no payload.
int TulFrameEncode(uint8_t cmd, const uint8_t* data, int len, uint8_t* out, int cap);

// The reader of "TL" frames, one byte at a time. Its state lives in the three fields of the
// caller (the adapter keeps them as members), so a frame may arrive over several reads.
//   status    step 0..8: 0 wait for 'T', 1 for 'L', 2 type, 3 length, 4 body, 5..8 checksum
//   offset    body bytes stored so far
//   checksum  received checksum being assembled
enum TulReadResult {
    kTulReadMore = 0,       // the byte was taken; no frame is complete
    kTulReadFrame = 1,      // msg holds a complete frame with a good checksum
    kTulReadBadSum = -1,    // a complete frame whose checksum differs (*computed holds the sum)
};
struct TulReaderState {
    uint8_t& status;
    uint16_t& offset;
    uint32_t& checksum;
};
TulReadResult TulReadByte(TulReaderState st, uint8_t b, EVSE_MSG_T* msg, uint32_t* computed);

// A physical value in its wire form.
struct TulPhysical {
    int8_t multiplier = 0;
    uint8_t unit = 0;  // DIN SPEC 70121 unit code
    uint16_t value = 0;
    void Put(uint8_t* p) const;
    void Get(const uint8_t* p);
    bool operator==(const TulPhysical& o) const {
        return multiplier == o.multiplier && unit == o.unit && value == o.value;
    }
};

// EV status block (8 bytes): EVReady, 0, 0, error code, SOC, 0, 0, 0.
struct TulEvStatus {
    uint8_t ready = 0;
    uint8_t errorCode = 0;  // DC_EVErrorCodeType
    uint8_t soc = 0;
    void Put(uint8_t* p) const;
};
constexpr int kTulEvStatusLen = 8;

// EVSE status block of a reply (8 bytes): isolation, status code, notification, -, delay (i16), -.
struct TulEvseStatus {
    uint8_t isolation = 0;
    uint8_t statusCode = 0;
    uint8_t notification = 0;
    int16_t notificationMaxDelay = 0;
    void Get(const uint8_t* p);
};
constexpr int kTulEvseStatusLen = 8;

// ---- secc -> board: the V2G requests ------------------------------------------------------

constexpr int kTulSessionSetupLen = 12;
constexpr int kTulServiceDiscoveryLen = 4;
constexpr int kTulPaymentSelectionLen = 8;
constexpr int kTulChargeParameterLen = 36;
constexpr int kTulEvStatusRequestLen = 8;
constexpr int kTulPreChargeLen = 16;
constexpr int kTulPowerDeliveryLen = 104;
constexpr int kTulCurrentDemandLen = 40;

// 0x02, 12 bytes: the EVCC ID's length (8), three zeros, the EVCC ID.
struct TulSessionSetup {
    uint8_t evccId[8] = {};
    int Encode(uint8_t* out, size_t cap) const;
};

// 0x03, four zero bytes.
struct TulServiceDiscovery {
    int Encode(uint8_t* out, size_t cap) const;
};

// 0x05, 8 bytes {1, 1, 1, 0, 0, 0, 0, 0}: the board's message has one fixed form.
struct TulPaymentSelection {
    int Encode(uint8_t* out, size_t cap) const;
};

// 0x08, 36 bytes.
struct TulChargeParameter {
    uint8_t transferMode = 0;  // EnergyTransferModeType
    TulEvStatus ev;            // bytes 4-11
    TulPhysical maxCurrent;    // 12, A
    TulPhysical maxPower;      // 16, W
    TulPhysical maxVoltage;    // 20, V
    TulPhysical energyCapacity;  // 24, Wh
    TulPhysical energyRequest;   // 28, Wh
    uint8_t fullSoc = 0;       // 32
    uint8_t bulkSoc = 0;       // 33
    int Encode(uint8_t* out, size_t cap) const;
};

// 0x0F and 0x12, 8 bytes: the EV status block.
struct TulEvStatusRequest {
    TulEvStatus ev;
    int Encode(uint8_t* out, size_t cap) const;
};
using TulCableCheck = TulEvStatusRequest;
using TulWeldingDetection = TulEvStatusRequest;

// 0x10, 16 bytes.
struct TulPreCharge {
    TulEvStatus ev;
    TulPhysical targetVoltage;  // 8, V
    TulPhysical targetCurrent;  // 12, A
    int Encode(uint8_t* out, size_t cap) const;
};

// The board's numbering of the charge progress: 1 Start, 0 Stop, 2 Renegotiate.
constexpr uint8_t kTulProgressStop = 0;
constexpr uint8_t kTulProgressStart = 1;
constexpr uint8_t kTulProgressRenegotiate = 2;

// 0x09, 104 bytes.
struct TulPowerDelivery {
    uint8_t progress = kTulProgressStop;
    TulEvStatus ev;                  // 4-11
    uint8_t bulkChargeComplete = 0;  // 12
    uint8_t chargeComplete = 0;      // 13
    int Encode(uint8_t* out, size_t cap) const;
};

// 0x11, 40 bytes.
struct TulCurrentDemand {
    TulEvStatus ev;
    TulPhysical targetCurrent;   // 8, A
    TulPhysical maxVoltage;      // 12, V
    TulPhysical maxCurrent;      // 16, A
    TulPhysical maxPower;        // 20, W
    uint8_t bulkChargeComplete = 0;  // 24
    uint8_t chargeComplete = 0;      // 25
    TulPhysical remainingToFull;  // 28, s
    TulPhysical remainingToBulk;  // 32, s
    TulPhysical targetVoltage;    // 36, V
    int Encode(uint8_t* out, size_t cap) const;
};

// Authorization (0x07) and SessionStop (0x0C) carry no payload.

// ---- board -> secc: the replies (type = command + 0x80) ------------------------------------

// The body bytes each reply must hold for the fields that are read from it.
constexpr int kTulAuthorizationReplyLen = 2;
constexpr int kTulChargeParameterReplyLen = 48;
constexpr int kTulCableCheckReplyLen = 16;
constexpr int kTulPresentVoltageReplyLen = 16;
constexpr int kTulPowerDeliveryReplyLen = 12;
constexpr int kTulCurrentDemandReplyLen = 36;
constexpr int kTulResponseCodeReplyLen = 1;

// 0x87: ResponseCode, EVSEProcessing.
struct TulAuthorizationReply {
    static constexpr int kLen = kTulAuthorizationReplyLen;
    uint8_t responseCode = 0;
    uint8_t processing = 0;
    int Decode(const uint8_t* data, size_t len);
};

// 0x88, 48 bytes read.
struct TulChargeParameterReply {
    static constexpr int kLen = kTulChargeParameterReplyLen;
    uint8_t responseCode = 0;
    uint8_t processing = 0;  // byte 4
    TulEvseStatus evse;      // 8-15
    TulPhysical maxCurrent;  // 16
    TulPhysical maxPower;    // 20
    TulPhysical maxVoltage;  // 24
    TulPhysical minCurrent;  // 28
    TulPhysical minVoltage;  // 32
    TulPhysical currentRegulationTolerance;  // 36
    TulPhysical peakCurrentRipple;           // 40
    TulPhysical energyToBeDelivered;         // 44
    int Decode(const uint8_t* data, size_t len);
};

// 0x8F, 16 bytes read.
struct TulCableCheckReply {
    static constexpr int kLen = kTulCableCheckReplyLen;
    uint8_t responseCode = 0;
    uint8_t processing = 0;  // byte 4
    TulEvseStatus evse;      // 8-15
    int Decode(const uint8_t* data, size_t len);
};

// 0x90 and 0x92, 16 bytes read: ResponseCode, EVSE status (4-11), present voltage (12).
struct TulPresentVoltageReply {
    static constexpr int kLen = kTulPresentVoltageReplyLen;
    uint8_t responseCode = 0;
    TulEvseStatus evse;
    TulPhysical presentVoltage;
    int Decode(const uint8_t* data, size_t len);
};
using TulPreChargeReply = TulPresentVoltageReply;
using TulWeldingDetectionReply = TulPresentVoltageReply;

// 0x89, 12 bytes read: ResponseCode, EVSE status (4-11).
struct TulPowerDeliveryReply {
    static constexpr int kLen = kTulPowerDeliveryReplyLen;
    uint8_t responseCode = 0;
    TulEvseStatus evse;
    int Decode(const uint8_t* data, size_t len);
};

// 0x91, 36 bytes read.
struct TulCurrentDemandReply {
    static constexpr int kLen = kTulCurrentDemandReplyLen;
    uint8_t responseCode = 0;
    TulEvseStatus evse;          // 4-11
    TulPhysical presentVoltage;  // 12
    TulPhysical presentCurrent;  // 16
    bool currentLimitAchieved = false;  // 20 (non-zero)
    bool voltageLimitAchieved = false;  // 21
    bool powerLimitAchieved = false;    // 22
    TulPhysical maxVoltage;  // 24
    TulPhysical maxCurrent;  // 28
    TulPhysical maxPower;    // 32
    int Decode(const uint8_t* data, size_t len);
};

// 0x8C: the ResponseCode only.
struct TulResponseCodeReply {
    static constexpr int kLen = kTulResponseCodeReplyLen;
    uint8_t responseCode = 0;
    int Decode(const uint8_t* data, size_t len);
};

// ---- the board's commands and secc's reports -----------------------------------------------

constexpr int kTulInitReplyLen = 32;
constexpr int kTulReleaseFieldSize = 24;
constexpr int kTulAllStopReplyLen = 4;
constexpr int kTulReportV2GLen = 4;
constexpr int kTulReportStateLen = 4;
constexpr int kTulReportSlacLen = 12;
constexpr int kTulReportSdpLen = 8;

// 0x71, 32 bytes: four zeros, 1, 0, 1, the text field's size (24), the release text NUL-padded
// (cut to the field).
struct TulInitReply {
    const char* release = "";
    int Encode(uint8_t* out, size_t cap) const;
};

// 0xFC: body byte 0 names the protocol (0 EU); a start without it names none.
struct TulStart {
    uint8_t protocol = 0;
    int Decode(const uint8_t* data, size_t len);
};

// 0x7E, four zero bytes.
struct TulAllStopReply {
    int Encode(uint8_t* out, size_t cap) const;
};

// 0x74, 4 bytes: the error code (EM_TUL_ERRCODE_T), three zeros.
struct TulReportV2G {
    uint8_t code = 0;
    int Encode(uint8_t* out, size_t cap) const;
};

// 0x75, 4 bytes: {1, CP level (12, 9, 6, 3), 0, 0} or {2, 2, plugged (1) or out (0), 0}.
struct TulReportState {
    uint8_t kind = 0;
    uint8_t value1 = 0;
    uint8_t value2 = 0;
    static TulReportState CpLevel(uint8_t volts) { return TulReportState{1, volts, 0}; }
    static TulReportState Plug(bool plugged) { return TulReportState{2, 2, uint8_t(plugged ? 1 : 0)}; }
    int Encode(uint8_t* out, size_t cap) const;
};

// 0x72, 12 bytes: error code, three zeros, attenuation, zero, the vehicle MAC.
struct TulReportSlac {
    uint8_t code = 0;
    uint8_t attenuation = 0;
    uint8_t evMac[6] = {};
    int Encode(uint8_t* out, size_t cap) const;
};

// 0x73, 8 bytes: four zeros, port (u16), security, transport.
struct TulReportSdp {
    uint16_t port = 0;
    uint8_t security = 0;
    uint8_t transport = 0;
    int Encode(uint8_t* out, size_t cap) const;
};
