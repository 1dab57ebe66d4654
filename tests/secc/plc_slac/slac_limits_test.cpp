// The controller's time limits (20 s for the vehicle, 50 s for the match, 12 s for the link,
// 17 s for the data connection) and the AC controller's duty sequence and retries. The
// controller runs on a clock that the test moves forward, so no limit costs its real time.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>

#include "ev_script.h"
#include "secc_main.h"
#include "slac_fixture.h"

namespace {

using slactest::SlacNetns;

class SlacLimits : public SlacNetns {
protected:
    // How often the station has asked for the modem's reset (a key renewal's first step).
    static size_t ModemResets() {
        const std::string text = ReadRootFile("plctool.log");
        size_t n = 0;
        for (size_t at = text.find("plcA -T"); at != std::string::npos; at = text.find("plcA -T", at + 1)) ++n;
        return n;
    }

    // Plug-in, the hold skipped, the vehicle seen; m_plugAt: m_clock before the plug-in, so
    // the hold began later.
    void PlugInToWaitParam() {
        m_plugAt = m_clock.NowMs();
        SetCpVolts(9.0);
        ASSERT_TRUE(SkipHold());
        ASSERT_TRUE(WaitStep(kSlacWaitParam, 10000)) << "state " << Slac()->State();
    }
    // Our EV through the whole exchange; it joins the network when `join`. The station's match
    // comes after m_matchAskedAt and before m_matchSeenAt (m_clock).
    void EvMatches(bool join) {
        slactest::EvScript ev(kEvIf);
        ASSERT_TRUE(ev.ok());
        ASSERT_TRUE(ev.Param()) << ev.Error();
        ASSERT_TRUE(ev.Sound()) << ev.Error();
        ASSERT_TRUE(ev.AttenCharRsp());
        m_matchAskedAt = m_clock.NowMs();
        ASSERT_TRUE(ev.Match()) << ev.Error();
        if (join) {
            ASSERT_TRUE(ev.Join()) << ev.Error();
        }
        ASSERT_TRUE(WaitFor([&] { return Slac()->State() >= kSlacWaitLink; }, 10000));
        m_matchSeenAt = m_clock.NowMs();
    }
    // The unmatched result, its code, the CP back at 100 % and the controller idle.
    void ExpectFailure(int code) {
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& e : m_evse->Events()) {
                if (e.result == kSLACStateUnmatched) return true;
            }
            return false;
        }, 5000)) << "state " << Slac()->State();
        EXPECT_EQ(Slac()->m_nSlacErrCode.load(), code);
        EXPECT_TRUE(WaitFor([&] { return Slac()->State() == kSlacIdle; }, 5000));
        EXPECT_EQ(DutyPercent(), 100);
        EXPECT_TRUE(WaitFor([&] {
            return ReadRootFile("plctool.log").find("plcA -I") != std::string::npos;
        }, 10000));
    }
    // Waits a little of real time and checks that the step did not move.
    void ExpectStays(int step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(Slac()->State(), step);
    }
    // A limit is checked from both sides: JumpUntil(began-after, limit - kShortOfLimitMs), the
    // step stays; JumpUntil(began-before, limit + kPastLimitMs), it ends. The real time the
    // test takes in between counts on the station's clock too: seconds of it stay short of the
    // limit.
    static constexpr int64_t kShortOfLimitMs = 2000;
    static constexpr int64_t kPastLimitMs = 1000;
    int64_t m_plugAt = 0;
    int64_t m_matchAskedAt = 0;
    int64_t m_matchSeenAt = 0;
};

}  // namespace

TEST_F(SlacLimits, NoVehicleAtFivePercentWithin20s) {
    StartStation();
    // The CP stays in state A: a start without a vehicle (as after external identification).
    const int64_t launchedAt = m_clock.NowMs();
    Slac()->Launch(kSlacStart);
    ASSERT_TRUE(SkipHold());
    ASSERT_EQ(Slac()->State(), kSlacWaitEV);
    EXPECT_EQ(DutyPercent(), 5);
    JumpUntil(launchedAt, 20000 - kShortOfLimitMs);  // counted from the start of the hold
    ExpectStays(kSlacWaitEV);
    JumpUntil(m_holdSeenAt, 20000 + kPastLimitMs);
    ExpectFailure(ERR_SLAC_NO_EV);
}

TEST_F(SlacLimits, NoMatchWithin50s) {
    StartStation();
    PlugInToWaitParam();
    JumpUntil(m_plugAt, 50000 - kShortOfLimitMs);  // counted from the start of the hold
    ExpectStays(kSlacWaitParam);
    JumpUntil(m_holdSeenAt, 50000 + kPastLimitMs);
    ExpectFailure(ERR_SLAC_MATCH_TIMEOUT);
}

TEST_F(SlacLimits, NoLinkWithin12sRenewsTheKey) {
    StartStation();
    PlugInToWaitParam();
    const size_t keys = StationKeys().size();
    EvMatches(false);  // the EV never loads the key: the station's modem sees no link
    ASSERT_EQ(Slac()->State(), kSlacWaitLink);
    // A link confirmation from anyone but the own modem (here a neighbour on the station's
    // side of the line) is no link.
    plctest::RawPeer neighbour(kIfB);
    std::vector<uint8_t> forged(60, 0);
    std::memcpy(forged.data(), kMacA, 6);
    const uint8_t foreign[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x77};
    std::memcpy(forged.data() + 6, foreign, 6);
    forged[12] = 0x88;
    forged[13] = 0xE1;
    forged[14] = 0x00;  // vendor message
    PutLE16(forged.data() + 15, VS_PL_LNK_STATUS | MMTYPE_CNF);
    std::memcpy(forged.data() + 17, kQualcommOUI, 3);
    forged[20] = 0;  // MSTATUS
    forged[21] = 1;  // link
    for (int i = 0; i < 5; ++i) neighbour.Send(forged);
    JumpUntil(m_matchAskedAt, 12000 - kShortOfLimitMs);  // counted from the match
    ExpectStays(kSlacWaitLink);
    EXPECT_FALSE(Slac()->m_bPlcLinked.load());
    JumpUntil(m_matchSeenAt, 12000 + kPastLimitMs);
    ExpectFailure(ERR_SLAC_LINK_TIMEOUT);
    ASSERT_TRUE(WaitFor([&] { return StationKeys().size() > keys && !Slac()->m_bRenewKey; }, 10000));
    EXPECT_NE(ReadRootFile("plctool.log").find("plcA -T"), std::string::npos);
    if (plctest::HaveProgram("plctool")) {
        EXPECT_GT(m_sim->FactoryResets(), 0);
    }
}

TEST_F(SlacLimits, NoDataConnectionWithin17s) {
    StartStation();
    PlugInToWaitParam();
    EvMatches(true);
    ASSERT_TRUE(WaitFor([&] {
        return !m_evse->Events().empty() && m_evse->Events().back().result == kSLACStateMatched;
    }, 10000));
    const int64_t reportedAt = m_clock.NowMs();
    ASSERT_EQ(Slac()->State(), kSlacMatched);
    // The step timer restarts once the adapter has taken the result, in the same turn just
    // after the report: the jump past the limit leaves that turn seconds to come to it.
    JumpUntil(m_matchAskedAt, 17000 - kShortOfLimitMs);
    ExpectStays(kSlacMatched);
    JumpUntil(reportedAt, 17000 + 3000);
    ExpectFailure(ERR_SLAC_SDP_TIMEOUT);
}

namespace {

struct AcDutyRow {
    const char* what;
    bool eimDone;
    float maxCurrentA;
    int finalDuty;
};

}  // namespace

// After the vehicle check the AC controller passes through 100 % before it offers 5 % (or, with
// basic charging authorised, the duty of the AC current limit).
TEST_F(SlacLimits, AcControllerDutySequence) {
    const AcDutyRow rows[] = {
        {"no external identification", false, 16.0f, 5},
        {"external identification done, 16 A", true, 16.0f, 26},
    };
    for (const AcDutyRow& row : rows) {
        SCOPED_TRACE(row.what);
        SetCpVolts(12.0);
        StartStation(true);
        ASSERT_STREQ(Slac()->ThreadName(), "PLCSlacAC");
        m_evse->m_bEIMDone = row.eimDone;
        m_evse->m_fMaximumCurrentLimit = row.maxCurrentA;
        m_evse->ClearDuties();
        PlugInToWaitParam();
        const std::vector<int> duties = m_evse->Duties();
        ASSERT_GE(duties.size(), 3u);
        EXPECT_EQ(std::vector<int>(duties.end() - 3, duties.end()),
                  (std::vector<int>{5, 100, row.finalDuty}));
        delete m_evse;
        m_evse = nullptr;
    }
}

TEST_F(SlacLimits, AcControllerRetriesTwiceThenFails) {
    StartStation(true);
    PlugInToWaitParam();
    for (int retry = 1; retry <= 2; ++retry) {
        m_clock.Jump(50100);
        ASSERT_TRUE(WaitFor([&] { return Slac()->m_nSlacRetry.load() == retry; }, 10000));
        ASSERT_TRUE(SkipHold()) << "retry " << retry;
        ASSERT_TRUE(WaitStep(kSlacWaitParam, 10000));
        EXPECT_EQ(DutyPercent(), 5);
    }
    // A start while the retries run is ignored.
    Slac()->Launch(kSlacStart);
    EXPECT_EQ(Slac()->State(), kSlacWaitParam);
    m_clock.Jump(50100);
    ExpectFailure(ERR_SLAC_MATCH_TIMEOUT);
}

TEST_F(SlacLimits, AcControllerStaysInBasicChargingWithExternalIdentification) {
    plctest::LogCapture log(7);
    StartStation(true);
    m_evse->m_bEIMDone = true;
    PlugInToWaitParam();
    m_clock.Jump(50100);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Stay BC ChargeMode..."); }, 10000));
    ExpectStays(kSlacWaitParam);
    EXPECT_EQ(Slac()->m_nSlacRetry.load(), 0);
    EXPECT_EQ(Slac()->m_nSlacErrCode.load(), 0);
}

// Without a modem the start-up waits for its key; a renewal that waits for a modem does not
// block plug events.
TEST_F(SlacLimits, StartUpAndRenewalWaitForTheModem) {
    m_sim->Stop();
    m_sim.reset();
    plctest::LogCapture log(7);
    m_config.reset(new SeccConfigs("unused.ini"));
    m_config->m_devname = kStationIf;
    slactest::RecordingEvse evse;
    evse.SetConfigs(*m_config);
    PLCSlac slac(&evse, kStationIf);
    slac.SetClock(m_clock);
    std::future<int> init = std::async(std::launch::async, [&] { return slac.Initialize(); });
    EXPECT_EQ(init.wait_for(std::chrono::milliseconds(2500)), std::future_status::timeout);
    EXPECT_FALSE(log.Contains("PLC Set Key Ok."));

    plcsim::ModemSimConfig config;
    config.stationIf = kIfB;
    config.evIf = "plcC";
    m_sim.reset(new plcsim::PlcModemSim(config));
    ASSERT_TRUE(m_sim->Start());
    ASSERT_EQ(init.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(init.get(), 0);
    EXPECT_TRUE(log.Contains("PLC Set Key Ok."));
    ASSERT_TRUE(slac.CreateObserveThread(10000));

    // The modem goes away; the leave's renewal keeps the controller thread waiting for it.
    m_sim->Stop();
    const size_t keys = StationKeys().size();
    const size_t resets = ModemResets();
    slac.Launch(kSlacStop);
    ASSERT_TRUE(WaitFor([&] { return slac.State() == kSlacIdle; }, 10000));
    // The renewal has begun once it asked for the modem's reset; it then waits for the modem.
    ASSERT_TRUE(WaitFor([&] { return ModemResets() > resets; }, 10000));
    std::future<int> start = std::async(std::launch::async, [&] { return slac.Launch(kSlacStart); });
    // The renewal waits for ever: a start that waited behind it would never come. The start is
    // taken at once and held until the new key is in: the old key must not be handed out.
    EXPECT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a plug event waits behind the renewal";
    EXPECT_EQ(slac.State(), kSlacIdle);
    EXPECT_TRUE(log.Contains("SLAC start held until the new key is in."));
    EXPECT_EQ(StationKeys().size(), keys);
    slac.TerminateObserveThread();  // ends the wait for the modem
}

// A paused session: its key is kept and loaded again for the wake-up; a wake-up whose link does
// not come within 7.7 s loads the current key before the full SLAC.
TEST_F(SlacLimits, WakeUpWithTheKeptKeyAndItsFallback) {
    StartStation();
    PlugInToWaitParam();
    EvMatches(true);
    ASSERT_TRUE(WaitStep(kSlacMatched, 10000));
    const std::vector<uint8_t> sessionKey = StationKeys().back();
    Slac()->HangUp();
    Slac()->Disconnect();
    ASSERT_TRUE(WaitFor([&] {
        return StationKeys().back() != sessionKey && Slac()->State() == kSlacIdle &&
               !Slac()->m_bRenewKey;
    }, 10000));
    const std::vector<uint8_t> currentKey = StationKeys().back();

    ASSERT_EQ(Slac()->Resume(), 0);
    EXPECT_EQ(StationKeys().back(), sessionKey) << "the kept key is back in the modem";
    Slac()->Launch(kSlacWakeUp);
    // The 5 % step passes after 2 s of real time too: either step will do.
    ASSERT_TRUE(WaitFor([&] {
        const int step = Slac()->State();
        return step == kSlacWakeUpPwm || step == kSlacWakeUpLink;
    }, 10000)) << "state " << Slac()->State();
    m_clock.Jump(2100);
    ASSERT_TRUE(WaitStep(kSlacWakeUpLink, 10000));
    EXPECT_EQ(DutyPercent(), 5);
    m_clock.Jump(5700);  // 7.8 s since the wake-up began
    ASSERT_TRUE(WaitStep(kSlacHoldEF, 10000)) << "state " << Slac()->State();
    EXPECT_TRUE(Slac()->m_bCPReset.load());
    EXPECT_EQ(StationKeys().back(), currentKey) << "the full SLAC hands out the current key";
}

// A woken session whose link is lost: the retry's full SLAC hands out the current key, so the
// modem, which held the kept key since the wake-up, must hold the current one again; the vehicle
// then links with the key it was handed.
TEST_F(SlacLimits, AWokenSessionThatLosesItsLinkMatchesAgainWithTheCurrentKey) {
    StartStation();
    PlugInToWaitParam();
    EvMatches(true);
    ASSERT_TRUE(WaitStep(kSlacMatched, 3000));
    const std::vector<uint8_t> sessionKey = StationKeys().back();
    Slac()->HangUp();
    Slac()->Disconnect();
    ASSERT_TRUE(WaitFor([&] {
        return StationKeys().back() != sessionKey && Slac()->State() == kSlacIdle &&
               !Slac()->m_bRenewKey;
    }, 10000));
    const std::vector<uint8_t> currentKey = StationKeys().back();

    ASSERT_EQ(Slac()->Resume(), 0);
    ASSERT_EQ(StationKeys().back(), sessionKey);
    Slac()->Launch(kSlacWakeUp);
    ASSERT_TRUE(WaitStep(kSlacWakeUpPwm, 2000));
    SetLinkScript(1);  // the vehicle's modem still holds the session's key: the link is back
    m_clock.Jump(2100);
    ASSERT_TRUE(WaitStep(kSlacMatched, 10000)) << "state " << Slac()->State();
    m_evse->dataConnected = true;
    ASSERT_TRUE(WaitStep(kSlacDataConnected, 5000)) << "state " << Slac()->State();

    SetLinkScript(0);
    m_clock.Jump(1100);
    ASSERT_TRUE(WaitFor([&] { return Slac()->m_nSlacRetry.load() == 1; }, 10000));
    ASSERT_TRUE(WaitStep(kSlacHoldEF, 3000)) << "state " << Slac()->State();
    EXPECT_EQ(StationKeys().back(), currentKey) << "the modem holds the key the full SLAC hands out";
    m_evse->dataConnected = false;
    ASSERT_TRUE(SkipHold());
    ASSERT_TRUE(WaitStep(kSlacWaitParam, 3000)) << "state " << Slac()->State();
    EvMatches(true);
    EXPECT_TRUE(WaitStep(kSlacMatched, 5000)) << "no link with the handed key: state "
                                              << Slac()->State();
}

// A wake-up whose S2 moves come while the paused session is still registered (it ends 100 ms
// after its last answer) or while the key is renewed after its leave: each move is held until
// the renewal is done, and the kept key is then the last key the modem takes. The renewal waits
// in the modem's reset until the row's moves during it are made. Resume stands for S2 closing,
// Launch(kSlacWakeUp) for S2 opening again, as the adapter calls them.
TEST_F(SlacLimits, AWakeUpDuringTheSessionsEndGetsTheKeptKeyAfterTheRenewal) {
    enum Moment { kRegistered, kRenewing, kRenewed };
    struct Row {
        const char* name;
        Moment closed;
        Moment opened;
    };
    const Row rows[] = {
        {"closed and opened while the paused session is registered", kRegistered, kRegistered},
        {"closed while it is registered, opened during the renewal", kRegistered, kRenewing},
        {"closed and opened during the renewal", kRenewing, kRenewing},
        {"closed during the renewal, opened after it", kRenewing, kRenewed},
    };
    StartStation();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto moves = [&](Moment now) {
            if (row.closed == now) Slac()->Resume();
            if (row.opened == now) Slac()->Launch(kSlacWakeUp);
        };
        ASSERT_NO_FATAL_FAILURE(PlugInToWaitParam());
        ASSERT_NO_FATAL_FAILURE(EvMatches(true));
        m_evse->dataConnected = true;
        ASSERT_TRUE(WaitStep(kSlacDataConnected, 10000)) << "state " << Slac()->State();
        const std::vector<uint8_t> sessionKey = StationKeys().back();
        const size_t keysBefore = StationKeys().size();
        const size_t resets = ModemResets();
        HoldModemReset(true);

        moves(kRegistered);
        m_evse->dataConnected = false;
        Slac()->HangUp();
        Slac()->Disconnect();
        ASSERT_TRUE(WaitFor([&] { return ModemResets() > resets; }, 10000)) << "no renewal";
        moves(kRenewing);
        HoldModemReset(false);
        if (row.opened == kRenewed) {
            ASSERT_TRUE(WaitFor([&] {
                return StationKeys().size() > keysBefore && Slac()->State() == kSlacIdle &&
                       !Slac()->m_bRenewKey;
            }, 10000)) << "state " << Slac()->State();
            moves(kRenewed);
        }
        ASSERT_TRUE(WaitFor([&] {
            const int step = Slac()->State();
            return step == kSlacWakeUpPwm || step == kSlacWakeUpLink;
        }, 10000)) << "no wake-up: state " << Slac()->State();
        const std::vector<std::vector<uint8_t>> keys = StationKeys();
        ASSERT_EQ(keys.size(), keysBefore + 2) << "the renewal's key and the kept one";
        EXPECT_NE(keys[keysBefore], sessionKey) << "the renewal comes first";
        EXPECT_EQ(keys.back(), sessionKey) << "the kept key is the modem's last";

        SetCpVolts(12.0);  // plug-out: a fresh plug-in for the next row
        ASSERT_TRUE(WaitFor([&] {
            return StationKeys().size() > keys.size() && Slac()->State() == kSlacIdle &&
                   !Slac()->m_bRenewKey;
        }, 10000)) << "state " << Slac()->State();
    }
}

// ---- the controller's pause -----------------------------------------------------------------

namespace {

// A controller that counts its turns and tells its thread, to compare turns with the thread's
// wake-ups.
class CountingSlac : public PLCSlac {
public:
    CountingSlac(EvseInterface* evse, const char* ifname) : PLCSlac(evse, ifname) {}
    ~CountingSlac() override { TerminateObserveThread(); }
    int TskProc() override {
        m_tid = static_cast<pid_t>(syscall(SYS_gettid));
        ++m_turns;
        const int rc = PLCSlac::TskProc();
        ++m_turnsDone;
        return rc;
    }
    // The loop ends after the turn that the next frame wakes.
    void StopAfterNextTurn() { m_run_flag = false; }
    // The thread's voluntary context switches: each wait that blocked, whatever woke it.
    long Waits() const {
        std::ifstream status("/proc/self/task/" + std::to_string(m_tid.load()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        }
        return -1;
    }
    std::atomic<int> m_turns{0};
    std::atomic<int> m_turnsDone{0};  // turns whose reads are over: the thread is in its pause
    std::atomic<pid_t> m_tid{0};
};

class SlacPause : public SlacNetns {
protected:
    void SetUp() override {
        SlacNetns::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_makeSlac = [this](EvseInterface* evse, const char* ifname, bool) {
            m_counting = new CountingSlac(evse, ifname);
            return m_counting;
        };
        StartStation();
        m_modemSide.reset(new plctest::RawPeer(kIfB));  // in the test's namespace, made above
    }
    // A HomePlug frame from the modem's side that no step acts on.
    void SendFrameToStation() {
        std::vector<uint8_t> frame(60, 0);
        std::memcpy(frame.data(), kMacA, 6);
        std::memcpy(frame.data() + 6, kMacB, 6);
        frame[12] = 0x88;
        frame[13] = 0xE1;
        frame[14] = kMMVHomePlugAV;
        frame[15] = static_cast<uint8_t>(CM_ATTEN_PROFILE | MMTYPE_IND);
        frame[16] = static_cast<uint8_t>((CM_ATTEN_PROFILE | MMTYPE_IND) >> 8);
        ASSERT_EQ(m_modemSide->Send(frame), 60);
    }
    CountingSlac* m_counting = nullptr;
    std::unique_ptr<plctest::RawPeer> m_modemSide;
};

}  // namespace

// An idle controller waits once per turn: its pause on the channel also stands for the next
// turn's read time, so it no longer sleeps and then polls (two wake-ups per turn).
TEST_F(SlacPause, IdleControllerWakesOncePerTurn) {
    ASSERT_NE(m_counting, nullptr);
    ASSERT_TRUE(WaitFor([&] { return m_counting->m_tid.load() != 0; }, 5000));
    const int turns0 = m_counting->m_turns.load();
    const long waits0 = m_counting->Waits();
    ASSERT_GE(waits0, 0);
    // About a second of turns (pause 10 ms, read time 10 ms).
    ASSERT_TRUE(WaitFor([&] { return m_counting->m_turns.load() >= turns0 + 50; }, 30000));
    const int turns = m_counting->m_turns.load() - turns0;
    const long waits = m_counting->Waits() - waits0;
    EXPECT_LE(waits, turns * 3 / 2 + 3) << turns << " turns";
    EXPECT_EQ(Slac()->State(), kSlacIdle);
}

// A frame that arrives in the pause starts the next turn at once: with a pause of a minute, each
// frame still brings a turn within the test's wait, and the turn after it waits again.
TEST_F(SlacPause, AFrameDuringThePauseStartsTheNextTurnAtOnce) {
    ASSERT_NE(m_counting, nullptr);
    ASSERT_TRUE(m_modemSide && m_modemSide->ok());
    m_counting->TerminateObserveThread();
    const int turns0 = m_counting->m_turns.load();
    ASSERT_TRUE(m_counting->CreateObserveThread(60 * 1000 * 1000));
    ASSERT_TRUE(WaitFor([&] { return m_counting->m_turns.load() == turns0 + 1; }, 5000));
    for (int i = 2; i <= 4; ++i) {
        // A frame sent while a turn reads is read there and brings no turn of its own, so the
        // next frame waits until the turn is over, however long a loaded machine makes it.
        ASSERT_TRUE(WaitFor([&] { return m_counting->m_turnsDone.load() >= turns0 + i - 1; },
                            20000)) << "turn " << i - 1 << " never ended";
        SendFrameToStation();
        EXPECT_TRUE(WaitFor([&] { return m_counting->m_turns.load() >= turns0 + i; }, 20000))
            << "frame " << i - 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(m_counting->m_turns.load(), turns0 + 4) << "no turn without a frame";
    m_counting->StopAfterNextTurn();
    SendFrameToStation();  // wakes the pause, so the thread can be joined
}
