/*
 * Sends raw multi-read and multi-write frames as the board and compares the adapter's answer
 * bytes, or the values it stored, with literal expectations. A read row may first fill the session
 * and connect it, so numbers travel from session fields through scaling into the reply; a write
 * row goes the other way, from frame bytes into the adapter's limits. Short entries carry four
 * data bytes, low byte first, often as two 16-bit halves, while long entries set 0x80 in the
 * number and add a length byte. The conversion test at the end checks the scaling functions alone,
 * without a board.
 */
#include <ostream>
// Register map of the table protocol, read and written by the scripted board over the pty.
#include <cmath>
#include <cstring>
#include <functional>

#include "frame/table_regs.h"
#include "table_fixture.h"

namespace table_test {
namespace {

// A DC vehicle in CurrentDemand: the values the register examples use.
void DcSession(SeccSession& s) {
    s.m_eEnergyTransferMode = kEnergyTransferModeType_DC_combo_core;  // 4
    s.m_emPaymentOption = EM_PAYMENT_EXTERNAL;                         // 1
    s.m_nSAScheduleTupleID = 1;
    s.m_nEvStatusSoc = 55;
    s.m_ucEVFullSSOC = 100;
    s.m_ucEVBulkSSOC = 80;
    s.m_fEVMaximumVoltageLimit = 500.59;  // tenths truncate toward zero: 5005
    s.m_fEVMaximumCurrentLimit = 125.25;  // 1252
    s.m_fEVMaximumPowerLimit = 60099;     // / 100: 600
    s.m_fEVEnergyRequest = 25000;
    s.m_fEVEnergyCapcity = 80000;
    s.m_fEVTargetVoltage = 400;
    s.m_fEVTargetCurrent = -1.25;  // signed tenths: -12
    s.m_nEvDepartureTime = 3600;
    s.SetCurrentState(EM_SECC_STATE_CURRENT_DEMAND);
}

// Values beyond the signed 16-bit range of the wire.
void OversizedSession(SeccSession& s) {
    s.m_fEVMaximumVoltageLimit = 5000;   // 50000 tenths
    s.m_fEVMaximumCurrentLimit = -4000;  // -40000 tenths
    s.m_fEVMaximumPowerLimit = 4.0e6;    // 40000 hundreds
    // Divided by 100 the two energies become 10000000 and -10000000, so register 48 shows both
    // ends of the clamp at once: FF 7F (32767) and 00 80 (-32768).
    s.m_fEVEnergyRequest = 1.0e9;
    s.m_fEVEnergyCapcity = -1.0e9;
}

// One request and its exact answer. The reply starts at the entry count, so a row also fixes which
// registers are left out and the order of the rest. An empty reply means silence, which is not the
// same as "00", an answer holding no entries.
struct MultiReadCase {
    const char* name;
    std::function<void(SeccSession&)> session;  // null: no session registered
    const char* request;                         // data of the board's command 1
    const char* reply;                           // data of secc's answer, "" for no answer
};
// Test names show the case's name, not the bytes of the whole row.
void PrintTo(const MultiReadCase& c, std::ostream* os) { *os << c.name; }

// The id has 11 characters, so 29 zero bytes follow it. The entry keeps its full 40 bytes whatever
// the id's length, and the text must equal the id the tested adapter reports.
Bytes SeccIdField() {
    Bytes field(40, 0);
    const char* id = "DE*ABC*E123";
    std::memcpy(field.data(), id, std::strlen(id));
    return field;
}

class TableMultiReadTest : public TableTest, public ::testing::WithParamInterface<MultiReadCase> {};

TEST_P(TableMultiReadTest, AnswersTheRegistersAsked) {
    const MultiReadCase& c = GetParam();
    // Rows without a session skip Connect too, so they show what the adapter answers before a
    // vehicle is registered: zeros in the vehicle registers, as in no_session_reads_zero.
    if (c.session) {
        c.session(m_session);
        Connect();
    }
    BoardSend(TableEvse::kCmdMultiRead, Hex(c.request));
    const Bytes expected = Hex(c.reply);
    // Silence gives nothing to wait for, so the adapter gets ten turns and a collecting pass
    // before the check that nothing came. The return keeps such rows away from the wait for one
    // frame below.
    if (expected.empty()) {
        Turns(10);
        Collect(20);
        EXPECT_TRUE(Take().empty()) << c.name;
        return;
    }
    const std::vector<Frame> frames = TurnsUntilFrames(1);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].tag, kEvseLinkTagNolt);
    EXPECT_EQ(frames[0].cmd, TableEvse::kCmdMultiRead);
    Bytes want = expected;
    // This row's literal ends at the length byte 28; the 40 bytes it announces are appended here.
    // The row is found by its name, so renaming it needs the same change in this line.
    if (std::strcmp(c.name, "version_and_secc_id") == 0) {
        const Bytes id = SeccIdField();
        want.insert(want.end(), id.begin(), id.end());
    }
    EXPECT_EQ(ToHex(frames[0].data), ToHex(want)) << c.name;
}

// Reading the halves low byte first: 8D 13 is 0x138D = 5005 tenths and E4 04 is 1252; F4 FF is
// 0xFFF4 = -12 in signed form; 10 0E is 3600, unscaled. In the charge level row 64, 50 and 37 are
// 100, 80 and 55. A register that can't be read is skipped and lowers the count, but those after
// it are still answered: 49 11 00 gives two entries.
INSTANTIATE_TEST_SUITE_P(
    Registers, TableMultiReadTest,
    ::testing::Values(
        // 0: 4-byte entry; 1: long entry, number | 0x80 and the length 0x28 before the 40 bytes
        MultiReadCase{"version_and_secc_id", nullptr, "02 00 01", "02 00 01 00 00 00 81 28"},
        MultiReadCase{"charge_mode_dc", DcSession, "01 45", "01 45 14 10 00 00"},
        MultiReadCase{"soc_in_current_demand", DcSession, "01 49", "01 49 00 64 50 37"},
        MultiReadCase{"ev_max_tenths_truncate", DcSession, "01 46", "01 46 8D 13 E4 04"},
        MultiReadCase{"ev_power_hundreds", DcSession, "01 47", "01 47 00 00 58 02"},
        MultiReadCase{"ev_energy_hundreds", DcSession, "01 48", "01 48 FA 00 20 03"},
        MultiReadCase{"target_signed_tenths", DcSession, "01 52", "01 52 A0 0F F4 FF"},
        MultiReadCase{"departure_time", DcSession, "01 44", "01 44 10 0E 00 00"},
        MultiReadCase{"session_ids_are_long", DcSession, "02 42 43",
                      "02 C2 08 00 00 00 00 00 00 00 00 C3 08 00 00 00 00 00 00 00 00"},
        MultiReadCase{"tenths_saturate", OversizedSession, "03 46 47 48",
                      "03 46 FF 7F 00 80 47 00 00 FF 7F 48 FF 7F 00 80"},
        MultiReadCase{"no_session_reads_zero", nullptr, "02 46 49", "02 46 00 00 00 00 49 00 00 00 00"},
        MultiReadCase{"report_only_left_out", DcSession, "03 08 09 51", "00"},
        MultiReadCase{"unknown_left_out_in_order", DcSession, "03 49 11 00",
                      "02 49 00 64 50 37 00 01 00 00 00"},
        MultiReadCase{"no_registers_asked", nullptr, "00 00", "00"},
        // the count names more numbers than the frame holds: only those present are read
        MultiReadCase{"count_bounded_by_frame", nullptr, "05 00", "01 00 01 00 00 00"},
        MultiReadCase{"too_short_not_answered", nullptr, "01", ""}),
    [](const ::testing::TestParamInfo<MultiReadCase>& info) { return std::string(info.param.name); });

TEST_F(TableTest, SlacRegisterCarriesResultAndMac) {
    m_slac->m_result = kSLACStateMatched;
    std::memcpy(m_slac->m_mac, kEvMac, 6);
    Connect();  // the controller reports the match to the adapter
    BoardSend(TableEvse::kCmdMultiRead, Hex("01 40"));
    const std::vector<Frame> frames = TurnsUntilFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    // One long entry: 40 with 0x80 set is C0, 08 is the length, then come two bytes for the result
    // and the six MAC bytes.
    EXPECT_EQ(ToHex(frames[0].data), "01 C0 08 03 00 02 11 22 33 44 55");
}

TEST_F(TableTest, BuildInfoIsNamedAndPadded) {
    BoardSend(TableEvse::kCmdMultiRead, Hex("01 02"));
    const std::vector<Frame> frames = TurnsUntilFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& d = frames[0].data;
    // Three bytes precede the text: the entry count, the number 02 with 0x80 set, and the length
    // 48.
    ASSERT_EQ(d.size(), 3u + 48u);
    EXPECT_EQ(d[1], 0x82);
    EXPECT_EQ(d[2], 48);
    const std::string text(reinterpret_cast<const char*>(d.data() + 3));
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test;
    // what follows the prefix is left open.
    EXPECT_EQ(text.rfind("Nolt-SECC ", 0), 0u) << text;
    EXPECT_EQ(d.back(), 0);
}

// ---- multi-write ---------------------------------------------------------------------------

// Every value the board may write starts at this mark, so "unchanged" is visible.
constexpr float kMark = 7.0f;

// The floats are the values expected after the write, not input. Rows fill them by position, so a
// changed field order must be carried into each row.
struct MultiWriteCase {
    const char* name;
    const char* data;  // data of the board's command 3
    float maxVoltage, maxCurrent, minVoltage, minCurrent;
    float energy, maxPower, ripple, tolerance;
    float presentVoltage, presentCurrent;
};
// Test names show the case's name, not the bytes of the whole row.
void PrintTo(const MultiWriteCase& c, std::ostream* os) { *os << c.name; }

class TableMultiWriteTest : public TableTest, public ::testing::WithParamInterface<MultiWriteCase> {};

TEST_P(TableMultiWriteTest, AppliesEntriesUpToTheFirstUnknown) {
    const MultiWriteCase& c = GetParam();
    // The maximum and present values are marked as voltage and current pairs, but read back below
    // through the single m_f fields. Rows expecting kMark there rely on both names showing the
    // same value.
    m_evse.m_maximum.store(VoltageCurrent{kMark, kMark});
    m_evse.m_present.store(VoltageCurrent{kMark, kMark});
    for (auto* f : {&m_evse.m_fMinimumVoltageLimit, &m_evse.m_fMinimumCurrentLimit,
                    &m_evse.m_fEnergyToBeDelivered, &m_evse.m_fMaximumPowerLimit,
                    &m_evse.m_fPeakCurrentRipple, &m_evse.m_fCurrentRegulationTolerance}) {
        *f = kMark;
    }
    BoardSend(TableEvse::kCmdMultiWrite, Hex(c.data));
    // The adapter must have handled the frame before the values are read; without this the marks
    // could still be in place.
    Settle();
    Collect(20);
    EXPECT_TRUE(Take().empty()) << "a multi-write is never answered";
    EXPECT_FLOAT_EQ(m_evse.m_fMaximumVoltageLimit.load(), c.maxVoltage);
    EXPECT_FLOAT_EQ(m_evse.m_fMaximumCurrentLimit.load(), c.maxCurrent);
    EXPECT_FLOAT_EQ(m_evse.m_fMinimumVoltageLimit.load(), c.minVoltage);
    EXPECT_FLOAT_EQ(m_evse.m_fMinimumCurrentLimit.load(), c.minCurrent);
    EXPECT_FLOAT_EQ(m_evse.m_fEnergyToBeDelivered.load(), c.energy);
    EXPECT_FLOAT_EQ(m_evse.m_fMaximumPowerLimit.load(), c.maxPower);
    EXPECT_FLOAT_EQ(m_evse.m_fPeakCurrentRipple.load(), c.ripple);
    EXPECT_FLOAT_EQ(m_evse.m_fCurrentRegulationTolerance.load(), c.tolerance);
    EXPECT_FLOAT_EQ(m_evse.m_fPresentVoltage.load(), c.presentVoltage);
    EXPECT_FLOAT_EQ(m_evse.m_fPresentCurrent.load(), c.presentCurrent);
}

// In a row, M says that the write must leave this value alone.
constexpr float M = kMark;
// 88 13 E8 03 is 5000 and 1000 tenths, so 500 and 100. Register 22 holds energy first, then power:
// 100 and 500 hundreds give 10000 and 50000. The halves are unsigned here: FF FF gives 6553, not a
// negative current. Unlike a read, a write stops at the first register it doesn't accept, so entry
// 20 after 11, or 21 after 08, has no effect. An entry cut short by the end of the data is dropped
// whole, while those before it stay applied.
INSTANTIATE_TEST_SUITE_P(
    Registers, TableMultiWriteTest,
    ::testing::Values(
        MultiWriteCase{"max_limits", "01 21 88 13 E8 03", 500, 100, M, M, M, M, M, M, M, M},
        MultiWriteCase{"power_and_energy_hundreds", "01 22 64 00 F4 01", M, M, M, M, 10000, 50000, M, M, M, M},
        MultiWriteCase{"min_limits", "01 20 A0 0F 0A 00", M, M, 400, 1, M, M, M, M, M, M},
        MultiWriteCase{"ripple_and_tolerance", "01 23 14 00 0A 00", M, M, M, M, M, M, 2, 1, M, M},
        // 2505 tenths: the remainder is dropped
        MultiWriteCase{"present_drops_remainder", "01 31 C9 09 FF FF", M, M, M, M, M, M, M, M, 250, 6553},
        MultiWriteCase{"present_then_max", "02 31 C4 09 00 00 21 88 13 E8 03", 500, 100, M, M, M, M, M, M, 250, 0},
        MultiWriteCase{"status_then_present", "02 30 80 00 00 00 31 E8 03 64 00", M, M, M, M, M, M, M, M, 100, 10},
        MultiWriteCase{"unknown_register_ends_parsing", "03 21 88 13 E8 03 11 00 00 00 00 20 A0 0F 0A 00",
                       500, 100, M, M, M, M, M, M, M, M},
        MultiWriteCase{"count_past_the_data", "02 21 88 13 E8 03 20 A0 0F", 500, 100, M, M, M, M, M, M, M, M},
        MultiWriteCase{"report_only_register_refused", "02 08 01 02 03 04 21 88 13 E8 03", M, M, M, M, M, M, M, M, M, M}),
    [](const ::testing::TestParamInfo<MultiWriteCase>& info) { return std::string(info.param.name); });

TEST_F(TableTest, StatusRegisterMarksReadyAndAlive) {
    EXPECT_FALSE(m_evse.BoardAlive());
    BoardStatus(0x80 | 0x20 | 0x01, 1);
    Settle();
    EXPECT_TRUE(m_evse.BoardAlive());
    EXPECT_EQ(m_evse.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Ready);
    const RegEVSEStatus_T status = m_evse.EvseStatusReg();
    EXPECT_TRUE(status.OnGoing());
    EXPECT_EQ(status.request, 1);
    EXPECT_EQ(status.Isolation(), 1);
    // No new status arrives while the clock moves on, so advancing by the time-out itself is
    // enough to lose the alive state.
    m_clock.AdvanceMs(TableEvse::kBoardStatusTimeoutMs);
    EXPECT_FALSE(m_evse.BoardAlive());
}

TEST_F(TableTest, WorkControlDecidesIsolationSupport) {
    BoardSend(TableEvse::kCmdMultiWrite, Hex("01 10 21 40 04 00"));
    Settle();
    // The four bytes 21 40 04 00 form one 32-bit value, low byte first.
    EXPECT_EQ(m_evse.WorkControlReg(), 0x00044021u);
    EXPECT_TRUE(m_evse.IsolateSupport());
    // Just the second byte differs, 80 instead of 40: bit 14 is cleared and bit 15 set, and
    // isolation support goes away.
    BoardSend(TableEvse::kCmdMultiWrite, Hex("01 10 21 80 04 00"));
    Settle();
    EXPECT_FALSE(m_evse.IsolateSupport());
}

TEST(TableConversions, SaturateAndTruncate) {
    struct Row {
        double value;
        int16_t tenths;
        // Despite the name this is the value divided by 100: 250.09 gives 2.
        int16_t hundredths;
    };
    // 3276.75 still fits as 32767 tenths, while 3276.8 would be 32768 and is clamped. Negative
    // values truncate toward zero, so -0.19 gives -1, and NAN becomes 0.
    const Row rows[] = {
        {0.0, 0, 0},           {250.09, 2500, 2},      {-0.19, -1, 0},
        {3276.75, 32767, 32},  {3276.8, 32767, 32},    {-3276.9, -32768, -32},
        {1e12, 32767, 32767},  {-1e12, -32768, -32768}, {NAN, 0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(table_regs::ToTenths(r.value), r.tenths) << r.value;
        EXPECT_EQ(table_regs::ToHundredths(r.value), r.hundredths) << r.value;
    }
    // The division is done in whole numbers, so 2505 gives 250 and not 250.5; a value sent as
    // tenths and read back can lose its fraction.
    EXPECT_FLOAT_EQ(table_regs::FromTenths(2505), 250.0f);
    EXPECT_FLOAT_EQ(table_regs::FromTenths(65535), 6553.0f);
    EXPECT_FLOAT_EQ(table_regs::FromHundreds(65535), 6553500.0f);
}

}  // namespace
}  // namespace table_test
