// Default controller factory while the station is built without its SLAC controller: the adapter
// then runs with SLAC absent (plug events are logged, nothing is matched, high-level communication
// is never enabled by a match). The SLAC module replaces this file with the real factory.
#include "plc_slac.h"

SlacController* CreateSlacController(EvseInterface* /*evse*/, const char* /*ifname*/, bool /*ac*/) {
    return nullptr;
}
