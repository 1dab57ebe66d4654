// What the controller does with each message of the power board: the live records of the
// charging state (gChgInfo) and of the device (gDevInfo), the OCPP link state (through the sink
// of pwrcom_ocpp_sink.h), the gun table, the relays to the OCPP client and the answers to the
// board.
//
// Both records are shared by several threads; every access goes through the functions below,
// which take the records' lock, so no reader sees a half-written record.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "pwrcom.h"
#include "pwrcom_ocpp_sink.h"

typedef struct {
  uint32_t chgState;      // charging state byte
  uint32_t gunState;      // OCPP ChargePointStatus index of the gun
  uint32_t cpVoltage;
  uint32_t errorCode;     // the board's fault word
  uint32_t chgVolA, chgVolB, chgVolC;
  uint32_t chgCurA, chgCurB, chgCurC;
  uint32_t powerFactor, maxChgCur, maxSupportCur;
  uint32_t curEnergy;     // 0.01 kWh
  uint32_t beginEnergy;   // 0.01 kWh, at the start of charging
  uint32_t totalTime;
  uint32_t chgTemp, connTemp;
  uint32_t ocpperror;     // OCPP error code of the fault word
  uint8_t cardRfid[16];   // last card id
} PwrComChgData;

typedef struct {
  uint8_t connId;
  uint8_t pileId[8];
  uint8_t productType, phaseNum;
  uint16_t firmWare;
  uint8_t PEtest, fullStop, leakageTest, forVesko, meterType, LEDMode, screen, cardReader,
      internet, plugin, autoRecovery, recordCardTotal, parkingLock, appointment;
  uint16_t ratedCurrent, webCurrent, normalVol, overvol, undervol;
  uint8_t eleclock;
} PwrComDevData;

// Copies of the live records.
PwrComChgData PwrCom_GetChgInfo();
PwrComDevData PwrCom_GetDevInfo();
// Changes a live record under its lock (the card task and the tests).
void PwrCom_UpdateChgInfo(const std::function<void(PwrComChgData&)>& change);
void PwrCom_UpdateDevInfo(const std::function<void(PwrComDevData&)>& change);
// Clears both records.
void PwrCom_ResetRecords();

// Handles one message of the board (called by the dispatcher thread).
void ComDealMsg(const COM_MSG_STRUCT* msg);
// The handler of the firmware-update messages 0xF1..0xF5 (called on the dispatcher thread);
// without one they are dropped.
void PwrCom_SetFirmwareHandler(void (*handler)(const COM_MSG_STRUCT* msg));

// ---- energy substitution ------------------------------------------------------------------------

constexpr const char* kMeterCopyFile = "/ubi/conf/pellmar/meter_copy.bak";
constexpr const char* kMeterFile = "/ubi/conf/pellmar/meter.bak";

// The external meter type (0: none, the board's energy values are taken unchanged).
void PwrCom_SetMeterType(int type);
int PwrCom_GetMeterType();
// The lock shared with the meter task, and its in-memory energy record: the source returns true
// with the energy when the record's CRC holds (null: no record).
std::mutex& MeterLock();
void PwrCom_SetMeterMemorySource(bool (*source)(uint32_t* energy));
// The energy to record for a board value: with an external meter, the larger of the backup file's
// energy (meter_copy.bak, else meter.bak) and the meter task's record; the board's value when
// neither file holds a valid record or no external meter is set.
uint32_t PwrCom_SubstituteEnergy(uint32_t boardValue);
// The saved energy count: the larger of the backup file's record (meter_copy.bak, else meter.bak)
// and the meter task's record, of those whose CRC holds; false when none does. Logs nothing.
bool PwrCom_SavedEnergy(uint32_t* energy);

// ---- Bluetooth pushes ----------------------------------------------------------------------------

typedef struct {
  void (*devStatus)();  // after every heartbeat
  void (*devInfo)();    // after a device-information message
  void (*meter)();      // after an energy message
  void (*cardId)();     // after a card-id message
} PWRCOM_PUSH_LINKS;
void PwrCom_SetPushLinks(const PWRCOM_PUSH_LINKS* links);
