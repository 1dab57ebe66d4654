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
#include "whole_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// The service's state, reached only through the functions of this file (the settings and status
// record also through MbTcpPriv()).
struct ModbusPriv {
  MBTCP_PRIV_STRUCT priv;
  std::mutex wakeLock;               // the sleeps of both threads
  std::condition_variable wake;
  std::atomic<bool> rebind{false};    // the port or address changed: listen again
  std::thread watchdog;
  int lastFileMode = CLOSE_MODBUS_MODE;
  std::mutex offlineLock;             // the watchdog step
  uint32_t offlineGunState = GUN_Available;
  std::atomic<bool (*)()> isUpdating{nullptr};
};

ModbusPriv g_modbus;

bool Stopping() { return g_modbus.priv.statusMbTcpDeal != 0; }

// Sleeps ms unless the service is asked to end; false when it is.
bool Sleep(long ms) {
  std::unique_lock<std::mutex> lock(g_modbus.wakeLock);
  return !g_modbus.wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return Stopping(); });
}

bool AbortWaits() { return Stopping() || g_modbus.rebind; }

void ModbusTcpAlarm() {
  const int mode = g_modbus.priv.enable;
  bool (*updating)() = g_modbus.isUpdating;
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
      std::unique_lock<std::mutex> lock(g_modbus.wakeLock);
      if (g_modbus.wake.wait_until(lock, next, [] { return Stopping(); })) return;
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
  g_modbus.watchdog = std::thread(WatchdogTask);
  for (;;) {
    if (Stopping()) return;
    if (g_modbus.rebind.exchange(false)) {
      MbTcpClose(1, 1);
      g_modbus.priv.tcpinit = 0;
    }
    if (g_modbus.priv.enable == CLOSE_MODBUS_MODE) {
      Sleep(1000);
    } else if (g_modbus.priv.tcpinit == 1) {
      MbtcpPoll();
      Sleep(20);
    } else {
      const unsigned port = g_modbus.priv.port;
      if (MbTcpInit(port, g_modbus.priv.address) != nullptr) {
        g_modbus.priv.tcpinit = 1;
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

MBTCP_PRIV_STRUCT& MbTcpPriv() { return g_modbus.priv; }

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
  const bool moved = g_modbus.priv.port != 0 && (p.port != g_modbus.priv.port || p.address != g_modbus.priv.address);
  g_modbus.priv.yld_safeCurrent = p.yld_safeCurrent;
  g_modbus.priv.hwb_safeCurrent = p.hwb_safeCurrent;
  g_modbus.priv.port = p.port;
  g_modbus.priv.address = p.address;
  if (moved) {
    // Listen on the new port in place; the service thread closes and binds again.
    DLOG_INFO("ModbusTcp port %u: listening again", p.port);
    g_modbus.rebind = true;
  }
  g_modbus.priv.enable = static_cast<char>(p.enable);
  if (p.enable != g_modbus.lastFileMode && p.enable == CLOSE_MODBUS_MODE) modbus_offlineDeal(0);
  g_modbus.lastFileMode = p.enable;
  MbTcpWakeWaits();
  return 0;
}

void modbus_offlineDeal(unsigned limit) {
  std::lock_guard<std::mutex> lock(g_modbus.offlineLock);
  const int mode = g_modbus.priv.enable;
  if (MbTcpProtocol().timecnt < limit) {
    ++MbTcpProtocol().timecnt;
    if (mode == HWB_MODE && MbTcpProtocol().online == 1) {
      // A new session state on an online HWB client: back to 5 A until the client sets more.
      const uint32_t gun = PwrCom_GetChgInfo().gunState;
      if (gun != g_modbus.offlineGunState) {
        g_modbus.offlineGunState = gun;
        if (gun == GUN_Available || gun == GUN_Preparing || gun == GUN_Finishing) MBTCP_pwrLimit(5000, 'A');
      }
    }
    return;
  }
  MbTcpProtocol().timecnt = 0;
  MbTcpProtocol().online = 0;
  switch (mode) {
    case CLOSE_MODBUS_MODE:
      MBTCP_pwrLimit(static_cast<int64_t>(PwrCom_GetDevInfo().ratedCurrent) * 10, 'A');
      log_send(">>modbusTcp======》》》》》====close modbusTcp function\n");
      break;
    case YLD_MODE:
      MBTCP_pwrLimit(static_cast<int64_t>(g_modbus.priv.yld_safeCurrent) * 1000, 'A');
      log_send(">>modbusTcp=====offline======》》》》》====YLD_MODE\n");
      break;
    case HWB_MODE:
      MBTCP_pwrLimit(static_cast<int64_t>(g_modbus.priv.hwb_safeCurrent) * 1000, 'A');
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
      memcpy(&MbTcpByteArray(), &MbTcpRxBuff(), sizeof(MbTcpByteArray()));
      MbPortEventPost(EV_EXECUTE);
      break;
    case EV_EXECUTE:
      vTask_Modbus();
      MbTcpSendResponse(MbTcpByteArray().buf, MbTcpByteArray().size);
      break;
    default:
      break;
  }
  return 0;
}

int ModbusTcpInit() {
  if (g_modbus.priv.thread_ModbusTask.joinable()) return -1;
  g_modbus.priv.statusMbTcpDeal = 0;
  g_modbus.priv.tcpinit = 0;
  g_modbus.priv.port = 0;
  g_modbus.priv.address = 0;
  g_modbus.priv.yld_safeCurrent = 0;
  g_modbus.priv.hwb_safeCurrent = 0;
  g_modbus.rebind = false;
  {
    // Saves cut short (a kill, a power cut) leave their temporary files beside modbus.json.
    std::lock_guard<std::mutex> lock(ModbusFileLock());
    for (const std::string& stale : RemoveStaleTemps(StationPath(kModbusFile))) {
      DLOG_WARN("removed %s, left by an interrupted save", stale.c_str());
    }
  }
  if (ModbusParaFileRead() != 0) {
    log_send("ModbusTcp profile file read error");
    DLOG_DEBUG("ModbusTcp profile file read error ");
    g_modbus.priv.enable = CLOSE_MODBUS_MODE;
    g_modbus.priv.port = MB_TCP_DEFAULT_PORT;
  }
  MbTcpSetAbortCheck(AbortWaits);
  try {
    g_modbus.priv.thread_ModbusTask = std::thread(ModbusTcpDeal_task);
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
    std::lock_guard<std::mutex> lock(g_modbus.wakeLock);
    g_modbus.priv.statusMbTcpDeal = 1;
  }
  g_modbus.wake.notify_all();
  MbTcpWakeWaits();
  if (g_modbus.priv.thread_ModbusTask.joinable()) g_modbus.priv.thread_ModbusTask.join();
  if (g_modbus.watchdog.joinable()) g_modbus.watchdog.join();
  MbTcpClose(1, 1);
  g_modbus.priv.tcpinit = 0;
  g_modbus.priv.enable = CLOSE_MODBUS_MODE;
  g_modbus.priv.port = 0;
  g_modbus.priv.address = 0;
  g_modbus.priv.yld_safeCurrent = 0;
  g_modbus.priv.hwb_safeCurrent = 0;
}

void ModbusTcp_SetUpdatingCheck(bool (*isUpdating)()) { g_modbus.isUpdating = isUpdating; }
