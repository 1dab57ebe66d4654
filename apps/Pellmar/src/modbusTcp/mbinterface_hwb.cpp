// The HWB register map at 60000..61023: mostly single registers in its own units and state
// codes; its writable registers switch the service mode, set the offline safe current, enable
// charging, set the charging current and start or stop a session.
#include <algorithm>
#include <cstring>

#include "libzq.h"
#include "mbinterface.h"
#include "modbus.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"

const MBTCP_PARAINIT_STRUCT hwb_regTable[] = {
    {1, HWB_HWB_W_SWITCH, 0, MODBUS_READ_WRITE},
    {1, HWB_PILE_R_STATE, 0, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_FAULT, 0, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_MAXGUN, 2, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_MAXCHARGER, 0, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_RATED_CHG_POWER, 70, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_RATED_DISCHG_POWER, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_BMS_NEED_POWER, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_REAL_POWER, 0, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_INCOMING_VOL, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_INCOMING_CUR, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_INCOMING_POWER, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_INCOMING_CUR_A, 0, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_INCOMING_CUR_B, 0, MODBUS_READ_ONLY},
    {1, HWB_PILE_R_INCOMING_CUR_C, 0, MODBUS_READ_ONLY},
    {1, 60015, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_PILE_W_SET_CHG_CUR_PER, 100, MODBUS_READ_WRITE},
    {1, HWB_PILE_W_SET_DISCHG_CUR, 0, MODBUS_READ_WRITE},
    {1, 60018, 0xFFFF, MODBUS_READ_ONLY},
    {1, 60019, 0xFFFF, MODBUS_READ_ONLY},
    {1, 60020, 0xFFFF, MODBUS_READ_ONLY},
    {1, 60021, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_PILE_W_SET_OFFLINE_MAXCUR, 70, MODBUS_READ_WRITE},
    {1, HWB_PILE_W_ONE_FUN_CHG, 0, MODBUS_READ_WRITE},
    {1, HWB_PILE_W_SET_CHG_CUR, 70, MODBUS_READ_WRITE},
    {1, HWB_PILE_W_SET_DISCHG_POWER, 0xFFFF, MODBUS_READ_WRITE},
    {2, HWB_PILE_R_PILE_ID, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_STATE, 1, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_MAXPOWER, 70, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_OUT_VOL, 0, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_OUT_CUR, 0, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_OUT_POWER, 0, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_BMS_SOC, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_BMS_NEED_VOL, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_BMS_NEED_CUR, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_START_STATE, 2, MODBUS_READ_ONLY},
    {2, HWB_GUN_R_CHG_METER, 0, MODBUS_READ_ONLY},
    {2, HWB_GUN_R_DISCHG_METER, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_TEMP, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_CHG_OREEND_TIME, 0xFFFF, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_CHG_TOTAL_TIME, 0, MODBUS_READ_ONLY},
    {1, HWB_GUN_R_CHG_TOTAL_ENERGY, 0, MODBUS_READ_ONLY},
    {1, HWB_GUN_W_START_CTRL, 2, MODBUS_READ_WRITE},
};
const int hwb_regTableSize = sizeof(hwb_regTable) / sizeof(hwb_regTable[0]);

namespace {

int gLastConnState = HWB_GUN_IDLE;

uint16_t Clamp16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

void Set16(unsigned addr, uint64_t value) {
  MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(addr);
  if (cell != nullptr) cell->value = Clamp16(value);
}

uint16_t FaultBits(uint32_t errorCode) {
  if (errorCode == 0) return 0;
  uint16_t bits = 0;
  if (errorCode & (1u << 7)) bits |= 1u << 0;
  if (errorCode & (1u << 0)) bits |= 1u << 2;
  if (errorCode & (1u << 4)) bits |= 1u << 6;
  if ((errorCode & ((1u << 0) | (1u << 4) | (1u << 7))) == 0) bits |= 1u << 7;
  return bits;
}

// The pile id digits of the device record as a decimal number (at most 8 digits).
uint32_t PileIdNumber(const uint8_t id[8]) {
  uint32_t n = 0;
  for (int i = 0; i < 8 && id[i] >= '0' && id[i] <= '9'; ++i) n = n * 10 + (id[i] - '0');
  return n;
}

int ConnState(const PwrComChgData& c) {
  int state;
  if (MBTCP_IsCharging(c.gunState)) {
    state = HWB_GUN_RUN_CHG;
  } else if (c.cpVoltage > 9) {
    state = HWB_GUN_IDLE;
  } else {
    state = (gLastConnState == HWB_GUN_RUN_CHG || gLastConnState == HWB_GUN_STOP_LINK) ? HWB_GUN_STOP_LINK
                                                                                        : HWB_GUN_IDLE_LINK;
  }
  gLastConnState = state;
  return state;
}

void OutVolAndCur(const PwrComChgData& c, const PwrComDevData& d, uint32_t* vol, uint32_t* cur) {
  *vol = 0;
  *cur = 0;
  if (!MBTCP_IsCharging(c.gunState)) return;
  uint64_t v = std::max({c.chgVolA & 0xFFFFu, c.chgVolB & 0xFFFFu, c.chgVolC & 0xFFFFu});
  uint64_t i = std::max({c.chgCurA & 0xFFFFu, c.chgCurB & 0xFFFFu, c.chgCurC & 0xFFFFu});
  if (d.meterType == 3) {
    // Line values from phase values: computed wide, then kept to the 16-bit field.
    v = Clamp16(v * 1732 / 1000);
    i = Clamp16(i * 1732 / 1000);
  }
  *vol = static_cast<uint32_t>(v / 10);
  *cur = static_cast<uint32_t>(i / 10);
}

int StartState(uint32_t gunState) {
  if (gunState == GUN_Faulted) return HWB_START_STATE_FAULT;
  if (gunState == GUN_Charging) return HWB_START_STATE_START;
  if (gunState == GUN_SuspendedEVSE) return HWB_START_STATE_PAUSE;
  return HWB_START_STATE_STOP;
}

}  // namespace

int HWB_Get_GunConnState() {
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  return ConnState(PwrCom_GetChgInfo());
}

void HWB_GetOutVolAndCur(uint32_t* vol, uint32_t* cur) {
  OutVolAndCur(PwrCom_GetChgInfo(), PwrCom_GetDevInfo(), vol, cur);
}

int HWB_Get_GunStartState() { return StartState(PwrCom_GetChgInfo().gunState); }

void hwb_paraUpdate() {
  const PwrComChgData c = PwrCom_GetChgInfo();
  const PwrComDevData d = PwrCom_GetDevInfo();
  const bool charging = MBTCP_IsCharging(c.gunState);
  const uint32_t power = GetActivePower_mW();
  uint32_t vol = 0, cur = 0;
  OutVolAndCur(c, d, &vol, &cur);
  const unsigned phase = d.phaseNum == 1 ? 1 : d.phaseNum == 3 ? 2 : 0;

  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  Set16(HWB_PILE_R_STATE, c.errorCode != 0 ? 1 : 0);
  Set16(HWB_PILE_R_FAULT, FaultBits(c.errorCode));
  Set16(HWB_PILE_R_MAXCHARGER, 0);
  Set16(HWB_PILE_R_RATED_CHG_POWER, static_cast<uint64_t>(d.productType) * 10);
  Set16(HWB_PILE_R_RATED_DISCHG_POWER, 0);
  Set16(HWB_PILE_R_REAL_POWER, power / 100000);
  Set16(HWB_PILE_R_INCOMING_VOL, c.chgVolA / 10);
  Set16(HWB_PILE_R_INCOMING_CUR_A, c.chgCurA);
  Set16(HWB_PILE_R_INCOMING_CUR_B, c.chgCurB);
  Set16(HWB_PILE_R_INCOMING_CUR_C, c.chgCurC);
  MBTCP_ParaWrite_32B(HWB_PILE_R_PILE_ID, PileIdNumber(d.pileId));
  Set16(HWB_GUN_R_STATE, static_cast<unsigned>(ConnState(c)) * 256 + phase);
  Set16(HWB_GUN_R_MAXPOWER, static_cast<uint64_t>(d.productType) * 10);
  Set16(HWB_GUN_R_OUT_VOL, vol);
  Set16(HWB_GUN_R_OUT_CUR, cur);
  Set16(HWB_GUN_R_OUT_POWER, power / 100000);
  Set16(HWB_GUN_R_START_STATE, static_cast<unsigned>(StartState(c.gunState)));
  MBTCP_ParaWrite_32B(HWB_GUN_R_CHG_METER, c.curEnergy / 10);
  Set16(HWB_GUN_R_CHG_TOTAL_TIME, charging ? c.totalTime / 60000 : 0);
  Set16(HWB_GUN_R_CHG_TOTAL_ENERGY, GetChgTotalEnergy_wh() / 100);
}

void HWB_SetRegister(unsigned writeAddr) {
  uint16_t reg = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
    const MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(writeAddr);
    if (cell == nullptr) return;
    reg = cell->value;
  }
  if (writeAddr == HWB_HWB_W_SWITCH) {
    const int mode = reg == 1 ? HWB_MODE : YLD_MODE;
    gMbTcpPriv.enable = static_cast<char>(mode);
    HWB_SetModbusFile(0, mode, HWB_ENABLE_MODE);
    return;
  }
  if (gMbTcpPriv.enable != HWB_MODE) return;
  switch (writeAddr) {
    case HWB_PILE_W_SET_CHG_CUR_PER: {
      log_send("=================MBTCP_WriteRegister====HWB_PILE_W_SET_CHG_CUR_PER======%d mA\n", reg);
      const int64_t rated = PwrCom_GetDevInfo().ratedCurrent;
      MBTCP_pwrLimit(static_cast<int64_t>(reg) * rated * 10, 'A');
      break;
    }
    case HWB_PILE_W_SET_OFFLINE_MAXCUR:
      gMbTcpPriv.hwb_safeCurrent = reg / 100u;
      HWB_SetModbusFile(reg / 100u, 0, HWB_SAFE_CURRENT_MODE);
      break;
    case HWB_PILE_W_ONE_FUN_CHG:
      MBTCP_ChgEnbale(reg == 1 ? 1 : 2);
      break;
    case HWB_PILE_W_SET_CHG_CUR:
      log_send("=================MBTCP_WriteRegister====HWB_PILE_W_SET_CHG_CUR======%d mA\n", reg);
      MBTCP_pwrLimit(static_cast<int64_t>(reg) * 10, 'A');
      break;
    case HWB_GUN_W_START_CTRL: {
      const uint8_t kind = static_cast<uint8_t>(reg);
      if (kind == 0) {
        const uint8_t meter = 1;
        ComStartMeter(0, 1, &meter);
        uint8_t start[23] = {};
        start[0] = 1;
        start[21] = 1;
        ComChargeStart(0, sizeof(start), start);
      } else if (kind == 2) {
        uint8_t stop[22] = {};
        stop[0] = 1;
        stop[21] = 8;
        ComRemoteStop(0, sizeof(stop), stop);
      }
      break;
    }
    default:
      break;
  }
}
