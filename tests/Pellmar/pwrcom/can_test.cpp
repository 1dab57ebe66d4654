// The charger-board protocol through its CAN socket: a socketpair carrying struct can_frame
// stands in for can0, the test plays the boards on the other end, and the protocol's own receive
// thread hands the frames to it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "CCP.h"
#include "CCPIF.h"
#include "can_api.h"
#include "can_board.h"
#include "crc.h"

namespace {

using can_test::Board;
using can_test::Bytes;
using can_test::Frame;
using can_test::Recorder;

class CcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(can_attach(CAN0, sv[0]), 0);
    m_board.SetFd(sv[1]);
    HANDLE_STRUCT handle{};
    handle.CanEvtHandle = &Recorder::OnEvent;
    ASSERT_EQ(CCP_Init(&handle), 0);
    CCP_SetFirmwareFuns(nullptr);
    Recorder::Get().Clear();
    Recorder::Get().frames.store(0);
    ASSERT_EQ(can_pthread_init(CAN0, &Recorder::OnFrame), 0);
  }
  void TearDown() override {
    StopDriver();
    can_pthread_unInit(CAN0);
    can_unInit(CAN0);
  }
  // Sends the frames and waits until the receive thread has handled them all.
  void Feed(const std::vector<std::pair<uint32_t, std::pair<uint8_t, Bytes>>>& frames) {
    const int before = Recorder::Get().frames.load();
    for (const auto& f : frames) m_board.Send(f.first, f.second.first, f.second.second);
    ASSERT_TRUE(Recorder::Get().WaitFrames(before + static_cast<int>(frames.size())));
  }
  void FeedOne(uint32_t cmd, uint8_t src, const Bytes& data) { Feed({{cmd, {src, data}}}); }

  // The periodic work on its own thread, on the monotonic tick plus an offset the test can move
  // forward to let a time limit pass at once.
  void StartDriver() {
    m_run.store(true);
    m_driver = std::thread([this] {
      while (m_run.load()) {
        CCP_OS_Send(GetSysTimeTick() + m_offset.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void StopDriver() {
    m_run.store(false);
    if (m_driver.joinable()) m_driver.join();
  }

  Board m_board;
  std::thread m_driver;
  std::atomic<bool> m_run{false};
  std::atomic<uint32_t> m_offset{0};
};

std::map<uint8_t, int> Table() {
  INDEX_ADDR_STRUCT t[CCP_GUN_NUM];
  CCP_GetIndexTable(t);
  std::map<uint8_t, int> m;
  for (const INDEX_ADDR_STRUCT& e : t) {
    if (e.addr != 0) m[e.addr] = e.index;
  }
  return m;
}

// Boards register as they speak; DC boards keep their address as index, AC boards alone take
// address - 32, AC boards beside DC boards follow the highest DC index in address order, and
// addresses outside the two classes or beyond index 12 are ignored.
TEST_F(CcpTest, IndexTableFillsAsBoardsSpeak) {
  struct Row {
    const char* name;
    std::vector<uint8_t> addrs;
    std::map<uint8_t, int> table;
  };
  std::vector<uint8_t> twelveDc;
  std::map<uint8_t, int> twelveTable;
  for (uint8_t a = 1; a <= 12; ++a) {
    twelveDc.push_back(a);
    twelveTable[a] = a;
  }
  twelveDc.push_back(0x21);  // would be index 13
  twelveDc.push_back(0x2C);  // AC 12 beside DC 12: also 13
  const std::vector<Row> rows = {
      {"dc board 0x02", {0x02}, {{0x02, 2}}},
      {"ac board 0x23 alone", {0x23}, {{0x23, 3}}},
      {"dc 1, 2 then ac 0x21, 0x22", {0x01, 0x02, 0x21, 0x22}, {{0x01, 1}, {0x02, 2}, {0x21, 3}, {0x22, 4}}},
      {"ac 0x21, 0x22 then dc 1, 2", {0x21, 0x22, 0x01, 0x02}, {{0x01, 1}, {0x02, 2}, {0x21, 3}, {0x22, 4}}},
      {"single ac keeps its number beside others", {0x01, 0x21, 0x25}, {{0x01, 1}, {0x21, 2}, {0x25, 5}}},
      {"outside the classes", {0x00, 0x20, 0x40, 0x66, 0xFF, 0x0D, 0x1F, 0x2D}, {}},
      {"twelve dc boards, then no room", twelveDc, twelveTable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HANDLE_STRUCT handle{};
    handle.CanEvtHandle = &Recorder::OnEvent;
    CCP_Init(&handle);
    for (uint8_t a : row.addrs) FeedOne(CMD_HEART_RES_CHG, a, {1, 2, 0, 0, 0, 0, 0, 30});
    EXPECT_EQ(Table(), row.table);
    // Boards answer every heartbeat: the next round sets the online bits under the new numbers.
    for (uint8_t a : row.addrs) FeedOne(CMD_HEART_RES_CHG, a, {1, 2, 0, 0, 0, 0, 0, 30});
    EXPECT_EQ(Table(), row.table);
    HEART_STRUCT heart{};
    CCP_GetHeart(&heart);
    for (const auto& e : row.table) EXPECT_EQ(heart.chg[e.second - 1], 1) << "online bit of gun " << e.second;
  }
}

// The heartbeat goes to all boards more than 1000 ms after the last one, the time more than
// 3000 ms after the last; the board states every 2000 ms, the vehicle data every 300 ms for
// guns that are charging.
TEST_F(CcpTest, PeriodicWorkRunsOnTheCallersTick) {
  const uint32_t t0 = 500000;
  CCP_OS_Send(t0);
  std::vector<Frame> first = m_board.Drain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, 0x14000066u | CAN_EFF_FLAG);
  EXPECT_EQ(first[0].data, (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(first[1].id, 0x1C160066u | CAN_EFF_FLAG);
  ASSERT_EQ(first[1].data.size(), 6u);
  EXPECT_GE(first[1].data[0], 1);
  EXPECT_LE(first[1].data[0], 12);
  EXPECT_GE(first[1].data[2], 12);  // hour + 12
  EXPECT_EQ(first[1].data[5], 0);
  EXPECT_EQ(Recorder::Get().Count(GUNBOARD_INFO), CCP_GUN_NUM);

  struct Step {
    uint32_t at;
    int hearts, times;
  };
  const std::vector<Step> steps = {{t0 + 1000, 0, 0}, {t0 + 1001, 1, 0}, {t0 + 2002, 1, 0},
                                   {t0 + 3001, 0, 1}, {t0 + 3003, 1, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at - t0);
    CCP_OS_Send(s.at);
    int hearts = 0, times = 0;
    for (const Frame& f : m_board.Drain()) {
      hearts += f.id == (0x14000066u | CAN_EFF_FLAG) ? 1 : 0;
      times += f.id == (0x1C160066u | CAN_EFF_FLAG) ? 1 : 0;
    }
    EXPECT_EQ(hearts, s.hearts);
    EXPECT_EQ(times, s.times);
  }
  EXPECT_EQ(Recorder::Get().Count(GUNBOARD_INFO), 2 * CCP_GUN_NUM);

  // A gun in a session (step set by the vehicle data) is reported every 300 ms.
  FeedOne(CMD_EV_INFO, 0x03, {0x01, 0xF4, 0x00, 0x3C, 0x03, 0xE8, 80, 0});
  Recorder::Get().Clear();
  CCP_OS_Send(t0 + 3301);
  EXPECT_EQ(Recorder::Get().Count(EV_INFO), 0);
  CCP_OS_Send(t0 + 3302);
  CAN_EVT_STRUCT e{};
  ASSERT_TRUE(Recorder::Get().WaitEvent(EV_INFO, 3, &e, 0));
  EXPECT_EQ(Recorder::Get().Count(EV_INFO), 1);
}

// The board requests and results change the gun record, raise their events and are answered
// with the gun's output values; the commands carry the gun record to the gun's board.
TEST_F(CcpTest, BoardRequestsAndCommands) {
  Recorder& rec = Recorder::Get();
  FeedOne(CMD_HEART_RES_CHG, 0x01, {5, 6, 0xE2, 0xE3, 0xE4, 0xE5, 1, 42});
  HEART_RES_CHG_STRUCT hr{};
  ASSERT_EQ(CCP_GetHeartRes(&hr, 1), 0);
  EXPECT_EQ(hr.chgSta, 5);
  EXPECT_EQ(hr.conSta, 6);
  EXPECT_EQ(Bytes(hr.chgErr, hr.chgErr + 4), (Bytes{0xE5, 0xE4, 0xE3, 0xE2}));
  EXPECT_EQ(hr.update, 1);
  EXPECT_EQ(hr.gunTemp, 42);

  CAN_EVT_STRUCT e{};
  FeedOne(CMD_EV_INFO, 0x01, {0x01, 0xF4, 0x00, 0x3C, 0x03, 0xE8, 80, 0});
  ASSERT_TRUE(rec.WaitEvent(EV_INFO, 1, &e));
  EXPECT_EQ(e.gun.EVCurMax, 500);
  EXPECT_EQ(e.gun.EVPwrMax, 60);
  EXPECT_EQ(e.gun.EVVolMax, 1000);
  EXPECT_EQ(e.gun.EVEnergyCap, 80);
  EXPECT_EQ(e.gun.step, 1);

  GUN_PARA_STRUCT out{};
  out.volOut = 0x0190;
  out.curOut = 0x0123;
  out.EVSERealPwrMax = 0x0456;
  ASSERT_EQ(CCP_UpdateGunInfo(&out, 1), 0);
  m_board.Send(CMD_INSULATION_REQ, 0x01, {4, 0x01, 0xF4, 0, 0, 0, 0, 0});
  Frame f;
  ASSERT_TRUE(m_board.Wait(CMD_INSULATION_RES, &f));
  EXPECT_EQ(f.id, 0x10290166u | CAN_EFF_FLAG);
  EXPECT_EQ(f.data, (Bytes{0x01, 0x90}));
  GUN_PARA_STRUCT g{};
  ASSERT_EQ(CCP_GetGunRecord(&g, 1), 0);
  EXPECT_EQ(g.step, 4);
  EXPECT_EQ(g.insulVol, 500);

  m_board.Send(CMD_REAL_REQ, 0x01, {0x01, 0x90, 0x00, 0x64, 25, 55, 0x00, 0x1E});
  ASSERT_TRUE(m_board.Wait(CMD_REAL_RES, &f));
  EXPECT_EQ(f.id, 0x102D0166u | CAN_EFF_FLAG);
  EXPECT_EQ(f.data, (Bytes{0x01, 0x90, 0x01, 0x23, 0x04, 0x56}));
  ASSERT_EQ(CCP_GetGunRecord(&g, 1), 0);
  EXPECT_EQ(g.step, 5);
  EXPECT_EQ(g.volNeed, 400);
  EXPECT_EQ(g.curNeed, 100);
  EXPECT_EQ(g.soc, 55);
  EXPECT_EQ(g.socTime, 30);

  FeedOne(CMD_METER_VAL1, 0x01, {0, 0x08, 0xFC, 0x00, 0x20, 0x01, 0xF4, 0});
  FeedOne(CMD_METER_VAL2, 0x01, {0, 0x00, 0x01, 0x86, 0xA0, 0, 0, 0});
  GUN_PARA_STRUCT meter{};
  ASSERT_EQ(CCP_GetGunPara(&meter, 1), 0);
  EXPECT_EQ(meter.meterVol, 2300);
  EXPECT_EQ(meter.meterCur, 32);
  EXPECT_EQ(meter.meterFre, 500);
  EXPECT_EQ(meter.meterElec, 100000);

  FeedOne(CMD_FAULT_OFF_REQ, 0x01, {0x01, 0x02, 0x00, 0x00, 0, 0, 0, 0});
  ASSERT_TRUE(rec.WaitEvent(STOP_REQ, 1, &e));
  EXPECT_EQ(e.gun.stop_reason, 0x0201);
  EXPECT_EQ(e.gun.step, 0);

  FeedOne(CMD_ON_OFF_RES, 0x01, {3, 7, 0x00, 0x01, 0x00, 0x02, 0x00, 0x09});
  ASSERT_TRUE(rec.WaitEvent(ON_OFF_RES, 1, &e));
  EXPECT_EQ(e.gun.ctrl_res, 3);
  EXPECT_EQ(e.gun.res_reason, 7);
  EXPECT_EQ(e.gun.start_meter, 0x00010002);
  EXPECT_EQ(e.gun.stop_reason, 9);

  FeedOne(CMD_RELAY_RES, 0x01, {1, 2, 3, 4, 5, 6, 7});
  uint8_t relay[CCP_RELAY_BYTES] = {};
  ASSERT_EQ(CCP_GetRelay(relay, 1), 0);
  EXPECT_EQ(Bytes(relay, relay + 7), (Bytes{1, 2, 3, 4, 5, 6, 7}));

  FeedOne(CMD_GUN_PARA_SET, 0x01, {3, 2, 0x03, 0xE8, 0x00, 0xFA, 65, 0x39});
  ASSERT_EQ(CCP_GetGunRecord(&g, 1), 0);
  EXPECT_EQ(g.type, 2);
  EXPECT_EQ(g.volOutMax, 1000);
  EXPECT_EQ(g.curOutMax, 250);
  EXPECT_EQ(g.tempLevel, 65);
  EXPECT_EQ(g.sta.insulation, 1);
  EXPECT_EQ(g.sta.gunDoor, 2);
  EXPECT_EQ(g.sta.carSelect, 3);
  m_board.Drain();

  // Commands, through the interface table; gun 2 has no board, so its frames go to 0xFF.
  const CCPIF_STRUCT* ccp = CCPIF_Get();
  GUN_PARA_STRUCT cmd{};
  cmd.run = 1;
  cmd.ctrl = 1;
  cmd.volNeed = 0x0190;
  cmd.curNeed = 0x0064;
  cmd.type = 2;
  cmd.volOutMax = 0x03E8;
  cmd.curOutMax = 0x00FA;
  cmd.tempLevel = 65;
  cmd.sta = {1, 2, 3};
  cmd.EVSECurMax = 0x00FA;
  cmd.EVSEPwrMax = 0x003C;
  cmd.EVSEVolMax = 0x03E8;
  cmd.EVSEVolMin = 0x00C8;
  ASSERT_EQ(ccp->SetOnOff(&cmd, 1), 0);
  ASSERT_EQ(ccp->SetGunPara(&cmd, 1, 1), 0);
  ASSERT_EQ(ccp->SendGunPara(&cmd, 2), 0);
  ASSERT_EQ(ccp->SetRelay(CMD_RELAY_CTRL, 0x55, 1), 0);
  ASSERT_EQ(ccp->FaultOffRes(1, 1), 0);
  cmd.ctrl = 2;
  ASSERT_EQ(ccp->SetOnOff(&cmd, 1), 0);
  EXPECT_EQ(ccp->SetGunPara(&cmd, 3, 1), -1);  // only types 1 and 2 name a frame
  EXPECT_EQ(ccp->SetOnOff(&cmd, 13), -1);
  const std::vector<std::pair<uint32_t, Bytes>> want = {
      {0x0C230166, {1, 1, 0x01, 0x90, 0x00, 0x64}},
      {0x18070166, {1, 2, 0x03, 0xE8, 0x00, 0xFA, 65, 0x39}},
      {0x1027FF66, {0x00, 0xFA, 0x00, 0x3C, 0x03, 0xE8, 0x00, 0xC8}},
      {0x0C2A0166, {0x55, 2, 3, 4, 5, 6, 7}},
      {0x102F0166, {1}},
      {0x0C230166, {1, 2, 0, 0, 0, 0}},
  };
  const std::vector<Frame> got = m_board.Drain();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].first | CAN_EFF_FLAG) << i;
    EXPECT_EQ(got[i].data, want[i].second) << i;
  }
}

// A frame shorter than its handler reads, or addressed to another board, changes nothing.
TEST_F(CcpTest, ShortAndForeignFramesChangeNothing) {
  struct Row {
    uint32_t cmd;
    int len;
  };
  const std::vector<Row> rows = {{CMD_HEART_RES_CHG, 7}, {CMD_GUN_PARA_SET, 7}, {CMD_METER_VAL1, 6},
                                 {CMD_METER_VAL2, 4},    {CMD_ON_OFF_RES, 7},   {CMD_EV_INFO, 6},
                                 {CMD_INSULATION_REQ, 2}, {CMD_RELAY_RES, 6},   {CMD_REAL_REQ, 7},
                                 {CMD_FAULT_OFF_REQ, 3}, {CMD_VERSION, 7},      {CMD_OTA_REQ, 5}};
  for (const Row& r : rows) {
    const Bytes full = {3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    m_board.Send(r.cmd, 0x01, Bytes(full.begin(), full.begin() + r.len));
  }
  m_board.Send(CMD_EV_INFO, 0x02, {1, 1, 1, 1, 1, 1, 1, 1}, 0x67);  // for another board
  ASSERT_TRUE(Recorder::Get().WaitFrames(static_cast<int>(rows.size()) + 1));
  EXPECT_TRUE(Table().empty());
  GUN_PARA_STRUCT g{};
  ASSERT_EQ(CCP_GetGunRecord(&g, 1), 0);
  EXPECT_EQ(g.step, 0);
  EXPECT_EQ(g.meterVol, 0);
  EXPECT_EQ(g.type, 0);
  OTA_STRUCT o{};
  ASSERT_EQ(CCP_GetOta(&o, 0), 0);
  EXPECT_EQ(o.addr, 0);
  EXPECT_TRUE(m_board.Drain().empty());
  std::lock_guard<std::mutex> lock(Recorder::Get().mutex);
  EXPECT_TRUE(Recorder::Get().events.empty());
}

// ---- firmware update ----

struct Image {
  char mark;
  int ver;
  Bytes bytes;
};
Image g_image;

int LoadImage(CCP_FW_INFO* info, int count) {
  memset(info, 0, sizeof(CCP_FW_INFO) * static_cast<size_t>(count));
  info[0].filemark = g_image.mark;
  info[0].ver = g_image.ver;
  info[0].filesize = static_cast<uint32_t>(g_image.bytes.size());
  info[0].blocknum = static_cast<uint16_t>((g_image.bytes.size() - 1) / 128 + 1);
  return 0;
}
int ReadImage(char mark, uint32_t offset, uint8_t* buf, int len) {
  if (mark != g_image.mark || offset + static_cast<size_t>(len) > g_image.bytes.size()) return -1;
  memcpy(buf, g_image.bytes.data() + offset, static_cast<size_t>(len));
  return len;
}

Bytes MakeImage(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 128 + 1);
  return b;
}

// What the scripted board does with the block announcements.
enum class Script { Good, WrongBlock, Silent };

struct UpdateOutcome {
  Bytes received;
  std::vector<int> blockLens;
  std::vector<int> pieceCounts;
  int lastPieceLen = 0;
  Bytes result;  // CMD_OTA_RESULT data
  bool crcOk = true;
};

class CcpUpdateTest : public CcpTest {
 protected:
  // Board 0x01 with one part 'a' at version 100; the station holds the image.
  void Prepare(size_t size) {
    g_image = {'a', 123, MakeImage(size)};
    const CCP_FIRMWARE_FUNS fw = {&LoadImage, &ReadImage};
    CCP_SetFirmwareFuns(&fw);
    FeedOne(CMD_VERSION, 0x01, {0xFF, 'a', 0, 0, 0, 0, 0, 0});
    FeedOne(CMD_VERSION, 0x01, {0x00, 0x64, 0, 0, 0, 0, 0, 0});
    StartDriver();
    ASSERT_EQ(CCP_SendVerInfo(), 1);
  }

  // Plays the board through one update until the result frame.
  UpdateOutcome Play(Script script) {
    UpdateOutcome out;
    Frame f;
    int announcements = 0;
    EXPECT_TRUE(m_board.Wait(CMD_OTA_VER, &f));
    EXPECT_EQ(f.Dst(), 0x01);
    EXPECT_EQ(f.data, (Bytes{0x00, 123, 0, 0, 0, 0, 0, 0}));
    if (script == Script::Silent) {
      // Unanswered: announced again 5 s later (the test moves the clock), four times in all.
      announcements = 1;
      for (;;) {
        m_offset.fetch_add(5001);
        bool got = false;
        while (!got && m_board.Read(&f, zq_test::kWaitMs)) got = f.Cmd() == CMD_OTA_VER || f.Cmd() == CMD_OTA_RESULT;
        if (!got) {
          ADD_FAILURE() << "neither an announcement nor a result";
          return out;
        }
        if (f.Cmd() == CMD_OTA_RESULT) break;
        ++announcements;
      }
      EXPECT_EQ(announcements, kCcpOtaAnnounceMax);
      out.result = f.data;
      return out;
    }
    m_board.Send(CMD_OTA_REQ, 0x01, {1, 0, 0, 0, 0x00, 0x64, 0, 0});
    for (;;) {
      if (!m_board.Read(&f, zq_test::kWaitMs)) {
        ADD_FAILURE() << "the update stalled";
        return out;
      }
      if (f.Cmd() == CMD_OTA_RESULT) {
        out.result = f.data;
        return out;
      }
      if (f.Cmd() != CMD_OTA_PKGINFO_SND) continue;
      const int total = f.data[0] << 8 | f.data[1];
      const int block = f.data[2] << 8 | f.data[3];
      const int len = f.data[4] << 8 | f.data[5];
      const uint8_t crcH = f.data[6], crcL = f.data[7];
      EXPECT_EQ(total, static_cast<int>((g_image.bytes.size() - 1) / 128 + 1));
      const int asked = script == Script::WrongBlock ? block + 1 : block;
      m_board.Send(CMD_OTA_PKG_REQ, 0x01,
                   {0x10, 0x00, static_cast<uint8_t>(asked >> 8), static_cast<uint8_t>(asked), 1, 0, 0, 0});
      if (script == Script::WrongBlock) continue;
      Bytes piece;
      int pieces = 0;
      while (static_cast<int>(piece.size()) < len && m_board.Wait(CMD_OTA_DATA_SND, &f)) {
        ++pieces;
        EXPECT_EQ(f.data[0], pieces) << "sequence number";
        out.lastPieceLen = static_cast<int>(f.data.size()) - 1;
        piece.insert(piece.end(), f.data.begin() + 1, f.data.end());
      }
      out.blockLens.push_back(len);
      out.pieceCounts.push_back(pieces);
      out.crcOk = out.crcOk && CRC16(piece.data(), static_cast<uint16_t>(piece.size()), Hi) == crcH &&
                  CRC16(piece.data(), static_cast<uint16_t>(piece.size()), Lo) == crcL;
      out.received.insert(out.received.end(), piece.begin(), piece.end());
      m_board.Send(CMD_OTA_DATA_RES, 0x01,
                   {0x10, 0x00, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block), 1, 0, 0, 0});
      ++announcements;
    }
  }
};

// Images of one full block, two full blocks and two and a half blocks reach the board byte for
// byte: the last block carries the rest of the image, never zero bytes.
TEST_F(CcpUpdateTest, ImagesArriveByteForByte) {
  struct Row {
    size_t size;
    std::vector<int> blocks;
  };
  const std::vector<Row> rows = {{128, {128}}, {256, {128, 128}}, {300, {128, 128, 44}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    HANDLE_STRUCT handle{};
    handle.CanEvtHandle = &Recorder::OnEvent;
    StopDriver();
    CCP_Init(&handle);
    Recorder::Get().Clear();
    m_board.Drain();
    Prepare(row.size);
    const UpdateOutcome out = Play(Script::Good);
    EXPECT_EQ(out.result, (Bytes{OTA_RES_SUCCESS, 0}));
    EXPECT_EQ(out.received, g_image.bytes);
    EXPECT_EQ(out.blockLens, row.blocks);
    EXPECT_TRUE(out.crcOk);
    for (size_t i = 0; i < row.blocks.size(); ++i) {
      EXPECT_EQ(out.pieceCounts[i], (row.blocks[i] + 6) / 7) << "block " << i + 1;
    }
    if (row.size == 128) {
      EXPECT_EQ(out.lastPieceLen, 2);  // 19 pieces: 18 of 7 bytes, one of 2
    }
    CAN_EVT_STRUCT e{};
    ASSERT_TRUE(Recorder::Get().WaitEvent(OTA_RES, 1, &e));
    EXPECT_EQ(e.heart.ota_res, 2);
  }
}

// A request for another block than the announced one ends the board's update with fault 3;
// announcements the board never answers end it with fault 4 after the fourth.
TEST_F(CcpUpdateTest, WrongBlockAndSilenceEndTheUpdate) {
  struct Row {
    const char* name;
    Script script;
    uint8_t fault;
  };
  for (const Row& row : {Row{"wrong block", Script::WrongBlock, OTA_FAULT_BLOCK},
                         Row{"silent board", Script::Silent, OTA_FAULT_TIMEOUT}}) {
    SCOPED_TRACE(row.name);
    HANDLE_STRUCT handle{};
    handle.CanEvtHandle = &Recorder::OnEvent;
    StopDriver();
    CCP_Init(&handle);
    Recorder::Get().Clear();
    m_board.Drain();
    Prepare(300);
    const UpdateOutcome out = Play(row.script);
    EXPECT_EQ(out.result, (Bytes{OTA_RES_FAIL, row.fault}));
    EXPECT_TRUE(out.received.empty());
    CAN_EVT_STRUCT e{};
    ASSERT_TRUE(Recorder::Get().WaitEvent(OTA_RES, 1, &e));
    EXPECT_EQ(e.heart.ota_res, 3);
    OTA_STRUCT o{};
    ASSERT_EQ(CCP_GetOta(&o, 0), 0);
    EXPECT_EQ(o.step, OTA_FREE);
    EXPECT_EQ(o.upFault, 1);
  }
}

}  // namespace
