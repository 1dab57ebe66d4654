// DIN ChargingStatus: DIN SPEC 70121 has no AC charging loop, so no session gets here.
#include "dinState/DinStateChargingStatus.h"

#include "debug_log.h"

int DinStateChargingStatus::Analyze(const dinEXIDocument* /*request*/, dinEXIDocument* /*response*/) {
    DBG_OUT(DBG_ERR, "AC is inexistent in Din70121\n");
    return ERR_V2G_FAILED;
}
