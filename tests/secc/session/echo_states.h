// A state factory for session tests: the station's handshake first, then a State of the test in
// place of each request state, with the budget, number and name of the station's table.
#pragma once

#include "session/session.h"
#include "state/StateFactory.h"

template <class State>
class EchoStates : public SessionStateFactory {
public:
    SessionState* FirstState(SeccSession* session) const override {
        return CreateFirstSeccState(session);
    }
    SessionState* MakeState(SeccSession* session, EM_PROTOCOL_TYPE protocol,
                            EM_SECC_STATE_T next) const override {
        StateTraits traits{};
        if (!LookupStateTraits(next, protocol, &traits)) return nullptr;
        auto* state = new State(session);
        ConfigureState(state, next, protocol);
        return state;
    }
};
