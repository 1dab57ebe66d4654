// ParameterType: one parameter of a value-added service's parameter set, as ServiceDetailRes
// announces it, read from its own section of the secc INI file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum EM_SECC_PARAMETER_TYPE {
    EM_SECC_PARAMETER_UNKNOWN = 0,
    EM_SECC_PARAMETER_BOOL = 1,
    EM_SECC_PARAMETER_BYTE = 2,
    EM_SECC_PARAMETER_SHORT = 3,
    EM_SECC_PARAMETER_INT = 4,
    EM_SECC_PARAMETER_PHYSICAL = 5,
    EM_SECC_PARAMETER_STRING = 6,
    EM_SECC_PARAMETER_RAW = 7,
    EM_SECC_PARAMETER_MAX = 8,
};

class ParameterType {
public:
    // What the EXI codec carries for a parameter's Name and stringValue.
    static constexpr size_t kNameMaxChars = 50;
    static constexpr size_t kStringValueMaxChars = 50;
    static constexpr int kRawMaxBytes = 256;

    ParameterType() = default;

    // Reads Name, Type and Value of `section` and assembles them; a failure is logged
    // ("Parameter error! ...") with the key at fault.
    bool LoadFromFile(const char* section, const char* file);
    // Sets the name and the typed value from the type name ("boolType", "byteType", ...) and the
    // value text. False for an unknown type name, a byte / raw value that is not hex text, or a
    // short / int value that is not a decimal number within xs:short / xs:int.
    bool AssembleParameter(const char* name, const char* type, const char* value);

    // Type name of m_type, as the INI file writes it.
    const char* GetTypeName() const;
    static const char* TypeName(int type);
    // The value as the dump prints it.
    std::string ValueText() const;
    void DumpParameter() const;

    EM_SECC_PARAMETER_TYPE m_type = EM_SECC_PARAMETER_UNKNOWN;
    bool m_boolValue = false;
    uint8_t m_byteValue = 0;
    uint16_t m_shortValue = 0;
    unsigned int m_intValue = 0;
    std::string m_pName;
    std::string m_pStringValue;
    std::vector<uint8_t> m_pRawString;
    int m_nRawStringSize = 0;
    int m_parameterID = 0;  // not read from the file
};
