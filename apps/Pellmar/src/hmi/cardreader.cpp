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
// A lasting port error is reported on the first failed turn and then every third: turns 1, 4, 7.
constexpr int kReportEvery = 3;

// The module's state, reached only through the functions of this file.
struct CardReaderPriv {
  // Never held together with offerLock, so the two have no order to keep.
  std::mutex cfgLock;
  CARDREADER_CONFIG config{};  // under cfgLock

  std::atomic<int> fd{-1};
  std::atomic<bool> stop{false};
  std::thread thread;

  // 1 while a card waits to be taken; cleared when CardReader_GetCardData takes it or when the
  // card leaves.
  std::atomic<int> getCard{0};
  // 1 as long as the card is on the reader, whether or not its data was taken.
  std::atomic<int> cardOnline{0};
  std::atomic<int> status{kStatusIdle};
  // Taking a card and offering a new one exclude each other, so a card is never taken half-copied.
  std::mutex offerLock;
};

CardReaderPriv g_reader;

int Send_CardReader(const uint8_t* data, int len) { return serial_send(g_reader.fd, data, len); }
int Read_CardReader(uint8_t* buf, int len) { return serial_recv(g_reader.fd, buf, len); }
int Clear_WriteBuf() { return serial_clearwriteport(g_reader.fd); }
int Clear_ReadBuf() { return serial_clearreadport(g_reader.fd); }

// The two bytes tell the events apart: 00 FF port error, 00 00 port working again, FF 00 card
// detected.
void Report(int msgId, uint8_t b0, uint8_t b1) {
  const uint8_t data[2] = {b0, b1};
  ComCardSwiped(msgId, sizeof(data), data);
}

// Sleeps in steps of 10 ms so that CardReader_Uninit does not have to wait for a whole turn.
void SleepMs(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_reader.stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// The reader thread. Each turn first checks communication with the reader, then looks for a card.
// A found card is reported, offered to CardReader_GetCardData and followed within the same turn;
// when the follow-up call returns, the card counts as gone and the offer is withdrawn.
void CardReader_Deal() {
  int failures = 0;
  bool errorState = false;
  while (!g_reader.stop) {
    const auto start = std::chrono::steady_clock::now();
    if (Dev_BoundrateSet() != MF_BRSET_SUC) {
      // A stop aborts the reader call, so a failure seen now is not a port error and must not be
      // reported as one.
      if (g_reader.stop) break;
      if (failures++ % kReportEvery == 0) {
        log_send("##########_KQ CardReader_##########: CardReader ComErr!");
        Report(kReportMsgId, 0x00, 0xFF);
      }
      errorState = true;
    } else {
      failures = 0;
      // Only the first good turn after an error reports recovery; a port that works from the start
      // reports nothing.
      if (errorState) {
        errorState = false;
        log_send("##########_KQ CardReader_##########: CardReader ComNormal!");
        Report(kReportMsgId, 0x00, 0x00);
      }
      if (g_reader.status == kStatusIdle) {
        CARDREADER_CONFIG cfg;
        {
          // Copied so that the setters do not wait for a detection; a new block number or code
          // applies from the next poll.
          std::lock_guard<std::mutex> lock(g_reader.cfgLock);
          cfg = g_reader.config;
        }
        const CARDREADER_TYPE type = Dev_GetCardReaderType();
        const CARDREADER_RES res = type == CARDREADER_KQ ? Dev_KQAutoDetect() : Dev_AutoDetect(cfg.codeA, 0, cfg.blocknum);
        if (g_reader.stop) break;
        if (res == MF_SUCCESS) {
          Report(kCardMsgId, 0xFF, 0x00);
          g_reader.status = kStatusCard;
          {
            std::lock_guard<std::mutex> lock(g_reader.offerLock);
            g_reader.getCard = 1;
          }
          g_reader.cardOnline = 1;
          LogCard(type);
          if (type == CARDREADER_KQ) {
            Dev_KQCheckCardOnline();
          } else {
            Dev_Read(cfg.blocknum);
          }
          {
            // Withdraws a card nobody took, so that it cannot be handed out after it has left. The
            // lock lets a copy in progress finish first.
            std::lock_guard<std::mutex> lock(g_reader.offerLock);
            g_reader.getCard = 0;
          }
          g_reader.cardOnline = 0;
          const char* family = type == CARDREADER_KQ ? "KQ" : "VOB";
          DLOG_DEBUG("##########_%s CardReader_##########: Card Offline!", family);
          log_send("##########_%s CardReader_##########: Card Offline!", family);
          g_reader.status = kStatusIdle;
        } else {
          Dev_BoundrateErrReset();
        }
      }
    }
    // Sleeps only for what is left of the turn; after a card that stayed longer the next poll
    // starts at once.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < std::chrono::milliseconds(kCardReaderTurnMs))
      SleepMs(static_cast<int>(kCardReaderTurnMs - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
}

}  // namespace

int CardReader_Init(int (*callback)()) {
  // A joinable thread means the reader is already running; the open port is left alone.
  if (g_reader.thread.joinable()) return -1;
  // A failing callback is only logged; the start goes on.
  if (callback != nullptr && callback() < 0) DLOG_DEBUG("ModuleInitParaCallback error! ");
  const int fd = serial_open(StationPath(kCardReaderPort).c_str());
  if (fd < 0) {
    DLOG_DEBUG("Open CardReader ComPort error! ");
    return -1;
  }
  serial_set_com(fd, kCardReaderBaud, 8, "1", 'N');
  g_reader.fd = fd;
  // Static because its address is handed to Dev_Init and the reader thread goes on working after
  // this function has returned.
  static const CARD_INTERFACE kOps = {Send_CardReader, Read_CardReader, Clear_WriteBuf, Clear_ReadBuf};
  Dev_Reset();
  Dev_Abort(false);
  Dev_Init(&kOps);
  g_reader.getCard = 0;
  g_reader.cardOnline = 0;
  g_reader.status = kStatusIdle;
  // Cleared before the thread starts, or after an earlier CardReader_Uninit the loop would end at
  // once.
  g_reader.stop = false;
  // std::thread throws when no thread can be created; the port is then closed so that a later call
  // can open it afresh.
  try {
    g_reader.thread = std::thread(CardReader_Deal);
  } catch (...) {
    DLOG_ERR("CardReader pthread_create error! ");
    serial_close(fd);
    g_reader.fd = -1;
    return -1;
  }
  return 0;
}

// The order matters: the stop flag is set before the abort so that the thread sees an aborted call
// as a stop, and the port is closed only after the join because the thread still uses it.
void CardReader_Uninit() {
  g_reader.stop = true;
  Dev_Abort(true);
  if (g_reader.thread.joinable()) g_reader.thread.join();
  Dev_Init(nullptr);
  Dev_Abort(false);
  // The exchange leaves -1 behind, so a second call does not close the descriptor again.
  const int fd = g_reader.fd.exchange(-1);
  if (fd >= 0) serial_close(fd);
  g_reader.getCard = 0;
  g_reader.cardOnline = 0;
  g_reader.status = kStatusIdle;
}

void CardReader_SetBlockNum(uint8_t blocknum) {
  std::lock_guard<std::mutex> lock(g_reader.cfgLock);
  g_reader.config.blocknum = blocknum;
}

void CardReader_SetCodeA(const uint8_t* code) {
  if (code == nullptr) return;
  std::lock_guard<std::mutex> lock(g_reader.cfgLock);
  // Copies the full size of codeA, so the caller's buffer must hold at least that many bytes; null
  // keeps the old code.
  std::memcpy(g_reader.config.codeA, code, sizeof(g_reader.config.codeA));
}

// Hands out the offered card once: 1 with its data, 0 with a zeroed buffer when there is none.
// With a block number set the data is the block read from the card, with 0 it is the serial number
// as text. The buffer must hold at least kCardBufLen bytes.
int CardReader_GetCardData(uint8_t* data) {
  if (data == nullptr) return 0;
  uint8_t block = 0;
  {
    std::lock_guard<std::mutex> lock(g_reader.cfgLock);
    block = g_reader.config.blocknum;
  }
  std::lock_guard<std::mutex> lock(g_reader.offerLock);
  if (g_reader.getCard == 0) {
    std::memset(data, 0, kCardBufLen);
    return 0;
  }
  if (block != 0) {
    Dev_Get_ReadData(data);
  } else {
    uint8_t sn[kCardBufLen];
    Dev_Get_SNData(sn);
    // Drops the zero padding: 04 A1 B2 C3 followed by zeros gives last = 4. Zero bytes that end
    // the serial number itself are dropped too.
    int last = kCardBufLen;
    while (last > 0 && sn[last - 1] == 0) --last;
    hex2string(sn, last, reinterpret_cast<char*>(data));
  }
  // The same card is not handed out again while it stays on the reader; CardReader_GetCardOnline
  // still returns 1.
  g_reader.getCard = 0;
  return 1;
}

int CardReader_GetCardOnline() { return g_reader.cardOnline; }
