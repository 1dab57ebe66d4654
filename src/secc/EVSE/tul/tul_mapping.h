// The Tul adapter's mappings: the session snapshot to the board's request messages, and the
// board's replies to the EVSE values. Physical values go through the 4-byte DIN SPEC 70121 form.
#pragma once

#include "EVSE/board_values.h"
#include "frame/tul_msg.h"

// A value in its wire form (PhysicalValueType's choice of multiplier).
TulPhysical TulPhysicalOf(double value, UnitSymbolType unit);
// The float value of a wire form; empty when the DIN SPEC 70121 reader refuses it.
std::optional<float> TulValueOf(const TulPhysical& p);

TulEvStatus TulEvStatusOf(const EvRequestValues& v);
TulSessionSetup TulSessionSetupOf(const EvRequestValues& v);
TulChargeParameter TulChargeParameterOf(const EvRequestValues& v);
TulPreCharge TulPreChargeOf(const EvRequestValues& v);
TulPowerDelivery TulPowerDeliveryOf(const EvRequestValues& v, EMChargeProgressType progress);
TulCurrentDemand TulCurrentDemandOf(const EvRequestValues& v);

// The EVSE values of a reply. An enumerated byte outside its type, and a physical value that is
// refused, leave the stored value unchanged (the field stays empty); the rest is still taken.
EvseReplyValues TulReplyValues(const TulAuthorizationReply& r);
EvseReplyValues TulReplyValues(const TulChargeParameterReply& r);
EvseReplyValues TulReplyValues(const TulCableCheckReply& r);
EvseReplyValues TulReplyValues(const TulPresentVoltageReply& r);
EvseReplyValues TulReplyValues(const TulPowerDeliveryReply& r);
EvseReplyValues TulReplyValues(const TulCurrentDemandReply& r);
