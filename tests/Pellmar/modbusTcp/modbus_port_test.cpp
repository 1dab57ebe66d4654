// The Modbus TCP port layer and the watchdog end to end: raw sockets and libmodbus on loopback
// against the service running in this program, the power board on a socat pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include "modbus_test_env.h"

namespace {

using namespace modbus_test;
using pellmar_test::Hex;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ModbusPort : public ::testing::Test {
 protected:
  void Start(int mode, unsigned yldSafe = 10, unsigned hwbSafe = 6) {
    ASSERT_TRUE(Env::Get().Ready()) << Env::Get().Error();
    m_port = StartService(mode, yldSafe, hwbSafe);
    ASSERT_NE(m_port, 0u);
    // Wait until it listens.
    Client probe(m_port);
    ASSERT_TRUE(probe.Connect());
  }
  unsigned m_port = 0;
};

TEST_F(ModbusPort, FramesAreReassembledAndBadLengthsHandled) {
  Start(YLD_MODE);
  {
    // A request in three pieces is one request.
    Raw raw(m_port);
    ASSERT_TRUE(raw.Ok());
    const Bytes req = Mbap(ReadPdu(PILE_R_GUN_NUM, 2), 1, -1, 7);
    ASSERT_TRUE(raw.Send(Bytes(req.begin(), req.begin() + 3)));
    ASSERT_TRUE(zq_test::WaitFor([&] { return MbTcpHasClient(); }));
    ASSERT_TRUE(raw.Send(Bytes(req.begin() + 3, req.begin() + 9)));
    ASSERT_TRUE(raw.Send(Bytes(req.begin() + 9, req.end())));
    EXPECT_EQ(Hex(raw.Answer()), Hex({0, 7, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 1}));
  }
  // Length 0 and 1 (no function code): the connection is closed.
  for (int length : {0, 1}) {
    Raw raw(m_port);
    ASSERT_TRUE(raw.Ok());
    ASSERT_TRUE(raw.Send(Mbap({}, 1, length)));
    EXPECT_TRUE(raw.WaitClosed(zq_test::kWaitMs)) << length;
  }
  // The service still answers.
  Client client(m_port);
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.Read(PILE_R_GUN_NUM, 2), (std::vector<uint16_t>{0, 1}));
}

// The service's end of a raw client's connection: the service runs in this program, so its
// socket is one of ours, the one whose peer is the client's own address.
int ServiceEnd(const Raw& raw) {
  sockaddr_in client{};
  socklen_t len = sizeof(client);
  if (getsockname(raw.Fd(), reinterpret_cast<sockaddr*>(&client), &len) != 0) return -1;
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd == raw.Fd()) continue;
    sockaddr_in peer{};
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (peer.sin_port == client.sin_port && peer.sin_addr.s_addr == client.sin_addr.s_addr) return fd;
  }
  return -1;
}

// True once the service has read everything the client sent.
bool ServiceTookAll(int serviceFd) {
  int pending = -1;
  return ioctl(serviceFd, FIONREAD, &pending) == 0 && pending == 0;
}

struct OverlongCase {
  const char* name;
  Bytes sent;  // what the client sends before its next good request
};

// An MBAP length of 256 or more does not fit: the header and whatever the client has sent with it
// are thrown away at once, with no answer, and the client stays. Its next request is answered
// as it stands, not taken as the body of the refused frame.
TEST_F(ModbusPort, OverlongLengthIsDroppedAndTheNextRequestAnswered) {
  Start(YLD_MODE);
  const OverlongCase cases[] = {
      {"header of length 300 alone", Mbap({}, 1, 300, 9)},
      {"header of length 300 with its 299 bytes", Mbap(Bytes(299, 0x03), 1, 300, 9)},
      {"header of length 65535 alone", Mbap({}, 1, 65535, 9)},
      {"header of length 256 with a request's bytes", Mbap(ReadPdu(PILE_R_GUN_NUM, 2), 1, 256, 9)},
  };
  uint16_t tid = 100;
  for (const OverlongCase& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(m_port);
    ASSERT_TRUE(raw.Ok());
    int serviceFd = -1;
    ASSERT_TRUE(zq_test::WaitFor([&] { return (serviceFd = ServiceEnd(raw)) >= 0; })) << "accepted";
    ASSERT_TRUE(raw.Send(c.sent));
    ASSERT_TRUE(zq_test::WaitFor([&] { return ServiceTookAll(serviceFd); }));
    // The service may still be discarding when the request lands (it would be thrown away
    // with the rest, as the client had sent it before the service got to it): the request is
    // repeated, as a client does after its response time-out.
    Bytes answer;
    bool closed = false;
    uint16_t lastTid = 0;
    for (int attempt = 0; attempt < 3 && answer.empty() && !closed; ++attempt) {
      lastTid = ++tid;
      ASSERT_TRUE(raw.Send(Mbap(ReadPdu(PILE_R_GUN_NUM, 2), 1, -1, lastTid)));
      answer = raw.Answer(1500, &closed);
    }
    ASSERT_FALSE(closed) << "the client stays";
    ASSERT_GE(answer.size(), 2u) << "the next request is answered";
    const uint16_t answered = static_cast<uint16_t>(answer[0] << 8 | answer[1]);
    EXPECT_TRUE(answered > lastTid - 3 && answered <= lastTid) << answered;
    EXPECT_EQ(Hex(Bytes(answer.begin() + 2, answer.end())), Hex({0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 1}));
    EXPECT_TRUE(MbTcpHasClient());
  }
}

// A client that resets its connection before the answer goes out must not end the program
// (no SIGPIPE): the next client is served.
TEST_F(ModbusPort, ClientResetMidReplyDoesNotEndTheProgram) {
  Start(YLD_MODE);
  signal(SIGPIPE, SIG_DFL);
  for (int i = 0; i < 3; ++i) {
    // Requests in a row, then gone without reading: the first answer draws a reset, the later
    // answers meet a reset connection.
    Raw raw(m_port);
    ASSERT_TRUE(raw.Ok());
    const Bytes req = Mbap(ReadPdu(PILE_R_SERIAL_NUMBER, 100));
    ASSERT_TRUE(raw.Send(Cat(Cat(req, req), Cat(req, req))));
    if (i == 2) {
      linger hard{1, 0};
      setsockopt(raw.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
  }
  Client client(m_port);
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.Read(PILE_R_GUN_NUM, 2), (std::vector<uint16_t>{0, 1}));
}

// A client that stays silent is dropped after about 5 s; the one waiting behind it is served
// then.
TEST_F(ModbusPort, SilentClientIsDroppedAndTheNextServed) {
  Start(YLD_MODE);
  Raw first(m_port);
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(first.Send(Mbap(ReadPdu(PILE_R_GUN_NUM, 2))));
  ASSERT_FALSE(first.Answer().empty());
  const auto silentSince = Clock::now();
  Raw second(m_port);
  ASSERT_TRUE(second.Ok());
  ASSERT_TRUE(second.Send(Mbap(ReadPdu(PILE_R_GUN_NUM, 2), 1, -1, 2)));
  EXPECT_TRUE(first.WaitClosed(zq_test::kWaitMs));
  EXPECT_GE(SecondsSince(silentSince), 4.9);
  EXPECT_EQ(Hex(second.Answer()), Hex({0, 2, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 1}));
  EXPECT_TRUE(LogSink::Get().WaitLine("Pull the network cable"));
}

// A new port (or address) in modbus.json moves the listening socket; the program keeps running.
TEST_F(ModbusPort, PortChangeListensAgainInPlace) {
  Start(YLD_MODE);
  const unsigned oldPort = m_port;
  const unsigned newPort = FreePort();
  WriteModbusFile(newPort, YLD_MODE, 10, 6);
  ASSERT_EQ(ModbusParaFileRead(), 0);
  Client moved(newPort);
  ASSERT_TRUE(moved.Connect());
  EXPECT_EQ(moved.Read(PILE_R_GUN_NUM, 2), (std::vector<uint16_t>{0, 1}));
  moved.Close();
  EXPECT_FALSE(Raw(oldPort).Ok());

  // Restricted to one address: 127.0.0.2 is served, 127.0.0.1 is not.
  WriteModbusFile(newPort, YLD_MODE, 10, 6, ", \"listen_address\": \"127.0.0.2\"");
  ASSERT_EQ(ModbusParaFileRead(), 0);
  ASSERT_TRUE(zq_test::WaitFor([&] { return !Raw(newPort).Ok(); }));
  modbus_t* ctx = modbus_new_tcp("127.0.0.2", static_cast<int>(newPort));
  ASSERT_TRUE(zq_test::WaitFor([&] {
    if (modbus_connect(ctx) == 0) return true;
    modbus_close(ctx);
    return false;
  }));
  uint16_t regs[2] = {9, 9};
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 10, 0);
  EXPECT_EQ(modbus_read_registers(ctx, PILE_R_GUN_NUM, 2, regs), 2);
  EXPECT_EQ(regs[1], 1);
  modbus_close(ctx);
  modbus_free(ctx);
  EXPECT_FALSE(Raw(newPort).Ok());

  // A refused file changes nothing.
  common_test::WriteFile(ModbusFile(), "{\"port\": 0, \"enable\": 1, \"yld_safeCurrent\": 1, \"hwb_safeCurrent\": 1}");
  EXPECT_EQ(ModbusParaFileRead(), -1);
  EXPECT_EQ(MbTcpPriv().port, newPort);
}

struct OfflineCase {
  const char* name;
  int mode;
  unsigned safe;     // A
  double limit;      // seconds without a request before the fallback (less the answer's way)
};

// No request for 10 s (YLD) or 5 s (HWB): the safe current goes to the board at the next tick.
// A client polling every 2 s keeps it away.
TEST_F(ModbusPort, OfflineFallbackUnlessAClientPolls) {
  const OfflineCase cases[] = {
      {"YLD", YLD_MODE, 10, 9.5},
      {"HWB", HWB_MODE, 6, 4.5},
  };
  for (const OfflineCase& c : cases) {
    Start(c.mode, 10, 6);
    Client client(m_port);
    ASSERT_TRUE(client.Connect()) << c.name;
    const Bytes fallback = LimitFrame('A', c.safe);
    auto isFallback = [&](const BoardFrame& f) { return f.data == fallback; };
    Env::Get().BoardDrain();
    const auto polling = Clock::now();
    while (SecondsSince(polling) < c.limit + 4) {
      ASSERT_FALSE(client.Read(PILE_R_GUN_NUM, 2).empty()) << c.name;
      EXPECT_FALSE(WaitBoard(COM_LIMITSET_OTHER, isFallback, nullptr, 2000)) << c.name << " while polling";
    }
    ASSERT_FALSE(client.Read(PILE_R_GUN_NUM, 2).empty()) << c.name;
    const auto lastRequest = Clock::now();
    ASSERT_TRUE(WaitBoard(COM_LIMITSET_OTHER, isFallback, nullptr, 60000)) << c.name;
    EXPECT_GE(SecondsSince(lastRequest), c.limit) << c.name;
    EXPECT_TRUE(LogSink::Get().WaitLine(std::string(">>modbusTcp=====offline======") + "》》》》》====" + c.name + "_MODE"))
        << c.name;
  }
}

std::atomic<bool> gUpdating{false};

// While the board's firmware is updated the watchdog leaves the board alone: no fallback.
TEST_F(ModbusPort, NoFallbackDuringAFirmwareUpdate) {
  ModbusTcp_SetUpdatingCheck([] { return gUpdating.load(); });
  gUpdating = true;
  Start(YLD_MODE, 10, 6);
  auto isFallback = [](const BoardFrame& f) { return f.data == LimitFrame('A', 10); };
  Env::Get().BoardDrain();
  EXPECT_FALSE(WaitBoard(COM_LIMITSET_OTHER, isFallback, nullptr, 14000));
  gUpdating = false;
  EXPECT_TRUE(WaitBoard(COM_LIMITSET_OTHER, isFallback, nullptr, 60000));
  ModbusTcp_SetUpdatingCheck(nullptr);
}

// Turning the service off through modbus.json gives the rated current back, once.
TEST_F(ModbusPort, SwitchingOffRestoresTheRatedCurrentOnce) {
  Start(YLD_MODE);
  Env::Get().BoardDrain();
  WriteModbusFile(m_port, CLOSE_MODBUS_MODE, 10, 6);
  ASSERT_EQ(ModbusParaFileRead(), 0);
  EXPECT_TRUE(WaitBoard(COM_LIMITSET_OTHER, [](const BoardFrame& f) { return f.data == LimitFrame('A', 16); }));
  EXPECT_TRUE(LogSink::Get().WaitLine("close modbusTcp function"));
  ASSERT_EQ(ModbusParaFileRead(), 0);
  MBTCP_pwrLimit(3000, 'A');  // a marker
  BoardFrame next;
  ASSERT_TRUE(Env::Get().BoardWaitFrame(COM_LIMITSET_OTHER, &next));
  EXPECT_EQ(Hex(next.data), Hex(LimitFrame('A', 3)));
}

}  // namespace
