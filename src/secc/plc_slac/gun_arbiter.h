// The two station-wide decisions over the guns' adapters, written for a list of adapters so that
// a second gun needs no new logic. The caller holds the EVSE lock (m_muteEVSE).
#pragma once

#include <cstdint>

#include "config/secc_types.h"

// The adapter among `guns` that accepts the vehicle MAC (6 bytes), i.e. whose SLAC run matched
// it: `matches(gun, mac)` is the adapter's IsMatchedMac. None when no adapter matches.
template <class Evse, class MatchFn>
Evse* LookupGun(Evse* const* guns, int count, const uint8_t* mac, MatchFn matches) {
    for (int i = 0; i < count; ++i) {
        if (guns[i] != nullptr && matches(guns[i], mac)) return guns[i];
    }
    return nullptr;
}

// A request is refused (true) while another gun's SLAC controller is busy, because the guns
// share one power-line medium and two SLAC runs at once would hear each other's vehicles. The
// asking gun's own controller does not count. A release changes nothing and returns false.
template <class Evse, class BusyFn>
bool ArbitrateGun(Evse* const* guns, int count, const Evse* asking, EM_SLAC_ARBIT_EVENT_T event,
                  BusyFn slacBusy) {
    if (event != kSlacArbitRequest) return false;
    for (int i = 0; i < count; ++i) {
        if (guns[i] != nullptr && guns[i] != asking && slacBusy(guns[i])) return true;
    }
    return false;
}
