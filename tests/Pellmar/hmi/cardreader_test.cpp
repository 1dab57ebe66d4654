// The card reader and the card task: the reader frames as tables, and the reader thread end to
// end against a scripted VOB or KQ reader module on a socat pseudo-terminal (the controller's
// dev/ttymxc6), with the power board played on link_test_env.h's board pty and the OCPP service
// played by the test program on a private dbus-daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "card_task.h"
#include "cardreader.h"
#include "cardreader_api.h"
#include "link_test_env.h"
#include "ocpp.h"
#include "ocpp_link.h"
#include "pwrcom.h"
#include "pwrcom_deal.h"
#include "serial.h"
#include "userCnf.h"

namespace {

using link_test::BoardFrame;
using link_test::Call;
using link_test::Env;
using pellmar_test::Bytes;
using pellmar_test::Hex;

constexpr int kLongWaitMs = 45000;  // a reader lost during a card wait: the wait ends first

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- the frames, written out as the modules send them -------------------------------------------

uint8_t Xor(const Bytes& b, size_t from, size_t to) {
  uint8_t x = 0;
  for (size_t i = from; i < to; ++i) x = static_cast<uint8_t>(x ^ b[i]);
  return x;
}

// VOB: [len][type][status][L][data][~xor][03].
Bytes Vob(uint8_t type, uint8_t status, const Bytes& data) {
  Bytes f = {static_cast<uint8_t>(data.size() + 6), type, status, static_cast<uint8_t>(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(static_cast<uint8_t>(~Xor(f, 0, f.size())));
  f.push_back(0x03);
  return f;
}
Bytes VobAck() { return Vob(2, 0, {}); }
Bytes VobCard(const Bytes& uid, const Bytes& block) {
  return Vob(2, 0, Cat({{0x04, 0x00, 0x08, 0x00, static_cast<uint8_t>(uid.size())}, uid, block}));
}
// KQ reply: [02][cmd][status][len hi lo][data][xor cmd..data][03].
Bytes Kq(uint8_t cmd, uint8_t status, const Bytes& data) {
  Bytes f = {0x02, cmd, status, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(Xor(f, 1, f.size()));
  f.push_back(0x03);
  return f;
}
Bytes KqCard(uint16_t type, const Bytes& uid) {
  return Kq(0x10, 0, Cat({{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(uid.size())}, uid}));
}

Bytes Block(uint8_t first) {
  Bytes b(16);
  for (int i = 0; i < 16; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
  return b;
}

const Bytes kUid = {0x1A, 0x2B, 0x3C, 0x4D};

// ---- frame tables -----------------------------------------------------------------------------

struct VobCase {
  const char* name;
  Bytes read;
  bool card;
  Bytes sn;  // 16 bytes when card
};

TEST(CardReaderFrames, VobCardReports) {
  const Bytes uid15(15, 0x77);
  Bytes badCheck = VobCard(kUid, Block(0x40));
  badCheck[badCheck.size() - 2] ^= 0x01;
  Bytes badEnd = VobCard(kUid, Block(0x40));
  badEnd.back() = 0x02;
  Bytes shortRead = VobCard(kUid, Block(0x40));
  shortRead.pop_back();
  // The UID length says 40 bytes: the block would lie beyond the frame.
  Bytes uidBeyond = VobCard(kUid, Block(0x40));
  uidBeyond[8] = 40;
  uidBeyond[uidBeyond.size() - 2] = static_cast<uint8_t>(~Xor(uidBeyond, 0, uidBeyond.size() - 2));
  // No check: data length 0xFC and check byte 0xFF.
  Bytes noCheck = VobCard(kUid, Block(0x40));
  noCheck[3] = 0xFC;
  noCheck[noCheck.size() - 2] = 0xFF;
  Bytes failed = VobCard(kUid, Block(0x40));
  failed[2] = 0x01;
  failed[failed.size() - 2] = static_cast<uint8_t>(~Xor(failed, 0, failed.size() - 2));
  // The 4-byte UID card as a reader sends it, written out by hand.
  const Bytes literal = {0x1F, 0x02, 0x00, 0x19, 0x04, 0x00, 0x08, 0x00, 0x04, 0x1A, 0x2B, 0x3C, 0x4D,
                         0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B,
                         0x4C, 0x4D, 0x4E, 0x4F, 0xB3, 0x03};
  auto padded = [](const Bytes& u) {
    Bytes s(u);
    s.resize(16, 0);
    return s;
  };
  const VobCase cases[] = {
      {"literal", literal, true, padded(kUid)},
      {"after ack", Cat({VobAck(), VobCard(kUid, Block(0x40))}), true, padded(kUid)},
      {"uid 15", VobCard(uid15, Block(0x40)), true, padded(uid15)},
      {"uid 16 zeroed", VobCard(Bytes(16, 0x55), Block(0x40)), true, Bytes(16, 0)},
      {"no check", noCheck, true, padded(kUid)},
      {"bad check", badCheck, false, {}},
      {"bad end", badEnd, false, {}},
      {"short read", shortRead, false, {}},
      {"uid beyond frame", uidBeyond, false, {}},
      {"status not 0", failed, false, {}},
      {"ack alone", VobAck(), false, {}},
      {"too short for a card", Vob(2, 0, Bytes(24, 1)), false, {}},
      {"block frame", Vob(2, 0, Block(0)), false, {}},
  };
  for (const VobCase& c : cases) {
    uint8_t sn[16] = {};
    uint8_t data[16] = {};
    const bool got = VobParseCardReport(c.read.data(), static_cast<int>(c.read.size()), sn, data);
    EXPECT_EQ(got, c.card) << c.name;
    if (!got || !c.card) continue;
    EXPECT_EQ(Bytes(sn, sn + 16), c.sn) << c.name;
    EXPECT_EQ(Bytes(data, data + 16), Block(0x40)) << c.name;
  }
  // Block frames of the presence check: 22 bytes with status 0, alone or after an ack.
  uint8_t data[16];
  const Bytes good = Vob(2, 0, Block(0x10));
  EXPECT_TRUE(VobParseBlock(good.data(), static_cast<int>(good.size()), data));
  EXPECT_EQ(Bytes(data, data + 16), Block(0x10));
  const Bytes acked = Cat({VobAck(), Vob(2, 0, Block(0x20))});
  EXPECT_TRUE(VobParseBlock(acked.data(), static_cast<int>(acked.size()), data));
  EXPECT_EQ(Bytes(data, data + 16), Block(0x20));
  const Bytes refused = Vob(2, 1, Block(0x10));
  EXPECT_FALSE(VobParseBlock(refused.data(), static_cast<int>(refused.size()), data));
  const Bytes shortBlock = Vob(2, 0, Bytes(15, 1));
  EXPECT_FALSE(VobParseBlock(shortBlock.data(), static_cast<int>(shortBlock.size()), data));
}

struct KqCase {
  const char* name;
  Bytes read;
  bool frame;
  bool card;
};

TEST(CardReaderFrames, KqReplies) {
  Bytes badCheck = KqCard(0x0400, kUid);
  badCheck[badCheck.size() - 2] ^= 0x80;
  Bytes lenBeyond = KqCard(0x0400, kUid);
  lenBeyond[4] = 40;  // more data than was read
  Bytes uidBeyond = KqCard(0x0400, kUid);
  uidBeyond[7] = 5;  // one UID byte more than the data holds
  uidBeyond[uidBeyond.size() - 2] = Xor(uidBeyond, 1, uidBeyond.size() - 2);
  const KqCase cases[] = {
      {"card", KqCard(0x0400, kUid), true, true},
      {"uid 16", KqCard(0x0400, Bytes(16, 9)), true, true},
      {"uid 17", KqCard(0x0400, Bytes(17, 9)), true, false},
      {"no card", Kq(0x10, 0x5A, {}), true, false},
      {"probe answer", Kq(0x01, 0, {}), true, false},
      {"bad check", badCheck, false, false},
      {"length beyond read", lenBeyond, false, false},
      {"uid beyond data", uidBeyond, true, false},
      {"literal probe answer", {0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x03}, true, false},
  };
  for (const KqCase& c : cases) {
    KqReply r{};
    const bool frame = KqParseReply(c.read.data(), static_cast<int>(c.read.size()), &r);
    EXPECT_EQ(frame, c.frame) << c.name;
    if (!frame) continue;
    uint16_t type = 0;
    uint8_t sn[16];
    EXPECT_EQ(KqParseCard(r, &type, sn), c.card) << c.name;
    if (c.card) {
      EXPECT_EQ(type, 0x0400) << c.name;
    }
  }
  // The requests as the reader expects them.
  uint8_t out[16];
  ASSERT_EQ(KqBuildRequest(0x10, nullptr, 0, out, sizeof(out)), 6);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x02, 0x10, 0x00, 0x00, 0x10, 0x03}));
  const uint8_t block = 4;
  ASSERT_EQ(VobBuildFrame(2, 'G', &block, 1, out, sizeof(out)), 7);
  EXPECT_EQ(Bytes(out, out + 7), Vob(2, 'G', {4}));
}

// ---- the scripted reader module -----------------------------------------------------------------

enum class Family { kVob, kKq };

void PrintTo(Family f, std::ostream* os) { *os << (f == Family::kVob ? "VOB" : "KQ"); }

// A reader module on the far side of the card-reader pty. It answers the requests of its family
// and ignores the others; a card can be put down and taken away; every request is recorded.
class ScriptedReader {
 public:
  ScriptedReader(int fd, Family family) : m_fd(fd), m_family(family) {
    uint8_t junk[512];
    while (read(m_fd, junk, sizeof(junk)) > 0) {
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~ScriptedReader() {
    m_stop = true;
    m_thread.join();
  }

  void SetPlugged(bool on) { m_plugged = on; }
  void SetAnswers(bool wake, bool deviceQuery) {
    m_answerWake = wake;
    m_answerDevice = deviceQuery;
  }
  // Frames sent, 300 ms apart, before the report of the next card put down.
  void SetBadReports(const std::vector<Bytes>& frames) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bad = frames;
  }
  void PutCard(const Bytes& uid, const Bytes& block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uid = uid;
    m_block = block;
    m_card = true;
    m_arrived = true;
  }
  void SetBlock(const Bytes& block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_block = block;
  }
  void TakeCard() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_card = false;
    m_left = true;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  // Bytes the module has sent so far.
  size_t Written() const { return m_written; }
  Bytes LastWriteRequest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastWrite;
  }
  Bytes LastDetectRequest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastN;
  }
  int Count(const std::string& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& r : m_requests) n += r == request;
    return n;
  }

 private:
  void Write(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = write(m_fd, b.data() + done, b.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{m_fd, POLLOUT, 0};
        poll(&p, 1, 50);
      }
    }
    m_written += done;
  }

  Bytes CardReport() {
    return m_family == Family::kVob ? VobCard(m_uid, m_block) : KqCard(0x0400, m_uid);
  }

  // Called with m_mutex held; the frames to send.
  Bytes OnVob(const Bytes& f) {
    const uint8_t cmd = f[2];
    if (cmd == 'A') {
      m_auto = false;
      return m_answerDevice ? Vob(1, 0, Bytes(19, 0x31)) : Bytes();
    }
    if (cmd == 'N') {
      m_lastN = f;
      if (m_card && m_bad.empty()) return Cat({VobAck(), CardReport()});
      m_auto = true;
      return VobAck();
    }
    if (cmd == 'G') {
      if (!m_card) return Vob(2, 1, {});
      return Cat({VobAck(), Vob(2, 0, m_block)});
    }
    if (cmd == 'H') {
      m_lastWrite = f;
      return m_card ? VobAck() : Vob(2, 1, {});
    }
    return Bytes();
  }

  Bytes OnKq(uint8_t cmd) {
    if (cmd == 0x01) return Kq(0x01, 0, {});
    if (cmd == 0x10) return m_card && m_bad.empty() ? CardReport() : Kq(0x10, 0x5A, {});
    return Bytes();
  }

  // One read of requests: VOB frames, the 0x20 0x20 wake-up and KQ requests, in any order.
  Bytes Answer(const Bytes& in) {
    Bytes out;
    size_t i = 0;
    while (i < in.size()) {
      if (in[i] == 0x20 && i + 1 < in.size() && in[i + 1] == 0x20) {
        m_requests.push_back("wake");
        if (m_family == Family::kVob && m_answerWake) out = Cat({out, Vob(1, 0, {})});
        i += 2;
        continue;
      }
      if (in[i] == 0x02 && i + 6 <= in.size()) {
        const size_t n = 6u + static_cast<size_t>(in[i + 2] << 8 | in[i + 3]);
        if (i + n <= in.size() && in[i + n - 1] == 0x03 && Xor(in, i + 1, i + n - 2) == in[i + n - 2]) {
          m_requests.push_back(in[i + 1] == 0x01 ? "probe" : "query");
          if (m_family == Family::kKq) out = Cat({out, OnKq(in[i + 1])});
          i += n;
          continue;
        }
      }
      const size_t n = in[i];
      if (n >= 6 && i + n <= in.size() && in[i + n - 1] == 0x03 &&
          static_cast<uint8_t>(~Xor(in, i, i + n - 2)) == in[i + n - 2]) {
        m_requests.push_back(std::string(1, static_cast<char>(in[i + 2])));
        if (m_family == Family::kVob) out = Cat({out, OnVob(Bytes(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + n)))});
        i += n;
        continue;
      }
      ++i;
    }
    return out;
  }

  void Run() {
    auto nextBad = std::chrono::steady_clock::now();
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      Bytes in;
      if (poll(&p, 1, 20) > 0) {
        uint8_t buf[512];
        const ssize_t n = read(m_fd, buf, sizeof(buf));
        if (n > 0) in.assign(buf, buf + n);
      }
      Bytes out;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!in.empty() && m_plugged) out = Answer(in);
        if (m_plugged && m_card && !m_bad.empty() && std::chrono::steady_clock::now() >= nextBad) {
          // A module sending broken reports of the card first.
          out = Cat({out, m_bad.front()});
          m_bad.erase(m_bad.begin());
          nextBad = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
          if (m_bad.empty()) m_arrived = true;
        } else if (m_plugged && m_arrived && m_bad.empty() && std::chrono::steady_clock::now() >= nextBad) {
          m_arrived = false;
          if (m_family == Family::kKq || m_auto) {
            out = Cat({out, CardReport()});
            m_auto = false;
          }
        }
        if (m_plugged && m_left) {
          m_left = false;
          if (m_family == Family::kKq) out = Cat({out, Kq(0x10, 0x5A, {})});
        }
      }
      Write(out);
    }
  }

  int m_fd;
  Family m_family;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_written{0};
  std::atomic<bool> m_plugged{true};
  std::atomic<bool> m_answerWake{true};
  std::atomic<bool> m_answerDevice{true};
  std::mutex m_mutex;
  bool m_card = false;
  bool m_arrived = false;
  bool m_left = false;
  bool m_auto = false;
  Bytes m_uid;
  Bytes m_block;
  Bytes m_lastN;
  Bytes m_lastWrite;
  std::vector<Bytes> m_bad;
  std::vector<std::string> m_requests;
};

// The controller's dev/ttymxc6 joined by socat to the pty the scripted reader answers on.
class ReaderPort {
 public:
  // Ended at the program's exit (before the link environment it was made after).
  static ReaderPort& Get() {
    static ReaderPort* port = [] {
      ReaderPort* made = new ReaderPort();
      std::atexit([] { delete &Get(); });
      return made;
    }();
    return *port;
  }
  ~ReaderPort() {
    CardReader_Uninit();
    if (m_fd >= 0) close(m_fd);
  }
  bool Ready() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

 private:
  ReaderPort() {
    Env& env = Env::Get();
    if (!env.Ready()) return;
    const std::string dev = env.Root() + "/dev/ttymxc6";
    const std::string peer = env.Root() + "/cardreader";
    if (!m_socat.Start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + dev, "pty,raw,echo=0,link=" + peer})) return;
    if (!zq_test::WaitFor([&] { return access(dev.c_str(), F_OK) == 0 && access(peer.c_str(), F_OK) == 0; })) return;
    m_fd = serial_open(peer.c_str());
    if (m_fd < 0) return;
    serial_set_com(m_fd, 19200, 8, "1", 'N');
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
  }
  zq_test::Process m_socat;
  int m_fd = -1;
};

uint8_t g_block = 0;
uint8_t g_key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
int TestReaderPara() {
  CardReader_SetBlockNum(g_block);
  CardReader_SetCodeA(g_key);
  return 0;
}

void InitPara() {
  CNF_Lock();
  const int n = static_cast<int>(GetUserCnfStruct()->PwrCount);
  const int screen = static_cast<int>(GetUserCnfStruct()->ScreenEn);
  CNF_Unlock();
  OcppChgparaUpdate(n, screen);
}
void CpInfo() {}

class CardReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env& env = Env::Get();
    ASSERT_TRUE(env.Ready()) << env.Error();
    ASSERT_TRUE(ReaderPort::Get().Ready());
    ASSERT_TRUE(env.ResetConfig());
    PwrCom_ResetRecords();
    env.BoardDrain();
    env.ClearCalls();
    ASSERT_EQ(Com_Init(), 0);
    g_block = 0;
    std::memset(g_key, 0xFF, sizeof(g_key));
  }
  void TearDown() override {
    CardTask_Stop();
    CardReader_Uninit();
    m_reader.reset();
    OcppUninit();
    Com_Uninit();
  }
  ScriptedReader& StartReader(Family family) {
    m_reader.reset(new ScriptedReader(ReaderPort::Get().Fd(), family));
    return *m_reader;
  }
  static bool WaitReport(uint16_t msgId, const Bytes& data, int timeoutMs = zq_test::kWaitMs) {
    BoardFrame f;
    if (!Env::Get().BoardWaitFrame(COM_CARDSWIPED, &f, timeoutMs)) return false;
    EXPECT_EQ(f.msgId, msgId) << Hex(f.data);
    EXPECT_EQ(f.data, data);
    return f.msgId == msgId && f.data == data;
  }
  static bool NoReportPending() {
    BoardFrame f;
    return !Env::Get().BoardWaitFrame(COM_CARDSWIPED, &f, 0);
  }
  static std::string TakeCardText() {
    uint8_t id[kCardIdTextSize];
    std::memset(id, 0xEE, sizeof(id));
    if (CardReader_GetCardData(id) != 1) return "<none>";
    return std::string(reinterpret_cast<const char*>(id));
  }
  std::unique_ptr<ScriptedReader> m_reader;
};

// ---- detection ----------------------------------------------------------------------------------

struct DetectCase {
  const char* name;
  Family family;
  bool wake;
  bool device;
  CARDREADER_TYPE type;
  const char* detectedBy;  // the probe the module answered
  const char* firstWait;   // the first request of the card wait
};

// Each round probes in order: the wake-up, the VOB device query, the KQ probe; a round stops at
// the first answer. (A module slow to answer may cost a round; the order holds in every round.)
TEST_F(CardReaderTest, DetectionOrder) {
  const DetectCase cases[] = {
      {"VOB wake-up", Family::kVob, true, false, CARDREADER_VOB, "wake", "N"},
      {"VOB device query", Family::kVob, false, true, CARDREADER_VOB, "A", "N"},
      {"KQ", Family::kKq, false, false, CARDREADER_KQ, "probe", "query"},
  };
  for (const DetectCase& c : cases) {
    ScriptedReader& reader = StartReader(c.family);
    reader.SetAnswers(c.wake, c.device);
    ASSERT_EQ(CardReader_Init(TestReaderPara), 0) << c.name;
    ASSERT_TRUE(zq_test::WaitFor([&] { return reader.Count(c.firstWait) >= 1; })) << c.name;
    EXPECT_EQ(Dev_GetCardReaderType(), c.type) << c.name;
    const std::vector<std::string> seen = reader.Requests();
    const std::vector<std::string> rounds(seen.begin(), std::find(seen.begin(), seen.end(), c.firstWait));
    ASSERT_FALSE(rounds.empty()) << c.name;
    EXPECT_EQ(rounds.front(), "wake") << c.name;
    EXPECT_EQ(rounds.back(), c.detectedBy) << c.name;
    for (size_t i = 1; i < rounds.size(); ++i) {
      if (rounds[i] == "A") {
        EXPECT_EQ(rounds[i - 1], "wake") << c.name;
      } else if (rounds[i] == "probe") {
        EXPECT_EQ(rounds[i - 1], "A") << c.name;
      }
    }
    CardReader_Uninit();
    m_reader.reset();
  }
}

// ---- a reader's life: lost, back, cards put down and taken away, lost during a wait ---------------

class CardReaderFamilyTest : public CardReaderTest, public ::testing::WithParamInterface<Family> {};

std::string FamilyName(const ::testing::TestParamInfo<Family>& info) {
  return info.param == Family::kVob ? "VOB" : "KQ";
}

TEST_P(CardReaderFamilyTest, ReportsCardsAndReaderErrors) {
  {
    const Family family = GetParam();
    const char* name = family == Family::kVob ? "VOB" : "KQ";
    Env::Get().BoardDrain();
    ScriptedReader& reader = StartReader(family);
    reader.SetPlugged(false);
    ASSERT_EQ(CardReader_Init(TestReaderPara), 0);
    // No module answers: the first failed detection is reported at once.
    ASSERT_TRUE(WaitReport(0xFFFF, {0x00, 0xFF})) << name;
    reader.SetPlugged(true);
    ASSERT_TRUE(WaitReport(0xFFFF, {0x00, 0x00})) << name;

    // A card: one report, offered once, with its UID as text.
    reader.PutCard(kUid, Block(0x40));
    ASSERT_TRUE(WaitReport(0xEEEE, {0xFF, 0x00})) << name;
    EXPECT_EQ(CardReader_GetCardOnline(), 1);
    EXPECT_EQ(TakeCardText(), "1A2B3C4D") << name;
    EXPECT_EQ(TakeCardText(), "<none>") << name;
    if (family == Family::kKq) {
      EXPECT_EQ(Dev_GetCardType(), 0x0400);
    }
    // The card stays while the presence check keeps finding it; no second report.
    const std::string check = family == Family::kVob ? "G" : "query";
    const int before = reader.Count(check);
    ASSERT_TRUE(zq_test::WaitFor([&] { return reader.Count(check) >= before + 1; }, kLongWaitMs)) << name;
    EXPECT_EQ(CardReader_GetCardOnline(), 1);
    reader.TakeCard();
    ASSERT_TRUE(zq_test::WaitFor([] { return CardReader_GetCardOnline() == 0; })) << name;
    EXPECT_TRUE(NoReportPending()) << name;

    // Put down again: a second report. Taken away before anyone asked: not offered.
    reader.PutCard({0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x80}, Block(0x40));
    ASSERT_TRUE(WaitReport(0xEEEE, {0xFF, 0x00})) << name;
    reader.TakeCard();
    ASSERT_TRUE(zq_test::WaitFor([] { return CardReader_GetCardOnline() == 0; })) << name;
    EXPECT_EQ(TakeCardText(), "<none>") << name;

    // The module goes away while the station waits for a card: the wait fails, detection fails.
    reader.SetPlugged(false);
    ASSERT_TRUE(WaitReport(0xFFFF, {0x00, 0xFF}, kLongWaitMs)) << name;
    reader.SetPlugged(true);
    ASSERT_TRUE(WaitReport(0xFFFF, {0x00, 0x00})) << name;
    // And it reads cards again.
    reader.PutCard(kUid, Block(0x40));
    ASSERT_TRUE(WaitReport(0xEEEE, {0xFF, 0x00})) << name;
    EXPECT_EQ(TakeCardText(), "1A2B3C4D") << name;
    CardReader_Uninit();
    m_reader.reset();
  }
}

// ---- block reads --------------------------------------------------------------------------------

TEST_F(CardReaderTest, VobReadsTheConfiguredBlockWithTheKey) {
  g_block = 4;
  const uint8_t key[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  std::memcpy(g_key, key, sizeof(key));
  ScriptedReader& reader = StartReader(Family::kVob);
  ASSERT_EQ(CardReader_Init(TestReaderPara), 0);
  ASSERT_TRUE(zq_test::WaitFor([&] { return reader.Count("N") >= 1; }));
  // The detection request: REQA, key A, the key and the block.
  EXPECT_EQ(reader.LastDetectRequest(),
            Vob(2, 'N', {0x03, 0x03, 0x26, 0x46, 0x60, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x04}));
  reader.PutCard(kUid, Block(0x40));
  ASSERT_TRUE(WaitReport(0xEEEE, {0xFF, 0x00}));
  // The block changes while the card lies there; the read card carries the fresh block.
  reader.SetBlock(Block(0x90));
  ASSERT_TRUE(zq_test::WaitFor([] {
    uint8_t block[16];
    Dev_Get_ReadData(block);
    return Bytes(block, block + 16) == Block(0x90);
  }));
  uint8_t data[kCardIdTextSize];
  ASSERT_EQ(CardReader_GetCardData(data), 1);
  EXPECT_EQ(Bytes(data, data + 16), Block(0x90));
  EXPECT_EQ(CardReader_GetCardData(data), 0);
  EXPECT_EQ(Bytes(data, data + 16), Bytes(16, 0));
}

// ---- block writes (the protocol functions on the port, without the reader thread) ---------------

int g_writeFd = -1;
std::atomic<size_t> g_writeRead{0};
int WriteSend(const uint8_t* data, int len) { return serial_send(g_writeFd, data, len); }
int WriteRecv(uint8_t* buf, int len) {
  const int n = serial_recv(g_writeFd, buf, len);
  if (n > 0) g_writeRead += static_cast<size_t>(n);
  return n;
}
int WriteClearOut() { return serial_clearwriteport(g_writeFd); }
int WriteClearIn() { return serial_clearreadport(g_writeFd); }

TEST_F(CardReaderTest, VobWritesABlock) {
  ScriptedReader& reader = StartReader(Family::kVob);
  g_writeFd = serial_open((Env::Get().Root() + "/dev/ttymxc6").c_str());
  ASSERT_GE(g_writeFd, 0);
  serial_set_com(g_writeFd, 19200, 8, "1", 'N');
  g_writeRead = 0;
  const CARD_INTERFACE ops = {WriteSend, WriteRecv, WriteClearOut, WriteClearIn};
  Dev_Reset();
  Dev_Init(&ops);
  reader.PutCard(kUid, Block(0));
  const Bytes data = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
  Dev_Set_WriteData(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(Dev_Write(5), MF_WRITE_OK);
  Bytes padded = data;
  padded.resize(16, 0);
  EXPECT_EQ(reader.LastWriteRequest(), Vob(2, 'H', Cat({{0x05}, padded})));
  // Answers to retries of a slow module may still be on their way: take them before going on.
  ASSERT_TRUE(zq_test::WaitFor([&] {
    uint8_t buf[256];
    const int n = WriteRecv(buf, sizeof(buf));
    return n <= 0 && g_writeRead == reader.Written();
  }));
  // Without a card the module refuses; three tries, then the failure.
  reader.TakeCard();
  const int before = reader.Count("H");
  EXPECT_EQ(Dev_Write(5), MF_WRITE_ERR);
  EXPECT_EQ(reader.Count("H"), before + 3);
  Dev_Init(nullptr);
  serial_close(g_writeFd);
}

// ---- broken frames from the module ---------------------------------------------------------------

TEST_P(CardReaderFamilyTest, BrokenReportsAreIgnored) {
  {
    const Family family = GetParam();
    const char* name = family == Family::kVob ? "VOB" : "KQ";
    Env::Get().BoardDrain();
    ScriptedReader& reader = StartReader(family);
    std::vector<Bytes> bad;
    const Bytes fake = {0xDE, 0xAD, 0xBE, 0xEF};
    if (family == Family::kVob) {
      Bytes check = VobCard(fake, Block(0));
      check[check.size() - 2] ^= 0x01;
      Bytes uidLen = VobCard(fake, Block(0));
      uidLen[8] = 0xF0;
      uidLen[uidLen.size() - 2] = static_cast<uint8_t>(~Xor(uidLen, 0, uidLen.size() - 2));
      Bytes longer = VobCard(fake, Block(0));
      longer[0] = 0x60;  // more bytes than the read holds
      bad = {check, uidLen, longer};
    } else {
      Bytes check = KqCard(0x0400, fake);
      check[check.size() - 2] ^= 0x01;
      bad = {check, KqCard(0x0400, Bytes(17, 0xDE))};
      Bytes longer = KqCard(0x0400, fake);
      longer[4] = 0x80;
      bad.push_back(longer);
    }
    reader.SetBadReports(bad);
    ASSERT_EQ(CardReader_Init(TestReaderPara), 0);
    const std::string wait = family == Family::kVob ? "N" : "query";
    ASSERT_TRUE(zq_test::WaitFor([&] { return reader.Count(wait) >= 1; })) << name;
    reader.PutCard(kUid, Block(0x40));
    ASSERT_TRUE(WaitReport(0xEEEE, {0xFF, 0x00}, kLongWaitMs)) << name;
    EXPECT_EQ(TakeCardText(), "1A2B3C4D") << name;
    EXPECT_TRUE(NoReportPending()) << name;
    CardReader_Uninit();
    m_reader.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Families, CardReaderFamilyTest, ::testing::Values(Family::kVob, Family::kKq), FamilyName);

// ---- the card task -----------------------------------------------------------------------------

TEST_F(CardReaderTest, CardTaskStartsAndStopsTheLastGun) {
  Env& env = Env::Get();
  ASSERT_EQ(OcppInit(InitPara, CpInfo), 0);
  ScriptedReader& reader = StartReader(Family::kVob);
  ASSERT_EQ(CardReader_Init(TestReaderPara), 0);
  ASSERT_EQ(CardTask_Start(), 0);
  // The board names gun 1 with its meter value (123.45 kWh).
  env.BoardWrite(Env::BoardMsg(COM_GUNCHOOSE, 0x0101, {0x01, 0x00, 0x00, 0x30, 0x39}));
  ASSERT_TRUE(zq_test::WaitFor([] {
    OcppLinkGuard guard;
    return OcppLink()->gunInfo[0].metervalue == 12345;
  }));
  Bytes id = {'1', 'A', '2', 'B', '3', 'C', '4', 'D'};
  id.resize(16, 0);

  // An idle gun: a start request to the board by local card.
  reader.PutCard(kUid, Block(0));
  BoardFrame f;
  ASSERT_TRUE(env.BoardWaitFrame(COM_OCPP_ASKAUTH, &f));
  EXPECT_EQ(f.msgId, 0xFFFF);
  Bytes start = Cat({{0x01}, id, Bytes(4, 0), {0x03}});
  EXPECT_EQ(f.data, start) << Hex(f.data);
  PwrComChgData chg = PwrCom_GetChgInfo();
  EXPECT_EQ(chg.beginEnergy, 12345u);
  EXPECT_EQ(chg.curEnergy, 12345u);
  EXPECT_EQ(Bytes(chg.cardRfid, chg.cardRfid + 16), id);
  EXPECT_TRUE(zq_test::WaitFor([] {
    OcppLinkGuard guard;
    return OcppLink()->gunChoose == 0;
  }));
  reader.TakeCard();
  ASSERT_TRUE(zq_test::WaitFor([] { return CardReader_GetCardOnline() == 0; }));

  // The board reports gun 1 charging (status 3): the next card stops it through the OCPP client.
  env.BoardWrite(Env::BoardMsg(COM_HEART, 0x0102, {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(zq_test::WaitFor([] {
    OcppLinkGuard guard;
    return OcppLink()->gunInfo[0].chargingStatus == 3;
  }));
  reader.PutCard(kUid, Block(0));
  Call stop;
  ASSERT_TRUE(env.WaitCall(OCPP_STOP, &stop));
  EXPECT_EQ(stop.msgId, 0xFFFF);
  EXPECT_EQ(stop.data, Cat({{0x00, 0x01, 0x01, 0x00, 0x00, 0x30, 0x39, 0x08}, id, Bytes(20, 0), {0x03}}))
      << Hex(stop.data);
  {
    // Marked by the time the stop is out, so that an answer at once finds the mark.
    OcppLinkGuard guard;
    EXPECT_EQ(OcppLink()->cardSendstopSign[0], 1);
  }
  EXPECT_TRUE(zq_test::WaitFor([] {
    OcppLinkGuard guard;
    return OcppLink()->gunChoose == 0;
  }));
  // The OCPP client's stop answer for that gun goes to the board as a stop by card.
  ASSERT_EQ(OcppDealData(OCPP_STOP, 40, Cat({{0x00, 0x01, 0x01}, Bytes(37, 0)}).data(), 0x0200), 0);
  ASSERT_TRUE(env.BoardWaitFrame(COM_OCPP_STOP, &f));
  EXPECT_EQ(f.msgId, 0xFFFF);
  EXPECT_EQ(f.data.back(), 0xFF);
}

}  // namespace
