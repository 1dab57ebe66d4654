// The Tul adapter's mappings, without a thread or a serial link: a snapshot of the vehicle's
// values to the payload bytes of each request, and each reply's body to the EVSE values it sets.
#include "EVSE/tul/tul_mapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/hex.h"
#include "EVSE/reply_values_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A vehicle with distinct values in most fields, so that swapped fields change the payload. The
// target current is negative on purpose, to exercise the clamp to 0 in PreCharge and
// CurrentDemand.
EvRequestValues DcVehicle() {
    EvRequestValues v;
    v.present = true;
    v.evReady = true;
    v.errorCode = kDC_EVErrorCodeType_FAILED_RESSTemperatureInhibit;  // 1
    v.soc = 55;
    for (int i = 0; i < 8; ++i) v.evccId[i] = static_cast<unsigned char>(0xA0 + i);
    v.transferMode = kEnergyTransferModeType_DC_extended;
    v.maxCurrent = 125;
    v.maxPower = 50000;
    v.maxVoltage = 500;
    v.energyCapacity = 80000;
    v.energyRequest = 25000;
    v.fullSoc = 100;
    v.bulkSoc = 80;
    v.targetVoltage = 400;
    v.targetCurrent = -1.25;
    v.bulkComplete = true;
    v.remainingToFull = 1200;
    v.remainingToBulk = 600;
    return v;
}

// Each byte is written with a leading space, so the result can be appended directly to other hex
// text.
std::string Zeros(int n) {
    std::string z;
    for (int i = 0; i < n; ++i) z += " 00";
    return z;
}

// Works for any message whose Encode returns the length written or a negative number on failure.
// The word "refused" cannot equal a hex dump, so a failed encode shows up as a readable mismatch.
template <class T>
std::string Encoded(const T& m) {
    uint8_t out[kTulMaxPayload];
    const int n = m.Encode(out, sizeof out);
    return n < 0 ? "refused" : ToHex(out, static_cast<size_t>(n));
}

TEST(TulMapping, RequestsCarryTheVehicleValues) {
    struct Case {
        const char* name;
        std::function<std::string(const EvRequestValues&)> payload;
        std::string bytes;
    };
    // Physical values: multiplier, DIN SPEC 70121 unit (s 2, A 3, V 5, W 7, Wh 9), value (u16); a
    // negative value travels as 0.
    const std::string ev = "01 00 00 01 37 00 00 00";  // ready, error 1, SOC 55
    // Worked values: 125 A is ff 03 e2 04, where 0x04E2 is 1250 and ff is multiplier -1; 50000 W
    // is 5000 with multiplier 1. The multiplier is not fixed by the unit: 1200 s travels as 1200
    // with multiplier 0, but 600 s as 6000 with -1. In CurrentDemand the target current sits at
    // offset 8 and the target voltage at 36, the places where ScriptedTulBoard reads them.
    // PowerDelivery is 4 + 8 + 2 + 90 = 104 bytes.
    const Case cases[] = {
        {"SessionSetup: the EVCC ID", [](const EvRequestValues& v) { return Encoded(TulSessionSetupOf(v)); },
         "08 00 00 00 a0 a1 a2 a3 a4 a5 a6 a7"},
        {"ChargeParameterDiscovery",
         [](const EvRequestValues& v) { return Encoded(TulChargeParameterOf(v)); },
         "03 00 00 00 " + ev + " ff 03 e2 04  01 07 88 13  ff 05 88 13  01 09 40 1f  00 09 a8 61  64 50 00 00"},
        {"CableCheck", [](const EvRequestValues& v) { return Encoded(TulCableCheck{TulEvStatusOf(v)}); }, ev},
        {"PreCharge: target voltage, then current",
         [](const EvRequestValues& v) { return Encoded(TulPreChargeOf(v)); },
         ev + " ff 05 a0 0f  00 03 00 00"},
        {"PowerDelivery Start is 1",
         [](const EvRequestValues& v) { return Encoded(TulPowerDeliveryOf(v, kChargeProgressType_Start)); },
         "01 00 00 00 " + ev + " 01 00" + Zeros(90)},
        {"PowerDelivery Stop is 0",
         [](const EvRequestValues& v) { return Encoded(TulPowerDeliveryOf(v, kChargeProgressType_Stop)); },
         "00 00 00 00 " + ev + " 01 00" + Zeros(90)},
        {"PowerDelivery Renegotiate is 2",
         [](const EvRequestValues& v) { return Encoded(TulPowerDeliveryOf(v, kChargeProgressType_Renegotiate)); },
         "02 00 00 00 " + ev + " 01 00" + Zeros(90)},
        {"no session: zeros in the EV status",
         [](const EvRequestValues&) { return Encoded(TulCableCheck{TulEvStatusOf(EvRequestValues{})}); },
         "00 00 00 00 00 00 00 00"},
        {"CurrentDemand",
         [](const EvRequestValues& v) { return Encoded(TulCurrentDemandOf(v)); },
         ev + " 00 03 00 00  ff 05 88 13  ff 03 e2 04  01 07 88 13  01 00 00 00  00 02 b0 04  ff 02 70 17 "
              " ff 05 a0 0f"},
    };
    for (const Case& c : cases) {
        // The expected text goes through Hex and ToHex so that its grouping spaces and letter case
        // do not matter; the bytes are what is compared.
        EXPECT_EQ(c.payload(DcVehicle()), ToHex(Hex(c.bytes))) << c.name;
    }
}

// The body of a reply to each request and the EVSE values it sets: an enumerated byte outside its
// type, and a physical value the reader refuses (multiplier 5, minimum voltage 200 with
// multiplier 4), leave their value unchanged; the rest is taken.
TEST(TulMapping, RepliesBecomeEvseValues) {
    // The expected text names just the values the reply set, so a value left unchanged is seen by
    // its absence, and an empty string means nothing was set.
    struct Case {
        const char* name;
        std::function<std::string(const Bytes&)> values;
        std::string body;
        const char* expect;
    };
    // Turns a reply type into a body-to-text function. The lambda owns a copy of the reply and is
    // mutable because Decode writes into it; calling it twice would decode over the earlier
    // contents. Both returns must have the same type, hence the explicit std::string.
    auto map = [](auto reply) {
        return [reply](const Bytes& body) mutable {
            if (reply.Decode(body.data(), body.size()) != 0) return std::string("short");
            return ReplyValuesText(TulReplyValues(reply));
        };
    };
    const std::string status = "01 01 02 00 0a 00 00 00";    // isolation 1, status 1, notification 2 in 10 s
    // The delay of 10 s is still well formed here, yet the expected text below has no
    // notification: a refused notification type takes its delay with it.
    const std::string badStatus = "05 0c 03 00 0a 00 00 00";  // none of them a value of its type
    // Processing 2 is accepted and 3 is refused, which marks the upper end of that type. Physical
    // values decode as value times a power of ten: ff 05 9f 0f is 3999 x 0.1 = 399.9 V, and 02 09
    // 64 00 is 100 x 100 = 10000 Wh. In CurrentDemand, bytes 20 to 22 are the current, voltage and
    // power limit flags. Its body needs 4 + 8 + 24 = 36 bytes, so Zeros(23) leaves it at 35.
    const Case cases[] = {
        {"Authorization", map(TulAuthorizationReply{}), "00 01", "processing=1"},
        {"Authorization, processing out of range", map(TulAuthorizationReply{}), "00 03", ""},
        {"ChargeParameterDiscovery", map(TulChargeParameterReply{}),
         "00 00 00 00 00 00 00 00 " + status +
             " 00 03 c8 00  01 07 88 13  00 05 f4 01  00 03 05 00  00 05 c8 00  ff 03 0a 00  ff 03 14 00 "
             " 02 09 64 00",
         "processing=0 isolation=1 status=1 notification=2/10 maxI=200 maxU=500 maxP=50000 minI=5 minU=200 "
         "tolerance=1 ripple=2 energy=10000"},
        {"ChargeParameterDiscovery, a refused multiplier leaves that limit", map(TulChargeParameterReply{}),
         "00 00 00 00 02 00 00 00 " + badStatus +
             " 05 03 c8 00  01 07 88 13  00 05 f4 01  00 03 05 00  04 05 c8 00  ff 03 0a 00  ff 03 14 00 "
             " 02 09 64 00",
         "processing=2 maxU=500 maxP=50000 minI=5 tolerance=1 ripple=2 energy=10000"},
        {"CableCheck", map(TulCableCheckReply{}), "00 00 00 00 01 00 00 00 " + status,
         "processing=1 isolation=1 status=1 notification=2/10"},
        {"PreCharge", map(TulPreChargeReply{}), "00 00 00 00 " + status + " ff 05 9f 0f",
         "isolation=1 status=1 notification=2/10 U=399.9"},
        {"PowerDelivery", map(TulPowerDeliveryReply{}), "00 00 00 00 " + status,
         "isolation=1 status=1 notification=2/10"},
        {"CurrentDemand, byte 21 = 5 is true", map(TulCurrentDemandReply{}),
         "00 00 00 00 " + status + " 00 05 90 01  00 03 64 00  00 05 00 00  00 05 f4 01  00 03 c8 00  01 07 88 13",
         "isolation=1 status=1 notification=2/10 maxI=200 maxU=500 maxP=50000 U=400 I=100 limitI=0 limitU=1 "
         "limitP=0"},
        {"CurrentDemand one byte short", map(TulCurrentDemandReply{}), "00 00 00 00 " + status + Zeros(23),
         "short"},
        {"WeldingDetection", map(TulWeldingDetectionReply{}), "00 00 00 00 " + status + " 00 05 1e 00",
         "isolation=1 status=1 notification=2/10 U=30"},
    };
    // The whole text is compared, so a reply that sets one value too many fails just as one that
    // misses a value.
    for (const Case& c : cases) EXPECT_EQ(c.values(Hex(c.body)), c.expect) << c.name;
}

}  // namespace
