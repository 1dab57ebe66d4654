// The Nolt adapter's mappings: the session snapshot to the board's request records, and the
// board's replies to the EVSE values. Values travel in tenths (nolt_cmd.h).
#pragma once

#include "EVSE/board_values.h"
#include "frame/nolt_cmd.h"

NoltEvStatus NoltEvStatusOf(const EvRequestValues& v);
NoltHandshake NoltHandshakeOf(const EvRequestValues& v);
NoltSessionSetup NoltSessionSetupOf(const EvRequestValues& v);
NoltChargeParameter NoltChargeParameterOf(const EvRequestValues& v);
NoltPreCharge NoltPreChargeOf(const EvRequestValues& v);
NoltPowerDelivery NoltPowerDeliveryOf(const EvRequestValues& v, EMChargeProgressType progress,
                                      short saScheduleTupleId);
NoltCurrentDemand NoltCurrentDemandOf(const EvRequestValues& v);
// The states hand the challenge over as a text: it is read up to its terminator and at most the
// field's 16 bytes, never past what the caller passed. Null id and scope travel as empty texts.
NoltAuthorization NoltAuthorizationOf(const char* id, const unsigned char* challenge);
NoltServiceDiscovery NoltServiceDiscoveryOf(const char* scope, EMServiceCategoryType category);

// True when a reply's enumerated bytes are values of their types: the ResponseCode, the
// EVSEProcessing (processing < 0: not carried) and the status block (null: not carried). The
// bytes become enumerations of the V2G response, so a reply that fails is answered FAILED and
// none of its values is used.
bool NoltReplyInRange(int responseCode, int processing, const NoltEvseStatus* status);

// The EVSE values of a reply that is in range.
EvseReplyValues NoltReplyValues(const NoltEvseStatus& status);
EvseReplyValues NoltReplyValues(const NoltAuthorizationReply& r);
EvseReplyValues NoltReplyValues(const NoltChargeParameterReply& r);
EvseReplyValues NoltReplyValues(const NoltCableCheckReply& r);
EvseReplyValues NoltReplyValues(const NoltPresentVoltageReply& r);
EvseReplyValues NoltReplyValues(const NoltPowerDeliveryReply& r);
// A maximum of 0 or less means "no change": the limits of ChargeParameterDiscovery stay.
EvseReplyValues NoltReplyValues(const NoltCurrentDemandReply& r);
