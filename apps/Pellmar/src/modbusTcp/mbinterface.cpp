// The register model, the request handler, the YLD map and the two charger commands (see
// mbinterface.h). The HWB map is in mbinterface_hwb.cpp.
#include "mbinterface.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dlog.h"
#include "libzq.h"
#include "mbtcp.h"
#include "modbus.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "station_path.h"
#include "userCnf.h"

namespace {

constexpr const char* kOcppConfigFile = "/ubi/conf/ocpp/config.ini";
constexpr const char* kModelNumber = "Quilon";

// The register model's state, reached only through the functions of this file (the request
// being handled and the watchdog's counters also through MbTcpProtocol()).
struct MbMapsPriv {
  // Filled by vTask_Modbus() for each request and handed out by MbTcpProtocol(). The map lock does
  // not cover it: timecnt and online are atomic, header and data are plain fields.
  MBTCP_PROTOCOL_SRTUCT protocol;
  // MBTCP_Cell() hands out indexes 0..1999 only, so the last 48 of the 2048 cells are not reached
  // through it.
  MODBUS_REGISTER_STRUCT yld[YLD_REGISTER_NUM];
  // Indexed by address minus 60000.
  MODBUS_REGISTER_STRUCT hwb[HWB_REGISTER_NUM];
};

// Static storage starts zeroed, so until MBTCP_ParaInit() runs every cell has access 0: reads give
// 0 and client writes are dropped.
MbMapsPriv g_maps;

// A 16-bit message id for the commands to the board. The generator changes its state with each
// draw, so the mutex keeps concurrent callers apart. Ids are random, not unique: two commands may
// get the same one.
int RandomMsgId() {
  static std::mt19937 gen{std::random_device{}()};
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<int>(gen() & 0xFFFF);
}

// Modbus sends the high byte first: bytes 0x12 0x34 give 0x1234. Put16 is the inverse and drops
// anything above 16 bits.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Text into consecutive registers, two bytes each, the first character in the high byte, zero
// bytes after the text.
void WriteText(unsigned addr, const uint8_t* text, size_t bytes, size_t regs) {
  // An odd length leaves the last low byte zero: "ABC" over two registers gives 0x4142 and 0x4300.
  // Text longer than 2 * regs bytes is cut. No lock is taken here; the refreshes that call this
  // run under the one MBTCP_RefreshTable() holds.
  for (size_t i = 0; i < regs; ++i) {
    const uint8_t hi = 2 * i < bytes ? text[2 * i] : 0;
    const uint8_t lo = 2 * i + 1 < bytes ? text[2 * i + 1] : 0;
    MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(addr + static_cast<unsigned>(i));
    if (cell != nullptr) cell->value = static_cast<uint16_t>(hi << 8 | lo);
  }
}

void WriteCString(unsigned addr, const char* text, size_t maxBytes, size_t regs) {
  // strnlen stops at maxBytes, so a text that fills its buffer without a terminator is not read
  // past that limit.
  WriteText(addr, reinterpret_cast<const uint8_t*>(text), strnlen(text, maxBytes), regs);
}

// The firmware version of config.ini: the second piece (split at blanks and '=') of the first
// line holding "version", as it stands, at most 32 bytes. False leaves the registers alone.
bool ReadFirmwareVersion(char out[33]) {
  const std::string path = StationPath(kOcppConfigFile);
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    printf("%s is not access\n", kOcppConfigFile);
    return false;
  }
  // fgets takes at most 49 characters at a time, so a longer line arrives in pieces and each piece
  // is searched on its own.
  char line[50];
  bool found = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strstr(line, "version") == nullptr) continue;
    char* save = nullptr;
    // strtok_r skips runs of separators, so "version=1.2" and "version = 1.2" both give "1.2" as
    // the second piece. It cuts up the line buffer in place.
    strtok_r(line, " =", &save);
    const char* second = strtok_r(nullptr, " =", &save);
    if (second != nullptr) {
      // strncpy adds no terminator when the piece has 32 characters or more; clearing all 33 bytes
      // first guarantees one.
      memset(out, 0, 33);
      strncpy(out, second, 32);
      found = true;
    }
    // The first matching line decides, even when it has no second piece; the result is then false
    // and out stays untouched.
    break;
  }
  fclose(f);
  return found;
}

void SetPair(unsigned addr, uint32_t value) { MBTCP_ParaWrite_32B(addr, value); }

}  // namespace

MBTCP_PROTOCOL_SRTUCT& MbTcpProtocol() { return g_maps.protocol; }

// Built on first use, which C++ makes thread-safe, so the lock is ready whichever caller comes
// first.
std::recursive_mutex& MBTCP_MapLock() {
  static std::recursive_mutex lock;
  return lock;
}

// ---- the YLD table -------------------------------------------------------------------------

namespace {

uint32_t ClampU32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
// The product is formed in 64 bits and then capped: 500,000,000 would become 5,000,000,000, which
// does not fit, so the register pair shows 0xFFFFFFFF instead of a wrapped small number.
uint32_t Tenfold(uint32_t v) { return ClampU32(static_cast<uint64_t>(v) * 10); }

// Refreshes of the YLD rows, one per kind of value.
void RefreshPileState(const MbRegisterRow& r, const MbLiveValues& l) { SetPair(r.addr, l.charging ? 1 : 0); }
void RefreshErrorState(const MbRegisterRow& r, const MbLiveValues& l) { SetPair(r.addr, l.chg.errorCode != 0 ? 2 : 1); }
// The OCPP error code text over two pairs: characters 1-4, then 5-8.
void RefreshOcppCode(const MbRegisterRow& r, const MbLiveValues& l) {
  const size_t len = strnlen(l.ocppCode, 8);
  // Two characters fit a register, so the row's distance from the first code row gives the text
  // offset: address 4 starts at 0, address 6 at (6 - 4) * 2 = 4. The text "-12345" becomes "-123"
  // in the first pair and "45" with two zero bytes in the second.
  const size_t first = (r.addr - PILE_R_OCPP_ERROR_CODE1) * 2;
  WriteText(r.addr, reinterpret_cast<const uint8_t*>(l.ocppCode) + first, len > first ? len - first : 0, r.size);
}
void RefreshOne(const MbRegisterRow& r, const MbLiveValues&) { SetPair(r.addr, 1); }
void RefreshZero(const MbRegisterRow& r, const MbLiveValues&) { SetPair(r.addr, 0); }
void RefreshUnsupported(const MbRegisterRow& r, const MbLiveValues&) { SetPair(r.addr, UNSUPPORT); }
void RefreshSerial(const MbRegisterRow& r, const MbLiveValues& l) { WriteCString(r.addr, l.pileId, 32, r.size); }
void RefreshModel(const MbRegisterRow& r, const MbLiveValues&) { WriteCString(r.addr, kModelNumber, 32, r.size); }
void RefreshVersion(const MbRegisterRow& r, const MbLiveValues& l) {
  // When the file could not be read the registers keep the last version they held, instead of
  // being blanked.
  if (l.haveVersion) WriteCString(r.addr, l.version, 32, r.size);
}
void RefreshRatedPower(const MbRegisterRow& r, const MbLiveValues& l) {
  // The record holds the rating in kW and the register in W: 7 gives 7000. MBTCP_pwrLimit() clamps
  // against the same product, so the advertised rating and the enforced one must change together.
  SetPair(r.addr, static_cast<uint32_t>(l.dev.productType) * 1000);
}
// The limit itself still counts as normal: 55 gives 1, 56 gives 2.
void RefreshTemperature(const MbRegisterRow& r, const MbLiveValues& l) { SetPair(r.addr, l.chg.chgTemp > 55 ? 2 : 1); }
void RefreshCurrent(const MbRegisterRow& r, const MbLiveValues& l) {
  const uint32_t phase[3] = {l.chg.chgCurA, l.chg.chgCurB, l.chg.chgCurC};
  // The phase index comes from the address: 174 - 170 = 4, halved is 2, phase C. The three rows
  // must therefore stay adjacent pairs in phase order. Outside charging the current reads 0
  // whatever the record says; the voltages below are shown in any state.
  SetPair(r.addr, l.charging ? Tenfold(phase[(r.addr - GUN_R_CHARGING_CUR_A) / 2]) : 0);
}
void RefreshVoltage(const MbRegisterRow& r, const MbLiveValues& l) {
  const uint32_t phase[3] = {l.chg.chgVolA, l.chg.chgVolB, l.chg.chgVolC};
  SetPair(r.addr, phase[(r.addr - GUN_R_CHARGING_VOL_A) / 2] / 100);
}
void RefreshActivePower(const MbRegisterRow& r, const MbLiveValues& l) { SetPair(r.addr, l.powerMw); }
void RefreshTotalEnergy(const MbRegisterRow& r, const MbLiveValues& l) { SetPair(r.addr, Tenfold(l.chg.curEnergy)); }
void RefreshRatedCurrent(const MbRegisterRow& r, const MbLiveValues& l) {
  // From 0.01 A to mA: 3200 gives 32000, the same scale in which MBTCP_pwrLimit() compares a
  // requested current.
  SetPair(r.addr, static_cast<uint32_t>(l.dev.ratedCurrent) * 10);
}
void RefreshGunState(const MbRegisterRow& r, const MbLiveValues& l) {
  // A fault is tested first: 4 faulted, 1 charging (suspended states included), 2 for the
  // remaining states.
  SetPair(r.addr, l.chg.gunState == GUN_Faulted ? 4 : l.charging ? 1 : 2);
}
void RefreshChargingPower(const MbRegisterRow& r, const MbLiveValues& l) { SetPair(r.addr, l.powerMw / 1000); }
void RefreshChargingTime(const MbRegisterRow& r, const MbLiveValues& l) { SetPair(r.addr, l.chg.totalTime); }
void RefreshChargedEnergy(const MbRegisterRow& r, const MbLiveValues& l) { SetPair(r.addr, l.chargedWh); }
void RefreshRfid(const MbRegisterRow& r, const MbLiveValues& l) {
  // The card number is copied as raw bytes by the array's size, so a zero byte inside it does not
  // end it; 8 registers hold 16 bytes.
  WriteText(r.addr, l.chg.cardRfid, sizeof(l.chg.cardRfid), r.size);
}
// The device settings, in the order of their registers.
void RefreshDeviceSetting(const MbRegisterRow& r, const MbLiveValues& l) {
  const PwrComDevData& d = l.dev;
  // The array order must match addresses 1800..1811 and the order in MBTCP_SetDevInfo(). A setting
  // moved in only one of the three places would be read or written as its neighbour.
  const uint16_t dev[12] = {d.PEtest, d.fullStop, d.leakageTest, d.meterType, d.cardReader, d.plugin,
                            d.recordCardTotal, d.eleclock, d.ratedCurrent, d.normalVol, d.overvol, d.undervol};
  MBTCP_Cell(r.addr)->value = dev[r.addr - DevInfo_PILE_W_PETEST];
}

// Actions of the YLD rows; their log lines name the row.
void LimitPower(const MbRegisterRow& r, uint32_t value) {
  log_send("=================MBTCP_WriteRegister====%s======%d W\n", r.name, static_cast<int>(value));
  MBTCP_pwrLimit(value, 'W');
}
void LimitCurrent(const MbRegisterRow& r, uint32_t value) {
  log_send("=================MBTCP_WriteRegister====%s======%d mA\n", r.name, static_cast<int>(value));
  MBTCP_pwrLimit(value, 'A');
}
void Restart(const MbRegisterRow& r, uint32_t value) {
  // Only the low byte of the pair reaches the command.
  const uint8_t kind = static_cast<uint8_t>(value);
  ComReset(RandomMsgId(), 1, &kind);
  // Clears the request once the command has been passed on, so the pair does not keep the old
  // restart value. MBTCP_ParaWrite_32B runs no action, so this does not restart again.
  MBTCP_ParaWrite_32B(r.addr, 0);
  log_send("=================MBTCP_WriteRegister====%s======%d \n", r.name, 0);
}
void EnableCharge(const MbRegisterRow& r, uint32_t value) {
  log_send("=================MBTCP_WriteRegister====%s======%d \n", r.name, static_cast<int>(value));
  MBTCP_ChgEnbale(value & 0xFF);
}
void UnlockPlug(const MbRegisterRow& r, uint32_t value) {
  log_send("=================MBTCP_WriteRegister====%s======%d \n", r.name, static_cast<int>(value));
  // Same command as in MBTCP_ChgEnbale(), told apart by the second byte: 1 here, 2 there. Only the
  // low byte of the written value is sent.
  const uint8_t out[3] = {PwrCom_GetDevInfo().connId, 1, static_cast<uint8_t>(value)};
  ComTxCtrlCmd(RandomMsgId(), sizeof(out), out);
}

constexpr MODBUS_RW R = MODBUS_READ_ONLY;
constexpr MODBUS_RW W = MODBUS_WRITE_ONLY;
constexpr MODBUS_RW RW = MODBUS_READ_WRITE;

}  // namespace

// ROW fills the first five fields of a row, taking the name from the address constant's spelling;
// the rest follow by hand. DEVICE_SETTING fills a whole row. Both depend on the field order of
// MbRegisterRow.
#define ROW(addr, size, rw, value) addr, size, rw, value, #addr
#define DEVICE_SETTING(addr, value) addr, 1, RW, value, #addr, RefreshDeviceSetting, nullptr, "device settings", true, true

// Order matters in one place: GuardedRanges() merges only neighbouring rows, so rows with the same
// guarded text should stay together in address order. Read requests refresh the map before
// answering, so the initial value of a row with a refresh is soon replaced; a row without one
// keeps its value until something is written.
const MbRegisterRow yld_regTable[] = {
    {ROW(PILE_R_STATE, 2, R, 2), RefreshPileState, nullptr, nullptr, false, false},
    {ROW(PILE_R_ERROR_STATE, 2, R, 1), RefreshErrorState, nullptr, nullptr, false, false},
    {ROW(PILE_R_OCPP_ERROR_CODE1, 2, R, 0), RefreshOcppCode, nullptr, nullptr, false, false},
    {ROW(PILE_R_OCPP_ERROR_CODE2, 2, R, 0), RefreshOcppCode, nullptr, nullptr, false, false},
    {ROW(PILE_R_GUN_NUM, 2, R, 1), RefreshOne, nullptr, nullptr, false, false},
    {ROW(PILE_R_SERIAL_NUMBER, 16, R, 0), RefreshSerial, nullptr, nullptr, false, false},
    {ROW(PILE_R_MODEL_NUMBER, 16, R, 0), RefreshModel, nullptr, nullptr, false, false},
    {ROW(PILE_R_FIRMWARE_VERSION, 16, R, 0), RefreshVersion, nullptr, nullptr, false, false},
    {ROW(PILE_R_PRODUCT_TYPE, 2, R, 0), RefreshRatedPower, nullptr, nullptr, false, false},
    {ROW(PILE_R_RESERVED, 2, R, 0), nullptr, nullptr, nullptr, false, false},
    {ROW(PILE_R_TEMPERATURE_OVER, 2, R, 1), RefreshTemperature, nullptr, nullptr, false, false},
    {ROW(GUN_R_CHARGING_CUR_A, 2, R, 0), RefreshCurrent, nullptr, nullptr, false, false},
    {ROW(GUN_R_CHARGING_CUR_B, 2, R, 0), RefreshCurrent, nullptr, nullptr, false, false},
    {ROW(GUN_R_CHARGING_CUR_C, 2, R, 0), RefreshCurrent, nullptr, nullptr, false, false},
    {ROW(GUN_R_ACTIVE_POWER, 2, R, 0), RefreshActivePower, nullptr, nullptr, false, false},
    {ROW(GUN_R_TOTAL_ENERGY, 2, R, 0), RefreshTotalEnergy, nullptr, nullptr, false, false},
    {ROW(GUN_R_CHARGING_VOL_A, 2, R, 0), RefreshVoltage, nullptr, nullptr, false, false},
    {ROW(GUN_R_CHARGING_VOL_B, 2, R, 0), RefreshVoltage, nullptr, nullptr, false, false},
    {ROW(GUN_R_CHARGING_VOL_C, 2, R, 0), RefreshVoltage, nullptr, nullptr, false, false},
    {ROW(GUN_R_POWER_FACTOR, 2, R, UNSUPPORT), RefreshUnsupported, nullptr, nullptr, false, false},
    {ROW(GUN_R_MAX_CHARG_CUR, 2, R, 0), RefreshRatedCurrent, nullptr, nullptr, false, false},
    {ROW(GUN_R_MAX_SUPPORT_CUR, 2, R, 0), RefreshRatedCurrent, nullptr, nullptr, false, false},
    {ROW(GUN_R_STATE, 2, R, 0), RefreshGunState, nullptr, nullptr, false, false},
    {ROW(GUN_R_VOLTAGE_DC, 2, R, UNSUPPORT), RefreshUnsupported, nullptr, nullptr, false, false},
    {ROW(GUN_R_CURRENT_DC, 2, R, UNSUPPORT), RefreshUnsupported, nullptr, nullptr, false, false},
    {ROW(GUN_R_CHARGING_POWER, 2, R, 0), RefreshChargingPower, nullptr, nullptr, false, false},
    {ROW(GUN_R_CHARGING_TIME, 2, R, 0), RefreshChargingTime, nullptr, nullptr, false, false},
    {ROW(GUN_R_CHARGED_ENERGY, 2, R, 0), RefreshChargedEnergy, nullptr, nullptr, false, false},
    {ROW(GUN_R_SOC, 2, R, UNSUPPORT), RefreshUnsupported, nullptr, nullptr, false, false},
    {ROW(GUN_R_MAX_CHARG_PWR, 2, R, 0), RefreshRatedPower, nullptr, nullptr, false, false},
    {ROW(GUN_R_TYPE, 2, R, 0), RefreshZero, nullptr, nullptr, false, false},
    {ROW(GUN_R_RFID_CARD, 8, R, 0), RefreshRfid, nullptr, nullptr, false, false},
    // Written by the client (and by a clamped limit); not refreshed.
    {ROW(PILE_W_LIMIT_CHARGING_PWR, 2, RW, 0), nullptr, LimitPower, nullptr, false, false},
    {ROW(PILE_W_LIMIT_CHARGING_CUR, 2, RW, 0), nullptr, LimitCurrent, nullptr, false, false},
    {ROW(PILE_W_RESTART, 2, W, 0), nullptr, Restart, "restart", false, false},
    {ROW(PILE_W_ENABLE_CHARGE, 2, RW, 0), nullptr, EnableCharge, "charge enable", false, false},
    {ROW(GUN_W_LIMIT_CHARGING_PWR, 2, RW, 0), nullptr, LimitPower, nullptr, false, false},
    {ROW(GUN_W_LIMIT_CHARGING_CUR, 2, RW, 0), nullptr, LimitCurrent, nullptr, false, false},
    {ROW(GUN_W_ENABL_CHARGE, 2, RW, 0), nullptr, EnableCharge, "charge enable", false, false},
    {ROW(GUN_W_UNLOCK_PLUG, 2, W, 0), nullptr, UnlockPlug, "unlock", false, false},
    // The device settings: refreshed from the device record, written back to the board as a whole.
    {DEVICE_SETTING(DevInfo_PILE_W_PETEST, 0)},
    {DEVICE_SETTING(DevInfo_PILE_W_FULLSTOP, 0)},
    {DEVICE_SETTING(DevInfo_PILE_W_LEAK, 1)},
    {DEVICE_SETTING(DevInfo_PILE_W_METERTYPE, 4)},
    {DEVICE_SETTING(DevInfo_PILE_W_CARDTYPE, 4)},
    {DEVICE_SETTING(DevInfo_PILE_W_PLUGIN, 0)},
    {DEVICE_SETTING(DevInfo_PILE_R_RECORDCARDTOTAL, 0)},
    {DEVICE_SETTING(DevInfo_PILE_W_ELECLOCK, 0)},
    {DEVICE_SETTING(DevInfo_PILE_W_RATEDCURRENT, 3200)},
    {DEVICE_SETTING(DevInfo_PILE_W_NORMALVOL, 220)},
    {DEVICE_SETTING(DevInfo_PILE_W_OVERVOL, 269)},
    {DEVICE_SETTING(DevInfo_PILE_R_UNDERVOL, 0)},
};
// The header declares the table without its length, so the count can only be taken here, where the
// whole array is visible.
const int yld_regTableSize = sizeof(yld_regTable) / sizeof(yld_regTable[0]);

#undef DEVICE_SETTING
#undef ROW

// ---- cells ----------------------------------------------------------------------------------

MODBUS_REGISTER_STRUCT* MBTCP_Cell(unsigned addr) {
  // Addresses 2000..59999 and those from 61024 up belong to no map and give null. The pointer
  // leads straight into shared state, so hold the map lock while using it.
  if (addr < YLD_MAP_ADDR_ENTRY) return &g_maps.yld[addr];
  if (addr >= HWB_MAP_ADDR_ENTRY && addr < HWB_MAP_ADDR_ENTRY + HWB_REGISTER_NUM) {
    return &g_maps.hwb[addr - HWB_MAP_ADDR_ENTRY];
  }
  return nullptr;
}

void MBTCP_BuildTable(const MbRegisterRow* table, int rows) {
  for (int r = 0; r < rows; ++r) {
    // Each register of a block gets the same access and start value. Addresses that no row covers
    // keep the zeros of MBTCP_ParaInit(): they exist, read 0 and ignore client writes.
    for (unsigned i = 0; i < table[r].size; ++i) {
      MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(table[r].addr + i);
      if (cell == nullptr) continue;
      cell->rw = static_cast<uint8_t>(table[r].rw);
      cell->value = static_cast<uint16_t>(table[r].value);
    }
  }
}

void MBTCP_ParaInit() {
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  memset(g_maps.yld, 0, sizeof(g_maps.yld));
  memset(g_maps.hwb, 0, sizeof(g_maps.hwb));
  MBTCP_BuildTable(yld_regTable, yld_regTableSize);
  MBTCP_BuildTable(hwb_regTable, hwb_regTableSize);
  // The two settings taken from the configuration come after the tables are built, since building
  // would overwrite them with the rows' start values.
  MBTCP_Cell(HWB_HWB_W_SWITCH)->value = MbTcpPriv().enable == HWB_MODE ? 1 : 0;
  // A safe current of 16 gives 1600. From 656 on the product no longer fits 16 bits (65600) and is
  // held at 65535 instead of wrapping to 64.
  const uint32_t offline = MbTcpPriv().hwb_safeCurrent * 100u;  // 0.01 A, kept to the register
  MBTCP_Cell(HWB_PILE_W_SET_OFFLINE_MAXCUR)->value = static_cast<uint16_t>(offline > 0xFFFF ? 0xFFFF : offline);
}

int MBTCP_ReadRegister(unsigned addr, uint16_t* value) {
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  const MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(addr);
  // Only an address outside the maps is an error. A write-only or uncovered cell succeeds with 0,
  // so a block read may span gaps between rows.
  if (cell == nullptr) return -1;
  *value = (cell->rw == MODBUS_READ_ONLY || cell->rw == MODBUS_READ_WRITE) ? cell->value : 0;
  return 0;
}

int MBTCP_WriteRegister(unsigned addr, uint16_t value) {
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(addr);
  if (cell == nullptr) return -1;
  // A write to a read-only cell is dropped but still reported as 0, so function 16 can write a
  // range that has read-only registers in it.
  if (cell->rw == MODBUS_WRITE_ONLY || cell->rw == MODBUS_READ_WRITE) cell->value = value;
  return 0;
}

int MBTCP_ParaWrite_32B(unsigned addr, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  MODBUS_REGISTER_STRUCT* hi = MBTCP_Cell(addr);
  MODBUS_REGISTER_STRUCT* lo = MBTCP_Cell(addr + 1);
  // Both halves are looked up before either is written, so a pair hanging over the end of a map
  // (1999 and 2000) changes nothing. 200000 is stored as 3 and 3392, since 3 * 65536 + 3392 =
  // 200000.
  if (hi == nullptr || lo == nullptr) return -1;
  hi->value = static_cast<uint16_t>(value >> 16);
  lo->value = static_cast<uint16_t>(value);
  return 0;
}

uint32_t MBTCP_Read32(unsigned addr) {
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  const MODBUS_REGISTER_STRUCT* hi = MBTCP_Cell(addr);
  const MODBUS_REGISTER_STRUCT* lo = MBTCP_Cell(addr + 1);
  if (hi == nullptr || lo == nullptr) return 0;
  return static_cast<uint32_t>(hi->value) << 16 | lo->value;
}

// ---- rows and live values ------------------------------------------------------------------

const MbRegisterRow* MBTCP_RowOf(unsigned addr) {
  for (const auto& [table, rows] : {std::pair{yld_regTable, yld_regTableSize}, std::pair{hwb_regTable, hwb_regTableSize}}) {
    for (int r = 0; r < rows; ++r) {
      // Matches any register inside a row, whereas MBTCP_RunAction() matches only a row's first
      // one.
      if (addr >= table[r].addr && addr < static_cast<unsigned>(table[r].addr) + table[r].size) return &table[r];
    }
  }
  return nullptr;
}

void MBTCP_RefreshTable(const MbRegisterRow* table, int rows, const MbLiveValues& live) {
  // One lock for the whole pass, so a reader that holds the lock sees all rows from the same
  // reading. The refreshes run inside it and should stay short.
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  for (int r = 0; r < rows; ++r) {
    if (table[r].refresh != nullptr) table[r].refresh(table[r], live);
  }
}

void MBTCP_RunAction(const MbRegisterRow* table, int rows, unsigned addr) {
  for (int r = 0; r < rows; ++r) {
    const MbRegisterRow& row = table[r];
    // Only a write at the row's first address acts; the second half of a pair matches no row here.
    if (row.addr != addr || row.action == nullptr) continue;
    uint32_t value = 0;
    if (row.size >= 2) {
      // The value comes from the map, not from the request, so the new registers must be stored
      // before this runs. If only the high half was written, the low half is whatever the pair
      // already held.
      value = MBTCP_Read32(addr);
    } else {
      std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
      value = MBTCP_Cell(addr)->value;
    }
    // The lock has been released by now, so this function does not hold it while the action sends
    // its command.
    row.action(row, value);
    return;
  }
}

void MBTCP_RefreshPair(const MbRegisterRow& row, uint32_t value) { SetPair(row.addr, value); }

// A writable register that the charger has no use for (discharging): the value is only kept.
void MBTCP_StoreOnly(const MbRegisterRow&, uint32_t) {}

bool MBTCP_IsCharging(uint32_t gunState) {
  // A session paused by the car or the charger still counts as charging, so current, power and
  // charged energy stay visible during the pause.
  return gunState == GUN_Charging || gunState == GUN_SuspendedEVSE || gunState == GUN_SuspendedEV;
}

uint32_t MBTCP_ActivePower(const PwrComChgData& c) {
  if (!MBTCP_IsCharging(c.gunState)) return 0;
  // Currents in 0.01 A times voltages in 0.01 V give tenths of a mW, hence the division by 10:
  // 1600 * 23000 = 36,800,000 on one phase gives 3,680,000 mW, or 3680 W. The factors are widened
  // before multiplying so the products cannot wrap at 32 bits.
  const uint64_t sum = static_cast<uint64_t>(c.chgCurA) * c.chgVolA + static_cast<uint64_t>(c.chgCurB) * c.chgVolB +
                       static_cast<uint64_t>(c.chgCurC) * c.chgVolC;
  return ClampU32(sum / 10);
}

uint32_t MBTCP_ChargedEnergy(const PwrComChgData& c) {
  // A meter reading below the session's start value would wrap the unsigned subtraction into a
  // huge number, so it yields 0. Otherwise 12345 against 12300 gives 45, reported as 450 Wh.
  if (!MBTCP_IsCharging(c.gunState) || c.curEnergy < c.beginEnergy) return 0;
  return ClampU32(static_cast<uint64_t>(c.curEnergy - c.beginEnergy) * 10);
}

// This and the next function take a fresh reading per call, so their results may belong to
// different moments; yld_paraUpdate() derives both from one reading.
uint32_t GetActivePower_mW() { return MBTCP_ActivePower(PwrCom_GetChgInfo()); }
uint32_t GetChgTotalEnergy_wh() { return MBTCP_ChargedEnergy(PwrCom_GetChgInfo()); }

// Collects records, configuration and file contents first and takes the map lock only in the final
// call, so the file access does not hold up other users of the maps.
void yld_paraUpdate() {
  MbLiveValues live;
  live.chg = PwrCom_GetChgInfo();
  live.dev = PwrCom_GetDevInfo();
  live.charging = MBTCP_IsCharging(live.chg.gunState);
  // The copy below takes its length from the destination, so both buffers must have the same size;
  // a changed configuration length stops the build here.
  static_assert(sizeof(live.pileId) == CNF_PILEID_LENGTH + 1, "the station id of the user configuration");
  CNF_Lock();
  memcpy(live.pileId, GetUserCnfStruct()->PileId, sizeof(live.pileId));
  CNF_Unlock();
  live.pileId[CNF_PILEID_LENGTH] = '\0';
  live.haveVersion = ReadFirmwareVersion(live.version);
  live.powerMw = MBTCP_ActivePower(live.chg);
  live.chargedWh = MBTCP_ChargedEnergy(live.chg);
  // The buffer leaves room for 8 characters and snprintf cuts the rest: -2147483648 becomes
  // "-2147483".
  snprintf(live.ocppCode, sizeof(live.ocppCode), "%d", static_cast<int32_t>(live.chg.ocpperror));
  MBTCP_RefreshTable(yld_regTable, yld_regTableSize, live);
}

void MBTCP_RefreshDevInfo(const PwrComDevData& d) {
  MbLiveValues live;
  live.dev = d;
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  for (int r = 0; r < yld_regTableSize; ++r) {
    // Only the device part of the reading is filled in, so running other rows would overwrite them
    // with zeros. The refresh is called without a null test, so each row marked deviceRecord must
    // have one.
    if (yld_regTable[r].deviceRecord) yld_regTable[r].refresh(yld_regTable[r], live);
  }
}

// ---- the request handler --------------------------------------------------------------------

namespace {

// Turns the request in the buffer into an error answer: the ids and the unit stay, the length
// becomes 3 (unit, function, code), and function 3 turns into 0x83. The total is 6 + 3 = 9 bytes.
// The fixed -1 lets the handler return this call directly.
int Exception(uint8_t code) {
  uint8_t* b = MbTcpByteArray().buf;
  Put16(b + 4, 3);
  b[7] = static_cast<uint8_t>(b[7] | 0x80);
  b[8] = code;
  MbTcpByteArray().size = 9;
  return -1;
}

// Tests that the addresses exist, not whether they may be read or written. A range from 1998 with
// 4 registers fails at 2000.
bool InMaps(unsigned start, unsigned count) {
  for (unsigned a = start; a < start + count; ++a) {
    if (MBTCP_Cell(a) == nullptr) return false;
  }
  return true;
}

// The guarded ranges of both maps: consecutive rows of the same text make one range.
struct GuardedRange {
  unsigned first, last;
  const char* what;
};

std::vector<GuardedRange> GuardedRanges() {
  std::vector<GuardedRange> ranges;
  for (const auto& [table, rows] : {std::pair{yld_regTable, yld_regTableSize}, std::pair{hwb_regTable, hwb_regTableSize}}) {
    for (int r = 0; r < rows; ++r) {
      const MbRegisterRow& row = table[r];
      if (row.guarded == nullptr) continue;
      const unsigned last = row.addr + row.size - 1u;
      // Joins a row to the range before it when it follows without a gap under the same text. The
      // twelve device settings thus form one range, 1800..1811, and a write over several of them
      // gives one log line.
      if (!ranges.empty() && ranges.back().last + 1 == row.addr && strcmp(ranges.back().what, row.guarded) == 0) {
        ranges.back().last = last;
      } else {
        ranges.push_back({row.addr, last, row.guarded});
      }
    }
  }
  return ranges;
}

// Logs a write that reboots, unlocks, starts or stops, or changes a safety setting.
void LogGuardedWrite(unsigned start, unsigned count) {
  static const std::vector<GuardedRange> kGuarded = GuardedRanges();
  // Needs count of at least 1, which the handler has checked; 0 would put the end before the
  // start.
  const unsigned end = start + count - 1;
  for (const auto& g : kGuarded) {
    // Any overlap counts: a write to 505..506 touches restart (504..505) and charge enable
    // (506..507) and logs both.
    if (start <= g.last && end >= g.first) {
      log_send("ModbusTcp write %s (registers %u..%u) from %s", g.what, start, end, MbTcpClientText().c_str());
    }
  }
}

// A request that starts in a device setting sends the whole record back to the board.
bool StartsInDeviceSettings(unsigned start) {
  const MbRegisterRow* row = MBTCP_RowOf(start);
  return row != nullptr && row->deviceRecord;
}

}  // namespace

// Parses the request, checks it, then answers in the same buffer. Layout: ids at 0 and 2, length
// at 4, unit at 6, function at 7, address at 8, count or value at 10, byte count at 12, data from
// 13. For writes the order is check, refresh device settings, store, log, act.
int vTask_Modbus() {
  uint8_t* b = MbTcpByteArray().buf;
  const unsigned size = MbTcpByteArray().size;
  MBTCP_PROTOCOL_SRTUCT& p = g_maps.protocol;
  p.header.eventId = Get16(b);
  p.header.protocolId = Get16(b + 2);
  p.header.byteNum = Get16(b + 4);
  p.header.unitId = b[6];
  p.data.funCode = b[7];
  // Fields that a short request does not contain are taken as 0 instead of leftovers in the
  // buffer.
  p.data.regAddress = size >= 10 ? Get16(b + 8) : 0;
  p.data.regNum = size >= 12 ? Get16(b + 10) : 0;
  p.data.byteNum = size >= 13 ? b[12] : 0;
  // Set before the checks, so a request that is then refused also counts as a sign of life for the
  // watchdog.
  p.online = 1;
  p.timecnt = 0;

  const unsigned length = p.header.byteNum;
  const uint8_t fn = b[7];
  if (p.header.unitId != 1) return Exception(MB_EX_SLAVE_DEVICE_FAILURE);
  if (fn != 3 && fn != 4 && fn != 6 && fn != 16) return Exception(MB_EX_ILLEGAL_FUNCTION);
  const unsigned start = p.data.regAddress;

  if (fn == 3 || fn == 4) {
    const unsigned n = p.data.regNum;
    // The length counts the bytes after its own field: unit, function, address and count make 6.
    // At most 125 registers give 250 data bytes, which still fit the one-byte count of the answer.
    if (length != 6 || n < 1 || n > 125) return Exception(MB_EX_ILLEGAL_DATA_VALUE);
    if (!InMaps(start, n)) return Exception(MB_EX_ILLEGAL_DATA_ADDRESS);
    // Both maps are brought up to date before the answer is copied, whichever map the request
    // reads.
    yld_paraUpdate();
    hwb_paraUpdate();
    // Held over the whole copy so that no refresh or limit clamp changes one half of a pair
    // between two registers. MBTCP_ReadRegister() takes it again, which the recursive lock allows.
    std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
    for (unsigned i = 0; i < n; ++i) {
      uint16_t v = 0;
      MBTCP_ReadRegister(start + i, &v);
      Put16(b + 9 + 2 * i, v);
    }
    // Unit, function and byte count are the 3. Two registers give length 7, byte count 4 and a
    // total of 13 bytes.
    Put16(b + 4, 3 + 2 * n);
    b[8] = static_cast<uint8_t>(2 * n);
    MbTcpByteArray().size = static_cast<uint16_t>(9 + 2 * n);
    return 0;
  }

  // A write into the device settings sends the whole record back to the board: the registers
  // it does not write carry the record's live values, not what a read left there long ago.
  auto touchesDevInfo = [start](unsigned n) {
    for (unsigned a = start; a < start + n; ++a) {
      const MbRegisterRow* row = MBTCP_RowOf(a);
      if (row != nullptr && row->deviceRecord) return true;
    }
    return false;
  };

  if (fn == 6) {
    if (length != 6) return Exception(MB_EX_ILLEGAL_DATA_VALUE);
    // Must come before the store, or the refresh would overwrite the value just written.
    if (touchesDevInfo(1)) MBTCP_RefreshDevInfo(PwrCom_GetDevInfo());
    if (MBTCP_WriteRegister(start, Get16(b + 10)) != 0) return Exception(MB_EX_ILLEGAL_DATA_ADDRESS);
    // The answer to function 6 repeats the request, so the buffer is left as it is and only the
    // size is set.
    MbTcpByteArray().size = 12;
    DLOG_DEBUG("=================MBTCP_FunCode06====addr======%u \n", start);
    // Logged before the action runs, so a restart is on record before its command goes out.
    LogGuardedWrite(start, 1);
    // For a two-register row only a write to the first address acts. A client using function 6
    // therefore writes the low half first, 503 and then 502, so that the second write acts on the
    // complete value.
    MBTCP_SetRegister(start);
    // Kept apart from MBTCP_SetRegister() because that function checks the service mode, while the
    // device settings are sent in any mode.
    if (StartsInDeviceSettings(start)) MBTCP_SetDevInfo();
    return 0;
  }

  // Function 16: the length must hold exactly the byte count's data, and the whole range must
  // lie inside the maps before anything is written.
  if (length < 7) return Exception(MB_EX_ILLEGAL_DATA_VALUE);
  const unsigned n = p.data.regNum;
  const unsigned bytes = p.data.byteNum;
  // Unit, function, address, count and byte count make 7 bytes before the data: two registers need
  // byte count 4 and length 11. The count must agree with both, so a contradictory request is
  // refused before anything changes.
  if (bytes != 2 * n || n < 1 || n > 120 || length != 7 + bytes) return Exception(MB_EX_ILLEGAL_DATA_VALUE);
  if (!InMaps(start, n)) return Exception(MB_EX_ILLEGAL_DATA_ADDRESS);
  if (touchesDevInfo(n)) MBTCP_RefreshDevInfo(PwrCom_GetDevInfo());
  {
    std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
    for (unsigned i = 0; i < n; ++i) MBTCP_WriteRegister(start + i, Get16(b + 13 + 2 * i));
  }
  // The answer is the first 12 bytes of the request, address and count included, with the length
  // reduced to 6.
  Put16(b + 4, 6);
  MbTcpByteArray().size = 12;
  LogGuardedWrite(start, n);
  // All registers are stored before the first action, so each action sees its complete pair. A
  // write of 500..507 acts at 500, 502, 504 and 506, in that order.
  for (unsigned a = start; a < start + n; a += 2) MBTCP_SetRegister(a);
  if (StartsInDeviceSettings(start)) MBTCP_SetDevInfo();
  return 0;
}

// ---- register actions -----------------------------------------------------------------------

void MBTCP_SetRegister(unsigned writeAddr) {
  // HWB addresses go on before the mode test below, which concerns the YLD map only.
  if (writeAddr >= HWB_MAP_ADDR_ENTRY) {
    HWB_SetRegister(writeAddr);
    return;
  }
  const int mode = MbTcpPriv().enable;
  if (mode != YLD_MODE) {
    if (mode != HWB_MODE) printf("====《《《《《========modbusTcp==========》》》》》====close modbusTcp function\n");
    return;
  }
  MBTCP_RunAction(yld_regTable, yld_regTableSize, writeAddr);
}

// Copies all twelve registers into the device record and sends it. Registers the client did not
// write go along too, which is why the handler refreshes them from the record before storing a
// write.
void MBTCP_SetDevInfo() {
  uint16_t r[12];
  for (unsigned i = 0; i < 12; ++i) {
    std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
    r[i] = MBTCP_Cell(DevInfo_PILE_W_PETEST + i)->value;
  }
  PwrCom_UpdateDevInfo([&](PwrComDevData& d) {
    // The first eight settings keep only the low byte of their register; the last four use all 16
    // bits.
    d.PEtest = static_cast<uint8_t>(r[0]);
    d.fullStop = static_cast<uint8_t>(r[1]);
    d.leakageTest = static_cast<uint8_t>(r[2]);
    d.meterType = static_cast<uint8_t>(r[3]);
    d.cardReader = static_cast<uint8_t>(r[4]);
    d.plugin = static_cast<uint8_t>(r[5]);
    d.recordCardTotal = static_cast<uint8_t>(r[6]);
    d.eleclock = static_cast<uint8_t>(r[7]);
    d.ratedCurrent = r[8];
    d.normalVol = r[9];
    d.overvol = r[10];
    d.undervol = r[11];
  });
  ComDevInfo_set();
}

void MBTCP_pwrLimit(int64_t value, char style) {
  const PwrComDevData d = PwrCom_GetDevInfo();
  if (value < 0) value = 0;
  uint32_t amount = 0;
  if (style == 'A') {
    const int64_t rated = static_cast<int64_t>(d.ratedCurrent) * 10;
    // With a rated current of 3200 the limit is 32000 mA. A request for 40000 is cut to that and
    // written back to the pile and gun pairs, so a client reads the limit in force; a request
    // within the rating leaves the other pair alone.
    if (value > rated) {
      value = rated;
      std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
      MBTCP_ParaWrite_32B(PILE_W_LIMIT_CHARGING_CUR, static_cast<uint32_t>(value));
      MBTCP_ParaWrite_32B(GUN_W_LIMIT_CHARGING_CUR, static_cast<uint32_t>(value));
    }
    log_send("=================MBTCP_pwrLimit==========%ld A\n", static_cast<long>(value / 1000));
    // The command carries whole amperes, rounded down: 15999 mA is sent as 15.
    amount = static_cast<uint32_t>(value / 1000) & 0xFFFF;
  } else if (style == 'W') {
    const int64_t rated = static_cast<int64_t>(d.productType) * 1000;
    if (value > rated) {
      value = rated;
      std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
      MBTCP_ParaWrite_32B(PILE_W_LIMIT_CHARGING_PWR, static_cast<uint32_t>(value));
      MBTCP_ParaWrite_32B(GUN_W_LIMIT_CHARGING_PWR, static_cast<uint32_t>(value));
    }
    log_send("=================MBTCP_pwrLimit==========%ld W\n", static_cast<long>(value));
    amount = static_cast<uint32_t>(value) & 0xFFFFFF;
  }
  // The amount goes out low byte first, the reverse of the registers: 7000 W is 0x1B58 and is sent
  // as 0x58, 0x1B, 0.
  const uint8_t out[7] = {1, static_cast<uint8_t>(style), d.phaseNum, static_cast<uint8_t>(amount),
                          static_cast<uint8_t>(amount >> 8), static_cast<uint8_t>(amount >> 16), 0};
  ComVIPower_Other(RandomMsgId(), sizeof(out), out);
}

void MBTCP_ChgEnbale(int value) {
  // Only 2 sets the flag; 0, 1 and the other values send 0.
  const uint8_t flag = value == 2 ? 1 : 0;
  DLOG_DEBUG("=================MBTCP_ChgEnbale==========%d \n", flag);
  const uint8_t out[3] = {PwrCom_GetDevInfo().connId, 2, flag};
  ComTxCtrlCmd(RandomMsgId(), sizeof(out), out);
}
