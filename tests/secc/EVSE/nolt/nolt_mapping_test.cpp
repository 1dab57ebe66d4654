// The Nolt adapter's mappings, without a thread or a serial link: a snapshot of the vehicle's
// values to the data bytes of each request, the range check of the replies' enumerated bytes, and
// each reply's fields to the EVSE values it sets.
#include "EVSE/nolt/nolt_mapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "frame/hex.h"
#include "EVSE/reply_values_text.h"

namespace {

// One vehicle whose values sit on the edges of the encodings: too large for the field, negative,
// between two tenths, or wider than the bytes sent. It returns a fresh object, and the expected
// bytes in the request table are worked out from these numbers, so a change here means recomputing
// them.
EvRequestValues DcVehicle() {
    EvRequestValues v;
    v.present = true;
    v.evReady = true;
    v.errorCode = kDC_EVErrorCodeType_FAILED_RESSTemperatureInhibit;  // 1
    v.soc = 55;
    v.protocol = kProtocol70121;
    v.versionMajor = 2;
    v.versionMinor = 0x101;  // the low byte travels
    v.handResult = kAppHandResponse_OK_SuccessfulNegotiationWithMinorDeviation;
    // The bytes are all different, so a shifted copy would show. SessionSetup expects a0 to a5
    // followed by two zero bytes, not a6 and a7.
    for (int i = 0; i < 8; ++i) v.evccId[i] = static_cast<unsigned char>(0xA0 + i);
    v.transferMode = kEnergyTransferModeType_DC_extended;
    // Whole seconds, not tenths, in four bytes with the low byte first: 3600 is 0x0E10 and travels
    // as 10 0e 00 00.
    v.departureTime = 3600;
    // 125 becomes 1250 tenths, 0x04E2, and travels low byte first as e2 04.
    v.maxCurrent = 125;
    v.maxPower = 50000;  // 500000 tenths: saturated
    v.maxVoltage = 500;
    v.energyCapacity = 80000;
    // Ten times this is 25000.5, and the expected field is 25000 (a8 61), not 25001.
    v.energyRequest = 2500.05;
    v.fullSoc = 100;
    v.bulkSoc = 80;
    v.targetVoltage = 400;
    // A negative current keeps its sign: -12.5 tenths is sent as -12, which is 0xFFF4 or f4 ff.
    // The half tenth is dropped towards zero, not rounded to -13.
    v.targetCurrent = -1.25;
    // The two completion flags change places between messages: PowerDelivery carries this one
    // second (00 01), CurrentDemand carries it first (01 00).
    v.bulkComplete = true;
    v.remainingToFull = 1200;
    // A negative time is neither clamped nor replaced: -1 goes out as ff ff ff ff.
    v.remainingToBulk = -1;
    return v;
}

// Encodes a message to hex text so that a mismatch prints readable bytes. A negative length from
// Encode gives the word "refused", which can match no row of hex bytes.
template <class T>
std::string Encoded(const T& m) {
    // Large enough for the longest message here, Authorization with 64 bytes of id and 16 of
    // challenge.
    uint8_t out[128];
    const int n = m.Encode(out, sizeof out);
    return n < 0 ? "refused" : ToHex(out, static_cast<size_t>(n));
}

// Each byte brings its own leading space, so the result can be appended directly to other hex
// text. The leading space it leaves at the start of a row goes when the loop normalises the text.
std::string Zeros(int n) {
    std::string z;
    for (int i = 0; i < n; ++i) z += " 00";
    return z;
}

TEST(NoltMapping, RequestsCarryTheVehicleValues) {
    struct Case {
        const char* name;
        std::function<std::string(const EvRequestValues&)> data;
        std::string bytes;
    };
    // The three-byte EV status block that several requests share, at offset 0 in CableCheck, 1 in
    // ChargeParameterDiscovery and 2 in PowerDelivery.
    const std::string ev = "01 01 37";  // ready, error 1, SOC 55
    // The text is 19 characters long, so X, Y and Z lie behind the 16 bytes that fit and must not
    // appear in the output.
    const unsigned char longChallenge[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                             'a', 'b', 'c', 'd', 'e', 'f', 'X', 'Y', 'Z', 0};
    const Case cases[] = {
        {"handshake", [](const EvRequestValues& v) { return Encoded(NoltHandshakeOf(v)); }, "02 02 01 01"},
        {"SessionSetup: six bytes of the EVCC ID",
         [](const EvRequestValues& v) { return Encoded(NoltSessionSetupOf(v)); }, "a0 a1 a2 a3 a4 a5 00 00"},
        {"ChargeParameterDiscovery: tenths, saturated",
         [](const EvRequestValues& v) { return Encoded(NoltChargeParameterOf(v)); },
         "03 " + ev + " 10 0e 00 00  e2 04  88 13  ff 7f  ff 7f  a8 61  64 50"},
        {"CableCheck", [](const EvRequestValues& v) { return Encoded(NoltCableCheck{NoltEvStatusOf(v)}); }, ev},
        {"no session: a zero EV status",
         [](const EvRequestValues&) { return Encoded(NoltCableCheck{NoltEvStatusOf(EvRequestValues{})}); },
         "00 00 00"},
        {"PreCharge: current, then voltage", [](const EvRequestValues& v) { return Encoded(NoltPreChargeOf(v)); },
         ev + " f4 ff a0 0f"},
        {"PowerDelivery Stop, tuple 1",
         [](const EvRequestValues& v) { return Encoded(NoltPowerDeliveryOf(v, kChargeProgressType_Stop, 1)); },
         "01 01 " + ev + " 00 01 00"},
        {"CurrentDemand", [](const EvRequestValues& v) { return Encoded(NoltCurrentDemandOf(v)); },
         ev + " f4 ff a0 0f e2 04 88 13 ff 7f 01 00 b0 04 00 00 ff ff ff ff"},
        {"Authorization: id and a challenge text",
         [](const EvRequestValues&) {
             // The challenge is read as text up to its terminator: three bytes arrive and the
             // other 13 of the field stay zero.
             return Encoded(NoltAuthorizationOf("ABC", reinterpret_cast<const unsigned char*>("xyz")));
         },
         "41 42 43" + Zeros(61) + " 78 79 7a" + Zeros(13)},
        {"Authorization: the challenge cut to 16 bytes, no id",
         [&longChallenge](const EvRequestValues&) { return Encoded(NoltAuthorizationOf(nullptr, longChallenge)); },
         Zeros(64) + " 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"},
        {"ServiceDiscovery", [](const EvRequestValues&) { return Encoded(NoltServiceDiscoveryOf("ac", kServiceCategoryType_EVCharging)); },
         "61 63" + Zeros(30) + " 00"},
        {"ServiceDiscovery without scope", [](const EvRequestValues&) { return Encoded(NoltServiceDiscoveryOf(nullptr, kServiceCategoryType_EVCharging)); },
         Zeros(33)},
    };
    // The expected text goes through Hex and back through ToHex, so the double spaces that group
    // the fields in the table don't matter.
    for (const Case& c : cases) EXPECT_EQ(c.data(DcVehicle()), ToHex(Hex(c.bytes))) << c.name;
}

// Arguments follow the order notification, isolation, status code. The default delay of 10 is what
// appears as "2/10" in the ChargeParameterDiscovery row.
NoltEvseStatus Status(uint8_t notification, uint8_t isolation, uint8_t code, uint16_t delay = 10) {
    NoltEvseStatus s;
    s.notification = notification;
    s.isolation = isolation;
    s.statusCode = code;
    s.notificationMaxDelay = delay;
    return s;
}

TEST(NoltMapping, RepliesOutsideTheirTypesAreRefused) {
    struct Case {
        const char* name;
        int responseCode;
        // -1 stands for a reply that has no processing byte, and must not itself count as out of
        // range.
        int processing;
        bool withStatus;
        NoltEvseStatus status;
        bool inRange;
    };
    // The refused rows spoil one value and leave the others valid, so a refusal can be traced to
    // that value. Next to them stand the highest accepted values, which pin the limit from both
    // sides.
    const Case cases[] = {
        {"OK", 0, -1, false, {}, true},
        {"highest ResponseCode", kResponseCodeType_FAILED_EVSEPresentVoltageToLow, -1, false, {}, true},
        {"ResponseCode one past", kResponseCodeType_FAILED_EVSEPresentVoltageToLow + 1, -1, false, {}, false},
        {"processing 2", 0, 2, false, {}, true},
        {"processing 3", 0, 3, false, {}, false},
        {"highest status values", 0, -1, true, Status(2, 4, 11), true},
        {"notification 3", 0, -1, true, Status(3, 0, 0), false},
        {"isolation 5", 0, -1, true, Status(0, 5, 0), false},
        {"status code 12", 0, -1, true, Status(0, 0, 12), false},
    };
    for (const Case& c : cases) {
        // A null status pointer means that the reply has no status block, and the check then
        // covers the other two values alone.
        EXPECT_EQ(NoltReplyInRange(c.responseCode, c.processing, c.withStatus ? &c.status : nullptr), c.inRange)
            << c.name;
    }
}

// ReplyValuesText names the values a reply sets, so a field that is missing from the expected text
// is one the adapter would leave as it was.
TEST(NoltMapping, RepliesBecomeEvseValues) {
    NoltChargeParameterReply cpd;
    cpd.processing = 1;
    cpd.evse = Status(2, 1, 1);
    // Replies count in tenths: 1000 gives maxI=100, and the peak ripple of 20 below gives
    // ripple=2.
    cpd.maxCurrent = 1000;
    cpd.maxVoltage = 5000;
    cpd.maxPower = 10000;
    cpd.minCurrent = 10;
    cpd.minVoltage = 1000;
    cpd.currentRegulationTolerance = 10;
    cpd.peakCurrentRipple = 20;
    cpd.energyToBeDelivered = 200;
    NoltCurrentDemandReply cd;
    cd.evse = Status(0, 1, 1, 0);
    cd.presentCurrent = 1000;
    cd.presentVoltage = 3999;
    cd.maxCurrent = 0;  // no change
    cd.maxVoltage = -1;  // no change
    cd.maxPower = 500;
    // With just this flag set, limitI=0 limitU=1 limitP=0 proves that the three flags are not
    // mixed up.
    cd.voltageLimitAchieved = true;
    cd.saScheduleTupleId = 3;
    NoltPresentVoltageReply pre;
    pre.evse = Status(0, 4, 1, 0);
    // Present values may be negative: -5 becomes -0.5 V, whereas a maximum below zero would be
    // ignored.
    pre.presentVoltage = -5;
    NoltAuthorizationReply auth;
    auth.processing = 2;
    NoltCableCheckReply cc;
    cc.processing = 0;
    // The 16-bit delay 0xFFFF is taken as signed and comes out as -1.
    cc.evse = Status(1, 2, 10, 0xFFFF);
    NoltPowerDeliveryReply pd;
    pd.evse = Status(0, 0, 1, 0);

    struct Case {
        const char* name;
        // Computed while the table is built, so the reply objects above must be completely filled
        // in before it.
        EvseReplyValues values;
        const char* expect;
    };
    const Case cases[] = {
        {"ChargeParameterDiscovery", NoltReplyValues(cpd),
         "processing=1 isolation=1 status=1 notification=2/10 maxI=100 maxU=500 maxP=1000 minI=1 minU=100 "
         "tolerance=1 ripple=2 energy=20"},
        {"CurrentDemand: maxima of 0 or less change nothing", NoltReplyValues(cd),
         "isolation=1 status=1 notification=0/0 maxP=50 U=399.9 I=100 limitI=0 limitU=1 limitP=0 tuple=3"},
        {"PreCharge", NoltReplyValues(pre), "isolation=4 status=1 notification=0/0 U=-0.5"},
        {"Authorization", NoltReplyValues(auth), "processing=2"},
        {"CableCheck: the delay as a signed number", NoltReplyValues(cc),
         "processing=0 isolation=2 status=10 notification=1/-1"},
        {"PowerDelivery", NoltReplyValues(pd), "isolation=0 status=1 notification=0/0"},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplyValuesText(c.values), c.expect) << c.name;
}

}  // namespace
