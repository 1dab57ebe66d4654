// The OCPP link: queue, dispatcher, senders, charge-point information and status query.
#include "ocpp.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "dbus_gateway.h"
#include "dlog.h"
#include "libzq.h"
#include "main_status.h"
#include "pwrcom.h"
#include "userCnf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One queued call. It owns a copy of the payload, so the caller's buffer may go as soon as
// OcppDealData returns.
struct DBUS_MSG_CELL {
  int cmd;
  int msgId;
  Bytes data;
};

// A status answer has nine bytes before its data and two check bytes after it, so 11 is an answer
// with no data at all.
constexpr int kStatusAnswerMin = 11;
constexpr int kStatusAnswerMax = 1525;
constexpr int kStatusDataMax = 64;
constexpr int kQrTextMax = 59;

// The dispatcher's state (the link state itself is in ocpp_link.cpp), reached only through the
// functions of this file.
struct OcppDispatch {
  std::mutex queueLock;
  std::condition_variable queueCond;
  std::deque<DBUS_MSG_CELL> queue;  // under queueLock
  std::thread thread;
  // Set under queueLock although it is atomic; otherwise the dispatcher could test it, miss the
  // notification and sleep on.
  std::atomic<bool> stop{false};
  // Raised as the last step of OcppInit and lowered as the first of OcppUninit, so that calls are
  // refused while the state is being set up or torn down.
  std::atomic<bool> accept{false};
  std::atomic<uint16_t> limitDay{999};
  // First data byte of the last successful status query; a failed query leaves the older value.
  std::atomic<int> isOnlineFlag{0};
  // OcppInit and OcppUninit leave this alone, so a handler may be set before start-up and stays
  // over a restart.
  std::atomic<void (*)(int, const uint8_t*, int)> updateHandler{nullptr};
};

OcppDispatch g_dispatch;

// High byte first: 0x01 0x2C gives 300.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

int Send(int code, int msgId, const Bytes& data) {
  return DbusAsync_SendOcppMsg(code, msgId, static_cast<int>(data.size()),
                               reinterpret_cast<const char*>(data.data()));
}

// The gun numbers of every gun-table entry matching the triple at data[0..2], in table order.
Bytes Guns(const uint8_t* d) {
  // Two bytes of EVSE number and one of connector number; the caller must have checked that three
  // bytes are there. With no matching entry the result is empty.
  const uint32_t evse = Be16(d);
  const uint32_t conn = d[2];
  Bytes out;
  // The configuration lock covers only the table scan, so the callers send their commands without
  // holding it.
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  const uint32_t count = cnf->PwrCount < static_cast<uint32_t>(GUN_MAX_NUM) ? cnf->PwrCount : GUN_MAX_NUM;
  for (uint32_t i = 0; i < count; ++i) {
    if (cnf->pwr[i].evseNum == evse && cnf->pwr[i].connNum == conn) out.push_back(static_cast<uint8_t>(cnf->pwr[i].no));
  }
  CNF_Unlock();
  return out;
}

void Append(Bytes* out, const uint8_t* src, int n) { out->insert(out->end(), src, src + n); }

// True means the call must be dropped; it is logged but not answered. Handlers run this before
// they index the data, because the payload length comes from the sender.
bool Short(const DBUS_MSG_CELL& m, size_t need) {
  if (m.data.size() >= need) return false;
  log_send("OcppDealMsg cmd 0x%04X too short: %d < %d", static_cast<unsigned>(m.cmd), static_cast<int>(m.data.size()), static_cast<int>(need));
  return true;
}

// Six zero bytes mean the boot is still pending (result 2); any other value marks the link online
// (result 1). The board receives the result followed by the same six bytes. Link state is first
// copied out under its guard, then the identity is updated under the configuration lock, and the
// callback runs with neither held, since OcppCpInfoChange, for one, takes both itself.
void DealBoot(const DBUS_MSG_CELL& m) {
  if (Short(m, 6)) return;
  const uint8_t* d = m.data.data();
  bool zero = true;
  for (int i = 0; i < 6; ++i) zero = zero && d[i] == 0;
  uint8_t result = 2;
  uint8_t serial[25] = {};
  bool serialKnown = false;
  void (*cpInfo)() = nullptr;
  {
    OcppLinkGuard guard;
    OCPP_PRIV_STRUCT* link = OcppLink();
    if (zero) {
      log_send("ocpp boot pending!");
    } else {
      link->ocppOnline = 1;
      result = 1;
      log_send("ocpp boot OK!");
    }
    serialKnown = link->cbSerialKnown == 1;
    std::memcpy(serial, link->CPserialNo, sizeof(serial));
    cpInfo = link->InitOcppCPinfo;
  }
  // The board's serial number replaces the identity only once the board has reported it: an
  // answer that comes before the board's boot message would blank the identity.
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  // The comparison keeps an unchanged identity from being stored again at every boot answer.
  // Clearing the whole field first removes the tail of a longer old identity.
  if (serialKnown && cnf->IdCover != 0 && std::memcmp(serial, cnf->PileId, sizeof(serial)) != 0) {
    std::memset(cnf->PileId, 0, sizeof(cnf->PileId));
    std::memcpy(cnf->PileId, serial, sizeof(serial));
    CNF_SetUserCnf(cnf);
  }
  CNF_Unlock();
  // Called after the identity update, so that the callback finds the new PileId in the
  // configuration.
  if (cpInfo != nullptr) cpInfo();
  uint8_t out[7] = {result};
  std::memcpy(out + 1, d, 6);
  ComBoot(m.msgId, sizeof(out), out);
}

// The reply is an optional gun number, the day limit in two bytes and the online flag, so three or
// four bytes. With guns 1 and 3 flagged and the limit at 999, successive heartbeats send 01 03 E7
// flag, then 03 03 E7 flag, then 03 E7 flag.
void DealHeart(const DBUS_MSG_CELL& m) {
  uint8_t out[4];
  int n = 0;
  {
    OcppLinkGuard guard;
    OCPP_PRIV_STRUCT* link = OcppLink();
    const int guns = link->gunNum < OCPP_GUN_MAX_NUM ? link->gunNum : OCPP_GUN_MAX_NUM;
    for (int i = 0; i < guns; ++i) {
      if (link->gunInfo[i].heartSave != 0) {
        link->gunInfo[i].heartSave = 0;
        out[n++] = static_cast<uint8_t>(link->gunInfo[i].gunId);
        // One gun per heartbeat: the reply has room for a single gun number, and the other flags
        // wait for the next ones.
        break;
      }
    }
  }
  const uint16_t limit = g_dispatch.limitDay;
  out[n++] = static_cast<uint8_t>(limit >> 8);
  out[n++] = static_cast<uint8_t>(limit);
  // This waits for the client's answer, with a timeout of kOcppStatusTimeoutMs, so it must stay
  // outside the link guard. On failure the heartbeat still goes out with the previous flag.
  if (OcppDbusGetStatus() != 0) log_send("OcppDbusGetStatus error!");
  out[n++] = static_cast<uint8_t>(g_dispatch.isOnlineFlag.load());
  ComHeart(m.msgId, n, out);
}

// Forwards a stop as ComStop, unless it follows a card stop or, on a station without a screen, no
// gun was chosen by a remote stop. In those two cases the board gets a ComRemoteStop under the
// station's own message id, and only if byte 39 is 0. If several guns match, the last table entry
// counts.
void DealStop(const DBUS_MSG_CELL& m) {
  if (Short(m, 40)) return;
  const uint8_t* d = m.data.data();
  const Bytes guns = Guns(d);
  if (guns.empty()) return;
  const int g = guns.back();
  uint8_t out[22];
  out[0] = static_cast<uint8_t>(g);
  std::memcpy(out + 1, d + 3, 20);
  bool byCard = false;
  bool noChoice = false;
  int screen = 0;
  {
    OcppLinkGuard guard;
    OCPP_PRIV_STRUCT* link = OcppLink();
    screen = link->ScreenEn;
    // The gun number comes from the configuration table, so it is checked before it serves as an
    // index. Clearing the sign makes it count for one stop message only.
    if (g >= 1 && g <= OCPP_GUN_MAX_NUM && link->cardSendstopSign[g - 1] != 0) {
      link->cardSendstopSign[g - 1] = 0;
      byCard = true;
    } else if (link->gunChoose == 0 && screen == 0) {
      noChoice = true;
    } else if (screen == 0) {
      // Uses up the choice stored by OCPP_REMOTE_STOP, so the next stop without a new remote stop
      // takes the noChoice path.
      link->gunChoose = 0;
    }
  }
  if (byCard || noChoice) {
    if (d[39] == 0) {
      out[21] = 0xFF;
      ComRemoteStop(kOcppOwnMsgId, sizeof(out), out);
    }
    return;
  }
  out[21] = d[39];
  ComStop(m.msgId, sizeof(out), out);
}

// Here the first two bytes are a 1-based index into gunInfo, not looked up in the gun table; byte
// 2 is only echoed. Byte 3 equal to 0 sets the reservation, and any other value clears it, with
// status 3 unless it is 1. The client is answered directly, without a board command.
void DealReserve(const DBUS_MSG_CELL& m) {
  if (Short(m, 4)) return;
  const uint8_t* d = m.data.data();
  const int c = Be16(d);
  int guns = 0;
  {
    OcppLinkGuard guard;
    guns = OcppLink()->gunNum < OCPP_GUN_MAX_NUM ? OcppLink()->gunNum : OCPP_GUN_MAX_NUM;
  }
  if (c == 0 || c > guns) {
    Send(OCPP_RESERVE, m.msgId, Bytes{3});
    return;
  }
  uint8_t status = 0;
  {
    OcppLinkGuard guard;
    OCPP_GUN_INFO& gun = OcppLink()->gunInfo[c - 1];
    if (d[3] == 0) {
      gun.reserve = 1;
    } else {
      gun.reserve = 0;
      if (d[3] != 1) status = 3;
    }
  }
  Send(OCPP_RESERVE, m.msgId, Bytes{d[0], d[1], d[2], status});
}

// An all-zero triple addresses the whole station and is sent as the single gun number 0. The five
// value bytes are reversed for the board: 01 02 03 04 05 with unit 'A' for the station becomes 00
// 41 05 04 03 02 01. An unknown unit drops the call without an answer.
void DealLimit(const DBUS_MSG_CELL& m) {
  if (Short(m, 9)) return;
  const uint8_t* d = m.data.data();
  const char unit = static_cast<char>(d[8]);
  if (unit != 'W' && unit != 'w' && unit != 'A' && unit != 'a') return;
  Bytes out = (Be16(d) == 0 && d[2] == 0) ? Bytes{0} : Guns(d);
  out.push_back(d[8]);
  for (int i = 7; i >= 3; --i) out.push_back(d[i]);
  ComVIPower(m.msgId, static_cast<int>(out.size()), out.data());
}

void DealQrCode(const DBUS_MSG_CELL& m) {
  if (Short(m, 3)) return;
  const int gun = m.data[2];
  int guns = 0;
  {
    OcppLinkGuard guard;
    guns = OcppLink()->gunNum;
  }
  if (gun < 1 || gun > guns) return;
  char text[kQrTextMax + 1];
  // The text starts after the three address bytes; with exactly three bytes it is empty. It passes
  // the filter because it goes to the log.
  OcppPrintableText(m.data.data() + 3, static_cast<int>(m.data.size()) - 3, kQrTextMax, text);
  log_send("Get QRCode : %s", text);
}

// Runs on the dispatcher thread, so a slow case delays every queued call behind it. For an empty
// payload d may be null, hence a new case must check the length before it reads. Most cases
// replace the address triple with the matching gun numbers and pass the rest on under the client's
// message id.
void OcppDealMsg(const DBUS_MSG_CELL& m) {
  const uint8_t* d = m.data.data();
  switch (m.cmd) {
    case OCPP_BOOT: DealBoot(m); break;
    case OCPP_HEART: DealHeart(m); break;
    case OCPP_METERVAL:
      if (!Short(m, 3)) {
        const Bytes g = Guns(d);
        ComMeterVal(m.msgId, static_cast<int>(g.size()), g.data());
      }
      break;
    case OCPP_STOP: DealStop(m); break;
    case OCPP_START_METER:
      if (!Short(m, 3)) {
        const Bytes g = Guns(d);
        ComStartMeter(m.msgId, static_cast<int>(g.size()), g.data());
      }
      break;
    case OCPP_REMOTE_STOP: {
      if (Short(m, 40)) break;
      Bytes out = Guns(d);
      {
        OcppLinkGuard guard;
        if (OcppLink()->ScreenEn == 0) {
          // With several matching guns the last one stays, the same one DealStop picks with
          // guns.back().
          for (uint8_t g : out) OcppLink()->gunChoose = g;
        }
      }
      Append(&out, d + 3, 20);
      out.push_back(d[39]);
      ComRemoteStop(m.msgId, static_cast<int>(out.size()), out.data());
      break;
    }
    case OCPP_RESERVE: DealReserve(m); break;
    case OCPP_VIPOWER: DealLimit(m); break;
    case OCPP_UNLOCK:
      if (!Short(m, 3)) {
        const Bytes g = Guns(d);
        ComUnlock(m.msgId, static_cast<int>(g.size()), g.data());
      }
      break;
    case OCPP_RESET:
      if (!Short(m, 1)) ComReset(m.msgId, 1, d);
      break;
    case OCPP_CHANGEAVAIL: {
      if (Short(m, 4)) break;
      // The station as a whole is answered here at once; only single connectors lead to a board
      // command.
      if (Be16(d) == 0 && d[2] == 0) {
        Send(OCPP_CHANGEAVAIL, m.msgId, Bytes{0, 0, 0, d[3], 1});
        break;
      }
      Bytes out = Guns(d);
      out.push_back(d[3]);
      ComAvail(m.msgId, static_cast<int>(out.size()), out.data());
      break;
    }
    case OCPP_REMOTE_START: {
      if (Short(m, 39)) break;
      Bytes out = Guns(d);
      Append(&out, d + 3, 20);
      out.push_back(0);
      ComRemoteStart(m.msgId, static_cast<int>(out.size()), out.data());
      break;
    }
    case OCPP_CHARGE_START: {
      if (Short(m, 41)) break;
      Bytes out = Guns(d);
      Append(&out, d + 3, 20);
      out.push_back(d[39]);
      out.push_back(d[40]);
      ComChargeStart(m.msgId, static_cast<int>(out.size()), out.data());
      break;
    }
    case OCPP_DATATRANSFER: break;
    case OCPP_CPINFO:
      if (!Short(m, 1)) SetCpinfoStatus(d[0] != 0 ? 1 : 0);
      break;
    case OCPP_QRCODEREQ: DealQrCode(m); break;
    case OCPP_LIMITDAY: {
      if (Short(m, 2)) break;
      // Stored as well as forwarded, because later heartbeats repeat the limit to the board.
      g_dispatch.limitDay = Be16(d);
      const uint8_t out[4] = {1, d[0], d[1], static_cast<uint8_t>(g_dispatch.isOnlineFlag.load())};
      ComHeart(m.msgId, sizeof(out), out);
      break;
    }
    case OCPP_CARDTYPE_SET:
      if (!Short(m, 4)) ComCardTypeSet(m.msgId, 4, d);
      break;
    case OCPP_CARDTYPE_GET:
      if (!Short(m, 2)) ComCardTypeGet(m.msgId, 2, d);
      break;
    case OCPP_UPDATEWARE:
      // The pointer is loaded once, so a handler removed at this moment cannot turn the call into
      // a null call. The length is not checked here; the handler must do that itself.
      if (auto* handler = g_dispatch.updateHandler.load()) handler(m.msgId, d, static_cast<int>(m.data.size()));
      break;
    case OCPP_VIN: break;
    default: log_send("OcppDealMsg Unknow ocpp cmd!"); break;
  }
}

// The lock is released before the call is handled, so OcppDealData can queue more while a command
// is running. Stop is tested before the queue is looked at, so elements still waiting at shutdown
// are dropped.
void DealThread() {
  for (;;) {
    DBUS_MSG_CELL m;
    {
      std::unique_lock<std::mutex> lock(g_dispatch.queueLock);
      g_dispatch.queueCond.wait(lock, [] { return g_dispatch.stop.load() || !g_dispatch.queue.empty(); });
      if (g_dispatch.stop) return;
      m = std::move(g_dispatch.queue.front());
      g_dispatch.queue.pop_front();
    }
    OcppDealMsg(m);
  }
}

}  // namespace

// out must hold max + 1 bytes. Bytes from 0x7F up are replaced too, so a two-byte UTF-8 letter
// becomes "..". A len of zero or less gives an empty string.
void OcppPrintableText(const uint8_t* src, int len, int max, char* out) {
  int n = 0;
  for (int i = 0; i < len && n < max && src[i] != 0; ++i) {
    const uint8_t c = src[i];
    out[n++] = (c < 0x20 || c >= 0x7F) ? '.' : static_cast<char>(c);
  }
  out[n] = '\0';
}

int OcppInit(void (*InitOcppPara)(), void (*InitOcppCPinfo)()) {
  // A joinable thread serves as the sign that the link is already running.
  if (InitOcppPara == nullptr || g_dispatch.thread.joinable()) return -1;
  {
    OcppLinkGuard guard;
    *OcppLink() = OCPP_PRIV_STRUCT{};
  }
  g_dispatch.limitDay = 999;
  g_dispatch.isOnlineFlag = 0;
  // Must follow the reset above, which would wipe what it sets, and precede the reading of gunNum
  // below. It runs without the guard, so it may call OcppChgparaUpdate.
  InitOcppPara();
  {
    std::lock_guard<std::mutex> lock(g_dispatch.queueLock);
    g_dispatch.queue.clear();
    // Cleared before the thread starts; a stop left over from OcppUninit would end the new
    // dispatcher at once.
    g_dispatch.stop = false;
  }
  try {
    g_dispatch.thread = std::thread(DealThread);
  } catch (...) {
    log_send("ocpp pthread_create error!");
    return -1;
  }
  {
    OcppLinkGuard guard;
    OCPP_PRIV_STRUCT* link = OcppLink();
    link->InitOcppCPinfo = InitOcppCPinfo;
    const int guns = link->gunNum < OCPP_GUN_MAX_NUM ? link->gunNum : OCPP_GUN_MAX_NUM;
    for (int i = 0; i < guns; ++i) link->gunInfo[i].gunId = i + 1;
    link->getMsgEnable = 1;
  }
  g_dispatch.accept = true;
  return 0;
}

// Must not be called from the dispatcher thread, for example from the update handler, since a
// thread cannot join itself.
void OcppUninit() {
  g_dispatch.accept = false;
  {
    std::lock_guard<std::mutex> lock(g_dispatch.queueLock);
    g_dispatch.stop = true;
    g_dispatch.queueCond.notify_all();
  }
  // Joined without queueLock, which the dispatcher needs to wake up and see the stop. A call in
  // progress is finished first.
  if (g_dispatch.thread.joinable()) g_dispatch.thread.join();
  {
    std::lock_guard<std::mutex> lock(g_dispatch.queueLock);
    // Removes calls left by the dispatcher and any that passed the accept test just before it was
    // lowered.
    g_dispatch.queue.clear();
  }
  OcppLinkGuard guard;
  *OcppLink() = OCPP_PRIV_STRUCT{};
}

// Callable from any thread; it only copies and queues, and the work is done later by DealThread.
// The return value therefore says nothing about the outcome of the command.
int OcppDealData(int cmd, int datalen, const void* data, int msgId) {
  if (!g_dispatch.accept) return -1;
  if (datalen < 0 || datalen > OCPP_MAX_DATALEN || (datalen > 0 && data == nullptr)) {
    log_send("OcppDealData OCPP_MAX_DATALEN error!");
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_dispatch.queueLock);
  // The test comes before the insertion, so OCPP_MAX_MSGNUM + 1 elements can wait.
  if (static_cast<int>(g_dispatch.queue.size()) > OCPP_MAX_MSGNUM) {
    log_send("OcppDealData OCPP_MAX_MSGNUM error!");
    return -1;
  }
  try {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    g_dispatch.queue.push_back({cmd, msgId, Bytes(p, p + datalen)});
  } catch (...) {
    log_send("malloc error!");
    return -1;
  }
  g_dispatch.queueCond.notify_all();
  return 0;
}

void OcppSetUpdateHandler(void (*handler)(int msgId, const uint8_t* data, int len)) { g_dispatch.updateHandler = handler; }

int OcppQueuedCount() {
  std::lock_guard<std::mutex> lock(g_dispatch.queueLock);
  return static_cast<int>(g_dispatch.queue.size());
}

void OcppChgparaUpdate(int connNum, int ScreenEn) {
  OcppLinkGuard guard;
  OcppLink()->gunNum = connNum;
  OcppLink()->ScreenEn = ScreenEn;
}

// Layout: bytes 0 to 39 the pile id padded with zeros, 40 to 43 the group id high byte first, 44
// zero, 45 the number of EVSEs, then one byte per EVSE with its highest connector number. Table
// entries (1,1), (1,2) and (2,1) give 2 in byte 45, followed by 02 01.
void OcppCpInfoChange(const char* pileId, uint32_t groupId, int connNum) {
  // A count above the maximum falls back to 1, not to the maximum.
  int k = connNum > OCPP_GUN_MAX_NUM ? 1 : connNum;
  if (k < 0) k = 0;
  Bytes out(46, 0);
  if (pileId != nullptr) {
    for (int i = 0; i < 40 && pileId[i] != '\0'; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(pileId[i]);
  }
  out[40] = static_cast<uint8_t>(groupId >> 24);
  out[41] = static_cast<uint8_t>(groupId >> 16);
  out[42] = static_cast<uint8_t>(groupId >> 8);
  out[43] = static_cast<uint8_t>(groupId);
  uint32_t n = 0;
  std::vector<uint32_t> conns;
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  for (int i = 0; i < k; ++i) n = cnf->pwr[i].evseNum > n ? cnf->pwr[i].evseNum : n;
  // The number has to fit into byte 45; entries with a higher EVSE number are skipped in the loop
  // below.
  if (n > 255) n = 255;
  conns.assign(n, 0);
  for (int i = 0; i < k; ++i) {
    const uint32_t e = cnf->pwr[i].evseNum;
    if (e >= 1 && e <= n && cnf->pwr[i].connNum > conns[e - 1]) conns[e - 1] = cnf->pwr[i].connNum;
  }
  CNF_Unlock();
  out[45] = static_cast<uint8_t>(n);
  for (uint32_t c : conns) out.push_back(static_cast<uint8_t>(c));
  Send(OCPP_CPINFO, kOcppOwnMsgId, out);
  OcppLinkGuard guard;
  OcppLink()->gunNum = k;
}

// Blocks the calling thread until the answer or the timeout. The answer is used only if its
// length, function code, check bytes and data size all pass.
int OcppDbusGetStatus() {
  uint8_t frame[11] = {0xFF, 0x6A, 0xA6};
  const uint16_t id = OcppRandomMsgId();
  frame[3] = static_cast<uint8_t>(id >> 8);
  frame[4] = static_cast<uint8_t>(id);
  frame[5] = 0;
  frame[6] = 4;
  frame[7] = static_cast<uint8_t>(OCPP_STATUS_QUERY >> 8);
  frame[8] = static_cast<uint8_t>(OCPP_STATUS_QUERY & 0xFF);
  // The check covers bytes 3 to 8, leaving out the three fixed leading bytes.
  frame[9] = CRC16(frame + 3, 6, Hi);
  frame[10] = CRC16(frame + 3, 6, Lo);
  METHOD_DATA call{static_cast<int>(sizeof(frame)), frame, "OCPP.Message", kOcppStatusTimeoutMs};
  uint8_t rev[256];
  // Starts at -1 so that a call which sets no length fails the minimum test.
  int revlen = -1;
  const int rc = dbs_send_method_sync(&call, sizeof(rev), &revlen, rev);
  bool ok = false;
  if (rc != 0 || revlen < kStatusAnswerMin) {
    log_send("dbs_send_method_sync revlen < LIMIT_DBUS_DATA_MIN_LEN!");
  } else if (revlen >= kStatusAnswerMax) {
    log_send("Receive data too long = %d", revlen);
  } else if (Be16(rev + 7) != OCPP_STATUS_QUERY) {
    log_send("dismatch funcode < 0!");
  } else if (CRC16(rev + 3, static_cast<uint16_t>(revlen - 5), Hi) != rev[revlen - 2] ||
             CRC16(rev + 3, static_cast<uint16_t>(revlen - 5), Lo) != rev[revlen - 1]) {
    log_send("CRC Error!");
  } else if (revlen - 11 > kStatusDataMax) {
    log_send("revbuf too small!");
  } else if (revlen - 11 < 1) {
    log_send("status answer without data!");
  } else {
    ok = true;
  }
  if (!ok) {
    log_send("DbusSendRoutine error!");
    return -1;
  }
  // Byte 9 is the first data byte; the tests above make sure that there is at least one.
  g_dispatch.isOnlineFlag = rev[9];
  return 0;
}

int OcppIsOnlineFlag() { return g_dispatch.isOnlineFlag; }
uint16_t OcppLimitDay() { return g_dispatch.limitDay; }

// Each sender passes the caller's buffer on unchanged and differs only in the command code.
#define OCPP_SENDER(name, code) \
  int name(int msgId, const char* buf, int len) { return DbusAsync_SendOcppMsg(code, msgId, len, buf); }
OCPP_SENDER(OcppSendBoot, OCPP_BOOT)
OCPP_SENDER(OcppSendHeart, OCPP_HEART)
OCPP_SENDER(OcppCommonStart, OCPP_AUTHOR_START)
OCPP_SENDER(OcppMeterVal, OCPP_METERVAL)
OCPP_SENDER(OcppCommonStop, OCPP_STOP)
OCPP_SENDER(OcppStartMeter, OCPP_START_METER)
OCPP_SENDER(OcppVIPOWER, OCPP_VIPOWER)
OCPP_SENDER(OcppUnlock, OCPP_UNLOCK)
OCPP_SENDER(OcppReset, OCPP_RESET)
OCPP_SENDER(OcppChangeAvail, OCPP_CHANGEAVAIL)
OCPP_SENDER(OcppChargeStart, OCPP_CHARGE_START)
OCPP_SENDER(OcppCardTypeGet, OCPP_CARDTYPE_GET)
OCPP_SENDER(OcppSendVIN, OCPP_VIN)
#undef OCPP_SENDER

int OcppGetQrCode(int gunId) {
  // Gun number, high byte first, then a constant 1. The station's own message id is used because
  // this request answers no client call.
  const char out[3] = {static_cast<char>(gunId >> 8), static_cast<char>(gunId), 1};
  return DbusAsync_SendOcppMsg(OCPP_QRCODEREQ, kOcppOwnMsgId, sizeof(out), out);
}

// Only sends the query; unlike OcppDbusGetStatus it waits for no answer and leaves the online flag
// alone.
int OcppGetStatus(int msgId) { return DbusAsync_SendOcppMsg(OCPP_STATUS_QUERY, msgId, 0, nullptr); }
