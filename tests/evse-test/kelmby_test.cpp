// Kelmby end to end: the real program on a pseudo-terminal, secc's side played by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "nolt_cmd.h"
#include "pty_peer.h"

namespace {

constexpr int kFrameWaitMs = 3000;
// The Init request is repeated once a second; the first comes right after start-up.
constexpr int kInitWaitMs = 5000;

std::vector<uint8_t> Bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// A service-discovery request whose scope fills all 32 bytes of its field.
std::vector<uint8_t> FullScopeRequest(uint8_t category) {
  // Every byte starts as 'S' (0x53), including those after the category, so no terminator ends the
  // scope. The expected console text shows the left-over bytes as "53 53 53 53 53 53".
  std::vector<uint8_t> d(kNoltServiceDiscoveryLen, 'S');
  d[kNoltScopeField] = category;
  return d;
}

// Waits for the Init request and answers it like secc; returns the console offset after the
// InitializeRes line.
void Initialise(KelmbyUnderTest& k, const std::vector<uint8_t>& initReply) {
  PeerFrame f;
  ASSERT_TRUE(k.Next(&f, kInitWaitMs));
  ASSERT_EQ(f.cmd, kNoltMsgInit);
  EXPECT_EQ(f.data, Bytes(kNoltInitRequestLen, 0));
  k.Send(kNoltMsgInit, initReply);
  // The search starts at offset 0, so the line is found even if it was printed before this call.
  ASSERT_TRUE(k.WaitConsole("InitializeRes: ", 0, kInitWaitMs));
}

std::vector<uint8_t> SeccInitReply() {
  NoltInitReply r;
  r.time = "20261215033000";
  r.evseId = "DE*ABC*E0001";
  r.other = "Nolt-SECC Dec 15 2026";
  std::vector<uint8_t> d(kNoltInitReplyLen);
  r.Encode(d.data(), d.size());
  return d;
}

// After a request that gets no answer, a heartbeat must be the next thing answered.
void ExpectNoReply(KelmbyUnderTest& k) {
  // Waiting for silence would cost a full timeout, so a heartbeat serves as a marker: had the
  // earlier request been answered, that frame would come first and fail the cmd check. NextReply
  // passes over repeated Init requests.
  k.Send(kNoltMSgHeart, Hex("00 00 00"));
  PeerFrame f;
  ASSERT_TRUE(k.NextReply(&f, kFrameWaitMs));
  EXPECT_EQ(f.cmd, kNoltMSgHeart);
  EXPECT_TRUE(f.data.empty());
}

// One row of the request table. With replied false, reply is not looked at and ExpectNoReply runs
// instead. The console text only has to occur somewhere in what was printed since the request.
struct RequestCase {
  const char* name;
  uint8_t cmd;
  std::vector<uint8_t> data;
  bool replied;
  const char* reply;    // hex of the reply's data
  std::string console;  // text printed for the request ("" = not checked)
};

// Rows run in this order against one process. Two-byte values are little-endian and scaled by
// field: CP event "84 03" is 0x0384 = 900, shown as 9.0; charge parameter "e7 04" is 0x04e7 =
// 1255, shown as 125.5; pre-charge voltage "a5 0f" is 0x0fa5 = 4005, shown unscaled and sent back
// in the last two reply bytes. Each short row is one byte below a full message, such as 2 bytes
// where a cable check has 3.
std::vector<RequestCase> RequestCases() {
  const std::string scope32(32, 'S');
  return {
      {"heartbeat answered with an empty heartbeat", kNoltMSgHeart, Hex("05 00 0b"), true, "",
       "Heartbeat: \n\tStatus=0005\n\tChargeState=11\n"},
      {"CP event 9.0 V", kNoltMsgCPEvent, Hex("84 03 01"), false, "",
       "CP event:\n\tVoltate=9.000000\n\tevent=1"},
      {"SLAC unmatched", kNoltMsgSlacResult, Hex("02 1c 02 11 22 33 44 55"), true, "00 00",
       "SLAC Result: 2 MAC=02 11 22 33 44 55 \n"},
      {"SLAC matched", kNoltMsgSlacResult, Hex("03 1c 02 11 22 33 44 55"), true, "01 03",
       "SLAC Result: 3 MAC="},
      {"handshake", kNoltMsgHandShake, Hex("01 02 00 00"), false, "",
       "Handshake result: \n\tprotocol=1\n\tversion=2.0\n\tMatching level=0\n"},
      {"session setup", kNoltMsgSessionSetup, Hex("02 11 22 33 44 55 00 00"), false, "",
       "Session setup:\n\tEVCC_ID=02 11 22 33 44 55 \n"},
      {"service discovery with a scope that fills its field", kNoltMsgServiceDiscovery,
       FullScopeRequest(2), true, "00 01 01 00 03",
       "Service Discover Request: \n\tScope=" + scope32 + "\n\tCategory=2" + "53 53 53 53 53 53 \n"},
      {"service payment", kNoltMsgServicePayment, Hex("01 00"), true, "00",
       "Service Payment Request:\n\tPaymentOption=1\n\tService=0\n"},
      {"authorization", kNoltMsgAutheration, Bytes(kNoltAuthorizationLen, 0), true, "00 00",
       "Authorization Request.\n"},
      {"charge parameters echoed as the EVSE's", kNoltMsgChargeParameterDiscovery,
       Hex("02 01 00 1e 10 0e 00 00 e7 04 88 13 f4 01 58 02 90 01 64 50"), true,
       "00 00 00 00 00 01 01 e7 04 88 13 f4 01 0a 00 e8 03 0a 00 14 00 90 01 00 00",
       "\tDC_EVChargeParameter:\n\t\tDeparttureTime=3600 S\n\t\tMaximumCurrent=125.500000\n"
       "\t\tMaximumVoltage=500.000000\n\t\tMaximumPower=50.000000\n"},
      {"cable check", kNoltMsgCableCheck, Hex("01 00 37"), true, "00 00 00 00 00 01 01",
       "Cable Check Request: \n\tEVStatus:\n\t\tEVReady=1\n\t\tEVErrorCode=0\n\t\tEVRESSOC=55\n"},
      {"pre-charge: target voltage back as present voltage", kNoltMsgPrecharge,
       Hex("01 00 37 14 00 a5 0f"), true, "00 00 00 00 01 01 a5 0f",
       "\tTargetCurrent=20\n\tTargetVoltage=4005\n"},
      {"power delivery: each label prints its own byte", kNoltMsgPowerDelivery,
       Hex("00 01 01 00 3c 01 00 00"), true, "00 00 00 00 01 01",
       "\tChargeProess=0\n\tSaScheduleID=1\n\tEVStatus:\n\t\tEVReady=1\n\t\tEVErrorCode=0\n"
       "\t\tEVRESSOC=60\n\tBulkChargeComplete=0\n\tChargeComplete=1\n"},
      {"welding detection", kNoltMsgWeddingDetecting, Hex("00 00 5a"), true,
       "00 00 00 00 01 01 00 00",
       "Weldding Detection Request: \n\tEVStatus:\n\t\tEVReady=0\n\t\tEVErrorCode=0\n\t\tEVRESSOC=90\n"},
      {"session stop", kNoltMsgSessionStop, Hex("00"), true, "00", "Stop Request: \n\tStoptype=0\n"},
      {"stop reason is not a board command", kNoltMsgStopReason, Hex("06 3b 00 00"), false, "",
       "Exception Message. type = 32\n"},
      {"force stop is ignored", kNoltMsgForceStop, {}, false, "", ""},
      {"short cable check gets no answer", kNoltMsgCableCheck, Hex("01 00"), false, "",
       "Short message. type = 0e len = 2\n"},
      {"short current demand gets no answer", kNoltMsgCurrentDemand, Bytes(22, 1), false, "",
       "Short message. type = 11 len = 22\n"},
      {"short init reply does not initialise", kNoltMsgInit, Bytes(101, 0), false, "",
       "Short message. type = 00 len = 101\n"},
  };
}

TEST(Kelmby, InitialisesThenAnswersEveryRequest) {
  KelmbyUnderTest k;
  ASSERT_TRUE(k.Start());
  // A peer that fills the EVSE ID and Other fields without terminators: the console line stays
  // within each field.
  std::vector<uint8_t> init = SeccInitReply();
  // Bytes 17 to 53 become 37 'E' and bytes 54 to 101 become 48 'O', the run lengths expected on
  // the console below. The first 17 bytes stay as encoded.
  std::fill(init.begin() + 17, init.begin() + 54, 'E');
  std::fill(init.begin() + 54, init.end(), 'O');
  Initialise(k, init);
  EXPECT_TRUE(k.WaitConsole("InitializeRes: \nt\time=20261215033000 \n\tVersion=1.0 \n\tSECC_ID=" +
                                std::string(37, 'E') + "\n\tOther= " + std::string(48, 'O') + "\n",
                            0, kFrameWaitMs));
  EXPECT_NE(k.Console().find("SendMessage msg_idx=0000 cmd=0000 len=15 pdat=00 00 00 00 00 00 00 "
                             "00 00 00 00 00 00 00 00 \n"),
            std::string::npos);

  for (const RequestCase& rc : RequestCases()) {
    SCOPED_TRACE(rc.name);
    // Taken before Send, so text printed for earlier rows cannot satisfy this row's console check.
    const size_t from = k.Console().size();
    k.Send(rc.cmd, rc.data);
    if (rc.replied) {
      PeerFrame f;
      ASSERT_TRUE(k.NextReply(&f, kFrameWaitMs));
      EXPECT_EQ(f.cmd, rc.cmd);
      EXPECT_EQ(ToHex(f.data), ToHex(Hex(rc.reply)));
    } else {
      ExpectNoReply(k);
    }
    if (!rc.console.empty()) {
      // Frame and console file are separate channels, so the text may turn up after the reply and
      // has to be polled for.
      EXPECT_TRUE(k.WaitConsole(rc.console, from, kFrameWaitMs)) << k.Console().substr(from);
    }
  }
}

TEST(Kelmby, SkipsBadFramesAndReassemblesSplitOnes) {
  KelmbyUnderTest k;
  ASSERT_TRUE(k.Start());
  Initialise(k, SeccInitReply());

  // a cable check with one changed data byte: reported, not answered
  std::vector<uint8_t> frame(3 + MSG_CONTAINER_SIZE);
  const std::vector<uint8_t> cc = Hex("01 00 37");
  EvseFrameEncode(kEvseLinkTagNolt, kNoltMsgCableCheck, 9, cc.data(), 3, frame.data(),
                  static_cast<int>(frame.size()));
  // Flipping the bit after encoding leaves the old data's checksum in the frame. Flipped before
  // encoding, the checksum would match and the cable check would be answered.
  frame[10] ^= 0x01;
  size_t from = k.Console().size();
  k.SendRaw(frame);
  EXPECT_TRUE(k.WaitConsole("Check sum error. ", from, kFrameWaitMs));
  // This heartbeat also shows that a good frame is accepted straight after the rejected one.
  ExpectNoReply(k);

  // garbage, then a heartbeat in two writes far enough apart to land in separate reads
  const std::vector<uint8_t> hb = Hex("00 00 00");
  frame.resize(hb.size() + MSG_CONTAINER_SIZE);
  EvseFrameEncode(kEvseLinkTagNolt, kNoltMSgHeart, 10, hb.data(), 3, frame.data(),
                  static_cast<int>(frame.size()));
  k.SendRaw(Hex("00 ff 6a 13"));
  // Kelmby has to drop the four stray bytes, then hold these six until the rest of the frame
  // arrives.
  k.SendRaw(std::vector<uint8_t>(frame.begin(), frame.begin() + 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  k.SendRaw(std::vector<uint8_t>(frame.begin() + 6, frame.end()));
  PeerFrame f;
  ASSERT_TRUE(k.NextReply(&f, kFrameWaitMs));
  EXPECT_EQ(f.cmd, kNoltMSgHeart);

  // secc's heartbeat with SLAC disabled: Kelmby answers, then asks for the Init exchange again
  from = k.Console().size();
  // The first two bytes are the status, low byte first, here 0x0002; the third is the charge
  // state.
  k.Send(kNoltMSgHeart, Hex("02 00 00"));
  // NextReply would drop the very Init request awaited here, so Next is used. The order counts
  // too: heartbeat answer first, Init request second.
  ASSERT_TRUE(k.Next(&f, kFrameWaitMs));
  EXPECT_EQ(f.cmd, kNoltMSgHeart);
  ASSERT_TRUE(k.Next(&f, kInitWaitMs));
  EXPECT_EQ(f.cmd, kNoltMsgInit);
  EXPECT_EQ(f.data, Bytes(kNoltInitRequestLen, 0));
}

TEST(Kelmby, AsksForAStopFromThe101stCurrentDemandAfterAPreCharge) {
  KelmbyUnderTest k;
  ASSERT_TRUE(k.Start());
  Initialise(k, SeccInitReply());

  const std::vector<uint8_t> preCharge = Hex("01 00 37 14 00 a5 0f");
  // target 100.0 A 400.0 V, maxima 125.5 A 500.0 V 32767, complete flags, times 1200 s and -1
  const std::vector<uint8_t> demand =
      Hex("01 00 46 e8 03 a0 0f e7 04 88 13 ff 7f 00 01 b0 04 00 00 ff ff ff ff");
  // The two replies differ in the fourth byte (00 to 01) and the sixth (01 to 02). The ten bytes
  // from "e8 03" to "ff 7f" are the demand's targets and maxima sent back: e8 03 is 0x03e8 = 1000
  // for 100.0 A, a0 0f is 0x0fa0 = 4000 for 400.0 V.
  const std::string normal = "00 00 00 00 01 01 e8 03 a0 0f e7 04 88 13 ff 7f 00 00 00 01";
  const std::string stopping = "00 00 00 01 01 02 e8 03 a0 0f e7 04 88 13 ff 7f 00 00 00 01";
  PeerFrame f;

  // The first round sends 102 demands, to see the switch at number 101 and that it holds at 102.
  // The second sends a new pre-charge and one demand, which must get the normal reply because the
  // pre-charge starts the count again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    k.Send(kNoltMsgPrecharge, preCharge);
    ASSERT_TRUE(k.NextReply(&f, kFrameWaitMs));
    ASSERT_EQ(f.cmd, kNoltMsgPrecharge);
    const size_t from = k.Console().size();
    const int demands = round == 0 ? 102 : 1;
    for (int i = 1; i <= demands; ++i) {
      SCOPED_TRACE(i);
      k.Send(kNoltMsgCurrentDemand, demand);
      ASSERT_TRUE(k.NextReply(&f, kFrameWaitMs));
      ASSERT_EQ(f.cmd, kNoltMsgCurrentDemand);
      EXPECT_EQ(ToHex(f.data), i <= 100 ? normal : stopping);
      // Only the first round gets this far. The notice must still be absent here, so a stop
      // announced too early is caught even when the replies look right.
      if (i == 100) {
        EXPECT_EQ(k.Console().find("Stop charging...", from), std::string::npos);
      }
    }
    if (round == 0) {
      EXPECT_TRUE(k.WaitConsole("Stop charging...\n", from, kFrameWaitMs));
      // ff 7f is 32767, shown as 3276.7; b0 04 00 00 is 1200; ff ff ff ff is -1 as a signed 32-bit
      // number.
      EXPECT_TRUE(k.WaitConsole("\tTargetCurrent=100.000000\n\tTargetVoltage=400.000000\n"
                                "\tMaxCurrent=125.500000\n\tMaxVoltage=500.000000\n"
                                "\tMaxPower=3276.700000\n\tBulkChargeComplete=0\n"
                                "\tChargeComplete=1\n\tRemainingTimeToFull=1200\n"
                                "\tRemainTimeToBulk=-1\n",
                                from, kFrameWaitMs));
    }
  }
}

// The command line and a port that cannot be opened: the exit status and the whole console. The
// help and a refused argument leave the line alone (no Init request reaches it).
TEST(Kelmby, EdgesEndAsTheTableSays) {
  struct Case {
    const char* what;
    bool withPort;
    std::vector<std::string> args;
    int status;
    std::string console;  // "ROOT" stands for the station root
  } cases[] = {
      {"no port", false, {}, 255,
       "open device error. ROOT/dev/ttymxc7\nKelmby: ROOT/dev/ttymxc7: No such file or directory\n"},
      {"-h", true, {"-h"}, 0, "usage: Kelmby\n       Kelmby -h | --help\n"},
      {"--help", true, {"--help"}, 0, "usage: Kelmby\n       Kelmby -h | --help\n"},
      {"unknown argument", true, {"-x"}, 255, "Kelmby: unknown argument '-x'\nusage: Kelmby\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KelmbyUnderTest k(c.withPort);
    ASSERT_TRUE(k.Start(c.args));
    EXPECT_EQ(k.WaitExit(kInitWaitMs), c.status);
    std::string want = c.console;
    // The root's path is known only once the object exists, so it is filled in here. A loop is
    // needed because the row without a port names it twice.
    for (size_t at = want.find("ROOT"); at != std::string::npos; at = want.find("ROOT", at)) {
      want.replace(at, 4, k.Root());
    }
    // Compares only the leading part of the output; a failure prints the whole console.
    EXPECT_EQ(k.Console().substr(0, want.size()), want) << k.Console();
    PeerFrame f;
    // The process has ended, so a frame it wrote is already waiting and 100 ms is enough. Next
    // also reports an Init request, which NextReply would hide. Without a port there is no master
    // side to read.
    if (c.withPort) {
      EXPECT_FALSE(k.Next(&f, 100)) << "a frame reached the line";
    }
  }
}

}  // namespace
