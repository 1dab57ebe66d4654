// Fixture of the adapter tests: one adapter of gun 0 on the fake sysfs tree, driven turn by turn
// (no adapter thread), with the SLAC double, the session manager double and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include "config/config.h"
#include "evse_fakes.h"
#include "secc_main.h"

namespace evse_test {

// Gives the tests the adapter's guarded state.
template <class Base>
class Inspectable : public Base {
public:
    using Base::Base;
    using Base::m_nCPRepeat;
    using Base::m_pSession;
    using Base::m_usEVCCMac;
};

template <class Adapter>
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeSysfs::Reset();
        m_evse.m_pSlac.reset(m_slac);
        m_evse.SetSessionRegistry(&m_registry);
        m_evse.SetClock(m_clock);
        m_evse.EnableSLAC(true);
    }
    void TearDown() override {
        // The adapter's destructor waits for its session to unregister.
        m_evse.UnRegisterSession(m_evse.RegisteredSession());
    }

    // Plays `turns` adapter turns with the CP at this raw ADC value.
    void Play(int raw, int turns = 4) {
        FakeSysfs::WriteAdcRaw(0, raw);
        for (int i = 0; i < turns; ++i) m_evse.TskProc();
    }
    // Makes this an AC station (energy other than DC).
    void UseAcStation() {
        m_config.m_bDCSupport = false;
        m_evse.SetConfigs(m_config);
    }
    // A SLAC match for `mac` and a registered session of that vehicle.
    void Connect(SeccSession& session, const unsigned char* mac) {
        m_evse.EventSLAC(kSLACStateMatched, 10, mac);
        SetMac(session, mac);
        ASSERT_EQ(m_evse.RegisterSession(&session), &m_evse);
    }
    int Duty() { return std::stoi(FakeSysfs::Read(FakeSysfs::DutyFile(0))); }

    SeccConfigs m_config{"unused.ini"};
    station::ManualClock m_clock;
    FakeRegistry m_registry;
    SeccSession m_session;
    SeccSession m_other;
    FakeSlac* m_slac = new FakeSlac;  // owned by the adapter
    Inspectable<Adapter> m_evse{0};
};

}  // namespace evse_test
