// The gun's SLAC controller (ISO 15118-3 matching over the PLC modem) as the EVSE adapter sees it.
//
// The adapter creates one controller per gun in its Initialize, tells it about plug-in, wake-up,
// re-identification and plug-out (Launch), and learns from it the SLAC result, the attenuation and
// the vehicle's MAC (SlacGun::ReportSlacResult). The DC controller PLCSlac and the AC variant
// PLCSlacAC implement this interface; tests put a double in its place through the adapter's
// factory (EvseInterface::SetSlacFactory).
//
// Threads: Launch, Resume, HangUp and Disconnect are called from the adapter and session threads
// and take the controller's own state lock; State, IsBusy, m_bCPReset and m_nSlacErrCode are
// single words read without a lock. The controller calls ReportSlacResult and DataConnectionUp of
// its SlacGun only with its state lock released (the adapter's SLAC lock comes first).
#pragma once

#include <atomic>

#include "config/result_codes.h"
#include "config/secc_types.h"

// Argument of Launch.
enum SLAC_TYPE_T {
    kSlacStop = 0,     // stop SLAC and leave the logical network (plug-out)
    kSlacStart = 1,    // start after plug-in (held while the leave of the vehicle served
                       // last, or the key renewal after it, is still to come, then served)
    kSlacWakeUp = 2,   // wake-up of a paused session: try the kept link first (held while
                       // the session is still ending, then served)
    kSlacRestart = 3,  // restart with a CP reset (after external identification; held as the
                       // start is)
};

// Result of a SLAC run, given to SlacGun::ReportSlacResult and returned by Result().
enum SLAC_RESULT_T {
    kSLACStateUnavailable = 0,
    kSLACStateUnoccupied = 1,
    kSLACStateUnmatched = 2,
    kSLACStateMatched = 3,
};

// Step value of an idle controller (State()).
constexpr int kSlacStepIdle = 0;

// SlacGun: what the gun's SLAC controller and its responders need of the gun they serve. The EVSE
// adapter implements it (EvseInterface); the SLAC module knows nothing else of the adapter.
//
// The controller calls ReportSlacResult and DataConnectionUp only with its own state lock
// released (the adapter's SLAC lock comes first); the other calls take no adapter lock.
class SlacGun {
public:
    virtual ~SlacGun() = default;

    // Number of the gun (0 or 1).
    virtual int SlacGunId() const = 0;
    // The debounced CP state, the last CP reading (V) and the CP duty (percent).
    virtual CP_STATUS_T PilotState() = 0;
    virtual float PilotVoltage() = 0;
    virtual int PilotDuty() = 0;
    // Sets the CP duty (percent).
    virtual int SetPilotDuty(int percent) = 0;
    // True on a station whose configured energy kind is not DC.
    virtual bool StationIsAC() const = 0;
    // AC: basic charging by external identification already runs, and its CP duty.
    virtual bool BasicChargingRuns() = 0;
    virtual int BasicChargingDuty() = 0;
    // The vehicle's V2G data connection exists (SDP answered, TCP connected).
    virtual bool DataConnectionUp() = 0;
    // The SLAC result of a run, its attenuation and the matched vehicle's MAC (6 bytes).
    virtual int ReportSlacResult(SLAC_RESULT_T result, int attenuation,
                                 const unsigned char* mac) = 0;
    // The station-wide arbiter: kSlacArbitRequest true (refused) while another gun's SLAC is
    // busy; kSlacArbitRelease gives the medium back and returns false.
    virtual bool ArbitrateSlac(EM_SLAC_ARBIT_EVENT_T event) = 0;
};

class SlacController {
public:
    virtual ~SlacController() = default;

    // Loads a new network key into the modem; returns once the modem has confirmed it. 0.
    virtual int Initialize() = 0;
    // Starts the controller's thread (the real controller forwards to its ThreadBase).
    virtual bool CreateObserveThread(int interval_us) = 0;
    virtual int Launch(SLAC_TYPE_T type) = 0;
    // The controller's step; kSlacStepIdle when idle.
    virtual int State() = 0;
    // The toggle detector is held by a responder (the vehicle's B/C toggling is under way).
    virtual bool IsBCBToggling() = 0;
    // A paused session wakes up (S2 closed): the kept network key goes back into the modem. While
    // the session is still ending (not yet left, or the key renewal after its leave not done)
    // the load is held, and the start of the wake-up that follows does it after the renewal.
    virtual int Resume() = 0;
    // A session pauses: keep the network key its vehicle holds for the resumption.
    virtual void HangUp() = 0;
    // The session ended: leave the logical network (no PWM change).
    virtual void Disconnect() = 0;
    virtual SLAC_RESULT_T Result() = 0;
    // The 6-byte MAC of the matched vehicle.
    virtual const unsigned char* MatchedEVMAC() = 0;
    // Busy with a SLAC run (for the station-wide arbiter).
    virtual bool IsBusy() = 0;

    // The controller holds the CP at 0 % for a reset; the adapter ignores the CP changes it causes.
    std::atomic<bool> m_bCPReset{false};
    // Last SLAC error (ERR_SLAC_*), 0 before the first.
    std::atomic<int> m_nSlacErrCode{0};
};

// Creates the controller of a gun for the network interface: the AC variant when `ac`. The caller
// owns the result; null when the station has no SLAC controller.
SlacController* CreateSlacController(SlacGun* gun, const char* ifname, bool ac);
