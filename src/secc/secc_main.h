// Process-wide state of secc and the two station-wide functions built on it.
//
// The EVSE lock (m_muteEVSE) guards s_pGunImp and every decision taken on it: the adapter's
// publication in main (once it runs), LookupEVSE (SDP responder and servers, through StationGuns) and
// SLAC_Arbitrate (SLAC controllers through their adapter's arbiter, which call it while holding
// their own state lock). It is held only for these short decisions.
#pragma once

#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "config/secc_types.h"
#include "ipv6/ipv6.h"

class EvseInterface;
class SeccConfigs;

// Id of the process as read at the start of main; the signal handler acts only in this process
// (not in a child between fork and exec).
extern volatile pid_t main_pid;
extern std::mutex m_muteEVSE;
// The one EVSE controller adapter (gun 0); none until main creates it; never replaced or deleted.
extern EvseInterface* s_pGunImp;
// The loaded configuration; main hands it to each module as that module starts.
extern SeccConfigs* g_pSeccConfigs;

// Under the EVSE lock: the adapter whose SLAC run matched `mac` (6 bytes), else none.
EvseInterface* LookupEVSE(const uint8_t* mac);
// Under the EVSE lock: for kSlacArbitRequest true (refused) while another adapter's SLAC controller
// is busy, else false (granted); kSlacArbitRelease returns false.
bool SLAC_Arbitrate(EvseInterface* asking, EM_SLAC_ARBIT_EVENT_T event);
// The station's guns as the transport looks them up (LookupEVSE).
GunLookup& StationGuns();
// What the station's servers are started with: its guns and the session manager as client sink.
TransportLinks StationLinks();
