// Real HomePlug AV management frames of cars, chargers and modems (slac-captures.jsonl, one
// frame per line) through the checkers: what a real car or modem sends in a valid exchange is
// accepted, and no frame of any kind, whole or cut short, can crash a checker.
#include "../../../common/test_paths.h"
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plc_test_util.h"
#include "slac_messages.h"

namespace {

struct Captured {
    std::string capture;
    int mmv = -1;
    int mmtype = -1;
    std::vector<uint8_t> frame;
};

std::string Field(const std::string& line, const char* key) {
    const std::string k = std::string("\"") + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos) return {};
    at += k.size();
    while (at < line.size() && line[at] == ' ') ++at;
    if (at < line.size() && line[at] == '"') {
        const size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    size_t end = at;
    while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
    return line.substr(at, end - at);
}

std::vector<Captured> LoadCaptures() {
    std::vector<Captured> all;
    std::ifstream in(std::string(STATION_TEST_DATA_DIR) + "/slac-captures.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Captured c;
        c.capture = Field(line, "capture");
        c.mmv = std::stoi(Field(line, "mmv"));
        c.mmtype = std::stoi(Field(line, "mmtype"), nullptr, 16);
        c.frame = plctest::FromHex(Field(line, "hex"));
        all.push_back(std::move(c));
    }
    return all;
}

const std::vector<Captured>& Captures() {
    static const std::vector<Captured> all = LoadCaptures();
    return all;
}

// Where each message from the vehicle carries its RunID.
size_t RunIdOffset(int mmtype) {
    switch (mmtype) {
        case 0x6064: return 21;
        case 0x606A: return 30;
        case 0x6076: return 39;
        case 0x606F: return 27;
        case 0x607C: return 69;
        default: return 0;
    }
}

}  // namespace

TEST(PlcCaptures, FixtureIsComplete) {
    ASSERT_EQ(Captures().size(), 1324u) << "slac-captures.jsonl of tests/secc/plc_slac/plc";
    for (const Captured& c : Captures()) {
        ASSERT_GE(c.frame.size(), 60u);
        EXPECT_EQ(plc::CheckMessage(c.frame.data(), c.frame.size(), static_cast<uint8_t>(c.mmv)),
                  c.mmtype);
    }
}

TEST(PlcCaptures, VehicleAndModemMessagesOfRealExchangesAreAccepted) {
    plctest::LogCapture quiet(0);
    // The one message that the station rightly refuses: an EV emulator that asked for a
    // 1000 ms sounding window (TIME_OUT 10) where the station offers 600 ms.
    const std::string kRefusedCapture = "2022-11-17_Dehner_Alpitronic_until_SdpRequest.pcapng";

    std::map<std::string, std::vector<uint8_t>> runIdOf;  // capture + vehicle MAC -> RunID
    int checked = 0;
    std::map<int, int> checkedByType;
    for (const Captured& c : Captures()) {
        if (c.mmv != 1) continue;
        const uint8_t* f = c.frame.data();
        const size_t n = c.frame.size();
        const bool fromModem = c.mmtype == 0x6086;
        const uint8_t* pev = fromModem ? f + 19 : f + kOffSource;
        const size_t runAt = RunIdOffset(c.mmtype);
        if (!fromModem && runAt == 0) continue;

        const std::string key = c.capture + plctest::ToHex(pev, 6);
        if (c.mmtype == 0x6064) runIdOf[key].assign(f + 21, f + 29);

        // The record as the responder serving this vehicle holds it: the vehicle's MAC, the RunID
        // of its last parameter request (or of this message when the capture starts later), and
        // the station's MAC as the unicast destination of the vehicle's messages.
        Channel ch = channel;
        std::memcpy(ch.host, f + kOffDestination, 6);
        SlacSession s;
        const uint8_t nid[7] = {};
        const uint8_t nmk[16] = {};
        SlacSessionInit(&s, f + kOffDestination, nid, nmk);
        std::memcpy(s.PEV_MAC, pev, 6);
        std::memcpy(s.FORWARDING_STA, pev, 6);
        auto known = runIdOf.find(key);
        if (known != runIdOf.end()) {
            std::memcpy(s.RunID, known->second.data(), 8);
        } else if (runAt != 0) {
            std::memcpy(s.RunID, f + runAt, 8);
        }
        const plc::SlacIo io{&ch, &s, 0, "SlacChild"};

        int rc = 0;
        switch (c.mmtype) {
            case 0x6064: rc = plc::CheckSlacParam(io, f, n); break;
            case 0x606A: rc = plc::CheckStartAttenChar(io, f, n); break;
            case 0x6076: {
                int sounds = 0;
                rc = plc::CheckMnbcSound(io, f, n, &sounds);
                break;
            }
            case 0x6086: {
                uint32_t sums[kSlacGroups] = {};
                rc = plc::CheckAttenProfile(io, f, n, sums);
                break;
            }
            case 0x606F: rc = plc::CheckAttenCharRsp(io, f, n); break;
            case 0x607C: rc = plc::CheckSlacMatchReq(io, f, n); break;
        }
        ++checked;
        ++checkedByType[c.mmtype];
        SCOPED_TRACE(c.capture + " " + MMEName(static_cast<uint16_t>(c.mmtype)));
        if (c.capture == kRefusedCapture && c.mmtype == 0x606A) {
            EXPECT_EQ(f[22], 10);
            EXPECT_EQ(rc, -1);
        } else {
            EXPECT_EQ(rc, 0);
        }
    }
    EXPECT_EQ(checkedByType[0x6064], 13);
    EXPECT_EQ(checkedByType[0x606A], 7);
    EXPECT_EQ(checkedByType[0x6076], 60);
    EXPECT_EQ(checkedByType[0x6086], 4);
    EXPECT_EQ(checkedByType[0x606F], 12);
    EXPECT_EQ(checkedByType[0x607C], 12);
}

TEST(PlcCaptures, NoFrameWholeOrCutCrashesAChecker) {
    plctest::LogCapture quiet(0);
    Channel ch = channel;
    SlacSession s;
    const uint8_t nid[7] = {};
    const uint8_t nmk[16] = {};
    using Check = std::function<int(const plc::SlacIo&, const uint8_t*, size_t)>;
    const Check checks[] = {
        plc::CheckSlacParam,
        plc::CheckStartAttenChar,
        [](const plc::SlacIo& io, const uint8_t* f, size_t n) {
            int sounds = 0;
            return plc::CheckMnbcSound(io, f, n, &sounds);
        },
        [](const plc::SlacIo& io, const uint8_t* f, size_t n) {
            uint32_t sums[kSlacGroups] = {};
            return plc::CheckAttenProfile(io, f, n, sums);
        },
        plc::CheckAttenCharRsp,
        plc::CheckValidateReqStep1,
        [](const plc::SlacIo& io, const uint8_t* f, size_t n) {
            int ms = 0;
            return plc::CheckValidateReqStep2(io, f, n, &ms);
        },
        plc::CheckSlacMatchReq,
        plc::CheckAMPReq,
        plc::CheckAMPCnf,
        [](const plc::SlacIo& io, const uint8_t* f, size_t n) {
            bool linked = false;
            return plc::ReadPlLinkStatusCnf(io, f, n, &linked);
        },
        [](const plc::SlacIo&, const uint8_t* f, size_t n) { return plc::CheckMessage(f, n, 1); },
    };
    std::map<std::vector<int>, bool> cutDone;  // (mmv, mmtype, length) already cut
    for (const Captured& c : Captures()) {
        // Every frame goes through whole; one frame of each kind and length is also cut to every
        // shorter length.
        bool& done = cutDone[{c.mmv, c.mmtype, static_cast<int>(c.frame.size())}];
        const size_t shortest = done ? c.frame.size() : 0;
        done = true;
        // The record takes the frame's own addresses, so the checkers get past their first tests.
        SlacSessionInit(&s, c.frame.data(), nid, nmk);
        std::memcpy(s.PEV_MAC, c.frame.data() + kOffSource, 6);
        std::memcpy(ch.host, c.frame.data(), 6);
        const plc::SlacIo io{&ch, &s, 0, "SlacChild"};
        for (size_t len = shortest; len <= c.frame.size(); ++len) {
            // A buffer of exactly `len` bytes: a read past it shows under the address sanitizer.
            std::unique_ptr<uint8_t[]> cut(new uint8_t[len == 0 ? 1 : len]);
            std::memcpy(cut.get(), c.frame.data(), len);
            for (const Check& check : checks) {
                const int rc = check(io, cut.get(), len);
                EXPECT_GE(rc, -2);
            }
        }
    }
}
