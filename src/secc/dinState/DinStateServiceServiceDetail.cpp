// DIN ServiceDetail: the parameter sets of a configured service.
#include "dinState/DinStateServiceServiceDetail.h"

#include "config/config.h"

// Copies the configured sets into the fixed arrays of the answer, with two nested loops bounded by
// both the configured count and the array size. Whatever exceeds an array is left out without an
// error.
int BuildDinServiceDetailRes(const SeccConfigs* cfg, const dinServiceDetailReqType& q, dinServiceDetailResType& r) {
    // Echoed before the lookup, so that the refusal names the requested service too.
    r.ServiceID = q.ServiceID;
    // A missing configuration is treated like an unknown service and ends in the same refusal.
    const ServiceType* sv = cfg != nullptr ? cfg->GetServiceByID(q.ServiceID) : nullptr;
    if (sv == nullptr) {
        r.ResponseCode = dinresponseCodeType_FAILED_ServiceIDInvalid;
        return ERR_V2G_SERVICE_ID_INVALID;
    }
    r.ResponseCode = dinresponseCodeType_OK;
    auto& sets = r.ServiceParameterList.ParameterSet;
    sets.arrayLen = 0;
    for (int i = 0; i < sv->m_nParameterSetCount && i < dinServiceParameterListType_ParameterSet_ARRAY_SIZE; ++i) {
        const ParameterSetType* set = sv->m_parameterSetArray[i].get();
        // An empty slot is skipped without using a place in the answer: arrayLen grows only for
        // sets that are written, so three slots with an empty middle one give two adjacent sets.
        if (set == nullptr) continue;
        dinParameterSetType& out = sets.array[sets.arrayLen++];
        out.ParameterSetID = static_cast<int16_t>(set->m_nParameterSetID);
        out.Parameter.arrayLen = 0;
        for (int k = 0; k < set->m_nParameterCount && k < dinParameterSetType_Parameter_ARRAY_SIZE; ++k) {
            const ParameterType* p = set->m_parameterArray[k].get();
            // Same rule as for the sets: i and k index the configuration, arrayLen the answer, and
            // the two may drift apart.
            if (p == nullptr) continue;
            dinParameterType& o = out.Parameter.array[out.Parameter.arrayLen++];
            // Names are cut at 50 characters, so one of 60 goes out as its first 50; charactersLen
            // holds the shortened length.
            const size_t n = p->m_pName.size() < 50 ? p->m_pName.size() : 50;
            for (size_t c = 0; c < n; ++c) o.Name.characters[c] = static_cast<exi_string_character_t>(p->m_pName[c]);
            o.Name.charactersLen = static_cast<uint16_t>(n);
            // In each typed case ValueType, the value member and its _isUsed flag belong together;
            // a new case has to set all three for the same type.
            switch (p->m_type) {
                case EM_SECC_PARAMETER_BOOL:
                    o.ValueType = dinvalueType_bool;
                    o.boolValue = p->m_boolValue;
                    o.boolValue_isUsed = 1;
                    break;
                case EM_SECC_PARAMETER_BYTE:
                    o.ValueType = dinvalueType_byte;
                    o.byteValue = static_cast<int8_t>(p->m_byteValue);
                    o.byteValue_isUsed = 1;
                    break;
                case EM_SECC_PARAMETER_SHORT:
                    o.ValueType = dinvalueType_short;
                    o.shortValue = static_cast<int16_t>(p->m_shortValue);
                    o.shortValue_isUsed = 1;
                    break;
                case EM_SECC_PARAMETER_INT:
                    o.ValueType = dinvalueType_int;
                    o.intValue = static_cast<int32_t>(p->m_intValue);
                    o.intValue_isUsed = 1;
                    break;
                case EM_SECC_PARAMETER_STRING: {
                    o.ValueType = dinvalueType_string;
                    // Text values follow the same limit of 50 characters as the names.
                    const size_t m = p->m_pStringValue.size() < 50 ? p->m_pStringValue.size() : 50;
                    for (size_t c = 0; c < m; ++c) {
                        o.stringValue.characters[c] = static_cast<exi_string_character_t>(p->m_pStringValue[c]);
                    }
                    o.stringValue.charactersLen = static_cast<uint16_t>(m);
                    o.stringValue_isUsed = 1;
                    break;
                }
                default:
                    // A physical or raw parameter goes with its name only.
                    o.ValueType = dinvalueType_physicalValue;
                    break;
            }
        }
    }
    // A service without usable sets is still answered OK, just without the list.
    r.ServiceParameterList_isUsed = sets.arrayLen > 0;
    return 0;
}

// Raises no adapter event and leaves m_emNextState alone; the answer comes from the configuration
// only.
int DinStateServiceServiceDetail::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    return BuildDinServiceDetailRes(Configs(), request->V2G_Message.Body.ServiceDetailReq,
                                    response->V2G_Message.Body.ServiceDetailRes);
}
