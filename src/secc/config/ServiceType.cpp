#include "config/ServiceType.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <minIni.h>

#include "debug_log.h"
#include "config/ini_text.h"

namespace {

const char* const kCategoryNames[] = {"EVCharging", "Internet", "ContractCertificate",
                                      "OtherCustom"};

// An ID key read as a decimal integer; absent reads as 0, which no service or set may have.
// (Clamped to the int range so that a huge number cannot wrap into a valid ID.) `*text` is the
// value as the file has it, for the refusal.
int ReadId(const char* section, const char* file, std::string* text) {
    *text = IniText(section, "ID", "0", file);
    const long id = strtol(text->c_str(), nullptr, 10);
    return static_cast<int>(id < 0 ? 0 : (id > INT32_MAX ? INT32_MAX : id));
}

// The category of a name, or false for a name that is none of the four.
bool CategoryOf(const std::string& name, EMServiceCategoryType* category) {
    for (int i = 0; i < 4; ++i) {
        if (name == kCategoryNames[i]) {
            *category = static_cast<EMServiceCategoryType>(i);
            return true;
        }
    }
    return false;
}

// An empty piece of a list ("A,,B", or an empty list) names no section. minIni would read the keys
// that stand before the first section header for it, so it is refused here by name.
bool SectionNamed(const std::string& section, const char* owner, const char* key) {
    if (!section.empty()) return true;
    DBG_OUT(DBG_ERR, "[%s] %s names an empty section\n", owner, key);
    return false;
}

}  // namespace

bool ParameterSetType::LoadFromFile(const char* section, const char* file) {
    for (auto& parameter : m_parameterArray) parameter.reset();
    m_nParameterCount = 0;

    std::string id;
    m_nParameterSetID = ReadId(section, file, &id);
    if (m_nParameterSetID < 1 || m_nParameterSetID > kMaxParameterSetID) {
        DBG_OUT(DBG_ERR, "[%s] ID = %s: a parameter set needs an ID of 1 to %d\n", section,
                id.c_str(), kMaxParameterSetID);
        return false;
    }
    std::string list;
    if (!IniTextChecked(section, "ParameterSet", "", file, &list)) return false;
    const auto pieces = SplitList(list, ",", true);
    for (const std::string& piece : pieces) {
        if (m_nParameterCount == kMaxParameters) {
            DBG_OUT(DBG_WARNIG, "[%s] ParameterSet: only the first %d parameters are used\n",
                    section, kMaxParameters);
            break;
        }
        if (!SectionNamed(piece, section, "ParameterSet")) return false;
        auto parameter = std::make_unique<ParameterType>();
        if (!parameter->LoadFromFile(piece.c_str(), file)) return false;
        m_parameterArray[m_nParameterCount++] = std::move(parameter);
    }
    return true;
}

void ParameterSetType::Dump() const {
    DBG_OUT(DBG_INFO, "ParameterSetID : %d\n", m_nParameterSetID);
    for (int i = 0; i < m_nParameterCount; ++i) m_parameterArray[i]->DumpParameter();
}

const char* ServiceType::CategoryName(EMServiceCategoryType category) {
    const int index = static_cast<int>(category);
    return (index >= 0 && index < 4) ? kCategoryNames[index] : "";
}

EMServiceCategoryType ServiceType::SetCategoryType(const char* text) {
    if (!CategoryOf(text != nullptr ? text : "", &m_categoryType)) {
        DBG_OUT(DBG_ERR, "Error service category. %s\n", text != nullptr ? text : "");
    }
    return m_categoryType;
}

bool ServiceType::LoadFromFile(const char* section, const char* file) {
    m_serviceName = section;
    if (m_serviceName.size() > kNameMaxChars) {
        DBG_OUT(DBG_ERR, "[MAIN] ServiceList: service name %s is longer than %d characters\n",
                section, static_cast<int>(kNameMaxChars));
        return false;
    }
    std::string id;
    m_serviceID = ReadId(section, file, &id);
    if (m_serviceID < 1 || m_serviceID > kMaxServiceID) {
        DBG_OUT(DBG_ERR, "[%s] ID = %s: a service needs an ID of 1 to %d\n", section, id.c_str(),
                kMaxServiceID);
        return false;
    }
    std::string category;
    if (!IniTextChecked(section, "Category", "", file, &category)) return false;
    // Absent (or empty) keeps the default, EVCharging; a name that is none of the four is refused
    // with one line that names the key.
    if (!category.empty() && !CategoryOf(category, &m_categoryType)) {
        DBG_OUT(DBG_ERR, "[%s] Category = %s: must be EVCharging, Internet, ContractCertificate or OtherCustom\n",
                section, category.c_str());
        return false;
    }
    if (!IniTextChecked(section, "Scope", "", file, &m_serviceScope)) return false;
    if (m_serviceScope.size() > kScopeMaxChars) {
        DBG_OUT(DBG_ERR, "[%s] Scope is longer than %d characters\n", section,
                static_cast<int>(kScopeMaxChars));
        return false;
    }
    if (!IniBoolChecked(section, "Free", false, file, &m_bFreeFlag)) return false;

    std::string list;
    if (!IniTextChecked(section, "ParameterSet", "", file, &list)) return false;
    const auto pieces = SplitList(list, ",", true);
    for (const std::string& piece : pieces) {
        if (m_nParameterSetCount == kMaxParameterSets) {
            DBG_OUT(DBG_WARNIG, "[%s] ParameterSet: only the first %d parameter sets are used\n",
                    section, kMaxParameterSets);
            break;
        }
        if (!SectionNamed(piece, section, "ParameterSet")) return false;
        auto& slot = m_parameterSetArray[m_nParameterSetCount];
        slot = std::make_unique<ParameterSetType>();
        if (!slot->LoadFromFile(piece.c_str(), file)) return false;  // stays in its slot, uncounted
        ++m_nParameterSetCount;
    }
    return true;
}

void ServiceType::Dump() const {
    DBG_OUT(DBG_INFO,
            "Service ID     : %d\nName           : %s\nCategory       : %s\nScope          : "
            "%s\nFree           : %s\nParameterSetCount:%d\n",
            m_serviceID, m_serviceName.c_str(), CategoryName(m_categoryType),
            m_serviceScope.c_str(), m_bFreeFlag ? "TRUE" : "FALSE", m_nParameterSetCount);
    for (int i = 0; i < m_nParameterSetCount; ++i) m_parameterSetArray[i]->Dump();
}
