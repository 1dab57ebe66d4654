// The Bluetooth app messages: the answer records byte for byte, the power limit sent to the
// board on a socat pseudo-terminal, and the pushes the board's messages trigger, received by the
// test program playing the Bluetooth service on a private dbus-daemon.
#define LINK_TEST_SERVICE "BLUETOOTH"
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "bluetooth.h"
#include "dbus_gateway.h"
#include "link_test_env.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"

namespace {

using link_test::BoardFrame;
using link_test::Call;
using link_test::Env;
using pellmar_test::Bytes;
using pellmar_test::Hex;

// The configuration, board records, push flag and recorded calls belong to the process and outlive
// a test, so each test starts by resetting them. A failed ASSERT in SetUp skips the test body, but
// TearDown still runs.
class BluetoothTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env& env = Env::Get();
    ASSERT_TRUE(env.Ready()) << env.Error();
    ASSERT_TRUE(env.ResetConfig());
    PwrCom_ResetRecords();
    DBUS_SetBluetoothGetFlag(0);
    // Frames and calls left by an earlier test would otherwise satisfy the waits of the next one.
    env.BoardDrain();
    env.ClearCalls();
    BLUETOOTH_Init();
    ASSERT_EQ(Com_Init(), 0);
  }
  void TearDown() override {
    // The board link is closed before the push links are cleared.
    Com_Uninit();
    PwrCom_SetPushLinks(nullptr);
  }
};

TEST_F(BluetoothTest, AnswerRecordsByteForByte) {
  // Multi-byte values have differing bytes where possible, so that a wrong byte order or width
  // shows in the records below.
  PwrCom_UpdateChgInfo([](PwrComChgData& c) {
    c.cpVoltage = 9; c.chgState = 2; c.chgTemp = 40; c.connTemp = 41; c.errorCode = 0x01020304;
    c.chgCurA = 0x11223344; c.chgCurB = 2; c.chgCurC = 3; c.chgVolA = 230; c.chgVolB = 231; c.chgVolC = 232;
    c.totalTime = 60; c.beginEnergy = 100; c.curEnergy = 0x01000000;
    for (int i = 0; i < 16; ++i) c.cardRfid[i] = static_cast<uint8_t>(0xA0 + i);
  });
  PwrCom_UpdateDevInfo([](PwrComDevData& d) {
    d.productType = 1; d.phaseNum = 3; d.firmWare = 0x0102; d.PEtest = 4; d.eleclock = 5;
    d.ratedCurrent = 3200; d.normalVol = 23000; d.overvol = 26000; d.undervol = 19000; d.appointment = 6;
  });
  uint8_t out[64];
  ASSERT_EQ(BLUETOOTH_RetPack(BLE_CHGCTRL_HEART, nullptr, 0, out, sizeof(out)), 11);
  // Three leading bytes 0, 1, 1, then voltage, state and the two temperatures in one byte each,
  // then the error code with its highest byte first: 3 + 4 + 4 = 11.
  EXPECT_EQ(Bytes(out, out + 11), (Bytes{0, 1, 1, 9, 2, 40, 41, 1, 2, 3, 4}));
  ASSERT_EQ(BLUETOOTH_RetPack(BLE_DEVINFO_GET, nullptr, 0, out, sizeof(out)), 30);
  // The ratings are two bytes each, high byte first: 3200 is 0C 80, 23000 is 59 D8, 26000 is 65 90
  // and 19000 is 4A 38. The appointment stands before them and the electronic lock after them.
  EXPECT_EQ(Bytes(out, out + 30), (Bytes{0, 1, 1, 1, 3, 1, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6,
                                         0x0C, 0x80, 0x59, 0xD8, 0x65, 0x90, 0x4A, 0x38, 5}))
      << Hex(Bytes(out, out + 30));
  ASSERT_EQ(BLUETOOTH_RetPack(BLE_METER_GET, nullptr, 0, out, sizeof(out)), 27);
  // Currents and voltages go out as their low 16 bits, so 0x11223344 appears as 33 44; the time
  // and both energies keep all four bytes.
  EXPECT_EQ(Bytes(out, out + 27), (Bytes{0, 1, 1, 0x33, 0x44, 0, 2, 0, 3, 0, 230, 0, 231, 0, 232, 0, 0, 0, 60,
                                         0, 0, 0, 100, 1, 0, 0, 0}))
      << Hex(Bytes(out, out + 27));
  ASSERT_EQ(BLUETOOTH_RetPack(BLE_CARDID_GET, nullptr, 0, out, sizeof(out)), 19);
  EXPECT_EQ(out[3], 0xA0);
  EXPECT_EQ(out[18], 0xAF);
  // One byte short of the 30 needed: the call fails instead of returning a cut record.
  EXPECT_EQ(BLUETOOTH_RetPack(BLE_DEVINFO_GET, nullptr, 0, out, 29), -1);  // does not fit
}

struct LimitCase {
  Bytes call;
  int result;
  Bytes board;  // empty: nothing sent
};

// The board gets the call's last byte, the letter, ahead of the five value bytes, and those in
// reverse order. The second call byte leads the frame when it is 0 or 1 and is left out when it is
// 2. An unknown letter or a call without one is refused.
TEST_F(BluetoothTest, PowerLimitGoesToTheBoard) {
  Env& env = Env::Get();
  const LimitCase cases[] = {
      {{0, 0, 0, 1, 2, 3, 4, 5, 'w'}, 0, {0, 'w', 5, 4, 3, 2, 1}},
      {{0, 1, 1, 1, 2, 3, 4, 5, 'A'}, 0, {1, 'A', 5, 4, 3, 2, 1}},
      {{0, 2, 1, 1, 2, 3, 4, 5, 'a'}, 0, {'a', 5, 4, 3, 2, 1}},
      {{0, 0, 0, 1, 2, 3, 4, 5, 'V'}, -1, {}},
      {{0, 0, 0, 1, 2, 3, 4, 5}, -1, {}},
  };
  // Rises with each case, so a frame can be matched to the call that caused it.
  uint16_t id = 0x0100;
  for (const LimitCase& c : cases) {
    EXPECT_EQ(BLUETOOTH_CHGVIPOWER_SET(c.call.data(), static_cast<int>(c.call.size()), id), c.result) << Hex(c.call);
    if (!c.board.empty()) {
      BoardFrame f;
      ASSERT_TRUE(env.BoardWaitFrame(COM_LIMITSET_OTHER, &f)) << Hex(c.call);
      EXPECT_EQ(f.msgId, id);
      EXPECT_EQ(f.data, c.board) << Hex(c.call);
    }
    ++id;
  }
}

TEST_F(BluetoothTest, PushesOnlyAfterTheFirstCallWithFreshIds) {
  Env& env = Env::Get();
  const Bytes heart = {1, 2, 0, 0, 0, 0, 0};
  // Before the service has called: no push.
  const uint64_t before = Com_GetStats().dispatched;
  env.BoardWrite(Env::BoardMsg(COM_HEART, 1, heart));
  ASSERT_TRUE(zq_test::WaitFor([&] { return Com_GetStats().dispatched > before; }));
  EXPECT_EQ(BLUETOOTH_DEVSTATUS_GET(), -1);
  DBUS_SetBluetoothGetFlag(1);
  env.BoardWrite(Env::BoardMsg(COM_HEART, 2, heart));
  env.BoardWrite(Env::BoardMsg(COM_CHGKWH_GET, 3, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
  env.BoardWrite(Env::BoardMsg(COM_CHGCARDUID_UPLOAD, 4, {0xDE, 0xAD, 0xBE, 0xEF}));
  Bytes dev(22, 0);
  dev[1] = 1;
  env.BoardWrite(Env::BoardMsg(COM_DEVINFO_GET, 5, dev));
  Call c;
  ASSERT_TRUE(env.WaitCall(BLE_DEVSTATUS_GET, &c));
  EXPECT_EQ(c.data, (Bytes{0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0})) << Hex(c.data);
  ASSERT_TRUE(env.WaitCall(BLE_METER_GET, &c));
  EXPECT_EQ(c.data.size(), 27u);
  // The board sends begin energy 1, current energy 2 and time 3; the record puts the time first,
  // giving 3, 1, 2.
  EXPECT_EQ(Bytes(c.data.begin() + 15, c.data.end()), (Bytes{0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}));
  ASSERT_TRUE(env.WaitCall(BLE_CARDID_GET, &c));
  // The board's card number has four bytes; the fifth is 0 because SetUp reset the records.
  EXPECT_EQ(Bytes(c.data.begin() + 3, c.data.begin() + 8), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0}));
  ASSERT_TRUE(env.WaitCall(BLE_DEVINFO_GET, &c));
  EXPECT_EQ(c.data[4], 1);  // phaseNum
  std::set<uint16_t> ids;
  for (const Call& call : env.Calls()) ids.insert(call.msgId);
  EXPECT_GE(ids.size(), 3u);
  // One call for each of the four messages sent after the flag was set; a fifth would mean that
  // the first heartbeat had been pushed too.
  EXPECT_EQ(env.Calls().size(), 4u);
}

}  // namespace
