// Helpers of the energy-transfer states: values, the vehicle's DC status, SA schedules and the
// signature check of MeteringReceiptReq.
#include "state/ChargeStateCommon.h"

#include <cmath>
#include <memory>
#include <string>

#include "config/PhysicalValue.h"
#include "config/config.h"
#include "debug_log.h"
#include "state/ContractTrust.h"

namespace charge {

// Gives the value as a double through PhysicalValueType, which is built from multiplier, unit and
// raw value. On false, `*out` is left untouched, so a caller must check the result before using
// it.
bool ReadPhysical(const iso1PhysicalValueType& value, double* out) {
    // The raw struct holds an unsigned 16-bit value: without this test, -1 would be cast to 65535
    // and read as a large positive amount.
    if (value.Value < 0) return false;
    PhysicalValue_T raw{value.Multiplier, static_cast<uint8_t>(value.Unit),
                        static_cast<uint16_t>(value.Value)};
    const PhysicalValueType pv(&raw, kProtocol15118);
    if (!pv.IsValid()) return false;
    *out = pv.GetFloatValue();
    return true;
}

// ReadPhysical is called only for its sign and validity checks, its number being dropped. The unit
// must then be hours, minutes or seconds, so that a power or a voltage is not taken for a time.
// `*out` is written only on success.
bool ReadSeconds(const iso1PhysicalValueType& value, int* out) {
    double ignored = 0;
    if (!ReadPhysical(value, &ignored)) return false;
    if (value.Unit != iso1unitSymbolType_h && value.Unit != iso1unitSymbolType_m &&
        value.Unit != iso1unitSymbolType_s) {
        return false;
    }
    PhysicalValue_T raw{value.Multiplier, static_cast<uint8_t>(value.Unit),
                        static_cast<uint16_t>(value.Value)};
    *out = PhysicalValueType(&raw, kProtocol15118).GetSecond();
    return true;
}

void WritePhysical(iso1PhysicalValueType* target, double value, UnitSymbolType unit) {
    PhysicalValueType(value, unit).CopyTo(target);
}

// Any non-zero EVReady becomes 1.
DC_EVStatusType EvStatusOf(const iso1DC_EVStatusType& status) {
    return {static_cast<int8_t>(status.EVReady != 0 ? 1 : 0), static_cast<DC_EVErrorCodeType>(status.EVErrorCode),
            status.EVRESSSOC};
}

void FillSAScheduleList(const SaScheduleList& list, iso1SAScheduleListType* out) {
    auto& tuples = out->SAScheduleTuple;
    tuples.arrayLen = 0;
    // Three limits apply: the list's own count, its capacity and the codec's tuple array. A null
    // schedule is skipped before arrayLen grows, so the tuples written stay contiguous.
    for (int i = 0; i < list.m_nScheduleCount && i < SaScheduleList::kMaxSchedules &&
                    tuples.arrayLen < iso1SAScheduleListType_SAScheduleTuple_ARRAY_SIZE;
         ++i) {
        const SaSchedule* schedule = list.GetSaScheduleByIdx(i);
        if (schedule == nullptr) continue;
        iso1SAScheduleTupleType& t = tuples.array[tuples.arrayLen++];
        // The slot may hold old data; clearing it leaves every optional-field flag not set below
        // at 0.
        std::memset(&t, 0, sizeof(t));
        t.SAScheduleTupleID = schedule->m_ID;
        t.SalesTariff_isUsed = 1;
        iso1SalesTariffType& tariff = t.SalesTariff;
        tariff.Id_isUsed = 0;
        tariff.SalesTariffDescription_isUsed = 0;
        tariff.SalesTariffID = schedule->m_ID;
        tariff.NumEPriceLevels_isUsed = 1;
        // The single price level declared here is the one that every tariff entry below refers to.
        tariff.NumEPriceLevels = 1;
        // The codec holds 5 entries per schedule; later entries of a longer schedule are left
        // out rather than written past the arrays.
        size_t n = schedule->m_scheduleVect.size();
        if (n > iso1PMaxScheduleType_PMaxScheduleEntry_ARRAY_SIZE) {
            n = iso1PMaxScheduleType_PMaxScheduleEntry_ARRAY_SIZE;
        }
        uint32_t start = 0;
        for (size_t k = 0; k < n; ++k) {
            const PMaxScheduleEntry_T& e = schedule->m_scheduleVect[k];
            iso1RelativeTimeIntervalType interval{};
            interval.start = start;
            // Only the last entry written carries a duration; each earlier one ends where the next
            // starts. Two entries of 3600 s get starts 0 and 3600, and the second a duration of
            // 3600. With a longer schedule cut to n entries, the duration goes to entry n, so the
            // written schedule ends there.
            if (k + 1 == n) {
                interval.duration = static_cast<uint32_t>(e.relativeTimes);
                interval.duration_isUsed = 1;
            }
            iso1PMaxScheduleEntryType& pmax = t.PMaxSchedule.PMaxScheduleEntry.array[k];
            pmax.TimeInterval_isUsed = 0;
            pmax.RelativeTimeInterval_isUsed = 1;
            pmax.RelativeTimeInterval = interval;
            WritePhysical(&pmax.PMax, e.powerMax, kPhysicalType_W);

            iso1SalesTariffEntryType& entry = tariff.SalesTariffEntry.array[k];
            entry.TimeInterval_isUsed = 0;
            entry.RelativeTimeInterval_isUsed = 1;
            entry.RelativeTimeInterval = interval;
            entry.EPriceLevel_isUsed = 1;
            entry.EPriceLevel = 1;
            entry.ConsumptionCost.arrayLen = 1;
            iso1ConsumptionCostType& cost = entry.ConsumptionCost.array[0];
            WritePhysical(&cost.startValue, e.relativeTimes, kPhysicalType_s);
            cost.Cost.arrayLen = 1;
            cost.Cost.array[0].costKind = iso1costKindType_relativePricePercentage;
            cost.Cost.array[0].amount = 1;
            cost.Cost.array[0].amountMultiplier_isUsed = 0;
            start += static_cast<uint32_t>(e.relativeTimes);
        }
        // Power and tariff entries were filled in step from the same interval, so both arrays take
        // the same length.
        t.PMaxSchedule.PMaxScheduleEntry.arrayLen = static_cast<uint16_t>(n);
        tariff.SalesTariffEntry.arrayLen = static_cast<uint16_t>(n);
    }
}

// Replaces the whole response with the state's own answer for `code` and hands back `result`, so a
// caller can refuse in one return statement. If no answer can be prepared, the response stays as
// it was and ERR_V2G_FAILED is returned instead of `result`.
int Refuse(SeccState& state, iso1EXIDocument* response, int code, int result) {
    std::unique_ptr<iso1EXIDocument> answer(state.PrepareResponse(state.SelfState(), code));
    if (!answer) return ERR_V2G_FAILED;
    *response = *answer;
    return result;
}

// Every outcome of CheckSignedElement other than kSignOk becomes false. A missing ID is passed as
// an empty string and an unsigned header as a null signature.
bool VerifyRequestSignature(const iso1EXIDocument& request, const char* id,
                            const iso1EXIFragment& element, const PLC_Certificate& cert, int gun) {
    const iso1MessageHeaderType& header = request.V2G_Message.Header;
    return CheckSignedElement(element, "MeteringReceiptReq", id != nullptr ? id : "",
                              header.Signature_isUsed ? &header.Signature : nullptr, cert, gun) == kSignOk;
}

}  // namespace charge
