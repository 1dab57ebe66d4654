// The state factory of a session: which class serves state N of a protocol, with which processing
// budget and sequence time-out.
#pragma once

#include "session/session.h"

class SeccState;

// Processing budget and name of state `next` (2..18); false for a number outside the table.
struct StateTraits {
    int budgetMs;           // processing budget of one answer
    int sequenceMs;         // sequence wait put in force at creation; 0 keeps the default 60 s
    const char* isoName;    // StateComment text of the ISO 15118-2 class
    const char* dinName;    // and of the DIN SPEC 70121 class (none: no DIN class)
};
bool LookupStateTraits(EM_SECC_STATE_T next, EM_PROTOCOL_TYPE protocol, StateTraits* traits);

// Gives a newly made state its budget, sequence wait, name and number (the factory's last step).
void ConfigureState(SeccState* state, EM_SECC_STATE_T next, EM_PROTOCOL_TYPE protocol);
