// The SLAC message checkers: every field test with its failure line, short frames, and the
// record changes of accepted messages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plc_test_util.h"
#include "slac_messages.h"

namespace {

const uint8_t kPev[6] = {0x98, 0xED, 0x5C, 0xDA, 0xD9, 0x98};
const uint8_t kEvse[6] = {0xDC, 0x0E, 0xA1, 0x11, 0x67, 0x08};
const uint8_t kRun[8] = {0x54, 0x45, 0x53, 0x4C, 0x41, 0x20, 0x45, 0x56};
// Used wherever an address has to be wrong. It is also the source address of the modem's frames
// below, since a profile is accepted whoever sent it, as long as it names the right vehicle.
const uint8_t kStranger[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

using Frame = std::vector<uint8_t>;

// The frame is zero-filled, so a field that a builder does not set is 0, which is the valid value
// for the application and security types at 19 and 20. The length must be at least 19, because
// both headers are written without a check.
Frame Header(const uint8_t* dst, const uint8_t* src, uint16_t mmtype, size_t length) {
    Frame f(length, 0);
    EthernetHeader(f.data(), dst, src, kEthertypeHomePlug);
    HomePlugHeader1(f.data() + 14, kMMVHomePlugAV, mmtype);
    return f;
}

// Frames as a vehicle (and, for the profile, the station's modem) sends them.
Frame ParamReq() {
    Frame f = Header(broadcast, kPev, 0x6064, 60);
    std::memcpy(&f[21], kRun, 8);
    return f;
}
Frame StartAttenChar() {
    Frame f = Header(broadcast, kPev, 0x606A, 60);
    f[21] = 10;  // NUM_SOUNDS
    // TIME_OUT counts in units of 100 ms, so 6 asks for a 600 ms sounding window.
    f[22] = 6;   // TIME_OUT
    f[23] = 1;   // RESP_TYPE
    std::memcpy(&f[24], kPev, 6);
    std::memcpy(&f[30], kRun, 8);
    return f;
}
Frame MnbcSound() {
    Frame f = Header(broadcast, kPev, 0x6076, 71);
    f[38] = 9;  // Count
    std::memcpy(&f[39], kRun, 8);
    for (int i = 0; i < 16; ++i) f[47 + i] = static_cast<uint8_t>(0xA0 + i);
    return f;
}
// The claimed group count and the real size can be set apart. With length 0 the frame fits its
// groups, so 58 groups give 27 + 58 = 85 bytes. A length of 60 with 58 groups leaves room for only
// 33 of them, while byte 25 still says 58. Frames below 60 bytes are filled up with zeros.
Frame AttenProfile(size_t groups, uint8_t value, size_t length = 0) {
    Frame f = Header(broadcast, kStranger, 0x6086, length ? length : 27 + groups);
    if (f.size() < 60) f.resize(60, 0);
    std::memcpy(&f[19], kPev, 6);
    f[25] = static_cast<uint8_t>(groups);
    for (size_t i = 0; i < groups && 27 + i < f.size(); ++i) f[27 + i] = value;
    return f;
}
Frame AttenCharRsp() {
    // The Result is the last byte, at offset 69, so a frame of 69 bytes has lost just that field.
    Frame f = Header(kEvse, kPev, 0x606F, 70);
    std::memcpy(&f[21], kPev, 6);
    std::memcpy(&f[27], kRun, 8);
    return f;
}
// One layout serves both validation steps, which differ in the timer they take: step 1 wants 0,
// step 2 wants 1 to 34.
Frame ValidateReq(uint8_t signal, uint8_t timer, uint8_t result) {
    Frame f = Header(kEvse, kPev, 0x6078, 60);
    f[19] = signal;
    f[20] = timer;
    f[21] = result;
    return f;
}
Frame MatchReq() {
    Frame f = Header(kEvse, kPev, 0x607C, 85);
    // The MVFLength counts the bytes after its own two-byte field: 23 + 62 = 85, the full frame.
    // The identifiers at 23 to 39 and 46 to 62 stay zero, as the checker demands.
    f[21] = 62;
    std::memcpy(&f[40], kPev, 6);
    std::memcpy(&f[63], kEvse, 6);
    std::memcpy(&f[69], kRun, 8);
    return f;
}
Frame AmpMapReq(uint16_t amlen) {
    // Map entries take four bits each, so 917 of them need 459 bytes. With 19 header bytes and the
    // two-byte length that makes 480, and a frame of 479 is too short for its map.
    Frame f = Header(kEvse, kPev, 0x601C, 480);
    PutLE16(&f[19], amlen);
    return f;
}
Frame AmpMapCnf(uint8_t resType) {
    Frame f = Header(kEvse, kPev, 0x601D, 60);
    f[19] = resType;
    return f;
}

using Checker = std::function<int(const plc::SlacIo&, const uint8_t*, size_t)>;

// This adapter and the next two give checkers with an extra output the common Checker signature.
// The output is dropped, so tests that care about its value call the checker directly.
int Step2(const plc::SlacIo& io, const uint8_t* f, size_t n) {
    int ms = -1;
    return plc::CheckValidateReqStep2(io, f, n, &ms);
}
int Sound(const plc::SlacIo& io, const uint8_t* f, size_t n) {
    int count = 0;
    return plc::CheckMnbcSound(io, f, n, &count);
}
int Profile(const plc::SlacIo& io, const uint8_t* f, size_t n) {
    // The sums start from zero on each call, but an accepted profile still changes NumGroups and
    // sounds in the record.
    uint32_t sums[kSlacGroups] = {};
    return plc::CheckAttenProfile(io, f, n, sums);
}

// The record looks like that of a station in the middle of an exchange: the vehicle's MAC, its
// forwarding address and its RunID are already known and equal to what the frame builders write. A
// refusal therefore comes from what a test changed in the frame.
class PlcCheckers : public ::testing::Test {
protected:
    void SetUp() override {
        m_ch = channel;
        std::memcpy(m_ch.host, kEvse, 6);
        const uint8_t nid[7] = {1, 2, 3, 4, 5, 6, 7};
        const uint8_t nmk[16] = {};
        SlacSessionInit(&m_session, kEvse, nid, nmk);
        std::memcpy(m_session.PEV_MAC, kPev, 6);
        std::memcpy(m_session.FORWARDING_STA, kPev, 6);
        std::memcpy(m_session.RunID, kRun, 8);
    }
    // Passes pointers to the fixture's own channel and record, so whatever a checker changes can
    // be read from m_session afterwards.
    plc::SlacIo Io() { return plc::SlacIo{&m_ch, &m_session, 1, "SlacChild"}; }

    Channel m_ch{};
    SlacSession m_session{};
};

// Bytes written over the built frame from offset `at`. They are copied without a bounds check, so
// they must lie inside the frame.
struct Patch {
    size_t at;
    std::vector<uint8_t> bytes;
};

// One row of the table. A null failLine marks a message that must be accepted; otherwise the line
// must be logged and the record must stay as it was.
struct Case {
    const char* name;
    std::function<Frame()> build;
    std::vector<Patch> patches;
    Checker check;
    int rc;
    const char* failLine;  // the level-2 line of the first failing test
};

}  // namespace

TEST_F(PlcCheckers, FieldTestsInOrderWithTheirFailureLines) {
    const std::vector<uint8_t> otherRun = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> stranger(kStranger, kStranger + 6);
    const Checker param = plc::CheckSlacParam;
    const Checker start = plc::CheckStartAttenChar;
    const Checker rsp = plc::CheckAttenCharRsp;
    const Checker step1 = plc::CheckValidateReqStep1;
    const Checker match = plc::CheckSlacMatchReq;
    const Checker ampReq = plc::CheckAMPReq;
    const Checker ampCnf = plc::CheckAMPCnf;
    // Returns a builder that runs later, in the loop, so the three values are captured by copy.
    const auto v = [](uint8_t s, uint8_t t, uint8_t r) { return [=] { return ValidateReq(s, t, r); }; };
    // Each refused row breaks one thing, except "start run first", which breaks RunID and TIME_OUT
    // together and expects the RunID line: that test has to come first. Offsets 51 and 52 in the
    // "rsp" rows are the last byte of SOURCE_ID and the first of RESP_ID, so a comparison one byte
    // too short or shifted fails. Step 2 answers a wrong result with -2, not -1, which lets its
    // caller tell that case from a malformed request.
    const Case cases[] = {
        {"param ok", ParamReq, {}, param, 0, nullptr},
        {"param app", ParamReq, {{19, {1}}}, param, -1, "CheckSlacParam: INVALID  APPLICATION_TYPE"},
        {"param sec", ParamReq, {{20, {1}}}, param, -1, "CheckSlacParam: INVALID SECURITY_TYPE"},

        {"start ok", StartAttenChar, {}, start, 0, nullptr},
        {"start run", StartAttenChar, {{30, otherRun}}, start, -1, "CheckStartAttenChar: INVALID RunID"},
        {"start run first", StartAttenChar, {{30, otherRun}, {22, {7}}}, start, -1,
         "CheckStartAttenChar: INVALID RunID"},
        {"start app", StartAttenChar, {{19, {1}}}, start, -1, "CheckStartAttenChar: APPLICATION_TYPE"},
        {"start sec", StartAttenChar, {{20, {1}}}, start, -1, "CheckStartAttenChar: SECURITY_TYPE"},
        {"start sounds", StartAttenChar, {{21, {9}}}, start, -1, "CheckStartAttenChar: NUM_SOUNDS"},
        {"start resp", StartAttenChar, {{23, {0}}}, start, -1,
         "CheckStartAttenChar: RESP_TYPE m_session.RESP_TYPE = 1 \n"},
        {"start timeout 7", StartAttenChar, {{22, {7}}}, start, -1, "CheckStartAttenChar: TIME_OUT"},
        {"start forwarding", StartAttenChar, {{24, stranger}}, start, -1,
         "CheckStartAttenChar: FORWARDING_STA"},

        {"sound ok", MnbcSound, {}, Sound, 0, nullptr},
        {"sound osa", MnbcSound, {{6, stranger}}, Sound, -1, "CheckMnbcSound: INVALID OSA"},
        {"sound run", MnbcSound, {{39, otherRun}}, Sound, -1, "CheckMnbcSound: INVALID RunID"},

        {"profile ok", [] { return AttenProfile(58, 30); }, {}, Profile, 0, nullptr},
        {"profile none", [] { return AttenProfile(0, 0); }, {}, Profile, 0, nullptr},
        {"profile pev", [] { return AttenProfile(58, 30); }, {{19, stranger}}, Profile, -1,
         "CheckAttenProfile: INVALID PEV_MAC"},
        {"profile short", [] { return AttenProfile(58, 30, 60); }, {}, Profile, -1,
         "CheckAttenProfile: SHORT FRAME 60"},

        {"rsp ok", AttenCharRsp, {}, rsp, 0, nullptr},
        {"rsp app", AttenCharRsp, {{19, {1}}}, rsp, -1, "CheckAttenCharRsp: INVALID APPLICATION_TYPE"},
        {"rsp sec", AttenCharRsp, {{20, {1}}}, rsp, -1, "CheckAttenCharRsp: INVALID SECURITY_TYPE"},
        {"rsp source", AttenCharRsp, {{21, stranger}}, rsp, -1, "CheckAttenCharRsp: INVALID SOURCE_ADDRESS"},
        {"rsp source id", AttenCharRsp, {{51, {1}}}, rsp, -1, "CheckAttenCharRsp: INVALID SOURCE_ID"},
        {"rsp resp id", AttenCharRsp, {{52, {1}}}, rsp, -1, "CheckAttenCharRsp: INVALID RESP_ID"},
        {"rsp result", AttenCharRsp, {{69, {1}}}, rsp, -1, "CheckAttenCharRsp: INVALID Result"},
        {"rsp run", AttenCharRsp, {{27, otherRun}}, rsp, -1, "CheckAttenCharRsp: INVALID RunID"},
        {"rsp short", [] { Frame f = AttenCharRsp(); f.resize(69); return f; }, {}, rsp, -1,
         "CheckAttenCharRsp: SHORT FRAME 69"},

        {"validate 1 ok", v(0, 0, 1), {}, step1, 0, nullptr},
        {"validate 1 signal", v(1, 0, 1), {}, step1, -1, "CheckValidateReqStep1: Signal Type"},
        {"validate 1 timer", v(0, 1, 1), {}, step1, -1, "CheckValidateReqStep1: TIMER"},
        {"validate 1 result", v(0, 0, 0), {}, step1, -1, "CheckValidateReqStep1: REUSLT"},
        {"validate 2 timer 1", v(0, 1, 1), {}, Step2, 0, nullptr},
        {"validate 2 timer 34", v(0, 34, 1), {}, Step2, 0, nullptr},
        {"validate 2 timer 0", v(0, 0, 1), {}, Step2, -1, "CheckValidateReqStep2: TIMER"},
        {"validate 2 timer 35", v(0, 35, 1), {}, Step2, -1, "CheckValidateReqStep2: TIMER"},
        {"validate 2 result 0", v(0, 10, 0), {}, Step2, -2, "CheckValidateReqStep2: REUSLT"},
        {"validate 2 signal", v(1, 10, 1), {}, Step2, -1, "CheckValidateReqStep2: Signal Type"},

        {"match ok", MatchReq, {}, match, 0, nullptr},
        {"match run", MatchReq, {{69, otherRun}}, match, -1, "CheckSlacMatchReq: INVALID RunID"},
        {"match app", MatchReq, {{19, {1}}}, match, -1, "CheckSlacMatchReq: APPLICATION_TYPE"},
        {"match sec", MatchReq, {{20, {1}}}, match, -1, "CheckSlacMatchReq: SECURITY_TYPE"},
        {"match mvf 86", MatchReq, {{21, {86}}}, match, -1, "CheckSlacMatchReq: MVFLength"},
        {"match pev id", MatchReq, {{39, {1}}}, match, -1, "CheckSlacMatchReq: PEV_ID"},
        {"match pev mac", MatchReq, {{40, stranger}}, match, -1, "CheckSlacMatchReq: PEV_MAC"},
        {"match evse mac", MatchReq, {{63, stranger}}, match, -1, "CheckSlacMatchReq: EVSE_MAC"},
        {"match evse id", MatchReq, {{46, {1}}}, match, -1, "CheckSlacMatchReq: EVSE_ID"},
        {"match reserved", MatchReq, {{77, {0xFF, 0xFF}}}, match, 0, nullptr},
        {"match short", [] { Frame f = MatchReq(); f.resize(76); return f; }, {}, match, -1,
         "CheckSlacMatchReq: SHORT FRAME 76"},

        {"amp ok", [] { return AmpMapReq(917); }, {}, ampReq, 0, nullptr},
        {"amp 916", [] { return AmpMapReq(916); }, {}, ampReq, -1, "CheckAMPReq: AMLEN"},
        {"amp map cut", [] { Frame f = AmpMapReq(917); f.resize(479); return f; }, {}, ampReq, -1,
         "CheckAMPReq: SHORT FRAME 479"},
        {"amp cnf ok", [] { return AmpMapCnf(0); }, {}, ampCnf, 0, nullptr},
        {"amp cnf res", [] { return AmpMapCnf(1); }, {}, ampCnf, -1, "CheckAMPCnf: ResType"},
    };
    plctest::LogCapture log(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f = c.build();
        for (const Patch& p : c.patches) std::memcpy(&f[p.at], p.bytes.data(), p.bytes.size());
        SlacSession before;
        // Copied with memcpy because memcmp below also compares padding bytes, which a plain
        // assignment need not carry over.
        std::memcpy(&before, &m_session, sizeof before);
        // Only lines logged after this point may count, or a failure line of an earlier row would
        // spoil the next accepted one.
        log.Mark();
        EXPECT_EQ(c.check(Io(), f.data(), f.size()), c.rc);
        const std::string text = log.Text();
        if (c.failLine != nullptr) {
            EXPECT_NE(text.find(std::string("C 1:") + c.failLine), std::string::npos) << text;
            EXPECT_EQ(std::memcmp(&before, &m_session, sizeof before), 0)
                << "a rejected message changed the record";
        } else {
            EXPECT_EQ(text.find("C 1:Check"), std::string::npos) << text;
        }
        // Accepted messages may change the record; a profile, for one, raises sounds. Putting it
        // back lets each row start from the state of SetUp, whatever the order of the table.
        std::memcpy(&m_session, &before, sizeof before);
    }
}

TEST_F(PlcCheckers, ValidationWindowFollowsTheTimer) {
    struct Row {
        uint8_t timer;
        int ms;
    };
    // The window is (timer + 1) * 100 ms: timer 1 gives 200, 10 gives 1100, and the largest
    // accepted timer, 34, gives 3500.
    for (const Row r : {Row{1, 200}, Row{10, 1100}, Row{34, 3500}}) {
        int ms = 0;
        const Frame f = ValidateReq(0, r.timer, 1);
        ASSERT_EQ(plc::CheckValidateReqStep2(Io(), f.data(), f.size(), &ms), 0);
        EXPECT_EQ(ms, r.ms);
    }
    // 123 is no multiple of 100, so it cannot be mistaken for a computed window. A refused request
    // must leave the caller's value alone.
    int untouched = 123;
    const Frame bad = ValidateReq(0, 35, 1);
    EXPECT_EQ(plc::CheckValidateReqStep2(Io(), bad.data(), bad.size(), &untouched), -1);
    EXPECT_EQ(untouched, 123);
}

TEST_F(PlcCheckers, AcceptedMatchRequestUpdatesTheRecord) {
    Frame f = MatchReq();
    // Bytes 23 to 39 are the 17 bytes of PEV_ID, which have to be zero: the table above has a 1 in
    // byte 39 refused.
    for (int i = 0; i < 17; ++i) f[23 + i] = 0;
    ASSERT_EQ(plc::CheckSlacMatchReq(Io(), f.data(), f.size()), 0);
    EXPECT_EQ(std::memcmp(m_session.PEV_MAC, kPev, 6), 0);
    EXPECT_EQ(std::memcmp(m_session.RunID, kRun, 8), 0);
}

TEST_F(PlcCheckers, SoundsAndProfilesAreCounted) {
    int sounds = 4;
    Frame s = MnbcSound();
    ASSERT_EQ(plc::CheckMnbcSound(Io(), s.data(), s.size(), &sounds), 0);
    // The caller's counter goes up by one per accepted message. The Count field of the frame, 9
    // here, does not set it.
    EXPECT_EQ(sounds, 5);
    // Byte 6 is the first byte of the Ethernet source address, so the message now comes from
    // another sender and must not be counted.
    s[6] = 0x02;
    EXPECT_EQ(plc::CheckMnbcSound(Io(), s.data(), s.size(), &sounds), -1);
    EXPECT_EQ(sounds, 5);

    uint32_t sums[kSlacGroups] = {};
    for (uint8_t value : {30, 31, 33}) {
        const Frame p = AttenProfile(58, value);
        ASSERT_EQ(plc::CheckAttenProfile(Io(), p.data(), p.size(), sums), 0);
    }
    // Each profile is added to the running sums: 30 + 31 + 33 = 94, in the first group and in the
    // last, 57.
    EXPECT_EQ(sums[0], 94u);
    EXPECT_EQ(sums[57], 94u);
    EXPECT_EQ(m_session.NumGroups, 58);
    EXPECT_EQ(m_session.sounds, 3);
    // The checker only adds up and counts; the average is left to a division by sounds, which
    // drops the remainder: 94 / 3 = 31.
    EXPECT_EQ(sums[0] / m_session.sounds, 31u);
}

TEST_F(PlcCheckers, ProfileNeverAddsMoreThan58Groups) {
    // Sums sit next to other data in a responder; a profile that claims 255 groups must not
    // write past the 58 that exist.
    struct {
        uint32_t sums[kSlacGroups];
        // Lies directly behind the sums, so the first entries written past group 57 would turn up
        // here as 40 instead of 0.
        uint32_t guard[8];
    } mem = {};
    // The frame really holds 255 values in its 282 bytes, so the length test lets it through and
    // only the limit of 58 groups protects the array.
    const Frame p = AttenProfile(255, 40, 27 + 255);
    ASSERT_EQ(plc::CheckAttenProfile(Io(), p.data(), p.size(), mem.sums), 0);
    EXPECT_EQ(m_session.NumGroups, 58);
    EXPECT_EQ(mem.sums[57], 40u);
    for (uint32_t g : mem.guard) EXPECT_EQ(g, 0u);

    // A profile that claims more groups than its frame holds is rejected and adds nothing.
    const Frame cut = AttenProfile(58, 40, 60);
    EXPECT_EQ(plc::CheckAttenProfile(Io(), cut.data(), cut.size(), mem.sums), -1);
    // Still 40 from the first profile. The 33 values that the cut frame does hold are not added
    // either, so the length has to be tested before the first addition, and sounds stays at 1.
    EXPECT_EQ(mem.sums[0], 40u);
    EXPECT_EQ(m_session.sounds, 1);
}

TEST_F(PlcCheckers, AverageAttenuation) {
    // With NumGroups 0 the average is defined as 0, so the division by the group count must not be
    // reached.
    EXPECT_EQ(SlacAverageAttenuation(m_session), 0) << "no groups";
    m_session.NumGroups = 3;
    m_session.AAG[0] = 10;
    m_session.AAG[1] = 11;
    m_session.AAG[2] = 13;
    m_session.AAG[3] = 200;  // not a valid group
    // (10 + 11 + 13) / 3 = 34 / 3, rounded down to 11. If the fourth entry counted, the result
    // would be 234 / 4 = 58.
    EXPECT_EQ(SlacAverageAttenuation(m_session), 11);
    m_session.NumGroups = 255;  // a record can hold no more than 58
    EXPECT_LE(SlacAverageAttenuation(m_session), 255);
}

TEST_F(PlcCheckers, LinkStatusOnlyFromTheLocalModemToUs) {
    // Builds the modem's link status confirmation. Its source is kStranger, which the rows below
    // accept because they give no modem address to compare with.
    auto cnf = [&](const uint8_t* dst, uint8_t mstatus, uint8_t link) {
        Frame f(60, 0);
        EthernetHeader(f.data(), dst, kStranger, kEthertypeHomePlug);
        QualcommHeader(f.data() + 14, kMMVVendor, VS_PL_LNK_STATUS | MMTYPE_CNF);
        f[20] = mstatus;
        f[21] = link;
        return f;
    };
    // rc and linked answer different questions: a link that is down is still a valid confirmation,
    // with rc 0 and linked false. Only a link byte of 1 counts as a link.
    struct Row {
        const char* name;
        Frame frame;
        int rc;
        bool linked;
    };
    Frame otherOui = cnf(kEvse, 0, 1);
    // Byte 19 is the last of the three vendor OUI bytes at 17 to 19. The message type still
    // matches, so the OUI alone must cause the refusal.
    otherOui[19] = 0x53;
    const Row rows[] = {
        {"link up", cnf(kEvse, 0, 1), 0, true},
        {"link down", cnf(kEvse, 0, 0), 0, false},
        {"link value 2 is no link", cnf(kEvse, 0, 2), 0, false},
        {"mstatus 1", cnf(kEvse, 1, 1), -1, false},
        {"to someone else", cnf(kStranger, 0, 1), -1, false},
        {"broadcast", cnf(broadcast, 0, 1), -1, false},
        {"other vendor", otherOui, -1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        bool linked = false;
        EXPECT_EQ(plc::ReadPlLinkStatusCnf(Io(), r.frame.data(), r.frame.size(), &linked), r.rc);
        EXPECT_EQ(linked, r.linked);
    }
    // Once the modem's address is known, a confirmation from anyone else does not count.
    const uint8_t modem[6] = {0x98, 0x48, 0x27, 0x5A, 0x3C, 0xE4};
    bool linked = false;
    const Frame fromStranger = cnf(kEvse, 0, 1);
    // The same frame was accepted as "link up" without the last argument; giving the modem's
    // address turns on the comparison with the frame's source.
    EXPECT_EQ(plc::ReadPlLinkStatusCnf(Io(), fromStranger.data(), fromStranger.size(), &linked,
                                       modem),
              -1);
    Frame fromModem = cnf(kEvse, 0, 1);
    std::memcpy(&fromModem[6], modem, 6);
    EXPECT_EQ(plc::ReadPlLinkStatusCnf(Io(), fromModem.data(), fromModem.size(), &linked, modem),
              0);
    EXPECT_TRUE(linked);

    // Starts as true while the refused frame carries link byte 0, so writing the output before
    // testing mstatus would show.
    bool kept = true;
    const Frame refused = cnf(kEvse, 1, 0);
    EXPECT_EQ(plc::ReadPlLinkStatusCnf(Io(), refused.data(), refused.size(), &kept), -1);
    EXPECT_TRUE(kept) << "a refused query leaves the link state alone";
}

TEST_F(PlcCheckers, ShortFramesAreRejectedBeforeAnyFieldIsRead) {
    // Each frame is cut to every length below its full size, in a buffer of exactly that size,
    // so a read past the end shows under the address sanitizer.
    struct Row {
        const char* name;
        Frame full;
        Checker check;
        // The shortest length that must be accepted. For the profile it depends on the content:
        // the fixed part plus one byte for each of the 58 groups claimed.
        size_t min;
    };
    const Row rows[] = {
        {"param", ParamReq(), plc::CheckSlacParam, plc::kSlacParamReqMin},
        {"start", StartAttenChar(), plc::CheckStartAttenChar, plc::kStartAttenCharIndMin},
        {"sound", MnbcSound(), Sound, plc::kMnbcSoundIndMin},
        {"profile", AttenProfile(58, 1), Profile, plc::kAttenProfileIndMin + 58},
        {"rsp", AttenCharRsp(), plc::CheckAttenCharRsp, plc::kAttenCharRspMin},
        {"validate 1", ValidateReq(0, 0, 1), plc::CheckValidateReqStep1, plc::kValidateReqMin},
        {"validate 2", ValidateReq(0, 5, 1), Step2, plc::kValidateReqMin},
        {"match", MatchReq(), plc::CheckSlacMatchReq, plc::kSlacMatchReqMin},
        {"amp req", AmpMapReq(917), plc::CheckAMPReq, plc::kAmpMapReqMin},
        {"amp cnf", AmpMapCnf(0), plc::CheckAMPCnf, plc::kAmpMapCnfMin},
    };
    plctest::LogCapture quiet(0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The record is not reset between lengths, so accepted messages are repeated on the state
        // that they left behind and must still pass.
        for (size_t n = 0; n <= r.full.size(); ++n) {
            std::unique_ptr<uint8_t[]> cut(new uint8_t[n == 0 ? 1 : n]);
            std::memcpy(cut.get(), r.full.data(), n);
            const int rc = r.check(Io(), cut.get(), n);
            // Both sides of the limit are checked: one byte less than min is refused, and min
            // itself is enough, so a checker that asks for the padding as well would fail here.
            if (n < r.min) {
                EXPECT_EQ(rc, -1) << n;
            } else {
                EXPECT_EQ(rc, 0) << n;
            }
        }
    }
}
