// The firmware-update exchange with the power board, its timed checks and the link restart.
#include "firmwareUpdate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "dbus_gateway.h"
#include "libzq.h"
#include "ocpp.h"
#include "pwrcom_deal.h"
#include "station_path.h"
#include "timetask.h"
#include "userCnf.h"

namespace {

// Message id on the answers to the board's 0xF1 to 0xF5; the update request 0xF0 carries the
// client's msg_id instead.
constexpr uint16_t kOwnMsgId = 0xFFFF;
constexpr int kDrainWaitMs = 5000;   // the confirmation answer's way onto the line
constexpr int kReopenRetryMs = 1000;
#define OTA_TAG "##########__UPDATE_##########: "

// The update state, under the module's lock.
struct UpdateState {
  int upadtemsgID = 0;
  int64_t startMs = 0;
  char path[kOtaMaxPathLen] = {};
  // Set by OTA_Request and cleared by EndLocked. The timed checks and the board handlers test it
  // under the lock before they act, except DealVersion, which answers at any time.
  bool TaskBeginSign = false;   // an update runs
  bool confirmed = false;       // the board's finished confirmation matched
  int UpdatePackNum = 0;        // 0xF2/0xF3/0xF4 since the last progress check
  int updateVersionBefore = 0;
  // -1 means no task, which DeleteTask skips.
  int overallTask = -1, progressTask = -1, successTask = -1;
};

// The module's state, reached only through the functions of this file.
struct FwUpdateModule {
  // Guards state and versionInfo. The link helper takes this lock through OTA_IsRunning while it
  // holds linkLock, so code holding this lock must release it before taking linkLock, or the two
  // can deadlock. The mutex is not recursive: Finish, OTA_IsRunning and OTA_GetVersionInfo must be
  // called without it.
  std::mutex lock;
  UpdateState state;  // under lock
  FILEINFO_STRUC versionInfo[OTA_MAX_ENTRIES]{};
  // Written under lock, but atomic so that OTA_IsComUpdating can read it without waiting for the
  // lock.
  std::atomic<bool> comUpdating{false};
  std::atomic<int> successRuns{0};
  // Only the pointer is kept, so a clock passed to OTA_Init must stay valid until OTA_Uninit has
  // returned.
  std::atomic<const station::Clock*> clock{nullptr};
  std::atomic<bool> initialised{false};
  std::atomic<uint64_t> reports{0}, closes{0}, reopens{0};

  // The link helper: closes the power-board link after a confirmation and reopens it after the
  // update (the dispatcher thread that handles the confirmation cannot stop its own link).
  std::thread linkThread;
  std::mutex linkLock;
  std::condition_variable linkCond;
  bool linkStop = false;     // under linkLock
  // A flag rather than a bare notify: a confirmation that arrives while the helper is still busy
  // with the previous one is picked up on its next round.
  bool closeWanted = false;  // under linkLock
};

FwUpdateModule g_fw;

int64_t NowMs() {
  // Loaded once, so the null check and the call use the same pointer even if OTA_Uninit clears it
  // in between.
  const station::Clock* c = g_fw.clock;
  return c != nullptr ? c->NowMs() : station::MonoClock::MonoNowMs();
}

void Report(int msgId, uint8_t result) {
  const char data[1] = {static_cast<char>(result)};
  DbusAsync_SendOcppMsg(OCPP_UPDATEWARE, msgId, 1, data);
  ++g_fw.reports;
}

// Resets the id as well, so deleting twice is harmless: DealFinished removes the progress task and
// EndLocked later passes over it.
void DeleteTask(int* id) {
  if (*id >= 0) DeleteTaskFromList(*id);
  *id = -1;
}

// Ends the running update with a result: under g_fw.lock; returns the msg_id to report to, or -1
// when no update runs (so each update is reported exactly once).
int EndLocked() {
  if (!g_fw.state.TaskBeginSign) return -1;
  g_fw.state.TaskBeginSign = false;
  g_fw.state.confirmed = false;
  g_fw.comUpdating = false;
  DeleteTask(&g_fw.state.overallTask);
  DeleteTask(&g_fw.state.progressTask);
  DeleteTask(&g_fw.state.successTask);
  return g_fw.state.upadtemsgID;
}

// The common end of an update for the timed checks and the board handlers. Several may get here
// for the same update; the first takes the msg_id from EndLocked, the others get -1 and send
// nothing. The report goes out after the lock is released.
void Finish(uint8_t result) {
  int msgId;
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    msgId = EndLocked();
  }
  if (msgId < 0) return;
  Report(msgId, result);
  // The helper tests OTA_IsRunning while holding linkLock. Taking that lock before notifying means
  // the wake-up cannot fall between its test and its sleep and be lost.
  std::lock_guard<std::mutex> lock(g_fw.linkLock);
  g_fw.linkCond.notify_all();  // the link helper may reopen the link now
}

void OverallTask(int) {
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    // The limit must be exceeded, not just reached. With 180 runs of 10 s the task lasts about 30
    // minutes, so it is still there when the 20 minutes are over.
    if (!g_fw.state.TaskBeginSign || NowMs() - g_fw.state.startMs <= kOtaOverallLimitMs) return;
  }
  Finish(kOtaResultFail);
}

// Counts and resets in one locked step, so each check sees just the messages since the one before.
// The first check comes one period after the request: a board that has sent only 0xF1 by then
// fails the update, because DealVersion does not count.
void ProgressTask(int) {
  bool stalled;
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    if (!g_fw.state.TaskBeginSign) return;
    stalled = g_fw.state.UpdatePackNum == 0;
    g_fw.state.UpdatePackNum = 0;
  }
  if (!stalled) return;
  for (int i = 0; i < 5; ++i) log_send("!!!m4 update progress error!!!");
  Finish(kOtaResultFail);
  CNF_Lock();
  CNF_SetUserCnf(GetUserCnfStruct());
  CNF_Unlock();
}

void SuccessTask(int) {
  // fetch_add returns the old value: the first run gives 0 + 1 = 1 and returns, the second gives 1
  // + 1 = 2 and reports, two periods of 6 s after the confirmation.
  if (g_fw.successRuns.fetch_add(1) + 1 < 2) return;
  Finish(kOtaResultSuccess);
}

// A negative id from a failed add is passed on unstarted; DeleteTask later ignores it.
int AddStarted(TimeTask fn, int period, int runs) {
  const int id = AddTaskToList(fn, 0, period, runs);
  if (id >= 0) StartTimeTask(id);
  return id;
}

// High byte first, keeping the low 16 bits: 300 (0x012C) becomes 01 2C.
void Be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void DealVersion(const COM_MSG_STRUCT* m) {
  if (m->datalen < 2) return;
  int ver;
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    g_fw.state.updateVersionBefore = m->data[0] << 8 | m->data[1];
    ver = g_fw.versionInfo[0].ver;
  }
  uint8_t out[4] = {1, 0};
  // The version goes out multiplied by 100: "a123" in the version file gives 12300, sent as 30 0C.
  Be16(out + 2, static_cast<uint32_t>(ver * 100));
  ComVersionInfo(kOwnMsgId, sizeof(out), out);
  log_send(OTA_TAG "function = 0xF1, version = %d", ver);
}

void DealPacketNum(const COM_MSG_STRUCT*) {
  uint16_t blocks;
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    // After a matching confirmation further requests are dropped, so they can neither count as
    // progress nor start the transfer again.
    if (!g_fw.state.TaskBeginSign || g_fw.state.confirmed) return;
    ++g_fw.state.UpdatePackNum;
    // Opens the packet phase: DealData refuses packets until this is set.
    g_fw.comUpdating = true;
    blocks = g_fw.versionInfo[0].blocknum;
  }
  uint8_t out[2];
  Be16(out, blocks);
  ComPacketNumber(kOwnMsgId, sizeof(out), out);
  log_send(OTA_TAG "function = 0xF2, packetsNum = %d", blocks);
}

void DealData(const COM_MSG_STRUCT* m) {
  if (m->datalen < 2) return;
  // Packet number, high byte first, counted from 1: packet 3 is read from offset (3 - 1) * 128 =
  // 256.
  const int p = m->data[0] << 8 | m->data[1];
  char mark;
  uint16_t blocks;
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    if (!g_fw.state.TaskBeginSign || g_fw.state.confirmed || !g_fw.comUpdating) return;
    if (p == 0) {
      log_send(OTA_TAG "function = 0xF3, packet 0 refused");  // packets count from 1
      return;
    }
    ++g_fw.state.UpdatePackNum;
    mark = g_fw.versionInfo[0].filemark;
    blocks = g_fw.versionInfo[0].blocknum;
  }
  // The packet number is echoed in front of the 128 data bytes. The answer keeps this size for the
  // last packet too: a 300-byte image has 3 packets, the last with 44 image bytes and 84 zeros.
  // OTA_Checksum pads the same way, so both sides add up the same bytes.
  uint8_t out[2 + OTA_PACKET_SIZE];
  Be16(out, static_cast<uint32_t>(p));
  if (OTA_GetFirmwareByOffset(mark, static_cast<long>(p - 1) * OTA_PACKET_SIZE, out + 2, OTA_PACKET_SIZE) != 0)
    log_send("'*.bin' file open failed!!!!");
  ComFirmwareData(kOwnMsgId, sizeof(out), out);
  log_send(OTA_TAG "function = 0xF3, packetNo = [%d], process = [%d%%]", p, blocks > 0 ? p * 100 / blocks : 0);
}

void DealFinished(const COM_MSG_STRUCT* m) {
  if (m->datalen < 6) return;
  const uint8_t* d = m->data;
  const uint32_t boardCount = static_cast<uint32_t>(d[0] << 8 | d[1]);
  // Each byte is widened before the shift, as d[2] << 24 on a plain int could run into the sign
  // bit.
  const uint32_t boardSum = static_cast<uint32_t>(d[2]) << 24 | static_cast<uint32_t>(d[3]) << 16 |
                            static_cast<uint32_t>(d[4]) << 8 | d[5];
  char mark;
  uint16_t blocks;
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    if (!g_fw.state.TaskBeginSign || g_fw.state.confirmed) return;
    ++g_fw.state.UpdatePackNum;
    mark = g_fw.versionInfo[0].filemark;
    blocks = g_fw.versionInfo[0].blocknum;
  }
  uint32_t sum = 0;
  // Reads the whole image, so it runs without the lock; the timed checks can end the update
  // meanwhile, which is why TaskBeginSign is tested again below.
  const bool read = OTA_Checksum(mark, blocks, &sum);
  const bool match = read && sum == boardSum && boardCount == blocks;
  // The answer repeats the board's count and checksum, followed by the verdict (1 match, 0
  // mismatch) and a zero byte.
  uint8_t out[8];
  std::memcpy(out, d, 6);
  out[6] = match ? 1 : 0;
  out[7] = 0;
  ComFinishedConf(kOwnMsgId, sizeof(out), out);
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    if (g_fw.state.TaskBeginSign) {
      // The board sends no more packets from here on, so the progress check would take the 12 s
      // wait for a stall. The overall limit keeps running.
      DeleteTask(&g_fw.state.progressTask);
      if (match) {
        g_fw.state.confirmed = true;
        // Must be zeroed before the task starts, or runs left over from an earlier update would
        // bring the success report too early.
        g_fw.successRuns = 0;
        g_fw.state.successTask = AddStarted(SuccessTask, kOtaSuccessPeriodMs, 2);
      } else {
        failed = true;
      }
    }
  }
  // Called after the block above because Finish takes the same lock.
  if (failed) Finish(kOtaResultFail);
  log_send(OTA_TAG "function = 0xF4, packetsNum = [%d], [%d], crcSum = [%x], [%x]", static_cast<int>(boardCount),
           blocks, boardSum, sum);
  std::lock_guard<std::mutex> lock(g_fw.linkLock);
  // Requested after a mismatch as well. The update has then already ended, so the helper closes
  // the link and reopens it without a long wait.
  g_fw.closeWanted = true;
  g_fw.linkCond.notify_all();
}

void DealFailed(const COM_MSG_STRUCT*) {
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    // Unlike the other handlers this one does not test confirmed: a 0xF5 during the wait after a
    // match still ends the update as failed, and EndLocked removes the pending success task.
    if (!g_fw.state.TaskBeginSign) return;
    g_fw.comUpdating = false;
    DeleteTask(&g_fw.state.progressTask);
  }
  const uint8_t out[2] = {0, 0};
  ComFailedUpdateResponse(kOwnMsgId, sizeof(out), out);
  log_send(OTA_TAG "function = 0xF5, update fail");
  Finish(kOtaResultFail);
}

// Sleeps until the condition holds, the helper is told to stop or the time is up; false only for
// the last. The condition runs with linkLock held, so it must not take that lock itself.
bool LinkWait(int ms, const std::function<bool()>& until) {
  std::unique_lock<std::mutex> lock(g_fw.linkLock);
  return g_fw.linkCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_fw.linkStop || until(); });
}

void LinkThread() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g_fw.linkLock);
      g_fw.linkCond.wait(lock, [] { return g_fw.linkStop || g_fw.closeWanted; });
      if (g_fw.linkStop) return;
      // Cleared before the work starts, so a request made during the close or reopen is kept for
      // the next round.
      g_fw.closeWanted = false;
    }
    // The confirmation's answer first: the sender writes every message it has taken before it
    // stops, so an empty send list means the answer is on the line.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainWaitMs);
    // Looks again every 5 ms and gives up after 5 s, so a stuck line cannot keep the link open for
    // good.
    while (Com_QueuedCount(1) > 0 && std::chrono::steady_clock::now() < end) {
      if (LinkWait(5, [] { return false; })) break;
    }
    Com_Uninit();
    ++g_fw.closes;
    // Open it again for the restarted board once the update has ended.
    LinkWait(24 * 3600 * 1000, [] { return !OTA_IsRunning(); });
    // Skipped when the link is already running again. A stop request is looked at before each
    // attempt, and then the link stays closed.
    while (!Com_IsRunning()) {
      {
        std::lock_guard<std::mutex> lock(g_fw.linkLock);
        if (g_fw.linkStop) return;
      }
      if (Com_Init() == 0) {
        ++g_fw.reopens;
        break;
      }
      LinkWait(kReopenRetryMs, [] { return false; });
    }
  }
}

void OcppHook(int msgId, const uint8_t* data, int len) { OTA_Request(msgId, data, len); }

}  // namespace

int OTA_PreProcess() {
  std::string path = StationPath(kOtaVersionFile);
  if (access(path.c_str(), F_OK) != 0) path = StationPath(kOtaVersionFileMedia);
  FILEINFO_STRUC entries[OTA_MAX_ENTRIES];
  char line[OTA_LINE_BUF] = {};
  if (access(path.c_str(), F_OK) != 0) {
    log_send(OTA_TAG "access verfile ERR");
    log_send(OTA_TAG "verfile ERR");
    return -1;
  }
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    log_send(OTA_TAG "open verfile ERR");
    log_send(OTA_TAG "verfile ERR");
    return -1;
  }
  const bool got = std::fgets(line, sizeof(line), f) != nullptr;
  std::fclose(f);
  if (!got || OTA_ParseVersionLine(line, entries) != 0) {
    log_send(OTA_TAG "verfile ERR");
    return -1;
  }
  // The parser fills entries without gaps, so the first zero mark ends the list.
  for (int i = 0; i < OTA_MAX_ENTRIES && entries[i].filemark != 0; ++i) {
    long size = 0;
    const int fd = OTA_OpenImage(entries[i].filemark, &size);
    if (fd >= 0) close(fd);
    entries[i].filesize = fd >= 0 ? size : 0;
    entries[i].blocknum = OTA_BlockNum(entries[i].filesize);
    log_send(OTA_TAG "[%d], filemark is [%c], ver is [%d], filesize is [%d]kB, blcoknum is [%d]!", i,
             entries[i].filemark, entries[i].ver, static_cast<int>(entries[i].filesize / 1024), entries[i].blocknum);
  }
  // The table is replaced only after the whole file was read; every error path above leaves the
  // previous one in place.
  std::lock_guard<std::mutex> lock(g_fw.lock);
  std::memcpy(g_fw.versionInfo, entries, sizeof(g_fw.versionInfo));
  return 0;
}

FILEINFO_STRUC OTA_GetVersionInfo(int index) {
  if (index < 0 || index >= OTA_MAX_ENTRIES) return FILEINFO_STRUC{};
  std::lock_guard<std::mutex> lock(g_fw.lock);
  return g_fw.versionInfo[index];
}

void OTA_Request(int msgId, const uint8_t* data, int len) {
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    if (g_fw.state.TaskBeginSign) {
      log_send(OTA_TAG "an update runs, request ignored");
      return;
    }
  }
  // Only the OCPP dispatcher calls this, one request at a time: no second request can start
  // between the check above and the start below.
  bool ok = OTA_PreProcess() == 0;
  FILEINFO_STRUC first = OTA_GetVersionInfo(0);
  // Also catches an empty first line: OTA_ParseVersionLine accepts it with all entries cleared, so
  // entry 0 has no packets.
  if (ok && first.blocknum == 0) {
    log_send(OTA_TAG "image of entry 0 missing or empty");
    ok = false;
  }
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    g_fw.state.upadtemsgID = msgId;
    g_fw.state.startMs = NowMs();
    std::memset(g_fw.state.path, 0, sizeof(g_fw.state.path));
    // At most 32 bytes are copied; a path that fills them has no terminating zero.
    if (data != nullptr && len > 0) std::memcpy(g_fw.state.path, data, static_cast<size_t>(len < kOtaMaxPathLen ? len : kOtaMaxPathLen));
    if (ok) {
      g_fw.state.TaskBeginSign = true;
      g_fw.state.confirmed = false;
      g_fw.state.UpdatePackNum = 0;
      g_fw.comUpdating = false;
      g_fw.state.overallTask = AddStarted(OverallTask, kOtaCheckPeriodMs, kOtaCheckRuns);
      g_fw.state.progressTask = AddStarted(ProgressTask, kOtaCheckPeriodMs, kOtaCheckRuns);
    }
  }
  // Reported directly rather than through Finish, which would send nothing because no update was
  // started.
  if (!ok) {
    Report(msgId, kOtaResultFail);
    return;
  }
  const uint8_t out[2] = {0, 0};
  // Sent last: the state and both checks are already in place when the board's first answer
  // arrives.
  ComUpdateRequest(msgId, sizeof(out), out);
  log_send(OTA_TAG "function = 0xF0");
}

void OTA_DealComMsg(const COM_MSG_STRUCT* m) {
  // With this check the handlers only have to compare datalen with the bytes they read.
  if (m == nullptr || (m->datalen > 0 && m->data == nullptr)) return;
  switch (m->cmd) {
    case COM_VERSIONINFO: DealVersion(m); break;
    case COM_PACKETNUM: DealPacketNum(m); break;
    case COM_FIRMWAREDATA: DealData(m); break;
    case COM_FINISHEDCONF: DealFinished(m); break;
    case COM_FAILEDCONF: DealFailed(m); break;
    default: break;
  }
}

bool OTA_IsRunning() {
  std::lock_guard<std::mutex> lock(g_fw.lock);
  return g_fw.state.TaskBeginSign;
}

bool OTA_IsComUpdating() { return g_fw.comUpdating; }

OtaStats OTA_GetStats() { return OtaStats{g_fw.reports, g_fw.closes, g_fw.reopens}; }

int OTA_Init(const station::Clock* clock) {
  if (g_fw.initialised.exchange(true)) return -1;
  g_fw.clock = clock;
  g_fw.reports = g_fw.closes = g_fw.reopens = 0;
  {
    // A stop flag left from an earlier OTA_Uninit would end the new helper at once, so it is
    // cleared before the thread starts.
    std::lock_guard<std::mutex> lock(g_fw.linkLock);
    g_fw.linkStop = false;
    g_fw.closeWanted = false;
  }
  g_fw.linkThread = std::thread(LinkThread);
  OcppSetUpdateHandler(OcppHook);
  PwrCom_SetFirmwareHandler(OTA_DealComMsg);
  return 0;
}

void OTA_Uninit() {
  if (!g_fw.initialised.exchange(false)) return;
  // The handlers go first, then the helper, then the state, so that the sources of new work are
  // removed before what they use.
  OcppSetUpdateHandler(nullptr);
  PwrCom_SetFirmwareHandler(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_fw.linkLock);
    g_fw.linkStop = true;
    g_fw.linkCond.notify_all();
  }
  // Joined without linkLock, which the helper needs to see the stop flag and return.
  if (g_fw.linkThread.joinable()) g_fw.linkThread.join();
  {
    std::lock_guard<std::mutex> lock(g_fw.lock);
    // The returned msg_id is dropped on purpose: the timed tasks are removed but the client gets
    // no result.
    EndLocked();
    g_fw.state = UpdateState{};
  }
  g_fw.clock = nullptr;
}
