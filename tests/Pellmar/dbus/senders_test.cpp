// The gateway's senders against python3 fakes of the OCPP client, the Bluetooth service and the
// network service on a private dbus-daemon; this test process is the gateway (DBUS_Init).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dbus_gateway.h"
#include "dlog.h"
#include "hexdump.h"
#include "pellmar_test_util.h"
#include "zq_test_util.h"

namespace {

using pellmar_test::Bytes;
using pellmar_test::Frame;
using pellmar_test::Hex;

// Drops the last character of Hex()'s text. The empty check matters because pop_back on an empty
// string is undefined.
std::string HexLine(const Bytes& b) {
  std::string s = Hex(b);
  if (!s.empty()) s.pop_back();
  return s;
}

class PellmarSendersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_bus.Start()) << m_bus.Error();
    // Must come before DBUS_Init: libdbus takes the system bus address from this variable, so the
    // gateway joins the private bus. The 1 replaces a value already set.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
    ASSERT_EQ(InitDlog(m_log.File("pellmar.log").c_str()), 0);
    ASSERT_EQ(DBUS_Init(), 0);
  }
  // Runs before m_bus and m_log are destroyed, so the bus and the log directory still exist while
  // the gateway shuts down. The log closes last, in the reverse order of SetUp.
  void TearDown() override {
    DBUS_Uninit();
    UninitDlog();
  }
  // True only once the fake has printed READY, so a test that asserts on it sends nothing earlier.
  bool StartFake(zq_test::Process& fake, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/python3", zq_test::SourceDir() + "/tests/Pellmar/fake_service.py",
                                     "--address", m_bus.Address()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return fake.Start(argv, true) && fake.WaitOutput("READY");
  }
  // Reads the whole log again at each poll, so a line written before the call counts too.
  bool WaitLog(const std::string& text) {
    return zq_test::WaitFor([&] { return common_test::ReadFile(m_log.File("pellmar.log")).find(text) != std::string::npos; });
  }

  zq_test::PrivateBus m_bus;
  common_test::TempDir m_log;
};

TEST_F(PellmarSendersTest, OcppAndBluetoothFramesArriveByteForByte) {
  zq_test::Process fake;
  ASSERT_TRUE(StartFake(fake, {"--name", "OCPP", "--name", "BLUETOOTH"})) << fake.Output();
  // Mostly zero bytes, so the frame arrives whole only if the length argument, not a terminator,
  // decides how much is sent.
  const Bytes cpinfo = [] {
    Bytes b(46, 0);
    b[0] = 'C';
    b[1] = 'P';
    return b;
  }();
  ASSERT_EQ(DbusAsync_SendOcppMsg(0x0021, 0xFFFF, static_cast<int>(cpinfo.size()),
                                  reinterpret_cast<const char*>(cpinfo.data())), 0);
  EXPECT_TRUE(fake.WaitOutput("RECV OCPP " + HexLine(Frame(0x0021, 0xFFFF, cpinfo)))) << fake.Output();
  const Bytes status = {0x00, 0x01, 0x01, 0x0C, 0x02, 0x19, 0x1A, 0, 0, 0, 0x81};
  ASSERT_EQ(DbusAsync_SendBleMsg(0xEE03, 0x1234, static_cast<int>(status.size()),
                                 reinterpret_cast<const char*>(status.data())), 0);
  EXPECT_TRUE(fake.WaitOutput("RECV BLUETOOTH " + HexLine(Frame(0xEE03, 0x1234, status)))) << fake.Output();
  // A literal frame, so that the CRC is pinned: OCPP_BOOT without data, msg_id 1.
  ASSERT_EQ(DbusAsync_SendOcppMsg(0x0000, 0x0001, 0, nullptr), 0);
  EXPECT_TRUE(fake.WaitOutput("RECV OCPP FF 6A A6 00 01 00 04 00 00 1A 7C")) << fake.Output();
  // At most 501 data bytes fit the 512-byte frame buffer.
  const Bytes big(kDbusMaxSendData + 1, 0x55);
  // A frame without data takes 11 bytes, as the literal above shows: 501 + 11 = 512 fits, 502 + 11
  // = 513 is refused with -1.
  EXPECT_EQ(DbusAsync_SendOcppMsg(0x0004, 2, static_cast<int>(big.size()), reinterpret_cast<const char*>(big.data())),
            -1);
  const Bytes most(kDbusMaxSendData, 0x66);
  ASSERT_EQ(DbusAsync_SendOcppMsg(0x0004, 3, static_cast<int>(most.size()), reinterpret_cast<const char*>(most.data())),
            0);
  EXPECT_TRUE(fake.WaitOutput("RECV OCPP " + HexLine(Frame(0x0004, 3, most)))) << fake.Output();
}

TEST_F(PellmarSendersTest, BluetoothCallSetsTheFlag) {
  // Cleared before the fake starts, because its call may arrive at once and a later reset could
  // wipe the flag it sets.
  DBUS_SetBluetoothGetFlag(0);
  zq_test::Process fake;
  // The Bluetooth service's first call (0xEEE1, answered without data) allows the pushes.
  ASSERT_TRUE(StartFake(fake, {"--name", "BLUETOOTH", "--call", HexLine(Frame(0xEEE1, 9, {1, 2, 3}))}))
      << fake.Output();
  // Waiting for the answer first shows that the call was handled; the flag check below relies on
  // the flag being set by then.
  EXPECT_TRUE(fake.WaitOutput("ANSWER " + HexLine(Frame(0xEEE1, 9, {})))) << fake.Output();
  EXPECT_EQ(DBUS_BluetoothGetFlag(), 1);
}

TEST_F(PellmarSendersTest, NetworkSettingsGoToTheNetworkService) {
  zq_test::Process fake;
  // The network service answers with a frame whose CRC is broken: the reply handler logs it.
  Bytes answer = Frame(0x060C, 0xFFFF, {0});
  // Inverting the last CRC byte guarantees a mismatch whatever its value was.
  answer.back() ^= 0xFF;
  ASSERT_TRUE(StartFake(fake, {"--name", "NETWORKING", "--answer", HexLine(answer)})) << fake.Output();
  const WORKMODE_CNF_STRUCT mode = {2, 0, 1, 3};
  ASSERT_EQ(DbusAsync_SendWorkmodeSet(&mode), 0);
  EXPECT_TRUE(fake.WaitOutput("RECV NETWORKING " + HexLine(Frame(0x060C, 0xFFFF, {2, 0, 1, 3})))) << fake.Output();
  // The send above has already returned 0, so a broken reply shows up only in the log.
  EXPECT_TRUE(WaitLog("unpackFrame crc error!"));
  ASSERT_EQ(DbusAsync_SendNetworkCommand(7), 0);
  EXPECT_TRUE(fake.WaitOutput("RECV NETWORKING " + HexLine(Frame(0x0609, 0xFFFF, {7})))) << fake.Output();
  IP_CNF_STRUCT ip{};
  ip.dev = 1;
  ip.ip[0] = 192;
  ASSERT_EQ(DbusAsync_SendIpSet(&ip), 0);
  // Byte 0 is dev and the address starts at byte 3; the other bytes are 0 because ip was
  // value-initialised.
  Bytes ipBytes(15, 0);
  ipBytes[0] = 1;
  ipBytes[3] = 192;
  EXPECT_TRUE(fake.WaitOutput("RECV NETWORKING " + HexLine(Frame(0x0605, 0xFFFF, ipBytes)))) << fake.Output();
}

}  // namespace

namespace {

TEST(PellmarHexDump, LineOfPrefixAndBytesUpToTheLimit) {
  // Larger than the longest accepted line, so the refusal below comes from the function's own
  // limit and not from the buffer size.
  char line[1100];
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  // The result counts characters without the terminator: 3 for the prefix plus 3 for each byte, 3
  // + 3 * 3 = 12.
  EXPECT_EQ(HexBufLine("rx:", bytes, 3, line, sizeof(line)), 12);
  EXPECT_STREQ(line, "rx:00 AB 7F ");
  // The prefix is cut at 20 characters.
  EXPECT_EQ(HexBufLine("0123456789ABCDEFGHIJKLMN", bytes, 1, line, sizeof(line)), 23);
  EXPECT_STREQ(line, "0123456789ABCDEFGHIJ00 ");
  const std::vector<uint8_t> many(341, 0x11);  // 20 + 3 * 341 = 1043: too long
  EXPECT_EQ(HexBufLine("01234567890123456789", many.data(), 341, line, sizeof(line)), -1);
  // The longest line accepted: 0 + 3 * 341 = 1023 characters, 1024 with the terminator.
  EXPECT_EQ(HexBufLine("", many.data(), 341, line, sizeof(line)), 1023);
  EXPECT_EQ(printfHexBuf("x", many.data(), 342), -1);  // 1027 characters: nothing sent
  EXPECT_EQ(printfHexBuf("x", bytes, 3), 10);
}

}  // namespace
