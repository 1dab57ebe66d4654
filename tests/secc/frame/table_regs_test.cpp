// Register-table codec: the session registers as golden bytes, entry lists with short and long
// entries and a limit, the board's multi-read and multi-write data, the request and heartbeat
// reports and the unit conversions.
#include "table_regs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hex.h"

namespace {

using namespace table_regs;
using Bytes = std::vector<uint8_t>;

// Session used by the register tests. The values mostly differ from each other, so a register that
// reads the wrong field shows up, and the AC fields are left alone, so their register is expected
// to read zero.
SessionRegs DcSession() {
    SessionRegs s;
    s.handResult = 0;
    s.protocol = 2;
    s.versionMajor = 2;
    s.versionMinor = 1;
    for (int i = 0; i < 8; ++i) {
        s.evccId[i] = static_cast<uint8_t>(0xA0 + i);
        s.sessionId[i] = static_cast<uint8_t>(0x10 + i);
    }
    s.departureTime = 3600;
    s.transferMode = 4;
    s.paymentOption = 1;
    s.scheduleTupleId = 1;
    s.evMaxVoltage = 5005;
    // A negative value checks the two's complement word: -12 is 0xFFF4 and travels as f4 ff.
    s.evMaxCurrent = -12;
    s.evMaxPower = 600;
    s.evEnergyRequest = 250;
    s.evEnergyCapacity = 800;
    s.fullSoc = 100;
    s.bulkSoc = 80;
    s.soc = 55;
    // Four different bytes show the order on the wire: 04 03 02 01.
    s.timeToBulk = 0x01020304;
    s.timeToFull = 1200;
    s.evTargetVoltage = 4000;
    s.evTargetCurrent = -12;
    return s;
}

// Runs each session register through four checks: its announced length, its bytes, zeros without a
// session, and refusal when the room is one byte short.
TEST(TableRegs, SessionRegistersAsTheBoardReadsThem) {
    struct Case {
        uint8_t reg;
        const char* value;  // with the DC session
    };
    // Words travel low byte first. Where two values share a register the order matters:
    // kRegEvMaxVI holds voltage 5005 = 0x138D as 8d 13, then the current. kRegEvMaxPower keeps its
    // value in the upper two bytes, and kRegEvSoc starts with a zero byte before full, bulk and
    // present charge.
    const Case cases[] = {
        {kRegHandshake, "00 02 02 01"},
        {kRegEvccId, "a0 a1 a2 a3 a4 a5 a6 a7"},
        {kRegSessionId, "10 11 12 13 14 15 16 17"},
        {kRegDepartureTime, "10 0e 00 00"},
        {kRegChargeMode, "14 10 00 00"},  // mode 4, payment 1, tuple 1
        {kRegEvMaxVI, "8d 13 f4 ff"},
        {kRegEvMaxPower, "00 00 58 02"},
        {kRegEvEnergy, "fa 00 20 03"},
        {kRegEvSoc, "00 64 50 37"},
        {kRegTimeToBulk, "04 03 02 01"},
        {kRegTimeToFull, "b0 04 00 00"},
        {kRegAcValue, "00 00 00 00"},
        {kRegEvTarget, "a0 0f f4 ff"},
    };
    const SessionRegs s = DcSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reg));
        const Bytes golden = Hex(c.value);
        const int length = static_cast<int>(golden.size());
        ASSERT_EQ(ReadableRegLength(c.reg), length);
        // Larger than any value here and filled with a marker, so a write past the value is caught
        // below.
        Bytes out(16, 0xEE);
        EXPECT_EQ(PutSessionReg(c.reg, &s, out.data(), length), length);
        EXPECT_EQ(ToHex(out.data(), golden.size()), ToHex(golden));
        EXPECT_EQ(out[golden.size()], 0xEE) << "nothing past the value";
        // Without a session every byte reads zero; one byte of room less is refused.
        EXPECT_EQ(PutSessionReg(c.reg, nullptr, out.data(), length), length);
        // The buffer still held the session's bytes from the call before, so the zeros must have
        // been written by the call without a session.
        EXPECT_EQ(ToHex(out.data(), golden.size()), ToHex(Bytes(golden.size(), 0)));
        EXPECT_EQ(PutSessionReg(c.reg, &s, out.data(), length - 1), -3);
    }
    // The scheduling fields keep their low four bits.
    SessionRegs wide = s;
    // The upper bits set here must vanish: 0x1F keeps F and 0x12 keeps 2, giving 2f, and 0x23
    // keeps 3 in the upper half of the next byte, giving 30.
    wide.transferMode = 0x1F;
    wide.paymentOption = 0x12;
    wide.scheduleTupleId = 0x23;
    uint8_t out[4];
    ASSERT_EQ(PutSessionReg(kRegChargeMode, &wide, out, 4), 4);
    EXPECT_EQ(ToHex(out, 4), "2f 30 00 00");
    // The result 0 means the register isn't served by this function, which a caller can tell from
    // -3, too little room. The literal is written as uint8_t{0x11} because the braced list needs
    // one common type.
    for (uint8_t reg : {kRegVersion, kRegSeccId, kRegSlac, kRegHeartbeatState, kRegRequest, uint8_t{0x11}}) {
        EXPECT_EQ(PutSessionReg(reg, &s, out, 4), 0) << static_cast<int>(reg) << " is no session register";
    }
}

TEST(TableRegs, EntryListsTakeShortAndLongEntriesWithinTheLimit) {
    // Registers 0 and 1: 02 00 01 00 00 00 81 28 and the 40-byte SECC ID field.
    uint8_t out[64];
    // The list is used in steps: Slot gives the place and room for a value, a Put function fills
    // it, Add takes the entry in with the length written, and Finish returns the total size.
    EntryList list(out, sizeof out);
    int room = 0;
    uint8_t* slot = list.Slot(kRegVersion, &room);
    // Of 64 bytes one is the count and one the register number, leaving 62 for the value. A long
    // entry spends two bytes ahead of its value, the number with its top bit set (81) and the
    // length (28 = 40).
    EXPECT_EQ(room, 63 - 1);
    list.Add(kRegVersion, PutVersion(slot, room));
    slot = list.Slot(kRegSeccId, &room);
    list.Add(kRegSeccId, PutText(slot, room, kSeccIdSize, "DE*ABC*E123"));
    EXPECT_EQ(list.Finish(), 8 + 40);
    Bytes field(40, 0);
    const std::string id = "DE*ABC*E123";
    std::copy(id.begin(), id.end(), field.begin());
    EXPECT_EQ(ToHex(out, 8), "02 00 01 00 00 00 81 28");
    EXPECT_EQ(ToHex(out + 8, 40), ToHex(field));

    // A 48-byte build text no longer fits: its room is below its length and it is left out.
    slot = list.Slot(kRegBuildInfo, &room);
    // 48 bytes are used and a long entry needs two more ahead of its value, so 14 remain. Asking
    // for a slot commits nothing: without an Add the next entry takes the same place.
    EXPECT_EQ(room, 64 - 48 - 2);
    EXPECT_EQ(PutText(slot, room, kBuildInfoSize, "Nolt-SECC"), -3);
    // A SLAC entry still fits (1 + 2 + 8 = 59 < 64).
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    slot = list.Slot(kRegSlac, &room);
    list.Add(kRegSlac, PutSlac(slot, room, 1, mac));
    EXPECT_EQ(list.Count(), 3);
    // 48 bytes so far, 2 ahead of the value and 8 of SLAC data make 58. Finish was called before
    // as well, so entries may still be added after it, and the count byte follows.
    EXPECT_EQ(list.Finish(), 58);
    EXPECT_EQ(ToHex(out + 48, 10), "c0 08 01 00 02 11 22 33 44 55");
    EXPECT_EQ(out[0], 3);

    // An empty list is the single count byte; a text is cut to its field less one.
    uint8_t empty[4];
    EXPECT_EQ(EntryList(empty, 4).Finish(), 1);
    EXPECT_EQ(empty[0], 0);
    uint8_t text[4];
    EXPECT_EQ(PutText(text, 4, 4, "abcdef"), 4);
    EXPECT_EQ(ToHex(text, 4), "61 62 63 00");
    uint8_t slac[8];
    // A null MAC address is written as zeros, with the first byte still carrying the value passed.
    EXPECT_EQ(PutSlac(slac, 8, 3, nullptr), 8);
    EXPECT_EQ(ToHex(slac, 8), "03 00 00 00 00 00 00 00");
}

TEST(TableRegs, BoardCommandsAreReadWithinTheirData) {
    struct ReadCase {
        const char* data;
        int result;
        const char* regs;
    };
    // The first byte is a count and the rest are register numbers. A count of 0 is accepted with a
    // byte behind it, but a lone count byte is refused.
    const ReadCase reads[] = {
        {"02 00 01", 0, "00 01"},
        {"05 45 49", 0, "45 49"},  // the count is bounded by the numbers there
        {"00 45", 0, ""},
        {"01", -1, ""},
    };
    for (const ReadCase& c : reads) {
        const Bytes data = Hex(c.data);
        MultiRead r;
        EXPECT_EQ(r.Decode(data.data(), static_cast<int>(data.size())), c.result) << c.data;
        if (c.result == 0) {
            EXPECT_EQ(ToHex(r.regs, static_cast<size_t>(r.count)), c.regs) << c.data;
        }
    }

    struct WriteCase {
        const char* data;
        int result;
        std::vector<std::string> entries;  // "reg: value"
        bool truncated;
    };
    // Each entry is a register number and four value bytes. An incomplete last entry is dropped
    // and marked as truncated, yet the call succeeds and the entries before it stay usable.
    const WriteCase writes[] = {
        {"02 31 c4 09 00 00 21 88 13 e8 03", 0, {"31: c4 09 00 00", "21: 88 13 e8 03"}, false},
        {"02 30 a0 01 00 00 21 88 13", 0, {"30: a0 01 00 00"}, true},
        {"01 10 00 40 00 00 99", 0, {"10: 00 40 00 00"}, false},  // bytes after count entries
        {"00 00", 0, {}, false},
        {"02", -1, {}, false},
    };
    for (const WriteCase& c : writes) {
        const Bytes data = Hex(c.data);
        MultiWrite w;
        EXPECT_EQ(w.Decode(data.data(), static_cast<int>(data.size())), c.result) << c.data;
        std::vector<std::string> got;
        // Runs for refused data too, so a failed Decode must leave the count at 0 and truncated
        // unset.
        for (int i = 0; i < w.count; ++i) {
            got.push_back(ToHex(&w.entries[i].reg, 1) + ": " + ToHex(w.entries[i].value, 4));
        }
        EXPECT_EQ(got, c.entries) << c.data;
        EXPECT_EQ(w.truncated, c.truncated) << c.data;
    }

    const uint8_t pair[4] = {0xC4, 0x09, 0xE8, 0x03};
    EXPECT_EQ(ValuePair::Of(pair).lo, 2500);
    EXPECT_EQ(ValuePair::Of(pair).hi, 1000);
    const uint8_t req[4] = {0x02, 0x02, 0x0A, 0x01};
    EXPECT_EQ(EvseRequest::Of(req).cmd, 2);
    EXPECT_EQ(EvseRequest::Of(req).para1, 2);
    EXPECT_EQ(EvseRequest::Of(req).para2, 0x010A);
    // The temporary vector lives until the end of the full expression, long enough for GetU32 to
    // read it. The four bytes form the word 0x00024012.
    WorkControl wc{GetU32(Hex("12 40 02 00").data())};
    EXPECT_EQ(wc.ProtocolType(), 2);
    EXPECT_EQ(wc.PayOptions(), 1);
    EXPECT_TRUE(wc.IsolateSupport());
    EXPECT_FALSE(wc.CertificateSupport());
    EXPECT_EQ(wc.EnergyTransMode(), 2);
    const RegEVSEStatus_T st = RegEVSEStatus_T::FromWord(GetU32(Hex("a5 02 00 00").data()));
    EXPECT_TRUE(st.Ready());
    EXPECT_TRUE(st.OnGoing());
    EXPECT_FALSE(st.RCD());
    EXPECT_EQ(st.Isolation(), 5);
    EXPECT_EQ(st.request, 2);
    // Building the word again from the decoded status must give back the bits it was read from.
    EXPECT_EQ(st.Word(), 0x02A5u);
}

TEST(TableRegs, ReportsOfSecc) {
    struct RequestCase {
        uint8_t type, para1;
        uint16_t para2;
        const char* bytes;
    };
    const RequestCase requests[] = {
        {2, 0, 0, "01 51 02 00 00 00"},
        {3, 1, 0, "01 51 03 01 00 00"},
        {1, 0, 0x1234, "01 51 01 00 34 12"},
    };
    for (const RequestCase& c : requests) {
        uint8_t out[8];
        // The extra parentheses are needed: the commas inside the braces would otherwise split the
        // macro's arguments.
        EXPECT_EQ((RequestReg{c.type, c.para1, c.para2}.Encode(out, sizeof out)), kRequestReportLen);
        EXPECT_EQ(ToHex(out, kRequestReportLen), c.bytes);
        EXPECT_EQ((RequestReg{c.type, c.para1, c.para2}.Encode(out, 5)), -1);
    }

    struct HeartbeatCase {
        HeartbeatState state;
        HeartbeatFlags flags;
        const char* bytes;
    };
    // The report is a count of 2, then registers 08 and 09 with four bytes each, 11 in all. 9.0 V
    // is 900 = 0x0384, sent as 84 03; the negative -12.0 V reads as 0 because the centivolts are
    // unsigned.
    const HeartbeatCase beats[] = {
        {{15, 5, CpCentivolts(9.0)}, {true, true, false, true}, "02 08 0f 05 84 03 09 60 40 00 00"},
        {{0, 100, CpCentivolts(12.0)}, {false, false, true, false}, "02 08 00 64 b0 04 09 00 80 00 00"},
        {{0, 0, CpCentivolts(-12.0)}, {}, "02 08 00 00 00 00 09 00 00 00 00"},
    };
    for (const HeartbeatCase& c : beats) {
        uint8_t r8[4], r9[4], out[12];
        c.state.Put(r8);
        c.flags.Put(r9);
        EXPECT_EQ(EncodeHeartbeat(r8, r9, out, sizeof out), kHeartbeatReportLen);
        EXPECT_EQ(ToHex(out, kHeartbeatReportLen), c.bytes);
        EXPECT_EQ(EncodeHeartbeat(r8, r9, out, kHeartbeatReportLen - 1), -1);
    }
}

TEST(TableRegs, UnitConversions) {
    struct Case {
        const char* name;
        double got;
        double want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Turns each result into a double through a parameter. Writing the integers straight into the
    // braces below would be a narrowing conversion and not compile.
    const auto V = [](double v) { return v; };
    // Every integer type used here fits a double exactly, so comparing with == is sound. Examples:
    // 500.59 gives 5005.9 and is cut to 5005, -1.25 gives -12.5 and is cut to -12, and 700 V would
    // be 70000 centivolts, above the 65535 limit.
    const Case cases[] = {
        {"tenths truncate toward zero", V(ToTenths(500.59)), 5005},
        {"negative tenths", V(ToTenths(-1.25)), -12},
        {"tenths saturate high", V(ToTenths(5000)), 32767},
        {"tenths saturate low", V(ToTenths(-4000)), -32768},
        {"tenths of NaN", V(ToTenths(nan)), 0},
        {"hundredths", V(ToHundredths(60099)), 600},
        {"hundredths saturate", V(ToHundredths(-1.0e9)), -32768},
        {"int32 saturates", V(SaturateInt32(1LL << 40)), 2147483647},
        {"int32 saturates low", V(SaturateInt32(-(1LL << 40))), -2147483648.0},
        {"board tenths drop the remainder", V(FromTenths(2505)), 250},
        {"board tenths of the largest word", V(FromTenths(65535)), 6553},
        {"board hundreds", V(FromHundreds(500)), 50000},
        {"CP centivolts floor", V(CpCentivolts(8.999)), 899},
        {"CP centivolts clamp", V(CpCentivolts(700)), 65535},
        {"CP centivolts of NaN", V(CpCentivolts(nan)), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
