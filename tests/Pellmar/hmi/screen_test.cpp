// The HMI screen slave against a libmodbus RTU master on a socat pseudo-terminal (the
// controller's dev/ttymxc3), with its settings messages reaching python3 fakes of the network
// service and the OCPP client on a private dbus-daemon, and the platform log read from the log
// socket of the station root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dbus_gateway.h"
#include "dlog.h"
#include "libzq.h"
#include "main_status.h"
#include "pellmar_test_util.h"
#include "screen.h"
#include "userCnf.h"
#include "zq_test_util.h"

namespace {

using pellmar_test::Bytes;

std::atomic<int> g_cardOnline{0};

}  // namespace

// The card reader, as the test wants it.
int CardReader_GetCardOnline() { return g_cardOnline.load(); }

namespace {

std::string HexLine(const Bytes& b) {
  std::string s = pellmar_test::Hex(b);
  if (!s.empty()) s.pop_back();
  return s;
}

template <typename T>
Bytes RecordBytes(const T& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return Bytes(p, p + sizeof(T));
}

class Env {
 public:
  // The screen thread serves the line to the end of the program: the environment is ended at
  // the program's exit (D-Bus first, then the fakes, the socat, the dbus-daemon and the root).
  static Env& Get() {
    static Env* env = [] {
      Env* made = new Env();
      std::atexit([] { delete &Get(); });
      return made;
    }();
    return *env;
  }
  ~Env() {
    if (m_dbus) DBUS_Uninit();
    if (m_ctx != nullptr) {
      modbus_close(m_ctx);
      modbus_free(m_ctx);
    }
    if (m_log >= 0) close(m_log);
    m_fake.CloseStdin();
  }
  bool Ready() const { return m_ready; }
  const std::string& Error() const { return m_error; }
  modbus_t* Master() { return m_ctx; }
  zq_test::Process& Fake() { return m_fake; }
  std::string Root() const { return m_tree.Root(); }
  std::string DlogText() const { return common_test::ReadFile(m_tree.Root() + "/pellmar.log"); }

  // Every platform log line so far (the text after the tag).
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(m_logMutex);
    char buf[2048];
    ssize_t n;
    while ((n = recv(m_log, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
      std::string line(buf, static_cast<size_t>(n));
      const size_t at = line.find("]: ");
      m_lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return m_lines;
  }
  bool WaitLog(const std::string& line) {
    return zq_test::WaitFor([&] {
      for (const std::string& l : LogLines()) {
        if (l == line) return true;
      }
      return false;
    });
  }

 private:
  Env() { m_ready = Start(); }
  bool Fail(const std::string& why) {
    m_error = why;
    return false;
  }
  bool Start() {
    m_tree.Prepare();
    setenv("STATION_ROOT", m_tree.Root().c_str(), 1);
    m_log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string logPath = m_tree.Root() + "/dev/log";
    strncpy(addr.sun_path, logPath.c_str(), sizeof(addr.sun_path) - 1);
    if (bind(m_log, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return Fail("cannot bind " + logPath);
    int size = 1 << 20;
    setsockopt(m_log, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (InitDlog((m_tree.Root() + "/pellmar.log").c_str()) != 0) return Fail("InitDlog");
    if (!m_bus.Start()) return Fail("bus: " + m_bus.Error());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
    if (DBUS_Init() != 0) return Fail("DBUS_Init");
    m_dbus = true;
    if (!m_fake.Start({"/usr/bin/python3", zq_test::SourceDir() + "/tests/Pellmar/fake_service.py", "--address",
                       m_bus.Address(), "--name", "NETWORKING", "--name", "OCPP"},
                      true) ||
        !m_fake.WaitOutput("READY")) {
      return Fail("fake services: " + m_fake.Output());
    }
    const std::string dev = m_tree.Root() + "/dev/ttymxc3";
    const std::string hmi = m_tree.Root() + "/hmi";
    if (!m_socat.Start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + dev, "pty,raw,echo=0,link=" + hmi}))
      return Fail("socat did not start");
    if (!zq_test::WaitFor([&] { return access(dev.c_str(), F_OK) == 0 && access(hmi.c_str(), F_OK) == 0; }))
      return Fail("socat links missing: " + m_socat.Output());
    if (CNF_Init() != 0) return Fail("CNF_Init");
    if (Screen_Init() != 0) return Fail("Screen_Init");
    m_ctx = modbus_new_rtu(hmi.c_str(), kScreenBaud, 'N', 8, 1);
    if (m_ctx == nullptr || modbus_connect(m_ctx) != 0) return Fail("modbus_connect");
    // Generous: the slave answers after a 0.1 s quiet gap, and the machine may be loaded.
    modbus_set_response_timeout(m_ctx, 10, 0);
    modbus_set_slave(m_ctx, 1);
    return true;
  }

  bool m_ready = false;
  std::string m_error;
  pellmar_test::StationTree m_tree;
  zq_test::PrivateBus m_bus;
  zq_test::Process m_fake;
  zq_test::Process m_socat;
  modbus_t* m_ctx = nullptr;
  bool m_dbus = false;
  int m_log = -1;
  std::mutex m_logMutex;
  std::vector<std::string> m_lines;
};

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Env::Get().Ready()) << Env::Get().Error();
    m_ctx = Env::Get().Master();
    modbus_set_slave(m_ctx, 1);
  }

  Bytes Read(int start, int quantity) {
    std::vector<uint16_t> regs(static_cast<size_t>(quantity));
    const int n = modbus_read_registers(m_ctx, start, quantity, regs.data());
    EXPECT_EQ(n, quantity) << modbus_strerror(errno);
    Bytes out;
    for (int i = 0; i < (n > 0 ? n : 0); ++i) {
      out.push_back(static_cast<uint8_t>(regs[static_cast<size_t>(i)] >> 8));
      out.push_back(static_cast<uint8_t>(regs[static_cast<size_t>(i)]));
    }
    return out;
  }
  // Writes the data bytes (padded to whole registers); true when acknowledged.
  bool Write(int start, Bytes data) {
    if (data.size() % 2 != 0) data.push_back(0);
    std::vector<uint16_t> regs;
    for (size_t i = 0; i < data.size(); i += 2) regs.push_back(static_cast<uint16_t>(data[i] << 8 | data[i + 1]));
    const int n = modbus_write_registers(m_ctx, start, static_cast<int>(regs.size()), regs.data());
    return n == static_cast<int>(regs.size());
  }

  // Raw bytes on the line (with the CRC appended unless told otherwise); the reply bytes that
  // come within waitMs.
  Bytes Raw(Bytes frame, bool addCrc, int waitMs) {
    if (addCrc) {
      const uint16_t crc = ModBusCRC(frame.data(), static_cast<unsigned>(frame.size()));
      frame.push_back(static_cast<uint8_t>(crc & 0xFF));
      frame.push_back(static_cast<uint8_t>(crc >> 8));
    }
    const int fd = modbus_get_socket(m_ctx);
    tcflush(fd, TCIFLUSH);
    EXPECT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    Bytes reply;
    pollfd p{fd, POLLIN, 0};
    int wait = waitMs;
    while (poll(&p, 1, wait) > 0) {
      uint8_t buf[300];
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      reply.insert(reply.end(), buf, buf + n);
      wait = 300;  // the rest of the same reply
    }
    return reply;
  }
  static Bytes WithCrc(Bytes b) {
    const uint16_t crc = ModBusCRC(b.data(), static_cast<unsigned>(b.size()));
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
  }

  size_t Mark() { return Env::Get().Fake().Output().size(); }
  // Waits for these frames, in this order, in what the fakes received after `from`.
  bool WaitFrames(size_t from, const std::vector<std::string>& lines) {
    zq_test::Process& fake = Env::Get().Fake();
    return zq_test::WaitFor([&] {
      fake.Pump(5);
      size_t at = from;
      for (const std::string& l : lines) {
        at = fake.Output().find(l, at);
        if (at == std::string::npos) return false;
        at += l.size();
      }
      return true;
    });
  }
  static std::string Recv(const char* target, int code, const Bytes& record) {
    return std::string("RECV ") + target + " " + HexLine(pellmar_test::Frame(static_cast<uint16_t>(code), 0xFFFF, record)) + "\n";
  }

  modbus_t* m_ctx = nullptr;
};

// Reads are answered with the request's slave address: the station id zero-padded, the card
// flag, zeros elsewhere; up to 125 registers.
TEST_F(ScreenTest, ReadsAnswerWithTheRequestAddress) {
  Bytes pileId(40, 0);
  const std::string id = "PILE000000000001";
  std::copy(id.begin(), id.end(), pileId.begin());
  Bytes id125 = pileId;
  id125.resize(250, 0);
  struct Row {
    const char* name;
    int slave, start, quantity, card;
    Bytes data;
  };
  const std::vector<Row> rows = {
      {"station id, 20 registers", 1, 640, 20, 0, pileId},
      {"station id, slave 7", 7, 640, 10, 0, Bytes(pileId.begin(), pileId.begin() + 20)},
      {"station id, 125 registers", 1, 640, 125, 0, id125},
      {"card on the reader", 1, 93, 1, 1, {0, 1}},
      {"no card", 1, 93, 2, 0, {0, 0, 0, 0}},
      {"charger information", 1, 64, 1, 0, {0, 0}},
      {"other registers", 1, 100, 125, 0, Bytes(250, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_cardOnline.store(row.card);
    modbus_set_slave(m_ctx, row.slave);  // libmodbus checks the reply's address
    EXPECT_EQ(HexLine(Read(row.start, row.quantity)), HexLine(row.data));
    if (row.start == 93) {
      EXPECT_EQ(Screen_CardReaderStatus().cardreader_status.load(), row.card);
    }
  }
  EXPECT_NE(Env::Get().DlogText().find("HMI_GetCHGInfo error! "), std::string::npos);
}

// Frames with a wrong CRC or another function get no answer; a read of more than 125 registers
// and a write that is short for its block or whose byte count is wrong are refused with
// exception 03, and the refused write sends nothing.
TEST_F(ScreenTest, RefusedAndUnansweredFrames) {
  struct Row {
    const char* name;
    Bytes frame;
    bool crc;
    Bytes reply;  // empty: no answer
  };
  Bytes badCrc = WithCrc({0x01, 0x03, 0x02, 0x80, 0x00, 0x14});
  badCrc.back() ^= 0xFF;
  Bytes shortLte = {0x01, 0x10, 0x01, 0x8F, 0x00, 0x05, 0x0A};
  shortLte.resize(shortLte.size() + 10, 0x41);
  Bytes wrongCount = {0x01, 0x10, 0x02, 0x58, 0x00, 0x02, 0x02, 0x00, 0x02};
  const std::vector<Row> rows = {
      {"wrong crc", badCrc, false, {}},
      {"function 4", {0x01, 0x04, 0x00, 0x00, 0x00, 0x01}, true, {}},
      {"read of 126 registers", {0x01, 0x03, 0x02, 0x80, 0x00, 0x7E}, true, WithCrc({0x01, 0x83, 0x03})},
      {"read of 65535 registers", {0x05, 0x03, 0x00, 0x00, 0xFF, 0xFF}, true, WithCrc({0x05, 0x83, 0x03})},
      {"lte block of 5 registers", shortLte, true, WithCrc({0x01, 0x90, 0x03})},
      {"byte count below the quantity", wrongCount, true, WithCrc({0x01, 0x90, 0x03})},
  };
  const size_t mark = Mark();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An answer comes well within a second; for no answer the test waits that long.
    EXPECT_EQ(HexLine(Raw(row.frame, row.crc, row.reply.empty() ? 1000 : zq_test::kWaitMs)), HexLine(row.reply));
  }
  // The line is still served, and the refused blocks sent nothing.
  ASSERT_TRUE(Write(600, {0, 7}));
  ASSERT_TRUE(WaitFrames(mark, {Recv("NETWORKING", NETWORKING_MODE_SET, {7, 2, 0, 1})}));
  EXPECT_EQ(Env::Get().Fake().Output().find("RECV NETWORKING FF 6A A6 FF FF 00 5C 06 01", mark), std::string::npos);
}

// Each settings block reaches the network service (or the OCPP client) as its record; the log
// shows the settings with texts cut at their fields and never a password or PIN.
TEST_F(ScreenTest, SettingsReachTheServices) {
  // LTE: data byte 0 unused, then the 88 bytes of the record.
  REMOTE_CNF_STRUCT lte{};
  lte.enable = 1;
  memcpy(lte.apn, "internet.example", 16);
  memset(lte.user, 'u', sizeof(lte.user));  // a full field, no NUL
  memcpy(lte.psw, "lte-secret-pw", 13);
  memcpy(lte.pin, "4711", 4);
  lte.encrypttype = 2;
  Bytes lteBlock = {0};
  const Bytes lteRecord = RecordBytes(lte);
  lteBlock.insert(lteBlock.end(), lteRecord.begin(), lteRecord.end());

  Bytes wifiBlock(72, 0);
  wifiBlock[1] = 1;
  wifiBlock[3] = 2;
  memset(&wifiBlock[4], 'S', 32);
  wifiBlock[36] = 'X';  // past the SSID field
  wifiBlock[37] = 6;
  wifiBlock[39] = 3;
  memcpy(&wifiBlock[40], "wifi-secret-pw", 14);
  WIFI_CNF_STRUCT wifi{};
  wifi.enable = 1;
  wifi.mode = 2;
  memset(wifi.SSID, 'S', 32);
  wifi.channel = 6;
  wifi.encryption = 3;
  memcpy(wifi.psw, "wifi-secret-pw", 14);

  Bytes ocppBlock(123, 0);
  memcpy(&ocppBlock[0], "wss://csms.example", 18);
  memcpy(&ocppBlock[60], "/ocpp", 5);
  ocppBlock[120] = 0x1F;
  ocppBlock[121] = 0x90;
  ocppBlock[122] = 1;
  OCPP_CNF_STRUCT ocpp{};
  memcpy(ocpp.URL, "wss://csms.example", 18);
  memcpy(ocpp.path, "/ocpp", 5);
  ocpp.port[0] = 0x1F;
  ocpp.port[1] = 0x90;
  ocpp.ssl_on = 1;

  // Address blocks: enable, DHCP client, address, netmask, gateway, DHCP server and its range.
  auto addressBlock = [](uint8_t dhcpd) {
    Bytes b(26, 0);
    b[1] = 1;
    b[3] = 0;
    const uint8_t rest[] = {192, 168, 5, 1, 255, 255, 255, 0, 192, 168, 5, 254};
    memcpy(&b[4], rest, sizeof(rest));
    b[17] = dhcpd;
    const uint8_t range[] = {192, 168, 5, 100, 192, 168, 5, 200};
    memcpy(&b[18], range, sizeof(range));
    return b;
  };
  auto ipRecord = [](uint8_t dev) {
    return Bytes{dev, 1, 0, 192, 168, 5, 1, 255, 255, 255, 0, 192, 168, 5, 254};
  };
  auto dhcpdRecord = [](uint8_t enable) {
    Bytes b = {enable, 192, 168, 5, 100, 192, 168, 5, 200, 255, 255, 255, 0, 192, 168, 5, 254};
    b.resize(25, 0);
    return b;
  };

  struct Row {
    const char* name;
    int start;
    Bytes block;
    std::vector<std::string> frames;
    std::vector<std::string> logs;
  };
  const std::string h = "##########___HMI___##########: ";
  const std::vector<Row> rows = {
      {"work mode 1", 600, {0, 1}, {Recv("NETWORKING", NETWORKING_MODE_SET, {1, 2, 0, 1})}, {h + "network mode: 1"}},
      {"work mode 2", 600, {0, 2}, {Recv("NETWORKING", NETWORKING_MODE_SET, {2, 2, 1, 0})}, {h + "network mode: 2"}},
      {"work mode 3", 600, {0, 3}, {Recv("NETWORKING", NETWORKING_MODE_SET, {3, 2, 0, 1})}, {}},
      {"lte", 399, lteBlock, {Recv("NETWORKING", NETWORKING_4G_SET, lteRecord)},
       {h + "apn: internet.example", h + "user: " + std::string(20, 'u'), h + "encrypttype: 2"}},
      {"wifi", 450, wifiBlock, {Recv("NETWORKING", NETWORKING_WIFI_SET, RecordBytes(wifi))},
       {h + "wifi_enable: 1", h + "wifi_mode: 2", h + "wifi_ssid: " + std::string(32, 'S'), h + "wifi_channel: 6",
        h + "wifi_encryption: 3"}},
      {"ocpp", 490, ocppBlock, {Recv("OCPP", NETWORKING_OCPP_SET, RecordBytes(ocpp))},
       {h + "ocpp_url: wss://csms.example", h + "ocpp_path: /ocpp", h + "ocpp_port: 8080",
        h + "ocpp_cpid: PILE000000000001", h + "ocpp_ssl: 1"}},
      {"wifi addresses with dhcp server", 570, addressBlock(1),
       {Recv("NETWORKING", NETWORKING_IP_SET, ipRecord(1)), Recv("NETWORKING", NETWORKING_DHCPD_SET, dhcpdRecord(1))},
       {h + "wifi_ip_enable: 1", h + "wifi_ip_dhcpc: 0", h + "wifi_ip_ip: 192.168.5.1",
        h + "wifi_ip_netmask: 255.255.255.0", h + "wifi_ip_gateway: 192.168.5.254", h + "wifi_ip_dhcpd: 1",
        h + "wifi_ip_start: 192.168.5.100", h + "wifi_ip_end: 192.168.5.200"}},
      // The Wi-Fi DHCP server is on: an Ethernet block without one sends the Wi-Fi record again.
      {"ethernet addresses, wifi dhcp server kept", 601, [&] {
         Bytes b = addressBlock(0);
         b[18] = 10;  // a range of its own, not used
         return b;
       }(),
       {Recv("NETWORKING", NETWORKING_IP_SET, ipRecord(0)), Recv("NETWORKING", NETWORKING_DHCPD_SET, dhcpdRecord(1)),
        Recv("NETWORKING", NETWORKING_COMMAND, {3}), Recv("NETWORKING", NETWORKING_COMMAND, {2})},
       {h + "eth_ip_enable: 1", h + "eth_ip_dhcpd: 0"}},
      {"ethernet addresses with dhcp server", 601, addressBlock(1),
       {Recv("NETWORKING", NETWORKING_IP_SET, ipRecord(0)), Recv("NETWORKING", NETWORKING_DHCPD_SET, dhcpdRecord(1)),
        Recv("NETWORKING", NETWORKING_COMMAND, {3}), Recv("NETWORKING", NETWORKING_COMMAND, {2})},
       {h + "eth_ip_gateway: 192.168.5.254"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t mark = Mark();
    ASSERT_TRUE(Write(row.start, row.block)) << modbus_strerror(errno);
    EXPECT_TRUE(WaitFrames(mark, row.frames)) << Env::Get().Fake().Output().substr(mark);
    for (const std::string& l : row.logs) EXPECT_TRUE(Env::Get().WaitLog(l)) << l;
  }
  for (const std::string& l : Env::Get().LogLines()) {
    for (const char* secret : {"lte-secret-pw", "4711", "wifi-secret-pw"}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
  EXPECT_EQ(Env::Get().DlogText().find("secret-pw"), std::string::npos);
}

// The answer count starts again with each settings command and is read at 95 (one less after an
// address block); the gun block saves the configuration for guns 1..12 only; the gun choice is
// shared with the card task.
TEST_F(ScreenTest, AnswerCountGunBlockAndGunChoice) {
  const size_t mark = Mark();
  ASSERT_TRUE(Write(600, {0, 1}));
  ASSERT_TRUE(WaitFrames(mark, {Recv("NETWORKING", NETWORKING_MODE_SET, {1, 2, 0, 1})}));
  EXPECT_EQ(HexLine(Read(95, 1)), "00 00");
  hmi_set_rlystatus();
  hmi_set_rlystatus();
  EXPECT_EQ(HexLine(Read(95, 1)), "00 02");
  Bytes block(26, 0);
  ASSERT_TRUE(Write(570, block));
  EXPECT_EQ(HexLine(Read(95, 1)), "00 00");
  hmi_set_rlystatus();
  hmi_set_rlystatus();
  EXPECT_EQ(HexLine(Read(95, 1)), "00 01");
  ASSERT_TRUE(Write(20, {0, 0}));
  EXPECT_EQ(HexLine(Read(95, 1)), "00 00");

  const std::string userFile = Env::Get().Root() + "/ubi/conf/pellmar/userCnf.json";
  SetMainStatusPending(0, MAIN_STATUS_GUNPARA_CHANGE);
  ASSERT_EQ(unlink(userFile.c_str()), 0);
  ASSERT_TRUE(Write(23, {0, 13}));  // acknowledged, changes nothing
  ASSERT_TRUE(Write(92, {0, 3}));   // handled after the gun block
  ASSERT_TRUE(zq_test::WaitFor([] { return Screen_CardReaderStatus().gunchoose.load() == 3; }));
  EXPECT_EQ(GetMainStatusPending(MAIN_STATUS_GUNPARA_CHANGE), 0);
  EXPECT_NE(access(userFile.c_str(), F_OK), 0);
  ASSERT_TRUE(Write(23, {0, 5}));
  EXPECT_TRUE(zq_test::WaitFor([] { return GetMainStatusPending(MAIN_STATUS_GUNPARA_CHANGE) == 1; }));
  EXPECT_TRUE(zq_test::WaitFor([&] { return access(userFile.c_str(), F_OK) == 0; }));
  USER_CNF_STRUCT saved{};
  EXPECT_EQ(CNF_ParseText(common_test::ReadFile(userFile).c_str(), &saved), 0);
  EXPECT_STREQ(saved.PileId, "PILE000000000001");
}

// While the configuration names a meter type, the meters own the shared line.
TEST_F(ScreenTest, MeterTypeOwnsTheLine) {
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  cnf->MetType = 2;
  EXPECT_EQ(Screen_Init(), -1);
  cnf->MetType = 0;
  EXPECT_NE(Env::Get().DlogText().find("Screen not started: meter type 2 owns /dev/ttymxc3"), std::string::npos);
  EXPECT_EQ(Screen_Init(), 0);  // already serving
}

}  // namespace
