// Tul protocol codec: the frame both ways, the byte reader, every request and report as golden
// bytes, every reply's fields from golden bytes and the refusal of a reply one byte short.
#include "tul_msg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Arguments stand in wire order: signed multiplier, unit, then the value low byte first, so
// Phys(-1, 3, 25) travels as ff 03 19 00.
TulPhysical Phys(int8_t multiplier, uint8_t unit, uint16_t value) {
    TulPhysical p;
    p.multiplier = multiplier;
    p.unit = unit;
    p.value = value;
    return p;
}

// The three values are spread over an eight-byte block, at bytes 0, 3 and 4: Ev(1, 3, 55) travels
// as 01 00 00 03 37 00 00 00.
TulEvStatus Ev(uint8_t ready, uint8_t err, uint8_t soc) {
    TulEvStatus e;
    e.ready = ready;
    e.errorCode = err;
    e.soc = soc;
    return e;
}

// Each byte brings its own leading space, so the result can follow other hex text directly.
std::string Zeros(int n) {
    std::string z;
    for (int i = 0; i < n; ++i) z += " 00";
    return z;
}

// ---- frames ---------------------------------------------------------------------------------

TEST(TulFrame, EncodesStartCommandLengthPayloadAndSum) {
    // With nullData set the test passes a null pointer but keeps the payload's length, so the
    // encoder has to put the length at 0 itself.
    struct Case {
        const char* name;
        uint8_t cmd;
        Bytes payload;
        bool nullData;
        const char* frame;  // nullptr: refused
    };
    const Bytes full(255, 0xFF);  // sum 65025 = 0xFE01
    // A frame is 58 4a, the command, one length byte, the payload and a four-byte sum, low byte
    // first. The sum covers the payload alone: ff + ff + 02 = 0x200 gives 00 02 00 00. A payload
    // of 256 bytes can't be expressed in the length byte and is refused.
    const Case cases[] = {
        {"no payload", 0x0C, {}, false, "58 4a 0c 00 00 00 00 00"},
        {"null data carries none", 0x07, Bytes{1, 2, 3}, true, "58 4a 07 00 00 00 00 00"},
        {"error report", 0x74, Hex("57 00 00 00"), false, "58 4a 74 04 57 00 00 00 57 00 00 00"},
        {"sum over 16 bits", 0x11, Hex("ff ff 02"), false, "58 4a 11 03 ff ff 02 00 02 00 00"},
        {"256 bytes refused", 0x11, Bytes(256, 1), false, nullptr},
    };
    for (const Case& c : cases) {
        uint8_t out[kTulMaxPayload + kTulFrameOverhead + 4];
        const int n = TulFrameEncode(c.cmd, c.nullData ? nullptr : c.payload.data(),
                                     static_cast<int>(c.payload.size()), out, sizeof out);
        if (c.frame == nullptr) {
            EXPECT_EQ(n, -1) << c.name;
            // A refused frame has no bytes to compare, and n = -1 must not reach the size cast
            // below.
            continue;
        }
        ASSERT_GT(n, 0) << c.name;
        EXPECT_EQ(ToHex(out, static_cast<size_t>(n)), ToHex(Hex(c.frame))) << c.name;
    }
    // The exact size of the largest frame: 4 bytes ahead of the payload, 255 of payload and 4 of
    // sum make 263, with the sum at offset 259. One byte less must be refused.
    uint8_t big[kTulMaxPayload + kTulFrameOverhead];
    const int n = TulFrameEncode(0x11, full.data(), 255, big, sizeof big);
    ASSERT_EQ(n, 263);
    EXPECT_EQ(ToHex(big + 259, 4), "01 fe 00 00");
    EXPECT_EQ(TulFrameEncode(0x11, full.data(), 255, big, sizeof big - 1), -1) << "out too small";
}

// Feeds the bytes one read at a time (reads split as given) and collects what the reader gives.
struct ReadOutcome {
    // An empty body leaves just the type and colon, such as "82:", with no space behind it.
    std::vector<std::string> frames;  // "type: body"
    std::vector<uint32_t> badSums;    // computed sums of frames dropped
    // Doubles as the reader's state during the run and is returned, so a test can see whether the
    // reader stopped in the middle of a frame.
    uint8_t status = 0;
};
// Drives TulReadByte over all chunks. The reader's progress lives in status, offset, checksum and
// msg, declared outside both loops; creating them per chunk would lose a frame that is split
// between two reads.
ReadOutcome Read(const std::vector<Bytes>& reads) {
    ReadOutcome r;
    uint16_t offset = 0;
    uint32_t checksum = 0;
    EVSE_MSG_T msg{};
    for (const Bytes& chunk : reads) {
        for (uint8_t b : chunk) {
            // Reset for each byte, so a sum recorded below comes from the call that reported the
            // bad frame.
            uint32_t computed = 0;
            const TulReadResult res =
                TulReadByte(TulReaderState{r.status, offset, checksum}, b, &msg, &computed);
            if (res == kTulReadFrame) {
                char type[8];
                std::snprintf(type, sizeof type, "%02x:", msg.msg_type);
                // msg is reused by the next frame, so its body is copied out as text at once. The
                // length decides how much is read, since the body is binary and may contain zeros.
                r.frames.push_back(std::string(type) + (msg.length ? " " + ToHex(msg.body, msg.length) : ""));
            } else if (res == kTulReadBadSum) {
                r.badSums.push_back(computed);
            }
        }
    }
    return r;
}

TEST(TulFrame, ReaderTakesFramesInPiecesAndDropsBadOnes) {
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<std::string> frames;
        std::vector<uint32_t> badSums;
    };
    // Frames from the board start with 54 4c. In the "T T L" case the second 54 ends the started
    // match and isn't taken as a new first byte, so the 4c finds no open start and the rest is
    // skipped. In the bad checksum case the body sums to 9 while the frame says 0a; 9 is recorded
    // and the next frame is read normally.
    const Case cases[] = {
        {"empty body", {Hex("54 4c 82 00 00 00 00 00")}, {"82:"}, {}},
        {"body, checksum's last byte in the next read",
         {Hex("54 4c 8c 01 05 05 00 00"), Hex("00")}, {"8c: 05"}, {}},
        {"noise before the start pair is skipped", {Hex("00 54 00 4c 54 4c 87 02 00 01 01 00 00 00")},
         {"87: 00 01"}, {}},
        {"T T L is no start", {Hex("54 54 4c 82 00 00 00 00 00")}, {}, {}},
        {"bad checksum dropped, next frame taken",
         {Hex("54 4c 8c 01 09 0a 00 00 00 54 4c 8c 01 07 07 00 00 00")}, {"8c: 07"}, {9}},
        {"body of 255 bytes", {Hex("54 4c 91 ff"), Bytes(255, 1), Hex("ff 00 00 00")},
         {"91: " + ToHex(Bytes(255, 1))}, {}},
    };
    for (const Case& c : cases) {
        const ReadOutcome r = Read(c.reads);
        EXPECT_EQ(r.frames, c.frames) << c.name;
        EXPECT_EQ(r.badSums, c.badSums) << c.name;
        // Holds after noise and dropped frames as well as good ones: a reader left in another
        // state would misread the start of the next frame.
        EXPECT_EQ(r.status, 0) << c.name << ": the reader waits for the next start";
    }
}

// ---- secc -> board ----------------------------------------------------------------------------

struct EncodeCase {
    // One request or report with its type hidden behind std::function, so that different message
    // types fit in one table.
    std::string name;
    std::function<int(uint8_t*, size_t)> encode;
    std::string bytes;
};
// Copies the message into the closure, so the caller may change its variable afterwards and use it
// for another row, as the two init reply rows do.
template <class T>
EncodeCase Enc(std::string name, T value, std::string bytes) {
    return EncodeCase{std::move(name), [value](uint8_t* out, size_t cap) { return value.Encode(out, cap); },
                      std::move(bytes)};
}

// Builds the table of outgoing messages. Bytes a row doesn't set come from the message's defaults
// or its encoder and count as part of the golden data.
std::vector<EncodeCase> EncodeCases() {
    std::vector<EncodeCase> rows;
    TulSessionSetup setup;
    // The ID starts at byte 4; the 08 00 00 00 ahead of it isn't set by this row.
    for (int i = 0; i < 8; ++i) setup.evccId[i] = static_cast<uint8_t>(i + 1);
    rows.push_back(Enc("SessionSetup", setup, "08 00 00 00 01 02 03 04 05 06 07 08"));
    rows.push_back(Enc("ServiceDiscovery", TulServiceDiscovery{}, "00 00 00 00"));
    rows.push_back(Enc("PaymentServiceSelection", TulPaymentSelection{}, "01 01 01 00 00 00 00 00"));

    TulChargeParameter cpd;
    cpd.transferMode = 2;
    cpd.ev = Ev(1, 3, 55);
    // On the wire the order is current, power, voltage, not the order a reader may expect. The
    // units differ (3, 5, 4), which makes a swapped pair fail.
    cpd.maxCurrent = Phys(0, 3, 125);
    cpd.maxPower = Phys(1, 5, 5000);
    cpd.maxVoltage = Phys(0, 4, 500);
    cpd.energyCapacity = Phys(2, 6, 800);
    cpd.energyRequest = Phys(2, 6, 250);
    cpd.fullSoc = 100;
    cpd.bulkSoc = 80;
    rows.push_back(Enc("ChargeParameterDiscovery", cpd,
                       "02 00 00 00  01 00 00 03 37 00 00 00  00 03 7d 00  01 05 88 13  00 04 f4 01 "
                       " 02 06 20 03  02 06 fa 00  64 50 00 00"));

    TulCableCheck cc;
    cc.ev = Ev(0, 0, 20);
    rows.push_back(Enc("CableCheck / WeldingDetection", cc, "00 00 00 00 14 00 00 00"));

    TulPreCharge pre;
    pre.ev = Ev(1, 0, 30);
    pre.targetVoltage = Phys(0, 4, 400);
    // The signed multiplier -1 travels as ff. The current comes after the voltage here, whereas
    // CurrentDemand sends its target current first.
    pre.targetCurrent = Phys(-1, 3, 25);
    rows.push_back(Enc("PreCharge", pre, "01 00 00 00 1e 00 00 00  00 04 90 01  ff 03 19 00"));

    TulPowerDelivery pd;
    pd.progress = kTulProgressRenegotiate;
    pd.ev = Ev(1, 0, 50);
    // The flag lands in byte 12, behind the four progress bytes and the eight-byte status. Two
    // bytes and 90 zeros follow the status, so the message is 104 bytes long whatever is set.
    pd.bulkChargeComplete = 1;
    rows.push_back(Enc("PowerDelivery", pd, "02 00 00 00  01 00 00 00 32 00 00 00  01 00" + Zeros(90)));

    TulCurrentDemand cd;
    cd.ev = Ev(1, 0, 60);
    cd.targetCurrent = Phys(0, 3, 100);
    cd.maxVoltage = Phys(0, 4, 450);
    cd.maxCurrent = Phys(0, 3, 200);
    cd.maxPower = Phys(2, 5, 900);
    // Sits between the limits and the times as the second of four bytes, 00 01 00 00; the bulk
    // flag ahead of it stays 0.
    cd.chargeComplete = 1;
    cd.remainingToFull = Phys(0, 2, 1200);
    cd.remainingToBulk = Phys(0, 2, 600);
    // Travels last, behind both remaining times and away from the target current, so it must not
    // be moved next to it in the encoder.
    cd.targetVoltage = Phys(0, 4, 410);
    rows.push_back(Enc("CurrentDemand", cd,
                       "01 00 00 00 3c 00 00 00  00 03 64 00  00 04 c2 01  00 03 c8 00  02 05 84 03 "
                       " 00 01 00 00  00 02 b0 04  00 02 58 02  00 04 9a 01"));

    TulInitReply init;
    // 18 characters and six zeros fill the 24-byte field, and the byte ahead of the text, 18 in
    // hex, is 24 as well.
    init.release = "XJ-REL-20150302-01";
    rows.push_back(Enc("init reply", init,
                       "00 00 00 00 01 00 01 18  58 4a 2d 52 45 4c 2d 32 30 31 35 30 33 30 32 2d 30 31" +
                           Zeros(6)));
    // 36 characters are cut to the first 24, 0 to n, with no terminator. The byte ahead of the
    // text stays 24, the size of the field.
    init.release = "0123456789abcdefghijklmnopqrstuvwxyz";
    rows.push_back(Enc("init reply, release text cut to its field", init,
                       "00 00 00 00 01 00 01 18  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 67 68 "
                       "69 6a 6b 6c 6d 6e"));
    rows.push_back(Enc("all-stop reply", TulAllStopReply{}, "00 00 00 00"));
    TulReportV2G v2g;
    v2g.code = 87;
    rows.push_back(Enc("error report", v2g, "57 00 00 00"));
    rows.push_back(Enc("CP state B", TulReportState::CpLevel(9), "01 09 00 00"));
    // Both plug reports begin with 02 02 and differ in the third byte alone, 01 or 00.
    rows.push_back(Enc("plugged", TulReportState::Plug(true), "02 02 01 00"));
    rows.push_back(Enc("unplugged", TulReportState::Plug(false), "02 02 00 00"));
    TulReportSlac slac;
    // The code takes four bytes, 36 = 0x24 giving 24 00 00 00, and the attenuation two, so the MAC
    // address starts at byte 6.
    slac.code = 36;
    slac.attenuation = 0x2A;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(mac, mac + 6, slac.evMac);
    rows.push_back(Enc("SLAC report", slac, "24 00 00 00 2a 00 02 11 22 33 44 55"));
    TulReportSdp sdp;
    // 15118 is 0x3B0E and travels low byte first as 0e 3b, behind four zero bytes this row doesn't
    // set.
    sdp.port = 15118;
    sdp.security = 0x10;
    sdp.transport = 0x00;
    rows.push_back(Enc("SDP report", sdp, "00 00 00 00 0e 3b 10 00"));
    return rows;
}

TEST(TulMsg, EncodesEveryMessageOfSecc) {
    for (const EncodeCase& c : EncodeCases()) {
        const Bytes golden = Hex(c.bytes);
        // Spare room lets an encoder that gives too many bytes return its wrong length rather than
        // fail for lack of space.
        Bytes out(golden.size() + 8, 0xEE);
        EXPECT_EQ(c.encode(out.data(), out.size()), static_cast<int>(golden.size())) << c.name;
        // Cut to the golden length, not to the returned one, so a result of -1 can't become a huge
        // size and the loop goes on to the next row.
        out.resize(golden.size());
        EXPECT_EQ(ToHex(out), ToHex(golden)) << c.name;
        // Relies on every row having at least one byte; an empty golden text would make this size
        // wrap around.
        Bytes small(golden.size() - 1);
        EXPECT_EQ(c.encode(small.data(), small.size()), -1) << c.name << ": cap one byte short";
    }
}

// ---- board -> secc ----------------------------------------------------------------------------

struct DecodeCase {
    std::string name;
    std::string bytes;
    // Decodes the bytes and checks the fields (true when they are as expected); also called with
    // one byte less, which must be refused.
    std::function<int(const Bytes&, bool check)> decode;
};
// T has to be named by the caller, as in Dec<TulStart>, because it can't be deduced from a lambda
// passed for a std::function parameter.
template <class T>
DecodeCase Dec(std::string name, std::string bytes, std::function<void(const T&)> expect) {
    return DecodeCase{std::move(name), std::move(bytes), [expect](const Bytes& in, bool check) {
                          // A new record for each call, so nothing from an earlier decode can make
                          // a later check pass.
                          T t;
                          const int r = t.Decode(in.data(), in.size());
                          if (check && r == 0) expect(t);
                          return r;
                      }};
}

// A macro rather than a function, so that a failure reports the line of the row and #p adds the
// name of the field.
#define EXPECT_PHYS(p, m, u, v) EXPECT_EQ((p), Phys(m, u, v)) << #p

const char* kStatusBlock = "01 01 02 00 f6 ff 00 00";  // isolation 1, status 1, notification 2, delay -10

// Counterpart of kStatusBlock: the replies that contain the block share these checks, so the two
// must be changed together. The delay is signed, f6 ff being 0xFFF6 = -10.
void ExpectStatusBlock(const TulEvseStatus& s) {
    EXPECT_EQ(s.isolation, 1);
    EXPECT_EQ(s.statusCode, 1);
    EXPECT_EQ(s.notification, 2);
    EXPECT_EQ(s.notificationMaxDelay, -10);
}

std::vector<DecodeCase> DecodeCases() {
    // A std::string is needed because the rows join it to literals with +, which two plain
    // character pointers don't support.
    const std::string st = kStatusBlock;
    std::vector<DecodeCase> rows;
    rows.push_back(Dec<TulAuthorizationReply>("Authorization", "00 01", [](const TulAuthorizationReply& r) {
        EXPECT_EQ(r.responseCode, 0);
        EXPECT_EQ(r.processing, 1);
    }));
    // Response code and processing take four bytes each, then come the eight-byte status block and
    // eight values of four bytes, 48 in all. The maximum power stands between current and voltage,
    // and ff as a multiplier reads as -1.
    rows.push_back(Dec<TulChargeParameterReply>(
        "ChargeParameterDiscovery",
        "03 00 00 00 01 00 00 00 " + st +
            " 00 03 c8 00  02 05 f4 01  00 04 f4 01  00 03 05 00  00 04 c8 00  ff 03 32 00  ff 03 0a 00 "
            " 03 06 0a 00",
        [](const TulChargeParameterReply& r) {
            EXPECT_EQ(r.responseCode, 3);
            EXPECT_EQ(r.processing, 1);
            ExpectStatusBlock(r.evse);
            EXPECT_PHYS(r.maxCurrent, 0, 3, 200);
            EXPECT_PHYS(r.maxPower, 2, 5, 500);
            EXPECT_PHYS(r.maxVoltage, 0, 4, 500);
            EXPECT_PHYS(r.minCurrent, 0, 3, 5);
            EXPECT_PHYS(r.minVoltage, 0, 4, 200);
            EXPECT_PHYS(r.currentRegulationTolerance, -1, 3, 50);
            EXPECT_PHYS(r.peakCurrentRipple, -1, 3, 10);
            EXPECT_PHYS(r.energyToBeDelivered, 3, 6, 10);
        }));
    rows.push_back(Dec<TulCableCheckReply>("CableCheck", "00 00 00 00 01 00 00 00 " + st,
                                           [](const TulCableCheckReply& r) {
                                               EXPECT_EQ(r.responseCode, 0);
                                               EXPECT_EQ(r.processing, 1);
                                               ExpectStatusBlock(r.evse);
                                           }));
    // One layout serves two replies. The value ff 04 7b 0f is multiplier -1, unit 4 and 0x0F7B =
    // 3963.
    rows.push_back(Dec<TulPresentVoltageReply>("PreCharge / WeldingDetection",
                                               "00 00 00 00 " + st + " ff 04 7b 0f",
                                               [](const TulPresentVoltageReply& r) {
                                                   EXPECT_EQ(r.responseCode, 0);
                                                   ExpectStatusBlock(r.evse);
                                                   EXPECT_PHYS(r.presentVoltage, -1, 4, 3963);
                                               }));
    rows.push_back(Dec<TulPowerDeliveryReply>("PowerDelivery", "01 00 00 00 " + st,
                                              [](const TulPowerDeliveryReply& r) {
                                                  EXPECT_EQ(r.responseCode, 1);
                                                  ExpectStatusBlock(r.evse);
                                              }));
    // Bytes 20 to 22 are the limit flags for current, voltage and power. A 5 must read as true, so
    // the decoder has to test for nonzero and not compare with 1.
    rows.push_back(Dec<TulCurrentDemandReply>(
        "CurrentDemand, flag byte 21 = 5 is true",
        "00 00 00 00 " + st + " 00 04 90 01  00 03 64 00  00 05 01 00  00 04 f4 01  00 03 c8 00  02 05 f4 01",
        [](const TulCurrentDemandReply& r) {
            EXPECT_EQ(r.responseCode, 0);
            ExpectStatusBlock(r.evse);
            EXPECT_PHYS(r.presentVoltage, 0, 4, 400);
            EXPECT_PHYS(r.presentCurrent, 0, 3, 100);
            EXPECT_FALSE(r.currentLimitAchieved);
            EXPECT_TRUE(r.voltageLimitAchieved);
            EXPECT_TRUE(r.powerLimitAchieved);
            EXPECT_PHYS(r.maxVoltage, 0, 4, 500);
            EXPECT_PHYS(r.maxCurrent, 0, 3, 200);
            EXPECT_PHYS(r.maxPower, 2, 5, 500);
        }));
    // A one-byte message, so the shortened input of the test below is empty and still has to be
    // refused.
    rows.push_back(Dec<TulResponseCodeReply>("SessionStop", "05", [](const TulResponseCodeReply& r) {
        EXPECT_EQ(r.responseCode, 5);
    }));
    rows.push_back(Dec<TulStart>("start, protocol byte", "01", [](const TulStart& r) { EXPECT_EQ(r.protocol, 1); }));
    return rows;
}

// Each row is decoded three times: as given, one byte short, and one byte too long. Together they
// fix the length as an exact minimum, with bytes beyond it ignored.
TEST(TulMsg, DecodesEveryReplyAndRefusesShortOnes) {
    for (const DecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        const Bytes golden = Hex(c.bytes);
        EXPECT_EQ(c.decode(golden, true), 0);
        // exactly the bytes that are there, so a read past them shows under the sanitizers
        const Bytes cut(golden.begin(), golden.end() - 1);
        EXPECT_EQ(c.decode(cut, false), -1);
        // a longer body (the board may send more) is read the same
        Bytes longer = golden;
        // A nonzero extra byte, so a decoder that reads its fields from the end of the data would
        // give wrong values.
        longer.push_back(0xAA);
        EXPECT_EQ(c.decode(longer, true), 0);
    }
}

}  // namespace
