// CpMonitor: the gun's control-pilot reading and its debounce into a CP state.
//
// Each reading is put in its IEC 61851-1 band; a reading between two bands counts for no state
// and leaves the debounce as it is. A new band becomes the CP state when it held for the fourth
// consecutive reading (about 4 ms at the adapter's 1 ms turns).
//
// The reading and the state are single atomic words, read from any thread; the candidate band and
// its count belong to the thread that takes the readings (the adapter's). Each change of the state
// is counted and signalled under m_muteCp, so that a thread may wait for the next one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "config/secc_types.h"

// Band of a CP reading in volts: one of the CP_STATUS_T values, or kCpBandGap between two bands.
constexpr int kCpBandGap = -1;
int CpBandOfVoltage(float volts);

class CpMonitor {
public:
    // Takes reading `volts` of gun `gun` (logged when it leaves the band it was in) and
    // debounces it; returns it.
    float TakeCpReading(float volts, int gun);

    std::atomic<float> m_fCpVol{0.0f};
    std::atomic<CP_STATUS_T> m_emCPStatus{kCPVol_0V};
    CP_STATUS_T m_emCPCandidate = kCPVol_0V;  // reading thread only
    int m_nCPRepeat = 0;                      // reading thread only

    // The state's changes: counted and signalled under m_muteCp, which guards nothing else and is
    // never held while another lock is taken.
    std::mutex m_muteCp;
    std::condition_variable m_cpChanged;
    uint64_t m_nCPChanges = 0;  // guarded by m_muteCp
    // Threads now waiting in a request event for the CP state it needs.
    std::atomic<int> m_nPilotWaiters{0};
};
