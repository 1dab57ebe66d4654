// Our EV script against the station: validation by CP toggling (what pev does not do), and
// malformed or short frames that must change nothing and lose nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ev_script.h"
#include "slac_fixture.h"

namespace {

using slactest::EvScript;
using slactest::SlacNetns;

class SlacEv : public SlacNetns {
protected:
    void PlugInToWaitParam() {
        SetCpVolts(9.0);
        ASSERT_TRUE(SkipHold());
        ASSERT_TRUE(WaitStep(kSlacWaitParam, 10000)) << "state " << Slac()->State();
    }
    int Events(SLAC_RESULT_T result) {
        int n = 0;
        for (const auto& e : m_evse->Events()) n += e.result == result;
        return n;
    }
};

}  // namespace

TEST_F(SlacEv, ValidationCountsTheVehiclesCpToggles) {
    // Each step of the vehicle follows the station's own frame or state at once; the checks
    // come after the steps, so that no wait of the test's own runs into one of the station's
    // time limits (150 ms for the response, 200 ms for the second request, the toggle window,
    // 400 ms for the match request).
    StartStation();
    PlugInToWaitParam();
    EvScript ev(kEvIf);
    ASSERT_TRUE(ev.ok());
    ASSERT_TRUE(ev.Param()) << ev.Error();
    ASSERT_TRUE(ev.Sound()) << ev.Error();
    ASSERT_TRUE(ev.AttenCharRsp());
    EXPECT_EQ(ev.lastAttenCharGroups, 58);
    EXPECT_EQ(ev.lastAttenCharAverage, 20);
    int ready = -1;
    ASSERT_TRUE(ev.Validate1(&ready)) << ev.Error();

    // Timer 34: the longest window, 3.5 s. Three falls from B (9 V) to C (6 V) once the
    // vehicle's responder has read the request and opened the window. The vehicle holds each
    // level 150 ms, and longer until the responder has read it: a sample late behind a busy
    // machine finds the level still there, and six levels take about a second of the window.
    const auto windowOpen = [&] { return Slac()->CountingTogglesOf(ev.Mac()); };
    // Holds the line for at least 150 ms and until the responder has `falls` counted with the
    // line high or low as `high`; false when the window closed first.
    const auto hold = [&](int falls, bool high) {
        station::MonoDeadline least;
        least.Start(150);
        bool closed = false;
        bool seen = false;
        WaitFor([&] {
            int counted = -1;
            bool lineHigh = !high;
            closed = !Slac()->CountingTogglesOf(ev.Mac(), &counted, &lineHigh);
            seen = seen || (counted == falls && lineHigh == high);
            return closed || (seen && least.Expired());
        }, 20000);
        return seen;
    };
    bool heldWhenReady = false;
    int toggles = -1;
    int result = -1;
    bool adapterIgnored = true;
    bool opened = false;
    int levelsSeen = 0;
    bool seenOpenAfterToggles = false;
    ASSERT_TRUE(ev.Validate2(34, [&] {
        heldWhenReady = Slac()->IsBCBToggling();
        // The station opens the window on its next turn; nothing of it runs out meanwhile.
        opened = WaitFor(windowOpen, 20000);
        if (!opened) return;
        for (int i = 0; i < 3; ++i) {
            SetCpVolts(6.0);
            levelsSeen += hold(i + 1, false);
            SetCpVolts(9.0);
            levelsSeen += hold(i + 1, true);
            adapterIgnored = adapterIgnored && Slac()->IsBCBToggling();
        }
        // The look-up takes the controller's lock: the controller's turns go on through the
        // window, they do not wait for the counting responder.
        seenOpenAfterToggles = windowOpen();
    }, &toggles, &result)) << ev.Error();
    // The station waits 400 ms for the match request from its confirmation on: asked at once.
    const int stepAfterWindow = Slac()->StepNow();
    const bool matchAnswered = ev.Match();
    const bool releasedAfterWindow = !Slac()->IsBCBToggling();

    EXPECT_EQ(ready, 1) << "the toggle detector is free: ready";
    EXPECT_TRUE(heldWhenReady) << "the responder holds the detector once it said ready";
    EXPECT_TRUE(opened) << "the responder opened the toggle window";
    EXPECT_TRUE(seenOpenAfterToggles) << "the controller is not held up by the window";
    EXPECT_EQ(levelsSeen, 6) << "each level was read within the window";
    EXPECT_EQ(toggles, 3);
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(adapterIgnored) << "the detector is held through the toggles";
    EXPECT_TRUE(releasedAfterWindow) << "released after the window";
    EXPECT_EQ(stepAfterWindow, kSlacWaitParam) << "the toggles are no plug events";

    ASSERT_TRUE(matchAnswered) << ev.Error();
    ASSERT_TRUE(ev.Join()) << ev.Error();
    ASSERT_TRUE(WaitStep(kSlacMatched, 10000)) << "state " << Slac()->State();
    // The adapter hears of the match right after the state changes, on the SLAC thread.
    EXPECT_TRUE(WaitFor([&] { return Events(kSLACStateMatched) >= 1; }, 5000));
    EXPECT_EQ(Events(kSLACStateMatched), 1);
    EXPECT_EQ(std::memcmp(Slac()->MatchedEVMAC(), ev.Mac(), 6), 0);
}

namespace {

// Where in the exchange a bad frame is sent; the right frame follows and must still work.
enum Stage { kBeforeParam, kBeforeRsp, kBeforeMatch };

struct BadFrameRow {
    const char* what;
    Stage stage;
    uint16_t mmtype;
    size_t length;
    std::function<void(uint8_t*, EvScript&)> fill;
};

void FillRsp(uint8_t* f, EvScript& ev) {
    std::memcpy(f + 21, ev.Mac(), 6);
    std::memcpy(f + 27, ev.runId, 8);
}

void FillMatch(uint8_t* f, EvScript& ev) {
    PutLE16(f + 21, 62);
    std::memcpy(f + 40, ev.Mac(), 6);
    std::memcpy(f + 63, ev.StationMac(), 6);
    std::memcpy(f + 69, ev.runId, 8);
}

}  // namespace

TEST_F(SlacEv, MalformedAndShortFramesChangeNothing) {
    const BadFrameRow rows[] = {
        {"CM_SLAC_PARAM.REQ for another application", kBeforeParam, CM_SLAC_PARAM | MMTYPE_REQ, 60,
         [](uint8_t* f, EvScript&) { f[19] = 1; }},
        {"CM_SLAC_PARAM.REQ with security", kBeforeParam, CM_SLAC_PARAM | MMTYPE_REQ, 60,
         [](uint8_t* f, EvScript&) { f[20] = 1; }},
        {"CM_ATTEN_CHAR.RSP cut short", kBeforeRsp, CM_ATTEN_CHAR | MMTYPE_RSP, 60, FillRsp},
        {"CM_ATTEN_CHAR.RSP with a failed result", kBeforeRsp, CM_ATTEN_CHAR | MMTYPE_RSP, 70,
         [](uint8_t* f, EvScript& ev) { FillRsp(f, ev); f[69] = 1; }},
        {"CM_SLAC_MATCH.REQ cut short", kBeforeMatch, CM_SLAC_MATCH | MMTYPE_REQ, 70, FillMatch},
        {"CM_SLAC_MATCH.REQ with MVFLength 61", kBeforeMatch, CM_SLAC_MATCH | MMTYPE_REQ, 77,
         [](uint8_t* f, EvScript& ev) { FillMatch(f, ev); PutLE16(f + 21, 61); }},
        {"CM_SLAC_MATCH.REQ of another run", kBeforeMatch, CM_SLAC_MATCH | MMTYPE_REQ, 77,
         [](uint8_t* f, EvScript& ev) { FillMatch(f, ev); f[69] ^= 0xFF; }},
        {"CM_SLAC_MATCH.REQ for another station", kBeforeMatch, CM_SLAC_MATCH | MMTYPE_REQ, 77,
         [](uint8_t* f, EvScript& ev) { FillMatch(f, ev); f[68] ^= 0x01; }},
    };
    StartStation();
    for (const BadFrameRow& row : rows) {
        SCOPED_TRACE(row.what);
        SetCpVolts(12.0);
        ASSERT_TRUE(WaitFor([&] { return Slac()->State() == kSlacIdle && !Slac()->m_bRenewKey; },
                            10000));
        PlugInToWaitParam();
        EvScript ev(kEvIf);
        ASSERT_TRUE(ev.ok());
        auto bad = [&] {
            ev.Send(row.mmtype, row.length, [&](uint8_t* f) { row.fill(f, ev); },
                    row.stage == kBeforeParam ? broadcast : nullptr);
        };
        // The right frame follows the bad one at once: the station reads them in order, so an
        // answer to the bad one comes first, and no wait of the test's own runs into the
        // station's 150 ms for the response or 400 ms for the indication.
        if (row.stage == kBeforeParam) bad();
        // A confirmation of the bad request (RunID 0) ahead of ours: "of another RunID".
        ASSERT_TRUE(ev.Param()) << ev.Error();
        ASSERT_TRUE(ev.Sound()) << ev.Error();
        if (row.stage == kBeforeRsp) {
            bad();
            // Refused: the station repeats its indication 150 ms after the last, as it does while
            // no response came; one that took the response sends none.
            EXPECT_FALSE(ev.Await(CM_ATTEN_CHAR | MMTYPE_IND, 5000).empty()) << "taken";
        }
        ASSERT_TRUE(ev.AttenCharRsp());
        if (row.stage == kBeforeMatch) {
            bad();
            // The station waits 10 s for the match request: a look of 300 ms for a wrong answer
            // leaves the right request far inside it.
            EXPECT_TRUE(ev.Await(CM_SLAC_MATCH | MMTYPE_CNF, 300).empty()) << "answered";
            EXPECT_EQ(Slac()->State(), kSlacWaitParam);
        }
        ASSERT_TRUE(ev.Match()) << ev.Error();
        ASSERT_TRUE(WaitStep(kSlacWaitLink, 10000)) << "state " << Slac()->State();
    }
}
