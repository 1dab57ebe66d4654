// The OCPP link: calls of the OCPP client through the queue and the dispatcher, with the board
// played on a socat pseudo-terminal and the OCPP service (status query answers included) played
// by the test program on a private dbus-daemon.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link_test_env.h"
#include "main_status.h"
#include "ocpp.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "userCnf.h"

namespace {

using link_test::BoardFrame;
using link_test::Call;
using link_test::Env;
using pellmar_test::Bytes;
using pellmar_test::Hex;

int g_cpInfoCalls = 0;
void InitPara() {
  CNF_Lock();
  const int n = static_cast<int>(GetUserCnfStruct()->PwrCount);
  const int screen = static_cast<int>(GetUserCnfStruct()->ScreenEn);
  CNF_Unlock();
  OcppChgparaUpdate(n, screen);
}
void CpInfo() { ++g_cpInfoCalls; }

class OcppLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env& env = Env::Get();
    ASSERT_TRUE(env.Ready()) << env.Error();
    ASSERT_TRUE(env.ResetConfig());
    PwrCom_ResetRecords();
    env.BoardDrain();
    env.ClearCalls();
    ASSERT_EQ(Com_Init(), 0);
    ASSERT_EQ(OcppInit(InitPara, CpInfo), 0);
  }
  void TearDown() override {
    OcppUninit();
    Com_Uninit();
  }
  static void Deal(uint16_t cmd, uint16_t msgId, const Bytes& data) {
    ASSERT_EQ(OcppDealData(cmd, static_cast<int>(data.size()), data.data(), msgId), 0);
  }
};

struct UnlockCase {
  Bytes call;
  Bytes board;  // data of the board's COM_UNLOCK
};

TEST_F(OcppLinkTest, UnlockNamesTheMatchingGuns) {
  Env& env = Env::Get();
  const UnlockCase cases[] = {{{0x00, 0x01, 0x01}, {1}}, {{0x00, 0x02, 0x01}, {}}, {{0x00, 0x01, 0x02}, {}}};
  uint16_t id = 0x0100;
  for (const UnlockCase& c : cases) {
    Deal(OCPP_UNLOCK, id, c.call);
    BoardFrame f;
    ASSERT_TRUE(env.BoardWaitFrame(COM_UNLOCK, &f)) << Hex(c.call);
    EXPECT_EQ(f.msgId, id);
    EXPECT_EQ(f.data, c.board) << Hex(c.call);
    ++id;
  }
  // A call too short for its triple is dropped; the next one still goes through.
  Deal(OCPP_UNLOCK, 0x0200, {0x00, 0x01});
  Deal(OCPP_RESET, 0x0201, {2});
  BoardFrame f;
  ASSERT_TRUE(env.BoardWaitFrame(COM_REBOOT, &f));
  EXPECT_EQ(f.data, Bytes{2});
}

struct ReserveCase {
  Bytes call;
  Bytes answer;
  int reserved;  // gun 1's flag afterwards
};

TEST_F(OcppLinkTest, ReserveIsAnsweredDirectly) {
  Env& env = Env::Get();
  const ReserveCase cases[] = {
      {{0x00, 0x00, 0x07, 0x00}, {3}, 0},
      {{0x00, 0x01, 0x07, 0x00}, {0x00, 0x01, 0x07, 0x00}, 1},
      {{0x00, 0x01, 0x07, 0x01}, {0x00, 0x01, 0x07, 0x00}, 0},
      {{0x00, 0x01, 0x07, 0x00}, {0x00, 0x01, 0x07, 0x00}, 1},
      {{0x00, 0x01, 0x07, 0x05}, {0x00, 0x01, 0x07, 0x03}, 0},
      {{0x00, 0x02, 0x07, 0x00}, {3}, 0},   // beyond the gun count
      {{0x01, 0x01, 0x07, 0x00}, {3}, 0},   // 257
  };
  uint16_t id = 0x0300;
  for (const ReserveCase& c : cases) {
    env.ClearCalls();
    Deal(OCPP_RESERVE, id, c.call);
    Call call;
    ASSERT_TRUE(env.WaitCall(OCPP_RESERVE, &call)) << Hex(c.call);
    EXPECT_EQ(call.msgId, id);
    EXPECT_EQ(call.data, c.answer) << Hex(c.call);
    OcppLinkGuard guard;
    EXPECT_EQ(OcppLink()->gunInfo[0].reserve, c.reserved) << Hex(c.call);
    ++id;
  }
}

// The status query's answers: good ones set the online flag that the next board heartbeat
// carries; broken ones keep the last flag.
struct HeartCase {
  const char* name;
  int kind;        // 0 good frame with data, 1 bad CRC, 2 other function code, 3 no answer, 4 no data
  Bytes data;
  uint8_t flag;    // the flag the board's heartbeat carries
};

TEST_F(OcppLinkTest, HeartbeatCarriesTheStatusQueryFlag) {
  Env& env = Env::Get();
  const HeartCase cases[] = {
      {"good, online", 0, {1}, 1},
      {"bad CRC", 1, {0}, 1},
      {"other function code", 2, {0}, 1},
      {"no answer bytes", 3, {}, 1},
      {"no data", 4, {}, 1},
      {"good, offline", 0, {0, 9, 9}, 0},
      {"too much data", 0, Bytes(65, 1), 0},
  };
  uint16_t id = 0x0400;
  std::vector<uint16_t> queryIds;
  for (const HeartCase& c : cases) {
    switch (c.kind) {
      case 0: env.QueueAnswer(OCPP_STATUS_QUERY, c.data); break;
      case 1: {
        Bytes f = pellmar_test::Frame(OCPP_STATUS_QUERY, 1, c.data);
        f.back() ^= 0xFF;
        env.QueueRawAnswer(OCPP_STATUS_QUERY, f);
        break;
      }
      case 2: env.QueueRawAnswer(OCPP_STATUS_QUERY, pellmar_test::Frame(0x5008, 1, c.data)); break;
      case 3: break;
      case 4: env.QueueRawAnswer(OCPP_STATUS_QUERY, pellmar_test::Frame(OCPP_STATUS_QUERY, 1, {})); break;
    }
    env.ClearCalls();
    Deal(OCPP_HEART, id, {});
    BoardFrame f;
    ASSERT_TRUE(env.BoardWaitFrame(COM_HEART, &f)) << c.name;
    EXPECT_EQ(f.msgId, id);
    EXPECT_EQ(f.data, (Bytes{0x03, 0xE7, c.flag, 0x00})) << c.name << ": " << Hex(f.data);
    Call q;
    ASSERT_TRUE(env.WaitCall(OCPP_STATUS_QUERY, &q)) << c.name;
    EXPECT_TRUE(q.data.empty());
    queryIds.push_back(q.msgId);
    ++id;
  }
  bool differ = false;
  for (uint16_t q : queryIds) differ = differ || q != queryIds[0];
  EXPECT_TRUE(differ);

  // A board heartbeat pending for gun 1 puts the gun first, once.
  env.BoardWrite(Env::BoardMsg(COM_HEART, 0x0501, {1, 0, 0, 0, 0, 0, 0}));
  Call heart;
  ASSERT_TRUE(env.WaitCall(OCPP_HEART, &heart));
  env.QueueAnswer(OCPP_STATUS_QUERY, {1});
  Deal(OCPP_HEART, 0x0502, {});
  BoardFrame f;
  ASSERT_TRUE(env.BoardWaitFrame(COM_HEART, &f));
  EXPECT_EQ(f.data, (Bytes{1, 0x03, 0xE7, 1}));
  Deal(OCPP_LIMITDAY, 0x0503, {0x01, 0x2C});
  ASSERT_TRUE(env.BoardWaitFrame(COM_HEART, &f));
  EXPECT_EQ(f.data, (Bytes{1, 0x01, 0x2C, 1}));
  EXPECT_EQ(OcppLimitDay(), 300);
}

TEST_F(OcppLinkTest, QueueTakes101AndRefusesThe102nd) {
  Env& env = Env::Get();
  CNF_Lock();  // the dispatcher blocks in the first call's gun lookup
  Deal(OCPP_UNLOCK, 0x0600, {0, 1, 1});
  ASSERT_TRUE(zq_test::WaitFor([] { return OcppQueuedCount() == 0; }));
  int accepted = 0;
  for (int i = 0; i < 101; ++i) accepted += OcppDealData(OCPP_DATATRANSFER, 0, nullptr, i) == 0;
  EXPECT_EQ(accepted, 101);
  EXPECT_EQ(OcppDealData(OCPP_DATATRANSFER, 0, nullptr, 999), -1);
  Bytes big(1025, 0);
  CNF_Unlock();
  EXPECT_EQ(OcppDealData(OCPP_DATATRANSFER, static_cast<int>(big.size()), big.data(), 1), -1);
  // Every element queued is handled once the dispatcher moves again.
  ASSERT_TRUE(zq_test::WaitFor([] { return OcppQueuedCount() == 0; }));
  Deal(OCPP_RESET, 0x0601, {1});
  BoardFrame f;
  ASSERT_TRUE(env.BoardWaitFrame(COM_REBOOT, &f));
  EXPECT_EQ(OcppQueuedCount(), 0);
  OcppUninit();
  EXPECT_EQ(OcppDealData(OCPP_DATATRANSFER, 0, nullptr, 1), -1);  // closed
  ASSERT_EQ(OcppInit(InitPara, CpInfo), 0);
}

TEST_F(OcppLinkTest, BootAnswerTakesTheBoardSerialOnlyOnceKnown) {
  Env& env = Env::Get();
  const Bytes time = {126, 12, 15, 19, 40, 0};
  // Before the board's boot message: the identity stays.
  Deal(OCPP_BOOT, 0x0700, time);
  BoardFrame f;
  ASSERT_TRUE(env.BoardWaitFrame(COM_BOOT, &f));
  ASSERT_EQ(f.data.size(), 34u);
  EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 9), (Bytes{0, 0, 1, 126, 12, 15, 19, 40, 0}));
  EXPECT_EQ(std::string(f.data.begin() + 9, f.data.begin() + 25), "PILE000000000001");
  CNF_Lock();
  EXPECT_STREQ(GetUserCnfStruct()->PileId, "PILE000000000001");
  CNF_Unlock();
  {
    OcppLinkGuard guard;
    EXPECT_EQ(OcppLink()->ocppOnline, 1);
  }
  // The board's boot message (client online: answered at once), then the next boot answer.
  Bytes boot(230, 0);
  const std::string serial = "CP-SERIAL-0042";
  std::memcpy(boot.data() + 45, serial.data(), serial.size());
  env.BoardWrite(Env::BoardMsg(COM_BOOT, 0x0701, boot));
  ASSERT_TRUE(env.BoardWaitFrame(COM_BOOT, &f));
  Deal(OCPP_BOOT, 0x0702, time);
  ASSERT_TRUE(env.BoardWaitFrame(COM_BOOT, &f));
  EXPECT_EQ(f.msgId, 0x0702);
  CNF_Lock();
  EXPECT_STREQ(GetUserCnfStruct()->PileId, serial.c_str());
  CNF_Unlock();
  // A pending answer (all zero) gives result 2.
  Deal(OCPP_BOOT, 0x0703, {0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(env.BoardWaitFrame(COM_BOOT, &f));
  EXPECT_EQ(f.data[2], 2);
  EXPECT_GE(g_cpInfoCalls, 3);
}

TEST_F(OcppLinkTest, StopLimitAvailabilityAndStartPaths) {
  Env& env = Env::Get();
  Bytes stop = {0, 1, 1};
  for (int i = 0; i < 36; ++i) stop.push_back(static_cast<uint8_t>('a' + i % 26));
  stop.push_back(0);
  // No gun chosen and no screen: a remote stop with flag 0xFF.
  Deal(OCPP_STOP, 0x0800, stop);
  BoardFrame f;
  ASSERT_TRUE(env.BoardWaitFrame(COM_OCPP_STOP, &f));
  EXPECT_EQ(f.msgId, 0xFFFF);
  ASSERT_EQ(f.data.size(), 22u);
  EXPECT_EQ(f.data[0], 1);
  EXPECT_EQ(f.data[1], 'a');
  EXPECT_EQ(f.data[21], 0xFF);
  // A gun chosen: COM_STOP with the call's flag, and the choice is cleared.
  {
    OcppLinkGuard guard;
    OcppLink()->gunChoose = 1;
  }
  stop.back() = 2;
  Deal(OCPP_STOP, 0x0801, stop);
  ASSERT_TRUE(env.BoardWaitFrame(COM_STOP, &f));
  EXPECT_EQ(f.msgId, 0x0801);
  EXPECT_EQ(f.data[21], 2);
  {
    OcppLinkGuard guard;
    EXPECT_EQ(OcppLink()->gunChoose, 0);
  }
  // Power limit: EVSE 0 connector 0 means all guns; the five bytes go reversed.
  Deal(OCPP_VIPOWER, 0x0802, {0, 0, 0, 1, 2, 3, 4, 5, 'w'});
  ASSERT_TRUE(env.BoardWaitFrame(COM_LIMITSET, &f));
  EXPECT_EQ(f.data, (Bytes{0, 'w', 5, 4, 3, 2, 1}));
  Deal(OCPP_VIPOWER, 0x0803, {0, 1, 1, 1, 2, 3, 4, 5, 'V'});  // no such unit: nothing
  Deal(OCPP_VIPOWER, 0x0804, {0, 1, 1, 1, 2, 3, 4, 5, 'A'});
  ASSERT_TRUE(env.BoardWaitFrame(COM_LIMITSET, &f));
  EXPECT_EQ(f.msgId, 0x0804);
  EXPECT_EQ(f.data, (Bytes{1, 'A', 5, 4, 3, 2, 1}));
  // Availability of the whole station is answered directly.
  Deal(OCPP_CHANGEAVAIL, 0x0805, {0, 0, 0, 1});
  Call call;
  ASSERT_TRUE(env.WaitCall(OCPP_CHANGEAVAIL, &call));
  EXPECT_EQ(call.data, (Bytes{0, 0, 0, 1, 1}));
  Deal(OCPP_CHANGEAVAIL, 0x0806, {0, 1, 1, 0});
  ASSERT_TRUE(env.BoardWaitFrame(COM_AVAILSET, &f));
  EXPECT_EQ(f.data, (Bytes{1, 0}));
  // Charge-point information: acknowledged status stops the resending.
  SetCpinfoStatus(1);
  Deal(OCPP_CPINFO, 0x0807, {0});
  ASSERT_TRUE(zq_test::WaitFor([] { return GetCpinfoStatus() == 0; }));
  Deal(OCPP_CPINFO, 0x0808, {1});
  ASSERT_TRUE(zq_test::WaitFor([] { return GetCpinfoStatus() == 1; }));
}

TEST_F(OcppLinkTest, ChargePointInformationLayout) {
  Env& env = Env::Get();
  OcppCpInfoChange("PILE000000000001", 0x01020304, 1);
  Call call;
  ASSERT_TRUE(env.WaitCall(OCPP_CPINFO, &call));
  EXPECT_EQ(call.msgId, 0xFFFF);
  ASSERT_EQ(call.data.size(), 47u);
  EXPECT_EQ(std::string(call.data.begin(), call.data.begin() + 16), "PILE000000000001");
  EXPECT_EQ(Bytes(call.data.begin() + 40, call.data.end()), (Bytes{1, 2, 3, 4, 0, 1, 1}));
  env.ClearCalls();
  OcppCpInfoChange("X", 0, 0);
  ASSERT_TRUE(env.WaitCall(OCPP_CPINFO, &call));
  EXPECT_EQ(call.data.size(), 46u);
}

TEST(OcppText, PeerTextsArePrintedBoundedAndPlain) {
  struct Row {
    Bytes in;
    int max;
    std::string out;
  } rows[] = {
      {{'a', 'b', 'c'}, 59, "abc"},
      {{'a', '\n', '\x1b', '[', '2', 'J'}, 59, "a..[2J"},
      {{'a', 0, 'b'}, 59, "a"},
      {Bytes(80, 'q'), 59, std::string(59, 'q')},
      {{0xC3, 0xA9}, 59, ".."},
  };
  for (const Row& r : rows) {
    char out[64];
    OcppPrintableText(r.in.data(), static_cast<int>(r.in.size()), r.max, out);
    EXPECT_EQ(std::string(out), r.out);
  }
}

}  // namespace
