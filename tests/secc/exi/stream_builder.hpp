// Bit-level builder of supportedAppProtocol streams for tests that need
// streams our encoder never writes (errors, string-table hits).
#ifndef TESTS_EXI_STREAM_BUILDER_HPP
#define TESTS_EXI_STREAM_BUILDER_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "exi_bitstream.hpp"

namespace exitest {

// Writes a supportedAppProtocol stream, bit-packed.
struct Builder {
    uint8_t buf[4096] = {};
    exi_bitstream_t s;
    Builder() { exi_bitstream_init(&s, buf, sizeof buf, 0); }
    Builder& bits(unsigned n, uint32_t v) {
        exi::write_bits(&s, n, v);
        return *this;
    }
    Builder& uint(uint64_t v) {
        exi::write_unsigned(&s, v);
        return *this;
    }
    Builder& literal(const std::string& text) {
        uint(text.size() + 2);
        for (unsigned char c : text) uint(c);
        return *this;
    }
    // One AppProtocol's content up to and including its EE.
    Builder& protocol(const std::string& ns, uint32_t major = 2, uint8_t priority = 1) {
        bits(1, 0).bits(1, 0).literal(ns).bits(1, 0);   // SE ProtocolNamespace, CH, value, EE
        bits(1, 0).bits(1, 0).uint(major).bits(1, 0);   // VersionNumberMajor
        bits(1, 0).bits(1, 0).uint(0).bits(1, 0);       // VersionNumberMinor
        bits(1, 0).bits(1, 0).bits(8, 1).bits(1, 0);    // SchemaID (8-bit)
        bits(1, 0).bits(1, 0).bits(5, priority - 1u).bits(1, 0);  // Priority 1..20 (5-bit)
        return bits(1, 0);                              // EE of AppProtocol
    }
    // Header, supportedAppProtocolReq, then `n` protocols (code widths of the
    // 20-entry chain: 1 bit before the first entry, 2 bits after).
    Builder& request(unsigned n) {
        bits(8, 0x80).bits(2, 0);
        for (unsigned i = 0; i < n; ++i) {
            bits(i == 0 ? 1 : 2, 0);
            protocol("urn:iso:15118:2:2013:MsgDef");
        }
        return *this;
    }
    std::vector<uint8_t> done() {
        exi::align(&s);
        return std::vector<uint8_t>(buf, buf + s.pos);
    }
};

}  // namespace exitest

#endif
