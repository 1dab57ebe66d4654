// The external meter: request cycle, reply decoding, loss check and energy backup.
#include "Meter.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "dlog.h"
#include "libzq.h"
#include "pwrcom_deal.h"
#include "serial.h"
#include "station_path.h"
#include "timer.h"
#include "whole_file.h"

namespace {

constexpr int kReplyBufSize = 256;
constexpr int kReplyWaitMs = 80;
// Once a reply has begun, bytes that follow within this gap belong to it (Modbus RTU ends a
// frame with 3.5 characters of silence: under 15 ms even at 2400 baud).
constexpr int kReplyGapMs = 20;
constexpr int kReplyPauseMs = 200;
constexpr int kRequestPauseMs = 1000;
constexpr int kCyclePauseMs = 300;
constexpr int kSlaveAddress = 1;
// A reading below the saved count is named in the log at most this often while the drop lasts.
constexpr uint32_t kDropLogGapMs = 60000;

struct Request {
  uint16_t start;
  uint16_t count;
};
const Request kSdm120Cycle[] = {{SDM120_Vol, 8}, {SDM120_EneTot, 2}};
const Request kSdm54Cycle[] = {{SDM54_M_Vol, 12}, {SDM54_M_Power, 4}, {SDM54_M_EneTot, 2}};
const Request kEm340Cycle[] = {{EM340_Vol, 6}, {EM340_EneTot, 3}};

// The module's state, reached only through the functions of this file.
struct MeterModule {
  std::atomic<int> type{0};
  std::atomic<int> fd{-1};
  std::atomic<bool> stop{false};
  std::mutex lifeLock;
  std::thread sendThread, recThread;
  std::mutex napLock;
  std::condition_variable napCond;

  std::mutex dataLock;  // the four records: no reader sees a half-written one
  EXTMETER_DATA_T data[METER_NUM]{};

  // Guarded by MeterLock() (shared with the power-board link's reader).
  METER_BACKUP_T backup{};
  bool haveWritten = false;
  uint32_t lastWritten = 0;

  // The reply thread's own: a drop below the saved count is being reported, named last at dropNamedMs.
  bool dropNamed = false;
  uint32_t dropNamedMs = 0;

  std::atomic<const station::Clock*> clock{nullptr};
  std::atomic<uint64_t> requests{0}, turns{0}, replies{0}, crcErrors{0}, rejected{0}, backups{0};
};

MeterModule g_meter;

uint32_t Now() {
  const station::Clock* c = g_meter.clock;
  return c != nullptr ? static_cast<uint32_t>(c->NowMs()) : get_timetick();
}

void Nap(int ms) {
  std::unique_lock<std::mutex> lock(g_meter.napLock);
  g_meter.napCond.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_meter.stop.load(); });
}

uint16_t Crc(const uint8_t* buf, int len) { return ModBusCRC(buf, static_cast<unsigned>(len)); }

// A float scaled into a record field: false for NaN, infinities, negative values and values the
// 32-bit field cannot hold.
bool Scaled(float v, double scale, bool divide, uint32_t* out) {
  if (!std::isfinite(v) || v < 0) return false;
  const double x = divide ? static_cast<double>(v) / scale : static_cast<double>(v) * scale;
  if (x >= 4294967296.0) return false;
  *out = static_cast<uint32_t>(x);  // fractions dropped
  return true;
}

float FloatAt(const uint8_t* p) { return build_float(p[0], p[1], p[2], p[3]); }

// An EM340 integer scaled by `mul`: false for negative values and overflow.
bool IntAt(const uint8_t* p, uint32_t mul, uint32_t* out) {
  const int32_t v = static_cast<int32_t>(bulid_uint32_EM340(p[0], p[1], p[2], p[3]));
  if (v < 0) return false;
  const uint64_t x = static_cast<uint64_t>(v) * mul;
  if (x > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(x);
  return true;
}

// Fills n fields from n consecutive floats at p; all or nothing.
bool Floats(const uint8_t* p, int n, double scale, uint32_t* const* fields) {
  uint32_t v[3];
  for (int i = 0; i < n; ++i) {
    if (!Scaled(FloatAt(p + 4 * i), scale, false, &v[i])) return false;
  }
  for (int i = 0; i < n; ++i) *fields[i] = v[i];
  return true;
}

bool Ints(const uint8_t* p, int n, uint32_t mul, uint32_t* const* fields) {
  uint32_t v[3];
  for (int i = 0; i < n; ++i) {
    if (!IntAt(p + 4 * i, mul, &v[i])) return false;
  }
  for (int i = 0; i < n; ++i) *fields[i] = v[i];
  return true;
}

// Reads one reply: waits up to 80 ms for the line, then takes bytes until the reply is whole,
// the line stays quiet for the frame gap, or the buffer is full. -1 when the line fails.
int ReadReply(int fd, uint8_t* buf) {
  const int ready = SerialWait(fd, false, kReplyWaitMs);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  int n = 0;
  for (;;) {
    const ssize_t r = read(fd, buf + n, static_cast<size_t>(kReplyBufSize - n));
    if (r > 0) n += static_cast<int>(r);
    if (r == 0 && n == 0) return -1;  // readable without data: the line has hung up
    if (r < 0 && errno != EAGAIN && errno != EINTR) return n > 0 ? n : -1;
    if (n >= kReplyBufSize) break;
    // A whole normal or exception reply needs no further wait.
    if (n >= 3 && buf[1] == Modbus_CMD_Read && n >= buf[2] + 5) break;
    if (n >= 5 && buf[1] == (Modbus_CMD_Read | 0x80)) break;
    if (SerialWait(fd, false, kReplyGapMs) != 1) break;
  }
  return n;
}

void SendThread() {
  while (!g_meter.stop) {
    const Request* cycle = nullptr;
    size_t count = 0;
    switch (g_meter.type.load()) {
      case kMeterSDM120: cycle = kSdm120Cycle; count = sizeof(kSdm120Cycle) / sizeof(Request); break;
      case kMeterSDM54: cycle = kSdm54Cycle; count = sizeof(kSdm54Cycle) / sizeof(Request); break;
      case kMeterEM340: cycle = kEm340Cycle; count = sizeof(kEm340Cycle) / sizeof(Request); break;
      default: break;
    }
    for (size_t i = 0; i < count && !g_meter.stop; ++i) {
      ExMeter_SendData(kSlaveAddress, Modbus_CMD_Read, cycle[i].start, cycle[i].count);
      Nap(kRequestPauseMs);
    }
    Nap(kCyclePauseMs);
  }
}

const char* ModelName(int model) {
  switch (model) {
    case kMeterSDM120: return "SDM120";
    case kMeterSDM54: return "SDM54";
    case kMeterEM340: return "EM340";
    default: return "unknown";
  }
}

// One line each way when the loss flag of the station's meter changes, so that an operator sees
// that the energy is no longer measured. Only the address the cycle asks is reported: the records
// of the other addresses are flagged 20 s after the start on any station.
void ReportLoss(bool lost) {
  const char* name = ModelName(g_meter.type);
  if (lost) {
    log_send("meter %s (address %d) lost: no valid reply for %u s", name, kSlaveAddress, EXTMETER_TIMEOUT / 1000);
    DLOG_WARN("meter %s (address %d) lost: no valid reply for %u s", name, kSlaveAddress, EXTMETER_TIMEOUT / 1000);
  } else {
    log_send("meter %s (address %d) answers again", name, kSlaveAddress);
    DLOG_INFO("meter %s (address %d) answers again", name, kSlaveAddress);
  }
}

void LossCheck() {
  const uint32_t now = Now();
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(g_meter.dataLock);
    for (int i = 0; i < METER_NUM; ++i) {
      EXTMETER_DATA_T& r = g_meter.data[i];
      if (static_cast<uint32_t>(now - static_cast<uint32_t>(r.alivetick)) > EXTMETER_TIMEOUT) {
        // The flag is set again every 20 s while the meter stays silent; only its rise is news.
        if (r.CommErrFlag == 0 && i == kSlaveAddress - 1) lost = true;
        r.CommErrFlag = 1;
        r.alivetick = now;
      }
    }
  }
  if (lost) ReportLoss(true);
}

// Saves an energy reading unless it lies below the saved count. The station's count is sent on to
// the CSMS as the transaction's meter values, so a count that went back (a meter reset, swapped or
// misread) would bill a negative energy: the count stays where it is until the meter passes it
// again. Only this thread saves readings: once this run has written the files, the record in
// memory is the saved count, and the files are read only before that (the count of the last run).
bool SavedCount(uint32_t* saved) {
  {
    std::lock_guard<std::mutex> lock(MeterLock());
    if (g_meter.haveWritten) {
      *saved = g_meter.backup.PowerNum;
      return true;
    }
  }
  return PwrCom_SavedEnergy(saved);
}

void SaveReading(uint32_t reading) {
  uint32_t saved = 0;
  if (SavedCount(&saved) && reading < saved) {
    const uint32_t now = Now();
    if (!g_meter.dropNamed || now - g_meter.dropNamedMs >= kDropLogGapMs) {
      g_meter.dropNamed = true;
      g_meter.dropNamedMs = now;
      log_send("meter energy %.2fkWh is below the saved count %.2fkWh: the count stays", reading / 100.0,
               saved / 100.0);
    }
    return;
  }
  g_meter.dropNamed = false;
  Meter_SaveBackup(reading);
}

void HandleReply(const uint8_t* buf, int n) {
  const int model = g_meter.type;
  EXTMETER_DATA_T rec{};
  const int index = buf[0] - 1;
  if (index >= 0 && index < METER_NUM) {
    std::lock_guard<std::mutex> lock(g_meter.dataLock);
    rec = g_meter.data[index];
  }
  const METER_REPLY_T r = Meter_DecodeReply(model, buf, n, &rec);
  switch (r) {
    case kMeterReplyCrcError:
      ++g_meter.crcErrors;
      log_send("meter ModBus-CRC ERROR");
      return;
    case kMeterReplyShort:
    case kMeterReplyOtherAddress:
      return;
    case kMeterReplyMalformed:
    case kMeterReplyRefused:
      ++g_meter.rejected;
      log_send("meter reply refused: function 0x%02X, %d bytes", buf[1], n);
      return;
    default:
      break;
  }
  // A good reply of this meter (an exception reply too: the meter answers).
  const bool wasLost = rec.CommErrFlag != 0;
  rec.alivetick = Now();
  rec.CommErrFlag = 0;
  {
    // Only this thread writes the records, so the copy taken above is still current.
    std::lock_guard<std::mutex> lock(g_meter.dataLock);
    if (r == kMeterReplyValues || r == kMeterReplyEnergy) {
      g_meter.data[index] = rec;
    } else {
      g_meter.data[index].alivetick = rec.alivetick;
      g_meter.data[index].CommErrFlag = 0;
    }
  }
  if (wasLost && index == kSlaveAddress - 1) ReportLoss(false);
  if (r == kMeterReplyException) {
    ++g_meter.rejected;
    log_send("meter exception reply: code %d", n >= 3 ? buf[2] : 0);
    return;
  }
  if (r != kMeterReplyValues && r != kMeterReplyEnergy) return;
  ++g_meter.replies;
  if (r != kMeterReplyEnergy) return;
  const double kwh = rec.meterValue / 100.0;
  switch (model) {
    case kMeterSDM120: log_send("SDM120---Power:%.1f", kwh); break;
    case kMeterSDM54: log_send("SDM54_M---Energy:%.1fkWh", kwh); break;
    default: log_send("EM340---Energy:%.1fkWh", kwh); break;
  }
  SaveReading(rec.meterValue);
}

void RecThread() {
  uint8_t buf[kReplyBufSize];
  while (!g_meter.stop) {
    std::memset(buf, 0, sizeof(buf));
    const int n = ReadReply(g_meter.fd, buf);
    ++g_meter.turns;
    if (n >= 3) HandleReply(buf, n);
    // Every turn, so that a meter that stays silent is found even when nothing arrives.
    LossCheck();
    // After a reply, and after a failing line (which would otherwise be polled without pause).
    if (n >= 3 || n < 0) Nap(kReplyPauseMs);
  }
}

bool MemorySource(uint32_t* energy) {
  // Called by the power-board link with MeterLock() held.
  const METER_BACKUP_T rec = g_meter.backup;
  uint8_t b[4];
  std::memcpy(b, &rec.PowerNum, 4);
  if (ModBusCRC(b, 4) != rec.MeterPowerCRC) return false;
  *energy = rec.PowerNum;
  return true;
}

}  // namespace

void MeterType_SetBlockNum(int type) { g_meter.type = type; }
int MeterType_Get() { return g_meter.type; }

float build_float(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  const uint32_t bits = static_cast<uint32_t>(b0) << 24 | static_cast<uint32_t>(b1) << 16 |
                        static_cast<uint32_t>(b2) << 8 | b3;
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

uint32_t bulid_uint32_EM340(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return static_cast<uint32_t>(b2) << 24 | static_cast<uint32_t>(b3) << 16 |
         static_cast<uint32_t>(b0) << 8 | b1;
}

METER_REPLY_T Meter_DecodeReply(int model, const uint8_t* buf, int len, EXTMETER_DATA_T* rec) {
  if (buf == nullptr || len < 3) return kMeterReplyShort;
  const uint16_t crc = Crc(buf, len - 2);
  if (buf[len - 2] != static_cast<uint8_t>(crc) || buf[len - 1] != static_cast<uint8_t>(crc >> 8))
    return kMeterReplyCrcError;
  if (buf[0] < 1 || buf[0] > METER_NUM) return kMeterReplyOtherAddress;
  if (buf[1] == (Modbus_CMD_Read | 0x80) && len == 5) return kMeterReplyException;
  if (buf[1] != Modbus_CMD_Read || len != buf[2] + 5) return kMeterReplyMalformed;
  const int count = buf[2];
  const uint8_t* v = buf + 3;
  EXTMETER_DATA_T r = *rec;
  const bool haveVol = r.Vol_A != 0;
  bool energy = false;
  bool ok = true;
  bool needsVol = false;
  bool known = true;
  switch (model) {
    case kMeterSDM120:
      if (count == 16) {
        ok = Scaled(FloatAt(v), 10, false, &r.Vol_A) && Scaled(FloatAt(v + 12), 100, false, &r.Cur_A);
      } else if (count == 4) {
        needsVol = true;
        ok = Scaled(FloatAt(v), 100, false, &r.meterValue);
        energy = true;
      } else {
        known = false;
      }
      break;
    case kMeterSDM54:
      if (count == 24) {
        uint32_t* const vols[] = {&r.Vol_A, &r.Vol_B, &r.Vol_C};
        uint32_t* const curs[] = {&r.Cur_A, &r.Cur_B, &r.Cur_C};
        ok = Floats(v, 3, 10, vols) && Floats(v + 12, 3, 100, curs);
      } else if (count == 8) {
        needsVol = true;
        ok = Scaled(FloatAt(v), 10, true, &r.power);
      } else if (count == 4) {
        needsVol = true;
        ok = Scaled(FloatAt(v), 100, false, &r.meterValue);
        energy = true;
      } else {
        known = false;
      }
      break;
    case kMeterEM340:
      if (count == 12) {
        uint32_t* const vols[] = {&r.Vol_A, &r.Vol_B, &r.Vol_C};
        ok = Ints(v, 3, 1, vols);
      } else if (count == 6) {
        needsVol = true;
        ok = IntAt(v, 10, &r.meterValue);
        energy = true;
      } else if (count == 13) {
        needsVol = true;
        uint32_t* const curs[] = {&r.Cur_A, &r.Cur_B, &r.Cur_C};
        ok = Ints(v, 3, 10, curs);
      } else if (count == 4) {
        needsVol = true;
        const int32_t p = static_cast<int32_t>(bulid_uint32_EM340(v[0], v[1], v[2], v[3]));
        ok = p >= 0;
        if (ok) r.power = static_cast<uint32_t>(p / 10);
      } else {
        known = false;
      }
      break;
    default:
      known = false;
      break;
  }
  if (!known) return kMeterReplyIgnored;
  if (needsVol && !haveVol) return kMeterReplyNoVoltage;
  if (!ok) return kMeterReplyRefused;
  *rec = r;
  return energy ? kMeterReplyEnergy : kMeterReplyValues;
}

int ExMeter_SendData(int meterIndex, int cmd, int address, int num) {
  uint8_t out[8] = {static_cast<uint8_t>(meterIndex), static_cast<uint8_t>(cmd),
                    static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                    static_cast<uint8_t>(num >> 8), static_cast<uint8_t>(num)};
  const uint16_t crc = Crc(out, 6);
  out[6] = static_cast<uint8_t>(crc);
  out[7] = static_cast<uint8_t>(crc >> 8);
  const int fd = g_meter.fd;
  if (fd < 0) return 0;
  const int n = serial_send(fd, out, sizeof(out));
  if (n == static_cast<int>(sizeof(out))) ++g_meter.requests;
  return n;
}

int Meter_SaveBackup(uint32_t energy) {
  std::lock_guard<std::mutex> lock(MeterLock());
  uint8_t rec[8] = {static_cast<uint8_t>(energy), static_cast<uint8_t>(energy >> 8),
                    static_cast<uint8_t>(energy >> 16), static_cast<uint8_t>(energy >> 24)};
  const uint16_t crc = ModBusCRC(rec, 4);
  g_meter.backup.PowerNum = energy;
  g_meter.backup.MeterPowerCRC = crc;
  // Flash wear: a reading the files already hold is not written again.
  if (g_meter.haveWritten && g_meter.lastWritten == energy) return 0;
  rec[4] = static_cast<uint8_t>(crc);
  rec[5] = static_cast<uint8_t>(crc >> 8);
  // The copy is replaced only by a file that is whole and on the medium: a power loss or a kill
  // at any point leaves meter_copy.bak holding a full record. The record goes through a temporary
  // file of a fresh name, not through meter.bak: a name planted in the folder is never written.
  if (WriteFileAtomic(StationPath(kMeterCopyFile), rec, sizeof(rec), 0644) != 0) {
    log_send("Meter write file error");
    return -1;
  }
  g_meter.haveWritten = true;
  g_meter.lastWritten = energy;
  ++g_meter.backups;
  return 1;
}

int Meter_Init() {
  std::lock_guard<std::mutex> life(g_meter.lifeLock);
  const int type = g_meter.type;
  if (type == kMeterNone) return 0;
  if (g_meter.sendThread.joinable()) return -1;
  {
    // Saves cut short (a kill, a power cut) leave their temporary files beside meter_copy.bak.
    std::lock_guard<std::mutex> lock(MeterLock());
    for (const std::string& stale : RemoveStaleTemps(StationPath(kMeterCopyFile))) {
      DLOG_WARN("removed %s, left by an interrupted save", stale.c_str());
    }
  }
  const int fd = serial_open(StationPath(kMeterPort).c_str());
  if (fd < 0) {
    DLOG_DEBUG("Open Screen ComPort error! ");
    return -1;
  }
  serial_set_com(fd, type == kMeterSDM120 ? 2400 : 9600, 8, "1", 'N');
  g_meter.fd = fd;
  g_meter.stop = false;
  g_meter.requests = g_meter.turns = g_meter.replies = g_meter.crcErrors = g_meter.rejected = g_meter.backups = 0;
  {
    // The files are written again on the first reading of this run; the record in memory is this
    // run's.
    std::lock_guard<std::mutex> lock(MeterLock());
    g_meter.haveWritten = false;
    g_meter.backup = METER_BACKUP_T{};
  }
  g_meter.dropNamed = false;
  {
    std::lock_guard<std::mutex> lock(g_meter.dataLock);
    // A meter only counts as lost after 20 s without a reply from the start on.
    const uint32_t now = Now();
    for (EXTMETER_DATA_T& r : g_meter.data) {
      r = EXTMETER_DATA_T{};
      r.alivetick = now;
    }
  }
  PwrCom_SetMeterMemorySource(MemorySource);
  g_meter.sendThread = std::thread(SendThread);
  g_meter.recThread = std::thread(RecThread);
  return 0;
}

void Meter_Uninit() {
  std::lock_guard<std::mutex> life(g_meter.lifeLock);
  {
    std::lock_guard<std::mutex> lock(g_meter.napLock);
    g_meter.stop = true;
    g_meter.napCond.notify_all();
  }
  if (g_meter.sendThread.joinable()) g_meter.sendThread.join();
  if (g_meter.recThread.joinable()) g_meter.recThread.join();
  const int fd = g_meter.fd.exchange(-1);
  if (fd >= 0) serial_close(fd);
}

EXTMETER_DATA_T Meter_GetData(int index) {
  if (index < 0 || index >= METER_NUM) return EXTMETER_DATA_T{};
  std::lock_guard<std::mutex> lock(g_meter.dataLock);
  return g_meter.data[index];
}

MeterStats Meter_GetStats() {
  return MeterStats{g_meter.requests, g_meter.turns, g_meter.replies, g_meter.crcErrors, g_meter.rejected, g_meter.backups};
}

void Meter_SetClock(const station::Clock* clock) { g_meter.clock = clock; }
