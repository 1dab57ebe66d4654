// ServiceType and ParameterSetType: the value-added services that ServiceDiscovery and
// ServiceDetail announce, each read from its own section of the secc INI file:
//   [MAIN] ServiceList = <service section>,...
//   [<service>] ID, Scope, Category, Free, ParameterSet = <parameter-set section>,...
//   [<parameter set>] ID, ParameterSet = <parameter section>,...
//   [<parameter>] Name, Type, Value
#pragma once

#include <memory>
#include <string>

#include "config/Parameter.h"
#include "config/secc_types.h"

class ParameterSetType {
public:
    static constexpr int kMaxParameters = 16;  // Parameter entries of one set in ServiceDetailRes
    static constexpr int kMaxParameterSetID = 32767;  // ParameterSetID is xs:short

    bool LoadFromFile(const char* section, const char* file);
    void Dump() const;

    int m_nParameterSetID = 0;
    std::unique_ptr<ParameterType> m_parameterArray[kMaxParameters];
    int m_nParameterCount = 0;
};

class ServiceType {
public:
    static constexpr int kMaxParameterSets = 5;  // ParameterSet entries of ServiceDetailRes
    static constexpr int kMaxServiceID = 65535;  // serviceIDType is xs:unsignedShort
    // What the EXI codec carries for ServiceName and ServiceScope.
    static constexpr size_t kNameMaxChars = 32;
    static constexpr size_t kScopeMaxChars = 64;

    bool LoadFromFile(const char* section, const char* file);
    // Sets the category from its name; an unknown name is logged and leaves it unchanged.
    EMServiceCategoryType SetCategoryType(const char* text);
    static const char* CategoryName(EMServiceCategoryType category);
    void Dump() const;

    int m_serviceID = 0;
    std::string m_serviceName;
    std::string m_serviceScope;
    bool m_bFreeFlag = false;
    EMServiceCategoryType m_categoryType = kServiceCategoryType_EVCharging;
    std::unique_ptr<ParameterSetType> m_parameterSetArray[kMaxParameterSets];
    int m_nParameterSetCount = 0;
};
