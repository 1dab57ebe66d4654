// HomePlug AV password-to-NMK and NMK-to-NID derivations, against fixed values and against the
// hpavkey tool of plc-utils.
#include <gtest/gtest.h>

#include <string>

#include "hpavkey.h"
#include "network_key.h"
#include "plc_test_util.h"

using plctest::ToHex;

namespace {

std::string Nmk(const char* password) {
    uint8_t nmk[kHPAVKeyNMKLen];
    HPAVKeyNMK(nmk, password);
    return ToHex(nmk, sizeof nmk);
}

// The level enters only in the second step; the NMK depends on the password alone.
std::string Nid(const char* password, unsigned level) {
    uint8_t nmk[kHPAVKeyNMKLen];
    uint8_t nid[kHPAVKeyNIDLen];
    HPAVKeyNMK(nmk, password);
    HPAVKeyNID(nid, nmk, level);
    return ToHex(nid, sizeof nid);
}

// The tool's output ends in a line break, which would defeat an exact string comparison.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Passwords as the station makes them (decimal numbers) and a few of other shapes.
const char* const kPasswords[] = {
    "",         "0",          "1804289383", "-1",         "password",
    "HomePlugAV", "HomePlugAV0123", "with space", "2147483647",
    "a password that is a good deal longer than sixty-four characters to cross one hash block",
};

}  // namespace

// An empty password is valid input and has a key of its own. The two NIDs of "password" differ by
// 0x10 in the last byte, which is one security level.
TEST(PlcHPAVKey, KnownValues) {
    EXPECT_EQ(Nmk("HomePlugAV"), "50D3E4933F855B7040784DF815AA8DB7");
    EXPECT_EQ(Nmk("password"), "1F4A7F69EA2D10A49F3B4AF8D981054B");
    EXPECT_EQ(Nmk(""), "4B0D731472CD353312D8301338B8A80D");
    EXPECT_EQ(Nid("password", 0), "9FB26CB488C505");
    EXPECT_EQ(Nid("password", 1), "9FB26CB488C515");
    EXPECT_EQ(Nid("HomePlugAV0123", 0), "026BCBA5354E08");
}

TEST(PlcHPAVKey, LevelOccupiesBitsFourAndFiveOfTheLastByte) {
    for (unsigned level = 0; level < 4; ++level) {
        const std::string nid = Nid("password", level);
        // Twelve digits are the first six bytes, which the level must leave alone. In the last
        // byte the low digit 5 comes from the key and the high digit is the level, so level 2
        // gives "25".
        EXPECT_EQ(nid.substr(0, 12), "9FB26CB488C5");
        EXPECT_EQ(nid.substr(12), std::string(1, "0123"[level]) + "5");
    }
}

TEST(PlcHPAVKey, EqualsTheHpavkeyTool) {
    if (!plctest::HaveProgram("hpavkey")) GTEST_SKIP() << "hpavkey (plc-utils-extra) missing";
    for (const char* pw : kPasswords) {
        SCOPED_TRACE(pw);
        std::string out;
        // The "--" ends the options; without it the password "-1" would be read as one.
        ASSERT_EQ(plctest::RunCapture({"hpavkey", "-M", "--", pw}, &out), 0);
        EXPECT_EQ(Trim(out), Nmk(pw));
        for (unsigned level = 0; level < 2; ++level) {
            ASSERT_EQ(plctest::RunCapture({"hpavkey", "-N", "-L", std::to_string(level), "--", pw}, &out),
                      0);
            EXPECT_EQ(Trim(out), Nid(pw, level));
        }
    }
}

TEST(PlcNetworkKey, EachKeyIsNewAndItsNidFollowsFromIt) {
    uint8_t nmk1[kHPAVKeyNMKLen];
    uint8_t nid1[kHPAVKeyNIDLen];
    uint8_t nmk2[kHPAVKeyNMKLen];
    uint8_t nid2[kHPAVKeyNIDLen];
    ASSERT_TRUE(NewNetworkKey(nmk1, nid1));
    ASSERT_TRUE(NewNetworkKey(nmk2, nid2));
    // Two random 16-byte keys are equal with negligible probability, so equality means that the
    // generator repeats itself.
    EXPECT_NE(ToHex(nmk1, sizeof nmk1), ToHex(nmk2, sizeof nmk2));
    uint8_t expect[kHPAVKeyNIDLen];
    HPAVKeyNID(expect, nmk1, 0);
    EXPECT_EQ(ToHex(nid1, sizeof nid1), ToHex(expect, sizeof expect));
    // The mask 0x30 covers bits 4 and 5, where the level is kept.
    EXPECT_EQ(nid1[6] & 0x30, 0) << "security level 0";
}
