// Session operations of the DIN SPEC 70121 states: the vehicle's identity, payment option,
// energy transfer type, status and targets, and the SA schedule choice, stored into the session.
// They follow the session's own rules (configuration checks, value ranges, logging) and act only
// on the session's public data and its adapter.
#pragma once

#include "session.h"

namespace din {

// Copies at most 8 bytes of the EVCCID into m_evccID (logged).
void SetEVCC_ID(SeccSession* s, const unsigned char* bytes, int length);
// 0 and stored; ERR_V2G_PAYMENT_REJECTED when the configuration does not offer the option
// (or a resumed session changes it), ERR_V2G_PAYMENT_NOT_SECURE for Contract without TLS.
int SetPaymentOption(SeccSession* s, EM_PAYMENT_TYPE option);
// Stored and true when the configuration lists the mode.
bool SetEnergyTransferMode(SeccSession* s, EnergyTransferModeType mode);
// Ready flag, error code and (when 0..100) SoC of the last EV status.
void UpdateEvStatus(SeccSession* s, bool ready, DC_EVErrorCodeType error, int soc);
// The EV's target voltage (V) and current (A).
void SetEvRequireOutput(SeccSession* s, double voltage, double current);
// Stored and true when the adapter's schedule list has a schedule with this ID.
bool SelectSAScheduleTupleID(SeccSession* s, int id);
// True when the session's charging profile stays within the selected schedule.
bool MatchChargeProfile(SeccSession* s);

}  // namespace din
