// The D-Bus gateway end to end: the real Pellmar program on a private dbus-daemon, called with
// busctl, each call answered byte for byte as the table says; the user configuration it saves is
// read back from its file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_sink.h"
#include "pellmar_test_util.h"
#include "userCnf.h"
#include "zq_test_util.h"

namespace {

using pellmar_test::Bytes;
using pellmar_test::Frame;
using pellmar_test::Hex;

constexpr const char* kService = "org.evstation.OCPPGATEWAY";
constexpr const char* kPath = "/org/evstation/OCPPGATEWAY";

class PellmarGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_bus.Start()) << m_bus.Error();
    m_tree.Prepare();
    pellmar_test::MakeDirs(m_tree.Root() + "/dev");
    common_test::WriteFile(m_tree.Root() + "/dev/ttymxc4", "");
    setenv("STATION_ROOT", m_tree.Root().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
    const char* bin = std::getenv("STATION_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    ASSERT_TRUE(m_pellmar.Start({std::string(bin) + "/Pellmar"}));
    ASSERT_TRUE(m_pellmar.WaitOutput("TEST version, info:[Quilon_Pellmar_0_7]")) << m_pellmar.Output();
  }

  // One call; the answer's bytes (empty for no answer). Fails the test when busctl fails.
  Bytes Call(const Bytes& frame) {
    std::vector<std::string> argv = {"busctl", "--address=" + m_bus.Address(), "call", kService, kPath,
                                     kService, "Message", "ay", std::to_string(frame.size())};
    for (uint8_t b : frame) argv.push_back(std::to_string(b));
    const zq_test::RunResult r = zq_test::Run(argv);
    Bytes answer;
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(pellmar_test::ParseBusctlBytes(r.out, &answer)) << r.out;
    return answer;
  }

  // The configuration as the program saved it.
  USER_CNF_STRUCT Saved() {
    USER_CNF_STRUCT cnf{};
    EXPECT_EQ(CNF_ParseText(common_test::ReadFile(m_tree.UserFile()).c_str(), &cnf), 0);
    return cnf;
  }

  zq_test::PrivateBus m_bus;
  pellmar_test::StationTree m_tree;
  zq_test::Process m_pellmar;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes PileIdField(const std::string& id) {
  Bytes b(40, 0);
  for (size_t i = 0; i < id.size() && i < 40; ++i) b[i] = static_cast<uint8_t>(id[i]);
  return b;
}

// DEVINFO_SET: charge-point id, group id, one ignored byte, the EVSE count and connectors per EVSE.
Bytes DevinfoSet(const std::string& id, uint32_t group, const Bytes& connectors) {
  Bytes data = PileIdField(id);
  data.insert(data.end(), {static_cast<uint8_t>(group >> 24), static_cast<uint8_t>(group >> 16),
                           static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group), 0,
                           static_cast<uint8_t>(connectors.size())});
  data.insert(data.end(), connectors.begin(), connectors.end());
  return data;
}

struct Row {
  const char* what;
  Bytes call;      // the whole frame
  Bytes answer;    // the whole answer frame; empty: no answer
  const char* log; // a line the program must log, or null
};

Bytes Key(const std::string& text) {
  Bytes b(32, 0);
  for (size_t i = 0; i < text.size() && i < 32; ++i) b[i] = static_cast<uint8_t>(text[i]);
  return b;
}

TEST_F(PellmarGatewayTest, StationCodesRoundTripByteForByte) {
  Bytes badCrc = Frame(0x030E, 7, {});
  badCrc.back() ^= 0x01;
  Bytes badHead = Frame(0x030E, 7, {});
  badHead[1] = 0x6B;
  Bytes lengthBelow4 = Frame(0x030E, 7, {});
  lengthBelow4[6] = 3;
  Bytes lengthBeyond = Frame(0x030E, 7, {1, 2, 3});
  lengthBeyond[6] = 40;  // names more bytes than arrived
  Bytes devinfoShort = DevinfoSet("X", 1, {1, 2});
  devinfoShort.resize(45);  // the EVSE count is missing
  Bytes devinfoCut = DevinfoSet("X", 1, {1, 2});
  devinfoCut.pop_back();     // the second EVSE's connector count is missing

  // Built by hand once, so that the head, length and CRC bytes are pinned, not just re-encoded.
  const Bytes compatibleGetLiteral = {0xFF, 0x6A, 0xA6, 0x00, 0x07, 0x00, 0x07, 0x03, 0x0E,
                                      0x00, 0x01, 0x00, 0xD9, 0x0D};

  const std::vector<Row> rows = {
      {"COMPATIBLE_GET of the sample", Frame(0x030E, 7, {}), compatibleGetLiteral, nullptr},
      {"DEVINFO_SET 2 EVSEs of 1 and 2 connectors", Frame(0x0304, 0x1234, DevinfoSet("CP-4711", 0x01020304, {1, 2})),
       Frame(0x0304, 0x1234, {0}), nullptr},
      {"DEVINFO_GET answers n 2 with 1 and 2 (48 bytes)", Frame(0x0305, 2, {}),
       Frame(0x0305, 2, Concat({PileIdField("CP-4711"), {1, 2, 3, 4, 0, 2, 1, 2}})), nullptr},
      {"GUNINFO_WEB_SET 500 stores 600", Frame(0x0311, 3, {0x00, 0x02, 0x01, 0x01, 0xF4}), Frame(0x0311, 3, {0, 0}),
       nullptr},
      {"GUNINFO_WEB_GET EVSE 2 connector 1", Frame(0x0312, 4, {0x00, 0x02, 0x01}),
       Frame(0x0312, 4, {0x00, 0x02, 0x01, 0x02, 0x58}), nullptr},
      {"GUNINFO_WEB_SET 4000 stores 3200", Frame(0x0311, 5, {0x00, 0x02, 0x02, 0x0F, 0xA0}), Frame(0x0311, 5, {0, 0}),
       nullptr},
      {"GUNINFO_WEB_GET EVSE 2 connector 2", Frame(0x0312, 6, {0x00, 0x02, 0x02}),
       Frame(0x0312, 6, {0x00, 0x02, 0x02, 0x0C, 0x80}), nullptr},
      {"PILE_SETTINGS_SET key of 12 hex digits then 20 others",
       Frame(0x030A, 8, Concat({{9, 4}, Key("a1B2c3D4e5F6ghijklmnopqrstuvwxyz"), {2, 0, 1}})), Frame(0x030A, 8, {0, 0}),
       nullptr},
      {"PILE_SETTINGS_GET", Frame(0x030B, 9, {}),
       Frame(0x030B, 9, Concat({{0, 4}, Key("A1B2C3D4E5F6"), {2, 0, 1}})), nullptr},
      {"COMPATIBLE_SET", Frame(0x030D, 10, {1, 0, 1}), Frame(0x030D, 10, {0, 0}), nullptr},
      {"COMPATIBLE_GET", Frame(0x030E, 11, {}), Frame(0x030E, 11, {1, 0, 1}), nullptr},
      {"LOCALSTARTSTOP: an answer without data", Frame(0x0106, 12, {5}), Frame(0x0106, 12, {}), nullptr},
      {"an OCPP code: no answer", Frame(0x0001, 13, {}), {}, nullptr},
      {"unknown code", Frame(0x7777, 14, {1}), {}, "dealMethod Unknow cmd = 7777"},
      {"fewer than 11 bytes", {0xFF, 0x6A, 0xA6, 0, 1, 0, 4, 3, 0x0E, 0}, {}, "unpackFrame srcLen < 11!"},
      {"bad head", badHead, {}, "unpackFrame head error!"},
      {"bad CRC", badCrc, {}, "unpackFrame crc error! res = "},
      {"length field below 4", lengthBelow4, {}, "unpackFrame frame length error!"},
      {"length field beyond the bytes", lengthBeyond, {}, "unpackFrame frame length error!"},
      {"DEVINFO_SET without its EVSE count", Frame(0x0304, 15, devinfoShort), {}, "45 data bytes, needs 46"},
      {"DEVINFO_SET without a connector count", Frame(0x0304, 16, devinfoCut), {}, "47 data bytes, needs 48"},
      {"DEVINFO_SET of 13 connectors", Frame(0x0304, 17, DevinfoSet("Y", 1, {12, 1})), {}, "13 connectors"},
      {"GUNINFO_WEB_SET of no gun", Frame(0x0311, 18, {0x00, 0x03, 0x01, 0x0F, 0xA0}), {}, "no gun of EVSE 3"},
      {"GUNINFO_WEB_GET short", Frame(0x0312, 19, {0x00, 0x02}), {}, "2 data bytes, needs 3"},
      {"PILE_SETTINGS_SET short", Frame(0x030A, 20, Bytes(36, 0x30)), {}, "36 data bytes, needs 37"},
      {"PILE_SETTINGS_SET key of 5 bytes", Frame(0x030A, 21, Concat({{0, 1}, Key("0102030405"), {0, 0, 0}})), {},
       "card key of 5 bytes"},
      {"COMPATIBLE_SET short", Frame(0x030D, 22, {1, 1}), {}, "2 data bytes, needs 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes answer = Call(row.call);
    EXPECT_EQ(Hex(answer), Hex(row.answer));
    if (row.log != nullptr) {
      EXPECT_TRUE(m_pellmar.WaitOutput(row.log)) << m_pellmar.Output();
    }
  }

  // What the accepted calls saved, and nothing of the refused ones.
  const USER_CNF_STRUCT cnf = Saved();
  EXPECT_STREQ(cnf.PileId, "CP-4711");
  EXPECT_EQ(cnf.PileGroupId, 0x01020304u);
  ASSERT_EQ(cnf.PwrCount, 3u);
  const uint32_t expect[3][3] = {{1, 1, 1}, {2, 2, 1}, {3, 2, 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cnf.pwr[i].no, expect[i][0]);
    EXPECT_EQ(cnf.pwr[i].evseNum, expect[i][1]);
    EXPECT_EQ(cnf.pwr[i].connNum, expect[i][2]);
  }
  EXPECT_EQ(cnf.pwr[1].curMax, 600u);
  EXPECT_EQ(cnf.pwr[2].curMax, 3200u);
  EXPECT_EQ(cnf.IdCover, 0u);
  const uint8_t key[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  EXPECT_EQ(0, memcmp(cnf.CardKey, key, 6));
  EXPECT_EQ(cnf.CardBlock, 4);
  EXPECT_EQ(cnf.ModuleLayout, 2u);
  EXPECT_EQ(cnf.AcRelayEnable, 1u);
  EXPECT_EQ(cnf.ScreenEn, 1u);
  EXPECT_EQ(cnf.QRCodeReqEnable, 1u);
  struct stat st {};
  ASSERT_EQ(stat(m_tree.UserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Calls from many clients at once: each is answered once, with its own msg_id.
TEST_F(PellmarGatewayTest, ConcurrentCallersEachGetTheirAnswer) {
  constexpr int kCallers = 20;
  std::vector<std::unique_ptr<zq_test::Process>> callers;
  for (int i = 0; i < kCallers; ++i) {
    const Bytes frame = Frame(0x030E, static_cast<uint16_t>(100 + i), {});
    std::vector<std::string> argv = {"busctl", "--address=" + m_bus.Address(), "call", kService, kPath,
                                     kService, "Message", "ay", std::to_string(frame.size())};
    for (uint8_t b : frame) argv.push_back(std::to_string(b));
    callers.push_back(std::make_unique<zq_test::Process>());
    ASSERT_TRUE(callers.back()->Start(argv));
  }
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(callers[i]->Wait(), 0) << callers[i]->Output();
    Bytes answer;
    ASSERT_TRUE(pellmar_test::ParseBusctlBytes(callers[i]->Output(), &answer)) << callers[i]->Output();
    EXPECT_EQ(Hex(answer), Hex(Frame(0x030E, static_cast<uint16_t>(100 + i), {0, 1, 0})));
  }
}

// The bus daemon goes away and comes back at the same address, 20 times (by turns killed as in
// a crash and stopped in order): each time the program logs the loss and the return (its own log
// and syslog), is called again by name, and keeps no descriptor or thread of the lost connection.
TEST_F(PellmarGatewayTest, BackOnTheBusAfterEachOfTwentyDaemonRestarts) {
  constexpr int kRestarts = 20;
  const std::string lost = "D-Bus connection lost: org.evstation.OCPPGATEWAY is off the bus until the bus is back";
  const std::string back = "D-Bus connection back: org.evstation.OCPPGATEWAY is on the bus again";
  pellmar_test::LogSink syslog;
  ASSERT_TRUE(syslog.Start(m_tree.Root()));
  const Bytes get = Frame(0x030E, 7, {});
  const Bytes expected = Call(get);
  ASSERT_FALSE(expected.empty());
  const pid_t pid = m_pellmar.Pid();
  // Counted from the middle of the run on: the program starts a thread of its own (the Modbus
  // watchdog) two seconds into its run, and each round takes at least one 250 ms retry.
  int fds = -1;
  int threads = -1;

  std::vector<std::string> argv = {"busctl", "--address=" + m_bus.Address(), "--timeout=10", "call", kService,
                                   kPath, kService, "Message", "ay", std::to_string(get.size())};
  for (uint8_t b : get) argv.push_back(std::to_string(b));
  const auto answers = [&] {
    const zq_test::RunResult r = zq_test::Run(argv);
    Bytes answer;
    return r.exitCode == 0 && pellmar_test::ParseBusctlBytes(r.out, &answer) && answer == expected;
  };
  for (int round = 1; round <= kRestarts; ++round) {
    SCOPED_TRACE(round);
    m_bus.StopDaemon(round % 2 != 0 ? SIGKILL : SIGTERM);
    ASSERT_TRUE(zq_test::WaitFor([&] { return m_pellmar.CountOutput(lost) == round; })) << m_pellmar.Output();
    ASSERT_TRUE(m_bus.StartDaemon()) << m_bus.Error();
    ASSERT_TRUE(zq_test::WaitFor(answers)) << "the gateway is not on the bus again";
    ASSERT_TRUE(zq_test::WaitFor([&] { return m_pellmar.CountOutput(back) == round; })) << m_pellmar.Output();
    if (round == kRestarts / 2) {
      fds = zq_test::OpenFds(pid);
      threads = zq_test::Threads(pid);
      ASSERT_GT(fds, 0);
    }
  }
  EXPECT_TRUE(syslog.WaitLine(lost, kRestarts));
  EXPECT_TRUE(syslog.WaitLine(back, kRestarts));
  EXPECT_EQ(syslog.Count(lost), kRestarts);
  EXPECT_EQ(syslog.Count(back), kRestarts);
  EXPECT_TRUE(zq_test::WaitFor([&] { return zq_test::OpenFds(pid) == fds; }))
      << zq_test::OpenFds(pid) << " descriptors, " << fds << " before";
  EXPECT_TRUE(zq_test::WaitFor([&] { return zq_test::Threads(pid) == threads; }))
      << zq_test::Threads(pid) << " threads, " << threads << " before";
}

}  // namespace

namespace {

// Start-up of the real program: where it stops, with which line and exit status.
struct StartCase {
  const char* what;
  bool busUp;
  bool userDir;        // ubi/conf/pellmar exists (with the sample)
  bool brokenDefault;  // the default copy lacks PowerCount
  bool userBroken;     // the user file is not JSON
  int exitCode;        // -1: still running (start-up finished)
  const char* line;
};

TEST(PellmarStartup, StopsOrRunsAsTheTableSays) {
  const StartCase cases[] = {
      {"first start: directory made, default copied", true, false, false, false, -1, "do not exist!"},
      {"damaged file repaired from the default", true, true, false, true, -1, "CNF_Load Error, try to fix"},
      {"damaged file and damaged default", true, true, true, true, 255, "CNF_Init error!"},
      {"no bus", false, true, false, false, 255, "DBUS_Init error!"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    zq_test::PrivateBus bus;
    ASSERT_TRUE(bus.Start()) << bus.Error();
    pellmar_test::StationTree tree;
    tree.Prepare(c.userDir);
    common_test::WriteFile(tree.Root() + "/dev/ttymxc4", "");
    if (c.brokenDefault) common_test::WriteFile(tree.DefaultFile(), "{\"PileId\": \"x\"}");
    if (c.userBroken) common_test::WriteFile(tree.UserFile(), "{{{");
    setenv("STATION_ROOT", tree.Root().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", c.busUp ? bus.Address().c_str() : ("unix:path=" + tree.Root() + "/nobus").c_str(), 1);
    const std::string logFile = tree.Root() + "/pellmar.log";
    zq_test::Process pellmar;
    ASSERT_TRUE(pellmar.Start({std::string(std::getenv("STATION_BIN_DIR")) + "/Pellmar", logFile}));
    const auto logHas = [&](const std::string& text) {
      return zq_test::WaitFor([&] { return common_test::ReadFile(logFile).find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logHas("Hello World!"));
    EXPECT_TRUE(logHas(c.line)) << common_test::ReadFile(logFile);
    if (c.exitCode >= 0) {
      EXPECT_EQ(pellmar.Wait(), c.exitCode);
    } else {
      EXPECT_TRUE(logHas("TEST version, info:[Quilon_Pellmar_0_7]")) << common_test::ReadFile(logFile);
      EXPECT_EQ(common_test::ReadFile(tree.UserFile()), pellmar_test::StationTree::SampleText());
    }
  }
}

}  // namespace
