/*
 * Connects this controller to the gun boards on the CAN bus and keeps what they report behind one
 * recursive mutex. CCP_OS_Recv checks a frame, turns its sender into a gun index and lets Handle
 * store the data, answer or advance a firmware update. CCP_OS_Send, called again and again with a
 * millisecond tick, sends the periodic frames and drives the update slots. Both collect events
 * under the mutex and pass them to the registered handler after releasing it. CCP_Init clears the
 * learned boards, so it belongs before the other calls, and CCP_SendVerInfo reaches only boards
 * that have already sent a version frame.
 */
#include "CCP.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "can_api.h"
#include "crc.h"
#include "libzq.h"

namespace {

// `gun`, `heartRes` and `relay` are addressed by gun index minus 1. `table` and `ota` fill in
// order of arrival and must be searched by address, where address 0 marks a free entry.
struct CcpState {
  std::recursive_mutex mutex;
  HANDLE_STRUCT handle{};
  INDEX_ADDR_STRUCT table[CCP_GUN_NUM]{};
  GUN_PARA_STRUCT gun[CCP_GUN_NUM]{};
  HEART_RES_CHG_STRUCT heartRes[CCP_GUN_NUM]{};
  GUN_FAULT_STRUCT fault[CCP_GUN_NUM]{};
  uint8_t relay[CCP_GUN_NUM][CCP_RELAY_BYTES]{};
  HEART_STRUCT heart{};
  TIMETICK_STRUCT ticks{};
  OTA_STRUCT ota[CCP_OTA_NUM]{};
  CCP_FIRMWARE_FUNS firmware{};
  CCP_FW_INFO fw[CCP_FW_INFO_NUM]{};
  bool fwLoaded = false;
  bool otaRunning = false;
  uint32_t otaStartTick = 0;
  // SendBlock runs on the receive path, which gets no tick of its own, and takes its time stamp
  // from here.
  uint32_t now = 0;  // the last tick of CCP_OS_Send
};

CcpState& S() {
  static CcpState* s = new CcpState();  // lives to the end of the program (receive thread)
  return *s;
}

using Events = std::vector<CAN_EVT_STRUCT>;

// The handler pointer is copied under the mutex and called after its release, so a slow handler
// does not hold up the other thread. The events carry copies, so later frames cannot change them.
void Raise(const Events& events) {
  void (*handler)(const CAN_EVT_STRUCT*) = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    handler = S().handle.CanEvtHandle;
  }
  if (handler == nullptr) return;
  for (const CAN_EVT_STRUCT& e : events) handler(&e);
}

// Takes a snapshot of the gun's record and heartbeat. The caller must hold the mutex and pass an
// index from 1 to CCP_GUN_NUM, as nothing is checked here.
CAN_EVT_STRUCT GunEvent(CAN_EVT_TYPE_ENUM type, int index) {
  CAN_EVT_STRUCT e{};
  e.type = type;
  e.gun = S().gun[index - 1];
  e.heart = S().heartRes[index - 1];
  e.index = index;
  return e;
}

bool ValidIndex(int index) { return index >= 1 && index <= CCP_GUN_NUM; }

void PauseMs(int ms) {
  timespec t{0, ms * 1000000L};
  // nanosleep writes the remaining time back into `t`, so a signal resumes the pause instead of
  // restarting it.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The destination takes bits 8 to 15 and the source bits 0 to 7, the layout CCP_OS_Recv takes
// apart. Destination 0x21 and source 0x05 contribute 0x2105.
uint32_t MakeId(uint32_t cmd, uint8_t dst, uint8_t src) {
  return (cmd & kCcpCmdMask) | static_cast<uint32_t>(dst) << 8 | src;
}

// Every frame goes out on can0 under the module mutex, followed by a short pause.
int CANSend(uint32_t id, const uint8_t* data, int len) {
  struct can_frame f;
  memset(&f, 0, sizeof(f));
  f.can_id = id;
  f.can_dlc = static_cast<uint8_t>(std::min(len, CAN_MAX_DLEN));
  if (data != nullptr) memcpy(f.data, data, f.can_dlc);
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  const int rc = can_send(CAN0, &f);
  // The pause lies inside the mutex, so another thread cannot slip a frame into the gap. It also
  // means that a caller sending many frames keeps everyone else waiting for the sum of the pauses.
  PauseMs(kCcpSendPauseMs);
  return rc;
}

// The board address of gun `index`, 0xFF when no board has that index.
uint8_t DstOf(int index) {
  for (const INDEX_ADDR_STRUCT& e : S().table) {
    if (e.addr != 0 && e.index == index) return e.addr;
  }
  return 0xFF;
}

// High byte first, and just the low 16 bits survive: 3000 is 0x0BB8 and goes out as 0B B8.
void Put16(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// The result lies between 0 and 65535, so a 16-bit field never reads as negative.
int32_t Get16(const uint8_t* p) { return p[0] << 8 | p[1]; }
int32_t Get32(const uint8_t* p) {
  // The bytes are widened to unsigned before shifting, because a first byte of 0x80 or more would
  // overflow a signed int.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | p[3]);
}

bool IsDc(uint8_t addr) { return addr >= 0x01 && addr <= 0x1F; }
bool IsAc(uint8_t addr) { return addr >= CHGCTRL_AC_BOARD_ADDR + 1 && addr <= 0x3F; }
// A DC address is its own number, while AC numbers count from the base address, so DC 3 and AC
// base + 3 share number 3. The address must already have passed IsDc or IsAc.
int NumberOf(uint8_t addr) { return IsDc(addr) ? addr : addr - CHGCTRL_AC_BOARD_ADDR; }

// Renumbers the AC boards that share their number with a DC board: after the highest DC index,
// in ascending address order, skipping the indexes of single AC boards. False when an index
// would pass 12.
bool UpdateAddr(INDEX_ADDR_STRUCT* table) {
  // One element more than there are guns, so that indexes 1 to CCP_GUN_NUM can be used directly.
  bool used[CCP_GUN_NUM + 1] = {};
  int maxDc = 0;
  std::vector<INDEX_ADDR_STRUCT*> shared;
  for (int i = 0; i < CCP_GUN_NUM; ++i) {
    INDEX_ADDR_STRUCT& e = table[i];
    if (e.addr == 0) continue;
    if (IsDc(e.addr)) {
      maxDc = std::max(maxDc, e.index);
      used[e.index] = true;
    } else if (e.singleAC == 1) {
      used[e.index] = true;
    } else {
      shared.push_back(&e);
    }
  }
  std::sort(shared.begin(), shared.end(),
            [](const INDEX_ADDR_STRUCT* a, const INDEX_ADDR_STRUCT* b) { return a->addr < b->addr; });
  // With DC boards 1 and 2, the shared AC boards 1 and 2 become 3 and 4; when DC 3 joins they move
  // on to 4 and 5. With DC 1, a single AC 2 and a shared AC 1, index 2 is taken and AC 1 gets 3.
  // An AC index therefore holds only until the set of boards changes.
  int next = maxDc + 1;
  for (INDEX_ADDR_STRUCT* e : shared) {
    while (next <= CCP_GUN_NUM && used[next]) ++next;
    if (next > CCP_GUN_NUM) return false;
    e->index = next;
    used[next] = true;
  }
  return true;
}

// Finds the index of a board and registers an address it has not met before. The caller holds the
// mutex. The result is -1 for an address outside both ranges, a number above CCP_GUN_NUM, a full
// table or a failed renumbering.
int Addr2GunIdLocked(uint8_t addr) {
  if (!IsDc(addr) && !IsAc(addr)) return -1;
  INDEX_ADDR_STRUCT* table = S().table;
  for (int i = 0; i < CCP_GUN_NUM; ++i) {
    if (table[i].addr == addr) return table[i].index;
  }
  const int number = NumberOf(addr);
  if (number > CCP_GUN_NUM) return -1;
  int freeAt = -1;
  for (int i = 0; i < CCP_GUN_NUM && freeAt < 0; ++i) {
    if (table[i].addr == 0) freeAt = i;
  }
  if (freeAt < 0) return -1;
  // UpdateAddr changes indexes as it goes, so a failure halfway needs this copy to bring the table
  // back to its former state.
  INDEX_ADDR_STRUCT saved[CCP_GUN_NUM];
  memcpy(saved, table, sizeof(saved));
  INDEX_ADDR_STRUCT& n = table[freeAt];
  n.addr = addr;
  n.index = number;
  n.singleAC = 0;
  if (IsDc(addr)) {
    for (int i = 0; i < CCP_GUN_NUM; ++i) {
      // An AC board that was alone gives up its number when its DC partner appears. AC 2 alone has
      // index 2; once DC 2 registers, DC 2 takes index 2 and AC 2 moves to 3.
      if (table[i].addr != 0 && IsAc(table[i].addr) && NumberOf(table[i].addr) == number) table[i].singleAC = 0;
    }
  } else {
    bool dcKnown = false;
    for (int i = 0; i < CCP_GUN_NUM; ++i) {
      // A DC board's address equals its number, so this comparison finds the DC partner of the new
      // AC board.
      if (table[i].addr == number) dcKnown = true;
    }
    n.singleAC = dcKnown ? 0 : 1;
  }
  if (!UpdateAddr(table)) {
    memcpy(table, saved, sizeof(saved));
    return -1;
  }
  // Read only after UpdateAddr, which may have replaced the number stored above.
  return n.index;
}

// ---- firmware update ----

uint16_t PartMark(int part) { return static_cast<uint16_t>(0x1000 >> (4 * part)); }

void LoadFirmware() {
  CcpState& s = S();
  memset(s.fw, 0, sizeof(s.fw));
  // Without a Load function, or when it returns non-zero, the flag stays false and the next
  // OnOtaReq tries to load again.
  s.fwLoaded = s.firmware.Load != nullptr && s.firmware.Load(s.fw, CCP_FW_INFO_NUM) == 0;
}

// The new version, size and block count of each part, by file letter.
void LookUpVersions(OTA_STRUCT& o) {
  // The results are cleared first, so a part without a letter or a matching image keeps version 0.
  // OtaSteps announces that 0, and SlotDone counts such a part as finished.
  for (int i = 0; i < CCP_OTA_PARTS; ++i) {
    o.newsoftware[i] = 0;
    o.fileSize[i] = 0;
    o.totalPkgNum[i] = 0;
    if (o.boardmark[i] == 0) continue;
    for (const CCP_FW_INFO& f : S().fw) {
      if (f.filemark == o.boardmark[i] && f.filesize > 0) {
        o.newsoftware[i] = static_cast<uint16_t>(f.ver);
        o.fileSize[i] = f.filesize;
        // Rounds up without an extra block for exact multiples: 128 bytes give 127 / 128 + 1 = 1
        // block, 129 bytes give 2. Size 0 would break the subtraction and is excluded by the
        // condition above.
        o.totalPkgNum[i] = static_cast<uint16_t>((f.filesize - 1) / CCP_OTA_BLOCK_BYTES + 1);
        break;
      }
    }
  }
}

// Sends nothing itself: the next OtaSteps pass sees OTA_RESULT, sends the result and frees the
// slot. `upFault` outlives that step, so OtaCheck can still report the failure.
void OtaEnd(OTA_STRUCT& o, uint8_t fault) {
  o.fault = fault;
  o.Result = OTA_RES_FAIL;
  o.upFault = 1;
  o.step = OTA_RESULT;
  log_send("##########__UPDATE_##########: addr [%d] update fault [%d]", o.addr, fault);
}

// Reads block curPkgNum of the current part: 128 bytes, the last block the rest of the image
// (size - 128 x (blocks - 1), so a size that is a multiple of 128 ends with a full block).
bool ReadBlock(OTA_STRUCT& o) {
  const uint32_t size = o.fileSize[o.curnum];
  const uint16_t total = o.curTotalPkgNum;
  // Blocks count from 1, so block 1 starts at offset 0. An image of 300 bytes has 3 blocks: two of
  // 128 and a last one of 300 - 256 = 44.
  if (o.curPkgNum < 1 || o.curPkgNum > total) return false;
  o.curBlockAddr = static_cast<uint32_t>(o.curPkgNum - 1) * CCP_OTA_BLOCK_BYTES;
  o.curBlockBytes = static_cast<uint16_t>(o.curPkgNum < total ? CCP_OTA_BLOCK_BYTES : size - o.curBlockAddr);
  o.blockBytes = o.curBlockBytes;
  memset(o.curBuffer, 0, sizeof(o.curBuffer));
  // A short read counts as a failure, since the block would otherwise go out padded with zeros.
  if (S().firmware.Read == nullptr ||
      S().firmware.Read(o.curfilemark, o.curBlockAddr, o.curBuffer, o.curBlockBytes) != o.curBlockBytes) {
    log_send("##########__UPDATE_##########: read [%c] at [%u] failed", o.curfilemark, o.curBlockAddr);
    return false;
  }
  // The checksum covers just the bytes of the block, not the zeroed rest of the buffer.
  o.curCRCH = CRC16(o.curBuffer, o.curBlockBytes, Hi);
  o.curCRCL = CRC16(o.curBuffer, o.curBlockBytes, Lo);
  o.curCount = 0;
  o.curBytes = 0;
  return true;
}

// Announces the block at the next pass.
void Announce(OTA_STRUCT& o, int index) {
  // The division needs a non-zero block total, which OnOtaReq checks before the first
  // announcement.
  log_send("##########__UPDATE_##########: index = [%d], curblocknum = [%d/%d], process = [%d%%]", index,
           o.curPkgNum, o.curTotalPkgNum, o.curPkgNum * 100 / o.curTotalPkgNum);
  o.step = OTA_PKG_INFO_ISSUED;
  // A count of 0 makes Due true at once, so a new block does not wait for the repeat period.
  o.sendCount = 0;
}

void SendBlock(OTA_STRUCT& o) {
  o.step = OTA_DATA_ISSUED;
  uint8_t piece[8];
  uint8_t seq = 1;
  // Each frame carries a sequence number from 1 and up to 7 data bytes. A block of 128 bytes takes
  // 19 frames: 18 full ones for 126 bytes and a last one with 2.
  for (int off = 0; off < o.curBlockBytes; off += 7, ++seq) {
    const int n = std::min(7, o.curBlockBytes - off);
    piece[0] = seq;
    memcpy(piece + 1, o.curBuffer + off, static_cast<size_t>(n));
    CANSend(MakeId(CMD_OTA_DATA_SND, o.addr, COMM_BOARD_ADDR), piece, n + 1);
    o.curCount = seq;
    o.curBytes = static_cast<uint16_t>(off + n);
  }
  o.step = OTA_WAIT_CHECK;
  // The mutex is held throughout, so `now` is still the tick from before the first frame, and the
  // wait for the check includes the sending time.
  o.recvTick = S().now;
}

// With `take`, an unknown address claims a free slot; null means no slot was found. Callers pass a
// registered address, which is never 0, because 0 would match a free slot. A slot keeps its
// address until CCP_Init.
OTA_STRUCT* SlotOf(uint8_t addr, bool take) {
  for (OTA_STRUCT& o : S().ota) {
    if (o.addr == addr) return &o;
  }
  if (!take) return nullptr;
  for (OTA_STRUCT& o : S().ota) {
    if (o.addr == 0) {
      memset(&o, 0, sizeof(o));
      o.addr = addr;
      return &o;
    }
  }
  return nullptr;
}

void OnVersion(uint8_t src, const uint8_t* d) {
  OTA_STRUCT* o = SlotOf(src, true);
  if (o == nullptr) return;
  // A first byte of 0xFF marks a frame with the file letters of the parts; other frames hold one
  // 16-bit version per part. Either kind gives the board its slot, which CCP_SendVerInfo needs to
  // start an update.
  if (d[0] == 0xFF) {
    for (int i = 0; i < CCP_OTA_PARTS; ++i) o->boardmark[i] = static_cast<char>(d[1 + i]);
  } else {
    for (int i = 0; i < CCP_OTA_PARTS; ++i) o->cursoftware[i] = static_cast<uint16_t>(Get16(d + 2 * i));
  }
}

void OnOtaReq(uint8_t src, int index, const uint8_t* d) {
  OTA_STRUCT* o = SlotOf(src, false);
  if (o == nullptr || o->step != OTA_VER_ISSUED) return;
  for (int i = 0; i < CCP_OTA_PARTS; ++i) o->boards_status[i] = d[i];
  o->oldSoftWare = static_cast<uint16_t>(Get16(d + 4));
  int part = -1;
  // The lowest part with status 1 wins: statuses 0, 1, 1, 0 select part 1. The slot goes through
  // the transfer with this one part.
  for (int i = 0; i < CCP_OTA_PARTS && part < 0; ++i) {
    if (d[i] == 1) part = i;
  }
  // The board wants none of the announced versions, so the slot ends without a fault or a result
  // frame.
  if (part < 0) {
    o->step = OTA_FREE;
    return;
  }
  o->curnum = part;
  o->curfilemark = o->boardmark[part];
  log_send("##########__UPDATE_##########: index = [%d], oldSoftWare = [%d], curfilemark = [%c], curnum = [%d]",
           index, o->oldSoftWare, o->curfilemark != 0 ? o->curfilemark : '-', o->curnum);
  // The list is missing after CCP_Init, CCP_SetFirmwareFuns or a failed load. The block totals
  // used below come from it and must be looked up again.
  if (!S().fwLoaded) {
    LoadFirmware();
    LookUpVersions(*o);
  }
  o->curTotalPkgNum = o->totalPkgNum[part];
  // ReadBlock works from the part, letter, total and block number in the slot, so all four are set
  // before it runs.
  o->curPkgNum = 1;
  if (o->curTotalPkgNum == 0 || !ReadBlock(*o)) {
    OtaEnd(*o, OTA_FAULT_PART);
    return;
  }
  Announce(*o, index);
}

void OnPkgReq(uint8_t src, const uint8_t* d) {
  OTA_STRUCT* o = SlotOf(src, false);
  // A request is also accepted while waiting for the check, which lets the board ask for the same
  // block again. The data is still in `curBuffer`, so nothing is read anew.
  if (o == nullptr || (o->step != OTA_PKG_INFO_ISSUED && o->step != OTA_WAIT_CHECK)) return;
  o->curReqCount = d[4];
  // The mark has one hex digit per part: 0x1000 for part 0, 0x0100 for part 1. A wrong part, block
  // or attempt count ends the whole update, not just this request.
  if (Get16(d) != PartMark(o->curnum)) {
    OtaEnd(*o, OTA_FAULT_PART);
  } else if (Get16(d + 2) != o->curPkgNum) {
    OtaEnd(*o, OTA_FAULT_BLOCK);
  } else if (d[4] > kCcpOtaAttemptMax) {
    OtaEnd(*o, OTA_FAULT_ATTEMPTS);
  } else {
    SendBlock(*o);
  }
}

void OnDataRes(uint8_t src, int index, const uint8_t* d) {
  OTA_STRUCT* o = SlotOf(src, false);
  if (o == nullptr || o->step != OTA_WAIT_CHECK) return;
  if (Get16(d) != PartMark(o->curnum) || d[4] != 1) {
    OtaEnd(*o, OTA_FAULT_PART);
  } else if (Get16(d + 2) != o->curPkgNum) {
    OtaEnd(*o, OTA_FAULT_BLOCK);
  } else if (o->curPkgNum >= o->curTotalPkgNum) {
    o->boards_status[o->curnum] = 2;
    o->Result = OTA_RES_SUCCESS;
    o->fault = OTA_FAULT_NONE;
    o->step = OTA_RESULT;
  } else {
    ++o->curPkgNum;
    // The next block is read before it is announced, because the announcement carries its length
    // and checksum.
    if (!ReadBlock(*o)) {
      OtaEnd(*o, OTA_FAULT_PART);
      return;
    }
    Announce(*o, index);
  }
}

// The unsigned difference stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 it gives 32 ms.
bool Due(const OTA_STRUCT& o, uint32_t tick) { return o.sendCount == 0 || tick - o.sendTick >= kCcpOtaAnnouncePeriodMs; }

// Moves each occupied slot on by at most one step per pass. The caller holds the mutex, and the
// answers that advance a slot in between arrive through Handle.
void OtaSteps(uint32_t tick) {
  CcpState& s = S();
  for (OTA_STRUCT& o : s.ota) {
    if (o.addr == 0) continue;
    switch (o.step) {
      case OTA_VER_ISSUED: {
        if (!Due(o, tick)) break;
        // Tested only once the slot is due again, so the last announcement also gets a full period
        // for its answer.
        if (o.sendCount >= kCcpOtaAnnounceMax) {
          OtaEnd(o, OTA_FAULT_TIMEOUT);
          break;
        }
        LookUpVersions(o);
        bool any = false;
        uint8_t d[8];
        for (int i = 0; i < CCP_OTA_PARTS; ++i) {
          any = any || o.newsoftware[i] != 0;
          Put16(d + 2 * i, o.newsoftware[i]);
        }
        // With no newer image for the board, the slot is freed and no frame goes out.
        if (!any) {
          o.step = OTA_FREE;
          break;
        }
        CANSend(MakeId(CMD_OTA_VER, o.addr, COMM_BOARD_ADDR), d, 8);
        ++o.sendCount;
        o.sendTick = tick;
        // The overall time limit runs from the first version frame sent, not from CCP_SendVerInfo.
        // If no board has an image, the flag stays false and OtaCheck raises no event.
        if (!s.otaRunning) {
          s.otaRunning = true;
          s.otaStartTick = tick;
        }
        break;
      }
      case OTA_PKG_INFO_ISSUED: {
        if (!Due(o, tick)) break;
        if (o.sendCount >= kCcpOtaAnnounceMax) {
          OtaEnd(o, OTA_FAULT_TIMEOUT);
          break;
        }
        uint8_t d[8];
        Put16(d, o.curTotalPkgNum);
        Put16(d + 2, o.curPkgNum);
        Put16(d + 4, o.curBlockBytes);
        d[6] = o.curCRCH;
        d[7] = o.curCRCL;
        CANSend(MakeId(CMD_OTA_PKGINFO_SND, o.addr, COMM_BOARD_ADDR), d, 8);
        ++o.sendCount;
        o.sendTick = tick;
        break;
      }
      case OTA_WAIT_CHECK:
        if (tick - o.recvTick > kCcpOtaCheckWaitMs) OtaEnd(o, OTA_FAULT_TIMEOUT);
        break;
      // Success and failure both end here: the result goes out once, without waiting for an
      // answer, and the slot becomes free.
      case OTA_RESULT: {
        const uint8_t d[2] = {o.Result, o.fault};
        CANSend(MakeId(CMD_OTA_RESULT, o.addr, COMM_BOARD_ADDR), d, 2);
        if (o.fault == OTA_FAULT_NONE) log_send("##########__UPDATE_##########: addr [%d] check OK, pls update!!!", o.addr);
        o.step = OTA_FREE;
        break;
      }
      default:
        break;
    }
  }
}

// A slot is done when each part is done (finished, without a new version, or wanted and
// already running the new version) or when its update failed.
bool SlotDone(const OTA_STRUCT& o) {
  // A failed slot counts as done, so one bad board does not keep the others from finishing the
  // update.
  if (o.upFault != 0) return true;
  for (int i = 0; i < CCP_OTA_PARTS; ++i) {
    const bool done = o.boards_status[i] == 2 || o.newsoftware[i] == 0 ||
                      (o.boards_status[i] == 1 && o.cursoftware[i] == o.newsoftware[i]);
    if (!done) return false;
  }
  return true;
}

void OtaCheck(uint32_t tick, Events* events) {
  CcpState& s = S();
  if (!s.otaRunning) return;
  bool all = true;
  bool fault = false;
  for (const OTA_STRUCT& o : s.ota) {
    // The slot must also be free, so the outcome is not reported before the result frame has gone
    // out.
    all = all && SlotDone(o) && (o.step == OTA_FREE || o.addr == 0);
    fault = fault || o.upFault != 0;
  }
  if (all) {
    // The outcome is kept in the record of gun 1, whichever boards took part: 2 for success, 3 for
    // failure. A single failed slot is enough for 3.
    s.heartRes[0].ota_res = fault ? 3 : 2;
    log_send("##########__UPDATE_##########: Update [%c]", fault ? 'F' : 'S');
  } else if (tick - s.otaStartTick > kCcpOtaTotalMs) {
    s.heartRes[0].ota_res = 3;
    log_send("##########__UPDATE_##########: Update Fail!!!");
  } else {
    return;
  }
  // Cleared along with the report, so each update raises OTA_RES once.
  s.otaRunning = false;
  events->push_back(GunEvent(OTA_RES, 1));
}

// ---- received frames ----

// Bytes each handler reads; shorter frames are ignored.
struct Handler {
  uint32_t cmd;
  // Handle reads its bytes unchecked and relies on this limit. CMD_METER_VAL2 needs 5 because
  // Get32 reads bytes 1 to 4. A new command needs an entry here as well as a case in Handle.
  int minLen;
};
constexpr Handler kHandlers[] = {
    {CMD_HEART_RES_CHG, 8}, {CMD_VERSION, 8},       {CMD_GUN_FAULT, 0},    {CMD_GUN_PARA_SET, 8},
    {CMD_METER_VAL1, 7},    {CMD_METER_VAL2, 5},    {CMD_ON_OFF_RES, 8},   {CMD_EV_INFO, 7},
    {CMD_INSULATION_REQ, 3}, {CMD_RELAY_RES, 7},    {CMD_REAL_REQ, 8},     {CMD_FAULT_OFF_REQ, 4},
    {CMD_EV_REAL_INFO, 0},  {CMD_OTA_REQ, 6},       {CMD_OTA_PKG_REQ, 5},  {CMD_OTA_DATA_RES, 5},
};

// Applies one checked frame. The caller holds the mutex and has validated `index`; events are only
// queued here, while answers go straight back to `src`.
void Handle(uint32_t cmd, uint8_t src, int index, const uint8_t* d, Events* events) {
  CcpState& s = S();
  GUN_PARA_STRUCT& g = s.gun[index - 1];
  switch (cmd) {
    case CMD_HEART_RES_CHG: {
      HEART_RES_CHG_STRUCT& h = s.heartRes[index - 1];
      h.chgSta = d[0];
      h.conSta = d[1];
      // The four error bytes are stored in reverse order, frame byte 5 first.
      h.chgErr[0] = d[5];
      h.chgErr[1] = d[4];
      h.chgErr[2] = d[3];
      h.chgErr[3] = d[2];
      h.update = d[6];
      h.gunTemp = d[7];
      s.heart.chg[index - 1] = 1;
      break;
    }
    case CMD_VERSION:
      OnVersion(src, d);
      break;
    case CMD_GUN_PARA_SET:
      // Only type 3 is stored; 1 and 2 are the types CCP_SetGunPara sends. The last byte packs
      // three 2-bit fields, so 0x1B means insulation 3, gunDoor 2 and carSelect 1.
      if (d[0] == 3) {
        g.type = d[1];
        g.volOutMax = Get16(d + 2);
        g.curOutMax = Get16(d + 4);
        g.tempLevel = d[6];
        g.sta.insulation = d[7] & 3;
        g.sta.gunDoor = (d[7] >> 2) & 3;
        g.sta.carSelect = (d[7] >> 4) & 3;
      }
      break;
    case CMD_METER_VAL1:
      g.meterVol = Get16(d + 1);
      g.meterCur = Get16(d + 3);
      g.meterFre = Get16(d + 5);
      break;
    case CMD_METER_VAL2:
      g.meterElec = Get32(d + 1);
      break;
    case CMD_ON_OFF_RES:
      g.ctrl_res = d[0];
      g.res_reason = d[1];
      g.start_meter = Get32(d + 2);
      // Only result 3 ends the session and carries a reason; with other results the earlier
      // `stop_reason` stays.
      if (d[0] == 3) {
        g.step = 0;
        g.stop_reason = Get16(d + 6);
      }
      events->push_back(GunEvent(ON_OFF_RES, index));
      break;
    case CMD_EV_INFO:
      g.EVCurMax = Get16(d);
      g.EVPwrMax = Get16(d + 2);
      g.EVVolMax = Get16(d + 4);
      g.EVEnergyCap = d[6];
      // A new session begins, and the battery values are cleared so that those of the previous car
      // do not show. While `step` is not 0, CCP_OS_Send repeats EV_INFO for this gun.
      g.step = 1;
      g.soc = 0;
      g.socTime = 0;
      g.volNeed = 0;
      g.curNeed = 0;
      events->push_back(GunEvent(EV_INFO, index));
      break;
    case CMD_INSULATION_REQ: {
      // Requests 1, 2 and 4 move the session to steps 2, 3 and 4; other values leave it alone. The
      // answer carries the output voltage last set by CCP_UpdateGunInfo.
      g.insulReq = d[0];
      if (d[0] == 1) g.step = 2;
      if (d[0] == 2) g.step = 3;
      if (d[0] == 4) g.step = 4;
      g.insulVol = Get16(d + 1);
      uint8_t out[2];
      Put16(out, g.volOut);
      CANSend(MakeId(CMD_INSULATION_RES, src, COMM_BOARD_ADDR), out, 2);
      break;
    }
    case CMD_RELAY_RES:
      memcpy(s.relay[index - 1], d, CCP_RELAY_BYTES);
      break;
    case CMD_REAL_REQ: {
      g.volNeed = Get16(d);
      g.curNeed = Get16(d + 2);
      g.battTemp = d[4];
      g.soc = d[5];
      g.socTime = Get16(d + 6);
      // Only step 4 leads to 5, so a request that arrives earlier is answered without skipping the
      // insulation steps.
      if (g.step == 4) g.step = 5;
      uint8_t out[6];
      Put16(out, g.volOut);
      Put16(out + 2, g.curOut);
      Put16(out + 4, g.EVSERealPwrMax);
      CANSend(MakeId(CMD_REAL_RES, src, COMM_BOARD_ADDR), out, 6);
      break;
    }
    case CMD_FAULT_OFF_REQ:
      g.step = 0;
      // This reason comes low byte first, unlike the other multi-byte fields: 01 02 00 00 is
      // 0x0201, or 513.
      g.stop_reason = static_cast<int32_t>(static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
                                           static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24);
      events->push_back(GunEvent(STOP_REQ, index));
      break;
    case CMD_OTA_REQ:
      OnOtaReq(src, index, d);
      break;
    case CMD_OTA_PKG_REQ:
      OnPkgReq(src, d);
      break;
    case CMD_OTA_DATA_RES:
      OnDataRes(src, index, d);
      break;
    default:  // CMD_GUN_FAULT, CMD_EV_REAL_INFO: the sender is registered, nothing more
      break;
  }
}

}  // namespace

// The monotonic clock ignores changes of the wall time. The value wraps after about 49.7 days, so
// ticks may be compared only by unsigned difference.
uint32_t GetSysTimeTick() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u);
}

int CCP_Init(const HANDLE_STRUCT* handle) {
  CcpState& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // The handler table is copied, and null switches the callbacks off. The functions set by
  // CCP_SetFirmwareFuns survive this call.
  s.handle = handle != nullptr ? *handle : HANDLE_STRUCT{};
  memset(s.table, 0, sizeof(s.table));
  memset(s.gun, 0, sizeof(s.gun));
  memset(s.heartRes, 0, sizeof(s.heartRes));
  memset(s.fault, 0, sizeof(s.fault));
  memset(s.relay, 0, sizeof(s.relay));
  memset(&s.heart, 0, sizeof(s.heart));
  memset(&s.ticks, 0, sizeof(s.ticks));
  memset(s.ota, 0, sizeof(s.ota));
  s.otaRunning = false;
  s.fwLoaded = false;
  s.now = 0;
  return 0;
}

void CCP_SetFirmwareFuns(const CCP_FIRMWARE_FUNS* funs) {
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  S().firmware = funs != nullptr ? *funs : CCP_FIRMWARE_FUNS{};
  // Forces the list to be loaded again through the new functions.
  S().fwLoaded = false;
}

// More than a lookup: an unknown valid address is registered and may shift the indexes of AC
// boards.
int Addr2GunId(uint8_t addr) {
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  return Addr2GunIdLocked(addr);
}

// The caller provides room for CCP_GUN_NUM entries, as the pointer carries no size.
void CCP_GetIndexTable(INDEX_ADDR_STRUCT* table) {
  if (table == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  memcpy(table, S().table, sizeof(S().table));
}

void CCP_OS_Send(uint32_t tick) {
  CcpState& s = S();
  Events events;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.now = tick;
    TIMETICK_STRUCT& t = s.ticks;
    if (tick - t.heartTick > kCcpHeartPeriodMs) {
      // Set to the current tick rather than advanced by one period, so a late call does not cause
      // a burst of catch-up frames.
      t.heartTick = tick;
      // Unlike the events, this callback runs with the mutex held, so it should return quickly.
      if (s.handle.infoFuns.HEART_Data != nullptr) s.handle.infoFuns.HEART_Data(&s.heart);
      const uint8_t d[8] = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
      CANSend(MakeId(CMD_HEART, BOARDCAST_ADDR, COMM_BOARD_ADDR), d, 8);
    }
    if (tick - t.timeTick > kCcpTimePeriodMs) {
      t.timeTick = tick;
      const time_t now = time(nullptr);
      struct tm lt {};
      localtime_r(&now, &lt);
      const uint8_t d[6] = {static_cast<uint8_t>(lt.tm_mon + 1), static_cast<uint8_t>(lt.tm_mday),
                            static_cast<uint8_t>(lt.tm_hour + 12), static_cast<uint8_t>(lt.tm_min),
                            static_cast<uint8_t>(lt.tm_sec), 0};
      CANSend(MakeId(CMD_TIME, BOARDCAST_ADDR, COMM_BOARD_ADDR), d, 6);
    }
    if (tick - t.dbusEVInfoTick > kCcpEvInfoPeriodMs) {
      t.dbusEVInfoTick = tick;
      for (int i = 1; i <= CCP_GUN_NUM; ++i) {
        if (s.gun[i - 1].step != 0) events.push_back(GunEvent(EV_INFO, i));
      }
    }
    if (tick - t.dbusGunBoardTick > kCcpGunBoardPeriodMs) {
      t.dbusGunBoardTick = tick;
      for (int i = 1; i <= CCP_GUN_NUM; ++i) events.push_back(GunEvent(GUNBOARD_INFO, i));
    }
    // Steps come before the check, so a slot that sends its result in this pass already counts as
    // free in the same pass.
    OtaSteps(tick);
    OtaCheck(tick, &events);
  }
  Raise(events);
}

int CCP_OS_Recv(const struct can_frame* frame) {
  if (frame == nullptr || frame->can_dlc > CAN_MAX_DLEN) return -1;
  const uint32_t id = frame->can_id & CAN_EFF_MASK;
  const uint32_t cmd = id & kCcpCmdMask;
  const uint8_t dst = static_cast<uint8_t>(id >> 8);
  const uint8_t src = static_cast<uint8_t>(id);
  // Frames for another board are not ours.
  if (dst != COMM_BOARD_ADDR && dst != BOARDCAST_ADDR && dst != 0xFF) return -1;
  const Handler* handler = nullptr;
  for (const Handler& h : kHandlers) {
    if (h.cmd == cmd) handler = &h;
  }
  // Checked before the address lookup, so an unknown or short frame does not register its sender.
  if (handler == nullptr || frame->can_dlc < handler->minLen) return -1;
  Events events;
  {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Any accepted command registers a new board, even one whose data Handle does not use.
    const int index = Addr2GunIdLocked(src);
    if (!ValidIndex(index)) return -1;
    Handle(cmd, src, index, frame->data, &events);
  }
  Raise(events);
  return 0;
}

int CCP_SetGunPara(const GUN_PARA_STRUCT* gun, int type, int index) {
  // Only the types 1 and 2 name a frame; any other would go out with identifier 0.
  if (gun == nullptr || !ValidIndex(index) || (type != 1 && type != 2)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  uint8_t d[8];
  d[0] = static_cast<uint8_t>(type);
  d[1] = static_cast<uint8_t>(gun->type);
  Put16(d + 2, gun->volOutMax);
  Put16(d + 4, gun->curOutMax);
  d[6] = static_cast<uint8_t>(gun->tempLevel);
  d[7] = static_cast<uint8_t>((gun->sta.insulation & 3) | (gun->sta.gunDoor & 3) << 2 | (gun->sta.carSelect & 3) << 4);
  return CANSend(MakeId(CMD_GUN_PARA_SET, DstOf(index), COMM_BOARD_ADDR), d, 8);
}

int CCP_SetOnOff(const GUN_PARA_STRUCT* gun, int index) {
  if (gun == nullptr || !ValidIndex(index)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  // Voltage and current are filled in only for `ctrl` 1; otherwise the four bytes stay 0.
  uint8_t d[6] = {static_cast<uint8_t>(gun->run), static_cast<uint8_t>(gun->ctrl), 0, 0, 0, 0};
  if (gun->ctrl == 1) {
    Put16(d + 2, gun->volNeed);
    Put16(d + 4, gun->curNeed);
  }
  return CANSend(MakeId(CMD_ON_OFF_CTRL, DstOf(index), COMM_BOARD_ADDR), d, 6);
}

int CCP_SetRelay(uint32_t word, uint8_t data, int index) {
  if (!ValidIndex(index)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  uint8_t d[CCP_RELAY_BYTES];
  // Starts from the relay bytes the board last reported and replaces the first. The stored copy
  // stays as it is until the board sends CMD_RELAY_RES.
  memcpy(d, S().relay[index - 1], sizeof(d));
  d[0] = data;
  return CANSend(MakeId(word, DstOf(index), COMM_BOARD_ADDR), d, CCP_RELAY_BYTES);
}

int CCP_SendGunPara(const GUN_PARA_STRUCT* gun, int index) {
  if (gun == nullptr || !ValidIndex(index)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  uint8_t d[8];
  Put16(d, gun->EVSECurMax);
  Put16(d + 2, gun->EVSEPwrMax);
  Put16(d + 4, gun->EVSEVolMax);
  Put16(d + 6, gun->EVSEVolMin);
  return CANSend(MakeId(CMD_EVSE_INFO, DstOf(index), COMM_BOARD_ADDR), d, 8);
}

int CCP_FaultOffRes(uint8_t status, int index) {
  if (!ValidIndex(index)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  // Handle only raises STOP_REQ for a fault-off request; the answer to the board goes out through
  // this call.
  return CANSend(MakeId(CMD_FAULT_OFF_RES, DstOf(index), COMM_BOARD_ADDR), &status, 1);
}

int CCP_GetRelay(uint8_t* pdu, int index) {
  if (pdu == nullptr || !ValidIndex(index)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  memcpy(pdu, S().relay[index - 1], CCP_RELAY_BYTES);
  return 0;
}

int CCP_GetGunPara(GUN_PARA_STRUCT* gun, int index) {
  if (gun == nullptr || !ValidIndex(index)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  const GUN_PARA_STRUCT& g = S().gun[index - 1];
  // Only the four meter values are written, and the rest of the caller's record is untouched.
  // CCP_GetGunRecord copies the whole record.
  gun->meterVol = g.meterVol;
  gun->meterCur = g.meterCur;
  gun->meterFre = g.meterFre;
  gun->meterElec = g.meterElec;
  return 0;
}

// Sends nothing: the three values wait here for the next insulation or real-time request from the
// board.
int CCP_UpdateGunInfo(const GUN_PARA_STRUCT* gun, int index) {
  if (gun == nullptr || !ValidIndex(index)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  GUN_PARA_STRUCT& g = S().gun[index - 1];
  g.volOut = gun->volOut;
  g.curOut = gun->curOut;
  g.EVSERealPwrMax = gun->EVSERealPwrMax;
  return 0;
}

int CCP_GetGunRecord(GUN_PARA_STRUCT* gun, int index) {
  if (gun == nullptr || !ValidIndex(index)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  *gun = S().gun[index - 1];
  return 0;
}

int CCP_GetHeartRes(HEART_RES_CHG_STRUCT* res, int index) {
  if (res == nullptr || !ValidIndex(index)) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  *res = S().heartRes[index - 1];
  return 0;
}

void CCP_GetHeart(HEART_STRUCT* heart) {
  if (heart == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  *heart = S().heart;
}

// Slots count from 0, unlike gun indexes, and a slot's position says nothing about the gun number.
int CCP_GetOta(OTA_STRUCT* ota, int slot) {
  if (ota == nullptr || slot < 0 || slot >= CCP_OTA_NUM) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  *ota = S().ota[slot];
  return 0;
}

int CCP_SendVerInfo() {
  std::lock_guard<std::recursive_mutex> lock(S().mutex);
  LoadFirmware();
  int started = 0;
  for (OTA_STRUCT& o : S().ota) {
    // Boards with an update under way are left alone, so a repeated call does not restart them.
    // The return value counts the slots started; the frames follow from CCP_OS_Send.
    if (o.addr == 0 || o.step != OTA_FREE) continue;
    o.step = OTA_VER_ISSUED;
    o.sendCount = 0;
    o.fault = OTA_FAULT_NONE;
    o.upFault = 0;
    o.Result = 0;
    // A status of 2 from an earlier round would make SlotDone count the part as finished.
    memset(o.boards_status, 0, sizeof(o.boards_status));
    ++started;
  }
  return started;
}

// Lets a caller group several calls into one unit; the mutex is recursive, so they still work
// inside. Each lock needs an unlock from the same thread.
void CCP_CANLock() { S().mutex.lock(); }
void CCP_CANUnlock() { S().mutex.unlock(); }
