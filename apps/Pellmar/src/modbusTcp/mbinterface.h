// The Modbus register model and the request handler: two maps side by side, YLD at 0..1999
// and HWB at 60000..61023, both always readable and writable; the service mode decides whose
// writes act on the charger. Functions 3 and 4 (read), 6 and 16 (write), exceptions 1 to 4.
//
// 32-bit values take two registers, the high half at the lower address; text takes two bytes a
// register, the first character in the high byte. One lock guards both maps, so a reader never
// sees half of a 32-bit pair that a refresh or a limit clamp is writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "pwrcom_deal.h"

typedef enum {
  MODBUS_NO_ACCESS = 0,
  MODBUS_READ_ONLY = 1,
  MODBUS_WRITE_ONLY = 2,
  MODBUS_READ_WRITE = 3,
} MODBUS_RW;

typedef struct {
  uint8_t rw;  // MODBUS_RW; 0 for an address no table row covers
  uint16_t value;
} MODBUS_REGISTER_STRUCT;


typedef struct {
  uint16_t eventId, protocolId, byteNum;
  uint8_t unitId;
} MBAP_STRUCT;

typedef struct {
  uint8_t funCode, byteNum;
  uint16_t regAddress, regNum;
} PDU_STRUCT;

typedef struct {
  std::atomic<unsigned> timecnt;  // watchdog seconds since the last request
  std::atomic<uint8_t> online;    // 1 after a request, 0 after the watchdog fired
  MBAP_STRUCT header;
  PDU_STRUCT data;
} MBTCP_PROTOCOL_SRTUCT;

constexpr int YLD_REGISTER_NUM = 2048;
constexpr int YLD_MAP_ADDR_ENTRY = 2000;  // first address outside the YLD map
constexpr int HWB_REGISTER_NUM = 1024;
constexpr int HWB_MAP_ADDR_ENTRY = 60000;  // first address of the HWB map
constexpr uint32_t UNSUPPORT = 0x00FFFFFF;

enum {
  MB_EX_ILLEGAL_FUNCTION = 1,
  MB_EX_ILLEGAL_DATA_ADDRESS = 2,
  MB_EX_ILLEGAL_DATA_VALUE = 3,
  MB_EX_SLAVE_DEVICE_FAILURE = 4,
};

// Gun states of the charging record (OCPP connector status numbering).
enum {
  GUN_Available = 0, GUN_Preparing, GUN_Charging, GUN_SuspendedEVSE, GUN_SuspendedEV,
  GUN_Finishing, GUN_Reserved, GUN_Unavailable, GUN_Faulted,
};

// YLD addresses with an action or a refresh of their own.
enum {
  PILE_R_STATE = 0, PILE_R_ERROR_STATE = 2, PILE_R_OCPP_ERROR_CODE1 = 4, PILE_R_OCPP_ERROR_CODE2 = 6,
  PILE_R_GUN_NUM = 8, PILE_R_SERIAL_NUMBER = 10, PILE_R_MODEL_NUMBER = 26, PILE_R_FIRMWARE_VERSION = 42,
  PILE_R_PRODUCT_TYPE = 58, PILE_R_RESERVED = 60, PILE_R_TEMPERATURE_OVER = 62,
  GUN_R_CHARGING_CUR_A = 170, GUN_R_CHARGING_CUR_B = 172, GUN_R_CHARGING_CUR_C = 174,
  GUN_R_ACTIVE_POWER = 176, GUN_R_TOTAL_ENERGY = 178, GUN_R_CHARGING_VOL_A = 180,
  GUN_R_CHARGING_VOL_B = 182, GUN_R_CHARGING_VOL_C = 184, GUN_R_POWER_FACTOR = 186,
  GUN_R_MAX_CHARG_CUR = 188, GUN_R_MAX_SUPPORT_CUR = 190,
  PILE_W_LIMIT_CHARGING_PWR = 500, PILE_W_LIMIT_CHARGING_CUR = 502, PILE_W_RESTART = 504,
  PILE_W_ENABLE_CHARGE = 506,
  GUN_R_STATE = 1000, GUN_R_VOLTAGE_DC = 1002, GUN_R_CURRENT_DC = 1004, GUN_R_CHARGING_POWER = 1006,
  GUN_R_CHARGING_TIME = 1011, GUN_R_CHARGED_ENERGY = 1015, GUN_R_SOC = 1019,
  GUN_R_MAX_CHARG_PWR = 1057, GUN_R_TYPE = 1059, GUN_R_RFID_CARD = 1070,
  GUN_W_LIMIT_CHARGING_PWR = 1500, GUN_W_LIMIT_CHARGING_CUR = 1502, GUN_W_ENABL_CHARGE = 1506,
  GUN_W_UNLOCK_PLUG = 1508,
  // The device settings of the power board, one register each, in the order of the device record.
  DevInfo_PILE_W_PETEST = 1800, DevInfo_PILE_W_FULLSTOP = 1801, DevInfo_PILE_W_LEAK = 1802,
  DevInfo_PILE_W_METERTYPE = 1803, DevInfo_PILE_W_CARDTYPE = 1804, DevInfo_PILE_W_PLUGIN = 1805,
  DevInfo_PILE_R_RECORDCARDTOTAL = 1806, DevInfo_PILE_W_ELECLOCK = 1807, DevInfo_PILE_W_RATEDCURRENT = 1808,
  DevInfo_PILE_W_NORMALVOL = 1809, DevInfo_PILE_W_OVERVOL = 1810, DevInfo_PILE_R_UNDERVOL = 1811,
};

// HWB addresses.
enum {
  HWB_HWB_W_SWITCH = 60000, HWB_PILE_R_STATE = 60001, HWB_PILE_R_FAULT = 60002,
  HWB_PILE_R_MAXGUN = 60003, HWB_PILE_R_MAXCHARGER = 60004, HWB_PILE_R_RATED_CHG_POWER = 60005,
  HWB_PILE_R_RATED_DISCHG_POWER = 60006, HWB_PILE_R_BMS_NEED_POWER = 60007,
  HWB_PILE_R_REAL_POWER = 60008, HWB_PILE_R_INCOMING_VOL = 60009, HWB_PILE_R_INCOMING_CUR = 60010,
  HWB_PILE_R_INCOMING_POWER = 60011, HWB_PILE_R_INCOMING_CUR_A = 60012,
  HWB_PILE_R_INCOMING_CUR_B = 60013, HWB_PILE_R_INCOMING_CUR_C = 60014, HWB_PILE_R_RESERVED_15 = 60015,
  HWB_PILE_W_SET_CHG_CUR_PER = 60016, HWB_PILE_W_SET_DISCHG_CUR = 60017, HWB_PILE_R_RESERVED_18 = 60018,
  HWB_PILE_R_RESERVED_19 = 60019, HWB_PILE_R_RESERVED_20 = 60020, HWB_PILE_R_RESERVED_21 = 60021,
  HWB_PILE_W_SET_OFFLINE_MAXCUR = 60022, HWB_PILE_W_ONE_FUN_CHG = 60023,
  HWB_PILE_W_SET_CHG_CUR = 60024, HWB_PILE_W_SET_DISCHG_POWER = 60025, HWB_PILE_R_PILE_ID = 60026,
  HWB_GUN_R_STATE = 60101, HWB_GUN_R_MAXPOWER = 60102, HWB_GUN_R_OUT_VOL = 60103,
  HWB_GUN_R_OUT_CUR = 60104, HWB_GUN_R_OUT_POWER = 60105, HWB_GUN_R_BMS_SOC = 60106,
  HWB_GUN_R_BMS_NEED_VOL = 60107, HWB_GUN_R_BMS_NEED_CUR = 60108, HWB_GUN_R_START_STATE = 60109,
  HWB_GUN_R_CHG_METER = 60110, HWB_GUN_R_DISCHG_METER = 60112, HWB_GUN_R_TEMP = 60114,
  HWB_GUN_R_CHG_OREEND_TIME = 60115, HWB_GUN_R_CHG_TOTAL_TIME = 60116,
  HWB_GUN_R_CHG_TOTAL_ENERGY = 60117, HWB_GUN_W_START_CTRL = 60125,
};

enum { HWB_GUN_IDLE = 0, HWB_GUN_IDLE_LINK = 1, HWB_GUN_RUN_CHG = 2, HWB_GUN_RUN_DISCHG = 3, HWB_GUN_STOP_LINK = 4 };
enum { HWB_START_STATE_START = 0, HWB_START_STATE_PAUSE = 1, HWB_START_STATE_STOP = 2, HWB_START_STATE_FAULT = 3 };

// What the refreshes of a read take their values from: one reading of the charging and device
// records and what is derived from them.
struct MbLiveValues {
  PwrComChgData chg{};
  PwrComDevData dev{};
  bool charging = false;
  uint32_t powerMw = 0;       // GetActivePower_mW() of this reading
  uint32_t chargedWh = 0;     // GetChgTotalEnergy_wh() of this reading
  char ocppCode[9] = {};      // the OCPP error code as signed decimal text, cut to 8 bytes
  char pileId[41] = {};       // the station id of the user configuration
  bool haveVersion = false;   // the firmware version of config.ini was read
  char version[33] = {};
  uint32_t outVol = 0, outCur = 0;  // HWB output voltage and current (0.1 V, 0.1 A)
  unsigned phaseCode = 0;           // HWB: 1 one phase, 2 three phases, else 0
  int connState = 0;                // HWB connection state (read under the map lock)
};

struct MbRegisterRow;
// Writes the row's registers from the reading (under the map lock).
typedef void (*MbRefresh)(const MbRegisterRow& row, const MbLiveValues& live);
// What a write starting at the row does; `value` is the pair's 32-bit value for a row of two
// registers, else the register.
typedef void (*MbAction)(const MbRegisterRow& row, uint32_t value);

// One row of a register map: one register or a block of consecutive ones.
struct MbRegisterRow {
  uint16_t addr;       // first address
  uint16_t size;       // consecutive registers
  MODBUS_RW rw;
  uint32_t value;      // initial value (its low 16 bits in each register)
  const char* name;    // the address's name, as the write logs show it
  MbRefresh refresh;   // none: the registers keep what was written or set last
  MbAction action;     // none: a write only stores (and only rows that cannot be written have none,
                       // besides the device settings)
  const char* guarded;  // a write that reboots, unlocks, starts or stops, or changes a safety
                        // setting is logged with the client under this text; none: not logged
  bool anyMode;        // the action runs whatever the service mode (else only in the map's own)
  bool deviceRecord;   // a device setting: a request that starts in such a row sends the whole
                       // device record to the board once, in any mode (MBTCP_SetDevInfo)
};
// The row that holds `addr`, none for an address no row covers.
const MbRegisterRow* MBTCP_RowOf(unsigned addr);

// The request being handled and the watchdog's counters (owned by mbinterface.cpp).
MBTCP_PROTOCOL_SRTUCT& MbTcpProtocol();
extern const MbRegisterRow yld_regTable[];
extern const int yld_regTableSize;
extern const MbRegisterRow hwb_regTable[];
extern const int hwb_regTableSize;

// The lock of both maps (recursive: an action that clamps a limit writes registers too).
std::recursive_mutex& MBTCP_MapLock();

// Builds both maps from their tables; 60000 from the mode, 60022 from the HWB safe current.
void MBTCP_ParaInit();
// 0 with *value, or -1 for an address outside both maps; unreadable cells read 0.
int MBTCP_ReadRegister(unsigned addr, uint16_t* value);
// 0, or -1 outside both maps; stored only where the cell allows writing.
int MBTCP_WriteRegister(unsigned addr, uint16_t value);
// addr and addr + 1, high half first, whatever the cells allow; -1 outside the maps.
int MBTCP_ParaWrite_32B(unsigned addr, uint32_t value);
// The 32-bit value of a pair (0 outside the maps), whatever the cells allow.
uint32_t MBTCP_Read32(unsigned addr);

void yld_paraUpdate();
void hwb_paraUpdate();

// Handles the request in MbTcpByteArray() and leaves the answer there; 0, or -1 after an
// exception answer.
int vTask_Modbus();

void MBTCP_SetRegister(unsigned writeAddr);
// Registers 1800..1811 from the device record.
void MBTCP_RefreshDevInfo(const PwrComDevData& d);
void MBTCP_SetDevInfo();
// style 'A': value in mA; 'W': in W. Clamped to the rated current or power.
void MBTCP_pwrLimit(int64_t value, char style);
void MBTCP_ChgEnbale(int value);

uint32_t GetActivePower_mW();
uint32_t GetChgTotalEnergy_wh();

// HWB helpers.
int HWB_Get_GunConnState();
void HWB_GetOutVolAndCur(uint32_t* vol, uint32_t* cur);
int HWB_Get_GunStartState();
// The HWB register actions (called by MBTCP_SetRegister for 60000..61023).
void HWB_SetRegister(unsigned writeAddr);

// Internal helpers shared by the two map files.
bool MBTCP_IsCharging(uint32_t gunState);
MODBUS_REGISTER_STRUCT* MBTCP_Cell(unsigned addr);
void MBTCP_BuildTable(const MbRegisterRow* table, int rows);
// Runs the refresh of every row of `table` that has one (under the map lock).
void MBTCP_RefreshTable(const MbRegisterRow* table, int rows, const MbLiveValues& live);
// Runs the action of the row of `table` that starts at `addr`, if there is one.
void MBTCP_RunAction(const MbRegisterRow* table, int rows, unsigned addr);
// Shared refreshes and actions of the two maps.
void MBTCP_RefreshPair(const MbRegisterRow& row, uint32_t value);
void MBTCP_StoreOnly(const MbRegisterRow& row, uint32_t value);
uint32_t MBTCP_ActivePower(const PwrComChgData& c);
uint32_t MBTCP_ChargedEnergy(const PwrComChgData& c);
