// The power-board link: the frame scanner as a table, the frames the controller builds, and the
// link end to end with a socat pseudo-terminal playing the board and the test program playing the
// OCPP service on a private dbus-daemon.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link_test_env.h"
#include "ocpp_link.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "userCnf.h"

namespace {

using link_test::BoardFrame;
using link_test::Call;
using link_test::Env;
using pellmar_test::Bytes;
using pellmar_test::Hex;

// The station root is read once per process, at its first use (the first log line): the link's
// environment, which sets it, is made before any case runs, so that a frame case that logs first
// does not fix the root to "/" for the link cases after it.
class LinkEnvFirst : public ::testing::Environment {
 public:
  void SetUp() override { Env::Get(); }
};
::testing::Environment* const kLinkEnvFirst = ::testing::AddGlobalTestEnvironment(new LinkEnvFirst);

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- the scanner ----------------------------------------------------------------------------

struct Found {
  uint8_t cmd;
  int msgId;
  Bytes data;
};

// Runs the scanner over the bytes as its thread would: discard what it says until it waits.
std::vector<Found> Scan(Bytes buf, bool accept, size_t* left) {
  std::vector<Found> found;
  for (;;) {
    const int drop = ComParseFrames(buf.data(), static_cast<int>(buf.size()), [&](const ComFrame& f) {
      if (!accept) return false;
      found.push_back({f.cmd, f.msgId, Bytes(f.data, f.data + f.datalen)});
      return true;
    });
    if (drop == 0) break;
    buf.erase(buf.begin(), buf.begin() + drop);
    if (buf.empty()) break;
  }
  *left = buf.size();
  return found;
}

struct ScanCase {
  const char* name;
  Bytes input;
  bool accept;                    // the receive list takes frames
  std::vector<uint8_t> cmds;      // codes of the frames found, in order
  size_t left;                    // bytes still in the ring when the scanner waits
};

TEST(PwrComScanner, FindsFramesAsTheTableSays) {
  const Bytes heart = Env::BoardMsg(COM_HEART, 0x0102, {1, 0, 0, 0, 0, 0, 0});
  const Bytes unlock = Env::BoardMsg(COM_UNLOCK, 7, {1, 1});
  // A frame with a bad CRC whose data holds a whole frame: only the head byte is lost.
  Bytes hiding = {0xBB, 0, 9, COM_METER, static_cast<uint8_t>(unlock.size())};
  hiding.insert(hiding.end(), unlock.begin(), unlock.end());
  hiding.push_back(0);
  hiding.push_back(0);
  const Bytes fw = Env::BoardFirmwareMsg(COM_VERSIONINFO, 0x0A0B, {1, 2, 3});
  const Bytes fwSwapped = Env::BoardFirmwareMsg(COM_VERSIONINFO, 0x0A0B, {1, 2, 3}, true);
  Bytes fwOversize = {0x68, COM_FIRMWAREDATA, 0, 1, 0, 0, 0, 0x01, 0xF6};  // 502 data bytes declared
  const Bytes half(heart.begin(), heart.begin() + 6);

  const ScanCase cases[] = {
      {"garbage before a frame", Cat({{0x00, 0x11, 0xAA, 0x68, 0x01}, heart}), true, {COM_HEART}, 0},
      {"a frame's first part waits", half, true, {}, half.size()},
      {"the length byte not yet there", {0xBB, 0, 1, 1}, true, {}, 4},
      {"bad CRC hides a frame", hiding, true, {COM_UNLOCK}, 0},
      {"firmware frame, CRC low byte first", fw, true, {COM_VERSIONINFO}, 0},
      {"firmware frame, CRC high byte first is refused", fwSwapped, true, {}, 0},
      {"0x68 without a firmware code is data", Cat({{0x68, 0x31}, unlock}), true, {COM_UNLOCK}, 0},
      {"oversize firmware frame resynchronises", Cat({fwOversize, unlock}), true, {COM_UNLOCK}, 0},
      {"two frames back to back", Cat({heart, unlock}), true, {COM_HEART, COM_UNLOCK}, 0},
      {"a lone shortest frame", Env::BoardMsg(COM_LIMITSET, 1, {}), true, {COM_LIMITSET}, 0},
      {"a full list keeps the frame", Cat({{0x01, 0x02}, heart}), false, {}, heart.size()},
  };
  for (const ScanCase& c : cases) {
    size_t left = 0;
    const std::vector<Found> found = Scan(c.input, c.accept, &left);
    std::vector<uint8_t> cmds;
    for (const Found& f : found) cmds.push_back(f.cmd);
    EXPECT_EQ(cmds, c.cmds) << c.name;
    EXPECT_EQ(left, c.left) << c.name;
  }
  size_t left = 0;
  const std::vector<Found> f = Scan(fw, true, &left);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].msgId, 0x0A0B);
  EXPECT_EQ(f[0].data, (Bytes{1, 2, 3}));
}

TEST(PwrComFrames, BuildsBothFormatsByteForByte) {
  uint8_t out[160];
  const uint8_t guns[] = {1};
  ASSERT_EQ(ComBuildFrame(0x1234, COM_UNLOCK, 1, guns, out, sizeof(out)), 8);
  Bytes normal(out, out + 8);
  const uint16_t crc = ModBusCRC(out, 6);
  EXPECT_EQ(normal, (Bytes{0xAA, 0x12, 0x34, 0x0C, 0x01, 0x01, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}));

  const uint8_t data[] = {9, 8};
  ASSERT_EQ(ComBuildFrame(0x0506, COM_PACKETNUM, 2, data, out, sizeof(out)), 13);
  const uint16_t fcrc = ModBusCRC(out, 11);
  EXPECT_EQ(Bytes(out, out + 13), (Bytes{0x68, 0xF2, 0, 0, 0x05, 0x06, 0, 0, 2, 9, 8,
                                         static_cast<uint8_t>(fcrc), static_cast<uint8_t>(fcrc >> 8)}));
  uint8_t big[300] = {};
  EXPECT_EQ(ComBuildFrame(1, COM_METER, 256, big, out, sizeof(out)), -1);
}

struct DtcCase {
  uint32_t fault;
  uint8_t ocpp;
  uint32_t vendor;
  StopReason_t stop;
};

TEST(PwrComFrames, FaultWordRows) {
  const DtcCase cases[] = {
      {0, 6, 0, SR_UNKNOW},
      {kFaultPE | kFaultEStop, 2, 0x100206, SR_PE},
      {kFaultEStop, 7, 0x100202, SR_ESBUTTON},
      {kFaultRelayAdhesion, 11, 0x100208, SR_RELAY},
      {kFaultOverVolWarning | kFaultUnderVolWarning | kFaultOverTempWarning, 0, 0, SR_UNKNOW},
      {1u << 24, 4, 0x100008, SR_UNKNOW},
      {1u << 31, 0, 0, SR_UNKNOW},
  };
  for (const DtcCase& c : cases) {
    const ERRORCODE_TABLE row = Com_Search_DTC(c.fault);
    EXPECT_EQ(row.ocppErrorCode, c.ocpp) << std::hex << c.fault;
    EXPECT_EQ(row.vendorErrorCode, c.vendor) << std::hex << c.fault;
    EXPECT_EQ(row.stopReason, c.stop) << std::hex << c.fault;
  }
}

// ---- the link end to end -------------------------------------------------------------------

class PwrComLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env& env = Env::Get();
    ASSERT_TRUE(env.Ready()) << env.Error();
    ASSERT_TRUE(env.ResetConfig());
    PwrCom_ResetRecords();
    PwrCom_SetMeterType(0);
    {
      OcppLinkGuard guard;
      OCPP_PRIV_STRUCT* link = OcppLink();
      std::memset(link->CBSerialNo, 0, sizeof(link->CBSerialNo));
      std::memset(link->CPserialNo, 0, sizeof(link->CPserialNo));
      link->cbSerialKnown = 0;
      link->ocppOnline = 0;
      link->gunChoose = 0;
      std::memset(link->gunInfo, 0, sizeof(link->gunInfo));
    }
    env.BoardDrain();
    env.ClearCalls();
    ASSERT_EQ(Com_Init(), 0);
  }
  void TearDown() override { Com_Uninit(); }

  // Writes a board message and waits until the dispatcher has handled it.
  void Deliver(const Bytes& frame) {
    const uint64_t before = Com_GetStats().dispatched;
    Env::Get().BoardWrite(frame);
    ASSERT_TRUE(zq_test::WaitFor([&] { return Com_GetStats().dispatched > before; })) << Hex(frame);
  }
};

Bytes Heart(uint8_t gun, uint8_t status, uint32_t fault, const Bytes& tail) {
  Bytes d = {gun, status, 0, static_cast<uint8_t>(fault >> 24), static_cast<uint8_t>(fault >> 16),
             static_cast<uint8_t>(fault >> 8), static_cast<uint8_t>(fault)};
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

TEST_F(PwrComLinkTest, HeartbeatsOfSevenAndElevenBytesAndFaultBits) {
  Env& env = Env::Get();
  // 7 bytes: status and fault word, no temperatures.
  PwrCom_UpdateChgInfo([](PwrComChgData& c) { c.chgTemp = 55; });
  env.BoardWrite(Env::BoardMsg(COM_HEART, 0x0010, Heart(1, 2, kFaultPE | kFaultEStop, {})));
  Call call;
  ASSERT_TRUE(env.WaitCall(OCPP_HEART, &call));
  EXPECT_EQ(call.msgId, 0x0010);
  // triple (EVSE 1, connector 1), status, OCPP code 2, vendor 0x100206, three zero bytes
  EXPECT_EQ(call.data, (Bytes{0, 1, 1, 2, 2, 0x10, 0x02, 0x06, 0, 0, 0})) << Hex(call.data);
  PwrComChgData c = PwrCom_GetChgInfo();
  EXPECT_EQ(c.gunState, 2u);
  EXPECT_EQ(c.errorCode, kFaultPE | kFaultEStop);
  EXPECT_EQ(c.ocpperror, 2u);
  EXPECT_EQ(c.chgTemp, 55u);
  {
    OcppLinkGuard guard;
    EXPECT_EQ(OcppLink()->gunInfo[0].heartSave, 1);
    EXPECT_EQ(OcppLink()->gunInfo[0].chargingStatus, 2);
  }

  // 11 bytes: the temperatures too.
  env.ClearCalls();
  env.BoardWrite(Env::BoardMsg(COM_HEART, 0x0011, Heart(1, 0, 0, {3, 9, 40, 41})));
  ASSERT_TRUE(env.WaitCall(OCPP_HEART, &call));
  EXPECT_EQ(call.data, (Bytes{0, 1, 1, 0, 6, 0, 0, 0, 0, 0, 0})) << Hex(call.data);
  c = PwrCom_GetChgInfo();
  EXPECT_EQ(c.chgState, 3u);
  EXPECT_EQ(c.cpVoltage, 9u);
  EXPECT_EQ(c.chgTemp, 40u);
  EXPECT_EQ(c.connTemp, 41u);

  // A gun the table does not hold: no triple, and no per-gun state is touched (13 > 8 guns).
  env.ClearCalls();
  env.BoardWrite(Env::BoardMsg(COM_HEART, 0x0012, Heart(13, 1, 0, {})));
  ASSERT_TRUE(env.WaitCall(OCPP_HEART, &call));
  EXPECT_EQ(call.data, (Bytes{1, 6, 0, 0, 0, 0, 0, 0})) << Hex(call.data);
}

TEST_F(PwrComLinkTest, VinHeartbeatSendsTheVinUnderTheNextMsgId) {
  Env& env = Env::Get();
  const std::string vin = "WVWZZZ1JZXW000001";
  Bytes tail = {2, 7, 0xF1};
  tail.insert(tail.end(), vin.begin(), vin.end());
  PwrCom_UpdateChgInfo([](PwrComChgData& c) { c.chgTemp = 30; c.connTemp = 31; });
  env.BoardWrite(Env::BoardMsg(COM_HEART, 0x0200, Heart(1, 2, 0, tail)));
  Call call;
  ASSERT_TRUE(env.WaitCall(OCPP_VIN, &call));
  EXPECT_EQ(call.msgId, 0x0201);
  Bytes expect = {0, 1, 1};
  expect.insert(expect.end(), vin.begin(), vin.end());
  EXPECT_EQ(call.data, expect) << Hex(call.data);
  // The marker and the VIN are not temperatures.
  const PwrComChgData c = PwrCom_GetChgInfo();
  EXPECT_EQ(c.chgTemp, 30u);
  EXPECT_EQ(c.connTemp, 31u);
  EXPECT_EQ(c.chgState, 2u);

  // A marked heartbeat too short for the VIN sends no VIN.
  env.ClearCalls();
  Deliver(Env::BoardMsg(COM_HEART, 0x0300, Heart(1, 2, 0, {2, 7, 0xF1, 'W', 'V'})));
  ASSERT_TRUE(env.WaitCall(OCPP_HEART, &call));
  for (const Call& seen : env.Calls()) EXPECT_NE(seen.code, OCPP_VIN);
  EXPECT_EQ(PwrCom_GetChgInfo().chgTemp, 30u);
}

TEST_F(PwrComLinkTest, BootMessagesOf230And229Bytes) {
  Env& env = Env::Get();
  Bytes boot(230, 0);
  for (int i = 0; i < 230; ++i) boot[static_cast<size_t>(i)] = static_cast<uint8_t>('A' + i % 26);
  env.BoardWrite(Env::BoardMsg(COM_BOOT, 0x0040, boot));
  Call call;
  ASSERT_TRUE(env.WaitCall(OCPP_BOOT, &call));
  EXPECT_EQ(call.msgId, 0x0040);
  EXPECT_TRUE(call.data.empty());
  {
    OcppLinkGuard guard;
    OCPP_PRIV_STRUCT* link = OcppLink();
    EXPECT_EQ(Bytes(link->CBSerialNo, link->CBSerialNo + 25), Bytes(boot.begin(), boot.begin() + 25));
    EXPECT_EQ(Bytes(link->CPserialNo, link->CPserialNo + 25), Bytes(boot.begin() + 45, boot.begin() + 70));
    EXPECT_EQ(Bytes(link->meterType, link->meterType + 25), Bytes(boot.begin() + 205, boot.end()));
    EXPECT_EQ(link->cbSerialKnown, 1);
  }
  const PwrComDevData dev = PwrCom_GetDevInfo();
  EXPECT_EQ(Bytes(dev.pileId, dev.pileId + 8), Bytes(boot.begin() + 45, boot.begin() + 53));

  // 229 bytes, with the client online: identity unchanged, the board gets its boot answer.
  {
    OcppLinkGuard guard;
    OcppLink()->ocppOnline = 1;
  }
  Bytes other(229, 'z');
  env.BoardWrite(Env::BoardMsg(COM_BOOT, 0x0041, other));
  BoardFrame f;
  ASSERT_TRUE(env.BoardWaitFrame(COM_BOOT, &f));
  EXPECT_EQ(f.msgId, 0x0041);
  ASSERT_EQ(f.data.size(), 34u);
  EXPECT_EQ(f.data[0], 0);
  EXPECT_EQ(f.data[1], 0);
  EXPECT_EQ(f.data[2], 1);
  EXPECT_GE(f.data[3], 126);  // years since 1900
  EXPECT_EQ(std::string(f.data.begin() + 9, f.data.begin() + 25), "PILE000000000001");
  OcppLinkGuard guard;
  EXPECT_EQ(Bytes(OcppLink()->CBSerialNo, OcppLink()->CBSerialNo + 25), Bytes(boot.begin(), boot.begin() + 25));
}

TEST_F(PwrComLinkTest, CurrentAndVoltageSettingSetsTheFirstGun) {
  Deliver(Env::BoardMsg(COM_SEND_CUR_VOL, 1, {0x80, 0x0C, 0xD8, 0x59}));  // 3200, 23000
  CNF_Lock();
  EXPECT_EQ(GetUserCnfStruct()->pwr[0].curMax, 3200u);
  EXPECT_EQ(GetUserCnfStruct()->pwr[0].pwrMax, 7360u);
  CNF_Unlock();
  USER_CNF_STRUCT saved{};
  ASSERT_EQ(CNF_ParseText(common_test::ReadFile(Env::Get().Root() + "/ubi/conf/pellmar/userCnf.json").c_str(), &saved), 0);
  EXPECT_EQ(saved.pwr[0].pwrMax, 7360u);

  Deliver(Env::BoardMsg(COM_SEND_CUR_VOL, 2, {0x58, 0x02, 0xD8, 0x59}));  // 600, 23000
  CNF_Lock();
  EXPECT_EQ(GetUserCnfStruct()->pwr[0].curMax, 600u);
  EXPECT_EQ(GetUserCnfStruct()->pwr[0].pwrMax, 1380u);
  CNF_Unlock();
}

// Messages too short for their fields are dropped before a field is read; a long enough one of
// the same code still goes through afterwards.
struct ShortCase {
  uint8_t cmd;
  size_t need;
  uint16_t ocppCode;
};

TEST_F(PwrComLinkTest, ShortMessagesAreDropped) {
  Env& env = Env::Get();
  const ShortCase cases[] = {
      {COM_HEART, 7, OCPP_HEART},         {COM_PWR_AUTHRLY, 26, OCPP_AUTHOR_START},
      {COM_METER, 30, OCPP_METERVAL},     {COM_STOP, 26, OCPP_STOP},
      {COM_STARTMETER, 5, OCPP_START_METER}, {COM_UNLOCK, 2, OCPP_UNLOCK},
      {COM_AVAILSET, 3, OCPP_CHANGEAVAIL}, {COM_START, 22, OCPP_CHARGE_START},
      {COM_CARD_LOCALSTOP, 26, OCPP_STOP}, {COM_REBOOT, 1, OCPP_RESET},
  };
  for (const ShortCase& c : cases) {
    env.ClearCalls();
    Bytes data(c.need - 1, 1);
    Deliver(Env::BoardMsg(c.cmd, 0x0500, data));
    data.push_back(1);
    Deliver(Env::BoardMsg(c.cmd, 0x0501, data));
    Call call;
    ASSERT_TRUE(env.WaitCall(c.ocppCode, &call)) << int(c.cmd);
    EXPECT_EQ(call.msgId, 0x0501) << int(c.cmd);
  }
}

TEST_F(PwrComLinkTest, MeterValuesAreReorderedForTheClient) {
  Env& env = Env::Get();
  Bytes d(30, 0);
  d[0] = 1;
  d[1] = 0x10; d[2] = 0x27; d[3] = 0; d[4] = 0;  // 10000, little-endian
  d[5] = 0x01; d[6] = 0x02; d[7] = 0x03; d[8] = 0x04;
  for (int i = 9; i <= 15; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(0x90 + i);
  for (int i = 16; i <= 27; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  d[28] = 0xA1; d[29] = 0xA2;
  env.BoardWrite(Env::BoardMsg(COM_METER, 0x0600, d));
  Call call;
  ASSERT_TRUE(env.WaitCall(OCPP_METERVAL, &call));
  const Bytes expect = {0, 1, 1, 0, 0, 0x27, 0x10, 17, 16, 19, 18, 21, 20, 23, 22, 25, 24, 27, 26,
                        0x9E, 0x02, 0x01, 0x04, 0x03, 0x9C, 0x9B, 0x9A, 0x99, 0x9D, 0x9F, 0xA1, 0xA2};
  EXPECT_EQ(call.data, expect) << Hex(call.data);
  EXPECT_EQ(PwrCom_GetChgInfo().curEnergy, 10000u);
  OcppLinkGuard guard;
  EXPECT_EQ(OcppLink()->gunInfo[0].metervalue, 10000u);
}

TEST_F(PwrComLinkTest, SendersBuildTheBoardFrames) {
  Env& env = Env::Get();
  const uint8_t guns[] = {1};
  ASSERT_EQ(ComUnlock(0x0102, 1, guns), 1);
  BoardFrame f;
  ASSERT_TRUE(env.BoardWaitFrame(COM_UNLOCK, &f));
  EXPECT_FALSE(f.firmware);
  EXPECT_EQ(f.msgId, 0x0102);
  EXPECT_EQ(f.data, Bytes{1});

  // A heartbeat without a gun: the fourth byte is 0.
  const uint8_t heart[] = {0x03, 0xE7, 1};
  ASSERT_EQ(ComHeart(0x0103, 3, heart), 1);
  ASSERT_TRUE(env.BoardWaitFrame(COM_HEART, &f));
  EXPECT_EQ(f.data, (Bytes{0x03, 0xE7, 1, 0}));

  const uint8_t pkt[] = {0, 5};
  ASSERT_EQ(ComPacketNumber(0x0104, 2, pkt), 1);
  ASSERT_TRUE(env.BoardWaitFrame(COM_PACKETNUM, &f));
  EXPECT_TRUE(f.firmware);
  EXPECT_EQ(f.msgId, 0x0104);
  EXPECT_EQ(f.data, (Bytes{0, 5}));

  ASSERT_EQ(ComCurMaxSet(1), 1);
  ASSERT_TRUE(env.BoardWaitFrame(COM_CUR_MAX_SET, &f));
  EXPECT_EQ(f.data, (Bytes{1, 0x0C, 0x80}));  // 3200
  EXPECT_EQ(ComCurMaxSet(0), 0);   // no gun 0
  EXPECT_EQ(ComCurMaxSet(2), 0);   // beyond the gun count

  uint8_t tooLong[105] = {};
  EXPECT_EQ(ComStop(1, sizeof(tooLong), tooLong), 0);
}

// Every gun number the board names gets the answer [gun][PileId bytes 0..24]; only a gun of the
// gun table becomes the chosen gun and has its meter value stored.
TEST_F(PwrComLinkTest, GunChooseIsAnsweredForEveryGunNumber) {
  Env& env = Env::Get();
  struct Case {
    uint8_t gun;
    int chosen;       // the chosen gun afterwards (it starts at 7)
    bool metered;     // gun 1's meter value became 0x3039
  } cases[] = {
      {0, 0, false}, {1, 1, true}, {12, 12, false}, {13, 7, false}, {255, 7, false},
  };
  CNF_Lock();
  Bytes answer(GetUserCnfStruct()->PileId, GetUserCnfStruct()->PileId + 25);
  CNF_Unlock();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.gun));
    {
      OcppLinkGuard guard;
      OcppLink()->gunChoose = 7;
      OcppLink()->gunInfo[0].metervalue = 0;
    }
    Deliver(Env::BoardMsg(COM_GUNCHOOSE, 0x0E01, {c.gun, 0x00, 0x00, 0x30, 0x39}));
    BoardFrame f;
    ASSERT_TRUE(env.BoardWaitFrame(COM_GUNCHOOSE, &f));
    EXPECT_EQ(f.msgId, 0x0E01);
    Bytes want = {c.gun};
    want.insert(want.end(), answer.begin(), answer.end());
    EXPECT_EQ(Hex(f.data), Hex(want));
    OcppLinkGuard guard;
    EXPECT_EQ(OcppLink()->gunChoose, c.chosen);
    EXPECT_EQ(OcppLink()->gunInfo[0].metervalue, c.metered ? 0x3039u : 0u);
  }
}

TEST_F(PwrComLinkTest, AFrameSplitAcrossWritesIsTakenOnce) {
  Env& env = Env::Get();
  const Bytes frame = Env::BoardMsg(COM_UNLOCK, 0x0700, {1, 1});
  env.BoardWrite(Cat({{0x55, 0x66}, Bytes(frame.begin(), frame.begin() + 4)}));
  env.BoardWrite(Bytes(frame.begin() + 4, frame.end()));
  Call call;
  ASSERT_TRUE(env.WaitCall(OCPP_UNLOCK, &call));
  EXPECT_EQ(call.data, (Bytes{0, 1, 1, 1}));
  Deliver(Env::BoardMsg(COM_LIMITSET, 0x0701, {}));
  ASSERT_TRUE(env.WaitCall(OCPP_VIPOWER, &call));
  int unlocks = 0;
  for (const Call& c : env.Calls()) unlocks += c.code == OCPP_UNLOCK;
  EXPECT_EQ(unlocks, 1);
}

// A false frame head from line noise, its declared frame never completed: the board's next
// heartbeat is still answered within one heartbeat period (the board sends one every 2 s, and
// counts the answers), and so are the heartbeats after it.
struct FalseHeadCase {
  const char* name;
  Bytes noise;
};

TEST_F(PwrComLinkTest, AHeartbeatAfterAFalseHeadIsAnsweredWithinAHeartbeat) {
  constexpr int kHeartPeriodMs = 2000;
  Env& env = Env::Get();
  const FalseHeadCase cases[] = {
      {"firmware head, 500 bytes declared", {0x68, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0xF4}},
      {"firmware head, 128 bytes declared", {0x68, 0xF3, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x80}},
      {"firmware head, 20 bytes declared", {0x55, 0x68, 0xF5, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x14}},
      {"firmware head cut before its length", {0x68, 0xF0, 0x00}},
      {"normal head, 255 bytes declared", {0xBB, 0x00, 0x01, 0x01, 0xFF}},
      {"normal head, 64 bytes declared", {0x00, 0x11, 0xBB, 0x00, 0x02, 0x01, 0x40}},
      {"normal head, 30 bytes declared", {0xBB, 0x00, 0x03, 0x01, 0x1E}},
      {"normal head cut before its length", {0xBB, 0x00, 0x04}},
      {"two false heads in a row", {0xBB, 0x00, 0x05, 0x01, 0xFF, 0x68, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0xF4}},
  };
  uint16_t msgId = 0x4000;
  for (const FalseHeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    env.BoardWrite(c.noise);
    for (int beat = 0; beat < 3; ++beat) {
      env.ClearCalls();
      ++msgId;
      // The heartbeat the simulated board sends: gun 1, charging state, CP voltage, temperatures.
      env.BoardWrite(Env::BoardMsg(COM_HEART, msgId, Heart(1, 0, 0, {0, 12, 25, 24})));
      Call call;
      ASSERT_TRUE(env.WaitCall(OCPP_HEART, &call, "OCPP", kHeartPeriodMs)) << "heartbeat " << beat;
      EXPECT_EQ(call.msgId, msgId) << "heartbeat " << beat;
    }
  }
}

// The receive list holds 51; frames the full list refuses wait in the ring and in the port and
// are all handled once the dispatcher moves again.
TEST_F(PwrComLinkTest, FullReceiveListLosesNothing) {
  Env& env = Env::Get();
  CNF_Lock();  // the dispatcher blocks in its first heartbeat's gun lookup
  const uint8_t hb[7] = {1, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(Com_AddMsgtoList(0x0800, COM_HEART, sizeof(hb), hb, 0), 1);
  ASSERT_TRUE(zq_test::WaitFor([] { return Com_QueuedCount(0) == 0; }));
  int accepted = 0;
  for (int i = 0; i < 51; ++i) accepted += Com_AddMsgtoList(0x0900 + i, COM_CHGCURR_GET, 6, hb, 0);
  EXPECT_EQ(accepted, 51);
  EXPECT_EQ(Com_AddMsgtoList(0x0999, COM_CHGCURR_GET, 6, hb, 0), 0);
  // 40 more from the board while the list is full.
  for (int i = 0; i < 40; ++i) {
    env.BoardWrite(Env::BoardMsg(COM_CHGVOLT_GET, static_cast<uint16_t>(i), {0, 0, 0, 0, 0, static_cast<uint8_t>(i)}));
  }
  CNF_Unlock();
  ASSERT_TRUE(zq_test::WaitFor([] { return Com_GetStats().dispatched == 1 + 51 + 40; }))
      << Com_GetStats().dispatched;
  EXPECT_EQ(Com_GetStats().rxFrames, 40u);
  EXPECT_EQ(PwrCom_GetChgInfo().chgVolC, 39u);
}

TEST_F(PwrComLinkTest, UninitStopsAndRefusesSends) {
  uint8_t d[4] = {};
  for (int i = 0; i < 20; ++i) ComMeterVal(i, 1, d);
  Com_Uninit();
  EXPECT_FALSE(Com_IsRunning());
  EXPECT_EQ(Com_QueuedCount(1), 0);
  EXPECT_EQ(ComMeterVal(1, 1, d), 0);
  EXPECT_EQ(Com_AddMsgtoList(1, COM_HEART, 1, d, 0), 0);
  ASSERT_EQ(Com_Init(), 0);  // and it starts again
  EXPECT_EQ(ComMeterVal(1, 1, d), 1);
}

// ---- energy substitution ------------------------------------------------------------------

void WriteBackup(const std::string& path, uint32_t energy, bool corrupt) {
  uint8_t rec[8] = {static_cast<uint8_t>(energy), static_cast<uint8_t>(energy >> 8),
                    static_cast<uint8_t>(energy >> 16), static_cast<uint8_t>(energy >> 24)};
  uint16_t crc = ModBusCRC(rec, 4);
  if (corrupt) crc ^= 0x5A5A;
  rec[4] = static_cast<uint8_t>(crc);
  rec[5] = static_cast<uint8_t>(crc >> 8);
  common_test::WriteFile(path, std::string(reinterpret_cast<char*>(rec), sizeof(rec)));
}

uint32_t g_memoryEnergy = 0;
bool g_memoryValid = false;
bool MemorySource(uint32_t* energy) {
  *energy = g_memoryEnergy;
  return g_memoryValid;
}

struct BackupCase {
  const char* name;
  int copy;     // energy of meter_copy.bak, -1 missing
  bool copyBad;
  int main;     // energy of meter.bak, -1 missing
  bool mainBad;
  uint32_t memory;
  bool memoryValid;
  uint32_t expect;  // for a board value of 111
};

TEST_F(PwrComLinkTest, EnergyFromTheMeterBackups) {
  const std::string dir = Env::Get().Root() + "/ubi/conf/pellmar/";
  const BackupCase cases[] = {
      {"copy valid", 5000, false, 1, false, 0, false, 5000},
      {"copy corrupt, main valid", 5000, true, 4000, false, 0, false, 4000},
      {"both corrupt", 5000, true, 4000, true, 9000, true, 111},
      {"copy missing, main valid", -1, false, 4000, false, 0, false, 4000},
      {"both missing", -1, false, -1, false, 0, false, 111},
      {"memory record larger", 5000, false, -1, false, 6000, true, 6000},
      {"memory record with a bad CRC", 5000, false, -1, false, 6000, false, 5000},
  };
  PwrCom_SetMeterMemorySource(MemorySource);
  PwrCom_SetMeterType(1);
  for (const BackupCase& c : cases) {
    unlink((dir + "meter_copy.bak").c_str());
    unlink((dir + "meter.bak").c_str());
    if (c.copy >= 0) WriteBackup(dir + "meter_copy.bak", static_cast<uint32_t>(c.copy), c.copyBad);
    if (c.main >= 0) WriteBackup(dir + "meter.bak", static_cast<uint32_t>(c.main), c.mainBad);
    g_memoryEnergy = c.memory;
    g_memoryValid = c.memoryValid;
    EXPECT_EQ(PwrCom_SubstituteEnergy(111), c.expect) << c.name;
  }
  // End to end: a start meter value is replaced by the backup's.
  unlink((dir + "meter.bak").c_str());
  WriteBackup(dir + "meter_copy.bak", 7777, false);
  g_memoryValid = false;
  Env::Get().BoardWrite(Env::BoardMsg(COM_STARTMETER, 0x0A00, {1, 1, 0, 0, 0}));
  Call call;
  ASSERT_TRUE(Env::Get().WaitCall(OCPP_START_METER, &call));
  EXPECT_EQ(call.data, (Bytes{0, 1, 1, 0, 0, 0x1E, 0x61}));
  EXPECT_EQ(PwrCom_GetChgInfo().beginEnergy, 7777u);
  PwrCom_SetMeterType(0);
  EXPECT_EQ(PwrCom_SubstituteEnergy(111), 111u);
  PwrCom_SetMeterMemorySource(nullptr);
}

// The full 38400 baud, the board writing back to back: every frame arrives.
TEST_F(PwrComLinkTest, SoakLosesNoFrame) {
  Env& env = Env::Get();
  constexpr int kFrames = 3000;
  Bytes all;
  for (int i = 0; i < kFrames; ++i) {
    const Bytes f = Env::BoardMsg(COM_CHGCURR_GET, static_cast<uint16_t>(i),
                                  {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 1, 0, 2});
    all.insert(all.end(), f.begin(), f.end());
  }
  env.BoardWrite(all);
  ASSERT_TRUE(zq_test::WaitFor([] { return Com_GetStats().dispatched >= kFrames; }, 120000))
      << Com_GetStats().dispatched;
  const ComStats s = Com_GetStats();
  EXPECT_EQ(s.rxFrames, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(s.crcErrors, 0u);
  EXPECT_EQ(s.discarded, 0u);
  EXPECT_EQ(PwrCom_GetChgInfo().chgCurA, static_cast<uint32_t>(kFrames - 1));
}

}  // namespace
