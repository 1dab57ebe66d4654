// The power board's firmware update end to end: the board played on the socat pseudo-terminal of
// the link tests, the OCPP client's request through the OCPP link, the results read from the
// fake OCPP service on the private dbus-daemon, the timed checks on the scheduler's manual tick
// with a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmwareUpdate.h"
#include "link_test_env.h"
#include "log_sink.h"
#include "ocpp.h"
#include "pwrcom.h"
#include "timetask.h"
#include "userCnf.h"

namespace {

using link_test::BoardFrame;
using link_test::Call;
using link_test::Env;
using pellmar_test::Bytes;
using pellmar_test::Hex;

constexpr int kTicksPer10s = 200;  // 50 ms scheduler ticks

void InitPara() { OcppChgparaUpdate(1, 0); }
void CpInfo() {}

// ---- the version line on its own ----------------------------------------------------------------

struct LineCase {
  const char* line;
  int result;
  std::string marks;  // file marks of the entries
  std::vector<int> versions;
};

TEST(OtaVersionLine, EntriesAndRefusals) {
  const LineCase cases[] = {
      {"a123\n", 0, "a", {123}},
      {"a123b200\r\n", 0, "ab", {123, 200}},
      {"v:a123, b045;", 0, "ab", {123, 45}},       // other characters between entries are skipped
      {"A123 a12 b9999", 0, "b", {999}},            // upper case and short digit runs are no entries
      {"", 0, "", {}},
      {"a001b002c003d004e005f006g007h008i009j010k011\n", 0, "abcdefghijk", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"a001b002c003d004e005f006g007h008i009j010k011l012\n", -1, "", {}},  // a twelfth entry
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", -1, "", {}},  // 50 without an end
  };
  for (const LineCase& c : cases) {
    FILEINFO_STRUC e[OTA_MAX_ENTRIES];
    EXPECT_EQ(OTA_ParseVersionLine(c.line, e), c.result) << c.line;
    if (c.result != 0) continue;
    std::string marks;
    std::vector<int> versions;
    for (const FILEINFO_STRUC& x : e) {
      if (x.filemark == 0) continue;
      marks += x.filemark;
      versions.push_back(x.ver);
    }
    EXPECT_EQ(marks, c.marks) << c.line;
    EXPECT_EQ(versions, c.versions) << c.line;
  }
  EXPECT_EQ(OTA_BlockNum(1000), 8);
  EXPECT_EQ(OTA_BlockNum(1024), 8);
  EXPECT_EQ(OTA_BlockNum(1025), 9);
  EXPECT_EQ(OTA_BlockNum(0), 0);
  EXPECT_EQ(OTA_BlockNum(kOtaImageMaxBytes), 0xFFFF);
}

// ---- the exchange ---------------------------------------------------------------------------------

Bytes Image(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

uint32_t Checksum(const Bytes& image) {
  Bytes padded = image;
  padded.resize((image.size() + 127) / 128 * 128, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < padded.size(); i += 4) {
    sum += static_cast<uint32_t>(padded[i]) | static_cast<uint32_t>(padded[i + 1]) << 8 |
           static_cast<uint32_t>(padded[i + 2]) << 16 | static_cast<uint32_t>(padded[i + 3]) << 24;
  }
  return sum;
}

Bytes Be16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

class FwUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Env& env = Env::Get();
    if (!env.Ready()) return;
    InitTimeTaskFunctionManual();
    Log().Start(env.Root());
  }
  static pellmar_test::LogSink& Log() {
    static pellmar_test::LogSink* sink = new pellmar_test::LogSink();
    return *sink;
  }

  void SetUp() override {
    Env& env = Env::Get();
    ASSERT_TRUE(env.Ready()) << env.Error();
    ASSERT_TRUE(env.ResetConfig());
    m_fw = env.Root() + "/tmp/firmware";
    pellmar_test::MakeDirs(m_fw + "/power");
    WriteVersion("a123\n");
    m_image = Image(1000);
    WriteImage('a', m_image);
    env.BoardDrain();
    env.ClearCalls();
    Log().Clear();
    ASSERT_EQ(Com_Init(), 0);
    ASSERT_EQ(OcppInit(InitPara, CpInfo), 0);
    ASSERT_EQ(OTA_Init(&m_clock), 0);
  }
  void TearDown() override {
    OTA_Uninit();
    OcppUninit();
    Com_Uninit();
  }

  void WriteVersion(const std::string& text) { common_test::WriteFile(m_fw + "/version_power.txt", text); }
  void WriteImage(char mark, const Bytes& b) {
    const std::string path = m_fw + "/power/" + mark + ".bin";
    unlink(path.c_str());
    common_test::WriteFile(path, std::string(b.begin(), b.end()));
    chmod(path.c_str(), 0644);
  }
  static void Request(uint16_t msgId) {
    const Bytes path(32, 'p');
    ASSERT_EQ(OcppDealData(OCPP_UPDATEWARE, static_cast<int>(path.size()), path.data(), msgId), 0);
  }
  // Writes a board firmware frame.
  static void Board(uint8_t cmd, const Bytes& data) {
    Env::Get().BoardWrite(Env::BoardFirmwareMsg(cmd, 0x0100, data));
  }
  // Writes a board frame and waits until the dispatcher has handled it.
  static void Deliver(uint8_t cmd, const Bytes& data) {
    const uint64_t before = Com_GetStats().dispatched;
    Board(cmd, data);
    ASSERT_TRUE(zq_test::WaitFor([&] { return Com_GetStats().dispatched > before; }));
  }
  // Frames the controller has written or queued (an answer is queued before its message counts
  // as handled).
  static uint64_t Outgoing() { return Com_GetStats().txFrames + static_cast<uint64_t>(Com_QueuedCount(1)); }
  static BoardFrame Expect(uint8_t cmd) {
    BoardFrame f{};
    EXPECT_TRUE(Env::Get().BoardWaitFrame(cmd, &f)) << "no frame 0x" << std::hex << int(cmd);
    EXPECT_TRUE(f.firmware);
    return f;
  }
  static void Tick(int n) {
    for (int i = 0; i < n; ++i) TimeTaskTick();
  }
  // The results the OCPP client received: (msg_id, result).
  static std::vector<std::pair<int, int>> Results() {
    std::vector<std::pair<int, int>> out;
    for (const Call& c : Env::Get().Calls()) {
      if (c.code == OCPP_UPDATEWARE) out.emplace_back(c.msgId, c.data.size() == 1 ? c.data[0] : -1);
    }
    return out;
  }
  static bool WaitResults(size_t n) {
    return zq_test::WaitFor([&] { return Results().size() >= n; });
  }

  // Request and the board's version and packet-count exchange.
  void Begin(uint16_t msgId) {
    Request(msgId);
    const BoardFrame f0 = Expect(COM_UPDATEREQUEST);
    EXPECT_EQ(f0.msgId, msgId);
    EXPECT_EQ(f0.data, (Bytes{0, 0}));
    Board(COM_VERSIONINFO, Be16(100));
    const BoardFrame f1 = Expect(COM_VERSIONINFO);
    EXPECT_EQ(f1.msgId, 0xFFFF);
    EXPECT_EQ(f1.data, (Bytes{1, 0, 0x30, 0x0C}));  // version 123 as 12300
    Board(COM_PACKETNUM, {});
    EXPECT_EQ(Expect(COM_PACKETNUM).data, Be16(8));
    EXPECT_TRUE(OTA_IsComUpdating());
  }

  std::string m_fw;
  Bytes m_image;
  station::ManualClock m_clock{5000};
};

TEST_F(FwUpdateTest, WholeExchangeWithA1000ByteImage) {
  Begin(0x1234);
  for (int p = 1; p <= 8; ++p) {
    Board(COM_FIRMWAREDATA, Be16(static_cast<uint32_t>(p)));
    const BoardFrame f = Expect(COM_FIRMWAREDATA);
    ASSERT_EQ(f.data.size(), 130u) << p;
    EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 2), Be16(static_cast<uint32_t>(p)));
    Bytes want(128, 0);
    const size_t from = static_cast<size_t>(p - 1) * 128;
    const size_t n = std::min<size_t>(128, m_image.size() - from);  // packet 8: 104 bytes and 24 zeros
    std::copy(m_image.begin() + static_cast<long>(from), m_image.begin() + static_cast<long>(from + n), want.begin());
    EXPECT_EQ(Bytes(f.data.begin() + 2, f.data.end()), want) << p;
  }
  EXPECT_TRUE(Log().WaitLine("##########__UPDATE_##########: function = 0xF3, packetNo = [8], process = [100%]"));
  const uint32_t sum = Checksum(m_image);
  const Bytes confirm = {0, 8, static_cast<uint8_t>(sum >> 24), static_cast<uint8_t>(sum >> 16),
                         static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
  Board(COM_FINISHEDCONF, confirm);
  Bytes answer = confirm;
  answer.push_back(1);
  answer.push_back(0);
  EXPECT_EQ(Expect(COM_FINISHEDCONF).data, answer);
  // The link closes once the answer is out, and stays closed while the board restarts.
  ASSERT_TRUE(zq_test::WaitFor([] { return OTA_GetStats().closes >= 1; }));
  EXPECT_EQ(OTA_GetStats().reopens, 0u);
  EXPECT_TRUE(Results().empty());

  Tick(2 * 6000 / 50);  // 12 s: the success report
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Results()[0], std::make_pair(0x1234, 3));
  EXPECT_FALSE(OTA_IsRunning());
  EXPECT_FALSE(OTA_IsComUpdating());
  ASSERT_TRUE(zq_test::WaitFor([] { return OTA_GetStats().reopens >= 1 && Com_IsRunning(); }));

  // Nothing reports again: not the overall limit, not a late failure from the board.
  m_clock.AdvanceMs(kOtaOverallLimitMs + 1);
  Tick(3 * kTicksPer10s);
  Deliver(COM_FAILEDCONF, {});
  // A new request starts again over the reopened link; its missing image is refused at once.
  unlink((m_fw + "/power/a.bin").c_str());
  Request(0x2222);
  ASSERT_TRUE(WaitResults(2));
  const std::vector<std::pair<int, int>> want = {{0x1234, 3}, {0x2222, 2}};
  EXPECT_EQ(Results(), want);
  WriteImage('a', m_image);
  Request(0x3333);
  EXPECT_EQ(Expect(COM_UPDATEREQUEST).msgId, 0x3333);
}

TEST_F(FwUpdateTest, NoProgressFailsAtTheFirstCheck) {
  Request(0x0101);
  Expect(COM_UPDATEREQUEST);
  Board(COM_VERSIONINFO, Be16(100));
  Expect(COM_VERSIONINFO);
  const std::string cnf = Env::Get().Root() + "/ubi/conf/pellmar/userCnf.json";
  unlink(cnf.c_str());
  Tick(kTicksPer10s);  // 10 s after the request: 0xF1 alone is no progress
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Results()[0], std::make_pair(0x0101, 2));
  EXPECT_TRUE(Log().WaitLine("!!!m4 update progress error!!!", 5));
  EXPECT_TRUE(zq_test::WaitFor([&] { return access(cnf.c_str(), F_OK) == 0; }));  // configuration saved
  EXPECT_FALSE(OTA_IsRunning());
}

TEST_F(FwUpdateTest, OverallLimitOfTwentyMinutes) {
  Begin(0x0202);
  // The clock passes 20 minutes while the board keeps going, so the progress check passes and
  // only the overall limit ends the update.
  m_clock.AdvanceMs(kOtaOverallLimitMs + 1);
  Board(COM_FIRMWAREDATA, Be16(1));
  Expect(COM_FIRMWAREDATA);
  Tick(kTicksPer10s);
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Results()[0], std::make_pair(0x0202, 2));
  EXPECT_EQ(Results().size(), 1u);
  EXPECT_EQ(Log().Count("!!!m4 update progress error!!!"), 0);
  EXPECT_FALSE(OTA_IsComUpdating());
}

TEST_F(FwUpdateTest, RefusalsWhileAnUpdateRuns) {
  // Board update messages without an update change nothing and get no answer.
  const uint64_t before = Outgoing();
  Deliver(COM_PACKETNUM, {});
  Deliver(COM_FIRMWAREDATA, Be16(1));
  Deliver(COM_FINISHEDCONF, {0, 8, 0, 0, 0, 0});
  Deliver(COM_FAILEDCONF, {});
  EXPECT_EQ(Outgoing(), before);
  EXPECT_FALSE(OTA_IsComUpdating());
  EXPECT_EQ(OTA_GetStats().reports, 0u);

  Begin(0x0303);
  // A second request changes nothing: no second 0xF0, the first msg_id stays.
  WriteVersion("a456\n");
  Request(0x0404);
  ASSERT_TRUE(Log().WaitLine("##########__UPDATE_##########: an update runs, request ignored"));
  // Packet 0 does not exist.
  const uint64_t out = Outgoing();
  Deliver(COM_FIRMWAREDATA, Be16(0));
  EXPECT_EQ(Outgoing(), out);
  // The board gives up: answered, reported once with the first request's msg_id.
  Board(COM_FAILEDCONF, {});
  EXPECT_EQ(Expect(COM_FAILEDCONF).data, (Bytes{0, 0}));
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Results()[0], std::make_pair(0x0303, 2));
  EXPECT_FALSE(OTA_IsComUpdating());
  // The next request starts again, with the new version file.
  Request(0x0505);
  EXPECT_EQ(Expect(COM_UPDATEREQUEST).msgId, 0x0505);
  Board(COM_VERSIONINFO, Be16(100));
  EXPECT_EQ(Expect(COM_VERSIONINFO).data, (Bytes{1, 0, 0xB2, 0x20}));  // 45600
}

TEST_F(FwUpdateTest, ChecksumMismatchFailsAndTheLinkComesBack) {
  Begin(0x0606);
  const uint32_t sum = Checksum(m_image) + 1;
  const Bytes confirm = {0, 8, static_cast<uint8_t>(sum >> 24), static_cast<uint8_t>(sum >> 16),
                         static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
  Board(COM_FINISHEDCONF, confirm);
  Bytes answer = confirm;
  answer.push_back(0);
  answer.push_back(0);
  EXPECT_EQ(Expect(COM_FINISHEDCONF).data, answer);
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(Results()[0], std::make_pair(0x0606, 2));
  ASSERT_TRUE(zq_test::WaitFor([] { return OTA_GetStats().reopens >= 1 && Com_IsRunning(); }));
  // The right checksum with the wrong packet count is no match either.
  Begin(0x0707);
  const uint32_t good = Checksum(m_image);
  Board(COM_FINISHEDCONF, {0, 7, static_cast<uint8_t>(good >> 24), static_cast<uint8_t>(good >> 16),
                           static_cast<uint8_t>(good >> 8), static_cast<uint8_t>(good)});
  EXPECT_EQ(Expect(COM_FINISHEDCONF).data[6], 0);
  ASSERT_TRUE(WaitResults(2));
  EXPECT_EQ(Results()[1], std::make_pair(0x0707, 2));
}

struct RefusedCase {
  const char* name;
  const char* version;  // null: no version file
  long long image;      // bytes of a.bin, -1 none (above 1 MiB a sparse file)
  const char* form;     // "file", "link", "user" (not owned by root), "group", "other" (writable)
  const char* log;      // a line the refusal logs (null: not checked)
};

TEST_F(FwUpdateTest, FilesThatAreRefused) {
  const RefusedCase cases[] = {
      {"no version file", nullptr, 1000, "file", nullptr},
      {"twelve entries", "a001b002c003d004e005f006g007h008i009j010k011l012\n", 1000, "file", nullptr},
      {"no end within 50 characters", "a123xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 1000, "file", nullptr},
      {"no image", "a123\n", -1, "file", nullptr},
      {"empty image", "a123\n", 0, "file", nullptr},
      {"image is a link", "a123\n", 1000, "link", nullptr},
      {"image not owned by root", "a123\n", 1000, "user", nullptr},
      {"image writable by the group", "a123\n", 1000, "group", nullptr},
      {"image writable by others", "a123\n", 1000, "other", nullptr},
      // 65535 packets of 128 bytes is all the exchange counts; 4 GiB + 1000 bytes would read as
      // 1000 bytes in a 32-bit long.
      {"image one byte more than 65535 packets", "a123\n", kOtaImageMaxBytes + 1, "file",
       "##########__UPDATE_##########: image a.bin refused (8388481 bytes, more than the 8388480 an update can carry)"},
      {"image of 4 GiB + 1000 bytes", "a123\n", (1LL << 32) + 1000, "file",
       "##########__UPDATE_##########: image a.bin refused (4294968296 bytes, more than the 8388480 an update can carry)"},
  };
  const std::string image = m_fw + "/power/a.bin";
  const std::string real = m_fw + "/power/real.bin";
  uint16_t id = 0x4000;
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((m_fw + "/version_power.txt").c_str());
    if (c.version != nullptr) WriteVersion(c.version);
    unlink(image.c_str());
    unlink(real.c_str());
    const std::string form = c.form;
    if (c.image > (1 << 20)) {
      WriteImage('a', {});
      ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(c.image)), 0);
    } else if (c.image >= 0) {
      WriteImage('a', Image(static_cast<size_t>(c.image)));
      if (form == "link") {
        ASSERT_EQ(rename(image.c_str(), real.c_str()), 0);
        ASSERT_EQ(symlink(real.c_str(), image.c_str()), 0);
      }
      if (form == "user") {
        ASSERT_EQ(chown(image.c_str(), 1000, 1000), 0);
      }
      if (form == "group") chmod(image.c_str(), 0664);
      if (form == "other") chmod(image.c_str(), 0646);
    }
    const size_t n = Results().size();
    Request(++id);
    ASSERT_TRUE(WaitResults(n + 1));
    EXPECT_EQ(Results()[n], std::make_pair(static_cast<int>(id), 2));
    EXPECT_FALSE(OTA_IsRunning());
    if (c.log != nullptr) {
      EXPECT_TRUE(Log().WaitLine(c.log));
    }
  }
  // None of them asked the board: the first 0xF0 it sees is the one of a good request.
  unlink(real.c_str());
  WriteVersion("a123\n");
  WriteImage('a', m_image);
  Request(0x5000);
  EXPECT_EQ(Expect(COM_UPDATEREQUEST).msgId, 0x5000);
}

TEST_F(FwUpdateTest, TheMemoryCardServesWhenTmpHoldsNoFirmware) {
  const std::string media = Env::Get().Root() + "/media/mmcblk0p1/firmware";
  pellmar_test::MakeDirs(media + "/power");
  common_test::WriteFile(media + "/version_power.txt", "c321\n");
  const Bytes image = Image(200);
  common_test::WriteFile(media + "/power/c.bin", std::string(image.begin(), image.end()));
  chmod((media + "/power/c.bin").c_str(), 0644);
  unlink((m_fw + "/version_power.txt").c_str());
  unlink((m_fw + "/power/a.bin").c_str());
  rmdir((m_fw + "/power").c_str());
  Request(0x6000);
  EXPECT_EQ(Expect(COM_UPDATEREQUEST).msgId, 0x6000);
  EXPECT_EQ(OTA_GetVersionInfo(0).filemark, 'c');
  EXPECT_EQ(OTA_GetVersionInfo(0).blocknum, 2);
  Board(COM_PACKETNUM, {});
  EXPECT_EQ(Expect(COM_PACKETNUM).data, Be16(2));
  Board(COM_FIRMWAREDATA, Be16(2));
  const BoardFrame f = Expect(COM_FIRMWAREDATA);
  ASSERT_EQ(f.data.size(), 130u);
  EXPECT_EQ(Bytes(f.data.begin() + 2, f.data.begin() + 74), Bytes(image.begin() + 128, image.end()));
  unlink((media + "/version_power.txt").c_str());
  unlink((media + "/power/c.bin").c_str());
}

}  // namespace
