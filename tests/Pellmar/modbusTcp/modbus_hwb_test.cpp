// The HWB register map end to end: libmodbus on loopback against the service running in this
// program, the power board played on a socat pseudo-terminal, modbus.json read back.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "modbus_test_env.h"

namespace {

using namespace modbus_test;
using pellmar_test::Hex;
using Regs = std::vector<uint16_t>;

// The number under a key of modbus.json (-1 when absent).
double FileValue(const char* key) {
  // Text that is not JSON still gives -1: cJSON_Parse then returns null, which the lookup, the
  // number check and cJSON_Delete all accept.
  cJSON* root = cJSON_Parse(common_test::ReadFile(ModbusFile()).c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  // The item belongs to the tree under root, so its number is copied out before cJSON_Delete frees
  // both.
  const double v = cJSON_IsNumber(item) ? item->valuedouble : -1;
  cJSON_Delete(root);
  return v;
}

// There is no SetUp: a test calls Start itself, because the mode the service begins in differs
// from test to test. gtest builds a new fixture object for each test, so m_port and m_client never
// carry over, while the records and protocol state behind the global accessors do.
class ModbusHwb : public ::testing::Test {
 protected:
  void Start(int mode) {
    ASSERT_TRUE(Env::Get().Ready()) << Env::Get().Error();
    // 10 and 6 are the YLD and HWB safe currents in A that land in modbus.json; later checks count
    // on them, such as the offline current read back as 600 (6 A in 0.01 A). A port of 0 means the
    // service did not start.
    m_port = StartService(mode, 10, 6);
    ASSERT_NE(m_port, 0u);
    // The watchdog keeps the last session state it saw on an online client and falls back to
    // 5 A when it changes; an earlier test leaves its own state there. Let the watchdog see this
    // test's records now, and drop what that sends, so that no test sees another's fallback.
    MbTcpProtocol().online = 1;
    MbTcpProtocol().timecnt = 0;
    modbus_offlineDeal(~0u);
    MbTcpProtocol().timecnt = 0;
    // The returned frames are dropped on purpose. Left in place, a fallback frame would be counted
    // among those of the first write a test makes.
    FramesUntilMarker();
    m_client = std::make_unique<Client>(m_port);
    ASSERT_TRUE(m_client->Connect());
  }
  unsigned m_port = 0;
  std::unique_ptr<Client> m_client;
};

// One read: set changes copies of the default records, addr is the first register, and the length
// of want is also the number of registers asked for.
struct ReadCase {
  const char* name;
  std::function<void(PwrComChgData&, PwrComDevData&)> set;
  int addr;
  Regs want;
};

TEST_F(ModbusHwb, ReadsFollowTheLiveRecords) {
  Start(HWB_MODE);
  // The phases differ so that the result shows which one was taken: the output registers give the
  // highest voltage (B, 23100 to 2310) and the highest current (C, 1700 to 170), both divided by
  // ten. On a three-phase meter the same values are multiplied by 1.732, giving 4000 and 294.
  auto charging = [](PwrComChgData& c, PwrComDevData&) {
    c.gunState = GUN_Charging;
    c.chgVolA = 23000;
    c.chgVolB = 23100;
    c.chgVolC = 22900;
    c.chgCurA = 1600;
    c.chgCurB = 1500;
    c.chgCurC = 1700;
  };
  // Fault bits are translated one by one and then combined: 0x91 is 0x80, 0x10 and 0x01, which
  // become 0x01, 0x40 and 0x04, together 0x45. 32-bit values come high word first: pile id
  // 12345678 is 0x00BC614E, and the meter's 1234567 is divided by ten to 123456, or 0x0001E240.
  const ReadCase cases[] = {
      {"switch follows the mode", [](PwrComChgData&, PwrComDevData&) {}, HWB_HWB_W_SWITCH, {1}},
      {"no fault", [](PwrComChgData&, PwrComDevData&) {}, HWB_PILE_R_STATE, {0, 0}},
      {"fault 0x01", [](PwrComChgData& c, PwrComDevData&) { c.errorCode = 0x01; }, HWB_PILE_R_STATE, {1, 0x04}},
      {"fault 0x80", [](PwrComChgData& c, PwrComDevData&) { c.errorCode = 0x80; }, HWB_PILE_R_STATE, {1, 0x01}},
      {"fault 0x10", [](PwrComChgData& c, PwrComDevData&) { c.errorCode = 0x10; }, HWB_PILE_R_STATE, {1, 0x40}},
      {"fault 0x02", [](PwrComChgData& c, PwrComDevData&) { c.errorCode = 0x02; }, HWB_PILE_R_STATE, {1, 0x80}},
      {"fault 0x91", [](PwrComChgData& c, PwrComDevData&) { c.errorCode = 0x91; }, HWB_PILE_R_FAULT, {0x45}},
      {"rated power and table values", [](PwrComChgData&, PwrComDevData&) {}, HWB_PILE_R_MAXGUN, {2, 0, 70, 0, 0xFFFF}},
      {"incoming", [](PwrComChgData& c, PwrComDevData&) { c.chgVolA = 23012; c.chgCurA = 1234; c.chgCurC = 55; },
       HWB_PILE_R_INCOMING_VOL, {2301, 0xFFFF, 0xFFFF, 1234, 0, 55}},
      {"offline current from the file", [](PwrComChgData&, PwrComDevData&) {}, HWB_PILE_W_SET_OFFLINE_MAXCUR, {600}},
      {"pile id", [](PwrComChgData&, PwrComDevData& d) { memcpy(d.pileId, "12345678", 8); }, HWB_PILE_R_PILE_ID,
       {0x00BC, 0x614E}},
      {"pile id stops at a non-digit", [](PwrComChgData&, PwrComDevData& d) { memcpy(d.pileId, "42A", 3); },
       HWB_PILE_R_PILE_ID, {0, 42}},
      {"output while charging", charging, HWB_GUN_R_OUT_VOL, {2310, 170}},
      {"output while idle", [](PwrComChgData& c, PwrComDevData&) { c.chgVolA = 23000; c.chgCurA = 1600; },
       HWB_GUN_R_OUT_VOL, {0, 0}},
      {"line values on a three-phase meter", [&](PwrComChgData& c, PwrComDevData& d) { charging(c, d); d.meterType = 3; },
       HWB_GUN_R_OUT_VOL, {4000, 294}},
      // 40000 x 1.732 does not fit 16 bits: the largest value, not a wrapped one.
      {"line value kept to 16 bits", [](PwrComChgData& c, PwrComDevData& d) {
         // 40000 x 1.732 is 69280; it is held at 65535 first and divided by ten afterwards, hence
         // 6553 in both registers.
         c.gunState = GUN_Charging; c.chgVolA = 40000; c.chgCurB = 40000; d.meterType = 3; },
       HWB_GUN_R_OUT_VOL, {6553, 6553}},
      {"output power", [](PwrComChgData& c, PwrComDevData&) { c.gunState = GUN_Charging; c.chgCurA = 3200; c.chgVolA = 23000; },
       HWB_GUN_R_OUT_POWER, {73}},
      {"start state faulted", [](PwrComChgData& c, PwrComDevData&) { c.gunState = GUN_Faulted; }, HWB_GUN_R_START_STATE, {3}},
      {"start state charging", [](PwrComChgData& c, PwrComDevData&) { c.gunState = GUN_Charging; }, HWB_GUN_R_START_STATE, {0}},
      {"start state paused", [](PwrComChgData& c, PwrComDevData&) { c.gunState = GUN_SuspendedEVSE; }, HWB_GUN_R_START_STATE, {1}},
      {"start state stopped", [](PwrComChgData& c, PwrComDevData&) { c.gunState = GUN_SuspendedEV; }, HWB_GUN_R_START_STATE, {2}},
      {"meter", [](PwrComChgData& c, PwrComDevData&) { c.curEnergy = 1234567; }, HWB_GUN_R_CHG_METER, {0x0001, 0xE240}},
      {"session time and energy", [](PwrComChgData& c, PwrComDevData&) {
         // 3600000 ms are 60 minutes, and the energy since the start is (1000 - 400) / 10 = 60.
         // One read covers both, as the energy register follows the time register.
         c.gunState = GUN_Charging; c.totalTime = 3600000; c.curEnergy = 1000; c.beginEnergy = 400; },
       HWB_GUN_R_CHG_TOTAL_TIME, {60, 60}},
      {"session energy never negative", [](PwrComChgData& c, PwrComDevData&) {
         // The meter stands below its value at the start of the session; an unsigned 400 - 1000
         // would wrap to a huge energy.
         c.gunState = GUN_Charging; c.curEnergy = 400; c.beginEnergy = 1000; },
       HWB_GUN_R_CHG_TOTAL_ENERGY, {0}},
      {"start control", [](PwrComChgData&, PwrComDevData&) {}, HWB_GUN_W_START_CTRL, {2}},
  };
  for (const ReadCase& c : cases) {
    // Every case starts from the defaults again, so a fault or gun state set by one row cannot
    // leak into the next.
    DefaultRecords();
    PwrComChgData chg = PwrCom_GetChgInfo();
    PwrComDevData dev = PwrCom_GetDevInfo();
    c.set(chg, dev);
    PwrCom_UpdateChgInfo([&](PwrComChgData& r) { r = chg; });
    PwrCom_UpdateDevInfo([&](PwrComDevData& r) { r = dev; });
    EXPECT_EQ(m_client->Read(c.addr, static_cast<int>(c.want.size())), c.want) << c.name;
  }
}

// A session on a three-phase station: charging, ended with the vehicle plugged, unplugged.
TEST_F(ModbusHwb, ConnectionStateRemembersTheSession) {
  Start(HWB_MODE);
  // The rows form one sequence and cannot be reordered or run alone: nothing resets the records
  // between them. The low byte stays 2 while the high byte goes 1, 2, 4, 4, 0, 1. The repeated
  // Finishing row shows that a read does not use up the ended state, and the last row that
  // unplugging clears it.
  const struct {
    uint32_t gunState, cpVoltage;
    uint16_t want;
  } steps[] = {
      {GUN_Preparing, 6, 0x0102},
      {GUN_Charging, 6, 0x0202},
      {GUN_Finishing, 6, 0x0402},
      {GUN_Finishing, 6, 0x0402},
      {GUN_Available, 12, 0x0002},
      {GUN_Preparing, 9, 0x0102},
  };
  for (const auto& s : steps) {
    PwrCom_UpdateChgInfo([&](PwrComChgData& c) {
      c.gunState = s.gunState;
      c.cpVoltage = s.cpVoltage;
    });
    EXPECT_EQ(m_client->Read(HWB_GUN_R_STATE, 1), Regs{s.want}) << s.gunState << " " << s.cpVoltage;
  }
}

// An empty sent means that the write must put no frame at all on the board's line.
struct WriteCase {
  const char* name;
  int addr;
  uint16_t value;
  std::vector<BoardFrame> sent;
};

TEST_F(ModbusHwb, WritesActOnTheChargerInHwbMode) {
  Start(HWB_MODE);
  Bytes start(23, 0);
  start[0] = 1;
  start[21] = 1;
  Bytes stop(22, 0);
  stop[0] = 1;
  stop[21] = 8;
  // Currents are written in 0.01 A and sent in whole A: 1000 becomes 10, and 3000 would be 30 but
  // is cut to the rated 16. Of the start control only the low byte counts, so 0x0102 acts as 2, a
  // stop. A start needs two frames, in this order.
  const std::vector<WriteCase> cases = {
      {"start", HWB_GUN_W_START_CTRL, 0, {{false, COM_STARTMETER, 0, {1}}, {false, COM_START, 0, start}}},
      {"stop", HWB_GUN_W_START_CTRL, 2, {{false, COM_OCPP_STOP, 0, stop}}},
      {"start control 1 does nothing", HWB_GUN_W_START_CTRL, 1, {}},
      {"start control high byte ignored", HWB_GUN_W_START_CTRL, 0x0102, {{false, COM_OCPP_STOP, 0, stop}}},
      {"charge current", HWB_PILE_W_SET_CHG_CUR, 1000, {{false, COM_LIMITSET_OTHER, 0, LimitFrame('A', 10)}}},
      {"charge current clamped", HWB_PILE_W_SET_CHG_CUR, 3000, {{false, COM_LIMITSET_OTHER, 0, LimitFrame('A', 16)}}},
      {"percent 0", HWB_PILE_W_SET_CHG_CUR_PER, 0, {{false, COM_LIMITSET_OTHER, 0, LimitFrame('A', 0)}}},
      {"percent 1 is the rated current", HWB_PILE_W_SET_CHG_CUR_PER, 1, {{false, COM_LIMITSET_OTHER, 0, LimitFrame('A', 16)}}},
      {"enable", HWB_PILE_W_ONE_FUN_CHG, 1, {{false, COM_CHARGER_CTRL, 0, {1, 2, 0}}}},
      {"disable", HWB_PILE_W_ONE_FUN_CHG, 0, {{false, COM_CHARGER_CTRL, 0, {1, 2, 1}}}},
      {"discharge current has no action", HWB_PILE_W_SET_DISCHG_CUR, 5, {}},
      {"read-only register", HWB_PILE_R_MAXGUN, 5, {}},
  };
  for (const WriteCase& c : cases) {
    // The client gets a success for the registers without an action and the read-only one too;
    // only the frames and the reads after the loop tell them apart.
    ASSERT_EQ(m_client->Write1(c.addr, c.value), 0) << c.name;
    const std::vector<BoardFrame> frames = FramesUntilMarker();
    // The sizes must match before the loop below indexes both lists. Only cmd and data are
    // compared, not the other two members of the expected frames.
    ASSERT_EQ(frames.size(), c.sent.size()) << c.name;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].cmd, c.sent[i].cmd) << c.name;
      EXPECT_EQ(Hex(frames[i].data), Hex(c.sent[i].data)) << c.name;
    }
  }
  // The 5 written to the read-only register was dropped, whereas the discharge current below keeps
  // its 5 although it caused no frame.
  EXPECT_EQ(m_client->Read(HWB_PILE_R_MAXGUN, 1), Regs{2});
  EXPECT_EQ(m_client->Read(HWB_PILE_W_SET_DISCHG_CUR, 1), Regs{5});

  // The percent product is taken in 64 bits: 6554 x 655.35 A x 10 wraps in 32 bits to 196 A.
  PwrCom_UpdateDevInfo([](PwrComDevData& d) { d.ratedCurrent = 65535; });
  // The true product is far above the rating and is cut to 655 A. A wrapped 196 A would lie below
  // the rating, pass the limit unnoticed and reach the board.
  ASSERT_EQ(m_client->Write1(HWB_PILE_W_SET_CHG_CUR_PER, 6554), 0);
  const std::vector<BoardFrame> frames = FramesUntilMarker();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Hex(frames[0].data), Hex(LimitFrame('A', 655)));

  // 1500 (0.01 A) at 60022: a safe current of 15 A, kept in modbus.json with the other keys.
  ASSERT_EQ(m_client->Write1(HWB_PILE_W_SET_OFFLINE_MAXCUR, 1500), 0);
  EXPECT_EQ(MbTcpPriv().hwb_safeCurrent, 15u);
  EXPECT_EQ(FileValue("hwb_safeCurrent"), 15);
  EXPECT_EQ(FileValue("yld_safeCurrent"), 10);
  EXPECT_EQ(FileValue("port"), m_port);
  MODBUS_FILE_PARA para{};
  std::string why;
  EXPECT_EQ(ModbusParaParse(common_test::ReadFile(ModbusFile()).c_str(), &para, &why), 0) << why;
}

TEST_F(ModbusHwb, ModeRegisterSwitchesTheMapsAndTheFile) {
  Start(YLD_MODE);
  // In YLD mode the HWB current register is stored without an action.
  ASSERT_EQ(m_client->Write1(HWB_PILE_W_SET_CHG_CUR, 1000), 0);
  EXPECT_TRUE(FramesUntilMarker().empty());
  EXPECT_EQ(m_client->Read(HWB_PILE_W_SET_CHG_CUR, 1), Regs{1000});

  // The register and the file count differently: 1 here is stored as enable 2 (HWB), and 0 as
  // enable 1 (YLD).
  ASSERT_EQ(m_client->Write1(HWB_HWB_W_SWITCH, 1), 0);
  EXPECT_EQ(MbTcpPriv().enable, HWB_MODE);
  EXPECT_EQ(FileValue("enable"), 2);
  EXPECT_EQ(m_client->Read(HWB_HWB_W_SWITCH, 1), Regs{1});
  // Now the HWB writes act, and the YLD ones do not.
  ASSERT_EQ(m_client->Write1(HWB_PILE_W_SET_CHG_CUR, 800), 0);
  ASSERT_EQ(m_client->Write(GUN_W_UNLOCK_PLUG, {0, 1}), 0);
  std::vector<BoardFrame> frames = FramesUntilMarker();
  // Two writes, one frame: it carries the 8 A limit, so the unlock sent nothing.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Hex(frames[0].data), Hex(LimitFrame('A', 8)));

  ASSERT_EQ(m_client->Write1(HWB_HWB_W_SWITCH, 0), 0);
  EXPECT_EQ(MbTcpPriv().enable, YLD_MODE);
  EXPECT_EQ(FileValue("enable"), 1);
  ASSERT_EQ(m_client->Write1(HWB_PILE_W_SET_CHG_CUR, 800), 0);
  ASSERT_EQ(m_client->Write(GUN_W_UNLOCK_PLUG, {0, 1}), 0);
  frames = FramesUntilMarker();
  // The same two writes with the opposite outcome: the one frame is now the unlock, and the 800
  // had no action.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Hex(frames[0].data), Hex({1, 1, 1}));
  // The switch is logged with the client's address.
  EXPECT_TRUE(LogSink::Get().WaitLine("ModbusTcp write service mode (registers 60000..60000) from 127.0.0.1:"));
}

}  // namespace
