// The YLD register map end to end: libmodbus (or a raw socket) on loopback against the service
// running in this program, the power board played on a socat pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "modbus_test_env.h"

namespace {

using namespace modbus_test;
using pellmar_test::Hex;
using Regs = std::vector<uint16_t>;

class ModbusYld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Env::Get().Ready()) << Env::Get().Error();
    m_port = StartService(YLD_MODE);
    ASSERT_NE(m_port, 0u);
    m_client = std::make_unique<Client>(m_port);
    ASSERT_TRUE(m_client->Connect());
  }
  unsigned m_port = 0;
  std::unique_ptr<Client> m_client;
};

struct ReadCase {
  const char* name;
  std::function<void(PwrComChgData&)> chg;
  int addr;
  Regs want;
};

TEST_F(ModbusYld, ReadsFollowTheLiveRecords) {
  const std::string cnf = Env::Get().Root() + "/ubi/conf/ocpp";
  pellmar_test::MakeDirs(cnf);
  common_test::WriteFile(cnf + "/config.ini", "[application]\nname = x\nversion = 1.2.3\n[connection]\n");
  auto charging = [](PwrComChgData& c) { c.gunState = GUN_Charging; };
  const ReadCase cases[] = {
      {"state while charging", charging, PILE_R_STATE, {0, 1}},
      {"state while available", [](PwrComChgData& c) { c.gunState = GUN_Available; }, PILE_R_STATE, {0, 0}},
      {"error state", [](PwrComChgData& c) { c.errorCode = 5; }, PILE_R_ERROR_STATE, {0, 2}},
      {"no error", [](PwrComChgData&) {}, PILE_R_ERROR_STATE, {0, 1}},
      {"ocpp error -3", [](PwrComChgData& c) { c.ocpperror = static_cast<uint32_t>(-3); }, PILE_R_OCPP_ERROR_CODE1,
       {0x2D33, 0, 0, 0}},
      {"ocpp error cut to 8 bytes", [](PwrComChgData& c) { c.ocpperror = static_cast<uint32_t>(-1234567890); },
       PILE_R_OCPP_ERROR_CODE1, {0x2D31, 0x3233, 0x3435, 0x3637}},
      {"serial number", [](PwrComChgData&) {}, PILE_R_SERIAL_NUMBER,
       {0x5049, 0x4C45, 0x3030, 0x3030, 0x3030, 0x3030, 0x3030, 0x3031, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"model", [](PwrComChgData&) {}, PILE_R_MODEL_NUMBER, {0x5175, 0x696C, 0x6F6E, 0, 0}},
      // The piece after "version =" as it stands, its line end included.
      {"firmware version", [](PwrComChgData&) {}, PILE_R_FIRMWARE_VERSION, {0x312E, 0x322E, 0x330A, 0}},
      {"rated power", [](PwrComChgData&) {}, PILE_R_PRODUCT_TYPE, {0, 7000}},
      {"over temperature", [](PwrComChgData& c) { c.chgTemp = 56; }, PILE_R_TEMPERATURE_OVER, {0, 2}},
      {"temperature 55 is fine", [](PwrComChgData& c) { c.chgTemp = 55; }, PILE_R_TEMPERATURE_OVER, {0, 1}},
      {"currents while charging", [](PwrComChgData& c) { c.gunState = GUN_SuspendedEV; c.chgCurA = 1234; c.chgCurC = 7000; },
       GUN_R_CHARGING_CUR_A, {0, 12340, 0, 0, 1, 0x1170}},
      {"currents while available", [](PwrComChgData& c) { c.chgCurA = 1234; }, GUN_R_CHARGING_CUR_A, {0, 0}},
      {"active power", [](PwrComChgData& c) { c.gunState = GUN_Charging; c.chgCurA = 1000; c.chgVolA = 23000; },
       GUN_R_ACTIVE_POWER, {0x0023, 0x1860}},
      {"total energy", [](PwrComChgData& c) { c.curEnergy = 12345; }, GUN_R_TOTAL_ENERGY, {1, 0xE23A}},
      {"voltages", [](PwrComChgData& c) { c.chgVolA = 23012; c.chgVolB = 22999; }, GUN_R_CHARGING_VOL_A, {0, 230, 0, 229}},
      {"power factor unsupported", [](PwrComChgData&) {}, GUN_R_POWER_FACTOR, {0x00FF, 0xFFFF}},
      {"maximum currents", [](PwrComChgData&) {}, GUN_R_MAX_CHARG_CUR, {0, 16000, 0, 16000}},
      {"gun faulted", [](PwrComChgData& c) { c.gunState = GUN_Faulted; }, GUN_R_STATE, {0, 4}},
      {"gun charging", charging, GUN_R_STATE, {0, 1}},
      {"gun stopped", [](PwrComChgData& c) { c.gunState = GUN_Finishing; }, GUN_R_STATE, {0, 2}},
      {"charged energy", [](PwrComChgData& c) { c.gunState = GUN_Charging; c.curEnergy = 700; c.beginEnergy = 500; },
       GUN_R_CHARGED_ENERGY, {0, 2000}},
      // A begin reading above the current one (a meter exchange) reads 0, not a huge number.
      {"charged energy never negative", [](PwrComChgData& c) { c.gunState = GUN_Charging; c.curEnergy = 500; c.beginEnergy = 700; },
       GUN_R_CHARGED_ENERGY, {0, 0}},
      {"card id", [](PwrComChgData& c) { memcpy(c.cardRfid, "0123456789ABCDEF", 16); }, GUN_R_RFID_CARD,
       {0x3031, 0x3233, 0x3435, 0x3637, 0x3839, 0x4142, 0x4344, 0x4546}},
      // Write-only pairs and addresses no row covers read 0.
      {"write-only and uncovered", [](PwrComChgData&) {}, PILE_W_RESTART, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const ReadCase& c : cases) {
    DefaultRecords();
    PwrCom_UpdateChgInfo(c.chg);
    EXPECT_EQ(m_client->Read(c.addr, static_cast<int>(c.want.size())), c.want) << c.name;
  }
}

TEST_F(ModbusYld, DeviceSettingsReadFromTheRecordAndWriteToTheBoard) {
  PwrCom_UpdateDevInfo([](PwrComDevData& d) {
    d.PEtest = 1;
    d.leakageTest = 1;
    d.meterType = 2;
    d.normalVol = 230;
    d.overvol = 265;
    d.undervol = 190;
  });
  EXPECT_EQ(m_client->Read(1800, 12), (Regs{1, 0, 1, 2, 0, 0, 0, 0, 1600, 230, 265, 190}));
  // The board changes a setting after that read.
  PwrCom_UpdateDevInfo([](PwrComDevData& d) { d.normalVol = 240; });
  // Three registers from 1801: one device record goes out, with the new values and the board's
  // live values for the rest (not what the last read left in the registers).
  ASSERT_EQ(m_client->Write(1801, {1, 0, 3}), 0);
  const std::vector<BoardFrame> frames = FramesUntilMarker();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].cmd, COM_DEVINFO_SET);
  EXPECT_EQ(Hex(frames[0].data), Hex({1, 1, 0, 3, 0, 0, 0, 0, 0x06, 0x40, 0, 240, 0x01, 0x09, 0, 190}));
  EXPECT_EQ(PwrCom_GetDevInfo().meterType, 3);
}

struct WriteCase {
  const char* name;
  int addr;
  Regs values;
  bool single;                  // function 6
  std::vector<BoardFrame> sent; // what the board receives, in order
  int readAddr;
  Regs readBack;
};

TEST_F(ModbusYld, WritesActOnTheCharger) {
  const std::vector<WriteCase> cases = {
      // 32000 mA with a rated 16 A: 16 A goes out, 16000 stays in both current pairs.
      {"current limit clamped", PILE_W_LIMIT_CHARGING_CUR, {0, 32000}, false,
       {{false, COM_LIMITSET_OTHER, 0, LimitFrame('A', 16)}}, PILE_W_LIMIT_CHARGING_CUR, {0, 16000}},
      {"clamp also in the gun pair", PILE_W_LIMIT_CHARGING_CUR, {0, 32000}, false,
       {{false, COM_LIMITSET_OTHER, 0, LimitFrame('A', 16)}}, GUN_W_LIMIT_CHARGING_CUR, {0, 16000}},
      {"gun current limit", GUN_W_LIMIT_CHARGING_CUR, {0, 10500}, false,
       {{false, COM_LIMITSET_OTHER, 0, LimitFrame('A', 10)}}, GUN_W_LIMIT_CHARGING_CUR, {0, 10500}},
      {"power limit", PILE_W_LIMIT_CHARGING_PWR, {0, 5000}, false,
       {{false, COM_LIMITSET_OTHER, 0, LimitFrame('W', 5000)}}, PILE_W_LIMIT_CHARGING_PWR, {0, 5000}},
      {"power limit clamped", GUN_W_LIMIT_CHARGING_PWR, {1, 0}, false,
       {{false, COM_LIMITSET_OTHER, 0, LimitFrame('W', 7000)}}, PILE_W_LIMIT_CHARGING_PWR, {0, 7000}},
      // One reboot request; the pair clears itself.
      {"reboot", PILE_W_RESTART, {0, 0}, false, {{false, COM_REBOOT, 0, {0}}}, PILE_W_RESTART, {0, 0}},
      {"charge enable", PILE_W_ENABLE_CHARGE, {0, 2}, false, {{false, COM_CHARGER_CTRL, 0, {1, 2, 1}}},
       PILE_W_ENABLE_CHARGE, {0, 2}},
      {"gun charge disable", GUN_W_ENABL_CHARGE, {0, 1}, false, {{false, COM_CHARGER_CTRL, 0, {1, 2, 0}}},
       GUN_W_ENABL_CHARGE, {0, 1}},
      {"unlock", GUN_W_UNLOCK_PLUG, {0, 7}, false, {{false, COM_CHARGER_CTRL, 0, {1, 1, 7}}}, GUN_W_UNLOCK_PLUG, {0, 0}},
      // The low register alone is stored without an action.
      {"low half alone", PILE_W_LIMIT_CHARGING_CUR + 1, {9000}, true, {}, PILE_W_LIMIT_CHARGING_CUR, {0, 9000}},
      {"high half alone acts", PILE_W_LIMIT_CHARGING_CUR, {0}, true, {{false, COM_LIMITSET_OTHER, 0, LimitFrame('A', 9)}},
       PILE_W_LIMIT_CHARGING_CUR, {0, 9000}},
      // Inside the map but no row: acknowledged, nothing changes.
      {"uncovered register", 600, {1234}, true, {}, 600, {0}},
      {"read-only register", PILE_R_GUN_NUM, {0, 9}, false, {}, PILE_R_GUN_NUM, {0, 1}},
      // Several pairs in one write: an action for each pair start.
      {"two pairs", PILE_W_LIMIT_CHARGING_PWR, {0, 3000, 0, 8000}, false,
       {{false, COM_LIMITSET_OTHER, 0, LimitFrame('W', 3000)}, {false, COM_LIMITSET_OTHER, 0, LimitFrame('A', 8)}},
       PILE_W_LIMIT_CHARGING_CUR, {0, 8000}},
  };
  for (const WriteCase& c : cases) {
    const int rc = c.single ? m_client->Write1(c.addr, c.values[0]) : m_client->Write(c.addr, c.values);
    ASSERT_EQ(rc, 0) << c.name;
    const std::vector<BoardFrame> frames = FramesUntilMarker();
    ASSERT_EQ(frames.size(), c.sent.size()) << c.name;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].cmd, c.sent[i].cmd) << c.name;
      EXPECT_EQ(Hex(frames[i].data), Hex(c.sent[i].data)) << c.name;
    }
    EXPECT_EQ(m_client->Read(c.readAddr, static_cast<int>(c.readBack.size())), c.readBack) << c.name;
  }
}

struct ExceptionCase {
  const char* name;
  Bytes request;
  uint8_t function;
  uint8_t code;
};

// Malformed or refused requests, on a raw socket: the exception answer echoes the transaction id
// and the unit, and nothing is written.
TEST_F(ModbusYld, RefusedRequestsGetTheirException) {
  const ExceptionCase cases[] = {
      {"unit 2", Mbap(ReadPdu(0, 2), 2), 3, MB_EX_SLAVE_DEVICE_FAILURE},
      {"function 5", Mbap({5, 0, 0, 0xFF, 0}), 5, MB_EX_ILLEGAL_FUNCTION},
      {"function 1", Mbap({1, 0, 0, 0, 8}), 1, MB_EX_ILLEGAL_FUNCTION},
      {"quantity 0", Mbap(ReadPdu(0, 0)), 3, MB_EX_ILLEGAL_DATA_VALUE},
      {"quantity 126", Mbap(ReadPdu(0, 126, 4)), 4, MB_EX_ILLEGAL_DATA_VALUE},
      {"read length 7", Mbap({3, 0, 0, 0, 2, 0}), 3, MB_EX_ILLEGAL_DATA_VALUE},
      {"read past the map end", Mbap(ReadPdu(1900, 125)), 3, MB_EX_ILLEGAL_DATA_ADDRESS},
      {"read between the maps", Mbap(ReadPdu(59999, 2)), 3, MB_EX_ILLEGAL_DATA_ADDRESS},
      {"read past 65535", Mbap(ReadPdu(65530, 10)), 3, MB_EX_ILLEGAL_DATA_ADDRESS},
      {"write single length 7", Mbap({6, 0x01, 0xF6, 0, 2, 0}), 6, MB_EX_ILLEGAL_DATA_VALUE},
      {"write single outside", Mbap({6, 0x07, 0xD0, 0, 2}), 6, MB_EX_ILLEGAL_DATA_ADDRESS},
      // Byte count and quantity disagree.
      {"write count mismatch", Mbap({16, 0x01, 0xF6, 0, 2, 2, 0, 2}), 16, MB_EX_ILLEGAL_DATA_VALUE},
      // The length says more than the data the byte count announces (and fewer).
      {"write length too long", Mbap({16, 0x01, 0xF6, 0, 1, 2, 0, 2, 0}), 16, MB_EX_ILLEGAL_DATA_VALUE},
      {"write length too short", Mbap({16, 0x01, 0xF6, 0, 2, 4, 0, 2}), 16, MB_EX_ILLEGAL_DATA_VALUE},
      {"write without byte count", Mbap({16, 0x01, 0xF6, 0, 1}), 16, MB_EX_ILLEGAL_DATA_VALUE},
      // The whole range is checked before a register is written.
      {"write past the map end", Mbap({16, 0x07, 0xCF, 0, 2, 4, 0, 1, 0, 1}), 16, MB_EX_ILLEGAL_DATA_ADDRESS},
  };
  m_client->Close();  // one client at a time
  auto raw = std::make_unique<Raw>(m_port);
  ASSERT_TRUE(raw->Ok());
  uint16_t tid = 100;
  for (const ExceptionCase& c : cases) {
    Bytes req = c.request;
    req[0] = static_cast<uint8_t>(tid >> 8);
    req[1] = static_cast<uint8_t>(tid);
    ASSERT_TRUE(raw->Send(req)) << c.name;
    const Bytes got = raw->Answer();
    const Bytes want = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 3, req[6],
                        static_cast<uint8_t>(c.function | 0x80), c.code};
    EXPECT_EQ(Hex(got), Hex(want)) << c.name;
    ++tid;
  }
  // None of them reached the board.
  EXPECT_TRUE(FramesUntilMarker().empty());
  // libmodbus sees the same exceptions.
  raw.reset();
  ASSERT_TRUE(m_client->Connect());
  int error = 0;
  EXPECT_TRUE(m_client->Read(1900, 125, &error).empty());
  EXPECT_EQ(error, MB_EX_ILLEGAL_DATA_ADDRESS);
  modbus_set_slave(m_client->Ctx(), 2);
  EXPECT_TRUE(m_client->Read(0, 2, &error).empty());
  EXPECT_EQ(error, MB_EX_SLAVE_DEVICE_FAILURE);
}

}  // namespace
