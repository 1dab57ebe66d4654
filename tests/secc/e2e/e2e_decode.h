// The codec round trips of the whole-session tests: a recorded answer decoded, a physical value
// as a number, the distinct response names of a session. Only the codec and the test EV are
// needed, so that tests which run the station as a separate program can use them too.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "exi_codec.hpp"
#include "test_ev.h"

namespace e2e {

// One V2G message of the codec's document type `Doc` (init and decode are the codec's functions
// of that type); `*ok` is false when it does not decode or is another document.
template <class Doc>
Doc DecodeV2g(const std::vector<uint8_t>& exi, bool* ok, void (*init)(Doc*), int (*decode)(exi_bitstream_t*, Doc*)) {
    Doc doc;
    init(&doc);
    std::vector<uint8_t> copy = exi;
    exi_bitstream_t s;
    exi_bitstream_init(&s, copy.data(), copy.size(), 0);
    *ok = decode(&s, &doc) == 0 && doc.V2G_Message_isUsed;
    return doc;
}

inline iso1EXIDocument DecodeIso(const std::vector<uint8_t>& exi, bool* ok) {
    return DecodeV2g<iso1EXIDocument>(exi, ok, init_iso1EXIDocument, decode_iso1ExiDocument);
}
inline dinEXIDocument DecodeDin(const std::vector<uint8_t>& exi, bool* ok) {
    return DecodeV2g<dinEXIDocument>(exi, ok, init_dinEXIDocument, decode_dinExiDocument);
}

inline double Value(const iso1PhysicalValueType& v) { return v.Value * std::pow(10.0, v.Multiplier); }
inline double Value(const dinPhysicalValueType& v) { return v.Value * std::pow(10.0, v.Multiplier); }

// The distinct response names of a session, in order (repeated polls count once).
inline std::vector<std::string> ResponseNames(const testev::EvSessionResult& r) {
    std::vector<std::string> names;
    for (const auto& m : r.messages) {
        if (names.empty() || names.back() != m.response) names.push_back(m.response);
    }
    return names;
}

}  // namespace e2e
