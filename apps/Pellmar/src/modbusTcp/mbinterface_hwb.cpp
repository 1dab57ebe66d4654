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

namespace {

// The HWB map's own state, reached only through the functions of this file.
struct HwbPriv {
  // Starting at idle means a link seen before any charging reports HWB_GUN_IDLE_LINK; only a
  // session observed here can lead to HWB_GUN_STOP_LINK.
  int lastConnState = HWB_GUN_IDLE;  // the connection state the last refresh reported
};

HwbPriv g_hwb;

// Saturates instead of wrapping: 70000 is stored as 65535, where a plain cast would give 4464. A
// saturated value reads the same as kNone.
uint16_t Clamp16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

// Common path of the single-register refreshes. An address without a cell is skipped silently.
void Set16(unsigned addr, uint64_t value) {
  MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(addr);
  if (cell != nullptr) cell->value = Clamp16(value);
}

// Moves three charger error bits to their HWB positions: 7 to 0, 0 to 2 and 4 to 6. For example
// 0x81 gives 0x05.
uint16_t FaultBits(uint32_t errorCode) {
  if (errorCode == 0) return 0;
  uint16_t bits = 0;
  if (errorCode & (1u << 7)) bits |= 1u << 0;
  if (errorCode & (1u << 0)) bits |= 1u << 2;
  if (errorCode & (1u << 4)) bits |= 1u << 6;
  // Catch-all, set only when none of the three mapped bits is present: 0x02 gives 0x80, but 0x03
  // gives just 0x04, so the unmapped bit goes unreported there. A nonzero error code therefore
  // never reads as zero.
  if ((errorCode & ((1u << 0) | (1u << 4) | (1u << 7))) == 0) bits |= 1u << 7;
  return bits;
}

// The pile id digits of the device record as a decimal number (at most 8 digits).
uint32_t PileIdNumber(const uint8_t id[8]) {
  uint32_t n = 0;
  // Stops at the first character that is not a digit, so "12A4" gives 12 and an id that starts
  // with a letter gives 0. Eight digits reach at most 99999999, which fits 32 bits.
  for (int i = 0; i < 8 && id[i] >= '0' && id[i] <= '9'; ++i) n = n * 10 + (id[i] - '0');
  return n;
}

// Not a pure function: the answer depends on the previous one and is stored for the next call, so
// callers hold MBTCP_MapLock(). The sequence charging, charging ended, cpVoltage above 9,
// cpVoltage back at 9 or less reports RUN_CHG, STOP_LINK, IDLE, IDLE_LINK.
int ConnState(const PwrComChgData& c) {
  int state;
  // Charging is tested first, so cpVoltage has no say while a session runs.
  if (MBTCP_IsCharging(c.gunState)) {
    state = HWB_GUN_RUN_CHG;
  } else if (c.cpVoltage > 9) {
    state = HWB_GUN_IDLE;
  } else {
    // STOP_LINK keeps itself alive: after a session it is repeated on each call until charging
    // resumes or cpVoltage rises above 9. Without the second test it would fall back to IDLE_LINK
    // on the next refresh.
    state = (g_hwb.lastConnState == HWB_GUN_RUN_CHG || g_hwb.lastConnState == HWB_GUN_STOP_LINK) ? HWB_GUN_STOP_LINK
                                                                                        : HWB_GUN_IDLE_LINK;
  }
  g_hwb.lastConnState = state;
  return state;
}

void OutVolAndCur(const PwrComChgData& c, const PwrComDevData& d, uint32_t* vol, uint32_t* cur) {
  *vol = 0;
  *cur = 0;
  // Outside charging both outputs stay at the zeros set above, whatever the meter still measures.
  if (!MBTCP_IsCharging(c.gunState)) return;
  // Takes the highest of the three phases, so a single-phase supply reports its one live phase.
  // Only the low 16 bits of each reading count.
  uint64_t v = std::max({c.chgVolA & 0xFFFFu, c.chgVolB & 0xFFFFu, c.chgVolC & 0xFFFFu});
  uint64_t i = std::max({c.chgCurA & 0xFFFFu, c.chgCurB & 0xFFFFu, c.chgCurC & 0xFFFFu});
  // The factor 1.732 is the square root of three. A phase reading of 2300 becomes 3983 and, after
  // the final division by 10, 398. The clamp comes before that division, so this branch never
  // returns more than 6553.
  if (d.meterType == 3) {
    // Line values from phase values: computed wide, then kept to the 16-bit field.
    v = Clamp16(v * 1732 / 1000);
    i = Clamp16(i * 1732 / 1000);
  }
  *vol = static_cast<uint32_t>(v / 10);
  *cur = static_cast<uint32_t>(i / 10);
}

// Every gun state not named here, including the idle ones, reports as stopped.
int StartState(uint32_t gunState) {
  if (gunState == GUN_Faulted) return HWB_START_STATE_FAULT;
  if (gunState == GUN_Charging) return HWB_START_STATE_START;
  if (gunState == GUN_SuspendedEVSE) return HWB_START_STATE_PAUSE;
  return HWB_START_STATE_STOP;
}

// Refreshes of the HWB rows.
void RefreshZero(const MbRegisterRow& r, const MbLiveValues&) { Set16(r.addr, 0); }
void RefreshPileState(const MbRegisterRow& r, const MbLiveValues& l) { Set16(r.addr, l.chg.errorCode != 0 ? 1 : 0); }
void RefreshFault(const MbRegisterRow& r, const MbLiveValues& l) { Set16(r.addr, FaultBits(l.chg.errorCode)); }
// Serves both the pile's rated power and the gun's maximum power; a product type of 7 gives 70,
// the initial value of both rows.
void RefreshRatedPower(const MbRegisterRow& r, const MbLiveValues& l) {
  Set16(r.addr, static_cast<uint64_t>(l.dev.productType) * 10);
}
// Milliwatts to steps of 0.1 kW, rounded down: 7040000 gives 70.
void RefreshPower(const MbRegisterRow& r, const MbLiveValues& l) { Set16(r.addr, l.powerMw / 100000); }
void RefreshIncomingVol(const MbRegisterRow& r, const MbLiveValues& l) { Set16(r.addr, l.chg.chgVolA / 10); }
void RefreshIncomingCur(const MbRegisterRow& r, const MbLiveValues& l) {
  const uint32_t phase[3] = {l.chg.chgCurA, l.chg.chgCurB, l.chg.chgCurC};
  // The index comes from the row's address, so this refresh fits only the three consecutive
  // registers A, B and C. Using it for a row at another address would read outside the array.
  Set16(r.addr, phase[r.addr - HWB_PILE_R_INCOMING_CUR_A]);
}
// Needs a two-register row, since an eight-digit id exceeds 16 bits.
void RefreshPileId(const MbRegisterRow& r, const MbLiveValues& l) { MBTCP_RefreshPair(r, PileIdNumber(l.dev.pileId)); }
void RefreshGunState(const MbRegisterRow& r, const MbLiveValues& l) {
  // Packs two values in one register: the connection state in the high byte and the phase code in
  // the low byte. State 1 with phase code 2 reads 258.
  Set16(r.addr, static_cast<unsigned>(l.connState) * 256 + l.phaseCode);
}
void RefreshOutVol(const MbRegisterRow& r, const MbLiveValues& l) { Set16(r.addr, l.outVol); }
void RefreshOutCur(const MbRegisterRow& r, const MbLiveValues& l) { Set16(r.addr, l.outCur); }
void RefreshStartState(const MbRegisterRow& r, const MbLiveValues& l) {
  Set16(r.addr, static_cast<unsigned>(StartState(l.chg.gunState)));
}
void RefreshChargeMeter(const MbRegisterRow& r, const MbLiveValues& l) { MBTCP_RefreshPair(r, l.chg.curEnergy / 10); }
void RefreshChargeTime(const MbRegisterRow& r, const MbLiveValues& l) {
  // Whole minutes from milliseconds, rounded down: 150000 gives 2. Drops to 0 as soon as charging
  // ends.
  Set16(r.addr, l.charging ? l.chg.totalTime / 60000 : 0);
}
// Watt-hours to steps of 0.1 kWh: 12345 gives 123.
void RefreshChargeEnergy(const MbRegisterRow& r, const MbLiveValues& l) { Set16(r.addr, l.chargedWh / 100); }

// Actions of the HWB rows (the service mode switch in any mode, the others in the HWB mode).
void SwitchMode(const MbRegisterRow&, uint32_t reg) {
  // Any value other than 1 selects YLD_MODE; this register cannot close the service.
  const int mode = reg == 1 ? HWB_MODE : YLD_MODE;
  // Takes effect at once: from here HWB_SetRegister refuses the other HWB rows if the mode is no
  // longer HWB_MODE.
  MbTcpPriv().enable = static_cast<char>(mode);
  HWB_SetModbusFile(0, mode, HWB_ENABLE_MODE);
}
void SetCurrentPercent(const MbRegisterRow& r, uint32_t reg) {
  log_send("=================MBTCP_WriteRegister====%s======%d mA\n", r.name, static_cast<int>(reg));
  const int64_t rated = PwrCom_GetDevInfo().ratedCurrent;
  MBTCP_pwrLimit(static_cast<int64_t>(reg) * rated * 10, 'A');
}
void SetOfflineCurrent(const MbRegisterRow&, uint32_t reg) {
  // Hundredths of an ampere to whole amperes, rounded down: 3250 gives 32, and anything below 100
  // gives 0. The limit is not applied here; modbus_offlineDeal uses the value when the client is
  // considered offline.
  MbTcpPriv().hwb_safeCurrent = reg / 100u;
  HWB_SetModbusFile(reg / 100u, 0, HWB_SAFE_CURRENT_MODE);
}
// 1 is passed on as 1; every other value, 0 included, becomes 2.
void EnableCharge(const MbRegisterRow&, uint32_t reg) { MBTCP_ChgEnbale(reg == 1 ? 1 : 2); }
// The register counts in 10 mA and MBTCP_pwrLimit takes mA, so 1600 sets 16000 mA, or 16 A.
void SetCurrent(const MbRegisterRow& r, uint32_t reg) {
  log_send("=================MBTCP_WriteRegister====%s======%d mA\n", r.name, static_cast<int>(reg));
  MBTCP_pwrLimit(static_cast<int64_t>(reg) * 10, 'A');
}
void StartStop(const MbRegisterRow&, uint32_t reg) {
  const uint8_t kind = static_cast<uint8_t>(reg);
  // 0 starts and 2 stops, the latter also being the row's initial value; other kinds send nothing.
  if (kind == 0) {
    const uint8_t meter = 1;
    // The meter command goes out before the start command.
    ComStartMeter(0, 1, &meter);
    uint8_t start[23] = {};
    start[0] = 1;
    start[21] = 1;
    ComChargeStart(0, sizeof(start), start);
  } else if (kind == 2) {
    // One byte shorter than the start message, so index 21 is its last byte.
    uint8_t stop[22] = {};
    stop[0] = 1;
    stop[21] = 8;
    ComRemoteStop(0, sizeof(stop), stop);
  }
}

constexpr MODBUS_RW R = MODBUS_READ_ONLY;
constexpr MODBUS_RW RW = MODBUS_READ_WRITE;
constexpr uint32_t kNone = 0xFFFF;  // what the HWB map reads for a value the charger does not have

}  // namespace

// Fills the first five columns of a row. #addr turns the register's identifier into the text used
// as the row's name, which the write actions log, so name and address cannot drift apart.
#define ROW(addr, size, rw, value) addr, size, rw, value, #addr

// Every writable row has an action and no refresh, so hwb_paraUpdate has no function here that
// would replace what a client wrote; the read-only rows have no action. Rows of size 2 hold one
// 32-bit value, and those with a refresh must use one built on MBTCP_RefreshPair.
const MbRegisterRow hwb_regTable[] = {
    {ROW(HWB_HWB_W_SWITCH, 1, RW, 0), nullptr, SwitchMode, "service mode", true, false},
    {ROW(HWB_PILE_R_STATE, 1, R, 0), RefreshPileState, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_FAULT, 1, R, 0), RefreshFault, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_MAXGUN, 1, R, 2), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_MAXCHARGER, 1, R, 0), RefreshZero, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_RATED_CHG_POWER, 1, R, 70), RefreshRatedPower, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_RATED_DISCHG_POWER, 1, R, kNone), RefreshZero, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_BMS_NEED_POWER, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_REAL_POWER, 1, R, 0), RefreshPower, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_INCOMING_VOL, 1, R, kNone), RefreshIncomingVol, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_INCOMING_CUR, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_INCOMING_POWER, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_INCOMING_CUR_A, 1, R, 0), RefreshIncomingCur, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_INCOMING_CUR_B, 1, R, 0), RefreshIncomingCur, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_INCOMING_CUR_C, 1, R, 0), RefreshIncomingCur, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_RESERVED_15, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_W_SET_CHG_CUR_PER, 1, RW, 100), nullptr, SetCurrentPercent, nullptr, false, false},
    {ROW(HWB_PILE_W_SET_DISCHG_CUR, 1, RW, 0), nullptr, MBTCP_StoreOnly, nullptr, false, false},
    {ROW(HWB_PILE_R_RESERVED_18, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_RESERVED_19, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_RESERVED_20, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_R_RESERVED_21, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_PILE_W_SET_OFFLINE_MAXCUR, 1, RW, 70), nullptr, SetOfflineCurrent, "offline current", false, false},
    {ROW(HWB_PILE_W_ONE_FUN_CHG, 1, RW, 0), nullptr, EnableCharge, "charge enable", false, false},
    {ROW(HWB_PILE_W_SET_CHG_CUR, 1, RW, 70), nullptr, SetCurrent, nullptr, false, false},
    {ROW(HWB_PILE_W_SET_DISCHG_POWER, 1, RW, kNone), nullptr, MBTCP_StoreOnly, nullptr, false, false},
    {ROW(HWB_PILE_R_PILE_ID, 2, R, kNone), RefreshPileId, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_STATE, 1, R, 1), RefreshGunState, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_MAXPOWER, 1, R, 70), RefreshRatedPower, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_OUT_VOL, 1, R, 0), RefreshOutVol, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_OUT_CUR, 1, R, 0), RefreshOutCur, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_OUT_POWER, 1, R, 0), RefreshPower, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_BMS_SOC, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_BMS_NEED_VOL, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_BMS_NEED_CUR, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_START_STATE, 1, R, 2), RefreshStartState, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_CHG_METER, 2, R, 0), RefreshChargeMeter, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_DISCHG_METER, 2, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_TEMP, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_CHG_OREEND_TIME, 1, R, kNone), nullptr, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_CHG_TOTAL_TIME, 1, R, 0), RefreshChargeTime, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_R_CHG_TOTAL_ENERGY, 1, R, 0), RefreshChargeEnergy, nullptr, nullptr, false, false},
    {ROW(HWB_GUN_W_START_CTRL, 1, RW, 2), nullptr, StartStop, "start/stop", false, false},
};
const int hwb_regTableSize = sizeof(hwb_regTable) / sizeof(hwb_regTable[0]);

#undef ROW

int HWB_Get_GunConnState() {
  // ConnState changes g_hwb, which hwb_paraUpdate also does under this lock. Asking for the state
  // therefore counts as an observation and can influence the next refresh.
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  return ConnState(PwrCom_GetChgInfo());
}

void HWB_GetOutVolAndCur(uint32_t* vol, uint32_t* cur) {
  OutVolAndCur(PwrCom_GetChgInfo(), PwrCom_GetDevInfo(), vol, cur);
}

int HWB_Get_GunStartState() { return StartState(PwrCom_GetChgInfo().gunState); }

// Collects one set of charger readings and derives the shared values from it, so that all rows of
// a refresh agree with each other. The readings are taken before the map lock, which then covers
// only the connection state and the table.
void hwb_paraUpdate() {
  MbLiveValues live;
  live.chg = PwrCom_GetChgInfo();
  live.dev = PwrCom_GetDevInfo();
  live.charging = MBTCP_IsCharging(live.chg.gunState);
  live.powerMw = MBTCP_ActivePower(live.chg);
  live.chargedWh = MBTCP_ChargedEnergy(live.chg);
  OutVolAndCur(live.chg, live.dev, &live.outVol, &live.outCur);
  // Single phase gives 1, three phases give 2 and any other count gives 0; RefreshGunState puts it
  // in the low byte.
  live.phaseCode = live.dev.phaseNum == 1 ? 1 : live.dev.phaseNum == 3 ? 2 : 0;
  std::lock_guard<std::recursive_mutex> lock(MBTCP_MapLock());
  // Has to come after the lock, because it reads and updates the remembered connection state.
  live.connState = ConnState(live.chg);
  MBTCP_RefreshTable(hwb_regTable, hwb_regTableSize, live);
}

void HWB_SetRegister(unsigned writeAddr) {
  const MbRegisterRow* row = MBTCP_RowOf(writeAddr);
  // Only the first register of a row triggers its action; an unknown address or the second half of
  // a pair does nothing.
  if (row == nullptr || row->addr != writeAddr) return;
  // Outside HWB_MODE just the mode switch gets through, which is what lets a client turn this map
  // on.
  if (!row->anyMode && MbTcpPriv().enable != HWB_MODE) return;
  MBTCP_RunAction(hwb_regTable, hwb_regTableSize, writeAddr);
}
