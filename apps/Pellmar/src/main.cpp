// Pellmar, the station controller: start-up in order, then the 500 ms main loop.
//
//   Pellmar [log file]      (what follows the log file is passed over; an option is no log file)
//   Pellmar -h | --help
//
// Start order: the process log, the configuration directory, core files, the timed-task
// scheduler, the D-Bus gateway "OCPPGATEWAY", the user configuration, the card reader and its
// task, the meters, the OCPP link, the power-board port and link (with Bluetooth), the Modbus TCP
// slave, the main loop. SIGTERM leaves the main loop (or the wait for the power-board port) for
// the orderly stop.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bluetooth.h"
#include "card_task.h"
#include "cardreader.h"
#include "dbus_gateway.h"
#include "dlog.h"
#include "firmwareUpdate.h"
#include "libzq.h"
#include "Meter.h"
#include "main_status.h"
#include "modbus.h"
#include "ocpp.h"
#include "ocpp_link.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "station_path.h"
#include "timetask.h"
#include "userCnf.h"

namespace {

constexpr const char* kVersionTag = "Quilon_Pellmar_0_7";
constexpr const char* kPowerBoardPort = "/dev/ttymxc4";
constexpr int kMainLoopMs = 500;
constexpr const char* kUsage = "usage: Pellmar [log file]\n       Pellmar -h | --help\n";

volatile sig_atomic_t g_termRequested = 0;

void OnTerm(int) { g_termRequested = 1; }

void InstallTermHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

// True once SIGTERM arrived; the first call that sees it logs it.
bool TermRequested() {
  static bool logged = false;
  if (g_termRequested == 0) return false;
  if (!logged) {
    DLOG_INFO("SIGTERM: orderly stop");
    logged = true;
  }
  return true;
}

void SleepMs(long ms) {
  timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

int AllowCoreDebug() {
  struct rlimit limit {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &limit) != 0) {
    DLOG_ERR("Error: setrlimit failed");
    return -1;
  }
  return 0;
}

// Start-up callbacks of the OCPP link.
void InitOcppPara() {
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  const int count = static_cast<int>(cnf->PwrCount);
  const int screen = static_cast<int>(cnf->ScreenEn);
  CNF_Unlock();
  OcppChgparaUpdate(count, screen);
}

void InitOcppCPinfo() {
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  char pileId[CNF_PILEID_LENGTH + 1];
  memcpy(pileId, cnf->PileId, sizeof(pileId));
  const uint32_t group = cnf->PileGroupId;
  const int count = static_cast<int>(cnf->PwrCount);
  CNF_Unlock();
  OcppCpInfoChange(pileId, group, count);
  InitOcppPara();
}

// Start-up callback of the card reader: the block and key of the user configuration.
int InitCardReaderPara() {
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  const uint8_t block = cnf->CardBlock;
  uint8_t key[CNF_CARDKEY_LENGTH];
  memcpy(key, cnf->CardKey, sizeof(key));
  CNF_Unlock();
  CardReader_SetBlockNum(block);
  CardReader_SetCodeA(key);
  return 0;
}

bool PathExists(const char* path) {
  struct stat st {};
  return stat(StationPath(path).c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const char* logPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc > 1) {
    // An option is never a log file name.
    if (argv[1][0] == '-') {
      fprintf(stderr, "Pellmar: unknown option '%s'\n%s", argv[1], kUsage);
      return -1;
    }
    logPath = argv[1];
  }
  InstallTermHandler();
  // 1. The log: the file named on the command line (appended), else standard output.
  InitDlog(logPath);
  // 2.
  DLOG_INFO("Hello World!");
  // 3. A first start: the configuration directory with the default configuration.
  CNF_PrepareDir();
  // 4.
  if (AllowCoreDebug() != 0) DLOG_ERR("AllowCoreDebug error!");
  // 5.
  if (InitTimeTaskFunction() != 0) {
    DLOG_ERR("InitTimeTaskFunction error!");
    return -1;
  }
  // 6.
  if (DBUS_Init() != 0) {
    DLOG_ERR("DBUS_Init error!");
    DeleteTimeTaskFunction();
    return -1;
  }
  // 7.
  if (CNF_Init() != 0) {
    DLOG_ERR("CNF_Init error!");
    DeleteTimeTaskFunction();
    DBUS_Uninit();
    return -1;
  }
  // 8. The card reader (a missing port is logged and start-up goes on) and the card task.
  CardReader_Init(InitCardReaderPara);
  if (CardTask_Start() != 0) DLOG_ERR("CardTask_Start error!");
  // 9. The meter type of the configuration (the meters take it when they start).
  PwrCom_SetMeterType(GetUserCnfStruct()->MetType);
  log_send("MeterType\u2014\u2014Json=:%d", GetUserCnfStruct()->MetType);
  MeterType_SetBlockNum(GetUserCnfStruct()->MetType);
  Meter_Init();  // logs its own failure; the station runs on without the meter
  // 10. The OCPP link, fed by the gateway; firmware-update requests and the board's update
  // messages go to the firmware update.
  OTA_Init(nullptr);
  if (OcppInit(InitOcppPara, InitOcppCPinfo) != 0) {
    DLOG_ERR("OcppInit error!");
    return -1;
  }
  {
    DBUS_GATEWAY_LINKS links{};
    links.ocppDealData = OcppDealData;
    links.ocppChgparaUpdate = OcppChgparaUpdate;
    links.curMaxSet = [](int no, uint32_t) { return ComCurMaxSet(static_cast<unsigned>(no)); };
    links.bleRetPack = BLUETOOTH_RetPack;
    links.blePowerLimit = BLUETOOTH_CHGVIPOWER_SET;
    links.modbusReload = ModbusParaFileRead;
    DBUS_SetLinks(&links);
    // The power-board messages change the OCPP link's state through its sink.
    PwrCom_SetOcppSink(OcppPwrComSink());
  }
  InitOcppCPinfo();
  // 11. The inter-core port to the power board appears once the co-processor runs.
  while (!PathExists(kPowerBoardPort) && !TermRequested()) {
    DLOG_WARN("!!!IPCC between M4 and A7 does not exist!!!");
    SleepMs(2000);
  }
  if (!TermRequested()) {
    // 12. The power-board link, with the Bluetooth pushes on its messages (its result is not
    // checked: it logs its own failure).
    BLUETOOTH_Init();
    Com_Init();
    // 13. The Modbus TCP slave (its watchdog stays away from the board during a firmware update).
    ModbusTcp_SetUpdatingCheck(OTA_IsComUpdating);
    if (ModbusTcpInit() != 0) {
      DLOG_ERR("ModbusTcpInit error!");
      return -1;
    }
    // 14.
    log_send("!!!!!comproc start!!!!!");
    log_send("TEST version, info:[%s]", kVersionTag);
    DLOG_INFO("TEST version, info:[%s]", kVersionTag);

    // 15. The main loop, until the quit bit or SIGTERM.
    for (;;) {
      if (TermRequested()) break;
      if (GetCpinfoStatus() != 0) InitOcppCPinfo();
      if (GetMainStatusPending(MAIN_STATUS_PROGRAM_QUIT)) break;
      if (GetMainStatusPending(MAIN_STATUS_GUNPARA_CHANGE)) {
        InitOcppCPinfo();
        SetMainStatusPending(0, MAIN_STATUS_GUNPARA_CHANGE);
      }
      SleepMs(kMainLoopMs);
    }
  }

  // 16. The orderly stop (the card task and the card reader first: they use the links).
  CardTask_Stop();
  CardReader_Uninit();
  ModbusTcpUnInit();
  OcppUninit();
  OTA_Uninit();
  Com_Uninit();
  Meter_Uninit();
  CNF_Uninit();
  DeleteTimeTaskFunction();
  DBUS_Uninit();
  SetMainStatusPending(0, MAIN_STATUS_PROGRAM_QUIT);
  return 0;
}
