// The card reader: port, reader thread and the interface the card task and the screen use.
#include "cardreader.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "cardreader_api.h"
#include "dlog.h"
#include "libzq.h"
#include "pwrcom.h"
#include "serial.h"
#include "station_path.h"

namespace {

constexpr uint16_t kReportMsgId = 0xFFFF;
constexpr uint16_t kCardMsgId = 0xEEEE;
constexpr int kStatusIdle = 0;
constexpr int kStatusCard = 3;
constexpr int kReportEvery = 3;

std::mutex g_cfgLock;
CARDREADER_CONFIG sHMI_Cardreader_config{};

std::atomic<int> g_fd{-1};
std::atomic<bool> g_stop{false};
std::thread g_thread;

std::atomic<int> sGetCard{0};
std::atomic<int> sCardOnlineFlag{0};
std::atomic<int> sCardReaderStatus{kStatusIdle};
// Taking a card and offering a new one exclude each other, so a card is never taken half-copied.
std::mutex g_offerLock;

int Send_CardReader(const uint8_t* data, int len) { return serial_send(g_fd, data, len); }
int Read_CardReader(uint8_t* buf, int len) { return serial_recv(g_fd, buf, len); }
int Clear_WriteBuf() { return serial_clearwriteport(g_fd); }
int Clear_ReadBuf() { return serial_clearreadport(g_fd); }

void Report(int msgId, uint8_t b0, uint8_t b1) {
  const uint8_t data[2] = {b0, b1};
  ComCardSwiped(msgId, sizeof(data), data);
}

void SleepMs(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void LogCard(CARDREADER_TYPE type) {
  uint8_t u[kCardBufLen];
  Dev_Get_SNData(u);
  if (type == CARDREADER_KQ) {
    const unsigned t = Dev_GetCardType();
    DLOG_DEBUG("##########_KQ CardReader_##########: Get Card, type = %4x, UID = %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x!",
               t, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9]);
    log_send("##########_KQ CardReader_##########: Get Card, type = %4x, UID = %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x!",
             t, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9]);
  } else {
    DLOG_DEBUG("##########_VOB CardReader_##########: Get Card, UID = %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x!",
               u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9]);
    log_send("##########_VOB CardReader_##########: Get Card, UID = %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x!",
             u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9]);
  }
}

void CardReader_Deal() {
  int failures = 0;
  bool errorState = false;
  while (!g_stop) {
    const auto start = std::chrono::steady_clock::now();
    if (Dev_BoundrateSet() != MF_BRSET_SUC) {
      if (g_stop) break;
      if (failures++ % kReportEvery == 0) {
        log_send("##########_KQ CardReader_##########: CardReader ComErr!");
        Report(kReportMsgId, 0x00, 0xFF);
      }
      errorState = true;
    } else {
      failures = 0;
      if (errorState) {
        errorState = false;
        log_send("##########_KQ CardReader_##########: CardReader ComNormal!");
        Report(kReportMsgId, 0x00, 0x00);
      }
      if (sCardReaderStatus == kStatusIdle) {
        CARDREADER_CONFIG cfg;
        {
          std::lock_guard<std::mutex> lock(g_cfgLock);
          cfg = sHMI_Cardreader_config;
        }
        const CARDREADER_TYPE type = Dev_GetCardReaderType();
        const CARDREADER_RES res = type == CARDREADER_KQ ? Dev_KQAutoDetect() : Dev_AutoDetect(cfg.codeA, 0, cfg.blocknum);
        if (g_stop) break;
        if (res == MF_SUCCESS) {
          Report(kCardMsgId, 0xFF, 0x00);
          sCardReaderStatus = kStatusCard;
          {
            std::lock_guard<std::mutex> lock(g_offerLock);
            sGetCard = 1;
          }
          sCardOnlineFlag = 1;
          LogCard(type);
          if (type == CARDREADER_KQ) {
            Dev_KQCheckCardOnline();
          } else {
            Dev_Read(cfg.blocknum);
          }
          {
            std::lock_guard<std::mutex> lock(g_offerLock);
            sGetCard = 0;
          }
          sCardOnlineFlag = 0;
          const char* family = type == CARDREADER_KQ ? "KQ" : "VOB";
          DLOG_DEBUG("##########_%s CardReader_##########: Card Offline!", family);
          log_send("##########_%s CardReader_##########: Card Offline!", family);
          sCardReaderStatus = kStatusIdle;
        } else {
          Dev_BoundrateErrReset();
        }
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < std::chrono::milliseconds(kCardReaderTurnMs))
      SleepMs(static_cast<int>(kCardReaderTurnMs - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
}

}  // namespace

int CardReader_Init(int (*callback)()) {
  if (g_thread.joinable()) return -1;
  if (callback != nullptr && callback() < 0) DLOG_DEBUG("ModuleInitParaCallback error! ");
  const int fd = serial_open(StationPath(kCardReaderPort).c_str());
  if (fd < 0) {
    DLOG_DEBUG("Open CardReader ComPort error! ");
    return -1;
  }
  serial_set_com(fd, kCardReaderBaud, 8, "1", 'N');
  g_fd = fd;
  static const CARD_INTERFACE kOps = {Send_CardReader, Read_CardReader, Clear_WriteBuf, Clear_ReadBuf};
  Dev_Reset();
  Dev_Abort(false);
  Dev_Init(&kOps);
  sGetCard = 0;
  sCardOnlineFlag = 0;
  sCardReaderStatus = kStatusIdle;
  g_stop = false;
  try {
    g_thread = std::thread(CardReader_Deal);
  } catch (...) {
    DLOG_ERR("CardReader pthread_create error! ");
    serial_close(fd);
    g_fd = -1;
    return -1;
  }
  return 0;
}

void CardReader_Uninit() {
  g_stop = true;
  Dev_Abort(true);
  if (g_thread.joinable()) g_thread.join();
  Dev_Init(nullptr);
  Dev_Abort(false);
  const int fd = g_fd.exchange(-1);
  if (fd >= 0) serial_close(fd);
  sGetCard = 0;
  sCardOnlineFlag = 0;
  sCardReaderStatus = kStatusIdle;
}

void CardReader_SetBlockNum(uint8_t blocknum) {
  std::lock_guard<std::mutex> lock(g_cfgLock);
  sHMI_Cardreader_config.blocknum = blocknum;
}

void CardReader_SetCodeA(const uint8_t* code) {
  if (code == nullptr) return;
  std::lock_guard<std::mutex> lock(g_cfgLock);
  std::memcpy(sHMI_Cardreader_config.codeA, code, sizeof(sHMI_Cardreader_config.codeA));
}

int CardReader_GetCardData(uint8_t* data) {
  if (data == nullptr) return 0;
  uint8_t block = 0;
  {
    std::lock_guard<std::mutex> lock(g_cfgLock);
    block = sHMI_Cardreader_config.blocknum;
  }
  std::lock_guard<std::mutex> lock(g_offerLock);
  if (sGetCard == 0) {
    std::memset(data, 0, kCardBufLen);
    return 0;
  }
  if (block != 0) {
    Dev_Get_ReadData(data);
  } else {
    uint8_t sn[kCardBufLen];
    Dev_Get_SNData(sn);
    int last = kCardBufLen;
    while (last > 0 && sn[last - 1] == 0) --last;
    hex2string(sn, last, reinterpret_cast<char*>(data));
  }
  sGetCard = 0;
  return 1;
}

int CardReader_GetCardOnline() { return sCardOnlineFlag; }
