// Card-reader protocols: VOB and KQ frames, detection, card waits, presence checks.
#include "cardreader_api.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "dlog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDetectRounds = 8;
constexpr int kDetectGapMs = 100;
constexpr int kWaitTurnMs = 100;
constexpr int kReadTurnMs = 200;
// Counted in turns of kWaitTurnMs: 40 turns of 100 ms are about 4 s of waiting before the reader
// is asked whether it is still there, and 10 more turns about 1 s between repeated questions.
constexpr int kVobQueryAfterTurns = 40;
constexpr int kVobQueryRetryTurns = 10;
constexpr int kVobMaxErrors = 3;
constexpr int kVobReadFailures = 5;
constexpr int kVobWriteTries = 3;
constexpr int kKqQueryAfterTurns = 50;
constexpr int kKqOnlineQueryAfterTurns = 30;
constexpr int kKqMaxUnanswered = 2;
constexpr int kVobDeviceAnswerMin = 25;
constexpr int kVobDeviceAnswerMax = 26;
constexpr int kVobCardReportMin = 31;
constexpr int kVobBlockFrameLen = 22;
// In the length byte of a VOB frame this value marks a frame without a checksum, whose check byte
// is then 0xFF.
constexpr uint8_t kVobNoCheck = 0xFC;
constexpr uint8_t kEnd = 0x03;
constexpr uint8_t kKqHead = 0x02;
constexpr uint8_t kKqProbe = 0x01;
constexpr uint8_t kKqCardQuery = 0x10;
constexpr uint8_t kKqNoCard = 0x5A;

// The card buffers, cardType and writeData are guarded by bufLock, and the atomics may be used
// from other threads. The remaining fields have no lock and belong to the reader thread alone.
struct State {
  std::mutex bufLock;  // the card buffers and the write data
  uint8_t sn[kCardBufLen] = {};
  uint8_t data[kCardBufLen] = {};
  uint8_t writeData[kCardBufLen] = {};
  uint16_t cardType = 0;

  std::atomic<int> readerType{CARDREADER_NONE};
  std::atomic<int> boundrateErr{kBoundrateErrInit};
  std::atomic<bool> abort{false};

  // Owned by the reader thread.
  CARD_INTERFACE ops{};
  uint8_t sendBuf[kCardFrameBuf] = {};
  uint8_t recvBuf[kCardFrameBuf] = {};
  // True when the next turn of Dev_AutoDetect has to send the detection request. It outlives the
  // call, so a wait that was aborted after sending goes on listening without a second request.
  bool vobArmed = true;
  // The same for the card query of Dev_KQAutoDetect.
  bool kqDue = true;
};

// The state is allocated once and never freed, so a thread still running at program exit does not
// meet a destroyed mutex.
State& S() {
  static State* s = new State();
  return *s;
}

bool Aborted() { return S().abort.load(); }

// Sleeps until `ms` after `start`, in short steps so that an abort ends it early.
void SleepFrom(Clock::time_point start, int ms) {
  // The end is counted from the start of the turn, so time spent in Recv is included: after 60 ms
  // of receiving, a 100 ms turn sleeps only 40 ms more.
  const auto end = start + std::chrono::milliseconds(ms);
  while (!Aborted()) {
    const auto now = Clock::now();
    if (now >= end) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    std::this_thread::sleep_for(left < std::chrono::milliseconds(10) ? left : std::chrono::milliseconds(10));
  }
}

// Each read overwrites recvBuf, so whatever is needed from the previous read, including KqReply
// data pointers, must be used before the next call.
int Recv() {
  if (S().ops.recv == nullptr) return -1;
  return S().ops.recv(S().recvBuf, kCardFrameMax);
}

void ClearInput() {
  if (S().ops.clearRead != nullptr) S().ops.clearRead();
}

void SendVob(uint8_t type, uint8_t cmd, const uint8_t* data, int len) {
  const int n = VobBuildFrame(type, cmd, data, len, S().sendBuf, kCardFrameMax);
  if (n > 0) Dev_Send(S().sendBuf, n);
}

void SendKq(uint8_t cmd) {
  const int n = KqBuildRequest(cmd, nullptr, 0, S().sendBuf, kCardFrameMax);
  if (n > 0) Dev_Send(S().sendBuf, n);
}

void SendVobDeviceQuery() { SendVob(1, 'A', nullptr, 0); }

// A device-query answer (a frame of 25 or 26 bytes) in the read.
bool IsVobDeviceAnswer(const uint8_t* buf, int n) {
  int len = 0;
  bool ackOnly = false;
  const int at = VobAnswer(buf, n, &len, &ackOnly);
  return at >= 0 && !ackOnly && len >= kVobDeviceAnswerMin && len <= kVobDeviceAnswerMax;
}

// The well-formed KQ replies in one read (a read may hold several: an answer and a report that
// followed it). *any: some reply at all; *last: the last reply to a card query. False when the
// read held no reply to a card query.
bool LastKqCardReply(const uint8_t* buf, int n, bool* any, KqReply* last) {
  *any = false;
  bool found = false;
  for (int i = 0; i < n;) {
    KqReply r{};
    if (buf[i] == kKqHead && KqParseReply(buf + i, n - i, &r)) {
      *any = true;
      if (r.cmd == kKqCardQuery) {
        *last = r;
        found = true;
      }
      i += r.frameLen;
    } else {
      // No valid frame starts here, so the search moves on by one byte and finds the next head
      // behind noise or a damaged frame.
      ++i;
    }
  }
  return found;
}

bool FindKq(const uint8_t* buf, int n, KqReply* r) {
  for (int i = 0; i < n; ++i) {
    if (buf[i] == kKqHead && KqParseReply(buf + i, n - i, r)) return true;
  }
  return false;
}

// Parses into local buffers first, so a read without a valid card report leaves the stored card
// untouched and the lock is held only for the copy.
bool TakeVobCard(int n) {
  uint8_t sn[kCardBufLen];
  uint8_t data[kCardBufLen];
  if (n <= 0 || !VobParseCardReport(S().recvBuf, n, sn, data)) return false;
  std::lock_guard<std::mutex> lock(S().bufLock);
  std::memcpy(S().sn, sn, sizeof(sn));
  std::memcpy(S().data, data, sizeof(data));
  return true;
}

}  // namespace

// ---- frames ----------------------------------------------------------------------------------

uint8_t VobCheck(const uint8_t* frame, int lenBeforeCheck) {
  uint8_t x = 0;
  for (int i = 0; i < lenBeforeCheck; ++i) x = static_cast<uint8_t>(x ^ frame[i]);
  return static_cast<uint8_t>(~x);
}

int VobBuildFrame(uint8_t type, uint8_t cmd, const uint8_t* data, int len, uint8_t* out, int outSize) {
  const int total = len + 6;
  // The first byte holds the total length, so a frame has at most 255 bytes and thus 249 data
  // bytes. A data length of kVobNoCheck would also be read as the marker for a missing checksum.
  if (len < 0 || len >= kVobNoCheck || total > outSize || total > 0xFF || (len > 0 && data == nullptr)) return -1;
  out[0] = static_cast<uint8_t>(total);
  out[1] = type;
  out[2] = cmd;
  out[3] = static_cast<uint8_t>(len);
  if (len > 0) std::memcpy(out + 4, data, static_cast<size_t>(len));
  out[4 + len] = VobCheck(out, 4 + len);
  out[5 + len] = kEnd;
  return total;
}

// Returns the length of the valid frame that starts at buf, or 0. The total length, the data
// length and the end byte must agree: 16 data bytes need a first byte of 22.
int VobFrameAt(const uint8_t* buf, int len) {
  if (buf == nullptr || len < 6) return 0;
  const int n = buf[0];
  if (n < 6 || n > len || buf[n - 1] != kEnd) return 0;
  if (buf[3] == kVobNoCheck) return buf[n - 2] == 0xFF ? n : 0;
  if (n != buf[3] + 6) return 0;
  return buf[n - 2] == VobCheck(buf, n - 2) ? n : 0;
}

int VobAnswer(const uint8_t* buf, int len, int* frameLen, bool* ackOnly) {
  *ackOnly = false;
  *frameLen = 0;
  // The reader may put a 6-byte acknowledgement in front of its real answer within one read. With
  // a valid frame behind it the result is offset 6 and that frame's length; alone, it gives offset
  // 0 with ackOnly set. -1 means that the read does not begin with a valid frame.
  const int first = VobFrameAt(buf, len);
  if (first == 0) return -1;
  if (first == 6 && buf[2] == 0) {
    const int second = VobFrameAt(buf + 6, len - 6);
    if (second > 0) {
      *frameLen = second;
      return 6;
    }
    *ackOnly = true;
  }
  *frameLen = first;
  return 0;
}

bool VobParseCardReport(const uint8_t* buf, int len, uint8_t* sn, uint8_t* data) {
  int n = 0;
  bool ackOnly = false;
  const int at = VobAnswer(buf, len, &n, &ackOnly);
  // 31 bytes are the 9 before the UID, a 4-byte UID, a 16-byte block, and the check and end bytes:
  // 9 + 4 + 16 + 2.
  if (at < 0 || ackOnly || n < kVobCardReportMin) return false;
  const uint8_t* f = buf + at;
  if (f[2] != 0) return false;
  const int uidLen = f[8];
  // The UID and the block after it must lie inside the frame, before its check and end bytes.
  if (9 + uidLen + kCardBufLen > n - 2) return false;
  std::memset(sn, 0, kCardBufLen);
  // sn is zeroed first, so a short UID is padded with zeros. A UID above kVobMaxUidLen leaves sn
  // all zero, while the block data is still taken from behind it.
  if (uidLen <= kVobMaxUidLen) std::memcpy(sn, f + 9, static_cast<size_t>(uidLen));
  std::memcpy(data, f + 9 + uidLen, kCardBufLen);
  return true;
}

bool VobParseBlock(const uint8_t* buf, int len, uint8_t* data) {
  int n = 0;
  bool ackOnly = false;
  const int at = VobAnswer(buf, len, &n, &ackOnly);
  // A block answer is exactly 22 bytes, 16 of data and 6 of framing, with status 0. On anything
  // else data is left unchanged.
  if (at < 0 || ackOnly || n != kVobBlockFrameLen || buf[at + 2] != 0) return false;
  std::memcpy(data, buf + at + 4, kCardBufLen);
  return true;
}

// Unlike the VOB check, this XOR is not complemented, and callers start it behind the head byte.
uint8_t KqCheck(const uint8_t* from, int len) {
  uint8_t x = 0;
  for (int i = 0; i < len; ++i) x = static_cast<uint8_t>(x ^ from[i]);
  return x;
}

int KqBuildRequest(uint8_t cmd, const uint8_t* data, int len, uint8_t* out, int outSize) {
  const int total = len + 6;
  if (len < 0 || total > outSize || (len > 0 && data == nullptr)) return -1;
  out[0] = kKqHead;
  out[1] = cmd;
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  if (len > 0) std::memcpy(out + 4, data, static_cast<size_t>(len));
  // The check covers the command, the two length bytes and the data, hence 3 + len. The card query
  // without data becomes 02 10 00 00 10 03.
  out[4 + len] = KqCheck(out + 1, 3 + len);
  out[5 + len] = kEnd;
  return total;
}

bool KqParseReply(const uint8_t* buf, int len, KqReply* out) {
  if (buf == nullptr || len < 7 || buf[0] != kKqHead) return false;
  const int dataLen = buf[3] << 8 | buf[4];
  // A reply carries a status byte that a request lacks, so its framing is 7 bytes instead of 6.
  // The length is compared with the bytes at hand before the end and check bytes are read.
  const int total = dataLen + 7;
  if (total > len || buf[total - 1] != kEnd || buf[total - 2] != KqCheck(buf + 1, 4 + dataLen)) return false;
  out->cmd = buf[1];
  out->status = buf[2];
  // Points into the caller's buffer and is valid only as long as that buffer is unchanged.
  out->data = buf + 5;
  out->dataLen = dataLen;
  out->frameLen = total;
  return true;
}

bool KqParseCard(const KqReply& r, uint16_t* type, uint8_t* sn) {
  if (r.cmd != kKqCardQuery || r.status != 0 || r.dataLen < 3) return false;
  const int uidLen = r.data[2];
  // The data holds two type bytes, the UID length and the UID. A 4-byte UID therefore needs at
  // least 7 data bytes; a longer claim is refused before anything is written.
  if (uidLen > kKqMaxUidLen || 3 + uidLen > r.dataLen) return false;
  *type = static_cast<uint16_t>(r.data[0] << 8 | r.data[1]);
  std::memset(sn, 0, kCardBufLen);
  std::memcpy(sn, r.data + 3, static_cast<size_t>(uidLen));
  return true;
}

// ---- state and port ----------------------------------------------------------------------------

void Dev_Init(const CARD_INTERFACE* ops) { S().ops = ops != nullptr ? *ops : CARD_INTERFACE{}; }

// Returns 0 when there is no send function or nothing to send, otherwise the result of the port's
// send function.
int Dev_Send(const uint8_t* cmd, int len) {
  if (S().ops.send == nullptr || cmd == nullptr || len <= 0) return 0;
  return S().ops.send(cmd, len);
}

void Dev_Abort(bool abort) { S().abort = abort; }

// Forgets the detected reader and the stored card. The abort flag and the port functions stay as
// they are. vobArmed and kqDue are unlocked, so this must not run while the reader thread is in a
// wait.
void Dev_Reset() {
  State& s = S();
  s.readerType = CARDREADER_NONE;
  s.boundrateErr = kBoundrateErrInit;
  s.vobArmed = true;
  s.kqDue = true;
  std::lock_guard<std::mutex> lock(s.bufLock);
  std::memset(s.sn, 0, sizeof(s.sn));
  std::memset(s.data, 0, sizeof(s.data));
  std::memset(s.writeData, 0, sizeof(s.writeData));
  s.cardType = 0;
}

CARDREADER_TYPE Dev_GetCardReaderType() { return static_cast<CARDREADER_TYPE>(S().readerType.load()); }

uint16_t Dev_GetCardType() {
  std::lock_guard<std::mutex> lock(S().bufLock);
  return S().cardType;
}

void Dev_Get_SNData(uint8_t* out) {
  std::lock_guard<std::mutex> lock(S().bufLock);
  std::memcpy(out, S().sn, kCardBufLen);
}

void Dev_Get_ReadData(uint8_t* out) {
  std::lock_guard<std::mutex> lock(S().bufLock);
  std::memcpy(out, S().data, kCardBufLen);
}

void Dev_Set_WriteData(const uint8_t* data, int len) {
  std::lock_guard<std::mutex> lock(S().bufLock);
  std::memset(S().writeData, 0, kCardBufLen);
  // Shorter data is padded with zeros and longer data is cut at kCardBufLen; null data leaves a
  // block of zeros.
  if (data != nullptr && len > 0) std::memcpy(S().writeData, data, static_cast<size_t>(len < kCardBufLen ? len : kCardBufLen));
}

void Dev_BoundrateErrReset() { S().boundrateErr = kBoundrateErrInit; }

// ---- detection --------------------------------------------------------------------------------

CARDREADER_RES Dev_BoundrateSet() {
  State& s = S();
  // Zero means that a reader was found and nothing has reset the value since, so no probe is sent.
  if (s.boundrateErr == 0) return MF_BRSET_SUC;
  static const uint8_t kWake[] = {0x20, 0x20};
  for (int round = 0; round < kDetectRounds && !Aborted(); ++round) {
    const auto start = Clock::now();
    int found = CARDREADER_NONE;
    // Input is dropped before each probe, so that a late answer to the previous one is not taken
    // for an answer to this one.
    ClearInput();
    Dev_Send(kWake, sizeof(kWake));
    int n = Recv();
    // Only a 6-byte frame counts as the answer to the wake bytes. Failing that, the same round
    // tries the VOB device query and then the KQ probe.
    if (n > 0 && VobFrameAt(s.recvBuf, n) > 0 && s.recvBuf[0] == 0x06) found = CARDREADER_VOB;
    if (found == CARDREADER_NONE) {
      ClearInput();
      SendVobDeviceQuery();
      n = Recv();
      if (n > 0 && IsVobDeviceAnswer(s.recvBuf, n)) found = CARDREADER_VOB;
    }
    if (found == CARDREADER_NONE) {
      ClearInput();
      SendKq(kKqProbe);
      n = Recv();
      KqReply r{};
      if (n > 0 && FindKq(s.recvBuf, n, &r) && r.cmd == kKqProbe && r.status == 0) found = CARDREADER_KQ;
    }
    if (found != CARDREADER_NONE) {
      s.readerType = found;
      s.boundrateErr = 0;
      s.vobArmed = true;
      s.kqDue = true;
      return MF_BRSET_SUC;
    }
    SleepFrom(start, kDetectGapMs);
  }
  s.boundrateErr = kBoundrateErrInit;
  // An abort is not a missing reader, so it returns without the error log.
  if (Aborted()) return MF_BRSET_ERR;
  DLOG_ERR("MF_BRSET_ERR ");
  return MF_BRSET_ERR;
}

// ---- VOB ---------------------------------------------------------------------------------------

CARDREADER_RES Dev_AutoDetect(const uint8_t* key, uint8_t keytype, uint8_t block) {
  State& s = S();
  // Key type 0 or 0x60 authenticates with key A, anything else with key B.
  const uint8_t keyCode = keytype == 0 || keytype == kVobKeyA ? kVobKeyA : kVobKeyB;
  // Five leading bytes, the last being the key type, are followed by six key bytes at 5 to 10 and
  // the block number at 11. Without a key those six bytes stay zero.
  uint8_t request[12] = {0x03, 0x03, 0x26, 0x46, keyCode};
  if (key != nullptr) std::memcpy(request + 5, key, 6);
  request[11] = block;
  int turns = 0;
  int nextQuery = kVobQueryAfterTurns;
  int errors = 0;
  while (!Aborted()) {
    const auto start = Clock::now();
    // The request goes out once; the following turns only listen for the card report.
    if (s.vobArmed) {
      SendVob(2, 'N', request, sizeof(request));
      s.vobArmed = false;
    }
    int n = Recv();
    if (TakeVobCard(n)) {
      s.vobArmed = true;
      return MF_SUCCESS;
    }
    int len = 0;
    bool ackOnly = false;
    // A bare acknowledgement shows that the reader is alive, so earlier unanswered queries no
    // longer count.
    if (n > 0 && VobAnswer(s.recvBuf, n, &len, &ackOnly) == 0 && ackOnly) errors = 0;
    // With a silent reader the queries go out at turns 40, 50 and 60, and the third failure ends
    // the wait after about 6 s.
    if (++turns >= nextQuery) {
      SendVobDeviceQuery();
      n = Recv();
      // A card may be reported just as the query goes out, so this read is checked for a card
      // before it is judged as a device answer.
      if (TakeVobCard(n)) {
        s.vobArmed = true;
        return MF_SUCCESS;
      }
      if (n > 0 && IsVobDeviceAnswer(s.recvBuf, n)) {
        // After a device query the detection request is sent again on the next turn, and the count
        // to the next query starts over.
        s.vobArmed = true;
        errors = 0;
        turns = 0;
        nextQuery = kVobQueryAfterTurns;
      } else {
        nextQuery = turns + kVobQueryRetryTurns;
        if (++errors >= kVobMaxErrors) {
          DLOG_ERR("MF_COM_ERR ");
          // A reader found again has to be put back into card detection.
          s.vobArmed = true;
          return MF_COM_ERR;
        }
      }
    }
    SleepFrom(start, kWaitTurnMs);
  }
  return MF_COM_ERR;
}

CARDREADER_RES Dev_Read(uint8_t block) {
  State& s = S();
  int failures = 0;
  while (!Aborted()) {
    const auto start = Clock::now();
    SendVob(2, 'G', &block, 1);
    const int n = Recv();
    uint8_t data[kCardBufLen];
    if (n > 0 && VobParseBlock(s.recvBuf, n, data)) {
      std::lock_guard<std::mutex> lock(s.bufLock);
      std::memcpy(s.data, data, sizeof(data));
      failures = 0;
    } else if (++failures >= kVobReadFailures) {
      DLOG_DEBUG("MF_READ_ERR ");
      return MF_READ_ERR;
    }
    SleepFrom(start, kReadTurnMs);
  }
  return MF_READ_ERR;
}

CARDREADER_RES Dev_Write(uint8_t block) {
  State& s = S();
  uint8_t request[1 + kCardBufLen] = {block};
  {
    std::lock_guard<std::mutex> lock(s.bufLock);
    // The data is copied once under the lock, so every try writes the same bytes even if
    // Dev_Set_WriteData is called meanwhile.
    std::memcpy(request + 1, s.writeData, kCardBufLen);
  }
  for (int i = 0; i < kVobWriteTries && !Aborted(); ++i) {
    const auto start = Clock::now();
    SendVob(2, 'H', request, sizeof(request));
    const int n = Recv();
    // Success is a bare 6-byte frame with status 0; any other answer, or none, uses up one of the
    // three tries.
    if (n > 0 && VobFrameAt(s.recvBuf, n) == 6 && s.recvBuf[2] == 0) return MF_WRITE_OK;
    SleepFrom(start, kWaitTurnMs);
  }
  fputs("MF_READ_ERR \r", DlogStream());
  return MF_WRITE_ERR;
}

// ---- KQ ----------------------------------------------------------------------------------------

CARDREADER_RES Dev_KQAutoDetect() {
  State& s = S();
  int unanswered = 0;
  int silent = 0;
  while (!Aborted()) {
    const auto start = Clock::now();
    if (s.kqDue) {
      SendKq(kKqCardQuery);
      ++unanswered;
      s.kqDue = false;
      silent = 0;
    }
    const int n = Recv();
    KqReply r{};
    bool any = false;
    const bool answered = n > 0 && LastKqCardReply(s.recvBuf, n, &any, &r);
    if (any) {
      silent = 0;
      // Any valid reply ends the silence, but only a reply to the card query clears the unanswered
      // count. A reply without a card keeps the wait going.
      if (answered) {
        unanswered = 0;
        uint16_t type = 0;
        uint8_t sn[kCardBufLen];
        if (KqParseCard(r, &type, sn)) {
          {
            std::lock_guard<std::mutex> lock(s.bufLock);
            s.cardType = type;
            std::memcpy(s.sn, sn, sizeof(sn));
          }
          s.kqDue = true;
          return MF_SUCCESS;
        }
      }
    } else {
      if (unanswered >= kKqMaxUnanswered) {
        DLOG_ERR("MF_COM_ERR ");
        s.kqDue = true;
        return MF_COM_ERR;
      }
      if (++silent >= kKqQueryAfterTurns) s.kqDue = true;
    }
    SleepFrom(start, kWaitTurnMs);
  }
  return MF_COM_ERR;
}

// Returns only when the card is gone, the reader is silent or the wait is aborted. MF_READ_ERR
// stands for both a removed card and an abort.
CARDREADER_RES Dev_KQCheckCardOnline() {
  State& s = S();
  SendKq(kKqCardQuery);
  int unanswered = 1;
  int silent = 0;
  while (!Aborted()) {
    const auto start = Clock::now();
    const int n = Recv();
    KqReply r{};
    bool any = false;
    const bool answered = n > 0 && LastKqCardReply(s.recvBuf, n, &any, &r);
    if (any) {
      if (answered && r.status == kKqNoCard) return MF_READ_ERR;
      unanswered = 0;
      silent = 0;
    } else {
      if (unanswered >= kKqMaxUnanswered) {
        DLOG_ERR("MF_COM_ERR ");
        return MF_COM_ERR;
      }
      // After 30 silent turns, about 3 s, a second query is sent. If the next turn is silent too,
      // two queries are unanswered and the reader counts as lost.
      if (++silent >= kKqOnlineQueryAfterTurns) {
        SendKq(kKqCardQuery);
        ++unanswered;
        silent = 0;
      }
    }
    SleepFrom(start, kWaitTurnMs);
  }
  return MF_READ_ERR;
}
