// The table adapter's mappings between the session snapshot, the registers and the EVSE values.
#include "EVSE/table/table_mapping.h"

#include <cstring>

using namespace table_regs;

// Pure conversions between value structs and register units, taking no lock and touching no
// adapter state. TableSessionRegsOf turns one snapshot of the EV's request values into register
// fields, narrowing and scaling each to its width on the wire. TableWriteValues goes the other way
// for the five board registers that carry plain value pairs, updating just the two fields its
// register names.
SessionRegs TableSessionRegsOf(const EvRequestValues& v) {
    SessionRegs r;
    // Without a session the defaults go out and nothing else in the snapshot is read.
    if (!v.present) return r;
    r.handResult = static_cast<uint8_t>(v.handResult);
    r.protocol = static_cast<uint8_t>(v.protocol);
    r.versionMajor = static_cast<uint8_t>(v.versionMajor);
    r.versionMinor = static_cast<uint8_t>(v.versionMinor);
    std::memcpy(r.evccId, v.evccId, sizeof r.evccId);
    std::memcpy(r.sessionId, v.sessionId, sizeof r.sessionId);
    r.departureTime = static_cast<uint32_t>(v.departureTime);
    // These three are cut to 4 bits because the charge mode register packs them into half bytes;
    // 0x12 would become 2.
    r.transferMode = static_cast<uint8_t>(v.transferMode & 0x0F);
    r.paymentOption = static_cast<uint8_t>(v.paymentOption & 0x0F);
    r.scheduleTupleId = static_cast<uint8_t>(v.scheduleTupleId & 0x0F);
    r.evMaxVoltage = ToTenths(v.maxVoltage);
    r.evMaxCurrent = ToTenths(v.maxCurrent);
    r.evMaxPower = ToHundredths(v.maxPower);
    r.evEnergyRequest = ToHundredths(v.energyRequest);
    r.evEnergyCapacity = ToHundredths(v.energyCapacity);
    r.fullSoc = v.fullSoc;
    r.bulkSoc = v.bulkSoc;
    r.soc = static_cast<uint8_t>(v.soc);
    // A negative count wraps modulo 2^32, so -1 is carried as FF FF FF FF.
    r.timeToBulk = static_cast<uint32_t>(v.remainingToBulk);
    r.timeToFull = static_cast<uint32_t>(v.remainingToFull);
    r.evTargetVoltage = ToTenths(v.targetVoltage);
    r.evTargetCurrent = ToTenths(v.targetCurrent);
    return r;
}

// False means the register holds no such pair, as with work control, status and request; out is
// then unchanged and the caller has to handle the register itself.
bool TableWriteValues(uint8_t reg, const uint8_t value[4], EvseReplyValues* out) {
    const ValuePair p = ValuePair::Of(value);
    switch (reg) {
        case kRegEvseMin:
            out->minVoltage = FromTenths(p.lo);
            out->minCurrent = FromTenths(p.hi);
            return true;
        case kRegEvseMax:
            out->maxVoltage = FromTenths(p.lo);
            out->maxCurrent = FromTenths(p.hi);
            return true;
        case kRegEvsePower:
            out->energyToBeDelivered = FromHundreds(p.lo);
            out->maxPower = FromHundreds(p.hi);
            return true;
        case kRegEvseTolerance:
            out->peakCurrentRipple = FromTenths(p.lo);
            out->currentRegulationTolerance = FromTenths(p.hi);
            return true;
        case kRegEvsePresent:
            out->presentVoltage = FromTenths(p.lo);
            out->presentCurrent = FromTenths(p.hi);
            return true;
        default: return false;
    }
}
