// The external energy meter on the RS-485 line /dev/ttymxc3: Pellmar is its Modbus RTU master.
//
//   MeterType_SetBlockNum(GetUserCnfStruct()->MetType);  // 0 none, 1 SDM120, 2 SDM54, 3 EM340
//   Meter_Init();                                        // opens the line, starts both threads
//   EXTMETER_DATA_T m = Meter_GetData(0);                // the meter at Modbus address 1
//
// The request thread sends a fixed cycle of "read input registers" requests to address 1 (one
// request a second, 300 ms between cycles); the reply thread decodes each reply into the record
// of its address, flags a meter that stays silent for more than 20 s (one line in log_send and
// the process log when the station's meter is flagged, one when it answers again), and saves
// every new energy reading to the backup files that the power-board link takes the station's
// energy count from (pwrcom_deal.h: meter_copy.bak, else meter.bak; both 8 bytes: energy u32
// little-endian, its CRC-16/MODBUS low byte first, two zero bytes). The count never goes back: a
// reading below the saved count is neither saved nor taken by the link until the meter passes
// the count again (one log line names both values, at most once a minute while it lasts).
//
// A reply counts only with a good CRC, function code 4 and exactly byte count + 5 bytes; an
// exception reply (function 0x84) shows the meter is alive but carries no value. Values that are
// not finite, negative, or too large for the record after scaling refuse the whole reply.
#pragma once

#include <cstdint>

#include "mono_clock.h"

constexpr int METER_NUM = 4;
constexpr uint32_t EXTMETER_TIMEOUT = 20000;  // ms without a valid reply before CommErrFlag
constexpr const char* kMeterPort = "/dev/ttymxc3";
constexpr int Modbus_CMD_Read = 4;  // read input registers

enum METER_TYPE_T { kMeterNone = 0, kMeterSDM120 = 1, kMeterSDM54 = 2, kMeterEM340 = 3 };

// Register addresses (input registers).
enum : uint16_t {
  SDM120_Vol = 0x0000,
  SDM120_Cur = 0x0006,
  SDM120_Power = 0x000C,
  SDM120_EneTot = 0x0156,
  SDM54_M_Vol = 0x0000,   // A, B, C at 0x0000, 0x0002, 0x0004
  SDM54_M_Cur = 0x0006,   // A, B, C at 0x0006, 0x0008, 0x000A
  SDM54_M_Power = 0x0034,
  SDM54_M_EneTot = 0x0156,
  EM340_Vol = 0x0000,     // A, B, C at 0x0000, 0x0002, 0x0004
  EM340_Cur = 0x000C,     // A, B, C at 0x000C, 0x000E, 0x0010
  EM340_Power = 0x0028,
  EM340_EneTot = 0x0034,
};

// One meter (Modbus address n uses entry n - 1). Voltages in 0.1 V, currents in 0.01 A (SDM;
// the EM340's own units), energy in 0.01 kWh.
typedef struct {
  uint8_t DataErrFlag;   // always 0
  uint8_t CommErrFlag;   // 1 when no valid reply came for more than EXTMETER_TIMEOUT
  uint32_t Vol_A, Vol_B, Vol_C;
  uint32_t Cur_A, Cur_B, Cur_C;
  uint32_t meterValue;   // total energy, 0.01 kWh
  uint32_t power;
  unsigned long alivetick;  // meter tick of the last valid reply (ms)
} EXTMETER_DATA_T;

// The energy record saved to the backup files (and kept in memory for the power-board link).
typedef struct {
  uint32_t PowerNum;       // 0.01 kWh
  uint16_t MeterPowerCRC;  // CRC-16/MODBUS of the 4 bytes of PowerNum
} METER_BACKUP_T;

void MeterType_SetBlockNum(int type);
int MeterType_Get();

// With meter type 0 does nothing (0). Otherwise opens the line (2400 baud for the SDM120, 9600
// for the others, 8N1) and starts the request and reply threads: 0; -1 when the line cannot be
// opened (DEBUG "Open Screen ComPort error! ", nothing starts) or the threads already run.
int Meter_Init();
// Stops both threads and closes the line (the station never stops them; tests and an orderly
// end do). Safe when not started.
void Meter_Uninit();

// A copy of the record of meter index 0..3 (a zero record for other indexes).
EXTMETER_DATA_T Meter_GetData(int index);

// One request: [address][cmd][start hi lo][count hi lo][CRC lo hi]; the bytes written.
int ExMeter_SendData(int meterIndex, int cmd, int address, int num);

// The two value encodings: an IEEE-754 float, big-endian; the EM340's 32-bit integer of two
// big-endian words, low word first (b0 b1 the word at the lower address).
float build_float(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
uint32_t bulid_uint32_EM340(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

// ---- the reply decoder (no I/O; used by the reply thread and the tests) -----------------------

enum METER_REPLY_T {
  kMeterReplyShort = 0,    // fewer than 3 bytes
  kMeterReplyCrcError,     // "meter ModBus-CRC ERROR"
  kMeterReplyOtherAddress, // good CRC, address outside 1..4
  kMeterReplyException,    // function 0x84: the meter is alive, no value
  kMeterReplyMalformed,    // other function code, or length other than byte count + 5
  kMeterReplyRefused,      // a value not finite, negative or too large: nothing taken
  kMeterReplyNoVoltage,    // a decoder that needs a voltage reading before it
  kMeterReplyIgnored,      // a byte count this model does not decode
  kMeterReplyValues,       // values taken
  kMeterReplyEnergy,       // an energy reading taken (the backup is due)
};

// Decodes one reply of `model` into *rec (the record of the reply's address, which the caller
// looked up from buf[0]). Only kMeterReplyValues and kMeterReplyEnergy change *rec.
METER_REPLY_T Meter_DecodeReply(int model, const uint8_t* buf, int len, EXTMETER_DATA_T* rec);

// ---- the backup ---------------------------------------------------------------------------------

// Saves an energy reading: fills the in-memory record, and unless the files already hold this
// value, writes a temporary file of a fresh name whole (whole_file.h), fsyncs it, renames it to
// meter_copy.bak and fsyncs the folder. meter.bak, the fallback the link still reads, is no longer
// written: with the copy replaced only by a whole file it is needed only where an older station
// left it.
// 1 written, 0 unchanged (nothing written), -1 failed ("Meter write file error").
int Meter_SaveBackup(uint32_t energy);

// ---- diagnostics and tests ----------------------------------------------------------------------

// Counted from the last Meter_Init.
struct MeterStats {
  uint64_t requests;   // requests written
  uint64_t turns;      // turns of the reply thread
  uint64_t replies;    // replies taken (values or energy)
  uint64_t crcErrors;
  uint64_t rejected;   // exception, malformed and refused replies
  uint64_t backups;    // backup files written
};
MeterStats Meter_GetStats();
// The clock of the loss check (null: the station's monotonic tick, get_timetick).
void Meter_SetClock(const station::Clock* clock);
