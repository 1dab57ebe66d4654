/*
 * Answers framed requests that reach the station over D-Bus and sends its own frames to the
 * neighbouring services. A request passes through dealMethod, which unpacks it, hands OCPP codes
 * to the linked module and the rest to Serve, then packs the answer data under the same code and
 * message id. The setting handlers work on the shared configuration record under CNF_Lock, save it
 * there, and raise the main status after unlocking. Outgoing messages go through SendAsync and do
 * not take the method mutex. DBUS_Init has to run before the first dealMethod, because it creates
 * that mutex.
 */
#include "dbus_gateway.h"

#include <pthread.h>

#include <cstring>

#include "dlog.h"
#include "evse_frame.h"
#include "libzq.h"
#include "main_status.h"
#include "userCnf.h"

namespace {

// DBUS_PRIV_STRUCT: the one mutex that serialises method calls.
struct DBUS_PRIV_STRUCT {
  pthread_mutex_t mutex_dbus_method;
  // Stays true after DBUS_Uninit, so a second DBUS_Init reuses the mutex instead of initialising
  // one that may be in use.
  bool mutexReady = false;
};

// The module's state, reached only through the functions of this file.
struct DbusModule {
  DBUS_PRIV_STRUCT priv;
  // Initialised statically, so DBUS_SetLinks may be called before DBUS_Init.
  pthread_mutex_t linksMutex = PTHREAD_MUTEX_INITIALIZER;
  DBUS_GATEWAY_LINKS links = {};
  // Set by the first Bluetooth call; the Bluetooth pushes wait for it.
  std::atomic<uint8_t> bluetoothGetFlag{0};
};

DbusModule g_dbus;

// Returns a copy, so the linked functions are called without linksMutex held and may themselves
// call DBUS_SetLinks. The price is that a call already under way goes on with the old pointers
// after the links are replaced.
DBUS_GATEWAY_LINKS Links() {
  pthread_mutex_lock(&g_dbus.linksMutex);
  const DBUS_GATEWAY_LINKS links = g_dbus.links;
  pthread_mutex_unlock(&g_dbus.linksMutex);
  return links;
}

int ZqMethod(int len, void* buf, void* priv, ZQ_REPLY_FN reply) { return dealMethod(len, buf, priv, reply); }

// The tables carry no count; the null pair marks their end. The signal table holds nothing but
// that pair.
METHOD_FUN g_methods[] = {{"OCPPGATEWAY.Message", ZqMethod}, {nullptr, nullptr}};
SIGNAL_FUN g_signals[] = {{nullptr, nullptr}};
MSG_MONITOR g_monitor = {g_signals, g_methods};

// The layer's lines about the bus (lost, back) go to the process log too, not only to syslog.
void LogBusLine(const char* line) { DLOG_WARN("%s", line); }

// dealMethod asks this before Serve, so a code listed here does not reach the switch in Serve.
// 0x0025 is left out on purpose of that order: it is BLE_POWER_LIMIT_SET, which Serve handles.
bool IsOcppCode(int cmd) {
  switch (cmd) {
    case 0x0000: case 0x0001: case 0x0003: case 0x0004: case 0x0005: case 0x0007: case 0x0008:
    case 0x0009: case 0x000B: case 0x000C: case 0x000D: case 0x000F: case 0x001B: case 0x001D:
    case 0x0020: case 0x0021: case 0x0022: case 0x0027: case 0x002C: case 0x002D: case 0x0030:
    case 0x0031:
      return true;
    default:
      return false;
  }
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before the shift: a plain uint8_t would be promoted to signed int, and a
// first byte of 0x80 or more shifted by 24 would not fit it.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The answer of one call: kRefuse (log written, no answer), or the answer data length.
constexpr int kRefuse = -1;

// The gun-table entry (index) whose EVSE id and connector match; the last match wins. -1 none.
int FindGun(const USER_CNF_STRUCT* cnf, uint16_t evse, uint8_t conn) {
  int found = -1;
  // The clamp keeps the loop inside pwr whatever PwrCount holds.
  const uint32_t count = cnf->PwrCount < static_cast<uint32_t>(GUN_MAX_NUM) ? cnf->PwrCount : GUN_MAX_NUM;
  for (uint32_t i = 0; i < count; ++i) {
    if (cnf->pwr[i].evseNum == evse && cnf->pwr[i].connNum == conn) found = static_cast<int>(i);
  }
  return found;
}

// Its gun number, when it lies in 1..min(PwrCount, 12); else 0.
int CheckedGunNo(const USER_CNF_STRUCT* cnf, int index) {
  // Takes the -1 of FindGun directly, so the two calls can be nested and a missing gun comes out
  // as 0.
  if (index < 0) return 0;
  const uint32_t limit = cnf->PwrCount < static_cast<uint32_t>(GUN_MAX_NUM) ? cnf->PwrCount : GUN_MAX_NUM;
  // The range check lets callers use the number minus 1 as an index into pwr. That is the entry
  // FindGun matched as long as each number equals its position + 1, the rule of the gun table.
  const uint32_t no = cnf->pwr[index].no;
  return no >= 1 && no <= limit ? static_cast<int>(no) : 0;
}

// Both callers hold the configuration lock, so ocppChgparaUpdate runs under it. The lock is
// recursive: the callback may read the record on this thread, but must not wait for another thread
// that needs the lock.
void UpdateOcppLink(const USER_CNF_STRUCT* cnf) {
  const DBUS_GATEWAY_LINKS links = Links();
  if (links.ocppChgparaUpdate != nullptr) {
    links.ocppChgparaUpdate(static_cast<int>(cnf->PwrCount), static_cast<int>(cnf->ScreenEn));
  }
}

bool Short(int cmd, int len, int need) {
  if (len >= need) return false;
  DLOG_ERR("dealMethod cmd = %04X: %d data bytes, needs %d!", static_cast<unsigned>(cmd), len, need);
  return true;
}

// Request layout: 0..39 PileId, 40..43 group id (high byte first), 44 not read, 45 number of
// EVSEs, then one connector count per EVSE. Counts of 1 and 2 give the guns 1 (EVSE 1, connector
// 1), 2 (EVSE 2, connector 1) and 3 (EVSE 2, connector 2).
int DevinfoSet(const uint8_t* data, int len, uint8_t* out) {
  if (Short(CHGCTRL_DEVINFO_SET, len, 46)) return kRefuse;
  const int evses = data[45];
  // A second check is needed because the first only makes byte 45 readable, and that byte decides
  // how many more follow.
  if (Short(CHGCTRL_DEVINFO_SET, len, 46 + evses)) return kRefuse;
  int total = 0;
  for (int i = 0; i < evses; ++i) total += data[46 + i];
  // Checked before the lock is taken and anything is written: a refused request leaves the record
  // as it was, and k below cannot run past pwr.
  if (total > GUN_MAX_NUM) {
    DLOG_ERR("CHGCTRL_DEVINFO_SET: %d connectors, at most %d!", total, GUN_MAX_NUM);
    return kRefuse;
  }
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  // PileId has one byte more than is copied, so clearing it first leaves a terminator even after
  // an id of the full 40 characters.
  memset(cnf->PileId, 0, sizeof(cnf->PileId));
  memcpy(cnf->PileId, data, CNF_PILEID_LENGTH);
  cnf->PileGroupId = Be32(data + 40);
  int k = 0;
  for (int evse = 1; evse <= evses; ++evse) {
    // evse counts from 1, so 45 + evse is its count byte: EVSE 1 reads byte 46. A count of 0 adds
    // no gun.
    for (int conn = 1; conn <= data[45 + evse]; ++conn) {
      // Only the numbering is rewritten. Current limit, power and the other fields stay with the
      // table position, whichever connector now occupies it.
      cnf->pwr[k].no = static_cast<uint32_t>(k + 1);
      cnf->pwr[k].evseNum = static_cast<uint32_t>(evse);
      cnf->pwr[k].connNum = static_cast<uint32_t>(conn);
      ++k;
    }
  }
  cnf->PwrCount = static_cast<uint32_t>(k);
  // Keeps the board serial from replacing the PileId just received at the next boot.
  cnf->IdCover = 0;
  if (CNF_SetUserCnf(cnf) != 0) DLOG_ERR("CNF_SetUserCnf error!");
  UpdateOcppLink(cnf);
  CNF_Unlock();
  SetMainStatusPending(1, MAIN_STATUS_GUNPARA_CHANGE);
  out[0] = REPLY_SUC;
  return 1;
}

// Answers in the layout DevinfoSet reads. The table stores no connector counts, so each is taken
// as the highest connector number of its EVSE: (1,1), (2,1), (2,2) gives 2 EVSEs with counts 1 and
// 2, 48 bytes in all. An EVSE id skipped in the table gets a count of 0.
int DevinfoGet(uint8_t* out, int outSize) {
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  const uint32_t count = cnf->PwrCount < static_cast<uint32_t>(GUN_MAX_NUM) ? cnf->PwrCount : GUN_MAX_NUM;
  uint32_t evses = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (cnf->pwr[i].evseNum > evses) evses = cnf->pwr[i].evseNum;
  }
  // The count is one byte of the answer.
  if (evses > 255 || 46 + static_cast<int>(evses) > outSize) {
    // This early exit must release the lock too; evses is a local, so the log line can use it
    // afterwards.
    CNF_Unlock();
    DLOG_ERR("CHGCTRL_DEVINFO_GET: EVSE id %u beyond the answer!", evses);
    return kRefuse;
  }
  memcpy(out, cnf->PileId, CNF_PILEID_LENGTH);
  PutBe32(out + 40, cnf->PileGroupId);
  out[44] = 0;
  out[45] = static_cast<uint8_t>(evses);
  for (uint32_t e = 1; e <= evses; ++e) {
    uint32_t highest = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (cnf->pwr[i].evseNum == e && cnf->pwr[i].connNum > highest) highest = cnf->pwr[i].connNum;
    }
    out[45 + e] = static_cast<uint8_t>(highest);
  }
  CNF_Unlock();
  return 46 + static_cast<int>(evses);
}

// Request layout: 0 not read, 1 card block, 2..33 key text, 34 module layout, 35 fan, 36 AC relay.
int PileSettingsSet(const uint8_t* data, int len, uint8_t* out) {
  if (Short(CHGCTRL_PILE_SETTINGS_SET, len, 37)) return kRefuse;
  // The key text: two hex digits per byte, up to the first character that is not a hex digit.
  uint8_t key[16] = {};
  int bytes = 0;
  // At most 16 pairs are read, from offsets 2 to 32, which just fills key.
  for (int i = 2; i + 1 < 34; i += 2) {
    const int hi = HexDigit(data[i]);
    const int lo = HexDigit(data[i + 1]);
    // Half a pair is dropped: "A1B2C" followed by a zero byte yields two bytes and is refused
    // below.
    if (hi < 0 || lo < 0) break;
    key[bytes++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // A longer key is accepted, but only its first six bytes are stored.
  if (bytes < CNF_CARDKEY_LENGTH) {
    DLOG_ERR("CHGCTRL_PILE_SETTINGS_SET: card key of %d bytes, needs %d!", bytes, CNF_CARDKEY_LENGTH);
    return kRefuse;
  }
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  cnf->CardBlock = data[1];
  memcpy(cnf->CardKey, key, CNF_CARDKEY_LENGTH);
  cnf->ModuleLayout = data[34];
  cnf->FanEnable = data[35];
  cnf->AcRelayEnable = data[36];
  if (CNF_SetUserCnf(cnf) != 0) DLOG_ERR("CNF_SetUserCnf error!");
  CNF_Unlock();
  SetMainStatusPending(1, MAIN_STATUS_PILEID_CHANGE);
  out[0] = REPLY_SUC;
  out[1] = REPLY_SUC;
  return 2;
}

int PileSettingsGet(uint8_t* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  // The key fills 12 of the 32 text bytes. The zeros left in 14..33 end the text, so
  // PileSettingsSet would read the same six bytes back from this answer.
  memset(out, 0, 37);
  out[0] = 0;
  out[1] = cnf->CardBlock;
  for (int i = 0; i < CNF_CARDKEY_LENGTH; ++i) {
    out[2 + 2 * i] = static_cast<uint8_t>(kDigits[cnf->CardKey[i] >> 4]);
    out[3 + 2 * i] = static_cast<uint8_t>(kDigits[cnf->CardKey[i] & 0x0F]);
  }
  out[34] = static_cast<uint8_t>(cnf->ModuleLayout);
  out[35] = static_cast<uint8_t>(cnf->FanEnable);
  out[36] = static_cast<uint8_t>(cnf->AcRelayEnable);
  CNF_Unlock();
  return 37;
}

int CompatibleSet(const uint8_t* data, int len, uint8_t* out) {
  if (Short(CHGCTRL_COMPATIBLE_SET, len, 3)) return kRefuse;
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  cnf->ScreenEn = data[0];
  cnf->IdCover = data[1];
  cnf->QRCodeReqEnable = data[2];
  if (CNF_SetUserCnf(cnf) != 0) DLOG_ERR("CNF_SetUserCnf error!");
  // ScreenEn is one of the two values the OCPP link is told about, so it is reported here as well
  // as after a gun table change.
  UpdateOcppLink(cnf);
  CNF_Unlock();
  SetMainStatusPending(1, MAIN_STATUS_PILEID_CHANGE);
  out[0] = REPLY_SUC;
  out[1] = REPLY_SUC;
  return 2;
}

int CompatibleGet(uint8_t* out) {
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  out[0] = static_cast<uint8_t>(cnf->ScreenEn);
  out[1] = static_cast<uint8_t>(cnf->IdCover);
  out[2] = static_cast<uint8_t>(cnf->QRCodeReqEnable);
  CNF_Unlock();
  return 3;
}

// Request layout: 0..1 EVSE id (high byte first), 2 connector, 3..4 current in 0.01 A.
int GuninfoSet(const uint8_t* data, int len, uint8_t* out) {
  if (Short(PWRCOM_GUNINFO_WEB_SET, len, 5)) return kRefuse;
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  // The lookup and the write below share one lock, so the gun table cannot change between them.
  const int gunid = CheckedGunNo(cnf, FindGun(cnf, Be16(data), data[2]));
  if (gunid == 0) {
    CNF_Unlock();
    DLOG_ERR("PWRCOM_GUNINFO_WEB_SET: no gun of EVSE %u connector %u!", Be16(data), data[2]);
    return kRefuse;
  }
  uint32_t cur = Be16(data + 3);
  cnf->pwr[gunid - 1].curMax = cur;
  log_send("usrcnf->pwr[gunid-1].curMax = %d", static_cast<int>(cur));
  // The value is limited, not refused: 500 becomes 600 and 4000 becomes 3200. The limited value
  // overwrites the raw one before the save and the unlock, so no other lock holder sees the raw
  // one.
  if (cur < kGunCurMaxMin) cur = kGunCurMaxMin;
  if (cur > kGunCurMaxMax) cur = kGunCurMaxMax;
  cnf->pwr[gunid - 1].curMax = cur;
  if (CNF_SetUserCnf(cnf) != 0) DLOG_ERR("CNF_SetUserCnf error!");
  CNF_Unlock();
  const DBUS_GATEWAY_LINKS links = Links();
  // Called after the unlock, with the limited value and the gun number, not the table index.
  if (links.curMaxSet != nullptr) links.curMaxSet(gunid, cur);
  out[0] = REPLY_SUC;
  out[1] = REPLY_SUC;
  return 2;
}

int GuninfoGet(const uint8_t* data, int len, uint8_t* out) {
  if (Short(PWRCOM_GUNINFO_WEB_GET, len, 3)) return kRefuse;
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  const int gunid = CheckedGunNo(cnf, FindGun(cnf, Be16(data), data[2]));
  const uint32_t cur = gunid > 0 ? cnf->pwr[gunid - 1].curMax : 0;
  CNF_Unlock();
  if (gunid == 0) {
    DLOG_ERR("PWRCOM_GUNINFO_WEB_GET: no gun of EVSE %u connector %u!", Be16(data), data[2]);
    return kRefuse;
  }
  // The answer repeats the EVSE id and connector of the request, then the current, high byte
  // first: 3200 is sent as 0C 80.
  memcpy(out, data, 3);
  out[3] = static_cast<uint8_t>(cur >> 8);
  out[4] = static_cast<uint8_t>(cur);
  return 5;
}

// Serves one unpacked call; the answer data length, or kRefuse (answered with no bytes).
int Serve(int cmd, int msgId, const uint8_t* data, int len, uint8_t* out, int outSize) {
  const DBUS_GATEWAY_LINKS links = Links();
  switch (cmd) {
    case BLE_CHGCTRL_HEART:
    case BLE_DEVINFO_GET:
    case BLE_DEVSTATUS_GET:
    case BLE_METER_GET:
    case BLE_CARDID_GET: {
      // Set before the module is asked, so a call that is then refused counts too.
      g_dbus.bluetoothGetFlag.store(1);
      const int n = links.bleRetPack != nullptr ? links.bleRetPack(cmd, data, len, out, outSize) : -1;
      // The upper bound matters as much as the sign: dealMethod packs n bytes out of the answer
      // buffer.
      if (n < 0 || n > outSize) {
        DLOG_ERR("RetPack_CHGCTRL_DEVINFO_SET error!");
        return kRefuse;
      }
      return n;
    }
    case BLE_1778DEVINFO_SET:
      g_dbus.bluetoothGetFlag.store(1);
      // 0 is not a refusal: dealMethod still packs an answer frame, one without data, whereas
      // kRefuse yields an empty reply.
      return 0;
    case BLE_POWER_LIMIT_SET:
      g_dbus.bluetoothGetFlag.store(1);
      if (links.blePowerLimit != nullptr) links.blePowerLimit(data, len, msgId);
      return 0;
    case CHGCTRL_LOCALSTARTSTOP:
      return 0;
    case CHGCTRL_DEVINFO_SET:
      return DevinfoSet(data, len, out);
    case CHGCTRL_DEVINFO_GET:
      return DevinfoGet(out, outSize);
    case CHGCTRL_PILE_SETTINGS_SET:
      return PileSettingsSet(data, len, out);
    case CHGCTRL_PILE_SETTINGS_GET:
      return PileSettingsGet(out);
    case CHGCTRL_COMPATIBLE_SET:
      return CompatibleSet(data, len, out);
    case CHGCTRL_COMPATIBLE_GET:
      return CompatibleGet(out);
    case PWRCOM_GUNINFO_WEB_SET:
      return GuninfoSet(data, len, out);
    case PWRCOM_GUNINFO_WEB_GET:
      return GuninfoGet(data, len, out);
    case PWRCOM_MODBUS_SET:
      if (links.modbusReload != nullptr) links.modbusReload();
      return 0;
    default:
      DLOG_ERR("dealMethod Unknow cmd = %04X", static_cast<unsigned>(cmd));
      return kRefuse;
  }
}

int SendAsync(const char* target, int funCode, int msgId, int datalen, const void* data,
              ZQ_RETURN_HANDLER onReturn) {
  // The limit of 501 bytes plus 11 bytes of framing just fills frame. A null pointer is allowed
  // only with a length of 0.
  if (datalen < 0 || datalen > kDbusMaxSendData || (datalen > 0 && data == nullptr)) {
    DLOG_ERR("%s: %d data bytes, at most %d!", target, datalen, kDbusMaxSendData);
    return -1;
  }
  char frame[kDbusBufSize];
  int frameLen = 0;
  if (packFrame(funCode, msgId, static_cast<const char*>(data), datalen, frame, sizeof(frame), &frameLen) != 0) {
    return -1;
  }
  METHOD_DATA call{};
  call.send_len = frameLen;
  call.send_buf = frame;
  call.target = target;
  call.timeout = kDbusAsyncTimeoutMs;
  // 0 says that the call was handed over, not that the target has answered; an answer goes to
  // onReturn, when one is given.
  return dbs_send_method_async(&call, onReturn) < 0 ? -1 : 0;
}

int SendNetwork(int funCode, const void* record, int len) {
  if (record == nullptr) return -1;
  return SendAsync("NETWORKING.Message", funCode, 0xFFFF, len, record, dealReturn);
}

}  // namespace

uint8_t DBUS_BluetoothGetFlag() { return g_dbus.bluetoothGetFlag.load(); }

void DBUS_SetBluetoothGetFlag(uint8_t flag) { g_dbus.bluetoothGetFlag.store(flag); }

// The structure is copied, so the caller need not keep it. Null removes all links at once. Modules
// must stay callable for a handler that took its copy earlier.
void DBUS_SetLinks(const DBUS_GATEWAY_LINKS* links) {
  pthread_mutex_lock(&g_dbus.linksMutex);
  g_dbus.links = links != nullptr ? *links : DBUS_GATEWAY_LINKS{};
  pthread_mutex_unlock(&g_dbus.linksMutex);
}

// Code and message id are cut to 16 bits. *dstLen is written only on success.
int packFrame(int cmd, int msgId, const char* src, int srcLen, char* dst, int dstSize, int* dstLen) {
  const int n = EvseFrameEncode(static_cast<uint16_t>(cmd), static_cast<uint16_t>(msgId),
                                reinterpret_cast<const uint8_t*>(src), srcLen,
                                reinterpret_cast<uint8_t*>(dst), dstSize);
  if (n < 0) {
    DLOG_ERR("packFrame error! srcLen = %d", srcLen);
    return -1;
  }
  if (dstLen != nullptr) *dstLen = n;
  return 0;
}

int unpackFrame(const char* src, int srcLen, void* dst, int dstSize, int* dstLen, int* cmd, int* msgId) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(src);
  if (src == nullptr || srcLen < MSG_CONTAINER_SIZE) {
    DLOG_ERR("unpackFrame srcLen < 11!");
    return -1;
  }
  EvseFrameView view{};
  const int rc = EvseFrameParse(bytes, srcLen, &view);
  switch (rc) {
    case kEvseFrameOk:
      break;
    case kEvseFrameBadHead:
      DLOG_ERR("unpackFrame head error!");
      return -1;
    case kEvseFrameBadCrc: {
      // The CRC is computed again only to log the expected value. The length field counts code,
      // data and CRC, while the CRC covers message id, length, code and data, hence length + 2
      // from byte 3: three data bytes give a length of 7 and a CRC over 9 bytes.
      const int length = bytes[5] << 8 | bytes[6];
      const int crc = CRC16_Modbus(bytes + 3, static_cast<short>(length + 2));
      DLOG_ERR("unpackFrame crc error! res = %02X %02X", static_cast<unsigned>(crc >> 8) & 0xFFu,
               static_cast<unsigned>(crc) & 0xFFu);
      return -1;
    }
    default:
      DLOG_ERR("unpackFrame frame length error!");
      return -1;
  }
  if (view.dataLen + 2 > dstSize || dst == nullptr) {
    DLOG_ERR("unpackFrame frame length error!");
    return -1;
  }
  memcpy(dst, view.data, static_cast<size_t>(view.dataLen + 2));  // the data and the CRC bytes
  // The outputs are written only after all checks have passed, and each may be null; dealReturn
  // leaves out the last two.
  if (dstLen != nullptr) *dstLen = view.dataLen + 2;
  if (cmd != nullptr) *cmd = view.funcCode;
  if (msgId != nullptr) *msgId = view.msgId;
  return 0;
}

// The mutex is held until the reply is out, so a slow linked module holds up the following calls,
// and one that called dealMethod itself would block. Each path replies exactly once and then
// unlocks; the result is 0 even for a refused frame.
int dealMethod(int len, void* buf, void* priv, DBUS_REPLY_FN reply) {
  pthread_mutex_lock(&g_dbus.priv.mutex_dbus_method);
  uint8_t data[kDbusBufSize] = {};
  uint8_t answer[kDbusBufSize] = {};
  char frame[kDbusBufSize] = {};
  int count = 0;
  int cmd = 0;
  int msgId = 0;
  if (unpackFrame(static_cast<const char*>(buf), len, data, sizeof(data), &count, &cmd, &msgId) != 0) {
    DLOG_ERR("unpackFrame error!");
    reply(0, nullptr, priv);
    pthread_mutex_unlock(&g_dbus.priv.mutex_dbus_method);
    return 0;
  }
  const int dataLen = count - 2;  // without the CRC bytes
  if (IsOcppCode(cmd)) {
    const DBUS_GATEWAY_LINKS links = Links();
    // The reply is empty whatever the module returns. data is a local buffer, so the module must
    // copy what it needs after its return.
    if (links.ocppDealData != nullptr) links.ocppDealData(cmd, dataLen, data, msgId);
    reply(0, nullptr, priv);
    pthread_mutex_unlock(&g_dbus.priv.mutex_dbus_method);
    return 0;
  }
  // The answer frame must fit the 512-byte buffer too.
  const int n = Serve(cmd, msgId, data, dataLen, answer, kDbusMaxSendData);
  int frameLen = 0;
  if (n < 0 || packFrame(cmd, msgId, reinterpret_cast<const char*>(answer), n, frame, sizeof(frame), &frameLen) != 0) {
    reply(0, nullptr, priv);
  } else {
    reply(frameLen, frame, priv);
  }
  pthread_mutex_unlock(&g_dbus.priv.mutex_dbus_method);
  return 0;
}

int dealReturn(int len, void* buf) {
  // Takes an answer of up to 254 data bytes plus the CRC. The content is dropped; only a faulty
  // frame leaves a trace, in the log.
  uint8_t data[256];
  int count = 0;
  if (unpackFrame(static_cast<const char*>(buf), len, data, sizeof(data), &count, nullptr, nullptr) != 0) {
    DLOG_ERR("unpackFrame error!");
  }
  return 0;
}

int DBUS_Init() {
  if (!g_dbus.priv.mutexReady) {
    if (pthread_mutex_init(&g_dbus.priv.mutex_dbus_method, nullptr) != 0) {
      DLOG_ERR("pthread_mutex_init error!");
      return -1;
    }
    g_dbus.priv.mutexReady = true;
  }
  // Mutex and log handler come before the connection, since calls can arrive as soon as the
  // service is registered.
  dbs_set_log_handler(&LogBusLine);
  if (dbs_connect_init("OCPPGATEWAY", &g_monitor) < 0) {
    DLOG_ERR("dbus_connect_init error!");
    return -1;
  }
  return 0;
}

// Closes only the connection; mutex, links and Bluetooth flag remain for a later DBUS_Init.
void DBUS_Uninit() { dbs_connect_uninit(); }

int DbusAsync_SendOcppMsg(int funCode, int msgId, int datalen, const char* data) {
  return SendAsync("OCPP.Message", funCode, msgId, datalen, data, nullptr);
}

int DbusAsync_SendBleMsg(int funCode, int msgId, int datalen, const char* data) {
  return SendAsync("BLUETOOTH.Message", funCode, msgId, datalen, data, nullptr);
}

int DbusAsync_SendWorkmodeSet(const WORKMODE_CNF_STRUCT* cnf) {
  // sizeof does not evaluate its operand, so a null cnf gets as far as the check in SendNetwork.
  // The same holds for the record senders below that use it.
  return SendNetwork(NETWORKING_MODE_SET, cnf, sizeof(*cnf));
}
int DbusAsync_SendRemoteSet(const REMOTE_CNF_STRUCT* cnf) {
  return SendNetwork(NETWORKING_4G_SET, cnf, sizeof(*cnf));
}
int DbusAsync_SendWifiSet(const WIFI_CNF_STRUCT* cnf) {
  return SendNetwork(NETWORKING_WIFI_SET, cnf, sizeof(*cnf));
}
int DbusAsync_SendIpSet(const IP_CNF_STRUCT* cnf) { return SendNetwork(NETWORKING_IP_SET, cnf, sizeof(*cnf)); }
int DbusAsync_SendDhcpdSet(const DHCPD_CNF_STRUCT* cnf) {
  return SendNetwork(NETWORKING_DHCPD_SET, cnf, sizeof(*cnf));
}
// The address of the parameter is good enough, because SendAsync packs the byte into its frame
// before returning.
int DbusAsync_SendNetworkCommand(uint8_t command) { return SendNetwork(NETWORKING_COMMAND, &command, 1); }
int DbusAsync_SendOcppSet(const OCPP_CNF_STRUCT* cnf) {
  // Checked here because this record goes to the OCPP service and so bypasses SendNetwork.
  if (cnf == nullptr) return -1;
  return SendAsync("OCPP.Message", NETWORKING_OCPP_SET, 0xFFFF, sizeof(*cnf), cnf, dealReturn);
}
