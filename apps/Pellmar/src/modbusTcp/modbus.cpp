// The Modbus TCP service: settings, service thread, watchdog (see modbus.h).
#include "modbus.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dlog.h"
#include "libzq.h"
#include "mbinterface.h"
#include "mbtcp.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "station_path.h"

MBTCP_PRIV_STRUCT gMbTcpPriv;

namespace {

using Clock = std::chrono::steady_clock;

std::mutex gWakeLock;               // the sleeps of both threads
std::condition_variable gWake;
std::atomic<bool> gRebind{false};    // the port or address changed: listen again
std::thread gWatchdog;
int gLastFileMode = CLOSE_MODBUS_MODE;
std::mutex gOfflineLock;             // the watchdog step
uint32_t gOfflineGunState = GUN_Available;
std::atomic<bool (*)()> gIsUpdating{nullptr};

bool Stopping() { return gMbTcpPriv.statusMbTcpDeal != 0; }

// Sleeps ms unless the service is asked to end; false when it is.
bool Sleep(long ms) {
  std::unique_lock<std::mutex> lock(gWakeLock);
  return !gWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return Stopping(); });
}

bool AbortWaits() { return Stopping() || gRebind; }

void ModbusTcpAlarm() {
  const int mode = gMbTcpPriv.enable;
  bool (*updating)() = gIsUpdating;
  if (mode == CLOSE_MODBUS_MODE || (updating != nullptr && updating())) return;
  if (MBTCP_IsCharging(PwrCom_GetChgInfo().gunState)) ComReadPwrData(COM_CHGCURR_GET);
  if (mode == YLD_MODE) modbus_offlineDeal(10);
  else if (mode == HWB_MODE) modbus_offlineDeal(5);
}

// One tick a second of the monotonic clock; a late tick moves the next one on rather than
// catching up, so the fallback never comes early.
void WatchdogTask() {
  auto next = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(gWakeLock);
      if (gWake.wait_until(lock, next, [] { return Stopping(); })) return;
    }
    next += std::chrono::seconds(1);
    const auto now = Clock::now();
    if (next < now) next = now + std::chrono::seconds(1);
    ModbusTcpAlarm();
  }
}

void ModbusTcpDeal_task() {
  ComReadPwrData(COM_DEVINFO_GET);
  if (!Sleep(1000)) return;
  ComReadPwrData(COM_CHGKWH_GET);
  if (!Sleep(1000)) return;
  ComReadPwrData(COM_CHGVOLT_GET);
  MBTCP_ParaInit();
  MbPortEventInit();
  gWatchdog = std::thread(WatchdogTask);
  for (;;) {
    if (Stopping()) return;
    if (gRebind.exchange(false)) {
      MbTcpClose(1, 1);
      gMbTcpPriv.tcpinit = 0;
    }
    if (gMbTcpPriv.enable == CLOSE_MODBUS_MODE) {
      Sleep(1000);
    } else if (gMbTcpPriv.tcpinit == 1) {
      MbtcpPoll();
      Sleep(20);
    } else {
      const unsigned port = gMbTcpPriv.port;
      if (MbTcpInit(port, gMbTcpPriv.address) != nullptr) {
        gMbTcpPriv.tcpinit = 1;
        log_send("ModbusTcp******************MbTcpInit true");
        DLOG_DEBUG("MbTcpInit true");
      } else {
        DLOG_DEBUG("MbTcpInit false port:%d", static_cast<int>(port));
        Sleep(2000);
      }
    }
  }
}

}  // namespace

int ModbusParaFileRead() {
  std::lock_guard<std::mutex> lock(ModbusFileLock());
  bool opened = false;
  const std::string text = ModbusReadText(StationPath(kModbusFile), &opened);
  if (!opened) {
    printf("%s is not access\n", kModbusFile);
    return -1;
  }
  MODBUS_FILE_PARA p{};
  std::string why;
  if (ModbusParaParse(text.c_str(), &p, &why) != 0) {
    DLOG_WARN("%s refused: %s", kModbusFile, why.c_str());
    return -1;
  }
  const bool moved = gMbTcpPriv.port != 0 && (p.port != gMbTcpPriv.port || p.address != gMbTcpPriv.address);
  gMbTcpPriv.yld_safeCurrent = p.yld_safeCurrent;
  gMbTcpPriv.hwb_safeCurrent = p.hwb_safeCurrent;
  gMbTcpPriv.port = p.port;
  gMbTcpPriv.address = p.address;
  if (moved) {
    // Listen on the new port in place; the service thread closes and binds again.
    DLOG_INFO("ModbusTcp port %u: listening again", p.port);
    gRebind = true;
  }
  gMbTcpPriv.enable = static_cast<char>(p.enable);
  if (p.enable != gLastFileMode && p.enable == CLOSE_MODBUS_MODE) modbus_offlineDeal(0);
  gLastFileMode = p.enable;
  MbTcpWakeWaits();
  return 0;
}

void modbus_offlineDeal(unsigned limit) {
  std::lock_guard<std::mutex> lock(gOfflineLock);
  const int mode = gMbTcpPriv.enable;
  if (gMbTcpProtocol.timecnt < limit) {
    ++gMbTcpProtocol.timecnt;
    if (mode == HWB_MODE && gMbTcpProtocol.online == 1) {
      // A new session state on an online HWB client: back to 5 A until the client sets more.
      const uint32_t gun = PwrCom_GetChgInfo().gunState;
      if (gun != gOfflineGunState) {
        gOfflineGunState = gun;
        if (gun == GUN_Available || gun == GUN_Preparing || gun == GUN_Finishing) MBTCP_pwrLimit(5000, 'A');
      }
    }
    return;
  }
  gMbTcpProtocol.timecnt = 0;
  gMbTcpProtocol.online = 0;
  switch (mode) {
    case CLOSE_MODBUS_MODE:
      MBTCP_pwrLimit(static_cast<int64_t>(PwrCom_GetDevInfo().ratedCurrent) * 10, 'A');
      log_send(">>modbusTcp======》》》》》====close modbusTcp function\n");
      break;
    case YLD_MODE:
      MBTCP_pwrLimit(static_cast<int64_t>(gMbTcpPriv.yld_safeCurrent) * 1000, 'A');
      log_send(">>modbusTcp=====offline======》》》》》====YLD_MODE\n");
      break;
    case HWB_MODE:
      MBTCP_pwrLimit(static_cast<int64_t>(gMbTcpPriv.hwb_safeCurrent) * 1000, 'A');
      log_send(">>modbusTcp=====offline======》》》》》====HWB_MODE\n");
      break;
    default:
      break;
  }
}

int MbtcpPoll() {
  eMBEventType event = EV_READY;
  if (MbPortEventGet(&event) == 0) return 0;
  switch (event) {
    case EV_FRAME_RECEIVED:
      memcpy(&gMbTcpByteArray, &gMbTcpRxBuff, sizeof(gMbTcpByteArray));
      MbPortEventPost(EV_EXECUTE);
      break;
    case EV_EXECUTE:
      vTask_Modbus();
      MbTcpSendResponse(gMbTcpByteArray.buf, gMbTcpByteArray.size);
      break;
    default:
      break;
  }
  return 0;
}

int ModbusTcpInit() {
  if (gMbTcpPriv.thread_ModbusTask.joinable()) return -1;
  gMbTcpPriv.statusMbTcpDeal = 0;
  gMbTcpPriv.tcpinit = 0;
  gMbTcpPriv.port = 0;
  gMbTcpPriv.address = 0;
  gMbTcpPriv.yld_safeCurrent = 0;
  gMbTcpPriv.hwb_safeCurrent = 0;
  gRebind = false;
  if (ModbusParaFileRead() != 0) {
    log_send("ModbusTcp profile file read error");
    DLOG_DEBUG("ModbusTcp profile file read error ");
    gMbTcpPriv.enable = CLOSE_MODBUS_MODE;
    gMbTcpPriv.port = MB_TCP_DEFAULT_PORT;
  }
  MbTcpSetAbortCheck(AbortWaits);
  try {
    gMbTcpPriv.thread_ModbusTask = std::thread(ModbusTcpDeal_task);
  } catch (const std::system_error&) {
    DLOG_DEBUG("ModbusTcpDeal_task thread_creat error ");
    return -1;
  }
  // A program that ends through exit() stops the threads first (a running std::thread left to
  // the static destructors would abort the program).
  static bool stopAtExit = false;
  if (!stopAtExit) stopAtExit = std::atexit(ModbusTcpUnInit) == 0;
  return 0;
}

void ModbusTcpUnInit() {
  {
    std::lock_guard<std::mutex> lock(gWakeLock);
    gMbTcpPriv.statusMbTcpDeal = 1;
  }
  gWake.notify_all();
  MbTcpWakeWaits();
  if (gMbTcpPriv.thread_ModbusTask.joinable()) gMbTcpPriv.thread_ModbusTask.join();
  if (gWatchdog.joinable()) gWatchdog.join();
  MbTcpClose(1, 1);
  gMbTcpPriv.tcpinit = 0;
  gMbTcpPriv.enable = CLOSE_MODBUS_MODE;
  gMbTcpPriv.port = 0;
  gMbTcpPriv.address = 0;
  gMbTcpPriv.yld_safeCurrent = 0;
  gMbTcpPriv.hwb_safeCurrent = 0;
}

void ModbusTcp_SetUpdatingCheck(bool (*isUpdating)()) { gIsUpdating = isUpdating; }
