// The Bluetooth app messages and pushes.
#include "bluetooth.h"

#include <cstring>
#include <vector>

#include "dbus_gateway.h"
#include "ocpp_link.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "userCnf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits, high byte first; higher bits are dropped, so 0x12345 goes out as 0x23
// 0x45.
void Be16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
// The shifts 24, 16, 8 and 0 give all four bytes, highest first.
void Be32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
}

// The first gun's EVSE id and connector id (zero without a gun).
Bytes FirstGun() {
  Bytes b;
  // The lock covers both the count and the entry, so the three bytes come from one state of the
  // gun table.
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  const bool any = cnf->PwrCount >= 1;
  Be16(&b, any ? cnf->pwr[0].evseNum : 0);
  b.push_back(static_cast<uint8_t>(any ? cnf->pwr[0].connNum : 0));
  CNF_Unlock();
  return b;
}

// The first three bytes come from FirstGun, then four single bytes and the 32-bit error code: 3 +
// 4 + 4 = 11, which is kBleDevStatusLen. A field added here changes the record's length and must
// be matched there.
Bytes DevStatus() {
  const PwrComChgData c = PwrCom_GetChgInfo();
  Bytes b = FirstGun();
  b.push_back(static_cast<uint8_t>(c.cpVoltage));
  b.push_back(static_cast<uint8_t>(c.chgState));
  b.push_back(static_cast<uint8_t>(c.chgTemp));
  b.push_back(static_cast<uint8_t>(c.connTemp));
  Be32(&b, c.errorCode);
  return b;
}

// The byte order is the message format, so the list below must keep its order. The length adds up
// as 3 + 2 + 2 + 14 + 8 + 1 = 30, kBleDevInfoLen.
Bytes DevInfo() {
  const PwrComDevData d = PwrCom_GetDevInfo();
  Bytes b = FirstGun();
  b.push_back(d.productType);
  b.push_back(d.phaseNum);
  Be16(&b, d.firmWare);
  for (uint8_t v : {d.PEtest, d.fullStop, d.leakageTest, d.forVesko, d.meterType, d.LEDMode, d.screen,
                    d.cardReader, d.internet, d.plugin, d.autoRecovery, d.recordCardTotal, d.parkingLock,
                    d.appointment}) {
    b.push_back(v);
  }
  Be16(&b, d.ratedCurrent);
  Be16(&b, d.normalVol);
  Be16(&b, d.overvol);
  Be16(&b, d.undervol);
  b.push_back(d.eleclock);
  return b;
}

// Six 16-bit values and three 32-bit ones follow the gun: 3 + 12 + 12 = 27, kBleMeterLen. Currents
// and voltages lose anything above 65535 in Be16.
Bytes Meter() {
  const PwrComChgData c = PwrCom_GetChgInfo();
  Bytes b = FirstGun();
  for (uint32_t v : {c.chgCurA, c.chgCurB, c.chgCurC, c.chgVolA, c.chgVolB, c.chgVolC}) Be16(&b, v);
  Be32(&b, c.totalTime);
  Be32(&b, c.beginEnergy);
  Be32(&b, c.curEnergy);
  return b;
}

// The card id goes out at the full width of its array, whatever its content.
Bytes CardId() {
  const PwrComChgData c = PwrCom_GetChgInfo();
  Bytes b = FirstGun();
  b.insert(b.end(), c.cardRfid, c.cardRfid + sizeof(c.cardRfid));
  return b;
}

// The size is checked before the copy, so a record that does not fit leaves out untouched instead
// of being cut.
int Copy(const Bytes& b, uint8_t* out, int size) {
  if (out == nullptr || static_cast<int>(b.size()) > size) return -1;
  std::memcpy(out, b.data(), b.size());
  return static_cast<int>(b.size());
}

// Any non-zero result of the send becomes -1, so callers see just 0 or -1.
int Push(int code, const Bytes& b) {
  if (DBUS_BluetoothGetFlag() == 0) return -1;
  return DbusAsync_SendBleMsg(code, OcppRandomMsgId(), static_cast<int>(b.size()),
                              reinterpret_cast<const char*>(b.data())) == 0 ? 0 : -1;
}

}  // namespace

int RetPack_BLUETOOTH_DEVSTATUS_GET(const uint8_t*, int, uint8_t* out, int size) { return Copy(DevStatus(), out, size); }
int RetPack_BLUETOOTH_DEVINFO_GET(const uint8_t*, int, uint8_t* out, int size) { return Copy(DevInfo(), out, size); }
int RetPack_BLUETOOTH_METER_GET(const uint8_t*, int, uint8_t* out, int size) { return Copy(Meter(), out, size); }
int RetPack_BLUETOOTH_CARDUID_GET(const uint8_t*, int, uint8_t* out, int size) { return Copy(CardId(), out, size); }

// The heartbeat code is answered with the same record as a status request. The builders ignore the
// request's data and length.
int BLUETOOTH_RetPack(int cmd, const uint8_t* data, int len, uint8_t* out, int outSize) {
  switch (cmd) {
    case BLE_CHGCTRL_HEART:
    case BLE_DEVSTATUS_GET: return RetPack_BLUETOOTH_DEVSTATUS_GET(data, len, out, outSize);
    case BLE_DEVINFO_GET: return RetPack_BLUETOOTH_DEVINFO_GET(data, len, out, outSize);
    case BLE_METER_GET: return RetPack_BLUETOOTH_METER_GET(data, len, out, outSize);
    case BLE_CARDID_GET: return RetPack_BLUETOOTH_CARDUID_GET(data, len, out, outSize);
    default: return -1;
  }
}

int BLUETOOTH_CHGDEVINFO_SET(const uint8_t*, int, int) { return 0; }

// With gun number 1 matching, the call 00 01 01 0A 0B 0C 0D 0E 'A' is sent on as 01 'A' 0E 0D 0C
// 0B 0A.
int BLUETOOTH_CHGVIPOWER_SET(const uint8_t* d, int len, int msgId) {
  if (d == nullptr || len < 9) return -1;
  const uint32_t evse = static_cast<uint32_t>(d[0] << 8 | d[1]);
  const uint32_t conn = d[2];
  const char unit = static_cast<char>(d[8]);
  if (unit != 'W' && unit != 'w' && unit != 'A' && unit != 'a') return -1;
  Bytes out;
  // EVSE 0 with connector 0 names no single gun and is sent as gun number 0; otherwise each table
  // entry that matches both ids adds its number.
  if (evse != 0 || conn != 0) {
    CNF_Lock();
    const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
    // The count is capped at the table's size so that the loop stays inside pwr.
    const uint32_t count = cnf->PwrCount < static_cast<uint32_t>(GUN_MAX_NUM) ? cnf->PwrCount : GUN_MAX_NUM;
    for (uint32_t i = 0; i < count; ++i) {
      if (cnf->pwr[i].evseNum == evse && cnf->pwr[i].connNum == conn) out.push_back(static_cast<uint8_t>(cnf->pwr[i].no));
    }
    CNF_Unlock();
  } else {
    out.push_back(0);
  }
  out.push_back(d[8]);
  for (int i = 7; i >= 3; --i) out.push_back(d[i]);
  // ComVIPower_Other reports success as 1, which is turned into this module's 0.
  return ComVIPower_Other(msgId, static_cast<int>(out.size()), out.data()) == 1 ? 0 : -1;
}

int BLUETOOTH_DEVSTATUS_GET() { return Push(BLE_DEVSTATUS_GET, DevStatus()); }
int BLUETOOTH_DEVINFO_GET() { return Push(BLE_DEVINFO_GET, DevInfo()); }
int BLUETOOTH_METER_GET() { return Push(BLE_METER_GET, Meter()); }
int BLUETOOTH_CARDID_GET() { return Push(BLE_CARDID_GET, CardId()); }

void BLUETOOTH_Init() {
  // The record is static because its address is handed over and must stay valid after this
  // function returns. The wrappers drop the pushes' results, so a push that is not sent goes
  // unnoticed by the power-board side.
  static const PWRCOM_PUSH_LINKS links = {
      [] { BLUETOOTH_DEVSTATUS_GET(); }, [] { BLUETOOTH_DEVINFO_GET(); }, [] { BLUETOOTH_METER_GET(); },
      [] { BLUETOOTH_CARDID_GET(); }};
  PwrCom_SetPushLinks(&links);
}
