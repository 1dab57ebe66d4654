// The handling of the power board's messages. Every handler first checks that the message holds
// all the bytes its fields need; a short message is logged and dropped before any field is read.
#include "pwrcom_deal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "dbus_gateway.h"
#include "dlog.h"
#include "libzq.h"
#include "ocpp_codes.h"
#include "pwrcom_ocpp_sink.h"
#include "station_path.h"
#include "userCnf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The module's state, reached only through the functions of this file.
struct PwrComDealModule {
  std::mutex recordLock;  // the two live records: no reader sees a half-written one
  PwrComChgData chgInfo{};
  PwrComDevData devInfo{};
  // Zero means the board's own energy counts are used. The atomic members are read and set without
  // a lock, each on its own, so no two of them can be relied on to change together.
  std::atomic<int> meterType{0};
  std::atomic<bool (*)(uint32_t*)> meterMemory{nullptr};
  std::mutex pushLock;
  PWRCOM_PUSH_LINKS push{};  // under pushLock
  std::atomic<void (*)(const COM_MSG_STRUCT*)> firmwareHandler{nullptr};
  // Not owned here. Callers load it once into a local, so the null test and the call use the same
  // pointer even if the sink is replaced in between.
  std::atomic<PwrComOcppSink*> ocppSink{nullptr};
};

PwrComDealModule g_deal;

constexpr int kDealMaxLen = 100;   // longer messages are ignored by 0x26 and 0x30..0x33
// Only a boot message of exactly this length is taken to carry identity fields; any other length
// still counts as a boot.
constexpr int kBootLen = 230;
constexpr int kVinMarker = 0xF1;
constexpr int kVinLen = 17;

// Each byte is widened before the shift, since a plain uint8_t promotes to int and a top byte of
// 0x80 or more would be shifted into the sign bit. Bytes 10 27 00 00 give 0x2710, which is 10000.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// The board mixes byte orders between messages, so the choice of Be32 or Le32 belongs to each
// field. Here 00 00 27 10 gives 10000.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
}
void PutBe16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
// Writes exactly `field` bytes whatever n is: a shorter source is padded with zeros, a longer one
// is cut, so the fields after it keep their place.
void PutField(Bytes* b, const uint8_t* src, int n, int field) {
  for (int i = 0; i < field; ++i) b->push_back(i < n ? src[i] : 0);
}

// The triples [EVSE id hi][lo][connector] of every gun-table entry numbered g.
Bytes Triples(int g) {
  Bytes out;
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  // The count is capped at the array size, so a damaged PwrCount cannot lead the loop past pwr[].
  const uint32_t count = cnf->PwrCount < static_cast<uint32_t>(GUN_MAX_NUM) ? cnf->PwrCount : GUN_MAX_NUM;
  for (uint32_t i = 0; i < count; ++i) {
    // Gun 0 matches nothing, and neither does an unlisted gun, so the result may be empty. Several
    // entries with the same number give several triples in a row: evseNum 1 with connNum 2 adds 00
    // 01 02.
    if (g >= 1 && cnf->pwr[i].no == static_cast<uint32_t>(g)) {
      PutBe16(&out, cnf->pwr[i].evseNum);
      out.push_back(static_cast<uint8_t>(cnf->pwr[i].connNum));
    }
  }
  CNF_Unlock();
  return out;
}

void SetGunMeter(int g, uint32_t value) {
  if (PwrComOcppSink* sink = g_deal.ocppSink) sink->GunMeter(g, value);
}

void SendOcpp(int code, int msgId, const Bytes& data) {
  DbusAsync_SendOcppMsg(code, msgId, static_cast<int>(data.size()),
                        reinterpret_cast<const char*>(data.data()));
}

// The pointer is copied under pushLock but called after the lock is released, so a callback may
// itself call PwrCom_SetPushLinks without deadlocking. A link replaced at that moment may still be
// called once more.
void Push(void (*PWRCOM_PUSH_LINKS::*which)()) {
  void (*fn)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_deal.pushLock);
    fn = g_deal.push.*which;
  }
  if (fn != nullptr) fn();
}

// True means the caller must drop the message. `need` is the highest byte index the handler reads
// plus one.
bool Short(const COM_MSG_STRUCT* m, int need) {
  if (m->datalen >= need) return false;
  log_send("pwrCom msg 0x%02X too short: %d < %d", m->cmd, m->datalen, need);
  return true;
}

bool TooLong(const COM_MSG_STRUCT* m) { return m->datalen > kDealMaxLen; }

// ---- handlers ---------------------------------------------------------------------------------

void DealBoot(const COM_MSG_STRUCT* m) {
  const uint8_t* d = m->data;
  bool online = false;
  // Without a sink `online` stays false, so the boot is passed on to the OCPP client instead of
  // being answered here. The sink gets the raw bytes and may read the identity fields only when
  // the flag is true.
  if (PwrComOcppSink* sink = g_deal.ocppSink) online = sink->BoardBoot(d, m->datalen == kBootLen);
  if (m->datalen == kBootLen) {
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    // Copies bytes 45..52, which the exact length test above guarantees to exist.
    std::memcpy(g_deal.devInfo.pileId, d + 45, 8);
  }
  log_send("Com boot!");
  if (online) {
    const time_t now = time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    // The time is UTC. tm_year counts from 1900, so 2024 is sent as 124, and tm_mon counts from 0,
    // hence the added 1.
    const uint8_t answer[7] = {1, static_cast<uint8_t>(t.tm_year), static_cast<uint8_t>(t.tm_mon + 1),
                               static_cast<uint8_t>(t.tm_mday), static_cast<uint8_t>(t.tm_hour),
                               static_cast<uint8_t>(t.tm_min), static_cast<uint8_t>(t.tm_sec)};
    ComBoot(m->msgId, sizeof(answer), answer);
    log_send("ocpp boot OK! com send!");
  } else {
    // The client has not confirmed boot yet, so the board gets no answer here; the client is told
    // with an empty payload under the board's message id.
    SendOcpp(OCPP_BOOT, m->msgId, Bytes());
  }
}

void DealHeart(const COM_MSG_STRUCT* m) {
  // Seven bytes cover the gun, its status, the relay flag and the fault word in bytes 3..6. The
  // later fields are optional and are tested separately.
  if (Short(m, 7)) return;
  const uint8_t* d = m->data;
  const int g = d[0];
  const uint32_t fault = Be32(d + 3);
  const ERRORCODE_TABLE row = Com_Search_DTC(fault);
  // Byte 9 = 0xF1 marks a VIN in bytes 10..26 instead of the two temperatures.
  const bool marked = m->datalen >= 11 && d[9] == kVinMarker;
  // A full VIN needs 10 + 17 = 27 bytes. A marked message of 11 to 26 bytes yields neither
  // temperatures nor a VIN, but the rest of the heartbeat is still handled.
  const bool vin = marked && m->datalen >= 10 + kVinLen;
  {
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    g_deal.chgInfo.gunState = d[1];
    g_deal.chgInfo.errorCode = fault;
    g_deal.chgInfo.ocpperror = row.ocppErrorCode;
    // Shorter heartbeats leave the charging state, voltage and temperatures at their previous
    // values.
    if (m->datalen >= 11) {
      g_deal.chgInfo.chgState = d[7];
      g_deal.chgInfo.cpVoltage = d[8];
      if (!marked) {
        g_deal.chgInfo.chgTemp = d[9];
        g_deal.chgInfo.connTemp = d[10];
      }
    }
  }
  if (d[2] != 0) log_send(" inside error test : board warnning RelayAdhesion error \n\n");
  if (m->datalen < 11) {
    log_send("pwrCom error Code :%d,%d,%d", g, d[1], static_cast<int>(fault));
  } else {
    if (!marked) log_send(" boardtemp = %d, conntemp = %d ;\n", d[9], d[10]);
    log_send("pwrCom error Code vol:%d,%d,%d", g, d[1], static_cast<int>(fault));
  }
  log_send("ocpp error Code :%d,%d", row.ocppErrorCode, static_cast<int>(row.vendorErrorCode));
  // After the triples come the status, the OCPP error code, the low 24 bits of the vendor code
  // with the high byte first, and three zero bytes. A gun with one table entry gives 3 + 1 + 1 + 3
  // + 3 = 11 bytes; vendor code 0x012345 goes out as 01 23 45.
  Bytes out = Triples(g);
  out.push_back(d[1]);
  out.push_back(row.ocppErrorCode);
  out.push_back(static_cast<uint8_t>(row.vendorErrorCode >> 16));
  out.push_back(static_cast<uint8_t>(row.vendorErrorCode >> 8));
  out.push_back(static_cast<uint8_t>(row.vendorErrorCode));
  out.insert(out.end(), 3, 0);
  // The gun's heartbeat is marked pending before the client hears of it: its answer (OCPP_HEART)
  // may come back and be handled before SendOcpp returns, and must find the gun pending.
  if (PwrComOcppSink* sink = g_deal.ocppSink) sink->GunHeartbeat(g, d[1]);
  SendOcpp(OCPP_HEART, m->msgId, out);
  if (marked && !vin) log_send("pwrCom VIN too short: %d bytes", m->datalen);
  if (vin) {
    Bytes t = Triples(g);
    // The VIN message has room for a single triple, so only the gun's first entry is used. A gun
    // without an entry gets three zeros, which keeps the VIN at offset 3.
    Bytes v(t.begin(), t.begin() + (t.size() >= 3 ? 3 : 0));
    if (v.size() < 3) v.assign(3, 0);
    v.insert(v.end(), d + 10, d + 10 + kVinLen);
    // The VIN goes out under the next message id, distinct from the heartbeat's. The mask keeps it
    // in 16 bits, so 0xFFFF is followed by 0.
    SendOcpp(OCPP_VIN, (m->msgId + 1) & 0xFFFF, v);
  }
  // Runs after recordLock is released, so the callback can read the new values through
  // PwrCom_GetChgInfo.
  Push(&PWRCOM_PUSH_LINKS::devStatus);
}

void DealAuthorize(const COM_MSG_STRUCT* m) {
  if (Short(m, 26)) return;
  const uint8_t* d = m->data;
  const uint32_t value = PwrCom_SubstituteEnergy(Le32(d + 1));
  {
    // Charging begins at this count, so both energies are set to the same value and the energy
    // used so far reads as zero.
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    g_deal.chgInfo.beginEnergy = value;
    g_deal.chgInfo.curEnergy = value;
  }
  uint8_t id[OCPP_IDTAG_MAX_LEN] = {};
  if (m->datalen < 42) std::memcpy(id, d + 5, static_cast<size_t>(m->datalen - 5));
  log_send("start type = %d\n", d[25]);
  log_send("Com command 03!");
  Bytes out = Triples(d[0]);
  PutBe32(&out, value);
  out.insert(out.end(), id, id + sizeof(id));
  out.push_back(d[25]);
  out.push_back(0);
  SendOcpp(OCPP_AUTHOR_START, m->msgId, out);
}

void DealMeter(const COM_MSG_STRUCT* m) {
  if (Short(m, 30)) return;
  const uint8_t* d = m->data;
  const uint32_t value = PwrCom_SubstituteEnergy(Le32(d + 1));
  {
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    g_deal.chgInfo.curEnergy = value;
  }
  SetGunMeter(d[0], value);
  Bytes out = Triples(d[0]);
  PutBe32(&out, value);
  // Six 16-bit values in bytes 16..27 arrive low byte first and leave high byte first: 10 27
  // becomes 27 10.
  for (int i = 0; i < 6; ++i) PutBe16(&out, Le16(d + 16 + 2 * i));
  out.push_back(d[14]);
  PutBe16(&out, Le16(d + 5));
  PutBe16(&out, Le16(d + 7));
  // Bytes 9..12 are sent in reverse, which turns a little-endian 32-bit value into a big-endian
  // one. Bytes 13 and 15 follow singly; byte 14 has already gone out above.
  for (int i : {12, 11, 10, 9, 13, 15}) out.push_back(d[i]);
  out.push_back(d[28]);
  out.push_back(d[29]);
  SendOcpp(OCPP_METERVAL, m->msgId, out);
}

// Shared by both kinds of stop. The caller must have checked for 26 bytes, as the id occupies
// bytes 6..25, and decides which energy is reported; `tail` is 1 for an ordinary stop and 3 for a
// local card stop.
void SendStop(int msgId, const uint8_t* d, uint32_t value, int tail) {
  Bytes out = Triples(d[0]);
  PutBe32(&out, value);
  out.push_back(d[5]);
  PutField(&out, d + 6, 20, OCPP_IDTAG_MAX_LEN);
  out.push_back(static_cast<uint8_t>(tail));
  SendOcpp(OCPP_STOP, msgId, out);
}

void DealStop(const COM_MSG_STRUCT* m) {
  if (Short(m, 26)) return;
  const uint8_t* d = m->data;
  const uint32_t value = PwrCom_SubstituteEnergy(Le32(d + 1));
  {
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    g_deal.chgInfo.curEnergy = value;
  }
  SetGunMeter(d[0], value);
  DLOG_INFO("ComDealCOMMONSTOP========>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n");
  SendStop(m->msgId, d, value, 1);
}

void DealStartMeter(const COM_MSG_STRUCT* m) {
  if (Short(m, 5)) return;
  const uint32_t value = PwrCom_SubstituteEnergy(Le32(m->data + 1));
  {
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    g_deal.chgInfo.beginEnergy = value;
    g_deal.chgInfo.curEnergy = value;
  }
  Bytes out = Triples(m->data[0]);
  PutBe32(&out, value);
  SendOcpp(OCPP_START_METER, m->msgId, out);
}

void DealGunChoose(const COM_MSG_STRUCT* m) {
  if (Short(m, 5)) return;
  const uint8_t* d = m->data;
  const int g = d[0];
  // A gun outside the gun table is answered like any other, but neither chosen nor metered.
  const bool known = g <= GUN_MAX_NUM;
  if (!known) {
    log_send("pwrCom gun choose: no gun %d", g);
  } else if (PwrComOcppSink* sink = g_deal.ocppSink) {
    sink->ChooseGun(g);
  }
  // Gun 0 means that no gun is chosen: it is passed to the sink above but has no meter to update.
  if (known && g >= 1) {
    // This count is big-endian, unlike the one in the authorize, meter and stop messages, and it
    // is stored without PwrCom_SubstituteEnergy.
    SetGunMeter(g, Be32(d + 1));
    log_send("##########__COM_##########: data = [%x],[%x],[%x],[%x],[%x]", d[0], d[1], d[2], d[3], d[4]);
  }
  // The answer is the gun number followed by 25 bytes of the pile id, copied under the
  // configuration lock so that a concurrent change cannot mix two ids.
  uint8_t answer[26] = {};
  answer[0] = static_cast<uint8_t>(g);
  CNF_Lock();
  std::memcpy(answer + 1, GetUserCnfStruct()->PileId, 25);
  CNF_Unlock();
  ComPileId(m->msgId, sizeof(answer), answer);
}

void DealCurMaxSet(const COM_MSG_STRUCT* m) {
  if (Short(m, 3)) return;
  const uint8_t* d = m->data;
  const uint32_t cur = Le16(d + 1);
  DLOG_INFO("Get charger cur set: 0x%x 0x%x", d[1], d[2]);
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  // Both bounds are needed: zero would make the index below wrap around, and a count above
  // GUN_MAX_NUM would reach past the array. The limit goes to the last entry, whereas
  // DealSendCurVol and DealDevInfo set the first.
  if (cnf->PwrCount >= 1 && cnf->PwrCount <= static_cast<uint32_t>(GUN_MAX_NUM)) {
    PWR_CNF_STRUCT& last = cnf->pwr[cnf->PwrCount - 1];
    if (last.curMax != cur) last.curMax = cur;
  }
  CNF_Unlock();
  log_send("##########__CUR_MAX_SET_##########: Cur=[%d]", static_cast<int>(cur));
}

void DealSendCurVol(const COM_MSG_STRUCT* m) {
  if (Short(m, 4)) return;
  const uint32_t cur = Le16(m->data);
  const uint32_t vol = Le16(m->data + 2);
  // Integer arithmetic that drops fractions at both divisions: cur 3200 and vol 23000 give 3200 *
  // 230 / 100 = 7360, and vol 23050 gives the same. The largest product, 65535 * 655, fits in 32
  // bits.
  const uint32_t pwr = cur * (vol / 100) / 100;
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  // Current and power are changed and handed to CNF_SetUserCnf under one hold of the lock, so no
  // other holder sees one without the other.
  if (cnf->PwrCount >= 1) {
    cnf->pwr[0].curMax = cur;
    cnf->pwr[0].pwrMax = pwr;
    DLOG_INFO("Get charger cur set: %u pow set : %u", cur, pwr);
    log_send("Get charger cur set: %u pow set : %u", cur, pwr);
    CNF_SetUserCnf(cnf);
  } else {
    log_send("pwrCom cur set: no gun");
  }
  CNF_Unlock();
}

void DealCardLocalStop(const COM_MSG_STRUCT* m) {
  // An overlong message is dropped silently, a short one with a log line.
  if (TooLong(m) || Short(m, 26)) return;
  const uint8_t* d = m->data;
  // The board's count is used as it stands here; an external meter does not replace it as it does
  // in DealStop.
  const uint32_t value = Le32(d + 1);
  SendStop(m->msgId, d, value, 3);
  {
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    g_deal.chgInfo.curEnergy = value;
  }
  SetGunMeter(d[0], value);
  log_send("##########COM CardReader_##########: Get Card, UID = %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x!",
           d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

void DealDevInfo(const COM_MSG_STRUCT* m) {
  if (TooLong(m) || Short(m, 22)) return;
  const uint8_t* d = m->data;
  // A private copy lets the power be worked out after recordLock is released, so that lock is not
  // held while waiting for the configuration lock.
  PwrComDevData dev;
  {
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    g_deal.devInfo.productType = d[0];
    g_deal.devInfo.phaseNum = d[1];
    g_deal.devInfo.PEtest = d[2];
    g_deal.devInfo.fullStop = d[3];
    g_deal.devInfo.leakageTest = d[4];
    // Only recorded. Energy substitution follows the type given to PwrCom_SetMeterType, not this
    // byte.
    g_deal.devInfo.meterType = d[5];
    g_deal.devInfo.cardReader = d[6];
    g_deal.devInfo.plugin = d[7];
    g_deal.devInfo.recordCardTotal = d[8];
    g_deal.devInfo.eleclock = d[9];
    g_deal.devInfo.ratedCurrent = Be16(d + 10);
    g_deal.devInfo.webCurrent = Be16(d + 12);
    g_deal.devInfo.normalVol = Be16(d + 14);
    g_deal.devInfo.overvol = Be16(d + 16);
    g_deal.devInfo.undervol = Be16(d + 18);
    g_deal.devInfo.firmWare = Be16(d + 20);
    dev = g_deal.devInfo;
  }
  // The power of one phase times the number of phases: 3 phases, webCurrent 3200 and normalVol
  // 23000 give 3 * (3200 * 230 / 100) = 22080. Fractions are dropped per phase, before the
  // multiplication.
  const uint32_t power = dev.phaseNum * ((static_cast<uint32_t>(dev.webCurrent) * (dev.normalVol / 100u)) / 100u);
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  // The board may repeat this message, so CNF_SetUserCnf is called only when the current or the
  // power differs from the stored one.
  if (cnf->PwrCount >= 1 && (cnf->pwr[0].curMax != dev.webCurrent || cnf->pwr[0].pwrMax != power)) {
    cnf->pwr[0].curMax = dev.webCurrent;
    cnf->pwr[0].pwrMax = power;
    log_send("Get charger cur set: %u pow set : %u", static_cast<unsigned>(dev.webCurrent), power);
    CNF_SetUserCnf(cnf);
  }
  CNF_Unlock();
  Push(&PWRCOM_PUSH_LINKS::devInfo);
}

// Voltages and currents share one layout of three big-endian 16-bit values, so `volts` only
// selects the fields. All three are written under one lock and are seen as a set.
void DealTriple(const COM_MSG_STRUCT* m, bool volts) {
  if (TooLong(m) || Short(m, 6)) return;
  const uint8_t* d = m->data;
  std::lock_guard<std::mutex> lock(g_deal.recordLock);
  if (volts) {
    g_deal.chgInfo.chgVolA = Be16(d);
    g_deal.chgInfo.chgVolB = Be16(d + 2);
    g_deal.chgInfo.chgVolC = Be16(d + 4);
    DLOG_DEBUG("test----->gChgInfo.chgVolA=%d ,gChgInfo.chgVolB=%d ,gChgInfo.chgVolC=%d \n",
               static_cast<int>(g_deal.chgInfo.chgVolA), static_cast<int>(g_deal.chgInfo.chgVolB), static_cast<int>(g_deal.chgInfo.chgVolC));
  } else {
    g_deal.chgInfo.chgCurA = Be16(d);
    g_deal.chgInfo.chgCurB = Be16(d + 2);
    g_deal.chgInfo.chgCurC = Be16(d + 4);
    DLOG_DEBUG("test----->gChgInfo.chgCurA=%d ,gChgInfo.chgCurB=%d ,gChgInfo.chgCurC=%d \n",
               static_cast<int>(g_deal.chgInfo.chgCurA), static_cast<int>(g_deal.chgInfo.chgCurB), static_cast<int>(g_deal.chgInfo.chgCurC));
  }
}

void DealEnergy(const COM_MSG_STRUCT* m) {
  if (TooLong(m) || Short(m, 12)) return;
  const uint8_t* d = m->data;
  const bool external = PwrCom_GetMeterType() != 0;
  // Worked out before recordLock is taken, because it may wait for the meter lock and read files,
  // which would hold up every reader of the records.
  const uint32_t cur = PwrCom_SubstituteEnergy(Be32(d + 4));
  {
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    g_deal.chgInfo.totalTime = Be32(d + 8);
    // With an external meter the board's start count comes from a different counter than
    // curEnergy, so the start value stored earlier is kept.
    if (!external) g_deal.chgInfo.beginEnergy = Be32(d);
    g_deal.chgInfo.curEnergy = cur;
  }
  Push(&PWRCOM_PUSH_LINKS::meter);
}

void DealCardUid(const COM_MSG_STRUCT* m) {
  if (m->datalen <= 16) {
    std::lock_guard<std::mutex> lock(g_deal.recordLock);
    // Cleared first so that a shorter id leaves no trailing bytes of the previous card. An empty
    // message therefore erases the id, while one over 16 bytes leaves it untouched; the push below
    // follows in either case.
    std::memset(g_deal.chgInfo.cardRfid, 0, sizeof(g_deal.chgInfo.cardRfid));
    if (m->datalen > 0) std::memcpy(g_deal.chgInfo.cardRfid, m->data, static_cast<size_t>(m->datalen));
    DLOG_WARN("test----->get CardUId--------- \n");
  }
  Push(&PWRCOM_PUSH_LINKS::cardId);
}

// A record is four energy bytes and a two-byte ModBus CRC over them, both low byte first. `opened`
// lets the caller tell a missing file from a bad record, and `energy` is written only when the CRC
// matches. The caller holds MeterLock.
bool ReadBackup(const char* path, uint32_t* energy, bool* opened) {
  uint8_t rec[8] = {};
  FILE* f = std::fopen(StationPath(path).c_str(), "rb");
  *opened = f != nullptr;
  if (f == nullptr) return false;
  const size_t n = std::fread(rec, 1, sizeof(rec), f);
  std::fclose(f);
  // Six bytes make a whole record; the buffer has room for eight, but the last two are not used.
  if (n < 6) return false;
  const uint16_t crc = static_cast<uint16_t>(rec[4] | rec[5] << 8);
  if (ModBusCRC(rec, 4) != crc) return false;
  *energy = Le32(rec);
  return true;
}

}  // namespace

PwrComChgData PwrCom_GetChgInfo() {
  std::lock_guard<std::mutex> lock(g_deal.recordLock);
  return g_deal.chgInfo;
}
PwrComDevData PwrCom_GetDevInfo() {
  std::lock_guard<std::mutex> lock(g_deal.recordLock);
  return g_deal.devInfo;
}
// `change` runs with recordLock held, and the mutex is not recursive, so it must not call any
// other function here that reads or changes the records. It should also be brief, as the
// dispatcher waits for the same lock.
void PwrCom_UpdateChgInfo(const std::function<void(PwrComChgData&)>& change) {
  std::lock_guard<std::mutex> lock(g_deal.recordLock);
  change(g_deal.chgInfo);
}
void PwrCom_UpdateDevInfo(const std::function<void(PwrComDevData&)>& change) {
  std::lock_guard<std::mutex> lock(g_deal.recordLock);
  change(g_deal.devInfo);
}
void PwrCom_ResetRecords() {
  std::lock_guard<std::mutex> lock(g_deal.recordLock);
  g_deal.chgInfo = PwrComChgData{};
  g_deal.devInfo = PwrComDevData{};
}

void PwrCom_SetMeterType(int type) { g_deal.meterType = type; }
int PwrCom_GetMeterType() { return g_deal.meterType; }
// A function-local static is built on first use and in a thread-safe way, so the lock is usable
// even from another file's static initialisation.
std::mutex& MeterLock() {
  static std::mutex lock;
  return lock;
}
void PwrCom_SetMeterMemorySource(bool (*source)(uint32_t*)) { g_deal.meterMemory = source; }

// With an external meter the board's value is only the fallback when neither file is valid, and
// the meter task's record is then not consulted. Otherwise the larger saved value wins: file 5000
// and memory 5200 give 5200, even if the board reports 6000.
uint32_t PwrCom_SubstituteEnergy(uint32_t boardValue) {
  if (g_deal.meterType == 0) return boardValue;
  std::lock_guard<std::mutex> lock(MeterLock());
  uint32_t energy = 0;
  bool opened = false;
  if (!ReadBackup(kMeterCopyFile, &energy, &opened)) {
    if (!opened) log_send("Meter read file error");
    if (!ReadBackup(kMeterFile, &energy, &opened)) {
      if (!opened) log_send("Meter read Copy  file error");
      log_send("meterFile--Read---failed");
      return boardValue;
    }
  }
  uint32_t memory = 0;
  bool (*source)(uint32_t*) = g_deal.meterMemory;
  // A source that fails may have written something, so its value is reset and the file's energy
  // wins. The source is called with MeterLock held and must not take that lock itself.
  if (source == nullptr || !source(&memory)) memory = 0;
  return energy > memory ? energy : memory;
}

bool PwrCom_SavedEnergy(uint32_t* energy) {
  std::lock_guard<std::mutex> lock(MeterLock());
  uint32_t file = 0;
  bool opened = false;
  // The second file is read only if the first yields no valid record. Unlike
  // PwrCom_SubstituteEnergy, a valid memory record is enough here even when both files fail.
  const bool haveFile = ReadBackup(kMeterCopyFile, &file, &opened) || ReadBackup(kMeterFile, &file, &opened);
  uint32_t memory = 0;
  bool (*source)(uint32_t*) = g_deal.meterMemory;
  const bool haveMemory = source != nullptr && source(&memory);
  if (!haveFile && !haveMemory) return false;
  if (!haveFile) file = 0;
  if (!haveMemory) memory = 0;
  *energy = file > memory ? file : memory;
  return true;
}

void PwrCom_SetFirmwareHandler(void (*handler)(const COM_MSG_STRUCT* msg)) { g_deal.firmwareHandler = handler; }

void PwrCom_SetOcppSink(PwrComOcppSink* sink) { g_deal.ocppSink = sink; }

void PwrCom_SetPushLinks(const PWRCOM_PUSH_LINKS* links) {
  std::lock_guard<std::mutex> lock(g_deal.pushLock);
  // The links are copied, so the caller's structure need not outlive the call; null removes them
  // all.
  g_deal.push = links != nullptr ? *links : PWRCOM_PUSH_LINKS{};
}

void ComDealMsg(const COM_MSG_STRUCT* m) {
  // A null data pointer is accepted with a zero length, since some messages carry no payload; the
  // handlers' length checks then keep it from being read.
  if (m == nullptr || (m->datalen > 0 && m->data == nullptr)) return;
  switch (m->cmd) {
    case COM_BOOT: DealBoot(m); break;
    case COM_HEART: DealHeart(m); break;
    case COM_PWR_AUTHRLY: DealAuthorize(m); break;
    case COM_METER: DealMeter(m); break;
    case COM_STOP: DealStop(m); break;
    case COM_STARTMETER: DealStartMeter(m); break;
    // The payload is the constant 1; nothing is read from the message, so no length check is
    // needed.
    case COM_LIMITSET: SendOcpp(OCPP_VIPOWER, m->msgId, Bytes{1}); break;
    case COM_UNLOCK: {
      if (Short(m, 2)) break;
      Bytes out = Triples(m->data[0]);
      out.push_back(m->data[1]);
      SendOcpp(OCPP_UNLOCK, m->msgId, out);
      break;
    }
    case COM_REBOOT:
      if (!Short(m, 1)) SendOcpp(OCPP_RESET, m->msgId, Bytes{m->data[0]});
      break;
    case COM_GUNCHOOSE: DealGunChoose(m); break;
    case COM_AVAILSET: {
      if (Short(m, 3)) break;
      Bytes out = Triples(m->data[0]);
      out.push_back(m->data[1]);
      out.push_back(m->data[2]);
      SendOcpp(OCPP_CHANGEAVAIL, m->msgId, out);
      break;
    }
    case COM_START: {
      // Byte 0 is the gun, bytes 1..20 the id and byte 21 the last field, hence 22. PutField
      // brings the id to the width the client's message uses.
      if (Short(m, 22)) break;
      Bytes out = Triples(m->data[0]);
      PutField(&out, m->data + 1, 20, OCPP_IDTAG_MAX_LEN);
      out.push_back(m->data[21]);
      SendOcpp(OCPP_CHARGE_START, m->msgId, out);
      break;
    }
    case COM_CUR_MAX_SET: DealCurMaxSet(m); break;
    case COM_SEND_CUR_VOL: DealSendCurVol(m); break;
    // An acknowledgement from the board: it is only logged, and values other than 1 and 2 pass
    // without a trace.
    case COM_CHARGER_CTRL:
      if (Short(m, 1)) break;
      if (m->data[0] == 1) log_send("->>pwr unlock  success");
      if (m->data[0] == 2) log_send("->>pwr enable charger  success");
      break;
    case COM_CARD_LOCALSTOP: DealCardLocalStop(m); break;
    case COM_CARDTYPE_GET:
      if (!Short(m, 1)) SendOcpp(OCPP_CARDTYPE_GET, m->msgId, Bytes{m->data[0]});
      break;
    case COM_DEVINFO_GET: DealDevInfo(m); break;
    case COM_CHGCURR_GET: DealTriple(m, false); break;
    case COM_CHGVOLT_GET: DealTriple(m, true); break;
    case COM_CHGKWH_GET: DealEnergy(m); break;
    case COM_CHGCARDUID_UPLOAD: DealCardUid(m); break;
    case COM_VERSIONINFO:
    case COM_PACKETNUM:
    case COM_FIRMWAREDATA:
    case COM_FINISHEDCONF:
    case COM_FAILEDCONF:
      // The message goes on without a length check, so the handler must test datalen itself. The
      // pointer is loaded once, so it cannot become null between the test and the call.
      if (auto* handler = g_deal.firmwareHandler.load()) handler(m);
      break;
    default: break;  // unknown codes
  }
}
