/*
 * Hands out one shared state factory, built on the first call.
 */
#include "station_states.h"

#include "dinState/DinStateFactory.h"
#include "state/StateFactory.h"

const SessionStateFactory& StationStates() {
    static const StationStateFactory states(CreateDinSeccState);
    return states;
}
