/*
 * Converts a physical quantity between floating point, the held triple of value, multiplier and
 * unit, the codec's ISO and DIN structures, and two packed 4-byte forms. The held unit uses ISO
 * numbering, so DIN codes are translated on the way in and on the way out. Decoded records are
 * stored even when a field is out of range, and IsValid reports that afterwards, whereas the
 * FromBinary methods check first and store nothing on refusal. The held value uses all 16 unsigned
 * bits; ToExiFields narrows it to the signed range when a document is filled.
 */
#include "config/PhysicalValue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "debug_log.h"
#include "din.hpp"
#include "iso1.hpp"

namespace {

// Takes an int so that a signed byte from a packed form can be tested before it is stored.
bool MultiplierInRange(int multiplier) {
    return multiplier >= PhysicalValueType::kMultiplierMin &&
           multiplier <= PhysicalValueType::kMultiplierMax;
}

bool IsoUnitInRange(int unit) { return unit >= kPhysicalType_h && unit <= kPhysicalType_Wh; }

// The table is indexed by the unit's number, so its order must follow the ISO numbering from h to
// Wh.
const char* UnitText(UnitSymbolType unit) {
    static const char* const kText[] = {"h", "m", "s", "A", "V", "W", "Wh"};
    return IsoUnitInRange(unit) ? kText[unit] : "?";
}

// Ignores the sign of the exponent: -1 and 1 both give 10. GetFloatValue therefore divides when
// the multiplier is negative.
double Pow10(int exponent) {
    double p = 1.0;
    for (int i = 0; i < (exponent < 0 ? -exponent : exponent); ++i) p *= 10.0;
    return p;
}

}  // namespace

PhysicalValueType::PhysicalValueType(uint16_t value, UnitSymbolType unit, int8_t multiplier)
    : m_nMultiplier(multiplier), m_unit(unit), m_nValue(value) {
    DBG_ASSERT(IsoUnitInRange(unit));
    DBG_ASSERT(MultiplierInRange(multiplier));
}

// Delegates to the constructor above, so the record's unit is taken as an ISO code. A record with
// DIN codes needs the constructor that is given the protocol.
PhysicalValueType::PhysicalValueType(const PhysicalValue_T& value)
    : PhysicalValueType(value.Value, static_cast<UnitSymbolType>(value.Unit), value.Multiplier) {}

// The multiplier is copied unchecked, so IsValid has to be asked before the value is relied on. A
// null record leaves the member defaults in place.
PhysicalValueType::PhysicalValueType(const PhysicalValue_T* value, EM_PROTOCOL_TYPE protocol) {
    if (!DBG_ASSERT(value != nullptr)) return;
    m_nMultiplier = value->Multiplier;
    m_nValue = value->Value;
    if (protocol == kProtocol70121) {
        m_unit = UnitDin2Iso1(static_cast<DinUnitSymbolType>(value->Unit));
    } else {
        // The range is tested on the raw number, before it becomes an enum value.
        m_unit = IsoUnitInRange(value->Unit) ? static_cast<UnitSymbolType>(value->Unit)
                                             : kPhysicalType_Unknown;
    }
}

// 1. v = value as float, multiplier 0.
// 2. Divide by 10 while v exceeds what the EXI Value (xs:short) holds, at most 3 times.
// 3. A small positive value is scaled up (down to multiplier -3) while it stays below 1000, so
//    that 230 V becomes 2300 x 10^-1 and keeps its decimal.
// 4. What still exceeds 32767 is clamped and logged; a negative value (no physical quantity
//    the station sends is negative) becomes 0 and is logged, instead of wrapping in 16 bits.
// 5. The scaled value is rounded to the nearest integer. Truncating would turn the float
//    products of decimal values into one unit less (0.01 A would become 9 x 10^-3 A).
PhysicalValueType::PhysicalValueType(double value, UnitSymbolType unit) : m_unit(unit) {
    DBG_ASSERT(IsoUnitInRange(unit));
    float v = static_cast<float>(value);
    int multiplier = 0;
    // Example: 100000 is divided once and becomes 10000 x 10^1. A value divided here ends above
    // 3276, so the scaling up below does not touch it.
    while (v > kExiValueMax && multiplier < kMultiplierMax) {
        v /= 10.0f;
        ++multiplier;
    }
    if (v > 0.0f && v < 1000.0f) {
        // The limit of 1000 means that one more step stays below 10000 and so fits the EXI range.
        // Example: 0.01 passes 0.1 and 1 and ends as 10 x 10^-3.
        while (v > 0.0f && v < 1000.0f && multiplier > kMultiplierMin) {
            v *= 10.0f;
            --multiplier;
        }
    }
    long rounded = 0;
    // The extra half lets a value that is over the limit by rounding alone pass without an error
    // line. Exactly 32767.5 would round to 32768, which the std::min below brings back to 32767.
    if (v > kExiValueMax + 0.5f) {
        DBG_OUT(DBG_ERR, "Error physical value. %f\n", value);
        rounded = kExiValueMax;
    } else if (!(v >= 0.0f)) {  // also catches NaN
        DBG_OUT(DBG_ERR, "Error physical value. %f\n", value);
        multiplier = 0;
    } else {
        rounded = std::min<long>(std::lround(v), kExiValueMax);
    }
    m_nMultiplier = static_cast<int8_t>(multiplier);
    m_nValue = static_cast<uint16_t>(rounded);
}

UnitSymbolType PhysicalValueType::UnitDin2Iso1(DinUnitSymbolType unit) {
    switch (unit) {
        case kDinUnitSymbolType_h: return kPhysicalType_h;
        case kDinUnitSymbolType_m: return kPhysicalType_m;
        case kDinUnitSymbolType_s: return kPhysicalType_s;
        case kDinUnitSymbolType_A: return kPhysicalType_A;
        case kDinUnitSymbolType_V: return kPhysicalType_V;
        case kDinUnitSymbolType_W: return kPhysicalType_W;
        case kDinUnitSymbolType_Wh: return kPhysicalType_Wh;
        default:
            DBG_OUT(DBG_CRIT, "Unknown physical type :%d\n", static_cast<int>(unit));
            return kPhysicalType_Unknown;
    }
}

// The fallback to the code for h is not reached from CopyTo70121 or ToBinaryDin70121, because both
// test the unit first and write their own substitute.
DinUnitSymbolType PhysicalValueType::UnitIso1ToDin(UnitSymbolType unit) {
    switch (unit) {
        case kPhysicalType_h: return kDinUnitSymbolType_h;
        case kPhysicalType_m: return kDinUnitSymbolType_m;
        case kPhysicalType_s: return kDinUnitSymbolType_s;
        case kPhysicalType_A: return kDinUnitSymbolType_A;
        case kPhysicalType_V: return kDinUnitSymbolType_V;
        case kPhysicalType_W: return kDinUnitSymbolType_W;
        case kPhysicalType_Wh: return kDinUnitSymbolType_Wh;
        default:
            DBG_ASSERT(IsoUnitInRange(unit));
            return kDinUnitSymbolType_h;
    }
}

bool PhysicalValueType::IsValid() const {
    return IsoUnitInRange(m_unit) && MultiplierInRange(m_nMultiplier);
}

double PhysicalValueType::GetFloatValue() const {
    // Dividing for negative multipliers keeps 2300 x 10^-1 exactly 230.0 (2300 * 0.1 is not).
    const double value = m_nValue;
    return m_nMultiplier >= 0 ? value * Pow10(m_nMultiplier) : value / Pow10(m_nMultiplier);
}

// The factor is applied before the fraction is cut, so 15 x 10^-1 m gives 90 seconds and not 60.
int PhysicalValueType::GetSecond() const {
    double factor = 0;
    switch (m_unit) {
        case kPhysicalType_h: factor = 3600; break;
        case kPhysicalType_m: factor = 60; break;
        case kPhysicalType_s: factor = 1; break;
        default: DBG_ASSERT(m_unit == kPhysicalType_s); return 0;
    }
    return static_cast<int>(GetFloatValue() * factor);
}

std::string PhysicalValueType::GetString() const {
    // Room for any double in %f (up to 317 characters: a decoded multiplier is not range-checked)
    // and the unit.
    char text[336];
    std::snprintf(text, sizeof text, "%f%s", GetFloatValue(), UnitText(m_unit));
    return text;
}

void PhysicalValueType::ToExiFields(int8_t* multiplier, int16_t* value) const {
    int m = m_nMultiplier;
    unsigned v = m_nValue;
    // One step is enough for any 16-bit value: 40006 x 10^0 becomes 4001 x 10^1. At multiplier 3
    // there is no step left, so 40000 x 10^3 goes to the clamp below.
    while (v > static_cast<unsigned>(kExiValueMax) && m < kMultiplierMax) {
        v = (v + 5) / 10;  // rounded, at most 6554
        ++m;
    }
    if (v > static_cast<unsigned>(kExiValueMax)) v = kExiValueMax;
    *multiplier = static_cast<int8_t>(m);
    *value = static_cast<int16_t>(v);
}

void PhysicalValueType::CopyTo(iso1PhysicalValueType* target) const {
    if (!DBG_ASSERT(target != nullptr)) return;
    ToExiFields(&target->Multiplier, &target->Value);
    // A unit outside the ISO table is written as code 0, so the target's field is set in either
    // case; the assertion after it reports the bad unit.
    target->Unit = static_cast<iso1unitSymbolType>(IsoUnitInRange(m_unit) ? m_unit : 0);
    DBG_ASSERT(IsoUnitInRange(m_unit));
}

void PhysicalValueType::CopyTo70121(dinPhysicalValueType* target) const {
    if (!DBG_ASSERT(target != nullptr)) return;
    ToExiFields(&target->Multiplier, &target->Value);
    DBG_ASSERT(IsoUnitInRange(m_unit));
    target->Unit = static_cast<dinunitSymbolType>(IsoUnitInRange(m_unit) ? UnitIso1ToDin(m_unit) : 0);
    target->Unit_isUsed = 1;
}

// Writes the held value without the EXI limit, so 40000 keeps its digits here. Example: 2300 x
// 10^-1 gives 0xFF for the multiplier and 0xFC, 0x08 for the value. A unit outside the ISO table
// is sent as 0xFF.
void PhysicalValueType::ToBinaryDin70121(uint8_t bytes[4]) const {
    bytes[0] = static_cast<uint8_t>(m_nMultiplier);
    bytes[1] = static_cast<uint8_t>(IsoUnitInRange(m_unit) ? UnitIso1ToDin(m_unit) : 0xFF);
    bytes[2] = static_cast<uint8_t>(m_nValue & 0xFF);
    bytes[3] = static_cast<uint8_t>(m_nValue >> 8);
}

bool PhysicalValueType::FromBinaryDin70121(const uint8_t bytes[4]) {
    // The cast restores the sign: 0xFF is read as -1, not 255.
    const int multiplier = static_cast<int8_t>(bytes[0]);
    const UnitSymbolType unit = UnitDin2Iso1(static_cast<DinUnitSymbolType>(bytes[1]));
    // Both checks work on locals and come before the first assignment, which is what keeps the
    // object unchanged on refusal.
    if (unit == kPhysicalType_Unknown || !MultiplierInRange(multiplier)) return false;
    m_nMultiplier = static_cast<int8_t>(multiplier);
    m_unit = unit;
    m_nValue = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    return true;
}

void PhysicalValueType::ToBinary15118(uint8_t bytes[4]) const {
    bytes[0] = static_cast<uint8_t>(m_nMultiplier);
    // No mapping is needed, because m_unit already holds the ISO number.
    bytes[1] = static_cast<uint8_t>(m_unit);
    bytes[2] = static_cast<uint8_t>(m_nValue & 0xFF);
    bytes[3] = static_cast<uint8_t>(m_nValue >> 8);
}

bool PhysicalValueType::FromBinary15118(const uint8_t bytes[4]) {
    const int multiplier = static_cast<int8_t>(bytes[0]);
    if (!IsoUnitInRange(bytes[1]) || !MultiplierInRange(multiplier)) return false;
    m_nMultiplier = static_cast<int8_t>(multiplier);
    m_unit = static_cast<UnitSymbolType>(bytes[1]);
    // The low byte comes first: 0xFC, 0x08 gives 0x08FC, which is 2300.
    m_nValue = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    return true;
}

PhysicalValue_T PhysicalValueType::GetPhysicalValue() const {
    // The braces fill the record by position, so this line depends on the order of the fields in
    // PhysicalValue_T.
    return PhysicalValue_T{m_nMultiplier, static_cast<uint8_t>(m_unit), m_nValue};
}
