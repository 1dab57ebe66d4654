/*
 * Looks up one configured service and copies its parameter sets into the answer. Analyze supplies
 * the context, and BuildServiceDetailRes does the lookup and the conversion to the message's
 * types. It never sets ctx.next, so the vehicle can ask about several services in turn.
 */
#include "state/StateServiceDetail.h"

#include "config/config.h"
#include "secc_main.h"

int BuildServiceDetailRes(IsoAuthContext& ctx, const iso1ServiceDetailReqType& req,
                          iso1ServiceDetailResType& res) {
    // The ID is echoed before the lookup, so a refusal also names the service it is about.
    res.ServiceID = req.ServiceID;
    const ServiceType* svc = ctx.config.GetServiceByID(req.ServiceID);
    if (svc == nullptr) {
        res.ResponseCode = iso1responseCodeType_FAILED_ServiceIDInvalid;
        return ERR_V2G_SERVICE_ID_INVALID;
    }
    res.ResponseCode = iso1responseCodeType_OK;
    auto& sets = res.ServiceParameterList.ParameterSet;
    sets.arrayLen = 0;
    // Empty slots are skipped and the output index moves separately, so the sent list has no gaps:
    // set A, an empty slot and set B go out as entries 0 and 1. Sets beyond the message's capacity
    // are left out without an error.
    for (int i = 0; i < svc->m_nParameterSetCount && sets.arrayLen < iso1ServiceParameterListType_ParameterSet_ARRAY_SIZE; ++i) {
        const ParameterSetType* set = svc->m_parameterSetArray[i].get();
        if (set == nullptr) continue;
        iso1ParameterSetType& out = sets.array[sets.arrayLen++];
        out.ParameterSetID = static_cast<int16_t>(set->m_nParameterSetID);
        out.Parameter.arrayLen = 0;
        // Parameters follow the same rule as the sets: empty slots close up and the surplus is
        // dropped.
        for (int j = 0; j < set->m_nParameterCount && out.Parameter.arrayLen < iso1ParameterSetType_Parameter_ARRAY_SIZE; ++j) {
            const ParameterType* p = set->m_parameterArray[j].get();
            if (p == nullptr) continue;
            iso1ParameterType& q = out.Parameter.array[out.Parameter.arrayLen++];
            // Clears the value flags left in the entry, so that at most the one set in the switch
            // below is in use.
            init_iso1ParameterType(&q);
            SetExiText(q.Name, p->m_pName);
            switch (p->m_type) {
                case EM_SECC_PARAMETER_BOOL: q.boolValue = p->m_boolValue ? 1 : 0; q.boolValue_isUsed = 1; break;
                case EM_SECC_PARAMETER_BYTE: q.byteValue = static_cast<int8_t>(p->m_byteValue); q.byteValue_isUsed = 1; break;
                case EM_SECC_PARAMETER_SHORT: q.shortValue = static_cast<int16_t>(p->m_shortValue); q.shortValue_isUsed = 1; break;
                case EM_SECC_PARAMETER_INT: q.intValue = static_cast<int32_t>(p->m_intValue); q.intValue_isUsed = 1; break;
                case EM_SECC_PARAMETER_STRING: SetExiText(q.stringValue, p->m_pStringValue); q.stringValue_isUsed = 1; break;
                // A physical or raw parameter goes out with its Name only.
                default: break;
            }
        }
    }
    // A service without parameter sets is still a success; the optional list is then omitted
    // rather than sent empty.
    res.ServiceParameterList_isUsed = sets.arrayLen > 0 ? 1 : 0;
    return 0;
}

int StateServiceServiceDetail::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    if (g_pSeccConfigs == nullptr) return ERR_V2G_FAILED;
    IsoAuthContext ctx{*m_pSession, *m_pEVSE, *g_pSeccConfigs};
    const int result = BuildServiceDetailRes(ctx, request->V2G_Message.Body.ServiceDetailReq,
                                             response->V2G_Message.Body.ServiceDetailRes);
    m_emNextState = ctx.next;
    return result;
}
