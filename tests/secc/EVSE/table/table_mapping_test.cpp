// The table adapter's mappings, without a thread or a serial link: a snapshot of the vehicle's
// values to the session registers the board reads, and the board's limit and present-value
// writes to the EVSE values.
#include "EVSE/table/table_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/hex.h"
#include "EVSE/reply_values_text.h"

namespace {

using namespace table_regs;
using Bytes = std::vector<uint8_t>;

// A DC vehicle in CurrentDemand: the values of the register examples.
EvRequestValues DcVehicle() {
    // The bytes of the two ids differ from each other and between the ids, so a swapped order or a
    // mixed-up id shows in the expected text.
    EvRequestValues v;
    v.present = true;
    v.handResult = kAppHandResponse_OK_SuccessfulNegotiation;
    v.protocol = kProtocol15118;
    v.versionMajor = 2;
    v.versionMinor = 0;
    for (int i = 0; i < 8; ++i) {
        v.evccId[i] = static_cast<unsigned char>(0xA0 + i);
        v.sessionId[i] = static_cast<unsigned char>(0x10 + i);
    }
    v.transferMode = kEnergyTransferModeType_DC_combo_core;  // 4
    v.paymentOption = EM_PAYMENT_EXTERNAL;                    // 1
    v.scheduleTupleId = 1;
    v.soc = 55;
    v.fullSoc = 100;
    v.bulkSoc = 80;
    v.maxVoltage = 500.59;  // tenths truncate toward zero: 5005
    v.maxCurrent = 125.25;  // 1252
    v.maxPower = 60099;     // / 100: 600
    v.energyRequest = 25000;
    v.energyCapacity = 80000;
    v.targetVoltage = 400;
    v.targetCurrent = -1.25;  // signed tenths: -12
    v.departureTime = 3600;
    // A negative time is carried through as a signed 32-bit value: -1 reads as ff ff ff ff.
    v.remainingToBulk = -1;
    v.remainingToFull = 1200;
    return v;
}

// Values beyond the signed 16-bit range of the wire, and scheduling fields beyond four bits.
EvRequestValues Oversized() {
    // Wire values are clamped and do not wrap: 50000 tenths become 32767 (ff 7f) and -40000 become
    // -32768 (00 80). Of the schedule tuple id only the low four bits are kept, so 0x12 goes out
    // as 2.
    EvRequestValues v = DcVehicle();
    v.maxVoltage = 5000;   // 50000 tenths
    v.maxCurrent = -4000;  // -40000 tenths
    v.maxPower = 4.0e6;    // 40000 hundreds
    v.energyRequest = 1.0e9;
    v.energyCapacity = -1.0e9;
    v.scheduleTupleId = 0x12;
    return v;
}

// Takes the snapshot of the values and encodes one register from it, as text that the tables below
// can compare. Eight bytes hold the longest registers here, the two ids.
std::string Reg(uint8_t reg, const EvRequestValues& v) {
    const SessionRegs regs = TableSessionRegsOf(v);
    uint8_t out[8];
    const int n = PutSessionReg(reg, &regs, out, sizeof out);
    return n <= 0 ? "none" : ToHex(out, static_cast<size_t>(n));
}

TEST(TableMapping, SessionRegistersCarryTheVehicleValues) {
    struct Case {
        uint8_t reg;
        const char* dc;         // DcVehicle
        const char* oversized;  // Oversized
    };
    // Values are low byte first. For kRegEvMaxVI, 8d 13 is 5005 and e4 04 is 1252; for
    // kRegEvTarget, a0 0f is 4000 and f4 ff is -12. In kRegChargeMode, 14 packs payment option 1
    // above transfer mode 4, and the next byte has the schedule tuple id in its upper half.
    const Case cases[] = {
        {kRegHandshake, "00 01 02 00", "00 01 02 00"},
        {kRegEvccId, "a0 a1 a2 a3 a4 a5 a6 a7", "a0 a1 a2 a3 a4 a5 a6 a7"},
        {kRegSessionId, "10 11 12 13 14 15 16 17", "10 11 12 13 14 15 16 17"},
        {kRegDepartureTime, "10 0e 00 00", "10 0e 00 00"},
        {kRegChargeMode, "14 10 00 00", "14 20 00 00"},
        {kRegEvMaxVI, "8d 13 e4 04", "ff 7f 00 80"},
        {kRegEvMaxPower, "00 00 58 02", "00 00 ff 7f"},
        {kRegEvEnergy, "fa 00 20 03", "ff 7f 00 80"},
        {kRegEvSoc, "00 64 50 37", "00 64 50 37"},
        {kRegTimeToBulk, "ff ff ff ff", "ff ff ff ff"},
        {kRegTimeToFull, "b0 04 00 00", "b0 04 00 00"},
        {kRegAcValue, "00 00 00 00", "00 00 00 00"},
        {kRegEvTarget, "a0 0f f4 ff", "a0 0f f4 ff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Reg(c.reg, DcVehicle()), ToHex(Hex(c.dc))) << static_cast<int>(c.reg);
        EXPECT_EQ(Reg(c.reg, Oversized()), ToHex(Hex(c.oversized))) << static_cast<int>(c.reg) << " oversized";
        // Default values stand for no session. A register then still answers with its full length,
        // all zero, rather than being refused.
        const std::string zeros = ToHex(Bytes(static_cast<size_t>(ReadableRegLength(c.reg)), 0));
        EXPECT_EQ(Reg(c.reg, EvRequestValues{}), zeros) << static_cast<int>(c.reg) << " without a session";
    }
}

TEST(TableMapping, BoardWritesBecomeEvseValues) {
    struct Case {
        uint8_t reg;
        const char* value;
        const char* expect;  // nullptr: not a value register
    };
    // Voltages and currents arrive in tenths, power and energy in hundreds: 88 13 is 5000, so 500
    // V, and f4 01 is 500, so 50000 W. These fields are read as unsigned, unlike the vehicle's: ff
    // ff is 65535 and gives 6553 A, not a negative current.
    const Case cases[] = {
        {kRegEvseMin, "e8 03 0a 00", "minI=1 minU=100"},
        {kRegEvseMax, "88 13 e8 03", "maxI=100 maxU=500"},
        {kRegEvsePower, "64 00 f4 01", "maxP=50000 energy=10000"},
        {kRegEvseTolerance, "14 00 0a 00", "tolerance=1 ripple=2"},
        {kRegEvsePresent, "c9 09 ff ff", "U=250 I=6553"},  // remainders dropped
        {kRegWorkControl, "00 40 00 00", nullptr},
        {kRegEvseStatus, "80 00 00 00", nullptr},
        {kRegEvseRequest, "01 01 00 00", nullptr},
        {uint8_t{0x11}, "00 00 00 00", nullptr},
    };
    for (const Case& c : cases) {
        EvseReplyValues v;
        // For a register that holds no values the call returns false and v has to stay untouched,
        // which the empty text checks.
        const bool taken = TableWriteValues(c.reg, Hex(c.value).data(), &v);
        EXPECT_EQ(taken, c.expect != nullptr) << static_cast<int>(c.reg);
        EXPECT_EQ(ReplyValuesText(v), c.expect != nullptr ? c.expect : "") << static_cast<int>(c.reg);
    }
}

}  // namespace
