// The register model, the request handler, the YLD map and the two charger commands (see
// mbinterface.h). The HWB map is in mbinterface_hwb.cpp.
#include "mbinterface.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "dlog.h"
#include "libzq.h"
#include "mbtcp.h"
#include "modbus.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "station_path.h"
#include "userCnf.h"

MBTCP_PROTOCOL_SRTUCT gMbTcpProtocol;

namespace {

constexpr const char* kOcppConfigFile = "/ubi/conf/ocpp/config.ini";
constexpr const char* kModelNumber = "Quilon";

MODBUS_REGISTER_STRUCT gRegister_yld[YLD_REGISTER_NUM];
MODBUS_REGISTER_STRUCT gRegister_hwb[HWB_REGISTER_NUM];

int RandomMsgId() {
  static std::mt19937 gen{std::random_device{}()};
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<int>(gen() & 0xFFFF);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Text into consecutive registers, two bytes each, the first character in the high byte, zero
// bytes after the text.
void WriteText(unsigned addr, const uint8_t* text, size_t bytes, size_t regs) {
  for (size_t i = 0; i < regs; ++i) {
    const uint8_t hi = 2 * i < bytes ? text[2 * i] : 0;
    const uint8_t lo = 2 * i + 1 < bytes ? text[2 * i + 1] : 0;
    MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(addr + static_cast<unsigned>(i));
    if (cell != nullptr) cell->value = static_cast<uint16_t>(hi << 8 | lo);
  }
}

void WriteCString(unsigned addr, const char* text, size_t maxBytes, size_t regs) {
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
  char line[50];
  bool found = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strstr(line, "version") == nullptr) continue;
    char* save = nullptr;
    strtok_r(line, " =", &save);
    const char* second = strtok_r(nullptr, " =", &save);
    if (second != nullptr) {
      memset(out, 0, 33);
      strncpy(out, second, 32);
      found = true;
    }
    break;
  }
  fclose(f);
  return found;
}

void SetPair(unsigned addr, uint32_t value) { MBTCP_ParaWrite_32B(addr, value); }

}  // namespace

std::recursive_mutex& MBTCP_MapLock() {
  static std::recursive_mutex lock;
  return lock;
}

// ---- the YLD table -------------------------------------------------------------------------

const MBTCP_PARAINIT_STRUCT yld_regTable[] = {
    {2, PILE_R_STATE, 2, MODBUS_READ_ONLY},
    {2, PILE_R_ERROR_STATE, 1, MODBUS_READ_ONLY},
    {2, PILE_R_OCPP_ERROR_CODE1, 0, MODBUS_READ_ONLY},
    {2, PILE_R_OCPP_ERROR_CODE2, 0, MODBUS_READ_ONLY},
    {2, PILE_R_GUN_NUM, 1, MODBUS_READ_ONLY},
    {16, PILE_R_SERIAL_NUMBER, 0, MODBUS_READ_ONLY},
    {16, PILE_R_MODEL_NUMBER, 0, MODBUS_READ_ONLY},
    {16, PILE_R_FIRMWARE_VERSION, 0, MODBUS_READ_ONLY},
    {2, PILE_R_PRODUCT_TYPE, 0, MODBUS_READ_ONLY},
    {2, 60, 0, MODBUS_READ_ONLY},
    {2, PILE_R_TEMPERATURE_OVER, 1, MODBUS_READ_ONLY},
    {2, GUN_R_CHARGING_CUR_A, 0, MODBUS_READ_ONLY},
    {2, GUN_R_CHARGING_CUR_B, 0, MODBUS_READ_ONLY},
    {2, GUN_R_CHARGING_CUR_C, 0, MODBUS_READ_ONLY},
    {2, GUN_R_ACTIVE_POWER, 0, MODBUS_READ_ONLY},
    {2, GUN_R_TOTAL_ENERGY, 0, MODBUS_READ_ONLY},
    {2, GUN_R_CHARGING_VOL_A, 0, MODBUS_READ_ONLY},
    {2, GUN_R_CHARGING_VOL_B, 0, MODBUS_READ_ONLY},
    {2, GUN_R_CHARGING_VOL_C, 0, MODBUS_READ_ONLY},
    {2, GUN_R_POWER_FACTOR, UNSUPPORT, MODBUS_READ_ONLY},
    {2, GUN_R_MAX_CHARG_CUR, 0, MODBUS_READ_ONLY},
    {2, GUN_R_MAX_SUPPORT_CUR, 0, MODBUS_READ_ONLY},
    {2, GUN_R_STATE, 0, MODBUS_READ_ONLY},
    {2, GUN_R_VOLTAGE_DC, UNSUPPORT, MODBUS_READ_ONLY},
    {2, GUN_R_CURRENT_DC, UNSUPPORT, MODBUS_READ_ONLY},
    {2, GUN_R_CHARGING_POWER, 0, MODBUS_READ_ONLY},
    {2, GUN_R_CHARGING_TIME, 0, MODBUS_READ_ONLY},
    {2, GUN_R_CHARGED_ENERGY, 0, MODBUS_READ_ONLY},
    {2, GUN_R_SOC, UNSUPPORT, MODBUS_READ_ONLY},
    {2, GUN_R_MAX_CHARG_PWR, 0, MODBUS_READ_ONLY},
    {2, GUN_R_TYPE, 0, MODBUS_READ_ONLY},
    {8, GUN_R_RFID_CARD, 0, MODBUS_READ_ONLY},
    {2, PILE_W_LIMIT_CHARGING_PWR, 0, MODBUS_READ_WRITE},
    {2, PILE_W_LIMIT_CHARGING_CUR, 0, MODBUS_READ_WRITE},
    {2, PILE_W_RESTART, 0, MODBUS_WRITE_ONLY},
    {2, PILE_W_ENABLE_CHARGE, 0, MODBUS_READ_WRITE},
    {2, GUN_W_LIMIT_CHARGING_PWR, 0, MODBUS_READ_WRITE},
    {2, GUN_W_LIMIT_CHARGING_CUR, 0, MODBUS_READ_WRITE},
    {2, GUN_W_ENABL_CHARGE, 0, MODBUS_READ_WRITE},
    {2, GUN_W_UNLOCK_PLUG, 0, MODBUS_WRITE_ONLY},
    {1, 1800, 0, MODBUS_READ_WRITE},
    {1, 1801, 0, MODBUS_READ_WRITE},
    {1, 1802, 1, MODBUS_READ_WRITE},
    {1, 1803, 4, MODBUS_READ_WRITE},
    {1, 1804, 4, MODBUS_READ_WRITE},
    {1, 1805, 0, MODBUS_READ_WRITE},
    {1, 1806, 0, MODBUS_READ_WRITE},
    {1, 1807, 0, MODBUS_READ_WRITE},
    {1, 1808, 3200, MODBUS_READ_WRITE},
    {1, 1809, 220, MODBUS_READ_WRITE},
    {1, 1810, 269, MODBUS_READ_WRITE},
    {1, 1811, 0, MODBUS_READ_WRITE},
};
const int yld_regTableSize = sizeof(yld_regTable) / sizeof(yld_regTable[0]);

// ---- cells ----------------------------------------------------------------------------------

MODBUS_REGISTER_STRUCT* MBTCP_Cell(unsigned addr) {
  if (addr < YLD_MAP_ADDR_ENTRY) return &gRegister_yld[addr];
  if (addr >= HWB_MAP_ADDR_ENTRY && addr < HWB_MAP_ADDR_ENTRY + HWB_REGISTER_NUM) {
    return &gRegister_hwb[addr - HWB_MAP_ADDR_ENTRY];
  }
  return nullptr;
}

void MBTCP_BuildTable(const MBTCP_PARAINIT_STRUCT* table, int rows) {
  for (int r = 0; r < rows; ++r) {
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
  memset(gRegister_yld, 0, sizeof(gRegister_yld));
  memset(gRegister_hwb, 0, sizeof(gRegister_hwb));
  MBTCP_BuildTable(yld_regTable, yld_regTableSize);
  MBTCP_BuildTable(hwb_regTable, hwb_regTableSize);
  MBTCP_Cell(HWB_HWB_W_SWITCH)->value = gMbTcpPriv.enable == HWB_MODE ? 1 : 0;
  const uint32_t offline = gMbTcpPriv.hwb_safeCurrent * 100u;  // 0.01 A, kept to the register
  MBTCP_Cell(HWB_PILE_W_SET_OFFLINE_MAXCUR)->value = static_cast<uint16_t>(offline > 0xFFFF ? 0xFFFF : offline);
}

int MBTCP_ReadRegister(unsigned addr, uint16_t* value) {
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  const MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(addr);
  if (cell == nullptr) return -1;
  *value = (cell->rw == MODBUS_READ_ONLY || cell->rw == MODBUS_READ_WRITE) ? cell->value : 0;
  return 0;
}

int MBTCP_WriteRegister(unsigned addr, uint16_t value) {
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(addr);
  if (cell == nullptr) return -1;
  if (cell->rw == MODBUS_WRITE_ONLY || cell->rw == MODBUS_READ_WRITE) cell->value = value;
  return 0;
}

int MBTCP_ParaWrite_32B(unsigned addr, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  MODBUS_REGISTER_STRUCT* hi = MBTCP_Cell(addr);
  MODBUS_REGISTER_STRUCT* lo = MBTCP_Cell(addr + 1);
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

// ---- live values ----------------------------------------------------------------------------

bool MBTCP_IsCharging(uint32_t gunState) {
  return gunState == GUN_Charging || gunState == GUN_SuspendedEVSE || gunState == GUN_SuspendedEV;
}

namespace {

uint32_t ClampU32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

uint32_t ActivePower(const PwrComChgData& c) {
  if (!MBTCP_IsCharging(c.gunState)) return 0;
  const uint64_t sum = static_cast<uint64_t>(c.chgCurA) * c.chgVolA + static_cast<uint64_t>(c.chgCurB) * c.chgVolB +
                       static_cast<uint64_t>(c.chgCurC) * c.chgVolC;
  return ClampU32(sum / 10);
}

uint32_t ChargedEnergy(const PwrComChgData& c) {
  if (!MBTCP_IsCharging(c.gunState) || c.curEnergy < c.beginEnergy) return 0;
  return ClampU32(static_cast<uint64_t>(c.curEnergy - c.beginEnergy) * 10);
}

}  // namespace

uint32_t GetActivePower_mW() { return ActivePower(PwrCom_GetChgInfo()); }
uint32_t GetChgTotalEnergy_wh() { return ChargedEnergy(PwrCom_GetChgInfo()); }

void yld_paraUpdate() {
  const PwrComChgData c = PwrCom_GetChgInfo();
  const PwrComDevData d = PwrCom_GetDevInfo();
  const bool charging = MBTCP_IsCharging(c.gunState);
  char pileId[CNF_PILEID_LENGTH + 1];
  CNF_Lock();
  memcpy(pileId, GetUserCnfStruct()->PileId, sizeof(pileId));
  CNF_Unlock();
  pileId[CNF_PILEID_LENGTH] = '\0';
  char version[33];
  const bool haveVersion = ReadFirmwareVersion(version);
  const uint32_t power = ActivePower(c);

  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  SetPair(PILE_R_STATE, charging ? 1 : 0);
  SetPair(PILE_R_ERROR_STATE, c.errorCode != 0 ? 2 : 1);
  // The OCPP error code as signed decimal text, cut to its 8 bytes.
  char code[9];
  snprintf(code, sizeof(code), "%d", static_cast<int32_t>(c.ocpperror));
  WriteCString(PILE_R_OCPP_ERROR_CODE1, code, 8, 4);
  SetPair(PILE_R_GUN_NUM, 1);
  WriteCString(PILE_R_SERIAL_NUMBER, pileId, 32, 16);
  WriteCString(PILE_R_MODEL_NUMBER, kModelNumber, 32, 16);
  if (haveVersion) WriteCString(PILE_R_FIRMWARE_VERSION, version, 32, 16);
  SetPair(PILE_R_PRODUCT_TYPE, static_cast<uint32_t>(d.productType) * 1000);
  SetPair(PILE_R_TEMPERATURE_OVER, c.chgTemp > 55 ? 2 : 1);
  SetPair(GUN_R_CHARGING_CUR_A, charging ? ClampU32(static_cast<uint64_t>(c.chgCurA) * 10) : 0);
  SetPair(GUN_R_CHARGING_CUR_B, charging ? ClampU32(static_cast<uint64_t>(c.chgCurB) * 10) : 0);
  SetPair(GUN_R_CHARGING_CUR_C, charging ? ClampU32(static_cast<uint64_t>(c.chgCurC) * 10) : 0);
  SetPair(GUN_R_ACTIVE_POWER, power);
  SetPair(GUN_R_TOTAL_ENERGY, ClampU32(static_cast<uint64_t>(c.curEnergy) * 10));
  SetPair(GUN_R_CHARGING_VOL_A, c.chgVolA / 100);
  SetPair(GUN_R_CHARGING_VOL_B, c.chgVolB / 100);
  SetPair(GUN_R_CHARGING_VOL_C, c.chgVolC / 100);
  SetPair(GUN_R_POWER_FACTOR, UNSUPPORT);
  SetPair(GUN_R_MAX_CHARG_CUR, static_cast<uint32_t>(d.ratedCurrent) * 10);
  SetPair(GUN_R_MAX_SUPPORT_CUR, static_cast<uint32_t>(d.ratedCurrent) * 10);
  SetPair(GUN_R_STATE, c.gunState == GUN_Faulted ? 4 : charging ? 1 : 2);
  SetPair(GUN_R_VOLTAGE_DC, UNSUPPORT);
  SetPair(GUN_R_CURRENT_DC, UNSUPPORT);
  SetPair(GUN_R_CHARGING_POWER, power / 1000);
  SetPair(GUN_R_CHARGING_TIME, c.totalTime);
  SetPair(GUN_R_CHARGED_ENERGY, ChargedEnergy(c));
  SetPair(GUN_R_SOC, UNSUPPORT);
  SetPair(GUN_R_MAX_CHARG_PWR, static_cast<uint32_t>(d.productType) * 1000);
  SetPair(GUN_R_TYPE, 0);
  WriteText(GUN_R_RFID_CARD, c.cardRfid, sizeof(c.cardRfid), 8);
  MBTCP_RefreshDevInfo(d);
}

void MBTCP_RefreshDevInfo(const PwrComDevData& d) {
  const uint16_t dev[12] = {d.PEtest, d.fullStop, d.leakageTest, d.meterType, d.cardReader, d.plugin,
                            d.recordCardTotal, d.eleclock, d.ratedCurrent, d.normalVol, d.overvol, d.undervol};
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  for (unsigned i = 0; i < 12; ++i) MBTCP_Cell(DevInfo_PILE_W_PETEST + i)->value = dev[i];
}

// ---- the request handler --------------------------------------------------------------------

namespace {

int Exception(uint8_t code) {
  uint8_t* b = gMbTcpByteArray.buf;
  Put16(b + 4, 3);
  b[7] = static_cast<uint8_t>(b[7] | 0x80);
  b[8] = code;
  gMbTcpByteArray.size = 9;
  return -1;
}

bool InMaps(unsigned start, unsigned count) {
  for (unsigned a = start; a < start + count; ++a) {
    if (MBTCP_Cell(a) == nullptr) return false;
  }
  return true;
}

// Logs a write that reboots, unlocks, starts or stops, or changes a safety setting.
void LogGuardedWrite(unsigned start, unsigned count) {
  static const struct {
    unsigned first, last;
    const char* what;
  } kGuarded[] = {
      {PILE_W_RESTART, PILE_W_RESTART + 1, "restart"},
      {PILE_W_ENABLE_CHARGE, PILE_W_ENABLE_CHARGE + 1, "charge enable"},
      {GUN_W_ENABL_CHARGE, GUN_W_ENABL_CHARGE + 1, "charge enable"},
      {GUN_W_UNLOCK_PLUG, GUN_W_UNLOCK_PLUG + 1, "unlock"},
      {DevInfo_PILE_W_PETEST, DevInfo_PILE_R_UNDERVOL, "device settings"},
      {HWB_HWB_W_SWITCH, HWB_HWB_W_SWITCH, "service mode"},
      {HWB_PILE_W_SET_OFFLINE_MAXCUR, HWB_PILE_W_SET_OFFLINE_MAXCUR, "offline current"},
      {HWB_PILE_W_ONE_FUN_CHG, HWB_PILE_W_ONE_FUN_CHG, "charge enable"},
      {HWB_GUN_W_START_CTRL, HWB_GUN_W_START_CTRL, "start/stop"},
  };
  const unsigned end = start + count - 1;
  for (const auto& g : kGuarded) {
    if (start <= g.last && end >= g.first) {
      log_send("ModbusTcp write %s (registers %u..%u) from %s", g.what, start, end, MbTcpClientText().c_str());
    }
  }
}

}  // namespace

int vTask_Modbus() {
  uint8_t* b = gMbTcpByteArray.buf;
  const unsigned size = gMbTcpByteArray.size;
  MBTCP_PROTOCOL_SRTUCT& p = gMbTcpProtocol;
  p.header.eventId = Get16(b);
  p.header.protocolId = Get16(b + 2);
  p.header.byteNum = Get16(b + 4);
  p.header.unitId = b[6];
  p.data.funCode = b[7];
  p.data.regAddress = size >= 10 ? Get16(b + 8) : 0;
  p.data.regNum = size >= 12 ? Get16(b + 10) : 0;
  p.data.byteNum = size >= 13 ? b[12] : 0;
  p.online = 1;
  p.timecnt = 0;

  const unsigned length = p.header.byteNum;
  const uint8_t fn = b[7];
  if (p.header.unitId != 1) return Exception(MB_EX_SLAVE_DEVICE_FAILURE);
  if (fn != 3 && fn != 4 && fn != 6 && fn != 16) return Exception(MB_EX_ILLEGAL_FUNCTION);
  const unsigned start = p.data.regAddress;

  if (fn == 3 || fn == 4) {
    const unsigned n = p.data.regNum;
    if (length != 6 || n < 1 || n > 125) return Exception(MB_EX_ILLEGAL_DATA_VALUE);
    if (!InMaps(start, n)) return Exception(MB_EX_ILLEGAL_DATA_ADDRESS);
    yld_paraUpdate();
    hwb_paraUpdate();
    std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
    for (unsigned i = 0; i < n; ++i) {
      uint16_t v = 0;
      MBTCP_ReadRegister(start + i, &v);
      Put16(b + 9 + 2 * i, v);
    }
    Put16(b + 4, 3 + 2 * n);
    b[8] = static_cast<uint8_t>(2 * n);
    gMbTcpByteArray.size = static_cast<uint16_t>(9 + 2 * n);
    return 0;
  }

  // A write into the device settings sends the whole record back to the board: the registers
  // it does not write carry the record's live values, not what a read left there long ago.
  auto touchesDevInfo = [start](unsigned n) {
    return start <= DevInfo_PILE_R_UNDERVOL && start + n > DevInfo_PILE_W_PETEST;
  };

  if (fn == 6) {
    if (length != 6) return Exception(MB_EX_ILLEGAL_DATA_VALUE);
    if (touchesDevInfo(1)) MBTCP_RefreshDevInfo(PwrCom_GetDevInfo());
    if (MBTCP_WriteRegister(start, Get16(b + 10)) != 0) return Exception(MB_EX_ILLEGAL_DATA_ADDRESS);
    gMbTcpByteArray.size = 12;
    DLOG_DEBUG("=================MBTCP_FunCode06====addr======%u \n", start);
    LogGuardedWrite(start, 1);
    MBTCP_SetRegister(start);
    if (start >= DevInfo_PILE_W_PETEST && start <= DevInfo_PILE_R_UNDERVOL) MBTCP_SetDevInfo();
    return 0;
  }

  // Function 16: the length must hold exactly the byte count's data, and the whole range must
  // lie inside the maps before anything is written.
  if (length < 7) return Exception(MB_EX_ILLEGAL_DATA_VALUE);
  const unsigned n = p.data.regNum;
  const unsigned bytes = p.data.byteNum;
  if (bytes != 2 * n || n < 1 || n > 120 || length != 7 + bytes) return Exception(MB_EX_ILLEGAL_DATA_VALUE);
  if (!InMaps(start, n)) return Exception(MB_EX_ILLEGAL_DATA_ADDRESS);
  if (touchesDevInfo(n)) MBTCP_RefreshDevInfo(PwrCom_GetDevInfo());
  {
    std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
    for (unsigned i = 0; i < n; ++i) MBTCP_WriteRegister(start + i, Get16(b + 13 + 2 * i));
  }
  Put16(b + 4, 6);
  gMbTcpByteArray.size = 12;
  LogGuardedWrite(start, n);
  for (unsigned a = start; a < start + n; a += 2) MBTCP_SetRegister(a);
  if (start >= DevInfo_PILE_W_PETEST && start <= DevInfo_PILE_R_UNDERVOL) MBTCP_SetDevInfo();
  return 0;
}

// ---- register actions -----------------------------------------------------------------------

void MBTCP_SetRegister(unsigned writeAddr) {
  if (writeAddr >= HWB_MAP_ADDR_ENTRY) {
    HWB_SetRegister(writeAddr);
    return;
  }
  const int mode = gMbTcpPriv.enable;
  if (mode != YLD_MODE) {
    if (mode != HWB_MODE) printf("====《《《《《========modbusTcp==========》》》》》====close modbusTcp function\n");
    return;
  }
  const uint32_t value = MBTCP_Read32(writeAddr);
  const int logged = static_cast<int>(value);
  switch (writeAddr) {
    case PILE_W_LIMIT_CHARGING_PWR:
      log_send("=================MBTCP_WriteRegister====PILE_W_LIMIT_CHARGING_PWR======%d W\n", logged);
      MBTCP_pwrLimit(value, 'W');
      break;
    case PILE_W_LIMIT_CHARGING_CUR:
      log_send("=================MBTCP_WriteRegister====PILE_W_LIMIT_CHARGING_CUR======%d mA\n", logged);
      MBTCP_pwrLimit(value, 'A');
      break;
    case PILE_W_RESTART: {
      const uint8_t kind = static_cast<uint8_t>(value);
      ComReset(RandomMsgId(), 1, &kind);
      MBTCP_ParaWrite_32B(PILE_W_RESTART, 0);
      log_send("=================MBTCP_WriteRegister====PILE_W_RESTART======%d \n", 0);
      break;
    }
    case PILE_W_ENABLE_CHARGE:
      log_send("=================MBTCP_WriteRegister====PILE_W_ENABLE_CHARGE======%d \n", logged);
      MBTCP_ChgEnbale(value & 0xFF);
      break;
    case GUN_W_LIMIT_CHARGING_PWR:
      log_send("=================MBTCP_WriteRegister====GUN_W_LIMIT_CHARGING_PWR======%d W\n", logged);
      MBTCP_pwrLimit(value, 'W');
      break;
    case GUN_W_LIMIT_CHARGING_CUR:
      log_send("=================MBTCP_WriteRegister====GUN_W_LIMIT_CHARGING_CUR======%d mA\n", logged);
      MBTCP_pwrLimit(value, 'A');
      break;
    case GUN_W_ENABL_CHARGE:
      log_send("=================MBTCP_WriteRegister====GUN_W_ENABL_CHARGE======%d \n", logged);
      MBTCP_ChgEnbale(value & 0xFF);
      break;
    case GUN_W_UNLOCK_PLUG: {
      log_send("=================MBTCP_WriteRegister====GUN_W_UNLOCK_PLUG======%d \n", logged);
      const uint8_t out[3] = {PwrCom_GetDevInfo().connId, 1, static_cast<uint8_t>(value)};
      ComTxCtrlCmd(RandomMsgId(), sizeof(out), out);
      break;
    }
    default:
      break;
  }
}

void MBTCP_SetDevInfo() {
  uint16_t r[12];
  for (unsigned i = 0; i < 12; ++i) {
    std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
    r[i] = MBTCP_Cell(DevInfo_PILE_W_PETEST + i)->value;
  }
  PwrCom_UpdateDevInfo([&](PwrComDevData& d) {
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
    if (value > rated) {
      value = rated;
      std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
      MBTCP_ParaWrite_32B(PILE_W_LIMIT_CHARGING_CUR, static_cast<uint32_t>(value));
      MBTCP_ParaWrite_32B(GUN_W_LIMIT_CHARGING_CUR, static_cast<uint32_t>(value));
    }
    log_send("=================MBTCP_pwrLimit==========%ld A\n", static_cast<long>(value / 1000));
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
  const uint8_t out[7] = {1, static_cast<uint8_t>(style), d.phaseNum, static_cast<uint8_t>(amount),
                          static_cast<uint8_t>(amount >> 8), static_cast<uint8_t>(amount >> 16), 0};
  ComVIPower_Other(RandomMsgId(), sizeof(out), out);
}

void MBTCP_ChgEnbale(int value) {
  const uint8_t flag = value == 2 ? 1 : 0;
  DLOG_DEBUG("=================MBTCP_ChgEnbale==========%d \n", flag);
  const uint8_t out[3] = {PwrCom_GetDevInfo().connId, 2, flag};
  ComTxCtrlCmd(RandomMsgId(), sizeof(out), out);
}
