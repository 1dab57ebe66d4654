// The DIN SPEC 70121 half of the state factory: which class answers state N of a DIN session.
#pragma once

#include "session/session.h"

class SeccState;

// A new DIN state object for state `next` (no budget or name yet), or none where DIN has no
// state (CertificateInstallation, CertificateUpdate, PaymentDetails).
SeccState* CreateDinSeccState(SeccSession* session, EM_SECC_STATE_T next);
