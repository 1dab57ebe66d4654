// The power-board serial link: port, frames, the four threads and their lists.
#include "pwrcom.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "dlog.h"
#include "hexdump.h"
#include "libzq.h"
#include "mono_clock.h"
#include "pwrcom_deal.h"
#include "serial.h"
#include "station_path.h"
#include "userCnf.h"

namespace {

// SendThread pauses this long after every pass, with or without a message, so at most 20 frames a
// second go out and a message put on an empty list may wait up to 50 ms.
constexpr int kSendPeriodMs = 50;
// At 38400 baud 8N1 about 3.8 bytes arrive per millisecond, so roughly 77 bytes can gather during
// one pause.
constexpr int kRecvPauseMs = 20;
constexpr int kScanIdleMs = 2;

// The error-code table, searched first row first.
const ERRORCODE_TABLE codeTable[] = {
    {0, 6, 0, SR_UNKNOW, 0},
    {kFaultPE, 2, 0x100206, SR_PE, 0},
    {kFaultOverVol, 9, 0x200206, SR_OVERVOL, 0},
    {kFaultUnderVol, 14, 0x200208, SR_UNDERVOL, 0},
    {kFaultOverCur, 8, 0x100213, SR_OVERCUR, 0},
    {kFaultOverTemp, 3, 0x100102, SR_OVERTEMP, 0},
    {kFaultMeterDataErr, 10, 0x10020F, SR_METERDATA, 0},
    {kFaultMeterCommErr, 10, 0x10020F, SR_METERCOM, 0},
    {kFaultEStop, 7, 0x100202, SR_ESBUTTON, 0},
    {kFaultCardReaderCommErr, 12, 0x100005, SR_CARDCOM, 0},
    {kFaultGprsCommErr, 15, 0, SR_UNKNOW, 0},
    {kFaultLeakage, 4, 0x100215, SR_LEAK, 0},
    {kFaultRelayAdhesion, 11, 0x100208, SR_RELAY, 0},
    {kFaultElecLockFail, 0, 0x100205, SR_ELECLOCK, 0},
    {kFaultCpError, 7, 0x100217, SR_UNKNOW, 0},
    {kFaultMeterPhaseErr, 10, 0x10020F, SR_METERDATA, 0},
    {kFaultConnecterResErr, 7, 0x100218, SR_UNKNOW, 0},
    {1u << 19, 4, 0x100007, SR_UNKNOW, 0},
    {1u << 20, 10, 0x10020F, SR_METERCOM, 0},
    {1u << 21, 12, 0x100005, SR_CARDCOM, 0},
    {1u << 22, 4, 0x100210, SR_UNKNOW, 0},
    {1u << 23, 7, 0x100009, SR_UNKNOW, 0},
    {1u << 24, 4, 0x100008, SR_UNKNOW, 0},
};

// Relies on the six firmware codes being consecutive, 0xF0 to 0xF5. COM_CARDSWIPED (0xFF) lies
// outside the range and so travels in a normal frame.
bool IsFirmwareCode(unsigned cmd) { return cmd >= COM_UPDATEREQUEST && cmd <= COM_FAILEDCONF; }

// Puts the two halves of the checksum into one value with Hi in the upper byte. The byte order on
// the line is chosen where the value is written or compared, because normal and firmware frames
// differ in it.
uint16_t Crc(const uint8_t* buf, int len) {
  return static_cast<uint16_t>(CRC16(buf, static_cast<uint16_t>(len), Hi) << 8 |
                               CRC16(buf, static_cast<uint16_t>(len), Lo));
}

// A list of messages with its own lock; a push is refused while more than COM_MAX_MSGNUM wait.
class MsgList {
 public:
  // On 1 the list owns m; on 0 the caller still owns it and must free it. The test comes before
  // the insert, so a list of 50 takes a 51st message and a list of 51 refuses.
  int Push(COM_MSG_STRUCT* m) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (static_cast<int>(m_list.size()) > COM_MAX_MSGNUM) return 0;
    m_list.push_back(m);
    return 1;
  }
  // Never blocks: an empty list gives nullptr. Ownership of the message passes to the caller, who
  // ends it with FreeMsg.
  COM_MSG_STRUCT* Pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_list.empty()) return nullptr;
    COM_MSG_STRUCT* m = m_list.front();
    m_list.pop_front();
    return m;
  }
  int Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_list.size());
  }
  bool Empty() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list.empty();
  }
  void Clear();

 private:
  std::mutex m_mutex;
  std::deque<COM_MSG_STRUCT*> m_list;
};

// Counterpart of the two mallocs in Com_AddMsgtoList, so both blocks must go through free and not
// delete.
void FreeMsg(COM_MSG_STRUCT* m) {
  if (m == nullptr) return;
  std::free(m->data);
  std::free(m);
}

void MsgList::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (COM_MSG_STRUCT* m : m_list) FreeMsg(m);
  m_list.clear();
}

struct COM_PRIV_STRUCT {
  // Written only by Com_Init before the threads start and by Com_Uninit after they are joined,
  // which is why the threads read it without a lock.
  int FdCom = -1;
  // In this order they run SendThread, RecvThread, DealThread and ScanThread.
  std::thread thread_comsend, thread_comrec, thread_comdeal, thread_comdatadeal;
  // RecvThread is the one writer and ScanThread the one reader. No lock is taken around it here,
  // so keep its use to that pair while the threads run.
  ring_buffer_t ring_buffer{};
  uint8_t ring_data[COM_RINGBUF_SIZE]{};
  // Protects no data, since the lists have their own locks. Notifying under it keeps a wake-up
  // from falling between the dispatcher's check of its condition and its going to sleep.
  std::mutex mutex_cond_deal;
  std::condition_variable cond_deal;   // wakes the dispatcher
  std::mutex mutex_stop;
  std::condition_variable cond_stop;   // ends the threads' pauses at Com_Uninit
  MsgList msgList;
  MsgList SendmsgList;
  std::atomic<bool> stop{false};
  // Admits new messages, while stop ends the thread loops. They are separate so that Com_Uninit
  // can refuse messages before it stops the threads.
  std::atomic<bool> open{false};
  std::mutex lifeMutex;  // Com_Init / Com_Uninit one at a time
  // Atomic because different threads count in them while Com_GetStats may read from yet another.
  std::atomic<uint64_t> rxFrames{0}, crcErrors{0}, discarded{0}, dispatched{0}, txFrames{0};
};

// The module's state, reached only through the functions of this file.
struct PwrComModule {
  COM_PRIV_STRUCT com;
  std::atomic<uint16_t> cmdId{1};  // the msg_id of commands the controller starts
};

PwrComModule g_pwrcom;

// Sleeps ms, returning early only when the link is stopped.
void Nap(int ms) {
  std::unique_lock<std::mutex> lock(g_pwrcom.com.mutex_stop);
  // The condition is tested before the first sleep, so a stop already set returns at once, and a
  // spurious wake-up does not shorten the pause.
  g_pwrcom.com.cond_stop.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_pwrcom.com.stop.load(); });
}

void SendThread() {
  // The longest firmware frame the senders can queue is 136 + 11 = 147 bytes, which fits into
  // these 152. A message too long for the buffer gets -1 from ComBuildFrame and is freed unsent.
  uint8_t frame[kComMaxFirmwareSendData + 16];
  while (!g_pwrcom.com.stop) {
    if (COM_MSG_STRUCT* m = g_pwrcom.com.SendmsgList.Pop()) {
      const int n = ComBuildFrame(m->msgId, m->cmd, m->datalen, m->data, frame, sizeof(frame));
      if (n > 0) {
        if (m->cmd != COM_CHGCURR_GET) printfHexBuf("=>pwrboard:", frame, n);
        // Anything but the full length counts as a failure. The message is freed below either way,
        // so a failed frame is not sent again.
        if (serial_send(g_pwrcom.com.FdCom, frame, n) != n) {
          log_send("Com: send Error!!!");
        } else {
          ++g_pwrcom.com.txFrames;
        }
      }
      FreeMsg(m);
    }
    Nap(kSendPeriodMs);
  }
}

void RecvThread() {
  uint8_t buf[COM_RINGBUF_SIZE];
  while (!g_pwrcom.com.stop) {
    // Only this thread adds bytes and the scanner only frees them, so the room can grow but not
    // shrink before the write below. That is what keeps the write within the ring.
    const uint32_t room = COM_RINGBUF_SIZE - ring_buffer_bytes_available(&g_pwrcom.com.ring_buffer);
    if (room == 0) {
      // The scanner has not caught up: the bytes wait in the port instead of being lost.
      Nap(kScanIdleMs);
      continue;
    }
    if (SerialWait(g_pwrcom.com.FdCom, false, 80) != 1) continue;
    // Take all that is waiting (up to the room), then pause so that bytes gather between reads.
    uint32_t got = 0;
    while (got < room) {
      const ssize_t n = read(g_pwrcom.com.FdCom, buf + got, room - got);
      // An error or end of input ends only this round; the bytes read before it still go into the
      // ring.
      if (n <= 0) break;
      got += static_cast<uint32_t>(n);
      // A wait of 0 asks whether more bytes are there already, so the loop does not enter a read
      // with nothing to fetch.
      if (SerialWait(g_pwrcom.com.FdCom, false, 0) != 1) break;
    }
    if (got > 0) ring_buffer_write(&g_pwrcom.com.ring_buffer, buf, got);
    Nap(kRecvPauseMs);
  }
}

// The accept step of ComParseFrames. The frame points into the scanner's peek buffer, which the
// next pass overwrites, so it relies on Com_AddMsgtoList making a copy. A false leaves the frame
// in the ring to be offered again.
bool QueueReceived(const ComFrame& f) {
  if (Com_AddMsgtoList(f.msgId, f.cmd, f.datalen, f.data, 0) != 1) return false;
  ++g_pwrcom.com.rxFrames;
  return true;
}

// The head the scanner waits on for the rest of its frame.
struct HeadWait {
  // The initial value matches no real position, so the first head met always starts its own clock.
  uint64_t pos = UINT64_MAX;  // its place in the byte stream: bytes taken from the ring before it
  int64_t sinceMs = 0;        // when the scanner first stopped at it (monotonic)
};

// The bytes to discard for a scan that stopped at a frame still arriving: those before its head
// while the frame's time on the line has not run out, else its head byte too (see
// kComFrameMarginMs).
int WaitOrGiveUp(HeadWait* wait, uint64_t taken, const ComPartial& partial) {
  // A stream position stays the same when the bytes before the head are freed, unlike an offset in
  // the peek buffer. With 100 bytes taken and the head at offset 5 it is 105; once those 5 are
  // freed, taken is 105, the offset is 0 and the position is still 105.
  const uint64_t pos = taken + static_cast<uint64_t>(partial.at);
  const int64_t now = station::MonoClock::MonoNowMs();
  // A different head starts a new waiting time, and only the bytes before it may go.
  if (wait->pos != pos) {
    wait->pos = pos;
    wait->sinceMs = now;
    return partial.at;
  }
  // The limit follows the length known now, while the clock keeps its start. A head first reported
  // with 7 bytes has 2 + 200 = 202 ms; when its length byte shows a 27-byte frame, the limit
  // becomes 8 + 200 = 208 ms from the same start.
  if (now - wait->sinceMs < ComFrameTimeMs(partial.frameLen)) return partial.at;
  g_pwrcom.com.discarded += static_cast<uint64_t>(partial.at + 1);
  return partial.at + 1;
}

// Each pass copies the front of the ring into peek, lets ComParseFrames find at most one frame and
// then frees the bytes it reports. Reading and freeing are separate steps, so an incomplete or
// refused frame stays in the ring.
void ScanThread() {
  uint8_t peek[kComPeekSize];
  uint64_t taken = 0;  // bytes freed from the ring since the start
  HeadWait wait;
  while (!g_pwrcom.com.stop) {
    const uint32_t avail = ring_buffer_bytes_available(&g_pwrcom.com.ring_buffer);
    // The shortest frame is 7 bytes: a lone one is scanned at once.
    if (avail < 7) {
      Nap(kScanIdleMs);
      continue;
    }
    // The window is half the ring. Bytes beyond it are seen on a later pass, once those in front
    // have been freed.
    const uint32_t n = ring_buffer_read(&g_pwrcom.com.ring_buffer, peek, sizeof(peek));
    ComPartial partial;
    int drop = ComParseFrames(peek, static_cast<int>(n), [&](const ComFrame& f) {
      // Queue first, log second: a frame refused by a full list is offered again on every pass and
      // would otherwise be logged each time.
      if (!QueueReceived(f)) return false;
      if (f.cmd != COM_CHGCURR_GET) printfHexBuf("<=pwrboard:", f.frame, f.frameLen);
      return true;
    }, &partial);
    // For an incomplete frame the parser's own result equals partial.at. WaitOrGiveUp returns the
    // same, or one more when the head's time has run out.
    if (partial.at >= 0) drop = WaitOrGiveUp(&wait, taken, partial);
    if (drop > 0) {
      ring_buffer_free(&g_pwrcom.com.ring_buffer, static_cast<uint32_t>(drop));
      // Must move together with ring_buffer_free, otherwise the waiting head would seem to change
      // its position and its clock would restart.
      taken += static_cast<uint64_t>(drop);
    }
    // Nothing could be taken (a frame still arriving, or the receive list full): wait.
    if (drop == 0) Nap(kScanIdleMs);
  }
}

// Handlers run one at a time on this thread. While one is slow the receive list fills, then frames
// stay in the ring, then bytes stay in the port.
void DealThread() {
  while (!g_pwrcom.com.stop) {
    COM_MSG_STRUCT* m = g_pwrcom.com.msgList.Pop();
    if (m == nullptr) {
      std::unique_lock<std::mutex> lock(g_pwrcom.com.mutex_cond_deal);
      // The list is tested again inside the wait, so a message queued after the Pop above is seen
      // without sleeping. The 200 ms only bound the wait.
      g_pwrcom.com.cond_deal.wait_for(lock, std::chrono::milliseconds(200),
                               [] { return g_pwrcom.com.stop.load() || !g_pwrcom.com.msgList.Empty(); });
      continue;
    }
    // The message and its data are freed right after this call, so a handler must copy whatever it
    // wants to keep.
    ComDealMsg(m);
    ++g_pwrcom.com.dispatched;
    FreeMsg(m);
  }
}

// Data over maxLen is refused whole, not shortened. Empty data is allowed, even with a null
// pointer.
int Queue(int msgId, unsigned cmd, int datalen, const void* data, int maxLen) {
  if (datalen < 0 || datalen > maxLen || (datalen > 0 && data == nullptr)) return 0;
  return Com_AddMsgtoList(msgId, cmd, datalen, data, 1);
}

}  // namespace

int ComBuildFrame(int msgId, unsigned cmd, int datalen, const uint8_t* data, uint8_t* out, int outSize) {
  if (datalen < 0 || (datalen > 0 && data == nullptr)) return -1;
  if (IsFirmwareCode(cmd)) {
    // Nine bytes of head and two of CRC surround the data.
    const int len = 11 + datalen;
    if (datalen > 0xFFFF || len > outSize) return -1;
    out[0] = 0x68;
    out[1] = static_cast<uint8_t>(cmd);
    out[2] = 0;
    out[3] = 0;
    // The controller puts its msg_id into bytes 4 and 5 and leaves 2 and 3 zero; in the board's
    // firmware frames ComParseFrames reads the id from bytes 2 and 3.
    out[4] = static_cast<uint8_t>(msgId >> 8);
    out[5] = static_cast<uint8_t>(msgId);
    out[6] = 0;
    out[7] = static_cast<uint8_t>(datalen >> 8);
    out[8] = static_cast<uint8_t>(datalen);
    if (datalen > 0) std::memcpy(out + 9, data, static_cast<size_t>(datalen));
    const uint16_t crc = Crc(out, 9 + datalen);
    out[9 + datalen] = static_cast<uint8_t>(crc);       // low byte first
    out[10 + datalen] = static_cast<uint8_t>(crc >> 8);
    return len;
  }
  const int len = 7 + datalen;
  // The length field of a normal frame is a single byte, hence the limit of 255.
  if (datalen > 255 || len > outSize) return -1;
  // For example msgId 0x0102, code 0x0C and the one data byte 01 give AA 01 02 0C 01 01 and two
  // CRC bytes, 8 in all.
  out[0] = 0xAA;
  out[1] = static_cast<uint8_t>(msgId >> 8);
  out[2] = static_cast<uint8_t>(msgId);
  out[3] = static_cast<uint8_t>(cmd);
  out[4] = static_cast<uint8_t>(datalen);
  if (datalen > 0) std::memcpy(out + 5, data, static_cast<size_t>(datalen));
  const uint16_t crc = Crc(out, 5 + datalen);
  out[5 + datalen] = static_cast<uint8_t>(crc >> 8);  // high byte first
  out[6 + datalen] = static_cast<uint8_t>(crc);
  return len;
}

int ComParseFrames(const uint8_t* buf, int len, const std::function<bool(const ComFrame&)>& accept,
                   ComPartial* partial) {
  const auto waitFor = [partial](int at, int frameLen) {
    if (partial != nullptr) *partial = ComPartial{at, frameLen};
    return at;
  };
  // Cleared first, so that every exit other than waitFor leaves at = -1 and the scanner does not
  // take the result for a frame still arriving.
  if (partial != nullptr) *partial = ComPartial{};
  for (int i = 0; i < len; ++i) {
    if (buf[i] == 0xBB) {
      // The length sits at offset 4, so five bytes are needed to read it. Until then the shortest
      // normal frame, 7 bytes, is reported.
      if (len - i < 5) return waitFor(i, 7);  // the length byte has not arrived
      const int n = buf[i + 4];
      if (len - i < 7 + n) return waitFor(i, 7 + n);
      const uint16_t crc = Crc(buf + i, 5 + n);
      // A 0xBB may just be a data byte or noise. Only the bytes up to and including it are
      // dropped, so a real head right behind it is found by the next scan.
      if (buf[i + 5 + n] != static_cast<uint8_t>(crc >> 8) || buf[i + 6 + n] != static_cast<uint8_t>(crc)) {
        ++g_pwrcom.com.crcErrors;
        g_pwrcom.com.discarded += static_cast<uint64_t>(i + 1);
        return i + 1;
      }
      ComFrame f{buf[i + 1] << 8 | buf[i + 2], buf[i + 3], n, buf + i + 5, buf + i, 7 + n};
      // Returning i keeps the whole frame, so the next scan starts at its head.
      if (!accept(f)) return i;
      // Only the garbage before the head counts as discarded; the frame itself has been queued.
      g_pwrcom.com.discarded += static_cast<uint64_t>(i);
      return i + 7 + n;
    }
    if (buf[i] == 0x68) {
      if (i + 1 >= len) return waitFor(i, 11);  // the code byte decides whether this is a head
      // 0x68 without a firmware code behind it is an ordinary byte, and the search goes on with
      // the next one.
      if (!IsFirmwareCode(buf[i + 1])) continue;
      // The length occupies offsets 7 and 8, so nine bytes are needed to read it.
      if (len - i < 9) return waitFor(i, 11);
      const int n = buf[i + 7] << 8 | buf[i + 8];
      // The limit is 512 - 11 = 501. A declared 501 makes a frame of exactly 512 bytes, while 502
      // could never be seen whole and would only hold up the scan.
      if (n > kComMaxFirmwareData) {
        // Could never fit into the window: drop the head byte and look for the next frame.
        g_pwrcom.com.discarded += static_cast<uint64_t>(i + 1);
        return i + 1;
      }
      if (len - i < 11 + n) return waitFor(i, 11 + n);
      const uint16_t crc = Crc(buf + i, 9 + n);
      if (buf[i + 9 + n] != static_cast<uint8_t>(crc) || buf[i + 10 + n] != static_cast<uint8_t>(crc >> 8)) {
        ++g_pwrcom.com.crcErrors;
        g_pwrcom.com.discarded += static_cast<uint64_t>(i + 2);
        // The code byte goes as well: a value from 0xF0 to 0xF5 is neither 0xBB nor 0x68, so no
        // frame can start at it.
        return i + 2;
      }
      ComFrame f{buf[i + 2] << 8 | buf[i + 3], buf[i + 1], n, buf + i + 9, buf + i, 11 + n};
      if (!accept(f)) return i;
      g_pwrcom.com.discarded += static_cast<uint64_t>(i);
      return i + 11 + n;
    }
  }
  // No possible head in the whole buffer, so none of it can belong to a later frame.
  g_pwrcom.com.discarded += static_cast<uint64_t>(len);
  return len;
}

// Entry to both lists: the senders use direction 1 and the scanner 0. The data is copied, so the
// caller may reuse its buffer as soon as this returns.
int Com_AddMsgtoList(int msgid, unsigned cmd, int datalen, const void* data, int direction) {
  if (!g_pwrcom.com.open || datalen < 0 || (datalen > 0 && data == nullptr)) return 0;
  auto* m = static_cast<COM_MSG_STRUCT*>(std::malloc(sizeof(COM_MSG_STRUCT)));
  // At least one byte is requested because malloc(0) may return null, which the next test would
  // take for lack of memory.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(datalen > 0 ? static_cast<size_t>(datalen) : 1));
  if (m == nullptr || copy == nullptr) {
    // One of the two may have succeeded, and free accepts null for the other.
    std::free(m);
    std::free(copy);
    log_send("COM send malloc error!");
    return 0;
  }
  if (datalen > 0) std::memcpy(copy, data, static_cast<size_t>(datalen));
  *m = COM_MSG_STRUCT{msgid & 0xFFFF, static_cast<uint8_t>(cmd), datalen, copy};
  // Any direction other than 1 means the receive list.
  MsgList& list = direction == 1 ? g_pwrcom.com.SendmsgList : g_pwrcom.com.msgList;
  if (list.Push(m) != 1) {
    FreeMsg(m);
    log_send("COMSendData COM_MAX_MSGNUM error!");
    return 0;
  }
  // Push has already released the list's lock here. The dispatcher takes the list's lock while
  // holding mutex_cond_deal, so holding both in the opposite order could deadlock.
  if (direction != 1) {
    std::lock_guard<std::mutex> lock(g_pwrcom.com.mutex_cond_deal);
    g_pwrcom.com.cond_deal.notify_all();
  }
  return 1;
}

int Com_Init() {
  std::lock_guard<std::mutex> life(g_pwrcom.com.lifeMutex);
  // Also protects the thread members: assigning to a std::thread that is still joinable ends the
  // program.
  if (g_pwrcom.com.open) return -1;
  const int fd = serial_open(StationPath(kPwrComPort).c_str());
  if (fd < 0) {
    log_send("Open Com ComPort error!");
    DLOG_ERR("Open Com ComPort error!");
    return -1;
  }
  serial_set_com(fd, kPwrComBaud, 8, "1", 'N');
  g_pwrcom.com.FdCom = fd;
  // Ring, lists, counters and flags must all be set before the first thread starts, since the
  // threads use them at once.
  ring_buffer_init(&g_pwrcom.com.ring_buffer, g_pwrcom.com.ring_data, COM_RINGBUF_SIZE);
  g_pwrcom.com.msgList.Clear();
  g_pwrcom.com.SendmsgList.Clear();
  g_pwrcom.com.rxFrames = g_pwrcom.com.crcErrors = g_pwrcom.com.discarded = g_pwrcom.com.dispatched = g_pwrcom.com.txFrames = 0;
  // Still true after an earlier Com_Uninit; left so, the new threads would leave their loops
  // immediately.
  g_pwrcom.com.stop = false;
  g_pwrcom.com.open = true;
  g_pwrcom.com.thread_comsend = std::thread(SendThread);
  g_pwrcom.com.thread_comrec = std::thread(RecvThread);
  g_pwrcom.com.thread_comdatadeal = std::thread(ScanThread);
  g_pwrcom.com.thread_comdeal = std::thread(DealThread);
  return 0;
}

// Must not be called from a message handler: handlers run on the dispatcher thread, which cannot
// join itself.
void Com_Uninit() {
  std::lock_guard<std::mutex> life(g_pwrcom.com.lifeMutex);
  g_pwrcom.com.open = false;  // refuse new sends from here on
  {
    // Setting stop under the mutex that Nap waits with means a thread about to pause either sees
    // the flag or gets the notification.
    std::lock_guard<std::mutex> lock(g_pwrcom.com.mutex_stop);
    g_pwrcom.com.stop = true;
    g_pwrcom.com.cond_stop.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(g_pwrcom.com.mutex_cond_deal);
    g_pwrcom.com.cond_deal.notify_all();
  }
  for (std::thread* t : {&g_pwrcom.com.thread_comsend, &g_pwrcom.com.thread_comrec, &g_pwrcom.com.thread_comdatadeal,
                         &g_pwrcom.com.thread_comdeal}) {
    // Threads that were never started are not joinable, so calling this without Com_Init passes
    // through.
    if (t->joinable()) t->join();
  }
  // Only after the joins, because until then the threads may still use the lists and the port.
  g_pwrcom.com.SendmsgList.Clear();
  g_pwrcom.com.msgList.Clear();
  if (g_pwrcom.com.FdCom >= 0) serial_close(g_pwrcom.com.FdCom);
  g_pwrcom.com.FdCom = -1;
}

bool Com_IsRunning() { return g_pwrcom.com.open; }

int Com_QueuedCount(int direction) {
  return direction == 1 ? g_pwrcom.com.SendmsgList.Size() : g_pwrcom.com.msgList.Size();
}

ComStats Com_GetStats() {
  // The counters are read one after another while the threads may be running, so the five values
  // need not belong to the same moment.
  return ComStats{g_pwrcom.com.rxFrames, g_pwrcom.com.crcErrors, g_pwrcom.com.discarded, g_pwrcom.com.dispatched, g_pwrcom.com.txFrames};
}

ERRORCODE_TABLE Com_Search_DTC(unsigned comCode) {
  // The no-fault row has the code 0, which the bit test below could never match, so it needs its
  // own case.
  if (comCode == 0) return codeTable[0];
  const int rows = static_cast<int>(sizeof(codeTable) / sizeof(codeTable[0]));
  // Table order decides when several bits are set: 0x0A holds over-voltage and over-current, and
  // row 2, over-voltage, wins.
  for (int i = 1; i < rows; ++i) {
    if ((codeTable[i].pwrErrorCode & comCode) != 0) {
      log_send("icomCode = %d,index=%d", static_cast<int>(comCode), i);
      return codeTable[i];
    }
  }
  // Reached, for example, by a word with only the warning bits 11 to 13, which have no row. Its
  // ocppErrorCode is 0, while the no-fault row has 6.
  return ERRORCODE_TABLE{0, 0, 0, SR_UNKNOW, 0};
}

// ---- senders ----------------------------------------------------------------------------------

int ComBoot(int msgId, int datalen, const void* data) {
  // [0][0][result][year - 1900][month][day][hour][minute][second][PileId bytes 0..24]
  uint8_t out[34] = {};
  // 2 + 7 + 25 bytes fill the 34. Longer data is cut to seven bytes; missing bytes stay 0.
  const int n = datalen < 7 ? datalen : 7;
  if (n > 0 && data != nullptr) std::memcpy(out + 2, data, static_cast<size_t>(n));
  CNF_Lock();
  // The configuration is locked only for this copy and released before the message is queued.
  std::memcpy(out + 9, GetUserCnfStruct()->PileId, 25);
  CNF_Unlock();
  return Com_AddMsgtoList(msgId, COM_BOOT, sizeof(out), out, 1);
}

int ComHeart(int msgId, int datalen, const void* data) {
  // Always four bytes; a heartbeat without a gun has three, the fourth is sent as 0.
  uint8_t out[4] = {};
  // Longer data is cut to four bytes rather than refused, unlike in the senders that go through
  // Queue.
  const int n = datalen < 4 ? datalen : 4;
  if (n > 0 && data != nullptr) std::memcpy(out, data, static_cast<size_t>(n));
  return Com_AddMsgtoList(msgId, COM_HEART, sizeof(out), out, 1);
}

// This sender and the similar ones below pass the caller's bytes on unchanged, so data must
// already be laid out as the board expects for that code.
int ComMeterVal(int msgId, int datalen, const void* data) { return Queue(msgId, COM_METER, datalen, data, kComMaxSendData); }
int ComStop(int msgId, int datalen, const void* data) { return Queue(msgId, COM_STOP, datalen, data, kComMaxSendData); }
int ComStartMeter(int msgId, int datalen, const void* data) { return Queue(msgId, COM_STARTMETER, datalen, data, kComMaxSendData); }
int ComRemoteStop(int msgId, int datalen, const void* data) { return Queue(msgId, COM_OCPP_STOP, datalen, data, kComMaxSendData); }
int ComVIPower(int msgId, int datalen, const void* data) { return Queue(msgId, COM_LIMITSET, datalen, data, kComMaxSendData); }
int ComUnlock(int msgId, int datalen, const void* data) { return Queue(msgId, COM_UNLOCK, datalen, data, kComMaxSendData); }
int ComReset(int msgId, int datalen, const void* data) { return Queue(msgId, COM_REBOOT, datalen, data, kComMaxSendData); }
int ComPileId(int msgId, int datalen, const void* data) { return Queue(msgId, COM_GUNCHOOSE, datalen, data, kComMaxSendData); }
int ComAvail(int msgId, int datalen, const void* data) { return Queue(msgId, COM_AVAILSET, datalen, data, kComMaxSendData); }
int ComRemoteStart(int msgId, int datalen, const void* data) { return Queue(msgId, COM_OCPP_ASKAUTH, datalen, data, kComMaxSendData); }
int ComChargeStart(int msgId, int datalen, const void* data) { return Queue(msgId, COM_START, datalen, data, kComMaxSendData); }
int ComVIPower_Other(int msgId, int datalen, const void* data) { return Queue(msgId, COM_LIMITSET_OTHER, datalen, data, kComMaxSendData); }
int ComTxCtrlCmd(int msgId, int datalen, const void* data) { return Queue(msgId, COM_CHARGER_CTRL, datalen, data, kComMaxSendData); }
int ComCardTypeSet(int msgId, int datalen, const void* data) { return Queue(msgId, COM_CARDTYPE_SET, datalen, data, kComMaxSendData); }
int ComCardTypeGet(int msgId, int datalen, const void* data) {
  // A card-type query goes out as a card-type setting [0][0][2 bytes].
  uint8_t out[4] = {};
  const int n = datalen < 2 ? datalen : 2;
  if (n > 0 && data != nullptr) std::memcpy(out + 2, data, static_cast<size_t>(n));
  return Com_AddMsgtoList(msgId, COM_CARDTYPE_SET, sizeof(out), out, 1);
}
// Its code 0xFF is outside the firmware range, so this goes out as a normal 0xAA frame, unlike the
// update messages that follow.
int ComCardSwiped(int msgId, int datalen, const void* data) { return Queue(msgId, COM_CARDSWIPED, datalen, data, kComMaxSendData); }
int ComUpdateRequest(int msgId, int datalen, const void* data) { return Queue(msgId, COM_UPDATEREQUEST, datalen, data, kComMaxSendData); }
int ComVersionInfo(int msgId, int datalen, const void* data) { return Queue(msgId, COM_VERSIONINFO, datalen, data, kComMaxSendData); }
int ComPacketNumber(int msgId, int datalen, const void* data) { return Queue(msgId, COM_PACKETNUM, datalen, data, kComMaxSendData); }
int ComFirmwareData(int msgId, int datalen, const void* data) { return Queue(msgId, COM_FIRMWAREDATA, datalen, data, kComMaxFirmwareSendData); }
int ComFinishedConf(int msgId, int datalen, const void* data) { return Queue(msgId, COM_FINISHEDCONF, datalen, data, kComMaxSendData); }
int ComFailedUpdateResponse(int msgId, int datalen, const void* data) { return Queue(msgId, COM_FAILEDCONF, datalen, data, kComMaxSendData); }

int ComCurMaxSet(unsigned gun) {
  uint8_t out[3];
  CNF_Lock();
  const USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  // The gun number is checked against the configured count and against GUN_MAX_NUM before gun - 1
  // is used as an index; 0 would otherwise wrap around.
  const bool known = gun >= 1 && gun <= cnf->PwrCount && gun <= static_cast<unsigned>(GUN_MAX_NUM);
  const uint32_t cur = known ? cnf->pwr[gun - 1].curMax : 0;
  CNF_Unlock();
  if (!known) return 0;
  out[0] = static_cast<uint8_t>(gun);
  // The low 16 bits go out high byte first: 320 is 0x0140 and is sent as 01 40.
  out[1] = static_cast<uint8_t>(cur >> 8);
  out[2] = static_cast<uint8_t>(cur);
  // The counter is 16 bits wide and goes from 65535 to 0. The atomic increment gives concurrent
  // callers different ids.
  const uint16_t id = g_pwrcom.cmdId.fetch_add(1);
  return Com_AddMsgtoList(id, COM_CUR_MAX_SET, sizeof(out), out, 1);
}

int ComReadPwrData(unsigned code) {
  const PwrComDevData dev = PwrCom_GetDevInfo();
  const uint8_t out[2] = {dev.connId, static_cast<uint8_t>(code)};
  return Com_AddMsgtoList(0, COM_CHARGER_READ, sizeof(out), out, 1);
}

int ComDevInfo_set() {
  const PwrComDevData d = PwrCom_GetDevInfo();
  // Eight single bytes are followed by four 16-bit values, high byte first, 16 bytes in all. They
  // are taken from one local copy of the record, and their order is the message format.
  const uint8_t out[16] = {d.PEtest, d.fullStop, d.leakageTest, d.meterType, d.cardReader, d.plugin,
                           d.recordCardTotal, d.eleclock,
                           static_cast<uint8_t>(d.ratedCurrent >> 8), static_cast<uint8_t>(d.ratedCurrent),
                           static_cast<uint8_t>(d.normalVol >> 8), static_cast<uint8_t>(d.normalVol),
                           static_cast<uint8_t>(d.overvol >> 8), static_cast<uint8_t>(d.overvol),
                           static_cast<uint8_t>(d.undervol >> 8), static_cast<uint8_t>(d.undervol)};
  return Com_AddMsgtoList(0, COM_DEVINFO_SET, sizeof(out), out, 1);
}
