// The table adapter's mappings: the session snapshot to the wire values of the session registers,
// and the board's register writes to the EVSE values.
#pragma once

#include "EVSE/board_values.h"
#include "frame/table_regs.h"

// Registers 65 to 82: tenths and hundreds truncated and saturated, counts as 32-bit words.
table_regs::SessionRegs TableSessionRegsOf(const EvRequestValues& v);

// The EVSE values of a board write to a limit or present-value register (32 to 35, 49); false for
// any other register (work control, status and requests are the adapter's own).
bool TableWriteValues(uint8_t reg, const uint8_t value[4], EvseReplyValues* out);
