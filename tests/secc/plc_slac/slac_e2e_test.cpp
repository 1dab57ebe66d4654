// SLAC end to end against pev: plug-in by the CP, the 4 s hold, 5 % PWM, the match, the key the
// vehicle joins with, the result the adapter learns, plug-out with CC_LEAVE.IND and a new key.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "slac_fixture.h"

namespace {

using slactest::SlacNetns;

std::string Hex(const uint8_t* bytes, size_t n, const char* sep) {
    std::string out;
    char pair[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        if (i > 0) out += sep;
        out += pair;
    }
    return out;
}

int CountOnce(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// The fewest entries over a few samples: the adapter opens its ADC file on every turn, so a
// single look may catch a descriptor that is open only for a moment; a leak raises the minimum.
int CountEntries(const char* dir) {
    int fewest = CountOnce(dir);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fewest = std::min(fewest, CountOnce(dir));
    }
    return fewest;
}

class SlacPev : public SlacNetns {
protected:
    void SetUp() override {
        if (!plctest::HaveProgram("pev")) GTEST_SKIP() << "pev (plc-utils-extra) missing";
        SlacNetns::SetUp();
    }
    int MatchedEvents() {
        int n = 0;
        for (const slactest::SlacEvent& e : m_evse->Events()) n += e.result == kSLACStateMatched;
        return n;
    }
};

}  // namespace

TEST_F(SlacPev, PlugInMatchesPevAndPlugOutLoadsANewKey) {
    plctest::LogCapture log(7);
    // The capture takes the test's own failure lines too: they go to stderr with the log.
    struct ShowOnFailure {
        plctest::LogCapture& log;
        ~ShowOnFailure() {
            if (::testing::Test::HasFailure()) std::cerr << log.Text();
        }
    } show{log};
    StartStation();
    slactest::Sniffer ev(kEvIf);
    StartPev();

    const int64_t plugAt = station::MonoClock::MonoNowMs();
    SetCpVolts(9.0);  // plug-in: state B
    ASSERT_TRUE(WaitStep(kSlacHoldEF, 10000));
    // The hold keeps the duty that the adapter left for 4 s before 5 % is offered. It began
    // after the plug-in, so up to 4 s after the plug-in it still stands; a look that comes
    // later (a busy machine) tells nothing.
    const int64_t left = plugAt + 3000 - station::MonoClock::MonoNowMs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
    const int duty = DutyPercent();
    const int step = Slac()->State();
    if (station::MonoClock::MonoNowMs() - plugAt < 4000) {
        EXPECT_EQ(step, kSlacHoldEF);
        EXPECT_NE(duty, 5);
    }
    ASSERT_TRUE(WaitFor([&] { return Slac()->State() == kSlacWaitParam; }, 10000));
    EXPECT_EQ(DutyPercent(), 5);

    ASSERT_TRUE(WaitFor([&] { return MatchedEvents() == 1; }, 30000)) << "state " << Slac()->State();
    EXPECT_EQ(Slac()->State(), kSlacMatched);
    const std::vector<slactest::SlacEvent> events = m_evse->Events();
    ASSERT_FALSE(events.empty());
    const slactest::SlacEvent& matched = events.back();
    EXPECT_EQ(matched.attenuation, 20) << "the simulator's attenuation";
    EXPECT_EQ(Slac()->Result(), kSLACStateMatched);
    EXPECT_TRUE(m_evse->IsMatchedMac(matched.mac.data()));

    // The key in CM_SLAC_MATCH.CNF is the key the station's modem holds and the key pev joined
    // with.
    const auto cnfs = ev.Frames(CM_SLAC_MATCH | MMTYPE_CNF);
    ASSERT_FALSE(cnfs.empty());
    const std::vector<uint8_t>& cnf = cnfs.front();
    ASSERT_GE(cnf.size(), 109u);
    EXPECT_EQ(std::vector<uint8_t>(cnf.begin(), cnf.begin() + 6), matched.mac) << "EV MAC";
    const std::vector<uint8_t> nmk(cnf.begin() + 93, cnf.begin() + 109);
    ASSERT_FALSE(StationKeys().empty());
    EXPECT_EQ(StationKeys().back(), nmk);
    std::vector<uint8_t> evKey;
    for (const plcsim::LoadedKey& k : m_sim->Keys()) {
        if (!k.station) evKey = k.nmk;
    }
    EXPECT_EQ(evKey, nmk);
    EXPECT_TRUE(m_sim->Linked());

    // Plug-out: the station leaves the network and its modem takes a new, different key.
    const size_t keysBefore = StationKeys().size();
    SetCpVolts(12.0);
    ASSERT_TRUE(WaitFor([&] { return !ev.Frames(CC_LEAVE | MMTYPE_IND).empty(); }, 5000));
    const std::vector<uint8_t> leave = ev.Frames(CC_LEAVE | MMTYPE_IND).front();
    EXPECT_EQ(std::vector<uint8_t>(leave.begin(), leave.begin() + 6), std::vector<uint8_t>(6, 0xFF));
    ASSERT_TRUE(WaitFor([&] { return StationKeys().size() > keysBefore; }, 10000));
    EXPECT_NE(StationKeys().back(), nmk);
    EXPECT_TRUE(WaitFor([&] { return Slac()->State() == kSlacIdle && !Slac()->m_bRenewKey; }, 5000));
    EXPECT_EQ(DutyPercent(), 100);
    EXPECT_NE(ReadRootFile("plctool.log").find("plcA -T"), std::string::npos)
        << "the modem is reset before the new key, with PLC naming the interface";

    // No key ever reaches the log.
    const std::string text = log.Text();
    EXPECT_NE(text.find("PLC Set Key Ok."), std::string::npos);
    for (const char* sep : {"", ":", " "}) {
        EXPECT_EQ(text.find(Hex(nmk.data(), nmk.size(), sep)), std::string::npos) << sep;
    }
}

TEST_F(SlacPev, RepeatedPlugCyclesKeepThreadsAndDescriptorsStable) {
    StartStation();
    int threads = 0;
    int fds = 0;
    constexpr int kCycles = 4;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // Each plug-in is a car that starts its SLAC anew.
        StartPev();
        SetCpVolts(9.0);
        ASSERT_TRUE(SkipHold()) << "cycle " << cycle;
        ASSERT_TRUE(WaitFor([&] { return MatchedEvents() == cycle + 1; }, 40000))
            << "cycle " << cycle << " state " << Slac()->State();
        SetCpVolts(12.0);
        StopPev();
        ASSERT_TRUE(WaitFor([&] { return Slac()->State() == kSlacIdle && !Slac()->m_bRenewKey; },
                            10000));
        if (cycle == 0) {
            threads = CountEntries("/proc/self/task");
            fds = CountEntries("/proc/self/fd");
        }
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

TEST_F(SlacPev, DataConnectionAfterTheMatchIsWatchedByTheLinkScript) {
    StartStation();
    StartPev();
    SetCpVolts(9.0);
    ASSERT_TRUE(SkipHold());
    m_evse->dataConnected = true;
    ASSERT_TRUE(WaitStep(kSlacDataConnected, 40000)) << "state " << Slac()->State();
    // The script reports the link once; its later "no link" is a loss: SLAC restarts with a reset.
    SetLinkScript(1);
    ASSERT_TRUE(WaitFor([&] { return ReadRootFile("check.log").find("plcA") != std::string::npos; },
                        5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(Slac()->State(), kSlacDataConnected);
    SetLinkScript(0);
    ASSERT_TRUE(WaitFor([&] { return Slac()->m_nSlacRetry.load() == 1; }, 5000));
    EXPECT_TRUE(WaitStep(kSlacHoldEF, 2000));
    EXPECT_TRUE(Slac()->m_bCPReset.load());
}
