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

// Makes the DIN SPEC 70121 object of state `next` (no budget or name yet), or none where DIN has no
// class. The DIN states build on these ones and hand their maker in from above.
using DinStateMaker = SeccState* (*)(SeccSession* session, EM_SECC_STATE_T next);

// The handshake state a new session starts in, with its budget and name.
SeccState* CreateFirstSeccState(SeccSession* session);
// The station's state `next` of a session that speaks `protocol`, configured: the ISO 15118-2
// classes here, the DIN SPEC 70121 ones from `din` (none: DIN has no state past the handshake).
// A state that a protocol has no class for is none, which the session treats as unknown (logged,
// current state kept).
SeccState* CreateSeccState(SeccSession* session, EM_PROTOCOL_TYPE protocol, EM_SECC_STATE_T next,
                           DinStateMaker din = nullptr);

// The station's states as the sessions get them: the handshake, the ISO 15118-2 request states
// and the DIN SPEC 70121 ones from the maker handed in.
class StationStateFactory : public SessionStateFactory {
public:
    explicit StationStateFactory(DinStateMaker din = nullptr) : m_din(din) {}
    SessionState* FirstState(SeccSession* session) const override;
    SessionState* MakeState(SeccSession* session, EM_PROTOCOL_TYPE protocol,
                            EM_SECC_STATE_T next) const override;

private:
    DinStateMaker m_din;
};
