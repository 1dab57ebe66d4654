// The status file /run/network/ndis_status: what the dialer tells the rest of the station. One
// writer for the whole process, so that the dialer's loop and its stop on a signal never write it
// at the same time, and so that once the dialer ends nothing says online again.
#pragma once

#include <string>

namespace cellular {

// One line each, in the file's order (GIT_VERSION and Now are added when written).
struct CellStatus {
    std::string imsi;
    std::string iccid;
    bool autoConnect = false;
    bool online = false;
    std::string carrier;
    std::string apn;
    int csq = 0;
    int cgreg = 0;
    int cereg = 0;
    int upSeconds = 0;  // Uptime: seconds since the connection came up, 0 offline
    int retryTimes = 0;
    std::string network;
};

// Writes the file whole, through a temporary file beside it and a rename, and keeps `status` as the
// last one written. After EndStatus nothing is written any more. A file that cannot be written is
// reported on standard error as "Open file %s error!".
void WriteCellStatus(const CellStatus& status);

// The dialer ends (a stop signal, or the program returns): the last status written, offline and
// without uptime, is written one final time; later writes are dropped.
void EndStatus();

}  // namespace cellular
