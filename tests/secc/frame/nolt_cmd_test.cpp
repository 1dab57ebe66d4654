// Nolt command set: every command's data as golden bytes in both directions, the refusal of short
// data, texts bounded by their fields, and the tenths conversion.
#include "nolt_cmd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "hex.h"

namespace {

// One row of the shared table. The record's type is hidden behind std::function, so records of
// unrelated types sit in one vector and the same three tests run over them.
struct CmdCase {
  std::string name;
  std::string bytes;                                             // golden data, hex
  std::function<int(uint8_t*, size_t)> encode;                   // the filled record's Encode
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> reencode;  // Decode, Encode
  std::function<bool(const std::vector<uint8_t>&)> shortRefused;  // Decode of one byte less
};

// Builds a row from a filled record. The record is copied into the encode closure, so the caller
// may change or drop its own afterwards; reencode and shortRefused start from a fresh T and see
// nothing of the filled values.
template <class T>
CmdCase Row(std::string name, T value, std::string bytes) {
  CmdCase c;
  c.name = std::move(name);
  c.bytes = std::move(bytes);
  c.encode = [value](uint8_t* out, size_t cap) { return value.Encode(out, cap); };
  c.reencode = [](const std::vector<uint8_t>& in) {
    T t{};
    // Eight bytes more than the input, so an encoder that gives too much returns a larger count
    // instead of being refused for lack of room.
    std::vector<uint8_t> out(in.size() + 8, 0xEE);
    // A refused decode gives an empty vector, which can't equal the golden bytes because no row is
    // empty.
    if (t.Decode(in.data(), in.size()) != 0) return std::vector<uint8_t>{};
    const int n = t.Encode(out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  };
  // The input must hold at least one byte, since end() - 1 is invalid on an empty vector. One-byte
  // rows such as "03" are cut to nothing and must be refused too.
  c.shortRefused = [](const std::vector<uint8_t>& in) {
    T t{};
    // exactly the bytes that are there, so a read past them shows under the sanitizers
    std::vector<uint8_t> cut(in.begin(), in.end() - 1);
    return t.Decode(cut.data(), cut.size()) == -1;
  };
  return c;
}

// Arguments stand in wire order, one byte each: Ev(1, 0, 30) travels as 01 00 1e.
NoltEvStatus Ev(uint8_t ready, uint8_t err, uint8_t soc) {
  NoltEvStatus e;
  e.ready = ready;
  e.errorCode = err;
  e.soc = soc;
  return e;
}

// Arguments stand in wire order, the delay as two bytes with the low one first: Evse(0x0102, 0, 1,
// 2) travels as 02 01 00 01 02.
NoltEvseStatus Evse(uint16_t delay, uint8_t notification, uint8_t isolation, uint8_t status) {
  NoltEvseStatus e;
  e.notificationMaxDelay = delay;
  e.notification = notification;
  e.isolation = isolation;
  e.statusCode = status;
  return e;
}

// Each byte brings its own leading space, so the result can be appended straight to other hex
// text.
std::string Zeros(int n) {
  std::string z;
  for (int i = 0; i < n; ++i) z += " 00";
  return z;
}

// Builds the table anew for each test that asks for it. Fields a row doesn't set keep the record's
// defaults, and those defaults are part of the golden bytes. A new command needs a row here to be
// covered by the three table tests.
std::vector<CmdCase> Cases() {
  std::vector<CmdCase> rows;

  NoltHeartbeat hb;
  hb.status = kNoltHeartSlacDisabled | kNoltHeartBoardSilent;
  hb.state = 15;
  rows.push_back(Row("heartbeat: status 000A, state CurrentDemand", hb, "0a 00 0f"));

  NoltCpEvent cp;
  // 9.0 V becomes 900 hundredths, 0x0384, and travels low byte first as 84 03.
  cp.voltage = NoltCpVoltage(9.0);
  cp.plug = 1;
  rows.push_back(Row("CP event 9.0 V plugged in", cp, "84 03 01"));

  NoltSlacResult slac;
  slac.result = 3;
  slac.attenuation = 0x1C;
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(mac, mac + 6, slac.evMac);
  rows.push_back(Row("SLAC result matched", slac, "03 1c 02 11 22 33 44 55"));

  NoltSlacResultReply slacReply;
  slacReply.allowHlc = 1;
  rows.push_back(Row("SLAC result reply", slacReply, "01"));

  NoltHandshake hs;
  hs.protocol = 1;
  hs.versionMajor = 2;
  hs.versionMinor = 0;
  hs.result = 0;
  rows.push_back(Row("handshake ISO 15118-2", hs, "01 02 00 00"));

  NoltSessionSetup ss;
  // Six bytes are filled; the two zeros that end the golden data are the rest of evccId as the
  // record starts out.
  std::copy(mac, mac + 6, ss.evccId);
  rows.push_back(Row("session setup", ss, "02 11 22 33 44 55 00 00"));

  NoltServiceDiscovery sd;
  // Two characters and 30 zeros fill the 32-byte text field, which puts the category in byte 32.
  sd.scope = "ab";
  sd.category = 2;
  rows.push_back(Row("service discovery", sd,
                     "61 62" + Zeros(30) + "  02"));

  NoltResponseCodeReply rc;
  rc.responseCode = 3;
  rows.push_back(Row("ResponseCode reply", rc, "03"));

  rows.push_back(Row("service payment", NoltServicePayment{}, "01 00"));

  NoltAuthorization au;
  au.id = "ID";
  // Every challenge byte differs from its neighbours, so a shifted or reversed copy can't pass.
  for (int i = 0; i < kNoltGenChallengeLen; ++i) au.genChallenge[i] = static_cast<uint8_t>(i);
  rows.push_back(Row("authorization: Id NUL-padded to 64, then GenChallenge", au,
                     "49 44" + Zeros(62) + " 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"));

  NoltAuthorizationReply ar;
  ar.responseCode = 0;
  ar.processing = 1;
  rows.push_back(Row("authorization reply, Ongoing", ar, "00 01"));

  NoltChargeParameter cpd;
  cpd.energyTransferMode = 2;
  cpd.ev = Ev(1, 0, 30);
  // Takes four bytes: 3600 is 0x0E10, so 10 0e 00 00. The tenths after it take two each, 125.5
  // becoming 1255 = 0x04E7 and so e7 04.
  cpd.departureTime = 3600;
  cpd.maxCurrent = NoltToTenths(125.5);
  cpd.maxVoltage = NoltToTenths(500);
  cpd.maxPower = NoltToTenths(50);
  cpd.energyCapacity = NoltToTenths(60);
  cpd.energyRequest = NoltToTenths(40);
  cpd.fullSoc = 100;
  cpd.bulkSoc = 80;
  rows.push_back(Row("charge parameter discovery 125.5 A 500 V 50", cpd,
                     "02  01 00 1e  10 0e 00 00  e7 04  88 13  f4 01  58 02  90 01  64  50"));

  NoltChargeParameterReply cpr;
  cpr.responseCode = 0;
  cpr.processing = 0;
  cpr.evse = Evse(0, 0, 1, 1);
  // The reply's fields are set as raw tenths, without NoltToTenths: 2000 is 200.0 and travels as
  // d0 07. The values 32767 and -1 cover the top of the signed range and a negative word.
  cpr.maxCurrent = 2000;
  cpr.maxVoltage = 7500;
  cpr.maxPower = 32767;
  cpr.minCurrent = 10;
  cpr.minVoltage = 1000;
  cpr.currentRegulationTolerance = 10;
  cpr.peakCurrentRipple = 20;
  cpr.energyToBeDelivered = -1;
  rows.push_back(Row("charge parameter reply", cpr,
                     "00 00  00 00 00 01 01  d0 07  4c 1d  ff 7f  0a 00  e8 03  0a 00  14 00  ff ff"));

  NoltCableCheck cc;
  cc.ev = Ev(1, 0, 55);
  rows.push_back(Row("cable check", cc, "01 00 37"));

  NoltCableCheckReply ccr;
  ccr.evse = Evse(0, 0, 1, 1);
  rows.push_back(Row("cable check reply", ccr, "00 00  00 00 00 01 01"));

  NoltPreCharge pc;
  pc.ev = Ev(1, 0, 55);
  pc.targetCurrent = NoltToTenths(2);
  pc.targetVoltage = NoltToTenths(400.5);
  rows.push_back(Row("pre-charge", pc, "01 00 37  14 00  a5 0f"));

  NoltPreChargeReply pcr;
  // The delay's two bytes differ, so a swapped byte order shows here, which the zero delays of the
  // other replies would let through.
  pcr.evse = Evse(0x0102, 0, 1, 2);
  pcr.presentVoltage = 4005;
  rows.push_back(Row("pre-charge reply: status code in byte 5, voltage in 6-7", pcr,
                     "00  02 01 00 01 02  a5 0f"));

  NoltPowerDelivery pd;
  pd.chargeProgress = 0;
  pd.saScheduleTupleId = 1;
  pd.ev = Ev(1, 0, 60);
  // The two completion flags differ on purpose: if both were 1, an encoder that swapped them would
  // still match.
  pd.chargeComplete = 1;
  pd.bulkChargeComplete = 0;
  rows.push_back(Row("power delivery: ChargeComplete byte 5, BulkChargeComplete byte 6", pd,
                     "00 01  01 00 3c  01 00 00"));

  NoltPowerDeliveryReply pdr;
  pdr.evse = Evse(0, 0, 1, 1);
  rows.push_back(Row("power delivery reply", pdr, "00  00 00 00 01 01"));

  NoltCurrentDemand cd;
  cd.ev = Ev(1, 0, 70);
  cd.targetCurrent = NoltToTenths(100);
  cd.targetVoltage = NoltToTenths(400);
  cd.maxCurrent = NoltToTenths(125.5);
  cd.maxVoltage = NoltToTenths(500);
  cd.maxPower = NoltToTenths(80000);  // 80 kW in W saturates
  // On the wire the bulk flag comes first here (00, then 01), the reverse of the power delivery
  // record. The remaining times are signed 32-bit values, so -1 fills four bytes with ff.
  cd.bulkChargeComplete = 0;
  cd.chargeComplete = 1;
  cd.remainingTimeToFullSoc = 1200;
  cd.remainingTimeToBulkSoc = -1;
  rows.push_back(Row("current demand", cd,
                     "01 00 46  e8 03  a0 0f  e7 04  88 13  ff 7f  00  01  b0 04 00 00  ff ff ff ff"));

  NoltCurrentDemandReply cdr;
  cdr.evse = Evse(0, 1, 1, 2);
  cdr.presentCurrent = 1000;
  cdr.presentVoltage = 4000;
  cdr.maxCurrent = 1250;
  cdr.maxVoltage = 0;
  cdr.maxPower = -5;
  // This flag is the middle one of three, as 00 01 00 shows; the other two stay at their defaults,
  // so a flag written to the wrong place fails.
  cdr.voltageLimitAchieved = true;
  cdr.saScheduleTupleId = 1;
  rows.push_back(Row("current demand reply, stop requested", cdr,
                     "00  00 00 01 01 02  e8 03  a0 0f  e2 04  00 00  fb ff  00 01 00  01"));

  NoltWeldingDetection wd;
  wd.ev = Ev(0, 0, 90);
  rows.push_back(Row("welding detection", wd, "00 00 5a"));

  NoltWeldingDetectionReply wdr;
  wdr.evse = Evse(0, 0, 1, 1);
  wdr.presentVoltage = 12;
  rows.push_back(Row("welding detection reply", wdr, "00  00 00 00 01 01  0c 00"));

  rows.push_back(Row("session stop", NoltSessionStop{}, "00"));
  // The code travels without its sign: -15110 becomes 15110 = 0x3B06, sent as 06 3b 00 00.
  rows.push_back(Row("stop reason -15110", NoltStopReason::FromCode(-15110), "06 3b 00 00"));
  rows.push_back(Row("stop reason -15101", NoltStopReason::FromCode(-15101), "fd 3a 00 00"));
  return rows;
}

// Pins the wire layout itself. The round trip below can't do that alone, because an encoder and a
// decoder with the same mistake would agree with each other.
TEST(NoltCmd, EncodeGivesTheGoldenBytes) {
  for (const CmdCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> golden = Hex(c.bytes);
    std::vector<uint8_t> out(golden.size() + 8, 0xEE);
    const int n = c.encode(out.data(), out.size());
    // Has to be an ASSERT: a result of -1 would otherwise reach resize as a huge size. It also
    // ends the test, so later rows don't run after a wrong length.
    ASSERT_EQ(n, static_cast<int>(golden.size()));
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(ToHex(out), ToHex(golden));
  }
}

// Checks Decode through Encode, without naming fields: a field the decoder loses or misplaces
// changes the bytes that come back.
TEST(NoltCmd, DecodeThenEncodeGivesTheGoldenBytesBack) {
  for (const CmdCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> golden = Hex(c.bytes);
    EXPECT_EQ(ToHex(c.reencode(golden)), ToHex(golden));
  }
}

TEST(NoltCmd, ShortDataIsRefusedAndTooSmallBuffersAreNotWritten) {
  for (const CmdCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> golden = Hex(c.bytes);
    EXPECT_TRUE(c.shortRefused(golden));
    // One byte less than the record needs, allocated at exactly that size, so that a write past
    // the end shows under the sanitizers. For one-byte records the capacity is 0.
    std::vector<uint8_t> out(golden.size() - 1);
    EXPECT_EQ(c.encode(out.data(), out.size()), -1);
  }
}

// Decode takes a length as a minimum. The reply needs 23 bytes, so the last two of these 25 are
// ignored and the fields before them read as usual.
TEST(NoltCmd, LongerRepliesOfTheBoardAreAccepted) {
  // Kelmby's charge-parameter reply carries 25 bytes, its service-discovery reply 5.
  std::vector<uint8_t> cpd = Hex("00 00 00 00 00 01 01 e7 04 88 13 f4 01 0a 00 e8 03 0a 00 14 00"
                                 " 90 01 00 00");
  NoltChargeParameterReply r;
  ASSERT_EQ(r.Decode(cpd.data(), cpd.size()), 0);
  EXPECT_DOUBLE_EQ(NoltFromTenths(r.maxCurrent), 125.5);
  EXPECT_DOUBLE_EQ(NoltFromTenths(r.minVoltage), 100.0);
  EXPECT_DOUBLE_EQ(NoltFromTenths(r.energyToBeDelivered), 40.0);
  EXPECT_EQ(r.evse.isolation, 1);
  EXPECT_EQ(r.evse.statusCode, 1);

  std::vector<uint8_t> sd = Hex("00 01 01 00 03");
  NoltResponseCodeReply rc;
  // Starts at a value other than the expected 0, so the check below proves that Decode stored the
  // byte.
  rc.responseCode = 9;
  ASSERT_EQ(rc.Decode(sd.data(), sd.size()), 0);
  EXPECT_EQ(rc.responseCode, 0);
}

TEST(NoltCmd, TextsAreBoundedByTheirFields) {
  // A 40-character scope travels as its first 32 characters without a terminator.
  NoltServiceDiscovery sd;
  sd.scope = std::string(32, 'S') + "TRAILING";
  sd.category = 7;
  uint8_t buf[kNoltServiceDiscoveryLen];
  ASSERT_EQ(sd.Encode(buf, sizeof buf), kNoltServiceDiscoveryLen);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 32), std::string(32, 'S'));
  // The category follows directly in byte 32, which shows that neither a terminator nor the
  // trailing text ran into it.
  EXPECT_EQ(buf[32], 7);
  NoltServiceDiscovery back;
  ASSERT_EQ(back.Decode(buf, sizeof buf), 0);
  EXPECT_EQ(back.scope, std::string(32, 'S'));

  // Init reply: the EVSE ID keeps its terminator, so at most 36 characters travel.
  NoltInitReply init;
  init.time = "20261215033000";
  init.evseId = std::string(40, 'E');
  init.other = "Nolt-SECC Dec 15 2026";
  uint8_t ib[kNoltInitReplyLen];
  ASSERT_EQ(init.Encode(ib, sizeof ib), kNoltInitReplyLen);
  // The 14 characters of the time fill bytes 0 to 13 and the EVSE ID starts at byte 17. Nothing
  // above sets bytes 14 to 16, so the values checked come from the codec.
  EXPECT_EQ(ib[14], 0);
  EXPECT_EQ(ib[15], 1);
  EXPECT_EQ(ib[16], 0);
  EXPECT_EQ(ib[17 + 36], 0);
  NoltInitReply ir;
  ASSERT_EQ(ir.Decode(ib, sizeof ib), 0);
  EXPECT_EQ(ir.time, init.time);
  EXPECT_EQ(ir.evseId, std::string(36, 'E'));
  EXPECT_EQ(ir.other, init.other);

  // A peer that fills every field without terminators yields texts no longer than the fields.
  std::vector<uint8_t> full(kNoltInitReplyLen, 'A');
  // Decodes into the record that already holds the texts from above, so old contents must be
  // replaced, and reading must stop at each field's end although no NUL appears anywhere.
  ASSERT_EQ(ir.Decode(full.data(), full.size()), 0);
  EXPECT_EQ(ir.time.size(), static_cast<size_t>(kNoltInitTimeField));
  EXPECT_EQ(ir.evseId.size(), static_cast<size_t>(kNoltInitEvseIdField));
  EXPECT_EQ(ir.other.size(), static_cast<size_t>(kNoltInitOtherField));

  NoltAuthorization au;
  // Six characters too many: they must be dropped, because the challenge starts right behind the
  // 64-byte Id field.
  au.id = std::string(70, 'I');
  uint8_t ab[kNoltAuthorizationLen];
  ASSERT_EQ(au.Encode(ab, sizeof ab), kNoltAuthorizationLen);
  NoltAuthorization aback;
  ASSERT_EQ(aback.Decode(ab, sizeof ab), 0);
  EXPECT_EQ(aback.id, std::string(64, 'I'));
}

struct TenthsCase {
  const char* name;
  double value;
  int16_t tenths;
};

TEST(NoltCmd, TenthsTruncateTowardZeroAndSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  // Inputs on both sides of each limit: 3276.7 gives 32767 exactly, while 3276.8 would need 32768,
  // one more than int16_t holds. NaN and the infinities need a defined result because converting
  // them to an integer directly is undefined in C++.
  const TenthsCase cases[] = {
      {"125.5 A", 125.5, 1255},
      {"truncated, not rounded", 0.19, 1},
      {"negative truncated toward zero", -0.19, -1},
      {"largest value", 3276.7, 32767},
      {"just above the range", 3276.8, 32767},
      {"80 kW in W", 80000.0, 32767},
      {"350 kW in W", 350000.0, 32767},
      {"most negative", -3276.8, -32768},
      {"below the range", -80000.0, -32768},
      {"infinity", inf, 32767},
      {"minus infinity", -inf, -32768},
      {"NaN", std::nan(""), 0},
  };
  for (const TenthsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NoltToTenths(c.value), c.tenths);
  }
  EXPECT_DOUBLE_EQ(NoltFromTenths(1250), 125.0);
  EXPECT_DOUBLE_EQ(NoltFromTenths(-32768), -3276.8);
  EXPECT_EQ(NoltCpVoltage(9.0), 900);
  EXPECT_EQ(NoltCpVoltage(-12.0), -1200);
  // The CP voltage counts hundredths, so its range ends far lower than that of the tenths: 400.0
  // would be 40000 and saturates at 32767.
  EXPECT_EQ(NoltCpVoltage(400.0), 32767);
}

// Dropping the sign of the smallest int can't be done by plain negation, as 2147483648 doesn't
// fit; the result must be the largest int32_t instead. Code 0 stays 0.
TEST(NoltCmd, StopReasonOfTheMostNegativeCodeDoesNotOverflow) {
  EXPECT_EQ(NoltStopReason::FromCode(std::numeric_limits<int>::min()).reason,
            std::numeric_limits<int32_t>::max());
  EXPECT_EQ(NoltStopReason::FromCode(0).reason, 0);
}

}  // namespace
