// The card task: default start and stop of charging by card.
#include "card_task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cardreader.h"
#include "libzq.h"
#include "ocpp.h"
#include "ocpp_link.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "userCnf.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kCardIdLen = 16;
constexpr int kIdFieldLen = 20;
constexpr uint8_t kByLocalCard = 3;
constexpr uint16_t kOwnMsgId = 0xFFFF;

enum { kNone = 0, kStart = 1, kStop = 2 };

// The task's own state, reached only through the functions of this file.
struct CardTaskPriv {
  std::thread thread;
  std::mutex stopLock;
  std::condition_variable stopWake;  // ends the turn's sleep at once on stop
  bool stop = false;                 // under stopLock
};

CardTaskPriv g_task;

struct TaskState {
  int pending = kNone;
  uint8_t cardId[kCardIdLen] = {};
  int lastStatus = 0;
  int chooseTurns = 0;
};

bool Charging(int status) { return status == 2 || status == 3 || status == 4; }

// The gun numbers (start) or triples (stop) of the gun-table entries numbered g.
Bytes GunEntries(int g, bool triples) {
  Bytes out;
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  const uint32_t count = cnf->PwrCount < static_cast<uint32_t>(GUN_MAX_NUM) ? cnf->PwrCount : GUN_MAX_NUM;
  for (uint32_t i = 0; i < count; ++i) {
    if (cnf->pwr[i].no != static_cast<uint32_t>(g)) continue;
    if (triples) {
      out.push_back(static_cast<uint8_t>(cnf->pwr[i].evseNum >> 8));
      out.push_back(static_cast<uint8_t>(cnf->pwr[i].evseNum));
      out.push_back(static_cast<uint8_t>(cnf->pwr[i].connNum));
    } else {
      out.push_back(static_cast<uint8_t>(g));
    }
  }
  CNF_Unlock();
  return out;
}

uint32_t GunMeter(int g) {
  if (g < 1 || g > OCPP_GUN_MAX_NUM) return 0;
  OcppLinkGuard guard;
  return OcppLink()->gunInfo[g - 1].metervalue;
}

void SendStart(const TaskState& s, int g) {
  Bytes out = GunEntries(g, false);
  const size_t id = out.size();
  out.resize(id + kIdFieldLen, 0);
  std::memcpy(out.data() + id, s.cardId, kCardIdLen);
  out.push_back(kByLocalCard);
  const uint32_t energy = PwrCom_SubstituteEnergy(GunMeter(g));
  PwrCom_UpdateChgInfo([&](PwrComChgData& c) {
    c.beginEnergy = energy;
    c.curEnergy = energy;
    std::memcpy(c.cardRfid, s.cardId, sizeof(c.cardRfid));
  });
  ComRemoteStart(kOwnMsgId, static_cast<int>(out.size()), out.data());
}

// g 0: the stop of a station whose gun choice was dropped (EVSE 0, connector 0, meter 0).
void SendStop(const TaskState& s, int g) {
  Bytes out = g >= 1 ? GunEntries(g, true) : Bytes(3, 0);
  const uint32_t meter = g >= 1 ? GunMeter(g) : 0;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(meter >> shift));
  out.push_back(SR_CARD);
  out.insert(out.end(), s.cardId, s.cardId + kCardIdLen);
  out.insert(out.end(), kIdFieldLen, 0);
  out.push_back(kByLocalCard);
  if (g >= 1) {
    PwrCom_UpdateChgInfo([&](PwrComChgData& c) {
      c.curEnergy = meter;
      std::memcpy(c.cardRfid, s.cardId, sizeof(c.cardRfid));
    });
  }
  OcppCommonStop(kOwnMsgId, reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size()));
}

void Turn(TaskState& s) {
  int g = 0;
  int screen = 0;
  int guns = 0;
  {
    OcppLinkGuard guard;
    g = OcppLink()->gunChoose;
    screen = OcppLink()->ScreenEn;
    guns = OcppLink()->gunNum;
  }
  // 1-3. The action a card asked for on the last turn.
  if (s.pending == kStart && g >= 1) {
    SendStart(s, g);
    s.pending = kNone;
    log_send("Default CardStart charging of Gun [%d]!", g);
    OcppLinkGuard guard;
    OcppLink()->gunChoose = 0;
  } else if (s.pending == kStop && g >= 1) {
    // Marked before the stop goes out: the OCPP client's answer may come back at once, and it
    // reaches the board as a stop by card only when the mark is already there.
    {
      OcppLinkGuard guard;
      if (g <= OCPP_GUN_MAX_NUM) OcppLink()->cardSendstopSign[g - 1] = 1;
    }
    SendStop(s, g);
    s.pending = kNone;
    log_send("Default CardStop charging of Gun [%d]!", g);
    OcppLinkGuard guard;
    OcppLink()->gunChoose = 0;
  } else if (s.pending == kStop && g == 0 && screen == 0) {
    SendStop(s, 0);
    s.pending = kNone;
    log_send("Default CardStop charging of Gun [%d]!", g);
  }
  // 4. A new card?
  uint8_t id[kCardIdTextSize] = {};
  const int got = CardReader_GetCardData(id);
  int status = 0;
  {
    OcppLinkGuard guard;
    status = OcppLink()->gunInfo[0].chargingStatus;
  }
  if (status != s.lastStatus) {
    log_send("!!!chargingStatus changed,now %d", status);
    s.lastStatus = status;
  }
  // 5.
  if (got == 1) {
    log_send("Into TimeTaskWaitCardReader!");
    std::memcpy(s.cardId, id, kCardIdLen);
    int chosen = 0;
    int chosenStatus = 0;
    {
      OcppLinkGuard guard;
      OCPP_PRIV_STRUCT* link = OcppLink();
      if (guns >= 1) link->gunChoose = guns;
      chosen = link->gunChoose;
      if (chosen >= 1 && chosen <= OCPP_GUN_MAX_NUM) chosenStatus = link->gunInfo[chosen - 1].chargingStatus;
    }
    if (screen == 0) {
      if (chosen >= 1 && Charging(chosenStatus)) {
        s.pending = kStop;
      } else if (chosen >= 1) {
        s.pending = kStart;
        log_send("Default Card ask for metervalue of Gun [%d]!", chosen);
      }
    }
  }
  // 6. A gun choice lapses.
  OcppLinkGuard guard;
  if (OcppLink()->gunChoose != 0) {
    if (++s.chooseTurns > kCardTaskChooseTurns) {
      OcppLink()->gunChoose = 0;
      s.chooseTurns = 0;
      log_send("!!!!Clear GunChoose to Gun [%d]!!!!", 0);
    }
  } else {
    s.chooseTurns = 0;
  }
}

void TaskThread() {
  TaskState s;
  for (;;) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCardTaskTurnMs);
    Turn(s);
    // One sleep to the end of the turn; a stop wakes it.
    std::unique_lock<std::mutex> lock(g_task.stopLock);
    if (g_task.stopWake.wait_until(lock, end, [] { return g_task.stop; })) return;
  }
}

}  // namespace

int CardTask_Start() {
  if (g_task.thread.joinable()) return -1;
  {
    std::lock_guard<std::mutex> lock(g_task.stopLock);
    g_task.stop = false;
  }
  try {
    g_task.thread = std::thread(TaskThread);
  } catch (...) {
    log_send("card task pthread_create error!");
    return -1;
  }
  return 0;
}

void CardTask_Stop() {
  {
    std::lock_guard<std::mutex> lock(g_task.stopLock);
    g_task.stop = true;
  }
  g_task.stopWake.notify_all();
  if (g_task.thread.joinable()) g_task.thread.join();
}
