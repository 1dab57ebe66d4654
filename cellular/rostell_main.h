// Rostell start-up: command line, LTE settings, modem detection, the first dial and the reset ladder.
#pragma once

#include "cell_base.h"

struct CfgItem;

namespace cellular {

// The program: returns its exit status (-1 no configuration or no device, another dialer holding
// the lock below the path root, or an option value too long; 0 after -h, an unknown modem, or the
// end of the debug terminal's input); otherwise it supervises the modem until SIGTERM, SIGINT or
// SIGHUP ends it (exit 0). Once it holds the lock, and until its end, the status file says offline
// except while the connection is up; without the lock it touches neither the port nor the status
// file. Unknown options are passed over, each named in a warning.
// `times` are the waits of the dialer (the defaults in production).
int RostellMain(int argc, char** argv, const CellTimes& times = CellTimes());

// True when a setting may go into a quoted AT command parameter: no double quote and no control
// character.
bool SettingAllowed(const char* value);

// Applies the LTE settings of `config` to `cell`, in the file's key order of use: IMSI (read only),
// APN, USERNAME, PASSWORD, AUTH_TYPE, CARD_PIN, AUTOCONNECT. Refused texts count as absent; a
// number setting that is no number is logged with its key and reads as strtol reads it.
void ApplySettings(CellBase* cell, const CfgItem* config);

}  // namespace cellular
