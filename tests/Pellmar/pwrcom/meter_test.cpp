// The external energy meter end to end: a socat pseudo-terminal joins the controller's
// dev/ttymxc3 to a libmodbus RTU server that plays the SDM120, SDM54 or EM340; the reply decoder
// on its own as a table; the backup files under kill -9, beside planted names and when they cannot
// be written.
#include <fcntl.h>
#include <modbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Meter.h"
#include "dlog.h"
#include "libzq.h"
#include "log_sink.h"
#include "mono_clock.h"
#include "pellmar_test_util.h"
#include "planted_names.h"
#include "pwrcom_deal.h"
#include "zq_test_util.h"

namespace {

using pellmar_test::Bytes;

// ---- the meter: a libmodbus RTU server on the far end of the line ---------------------------

class MeterServer {
 public:
  enum Mode { kAnswer, kException, kBadCrc, kSilent };

  MeterServer() : m_map(modbus_mapping_new(0, 0, 0, 0x200)) {}
  ~MeterServer() {
    Stop();
    modbus_mapping_free(m_map);
  }

  bool Start(const std::string& path, int baud) {
    m_ctx = modbus_new_rtu(path.c_str(), baud, 'N', 8, 1);
    if (m_ctx == nullptr) return false;
    modbus_set_slave(m_ctx, 1);
    if (modbus_connect(m_ctx) != 0) return false;
    modbus_set_indication_timeout(m_ctx, 0, 100000);
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_ctx != nullptr) {
      modbus_close(m_ctx);
      modbus_free(m_ctx);
      m_ctx = nullptr;
    }
  }

  void SetMode(Mode m) { m_mode = m; }
  // An SDM float: two registers, high word first.
  void SetFloat(uint16_t reg, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    Set(reg, static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits));
  }
  // An EM340 integer: two registers, low word first.
  void SetInt(uint16_t reg, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    Set(reg, static_cast<uint16_t>(u), static_cast<uint16_t>(u >> 16));
  }
  // (start, count) of every read request, in order.
  std::vector<std::pair<int, int>> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
  }

 private:
  void Set(uint16_t reg, uint16_t first, uint16_t second) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map->tab_input_registers[reg] = first;
    m_map->tab_input_registers[reg + 1] = second;
  }

  void Run() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!m_stop) {
      const int rc = modbus_receive(m_ctx, query);
      if (rc <= 0) continue;  // time-out, another address, or a broken request
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.emplace_back(query[2] << 8 | query[3], query[4] << 8 | query[5]);
      switch (m_mode.load()) {
        case kAnswer: modbus_reply(m_ctx, query, rc, m_map); break;
        case kException: modbus_reply_exception(m_ctx, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE); break;
        case kBadCrc: {
          // A well-formed reply of two registers whose CRC is off by one bit.
          uint8_t out[9] = {1, 4, 4, 0x44, 0x9A, 0x51, 0xEC};
          const uint16_t crc = ModBusCRC(out, 7) ^ 1;
          out[7] = static_cast<uint8_t>(crc);
          out[8] = static_cast<uint8_t>(crc >> 8);
          if (write(modbus_get_socket(m_ctx), out, sizeof(out)) != sizeof(out)) {
          }
          break;
        }
        case kSilent: break;
      }
    }
  }

  modbus_t* m_ctx = nullptr;
  modbus_mapping_t* m_map = nullptr;
  std::atomic<bool> m_stop{false};
  std::atomic<Mode> m_mode{kAnswer};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::pair<int, int>> m_requests;
};

// One station root for the program (the root is read once per process), with the log sink.
struct World {
  pellmar_test::StationTree tree;
  pellmar_test::LogSink log;
  bool ready = false;
  static World& Get() {
    static World* w = [] {
      auto* world = new World();
      world->tree.Prepare();
      setenv("STATION_ROOT", world->tree.Root().c_str(), 1);
      world->ready = world->log.Start(world->tree.Root()) && InitDlog(world->ProcessLog().c_str()) == 0;
      return world;
    }();
    return *w;
  }
  std::string Dir() const { return tree.Root() + "/ubi/conf/pellmar/"; }
  std::string ProcessLog() const { return tree.Root() + "/pellmar.log"; }
};

Bytes ReadBytes(const std::string& path) {
  const std::string s = common_test::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The backup record of an energy: 4 bytes little-endian, their CRC low byte first, two zeros.
Bytes Record(uint32_t e) {
  Bytes r = {static_cast<uint8_t>(e), static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e >> 16),
             static_cast<uint8_t>(e >> 24)};
  const uint16_t crc = ModBusCRC(r.data(), 4);
  r.push_back(static_cast<uint8_t>(crc));
  r.push_back(static_cast<uint8_t>(crc >> 8));
  r.push_back(0);
  r.push_back(0);
  return r;
}

class MeterLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World& w = World::Get();
    ASSERT_TRUE(w.ready);
    unlink((w.Dir() + "meter.bak").c_str());
    unlink((w.Dir() + "meter_copy.bak").c_str());
    w.log.Clear();
    m_dev = w.tree.Root() + "/dev/ttymxc3";
    m_far = w.tree.Root() + "/meterline";
    ASSERT_TRUE(m_socat.Start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + m_dev,
                               "pty,raw,echo=0,link=" + m_far}));
    ASSERT_TRUE(zq_test::WaitFor([&] { return Exists(m_dev) && Exists(m_far); })) << m_socat.Output();
  }
  void TearDown() override {
    Meter_Uninit();
    Meter_SetClock(nullptr);
    m_server.Stop();
    m_socat.Kill(SIGTERM);
  }

  // Starts the meter of this model and the controller's meter threads.
  void Begin(int model) {
    ASSERT_TRUE(m_server.Start(m_far, model == kMeterSDM120 ? 2400 : 9600));
    MeterType_SetBlockNum(model);
    PwrCom_SetMeterType(model);
    ASSERT_EQ(Meter_Init(), 0);
  }

  // Waits until the reply thread has taken n more replies.
  bool WaitReplies(uint64_t n) {
    const uint64_t from = Meter_GetStats().replies;
    return zq_test::WaitFor([&] { return Meter_GetStats().replies >= from + n; });
  }
  // Waits until the reply thread has made n more turns.
  bool WaitTurns(uint64_t n) {
    const uint64_t from = Meter_GetStats().turns;
    return zq_test::WaitFor([&] { return Meter_GetStats().turns >= from + n; });
  }

  std::string m_dev, m_far;
  station::ManualClock m_clock{1000000};  // outlives the meter threads (stopped in TearDown)
  zq_test::Process m_socat;
  MeterServer m_server;
};

// ---- the decoder ------------------------------------------------------------------------------

Bytes Reply(const Bytes& values, uint8_t fc = 4, int count = -1) {
  Bytes r = {1, fc, static_cast<uint8_t>(count < 0 ? values.size() : static_cast<size_t>(count))};
  r.insert(r.end(), values.begin(), values.end());
  const uint16_t crc = ModBusCRC(r.data(), static_cast<unsigned>(r.size()));
  r.push_back(static_cast<uint8_t>(crc));
  r.push_back(static_cast<uint8_t>(crc >> 8));
  return r;
}
Bytes F(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 8),
          static_cast<uint8_t>(b)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// [1][0x84][exception code 4][CRC]
Bytes Exception() {
  Bytes r = {1, 0x84, 4};
  const uint16_t crc = ModBusCRC(r.data(), 3);
  r.push_back(static_cast<uint8_t>(crc));
  r.push_back(static_cast<uint8_t>(crc >> 8));
  return r;
}

struct DecodeCase {
  const char* name;
  int model;
  Bytes reply;
  bool withVoltage;  // the record already holds a voltage reading
  METER_REPLY_T result;
  uint32_t volA, volC, curA, curC, energy;  // the record afterwards (voltage preset: 2200)
};

TEST(MeterDecode, RepliesAsTheMetersSendThem) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Bytes badCrc = Reply(F(1234.56f));
  badCrc.back() ^= 0x40;
  Bytes shortReply = Reply(Cat({F(1234.56f), F(0)}), 4, 4);  // says 4 bytes, carries 8
  const DecodeCase cases[] = {
      {"SDM54 voltages and currents", kMeterSDM54,
       Reply(Cat({F(230.1f), F(230.1f), F(230.1f), F(16.0f), F(16.0f), F(16.0f)})), false,
       kMeterReplyValues, 2301, 2301, 1600, 1600, 0},
      {"SDM54 energy", kMeterSDM54, Reply(F(1234.56f)), true, kMeterReplyEnergy, 2200, 0, 0, 0, 123456},
      {"SDM120 voltage and current", kMeterSDM120,
       Reply(Cat({F(229.5f), F(0), F(0), F(7.5f)})), false, kMeterReplyValues, 2295, 0, 750, 0, 0},
      {"SDM120 energy before any voltage", kMeterSDM120, Reply(F(1234.56f)), false, kMeterReplyNoVoltage, 0, 0, 0, 0, 0},
      {"EM340 voltages, low word first", kMeterEM340,
       Reply({0x08, 0xFD, 0, 0, 0x08, 0xFE, 0, 0, 0x08, 0xFC, 0, 0}), false, kMeterReplyValues, 2301, 2300, 0, 0, 0},
      {"EM340 energy in 0.1 kWh", kMeterEM340, Reply({0x30, 0x39, 0, 0, 0, 0}), true, kMeterReplyEnergy, 2200, 0, 0, 0, 123450},
      {"wrong CRC", kMeterSDM54, badCrc, true, kMeterReplyCrcError, 2200, 0, 0, 0, 0},
      {"exception reply", kMeterSDM54, Exception(), true, kMeterReplyException, 2200, 0, 0, 0, 0},
      {"function code 3", kMeterSDM54, Reply(F(1234.56f), 3), true, kMeterReplyMalformed, 2200, 0, 0, 0, 0},
      {"byte count and length differ", kMeterSDM54, shortReply, true, kMeterReplyMalformed, 2200, 0, 0, 0, 0},
      {"NaN energy", kMeterSDM54, Reply(F(nan)), true, kMeterReplyRefused, 2200, 0, 0, 0, 0},
      {"negative energy", kMeterSDM120, Reply(F(-5.0f)), true, kMeterReplyRefused, 2200, 0, 0, 0, 0},
      {"energy too large for the record", kMeterSDM120, Reply(F(5.0e7f)), true, kMeterReplyRefused, 2200, 0, 0, 0, 0},
      {"one NaN phase refuses all three", kMeterSDM54,
       Reply(Cat({F(230.1f), F(nan), F(230.1f), F(16.0f), F(16.0f), F(16.0f)})), true, kMeterReplyRefused, 2200, 0, 0, 0, 0},
      {"EM340 negative energy", kMeterEM340, Reply({0xFF, 0xFF, 0xFF, 0xFF, 0, 0}), true, kMeterReplyRefused, 2200, 0, 0, 0, 0},
      {"a byte count the model does not read", kMeterSDM120, Reply(Cat({F(1), F(2)})), true, kMeterReplyIgnored, 2200, 0, 0, 0, 0},
  };
  for (const DecodeCase& c : cases) {
    const Bytes& reply = c.reply;
    EXTMETER_DATA_T rec{};
    if (c.withVoltage) rec.Vol_A = 2200;
    EXPECT_EQ(Meter_DecodeReply(c.model, reply.data(), static_cast<int>(reply.size()), &rec), c.result) << c.name;
    EXPECT_EQ(rec.Vol_A, c.volA) << c.name;
    EXPECT_EQ(rec.Vol_C, c.volC) << c.name;
    EXPECT_EQ(rec.Cur_A, c.curA) << c.name;
    EXPECT_EQ(rec.Cur_C, c.curC) << c.name;
    EXPECT_EQ(rec.meterValue, c.energy) << c.name;
  }
  // A reply from an address without a record.
  Bytes other = Reply(F(1.0f));
  other[0] = 9;
  const uint16_t crc = ModBusCRC(other.data(), 7);
  other[7] = static_cast<uint8_t>(crc);
  other[8] = static_cast<uint8_t>(crc >> 8);
  EXTMETER_DATA_T rec{};
  EXPECT_EQ(Meter_DecodeReply(kMeterSDM54, other.data(), 9, &rec), kMeterReplyOtherAddress);
}

// ---- end to end --------------------------------------------------------------------------------

struct ModelCase {
  const char* name;
  int model;
  std::vector<std::pair<int, int>> cycle;  // (start, count) of one request cycle
  uint32_t volA, volC, curA, energy;
  const char* energyLine;
};

const ModelCase kModels[] = {
      {"SDM120", kMeterSDM120, {{0x0000, 8}, {0x0156, 2}}, 2301, 0, 1600, 123456, "SDM120---Power:1234.6"},
      {"SDM54", kMeterSDM54, {{0x0000, 12}, {0x0034, 4}, {0x0156, 2}}, 2301, 2301, 1600, 123456,
       "SDM54_M---Energy:1234.6kWh"},
      {"EM340", kMeterEM340, {{0x0000, 6}, {0x0034, 3}}, 2301, 2301, 0, 123450, "EM340---Energy:1234.5kWh"},
};

class MeterModelTest : public MeterLineTest, public ::testing::WithParamInterface<int> {};

TEST_P(MeterModelTest, IsReadAndItsEnergySaved) {
  const ModelCase& c = kModels[GetParam()];
  if (c.model == kMeterEM340) {
    for (uint16_t r : {0, 2, 4}) m_server.SetInt(r, 2301);
    m_server.SetInt(0x0034, 12345);
  } else {
    for (uint16_t r : {0, 2, 4}) m_server.SetFloat(r, 230.1f);
    for (uint16_t r : {6, 8, 10}) m_server.SetFloat(r, 16.0f);
    m_server.SetFloat(0x0034, 7360.0f);
    m_server.SetFloat(0x0156, 1234.56f);
  }
  Begin(c.model);
  ASSERT_TRUE(zq_test::WaitFor([] { return Meter_GetStats().backups >= 1; }));
  const EXTMETER_DATA_T m = Meter_GetData(0);
  EXPECT_EQ(m.Vol_A, c.volA);
  EXPECT_EQ(m.Vol_C, c.volC);
  EXPECT_EQ(m.Cur_A, c.curA);
  EXPECT_EQ(m.meterValue, c.energy);
  EXPECT_EQ(m.CommErrFlag, 0);
  if (c.model == kMeterSDM54) {
    EXPECT_EQ(m.power, 736u);
  }
  // 1234.56 kWh is saved as 0x40 0xE2 0x01 0x00, the CRC, two zeros; meter.bak is gone.
  const World& w = World::Get();
  EXPECT_EQ(ReadBytes(w.Dir() + "meter_copy.bak"), Record(c.energy));
  if (c.energy == 123456) {
    EXPECT_EQ(ReadBytes(w.Dir() + "meter_copy.bak"), (Bytes{0x40, 0xE2, 0x01, 0x00, 0xB4, 0x42, 0, 0}));
  }
  EXPECT_FALSE(Exists(w.Dir() + "meter.bak"));
  EXPECT_TRUE(World::Get().log.WaitLine(c.energyLine));
  // The power-board link takes the meter's count in place of the board's.
  EXPECT_EQ(PwrCom_SubstituteEnergy(5), c.energy);

  // Further cycles with the same energy write nothing; a new energy is written once.
  ASSERT_TRUE(zq_test::WaitFor([&] { return m_server.RequestCount() >= 2 * c.cycle.size() + 1; }));
  ASSERT_TRUE(WaitReplies(static_cast<uint64_t>(c.cycle.size())));
  EXPECT_EQ(Meter_GetStats().backups, 1u);
  if (c.model == kMeterEM340) {
    m_server.SetInt(0x0034, 13000);
  } else {
    m_server.SetFloat(0x0156, 1300.0f);
  }
  ASSERT_TRUE(zq_test::WaitFor([] { return Meter_GetStats().backups >= 2; }));
  EXPECT_EQ(ReadBytes(w.Dir() + "meter_copy.bak"), Record(130000));
  // The request cycle, in order, all to address 1 with function 4 (the server checks both).
  const auto seen = m_server.Requests();
  ASSERT_GE(seen.size(), c.cycle.size() * 2);
  for (size_t i = 0; i < c.cycle.size() * 2; ++i) EXPECT_EQ(seen[i], c.cycle[i % c.cycle.size()]) << i;
}

INSTANTIATE_TEST_SUITE_P(Models, MeterModelTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kModels[i.param].name); });

TEST_F(MeterLineTest, ExceptionAndBadCrcRepliesLeaveTheEnergy) {
  m_server.SetFloat(0, 230.0f);
  m_server.SetFloat(0x0156, 100.0f);
  Begin(kMeterSDM120);
  ASSERT_TRUE(zq_test::WaitFor([] { return Meter_GetData(0).meterValue == 10000; }));
  m_server.SetFloat(0x0156, 200.0f);
  m_server.SetMode(MeterServer::kException);
  const uint64_t rejected = Meter_GetStats().rejected;
  ASSERT_TRUE(zq_test::WaitFor([&] { return Meter_GetStats().rejected >= rejected + 3; }));
  EXPECT_EQ(Meter_GetData(0).meterValue, 10000u);
  EXPECT_EQ(Meter_GetData(0).CommErrFlag, 0);  // an exception still shows a live meter
  EXPECT_EQ(ReadBytes(World::Get().Dir() + "meter_copy.bak"), Record(10000));

  m_server.SetMode(MeterServer::kBadCrc);
  EXPECT_TRUE(World::Get().log.WaitLine("meter ModBus-CRC ERROR", 2));
  EXPECT_EQ(Meter_GetData(0).meterValue, 10000u);
  EXPECT_EQ(Meter_GetStats().backups, 1u);

  m_server.SetMode(MeterServer::kAnswer);
  EXPECT_TRUE(zq_test::WaitFor([] { return Meter_GetData(0).meterValue == 20000; }));
}

// The count sent onward never goes back: a reading below the saved count is neither saved nor
// taken by the power-board link until the meter passes the count again, and one line names the
// drop (the meter's clock stands still, so the once-a-minute repeat cannot come).
TEST_F(MeterLineTest, AReadingBelowTheSavedCountLeavesTheCountUntilTheMeterPassesIt) {
  Meter_SetClock(&m_clock);
  m_server.SetFloat(0, 230.0f);
  const struct {
    float kwh;          // the meter's reading
    uint32_t reading;   // the same in 0.01 kWh
    uint32_t count;     // the count sent onward and saved afterwards
  } steps[] = {{1510.5f, 151050, 151050}, {1400.0f, 140000, 151050}, {1400.5f, 140050, 151050}, {1511.0f, 151100, 151100}};
  m_server.SetFloat(0x0156, steps[0].kwh);
  Begin(kMeterSDM120);
  const std::string copy = World::Get().Dir() + "meter_copy.bak";
  for (const auto& s : steps) {
    SCOPED_TRACE(s.kwh);
    m_server.SetFloat(0x0156, s.kwh);
    ASSERT_TRUE(zq_test::WaitFor([&] { return Meter_GetData(0).meterValue == s.reading; }));
    // Two replies later the reading's save, or its refusal, is done.
    ASSERT_TRUE(WaitReplies(2));
    EXPECT_EQ(PwrCom_SubstituteEnergy(5), s.count);
    EXPECT_EQ(ReadBytes(copy), Record(s.count));
    EXPECT_FALSE(Exists(World::Get().Dir() + "meter.bak"));
  }
  std::vector<std::string> named;
  for (const std::string& line : World::Get().log.Lines()) {
    if (line.find("below the saved count") != std::string::npos) named.push_back(line);
  }
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], "meter energy 1400.00kWh is below the saved count 1510.50kWh: the count stays");
}

TEST_F(MeterLineTest, ASilentMeterIsFlaggedAfterTwentySecondsAndClearedByItsNextReply) {
  station::ManualClock& clock = m_clock;
  Meter_SetClock(&clock);
  m_server.SetFloat(0, 230.0f);
  Begin(kMeterSDM120);
  ASSERT_TRUE(WaitReplies(1));
  m_server.SetMode(MeterServer::kSilent);
  // Two unanswered requests later nothing can still be on its way.
  const size_t asked = m_server.RequestCount();
  ASSERT_TRUE(zq_test::WaitFor([&] { return m_server.RequestCount() >= asked + 2; }));
  ASSERT_TRUE(WaitTurns(2));
  const uint32_t alive = static_cast<uint32_t>(Meter_GetData(0).alivetick);
  EXPECT_EQ(alive, 1000000u);

  clock.SetMs(alive + EXTMETER_TIMEOUT);  // exactly 20 s: not yet
  ASSERT_TRUE(WaitTurns(3));
  EXPECT_EQ(Meter_GetData(0).CommErrFlag, 0);
  clock.AdvanceMs(1);
  EXPECT_TRUE(zq_test::WaitFor([] { return Meter_GetData(0).CommErrFlag == 1; }));
  for (int i = 1; i < METER_NUM; ++i) EXPECT_EQ(Meter_GetData(i).CommErrFlag, 1) << i;  // absent ones too
  EXPECT_EQ(Meter_GetData(0).Vol_A, 2300u);  // the last values stay
  // The rise is logged once, naming the meter, though the flag is set again 20 s on.
  World& w = World::Get();
  const std::string lost = "meter SDM120 (address 1) lost: no valid reply for 20 s";
  EXPECT_TRUE(w.log.WaitLine(lost));
  clock.AdvanceMs(EXTMETER_TIMEOUT + 1);
  ASSERT_TRUE(WaitTurns(3));
  EXPECT_EQ(w.log.Count(lost), 1);

  m_server.SetMode(MeterServer::kAnswer);
  EXPECT_TRUE(zq_test::WaitFor([] { return Meter_GetData(0).CommErrFlag == 0; }));
  EXPECT_EQ(Meter_GetData(1).CommErrFlag, 1);
  // And the clearing, once; the absent addresses, flagged on any station, are not reported.
  const std::string back = "meter SDM120 (address 1) answers again";
  EXPECT_TRUE(w.log.WaitLine(back));
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_EQ(w.log.Count(lost), 1);
  EXPECT_EQ(w.log.Count(back), 1);
  for (const std::string& line : w.log.Lines()) EXPECT_EQ(line.find("(address 2)"), std::string::npos) << line;
  // Both lines are in the process log too.
  const std::string processLog = common_test::ReadFile(w.ProcessLog());
  EXPECT_NE(processLog.find(lost), std::string::npos);
  EXPECT_NE(processLog.find(back), std::string::npos);
}

// ---- the backup under kill -9 -----------------------------------------------------------------

TEST(MeterBackup, KilledWritersAlwaysLeaveAWholeRecord) {
  World& w = World::Get();
  ASSERT_TRUE(w.ready);
  const std::string copy = w.Dir() + "meter_copy.bak";
  unlink(copy.c_str());
  unlink((w.Dir() + "meter.bak").c_str());
  const std::string writer = zq_test::SelfDir() + "/pellmar_meter_backup_writer";
  std::mt19937 rng(12345);
  uint32_t last = 0;
  for (int round = 0; round < 25; ++round) {
    zq_test::Process p;
    ASSERT_TRUE(p.Start({writer, std::to_string(last + 1)}));
    ASSERT_TRUE(p.WaitOutput("saved")) << p.Output();
    // Let it run a little while, a different time each round, then kill it mid-write.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    p.Kill(SIGKILL);
    const Bytes rec = ReadBytes(copy);
    ASSERT_EQ(rec.size(), 8u) << round;
    uint32_t e = 0;
    std::memcpy(&e, rec.data(), 4);
    ASSERT_EQ(rec, Record(e)) << round;
    ASSERT_GT(e, last) << round;  // the record moved on, never back
    last = e;
  }
  // The power-board link reads what the writers left.
  PwrCom_SetMeterType(kMeterSDM120);
  EXPECT_EQ(PwrCom_SubstituteEnergy(1), last);
  PwrCom_SetMeterType(0);
}


// ---- the backup beside planted names, and saves that cannot write ----------------------------

// Names someone may have planted in the folder: meter.bak (once written first, under its fixed name,
// and renamed to the copy) and the names the fresh temporary files come from. No save opens, cuts
// or follows them, and meter_copy.bak is a regular file of its own, mode 0644.
TEST(MeterBackup, SavesNeverOpenANamePlantedInTheFolder) {
  using pellmar_test::Plant;
  World& w = World::Get();
  ASSERT_TRUE(w.ready);
  const std::string folder = w.Dir().substr(0, w.Dir().size() - 1);
  unlink((w.Dir() + "meter.bak").c_str());
  unlink((w.Dir() + "meter_copy.bak").c_str());
  const std::vector<std::string> before = common_test::ListDir(folder);
  const struct {
    const char* name;
    Plant kind;
  } planted[] = {
      {"meter.bak", Plant::kLinkToVictim},          {"meter.bak", Plant::kDanglingLink},
      {"meter.bak", Plant::kRegularFile},           {"meter.bak", Plant::kFifo},
      {"meter_copy.bak.tmp", Plant::kLinkToVictim}, {"meter_copy.bak.tmpXXXXXX", Plant::kLinkToVictim},
      {"meter_copy.bak.tmpXXXXXX", Plant::kFifo},
  };
  uint32_t energy = 500;
  for (const auto& p : planted) {
    SCOPED_TRACE(std::string(pellmar_test::PlantName(p.kind)) + " at " + p.name);
    pellmar_test::PlantedNames names(folder);
    names.Add(p.name, p.kind);
    ASSERT_EQ(Meter_SaveBackup(++energy), 1);
    const Bytes rec = Record(energy);
    names.ExpectUntouched({{"meter_copy.bak", std::string(rec.begin(), rec.end()), 0644}}, before);
  }
}

// A save that cannot write logs "Meter write file error", returns -1 and leaves the last record,
// with no temporary file beside it.
TEST(MeterBackup, FailedSaveLogsAndKeepsTheLastRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "the folder is made unwritable by dropping root";
  World& w = World::Get();
  ASSERT_TRUE(w.ready);
  // The unprivileged saver passes through the root and may send to the log socket.
  ASSERT_EQ(chmod(w.tree.Root().c_str(), 0755), 0);
  ASSERT_EQ(chmod((w.tree.Root() + "/dev/log").c_str(), 0666), 0);
  const std::string folder = w.Dir().substr(0, w.Dir().size() - 1);
  unlink((w.Dir() + "meter.bak").c_str());
  ASSERT_EQ(Meter_SaveBackup(4000), 1);
  const std::vector<std::string> before = common_test::ListDir(folder);
  int failures = 0;
  for (const auto failure : {pellmar_test::SaveFailure::kFolderNotWritable, pellmar_test::SaveFailure::kFileTooLarge}) {
    SCOPED_TRACE(pellmar_test::SaveFailureName(failure));
    const common_test::ChildResult r = pellmar_test::RunFailingSave(failure, [] { return Meter_SaveBackup(4001); });
    EXPECT_EQ(r.exitCode, 255) << r.out;
    EXPECT_TRUE(w.log.WaitLine("Meter write file error", ++failures));
    EXPECT_EQ(ReadBytes(w.Dir() + "meter_copy.bak"), Record(4000));
    EXPECT_EQ(common_test::ListDir(folder), before);
  }
}

// Saves cut short leave their temporary files; the meter's start removes them, and only them.
TEST_F(MeterLineTest, StartRemovesTheTemporaryFilesOfSavesCutShort) {
  using pellmar_test::Plant;
  World& w = World::Get();
  const std::string folder = w.Dir().substr(0, w.Dir().size() - 1);
  const std::vector<std::string> before = common_test::ListDir(folder);
  common_test::WriteFile(w.Dir() + "meter_copy.bak.tmpq7RtZ0", "\x01\x02");
  pellmar_test::PlantedNames kept(folder);
  kept.Add("meter_copy.bak.tmpLINKED", Plant::kLinkToVictim);
  kept.Add("meter_copy.bak.tmp", Plant::kRegularFile);
  kept.Add("meter.bak.tmpABCDEF", Plant::kRegularFile);
  m_server.SetMode(MeterServer::kSilent);  // no reading, so no save of this run adds a file
  Begin(kMeterSDM120);
  kept.ExpectUntouched({}, before);
}

}  // namespace
