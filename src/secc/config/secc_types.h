// Small types that several modules of secc share: protocol kind, unit numbering of the two
// standards, the plain physical-value record, energy transfer modes, service categories and the
// SLAC arbiter's events.
#pragma once

#include <cstdint>

// Control-pilot state by line voltage (IEC 61851-1).
enum CP_STATUS_T {
    kCPVol_0V = 0,   // State E/F: 0 V or -12 V, error or no supply
    kCPVol_3V = 1,   // State D: charging with ventilation
    kCPVol_6V = 2,   // State C: charging
    kCPVol_9V = 3,   // State B: vehicle connected
    kCPVol_12V = 4,  // State A: no vehicle
};

// Which standard a session (or a decoded document) follows.
enum EM_PROTOCOL_TYPE {
    kProtocolUnknown = 0,
    kProtocol15118 = 1,  // ISO 15118-2
    kProtocol70121 = 2,  // DIN SPEC 70121
};

// Units in the ISO 15118-2 numbering, used everywhere inside the program.
enum UnitSymbolType {
    kPhysicalType_h = 0,
    kPhysicalType_m = 1,
    kPhysicalType_s = 2,
    kPhysicalType_A = 3,
    kPhysicalType_V = 4,
    kPhysicalType_W = 5,
    kPhysicalType_Wh = 6,
    // Not a unit of either standard: what a DIN unit without ISO counterpart (Ah, VA, W_s) or an
    // out-of-table code maps to, so that it can never be mistaken for a real unit.
    kPhysicalType_Unknown = 0xFF,
};

// Units in the DIN SPEC 70121 numbering (only at the DIN codec and the Tul link).
enum DinUnitSymbolType {
    kDinUnitSymbolType_h = 0,
    kDinUnitSymbolType_m = 1,
    kDinUnitSymbolType_s = 2,
    kDinUnitSymbolType_A = 3,
    kDinUnitSymbolType_Ah = 4,
    kDinUnitSymbolType_V = 5,
    kDinUnitSymbolType_VA = 6,
    kDinUnitSymbolType_W = 7,
    kDinUnitSymbolType_W_s = 8,
    kDinUnitSymbolType_Wh = 9,
};

// The record that states and adapters pass around: Value x 10^Multiplier in Unit.
// Unit is a UnitSymbolType, or a DIN unit code when the record comes from a DIN document.
struct PhysicalValue_T {
    int8_t Multiplier;
    uint8_t Unit;
    uint16_t Value;
};

// Energy transfer modes as ISO 15118-2 numbers them; INI names in EnergyTransferModeName().
enum EnergyTransferModeType {
    kEnergyTransferModeType_AC_single_phase_core = 0,
    kEnergyTransferModeType_AC_three_phase_core = 1,
    kEnergyTransferModeType_DC_core = 2,
    kEnergyTransferModeType_DC_extended = 3,
    kEnergyTransferModeType_DC_combo_core = 4,
    kEnergyTransferModeType_DC_unique = 5,
};
constexpr int kEnergyTransferModeCount = 6;

enum EMServiceCategoryType {
    kServiceCategoryType_EVCharging = 0,
    kServiceCategoryType_Internet = 1,
    kServiceCategoryType_ContractCertificate = 2,
    kServiceCategoryType_OtherCustom = 3,
};

// Events of the station-wide SLAC arbiter (SLAC_Arbitrate).
enum EM_SLAC_ARBIT_EVENT_T {
    kSlacArbitRequest = 0,  // a gun asks to start SLAC
    kSlacArbitRelease = 1,  // a gun reports that its SLAC run is over
};
