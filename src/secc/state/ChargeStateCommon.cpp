// Helpers of the energy-transfer states: values, the vehicle's DC status, SA schedules and the
// signature check of MeteringReceiptReq.
#include "state/ChargeStateCommon.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cmath>
#include <memory>
#include <string>

#include "config/PhysicalValue.h"
#include "config/config.h"
#include "debug_log.h"
#include "secc_main.h"

namespace charge {

namespace {

// SHA-256 of the EXI fragment; false when it cannot be encoded.
bool FragmentDigest(const iso1EXIFragment& fragment, uint8_t digest[SHA256_DIGEST_LENGTH]) {
    uint8_t buffer[1024];
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, buffer, sizeof(buffer), 0);
    if (encode_iso1ExiFragment(&stream, &fragment) != 0 || stream.pos == 0) return false;
    SHA256(buffer, stream.pos, digest);
    return true;
}

}  // namespace

bool ReadPhysical(const iso1PhysicalValueType& value, double* out) {
    if (value.Value < 0) return false;
    PhysicalValue_T raw{value.Multiplier, static_cast<uint8_t>(value.Unit),
                        static_cast<uint16_t>(value.Value)};
    const PhysicalValueType pv(&raw, kProtocol15118);
    if (!pv.IsValid()) return false;
    *out = pv.GetFloatValue();
    return true;
}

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

DC_EVStatusType EvStatusOf(const iso1DC_EVStatusType& status) {
    return {static_cast<int8_t>(status.EVReady != 0 ? 1 : 0), static_cast<DC_EVErrorCodeType>(status.EVErrorCode),
            status.EVRESSSOC};
}

void FillSAScheduleList(const SaScheduleList& list, iso1SAScheduleListType* out) {
    auto& tuples = out->SAScheduleTuple;
    tuples.arrayLen = 0;
    for (int i = 0; i < list.m_nScheduleCount && i < SaScheduleList::kMaxSchedules &&
                    tuples.arrayLen < iso1SAScheduleListType_SAScheduleTuple_ARRAY_SIZE;
         ++i) {
        const SaSchedule* schedule = list.GetSaScheduleByIdx(i);
        if (schedule == nullptr) continue;
        iso1SAScheduleTupleType& t = tuples.array[tuples.arrayLen++];
        std::memset(&t, 0, sizeof(t));
        t.SAScheduleTupleID = schedule->m_ID;
        t.SalesTariff_isUsed = 1;
        iso1SalesTariffType& tariff = t.SalesTariff;
        tariff.Id_isUsed = 0;
        tariff.SalesTariffDescription_isUsed = 0;
        tariff.SalesTariffID = schedule->m_ID;
        tariff.NumEPriceLevels_isUsed = 1;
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
        t.PMaxSchedule.PMaxScheduleEntry.arrayLen = static_cast<uint16_t>(n);
        tariff.SalesTariffEntry.arrayLen = static_cast<uint16_t>(n);
    }
}

int Refuse(SeccState& state, iso1EXIDocument* response, int code, int result) {
    std::unique_ptr<iso1EXIDocument> answer(state.PrepareResponse(state.SelfState(), code));
    if (!answer) return ERR_V2G_FAILED;
    *response = *answer;
    return result;
}

bool VerifyRequestSignature(const iso1EXIDocument& request, const char* id,
                            const iso1EXIFragment& element, const PLC_Certificate& cert, int gun) {
    const iso1MessageHeaderType& header = request.V2G_Message.Header;
    if (id == nullptr || id[0] == '\0' || !header.Signature_isUsed) return false;
    const iso1SignatureType& sig = header.Signature;
    if (sig.SignedInfo.Reference.arrayLen < 1) return false;
    const iso1ReferenceType& ref = sig.SignedInfo.Reference.array[0];
    const std::string uri = std::string("#") + id;
    if (!ref.URI_isUsed || ref.URI.charactersLen != uri.size() ||
        std::memcmp(ref.URI.characters, uri.data(), uri.size()) != 0) {
        return false;
    }
    if (ref.DigestValue.bytesLen != SHA256_DIGEST_LENGTH ||
        sig.SignatureValue.CONTENT.bytesLen != 64) {
        return false;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    if (!FragmentDigest(element, digest)) return false;
    if (CRYPTO_memcmp(digest, ref.DigestValue.bytes, SHA256_DIGEST_LENGTH) != 0) {
        DBG_OUT(DBG_CRIT, "I %d:Digest of %s does not match\n", gun, id);
        return false;
    }
    auto signedInfo = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(signedInfo.get());
    signedInfo->SignedInfo = sig.SignedInfo;
    signedInfo->SignedInfo_isUsed = 1;
    uint8_t infoDigest[SHA256_DIGEST_LENGTH];
    if (!FragmentDigest(*signedInfo, infoDigest)) return false;
    const bool ok = cert.VerifySign(infoDigest, sizeof(infoDigest), sig.SignatureValue.CONTENT.bytes,
                                    sig.SignatureValue.CONTENT.bytesLen);
    DBG_OUT(DBG_CRIT, "Authorization Verfy %s\n", ok ? "OK" : "False");
    return ok;
}

}  // namespace charge
