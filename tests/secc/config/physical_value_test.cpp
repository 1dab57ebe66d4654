// Physical values (conversions, unit numbering, packed forms), charging profile and SA schedules.
#include <gtest/gtest.h>

#include "config/PhysicalValue.h"
#include "config/SaSchedule.h"
#include "din.hpp"
#include "iso1.hpp"

namespace {

// The quantity is the stored value times ten to the multiplier: 230 V is 2300 x 10^-1. The rows
// fix where the multiplier steps: 999 keeps one decimal as 9990 x 10^-1, while 1000 keeps none.
// 400000 needs multiplier 2, because a tenth of it, 40000, is still above 32767. 32768 becomes
// 3276.8 and is rounded to 3277.
TEST(PhysicalValue, FromDoubleKeepsMostDigitsWithinTheExiShort) {
    struct Row {
        double value;
        UnitSymbolType unit;
        int multiplier;
        unsigned stored;
    } rows[] = {
        {230.0, kPhysicalType_V, -1, 2300},
        {0.5, kPhysicalType_A, -3, 500},
        {12.5, kPhysicalType_A, -2, 1250},
        {0.0, kPhysicalType_W, 0, 0},
        {80000.0, kPhysicalType_W, 1, 8000},
        // A Value above 32767 would be negative in the EXI document: carried with multiplier 1.
        {50000.0, kPhysicalType_W, 1, 5000},
        {32767.0, kPhysicalType_W, 0, 32767},
        {32768.0, kPhysicalType_W, 1, 3277},
        {400000.0, kPhysicalType_Wh, 2, 4000},
        {1000.0, kPhysicalType_V, 0, 1000},
        {999.0, kPhysicalType_V, -1, 9990},
        // Rounded, not truncated: 0.01f * 1000 is 9.99999... in float arithmetic.
        {0.01, kPhysicalType_A, -3, 10},
        {0.29, kPhysicalType_A, -3, 290},
        {4.35, kPhysicalType_A, -3, 4350},
        {32767600.0, kPhysicalType_W, 3, 32767},  // rounds up to 32768: clamped
        {99999.0, kPhysicalType_W, 1, 10000},
        // Beyond 32767 x 10^3: clamped, never wrapped.
        {1.0e9, kPhysicalType_W, 3, 32767},
        // Negative quantities are not sent by the station: 0 rather than a wrapped 16-bit value.
        {-5.0, kPhysicalType_A, 0, 0},
    };
    for (const Row& row : rows) {
        // A double as first argument selects the constructor that chooses the multiplier itself.
        // The other constructor takes a stored value with its multiplier and scales nothing.
        const PhysicalValueType value(row.value, row.unit);
        EXPECT_EQ(row.multiplier, value.m_nMultiplier) << row.value;
        EXPECT_EQ(row.stored, value.m_nValue) << row.value;
        EXPECT_EQ(row.unit, value.m_unit) << row.value;
        int8_t multiplier;
        int16_t exiValue;
        value.ToExiFields(&multiplier, &exiValue);
        // The EXI Value is a signed 16-bit field, so a stored value above 32767 would come out
        // negative here. This is checked for the clamped and negative inputs as well.
        EXPECT_GE(exiValue, 0) << row.value;
    }
}

// The stored value is unsigned and can reach 65535, twice what the EXI field holds. ToExiFields
// makes room by dividing by ten and raising the multiplier: 50000 x 10^0 becomes 5000 x 10^1, and
// 65535 x 10^-1 becomes 6554 x 10^0. At multiplier 3 there is no higher step left, so the value is
// clamped.
TEST(PhysicalValue, ExiFieldsCarryLargeStoredValues) {
    struct Row {
        uint16_t value;
        int8_t multiplier;
        int exiMultiplier;
        int exiValue;
    } rows[] = {
        {32767, 0, 0, 32767},
        {50000, 0, 1, 5000},
        {65535, -1, 0, 6554},  // the dropped digit is rounded
        {65535, 3, 3, 32767},  // does not fit at all: clamped
        {40000, 2, 3, 4000},
    };
    for (const Row& row : rows) {
        const PhysicalValueType value(row.value, kPhysicalType_W, row.multiplier);
        int8_t multiplier;
        int16_t exiValue;
        value.ToExiFields(&multiplier, &exiValue);
        EXPECT_EQ(row.exiMultiplier, multiplier) << row.value;
        EXPECT_EQ(row.exiValue, exiValue) << row.value;
    }
}

// ISO and DIN number their units differently, so each row names the expected unit for both. The
// two rows of 50000 W start from different constructors and must give the same fields.
TEST(PhysicalValue, CopiesIntoTheCodecTypes) {
    struct Row {
        PhysicalValueType value;
        int multiplier;
        int exiValue;
        iso1unitSymbolType isoUnit;
        dinunitSymbolType dinUnit;
    } rows[] = {
        {PhysicalValueType(4000, kPhysicalType_V, -1), -1, 4000, iso1unitSymbolType_V, dinunitSymbolType_V},
        {PhysicalValueType(50000, kPhysicalType_W, 0), 1, 5000, iso1unitSymbolType_W, dinunitSymbolType_W},
        {PhysicalValueType(50000.0, kPhysicalType_W), 1, 5000, iso1unitSymbolType_W, dinunitSymbolType_W},
        {PhysicalValueType(12, kPhysicalType_Wh, 3), 3, 12, iso1unitSymbolType_Wh, dinunitSymbolType_Wh},
        {PhysicalValueType(90, kPhysicalType_s, 0), 0, 90, iso1unitSymbolType_s, dinunitSymbolType_s},
    };
    for (const Row& row : rows) {
        iso1PhysicalValueType iso{};
        row.value.CopyTo(&iso);
        EXPECT_EQ(row.multiplier, iso.Multiplier);
        EXPECT_EQ(row.exiValue, iso.Value);
        EXPECT_EQ(row.isoUnit, iso.Unit);
        // Zeroed first, so the unit flag checked below can only have been set by the copy.
        dinPhysicalValueType din{};
        row.value.CopyTo70121(&din);
        EXPECT_EQ(row.multiplier, din.Multiplier);
        EXPECT_EQ(row.exiValue, din.Value);
        EXPECT_EQ(row.dinUnit, din.Unit);
        // In the DIN type the unit is optional and counts as present only when this flag is set.
        EXPECT_EQ(1, din.Unit_isUsed);
    }
}

// Hours count 3600 seconds and minutes 60, after the multiplier is applied: 15 x 10^-1 minutes is
// 1.5 minutes, or 90 seconds. The text has six decimals, with the unit directly behind them.
TEST(PhysicalValue, FloatSecondsAndText) {
    const PhysicalValueType volts(2300, kPhysicalType_V, -1);
    EXPECT_DOUBLE_EQ(230.0, volts.GetFloatValue());
    EXPECT_EQ("230.000000V", volts.GetString());
    EXPECT_EQ(7200, PhysicalValueType(2, kPhysicalType_h, 0).GetSecond());
    EXPECT_EQ(150, PhysicalValueType(1500, kPhysicalType_s, -1).GetSecond());
    EXPECT_EQ(90, PhysicalValueType(15, kPhysicalType_m, -1).GetSecond());
    EXPECT_EQ("50000.000000W", PhysicalValueType(5000, kPhysicalType_W, 1).GetString());
    EXPECT_EQ("1.500000Wh", PhysicalValueType(1500, kPhysicalType_Wh, -3).GetString());
}

TEST(PhysicalValue, UnitMappingBetweenIsoAndDin) {
    struct Row {
        UnitSymbolType iso;
        DinUnitSymbolType din;
    } rows[] = {
        {kPhysicalType_h, kDinUnitSymbolType_h}, {kPhysicalType_m, kDinUnitSymbolType_m},
        {kPhysicalType_s, kDinUnitSymbolType_s}, {kPhysicalType_A, kDinUnitSymbolType_A},
        {kPhysicalType_V, kDinUnitSymbolType_V}, {kPhysicalType_W, kDinUnitSymbolType_W},
        {kPhysicalType_Wh, kDinUnitSymbolType_Wh},
    };
    // Checked in both directions, so that the two mapping functions cannot drift apart.
    for (const Row& row : rows) {
        EXPECT_EQ(row.din, PhysicalValueType::UnitIso1ToDin(row.iso)) << row.iso;
        EXPECT_EQ(row.iso, PhysicalValueType::UnitDin2Iso1(row.din)) << row.din;
    }
    // DIN has these units and ISO does not, so they map to Unknown instead of to a similar unit.
    for (const DinUnitSymbolType din : {kDinUnitSymbolType_Ah, kDinUnitSymbolType_VA,
                                        kDinUnitSymbolType_W_s}) {
        EXPECT_EQ(kPhysicalType_Unknown, PhysicalValueType::UnitDin2Iso1(din)) << din;
    }
    // A DIN record is converted to the ISO numbering; a bad code does not end the program.
    const PhysicalValue_T dinWatts{1, kDinUnitSymbolType_W, 500};
    // The protocol argument says which numbering the record's unit code uses. The record holds
    // multiplier, unit and value in that order, so this one is 500 x 10^1 W.
    const PhysicalValueType fromDin(&dinWatts, kProtocol70121);
    EXPECT_EQ(kPhysicalType_W, fromDin.m_unit);
    EXPECT_TRUE(fromDin.IsValid());
    const PhysicalValue_T dinAh{0, kDinUnitSymbolType_Ah, 5};
    // Ah becomes Unknown, which makes the value invalid. Callers have to ask IsValid, since
    // construction itself reports nothing.
    EXPECT_FALSE(PhysicalValueType(&dinAh, kProtocol70121).IsValid());
    const PhysicalValue_T isoOdd{4, kPhysicalType_W, 5};  // multiplier 4: out of range
    EXPECT_FALSE(PhysicalValueType(&isoOdd, kProtocol15118).IsValid());
}

// Byte 0 is the multiplier in two's complement, byte 1 the unit code, and bytes 2 and 3 the value
// with the low byte first. For 4000 x 10^-1 V that is FF for -1, then 4000 = 0x0FA0 as A0 0F. The
// two forms differ only in the unit code, 5 in DIN and 4 in ISO.
TEST(PhysicalValue, PackedForms) {
    uint8_t bytes[4];
    PhysicalValueType(4000, kPhysicalType_V, -1).ToBinaryDin70121(bytes);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x05, 0xA0, 0x0F}), std::vector<uint8_t>(bytes, bytes + 4));
    PhysicalValueType(4000, kPhysicalType_V, -1).ToBinary15118(bytes);
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x04, 0xA0, 0x0F}), std::vector<uint8_t>(bytes, bytes + 4));

    struct Row {
        const char* what;
        uint8_t bytes[4];
        bool accepted;
    } rows[] = {
        {"W x 10^1", {0x01, 0x07, 0x88, 0x13}, true},
        {"Ah has no ISO unit", {0x00, 0x04, 0x01, 0x00}, false},
        {"VA has no ISO unit", {0x00, 0x06, 0x01, 0x00}, false},
        {"W_s has no ISO unit", {0x00, 0x08, 0x01, 0x00}, false},
        {"code above 9", {0x00, 0x0A, 0x01, 0x00}, false},
        {"multiplier 4", {0x04, 0x07, 0x01, 0x00}, false},
        {"multiplier -4", {0xFC, 0x07, 0x01, 0x00}, false},
    };
    for (const Row& row : rows) {
        // Starts from a unit and value that none of the refused rows encodes, so a refused read
        // that had already stored its unit or value would show.
        PhysicalValueType value(7, kPhysicalType_A, 0);
        EXPECT_EQ(row.accepted, value.FromBinaryDin70121(row.bytes)) << row.what;
        if (row.accepted) {
            EXPECT_EQ(kPhysicalType_W, value.m_unit);
            EXPECT_EQ(1, value.m_nMultiplier);
            // The bytes 88 13 are 0x1388, which is 5000.
            EXPECT_EQ(5000, value.m_nValue);
        } else {  // refused: unchanged
            EXPECT_EQ(kPhysicalType_A, value.m_unit) << row.what;
            EXPECT_EQ(7, value.m_nValue) << row.what;
        }
    }
    PhysicalValueType iso;
    // Multiplier -2, ISO unit 3 for A and value 0x2710 = 10000 make 100 A.
    const uint8_t isoBytes[4] = {0xFE, 0x03, 0x10, 0x27};
    ASSERT_TRUE(iso.FromBinary15118(isoBytes));
    EXPECT_DOUBLE_EQ(100.0, iso.GetFloatValue());
    EXPECT_EQ(kPhysicalType_A, iso.m_unit);
}

// The same entry is added each time, so the limit is on the count and repeated entries are
// accepted. The time is nonzero while the profile is filled, and CleanUp sets it back to 0.
TEST(ChargingProfile, HoldsTwentyFourEntries) {
    ChargingProfile profile;
    const ProfileEntryType entry{0, 11000.0f, 3};
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(profile.AddEntry(&entry));
    EXPECT_NE(0, profile.m_nUnixTime);
    EXPECT_FALSE(profile.AddEntry(&entry));
    profile.CleanUp();
    EXPECT_EQ(0, profile.m_nUnixTime);
    // After CleanUp the full capacity must be available again, not just a single place.
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(profile.AddEntry(&entry));
}

TEST(SaScheduleList, ThreeSchedulesFoundByIdAndIndex) {
    SaScheduleList list;
    // Once AddSchedule returns true the list owns the schedule, so nothing here deletes these
    // three. Equal IDs are accepted, and the index follows the order of adding.
    for (int id : {1, 2, 1}) ASSERT_TRUE(list.AddSchedule(new SaSchedule(static_cast<uint8_t>(id))));
    auto* fourth = new SaSchedule(4);
    EXPECT_FALSE(list.AddSchedule(fourth));  // not taken: still ours
    delete fourth;

    EXPECT_EQ(list.GetSaScheduleByIdx(0), list.GetSaScheduleByID(1));  // the first of two with ID 1
    EXPECT_EQ(list.GetSaScheduleByIdx(1), list.GetSaScheduleByID(2));
    EXPECT_EQ(nullptr, list.GetSaScheduleByID(3));
    EXPECT_EQ(nullptr, list.GetSaScheduleByID(0));
    // Schedule IDs have 8 bits, so 256 can match none; the lookup must still take it and answer
    // null.
    EXPECT_EQ(nullptr, list.GetSaScheduleByID(256));
    EXPECT_EQ(nullptr, list.GetSaScheduleByIdx(3));
    EXPECT_EQ(nullptr, list.GetSaScheduleByIdx(-1));
    // CleanUp makes room in the full list, so the add below must succeed where the fourth schedule
    // was turned down.
    list.CleanUp();
    EXPECT_EQ(nullptr, list.GetSaScheduleByIdx(0));
    EXPECT_TRUE(list.AddSchedule(new SaSchedule(9)));
}

// The entry after the 1024th is refused through the return value. Callers have to check it, or the
// end of a long schedule would be lost unnoticed.
TEST(SaSchedule, HoldsAtMost1024Entries) {
    SaSchedule schedule(1);
    const PMaxScheduleEntry_T entry{22000.0f, 3600};
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(schedule.AddEntry(&entry));
    EXPECT_FALSE(schedule.AddEntry(&entry));
}

}  // namespace
