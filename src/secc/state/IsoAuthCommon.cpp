// Helpers of the ISO 15118-2 set-up states.
#include "state/IsoAuthCommon.h"

#include <ctime>

#include <unistd.h>

#include "EVSE/EVSE.h"
#include "config/certificate.h"
#include "config/config.h"
#include "station_path.h"

int64_t UnixTimeNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

int GunOf(const IsoAuthContext& ctx) {
    return ctx.evse.m_gunID;
}

std::string V2GRootFile() {
    return StationPath(kV2GRootCertificateFile);
}

bool ContractPossible(const SeccConfigs& config, bool secureConnection) {
    // The file test comes last, so the disk is touched only when the other two conditions hold. It
    // runs on each call, so a root file added or removed later takes effect.
    return config.m_bContract_Support && secureConnection && access(V2GRootFile().c_str(), R_OK) == 0;
}
