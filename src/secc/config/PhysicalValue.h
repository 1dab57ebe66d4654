// PhysicalValueType: a physical quantity as ISO 15118-2 and DIN SPEC 70121 carry it
// (Value x 10^Multiplier in Unit), with the two standards' unit numbering, the packed 4-byte forms
// of the Tul controller link and the conversions from and to floating point.
#pragma once

#include <cstdint>
#include <string>

#include "config/secc_types.h"

// Physical values of the EXI codec's documents (iso1.hpp, din.hpp).
struct iso1PhysicalValueType;
struct dinPhysicalValueType;

class PhysicalValueType {
public:
    // The EXI Value element is xs:short in both standards: at most 32767.
    static constexpr int kExiValueMax = 32767;
    static constexpr int kMultiplierMin = -3;
    static constexpr int kMultiplierMax = 3;

    PhysicalValueType() = default;
    // The fields as they are; unit 0..6 and multiplier -3..3 are the caller's duty.
    PhysicalValueType(uint16_t value, UnitSymbolType unit, int8_t multiplier);
    explicit PhysicalValueType(const PhysicalValue_T& value);
    // A record from a decoded document: for kProtocol70121 its unit is a DIN code and is mapped to
    // the ISO numbering. Nothing here ends the program on a bad code: a unit without ISO counterpart
    // becomes kPhysicalType_Unknown and IsValid() tells the state to refuse the request.
    PhysicalValueType(const PhysicalValue_T* value, EM_PROTOCOL_TYPE protocol);
    // Chooses the multiplier that keeps the most digits and rounds to it (see the .cpp file).
    PhysicalValueType(double value, UnitSymbolType unit);

    static UnitSymbolType UnitDin2Iso1(DinUnitSymbolType unit);
    static DinUnitSymbolType UnitIso1ToDin(UnitSymbolType unit);

    // Unit within the ISO table and multiplier within -3..3.
    bool IsValid() const;

    double GetFloatValue() const;
    // A time quantity (h, m, s) in whole seconds, truncated; 0 for another unit (a programming
    // error, reported).
    int GetSecond() const;
    // "%f" of the float value followed by the unit, e.g. "230.000000V".
    std::string GetString() const;

    // Multiplier and Value as they go into an EXI document (Value is signed 16 bit there): a value
    // above 32767 is carried with a larger multiplier (one digit less per step); what still does
    // not fit at multiplier 3 is clamped to 32767, never wrapped to a negative number.
    // Each dropped digit is rounded.
    void ToExiFields(int8_t* multiplier, int16_t* value) const;

    // Into a physical value of an EXI document: ISO 15118-2 (ISO unit) and DIN SPEC 70121 (DIN
    // unit, marked present), Multiplier and Value as ToExiFields gives them.
    void CopyTo(iso1PhysicalValueType* target) const;
    void CopyTo70121(dinPhysicalValueType* target) const;

    // Packed forms: [0] multiplier, [1] unit code (DIN or ISO numbering), [2..3] value, least
    // significant byte first.
    void ToBinaryDin70121(uint8_t bytes[4]) const;
    // Refuses (false, value unchanged) a DIN unit without ISO counterpart or a multiplier outside
    // -3..3.
    bool FromBinaryDin70121(const uint8_t bytes[4]);
    void ToBinary15118(uint8_t bytes[4]) const;
    // Refuses (false, value unchanged) a unit above 6 or a multiplier outside -3..3.
    bool FromBinary15118(const uint8_t bytes[4]);

    PhysicalValue_T GetPhysicalValue() const;

    int8_t m_nMultiplier = 0;
    UnitSymbolType m_unit = kPhysicalType_h;
    uint16_t m_nValue = 0;
};
