// A plug-in that follows a plug-out within milliseconds (a connector that bounces, a pilot moved
// on purpose): the next vehicle is matched only with a key made after the plug-out, never with
// one the unplugged vehicle held, and the station's modem holds the key that vehicle is handed.
// The adapter's own thread reads the CP from the gun's ADC file, so the plug-out and the plug-in
// are the pilot's; our EV script plays both vehicles.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ev_script.h"
#include "slac_fixture.h"

namespace {

using slactest::SlacNetns;
using Key = std::vector<uint8_t>;

// What the unplugged vehicle was doing when the pilot moved.
enum Situation {
    kMatched,          // matched and linked, no session yet
    kSession,          // its session runs; the plug-out stops it and the session then lets go
    kPaused,           // its session paused and was let go (the key kept for its wake-up)
    kPauseLetGoLate,   // its session paused, and was let go only after the plug-out
    kWakingUp,         // waking up after the pause: the kept key is back in the station's modem
};

struct Row {
    Situation situation;
    const char* name;
};

class SlacReplug : public SlacNetns {
protected:
    void SetUp() override {
        SlacNetns::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        StartStation();
    }

    // The plug-in, the hold skipped, our EV through the whole exchange; it joins the network
    // with the key it was handed (*key) and the station sees the link.
    void PlugInAndMatch(Key* key) {
        SetCpVolts(9.0);
        ASSERT_TRUE(SkipHold()) << "no SLAC start: state " << Slac()->State();
        ASSERT_TRUE(WaitStep(kSlacWaitParam, 10000)) << "state " << Slac()->State();
        slactest::EvScript ev(kEvIf);
        ASSERT_TRUE(ev.ok());
        ASSERT_TRUE(ev.Param()) << ev.Error();
        ASSERT_TRUE(ev.Sound()) << ev.Error();
        ASSERT_TRUE(ev.AttenCharRsp());
        ASSERT_TRUE(ev.Match()) << ev.Error();
        ASSERT_TRUE(ev.Join()) << ev.Error();
        key->assign(ev.Nmk(), ev.Nmk() + 16);
        ASSERT_TRUE(WaitStep(kSlacMatched, 10000)) << "state " << Slac()->State();
    }

    // The keys that the EV's modem took from the `from`-th key the modem simulator saw on.
    std::vector<Key> EvKeysSince(size_t from) const {
        std::vector<Key> keys;
        const std::vector<plcsim::LoadedKey> all = m_sim->Keys();
        for (size_t i = from; i < all.size(); ++i) {
            if (!all[i].station) keys.push_back(all[i].nmk);
        }
        return keys;
    }

    // The pilot to 12 V; once the adapter has taken the plug-out, `afterPlugOut` runs (the
    // session's release), then the pilot goes back to 9 V `apartMs` after the plug-out.
    void PlugOutAndIn(int apartMs, const std::function<void()>& afterPlugOut) {
        SetCpVolts(12.0);
        ASSERT_TRUE(WaitFor([&] { return m_evse->m_emPlugStatus.load() == kPlugOut; }, 5000))
            << "no plug-out";
        const auto plugOutAt = std::chrono::steady_clock::now();
        afterPlugOut();
        std::this_thread::sleep_until(plugOutAt + std::chrono::milliseconds(apartMs));
        SetCpVolts(9.0);
    }

    // One row: the first vehicle matched and brought to the row's situation, the pilot out and
    // in `apartMs` apart, the second vehicle matched.
    void RunRow(Situation situation, int apartMs) {
        const size_t keysFrom = m_sim->Keys().size();
        Key first;
        ASSERT_NO_FATAL_FAILURE(PlugInAndMatch(&first));
        if (situation != kMatched) {
            m_evse->dataConnected = true;
            ASSERT_TRUE(WaitStep(kSlacDataConnected, 10000)) << "state " << Slac()->State();
        }
        if (situation == kPaused || situation == kWakingUp) {
            // The pause's release, as the adapter makes it; the leave renews the current key.
            m_evse->dataConnected = false;
            Slac()->HangUp();
            Slac()->Disconnect();
            ASSERT_TRUE(WaitFor([&] {
                return Slac()->State() == kSlacIdle && !Slac()->m_bRenewKey;
            }, 10000)) << "state " << Slac()->State();
        }
        if (situation == kWakingUp) {
            Slac()->Resume();  // S2 closed: the kept key goes back into the station's modem
            ASSERT_EQ(StationKeys().back(), first);
            Slac()->Launch(kSlacWakeUp);  // S2 opened again
            ASSERT_TRUE(WaitFor([&] {
                const int step = Slac()->State();
                return step == kSlacWakeUpPwm || step == kSlacWakeUpLink;
            }, 10000)) << "state " << Slac()->State();
        }
        const size_t stationKeysBefore = StationKeys().size();
        ASSERT_NO_FATAL_FAILURE(PlugOutAndIn(apartMs, [&] {
            if (situation == kSession) {
                m_evse->dataConnected = false;
                Slac()->Disconnect();
            } else if (situation == kPauseLetGoLate) {
                m_evse->dataConnected = false;
                Slac()->HangUp();
                Slac()->Disconnect();
            }
        }));
        // The unplugged vehicle's keys: the one of its match and any it took later.
        const std::vector<Key> held = EvKeysSince(keysFrom);
        ASSERT_FALSE(held.empty());
        EXPECT_EQ(held.front(), first);

        Key second;
        ASSERT_NO_FATAL_FAILURE(PlugInAndMatch(&second));
        for (const Key& key : held) EXPECT_NE(second, key) << "a key of the unplugged vehicle";
        const std::vector<Key> station = StationKeys();
        for (size_t i = 0; i < stationKeysBefore; ++i) {
            EXPECT_NE(second, station[i]) << "a key made before the plug-out";
        }
        EXPECT_EQ(station.back(), second) << "the station's modem holds another key than the one handed over";
        EXPECT_TRUE(m_sim->Linked()) << "the second vehicle has no link";
        EXPECT_FALSE(Slac()->m_bHangUp.load()) << "a key is kept for the unplugged vehicle";
    }
};

}  // namespace

TEST_F(SlacReplug, APlugInSoonAfterThePlugOutGetsAKeyMadeAfterIt) {
    const Row situations[] = {
        {kMatched, "after a matched vehicle"},
        {kSession, "after a session"},
        {kPaused, "after a pause"},
        {kPauseLetGoLate, "after a pause let go only after the plug-out"},
        {kWakingUp, "during a wake-up"},
    };
    const int apart[] = {0, 5, 10, 20, 50};
    for (const Row& row : situations) {
        for (const int ms : apart) {
            SCOPED_TRACE(std::string(row.name) + ", plug-in " + std::to_string(ms) +
                         " ms after the plug-out");
            RunRow(row.situation, ms);
            // Unplugged, for the next row's first vehicle.
            m_evse->dataConnected = false;
            SetCpVolts(12.0);
            ASSERT_TRUE(WaitFor([&] {
                return m_evse->m_emPlugStatus.load() == kPlugOut && Slac()->State() == kSlacIdle &&
                       !Slac()->m_bRenewKey;
            }, 10000)) << "state " << Slac()->State();
        }
    }
}
