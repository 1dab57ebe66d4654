#include "config/Parameter.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "HexStringConvert.h"
#include "debug_log.h"
#include "config/ini_text.h"

namespace {
const char* const kTypeNames[EM_SECC_PARAMETER_MAX] = {
    "unknow", "boolType", "byteType", "shortType", "intType", "physicalType", "stringType", "rawType",
};
// A decimal number within what the EXI shortValue / intValue carries (xs:short, xs:int). A text
// that is no number, or a number outside the range, would otherwise be announced as a different
// value (0, or the number cut to 16 bits).
bool DecimalInRange(const char* text, long min, long max, long* number) {
    char* end = nullptr;
    errno = 0;
    *number = strtol(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && *number >= min && *number <= max;
}

}  // namespace

const char* ParameterType::TypeName(int type) {
    return (type >= 0 && type < EM_SECC_PARAMETER_MAX) ? kTypeNames[type] : kTypeNames[0];
}

const char* ParameterType::GetTypeName() const { return TypeName(m_type); }

bool ParameterType::LoadFromFile(const char* section, const char* file) {
    std::string name, type, value;
    if (!IniTextChecked(section, "Name", "", file, &name) ||
        !IniTextChecked(section, "Type", "", file, &type) ||
        !IniTextChecked(section, "Value", "", file, &value)) {
        return false;
    }

    bool ok = true;
    // The states copy these texts into the EXI documents as they are, so a text longer than the
    // codec carries is refused here rather than cut or overrun later.
    if (name.size() > kNameMaxChars) {
        DBG_OUT(DBG_ERR, "[%s] Name is longer than %d characters\n", section,
                static_cast<int>(kNameMaxChars));
        ok = false;
    } else if (type == "stringType" && value.size() > kStringValueMaxChars) {
        DBG_OUT(DBG_ERR, "[%s] Value is longer than %d characters\n", section,
                static_cast<int>(kStringValueMaxChars));
        ok = false;
    } else if (!AssembleParameter(name.c_str(), type.c_str(), value.c_str())) {
        DBG_OUT(DBG_ERR, "[%s] Type or Value is not valid\n", section);
        ok = false;
    }
    if (!ok) {
        DBG_OUT(DBG_ERR, "Parameter error! name= %s, type=%s, value=%s  \n", name.c_str(),
                type.c_str(), value.c_str());
    }
    return ok;
}

bool ParameterType::AssembleParameter(const char* name, const char* type, const char* value) {
    m_pName = name;
    if (strcmp(type, "boolType") == 0) {
        m_type = EM_SECC_PARAMETER_BOOL;
        m_boolValue = strcasecmp(value, "true") == 0;
    } else if (strcmp(type, "byteType") == 0) {
        unsigned char bytes[kRawMaxBytes];
        const int n = HexStringToBin(value, bytes, sizeof bytes);
        if (n < 1) return false;  // bad hex text, or no byte at all
        m_type = EM_SECC_PARAMETER_BYTE;
        m_byteValue = bytes[0];
    } else if (strcmp(type, "shortType") == 0) {
        long number = 0;
        if (!DecimalInRange(value, INT16_MIN, INT16_MAX, &number)) return false;
        m_type = EM_SECC_PARAMETER_SHORT;
        m_shortValue = static_cast<uint16_t>(number);
    } else if (strcmp(type, "intType") == 0) {
        long number = 0;
        if (!DecimalInRange(value, INT32_MIN, INT32_MAX, &number)) return false;
        m_type = EM_SECC_PARAMETER_INT;
        m_intValue = static_cast<unsigned int>(number);
    } else if (strcmp(type, "physicalType") == 0) {
        m_type = EM_SECC_PARAMETER_PHYSICAL;  // carries no value
    } else if (strcmp(type, "stringType") == 0) {
        m_type = EM_SECC_PARAMETER_STRING;
        m_pStringValue = value;
    } else if (strcmp(type, "rawType") == 0) {
        unsigned char bytes[kRawMaxBytes];
        const int n = HexStringToBin(value, bytes, sizeof bytes);
        if (n < 0) return false;  // bad hex text or more than 256 bytes
        m_type = EM_SECC_PARAMETER_RAW;
        m_pRawString.assign(bytes, bytes + n);
        m_nRawStringSize = n;
    } else {
        return false;
    }
    return true;
}

std::string ParameterType::ValueText() const {
    char text[3 * kRawMaxBytes + 1] = "";
    switch (m_type) {
        case EM_SECC_PARAMETER_BOOL: return m_boolValue ? "TRUE" : "FALSE";
        case EM_SECC_PARAMETER_BYTE: snprintf(text, sizeof text, "%02x", m_byteValue); break;
        // Printed as the signed numbers that the EXI shortValue and intValue carry.
        case EM_SECC_PARAMETER_SHORT:
            snprintf(text, sizeof text, "%d", static_cast<int16_t>(m_shortValue));
            break;
        case EM_SECC_PARAMETER_INT:
            snprintf(text, sizeof text, "%d", static_cast<int32_t>(m_intValue));
            break;
        case EM_SECC_PARAMETER_STRING: return m_pStringValue;
        case EM_SECC_PARAMETER_RAW:
            if (m_nRawStringSize > 0) {
                BinToHexString(m_pRawString.data(), m_nRawStringSize, text, sizeof text);
            }
            break;
        default: break;  // physical and unknown: nothing
    }
    return text;
}

void ParameterType::DumpParameter() const {
    DBG_OUT(DBG_INFO, "\tType=%s \t%s\t=%s\n", GetTypeName(), m_pName.c_str(), ValueText().c_str());
}
